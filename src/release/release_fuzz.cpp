// Release pointers come from the network: parsing must never crash, and whatever parses must print
// back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = tavmin::release::Parse(text);
  if (v.ok()) {
    if (v->String() != text || v->Compare(*v) != 0) std::abort();
  } else if (!tavmin::base::Is(v.error(), tavmin::release::ErrNotRelease())) {
    std::abort();
  }
  return 0;
}
