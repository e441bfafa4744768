// Endpoint-security message lines, which the kernel side writes: each line is a message or refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/es.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = tavmin::sim::es::ParseMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m.ok() && (m->event < 0 || m->event > 1024)) __builtin_trap();
  return 0;
}
