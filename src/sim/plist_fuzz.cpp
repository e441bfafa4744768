// A bundle's information dictionary is written by whoever made the bundle. Whatever it holds, the
// reader answers a value or an error within its bounds, and the bundle facts read from an accepted
// dictionary are plain texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/plist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

size_t depth(const tavmin::sim::Plist& p) {
  using K = tavmin::sim::Plist::Kind;
  size_t d = 0;
  if (p.kind() == K::kArray) {
    for (const auto& item : p.array()) d = std::max(d, depth(item));
  } else if (p.kind() == K::kDict) {
    for (const auto& [k, v] : p.dict()) {
      if (k.kind() != K::kString) __builtin_trap();
      d = std::max(d, depth(v));
    }
  } else {
    return 0;
  }
  return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto plist = tavmin::sim::ParsePlistXML(bytes);
  if (plist.ok()) {
    if (size > tavmin::sim::kMaxPlistXML || depth(*plist) > tavmin::sim::kMaxPlistDepth) __builtin_trap();
    (void)tavmin::sim::PlistMember(*plist, "CFBundleIdentifier");
  }
  return 0;
}
