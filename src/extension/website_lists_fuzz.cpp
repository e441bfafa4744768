// The list file is the one input of the extension that comes from disk rather than a peer: parsing
// must never crash or read out of bounds, and a file it accepts must answer look-ups.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "extension/website_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavmin::extension::WebsiteCategory;
  using tavmin::extension::WebsiteLists;
  auto r = WebsiteLists::parsing(std::vector<uint8_t>(data, data + size));
  if (!r.ok()) {
    if (tavmin::base::As<tavmin::extension::WebsiteListsError>(r.error()) == nullptr) std::abort();
    return 0;
  }
  const WebsiteLists& lists = *r;
  if (lists.sequence() < 1 || lists.data()->size() != size) std::abort();
  for (WebsiteCategory c : {WebsiteCategory::adult, WebsiteCategory::gambling}) {
    const WebsiteLists::Section s = lists.section(c);
    // Every stored value is found by its own key.
    for (uint64_t i = 0; i < s.count; ++i) {
      uint64_t v = 0;
      for (int j = 0; j < 8; ++j) v = (v << 8) | data[s.offset + 8 * i + j];
      if (!lists.containsKey(s, v)) std::abort();
    }
    (void)lists.contains(s, "a.b.example.com");
  }
  return 0;
}
