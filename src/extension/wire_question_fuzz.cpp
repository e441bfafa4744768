// One DNS datagram, as any program may send it: the parse never crashes, its pointer walk ends, and
// a question it answers carries a canonical name.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "extension/names.h"
#include "extension/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavmin::extension::Wire;
  const auto q = Wire::question(std::span<const uint8_t>(data, size));
  if (!q) return 0;
  if (size < 12 || size > Wire::limit) std::abort();
  if (q->name == ".") return 0;
  const auto again = tavmin::extension::normalizeWebsiteName(q->name);
  if (!again || *again != q->name) std::abort();
  return 0;
}
