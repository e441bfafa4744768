// The origin is a build's setting, the code the controller's. A link is either empty or exactly
// the origin without one trailing slash, "/add?code=" and the code, all printable ASCII.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/firstrun/protocol.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  std::string_view origin = input.substr(0, cut);
  const std::string_view code = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const std::string link = tavmin::desktop::firstrun::ScanLink(origin, code);
  if (link.empty()) return 0;
  if (origin.ends_with('/')) origin.remove_suffix(1);
  Check(link == std::string(origin) + "/add?code=" + std::string(code));
  for (const char c : link) Check(c >= '!' && c <= '~');
  // The link's own origin part makes the same link again.
  Check(tavmin::desktop::firstrun::ScanLink(origin, code) == link);
  return 0;
}
