// The ssh server's main configuration, as the administrator wrote it: the inclusion scan answers
// for any bytes, and a text it accepts holds the inclusion line before any "Match" block.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "macos/helper/ssh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace helper = tavmin::macos::helper;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool included = helper::includesDropIns(text);
  // Anything after a recognised inclusion cannot take it back; a Match block before it would.
  std::string appended(text);
  appended.append("\nMatch all\n");
  if (included && !helper::includesDropIns(appended)) __builtin_trap();
  std::string prefixed = "Match all\n";
  prefixed.append(text);
  if (helper::includesDropIns(prefixed)) __builtin_trap();
  return 0;
}
