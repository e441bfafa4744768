// A preferences file is the user's to write. Whatever it holds, every value read from it serialises
// and reads back as the same value, which is what lets the daemon put a preference back exactly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace prefs = tavmin::sim::prefs;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto domain = prefs::ParseDomain(bytes);
  if (domain.ok()) {
    for (const auto& [name, value] : *domain) {
      auto serialised = prefs::Serialize(value);
      if (!serialised.ok()) __builtin_trap();
      auto back = prefs::Deserialize(*serialised);
      if (!back.ok() || !prefs::Equal(*back, value)) __builtin_trap();
    }
  }
  // The serialised form arrives back from the daemon's journal.
  auto value = prefs::Deserialize(bytes);
  if (value.ok()) {
    auto serialised = prefs::Serialize(*value);
    if (serialised.ok()) {
      auto back = prefs::Deserialize(*serialised);
      if (!back.ok() || !prefs::Equal(*back, *value)) __builtin_trap();
    }
  }
  return 0;
}
