// The /proc record parsers: every input parses or is refused, never guessed at or read past.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto stat = tavmin::sim::ParseStat(text);
  if (stat.ok() && stat->pid <= 0) __builtin_trap();
  (void)tavmin::sim::ParseStatus(text);
  return 0;
}
