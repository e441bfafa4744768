/*
 * Builds a website list file in memory. Names become sorted unique keys, the header is filled in
 * and its section offsets settled, and header and values are laid out as bytes. buildWebsiteLists
 * runs these steps in that order and parses the result before returning it; the smaller functions
 * do not check the header, so tests can use them to write broken files.
 */
#include "extension/website_lists_writer.h"

#include <algorithm>
#include <utility>

#include "base/error.h"
#include "strictjson/record.h"

namespace tavmin::extension {

namespace {

// Writes the lowest bytes of v, highest first, and returns the position after them so that calls
// can be chained. With 4 bytes, 700 becomes 0, 0, 2, 188.
uint8_t* storeBE(uint8_t* at, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) *at++ = static_cast<uint8_t>(v >> (8 * i));
  return at;
}

}  // namespace

std::vector<uint8_t> layOutWebsiteLists(std::string_view header, const std::vector<uint64_t>& adult,
                                        const std::vector<uint64_t>& gambling) {
  // Sized exactly in advance, since everything below writes through a bare pointer. The 12 is 8
  // bytes of magic plus 4 of length, and placeWebsiteListSections relies on the same figure.
  std::vector<uint8_t> out(12 + header.size() + 8 * (adult.size() + gambling.size()));
  uint8_t* at = std::copy(WebsiteLists::magic.begin(), WebsiteLists::magic.end(), out.data());
  at = storeBE(at, static_cast<uint32_t>(header.size()), 4);
  at = std::copy(header.begin(), header.end(), at);
  for (uint64_t v : adult) at = storeBE(at, v, 8);
  for (uint64_t v : gambling) at = storeBE(at, v, 8);
  return out;
}

std::string websiteListsHeaderJSON(const WebsiteLists::Header& header) { return strictjson::Marshal(header); }

WebsiteLists::Header placeWebsiteListSections(WebsiteLists::Header header, uint64_t adult_count,
                                              uint64_t gambling_count) {
  header.sections.adult.count = adult_count;
  header.sections.gambling.count = gambling_count;
  size_t length = 0;
  // For two adult values the offsets start as 12 and 28. If that text is 600 bytes long, they
  // become 612 and 628, the text grows to 602, and the next round gives 614 and 630 with the
  // length unchanged.
  for (;;) {
    header.sections.adult.offset = 12 + length;
    header.sections.gambling.offset = 12 + length + 8 * adult_count;
    const size_t now = websiteListsHeaderJSON(header).size();
    if (now == length) return header;
    length = now;
  }
}

base::Result<std::vector<uint64_t>> websiteListKeys(WebsiteCategory category, const std::vector<std::string>& names) {
  std::vector<uint64_t> keys;
  keys.reserve(names.size());
  for (const std::string& name : names) {
    const std::optional<std::string> normal = normalizeWebsiteName(name);
    const std::string what = std::string(websiteCategoryText(category)) + " name \"" + name + "\"";
    if (!normal) return base::New(what + ": not a host name");
    if (normal->find('.') == std::string::npos) {
      return base::New(what + ": a single label would match every name below it");
    }
    keys.push_back(WebsiteLists::key(*normal));
  }
  // Sorting first is required, as std::unique drops equal neighbours only. Spellings that
  // normalise alike meet here as equal keys.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

base::Result<std::vector<uint8_t>> buildWebsiteLists(const WebsiteListsBuild& build) {
  base::Result<std::vector<uint64_t>> adult = websiteListKeys(WebsiteCategory::adult, build.adult);
  if (!adult.ok()) return adult.error();
  base::Result<std::vector<uint64_t>> gambling = websiteListKeys(WebsiteCategory::gambling, build.gambling);
  if (!gambling.ok()) return gambling.error();
  if (adult->empty() || gambling->empty()) return base::New("each category needs at least one name");

  WebsiteLists::Header header;
  header.format = std::string(WebsiteLists::format);
  header.sequence = build.sequence;
  header.built_at = build.built_at;
  header.sources = build.sources;
  // Comes after the other fields, whose text decides the offsets, and counts the unique keys, not
  // the names given.
  header = placeWebsiteListSections(std::move(header), adult->size(), gambling->size());

  std::vector<uint8_t> bytes = layOutWebsiteLists(websiteListsHeaderJSON(header), *adult, *gambling);
  // The reader is the judge of the format: a file it refuses is never handed out.
  base::Result<WebsiteLists> check = WebsiteLists::parsing(bytes);
  if (!check.ok()) return check.error();
  return bytes;
}

}  // namespace tavmin::extension
