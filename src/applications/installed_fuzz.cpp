// The listing is read back from JSON text: whatever the text, the reader answers at most its bound
// of records or the observation failure.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "applications/applications.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace apps = tavmin::applications;
  auto list = apps::decodeInstalled(std::string_view(reinterpret_cast<const char*>(data), size));
  if (list.ok() && list->size() > apps::kMaxInstalled) __builtin_trap();
  if (!list.ok() && list.error().Message() != "application_observation_unavailable") __builtin_trap();
  return 0;
}
