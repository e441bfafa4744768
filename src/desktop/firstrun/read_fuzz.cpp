// Setup lines come from the other process. Whatever the bytes, reading never crashes, never takes
// more than one buffer, and every record read writes back as a line that reads as the same record.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "desktop/firstrun/protocol.h"

namespace {

using namespace tavmin::desktop::firstrun;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Hands out its bytes a few at a time, as a socket might.
class Bytes final : public tavmin::localcontrol::Reader, public tavmin::localcontrol::Writer {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  tavmin::base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), data_.size() - at_, size_t{1000}});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  tavmin::base::Result<size_t> Write(std::span<const char> buf) override {
    data_.append(buf.data(), buf.size());
    return buf.size();
  }

 private:
  std::string data_;
  size_t at_ = 0;
};

template <class T>
void ReadAll(std::string_view input) {
  Bytes in{std::string(input)};
  LineReader lines(in);
  for (;;) {
    T record;
    if (Read(lines, record)) return;
    Bytes again{""};
    if (Write(again, record)) continue;  // too long once written canonically
    LineReader back(again);
    T same;
    Check(!Read(back, same));
    Check(same == record);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ReadAll<Event>(input);
  ReadAll<Answer>(input);
  return 0;
}
