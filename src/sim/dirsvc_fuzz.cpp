// Directory record files: the helper and the daemon read them as the directory service's answers.
// Every input is a record or refused, and a record writes back to bytes that read as the same
// record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/dirsvc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the record type.
  const std::string_view type = (data[0] & 1) != 0 ? "groups" : "users";
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto record = tavmin::sim::dirsvc::ParseRecord(text, type);
  if (!record.ok()) return 0;
  const std::string bytes = tavmin::sim::dirsvc::EncodeRecord(*record);
  auto again = tavmin::sim::dirsvc::ParseRecord(bytes, type);
  if (!again.ok() || tavmin::sim::dirsvc::EncodeRecord(*again) != bytes) __builtin_trap();
  return 0;
}
