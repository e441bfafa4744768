#pragma once
// Writing the website list file. The extension never writes one: the build produces it from the
// project's name files (cmd/tavmin-weblists), and tests write good and broken files with the same
// pieces.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "extension/website_lists.h"

namespace tavmin::extension {

// The file's bytes exactly as given: magic, the header's length and text, then the values. Nothing
// is checked, so a test can lay out any file the reader must refuse.
std::vector<uint8_t> layOutWebsiteLists(std::string_view header, const std::vector<uint64_t>& adult,
                                        const std::vector<uint64_t>& gambling);

// header with "sections" describing sections of these sizes placed right after the header itself.
// The offsets are part of the header whose length places them, so they are settled by repeating
// until the header's length no longer changes.
WebsiteLists::Header placeWebsiteListSections(WebsiteLists::Header header, uint64_t adult_count,
                                              uint64_t gambling_count);

// The header's canonical compact JSON.
std::string websiteListsHeaderJSON(const WebsiteLists::Header& header);

// The sorted keys of names, without repeats. Each name is normalised first; a name that does not
// normalise, or that is a single label (the look-up tests a name's last label too, so a listed
// "com" would match every name under it), is refused with an error naming it.
base::Result<std::vector<uint64_t>> websiteListKeys(WebsiteCategory category, const std::vector<std::string>& names);

struct WebsiteListsBuild {
  int64_t sequence = 0;
  std::string built_at;
  std::vector<WebsiteLists::Source> sources;
  std::vector<std::string> adult;
  std::vector<std::string> gambling;
};

// A whole list file from its names and provenance, checked by parsing it back: what it returns
// opens wherever it is placed with its SHA-256.
base::Result<std::vector<uint8_t>> buildWebsiteLists(const WebsiteListsBuild& build);

}  // namespace tavmin::extension
