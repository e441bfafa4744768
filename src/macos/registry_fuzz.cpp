// The console-session registry as the daemon's probes read it: every property is a set of flags,
// a list of uids or a refusal, never a guess.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "macos/observer.h"
#include "sim/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace macos = tavmin::macos;
  const auto property =
      tavmin::sim::console::ConsoleUsersFrom(std::string_view(reinterpret_cast<const char*>(data), size));
  const int flags = macos::consoleFlagsFrom(property, 501);
  if (flags < -1 || flags > 3) __builtin_trap();
  uint32_t uids[4];
  const int n = macos::sessionUIDsFrom(property, uids, 4);
  if (n < -1 || n > 4) __builtin_trap();
  return 0;
}
