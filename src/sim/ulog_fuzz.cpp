// The unified log's store as the stand-in "log" reads it: any bytes, in any pieces. Every record it
// yields writes back as a record that reads the same, and how the bytes were split never changes
// which records come out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/ulog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> Records(std::string_view bytes, size_t split) {
  std::vector<std::string> out;
  tavmin::sim::LogRecordReader reader;
  auto keep = [&out](const tavmin::sim::LogRecord& r) {
    const std::string encoded = tavmin::sim::EncodeLogRecord(r);
    auto again = tavmin::sim::ReadLogRecord(encoded);
    if (!again.ok() || again->line != r.line || again->process != r.process || again->pid != r.pid ||
        again->error != r.error || again->time.Compare(r.time) != 0) {
      __builtin_trap();
    }
    out.push_back(encoded);
  };
  reader.Feed(bytes.substr(0, split), keep);
  reader.Feed(bytes.substr(split), keep);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t split = size == 0 ? 0 : data[0] % (size + 1);
  if (Records(bytes, split) != Records(bytes, 0)) __builtin_trap();
  return 0;
}
