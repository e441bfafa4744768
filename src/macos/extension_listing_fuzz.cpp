// The system's extension listing, as "systemextensionsctl list" prints it: whatever the text,
// reading it answers a state of 0, 1 or 2 or refuses the whole listing, and white space around
// lines never changes the answer.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "macos/network_removal.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto state = tavmin::macos::parseNetworkExtension(in);
  auto padded = tavmin::macos::parseNetworkExtension("\n " + std::string(in) + " \n\n");
  Check(state.ok() == padded.ok());
  if (!state.ok()) return 0;
  Check(*state >= 0 && *state <= 2 && *state == *padded);
  Check(*state != 2 || in.find("[activated enabled]") != std::string_view::npos);
  return 0;
}
