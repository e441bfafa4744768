// Every name taken from a flow passes the normaliser: it must never crash, and what it returns is a
// fixed point within the bounds it promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extension/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavmin::extension::normalizeWebsiteName;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto once = normalizeWebsiteName(text);
  if (!once) return 0;
  if (once->empty() || once->size() > tavmin::extension::kMaxWebsiteName || once->back() == '.') std::abort();
  const auto twice = normalizeWebsiteName(*once);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
