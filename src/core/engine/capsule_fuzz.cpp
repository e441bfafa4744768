// Reads arbitrary bytes as a stored state record. Whatever reads must write back, and what is
// written must read again to the same bytes: the daemon must never write a record it then
// refuses to read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/engine/capsule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  base::Result<core::Capsule> first = core::DecodeCapsule(bytes);
  if (!first.ok()) return 0;
  base::Result<std::string> body = core::EncodeCapsule(*first);
  if (!body.ok()) std::abort();
  base::Result<core::Capsule> second = core::DecodeCapsule(core::IndentCapsule(*body));
  if (!second.ok()) std::abort();
  base::Result<std::string> again = core::EncodeCapsule(*second);
  if (!again.ok() || *again != *body) std::abort();
  return 0;
}
