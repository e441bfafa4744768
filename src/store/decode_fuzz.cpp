// Stored files are read back after crashes, disk damage and other releases' writes: whatever the
// bytes, Decode must answer with a value or an error, and what it accepts must write back to bytes
// that decode to the same value.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"
#include "strictjson/record.h"

namespace {

struct Inner {
  int64_t n = 0;
  std::map<std::string, bool> flags;
  static constexpr auto JsonFields() {
    return std::tuple{tavmin::strictjson::Field("n", &Inner::n), tavmin::strictjson::Field("flags", &Inner::flags)};
  }
};

struct Stored {
  std::string name;
  std::optional<std::vector<Inner>> items;
  tavmin::strictjson::RawJSON raw;
  std::optional<uint64_t> count;
  static constexpr auto JsonFields() {
    using tavmin::strictjson::Field;
    return std::tuple{Field("name", &Stored::name), Field("items", &Stored::items),
                      Field("raw", &Stored::raw, tavmin::strictjson::kOmitEmpty), Field("count", &Stored::count)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Stored first;
  if (tavmin::store::Decode(bytes, first)) return 0;
  // The first write may still turn invalid UTF-8 into U+FFFD; from then on the bytes are fixed.
  Stored second;
  if (tavmin::store::Decode(tavmin::strictjson::Marshal(first), second)) std::abort();
  const std::string once = tavmin::strictjson::Marshal(second);
  Stored third;
  if (tavmin::store::Decode(once, third)) std::abort();
  if (tavmin::strictjson::Marshal(third) != once) std::abort();
  return 0;
}
