// Everything local control reads from another process: request lines, reply lines, the framing
// around them and the pairing record inside a reply. Whatever the bytes, reading answers a value or
// an error, never a crash; what is accepted writes back as something that reads the same.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "localcontrol/protocol.h"

namespace {

namespace lc = tavmin::localcontrol;
namespace sj = tavmin::strictjson;

void Check(bool ok) {
  if (!ok) std::abort();
}

class BytesReader final : public lc::Reader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  tavmin::base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), bytes_.size(), size_t{7}});  // short reads, as sockets give
    std::copy_n(bytes_.data(), n, buf.data());
    bytes_.remove_prefix(n);
    taken += n;
    return n;
  }
  size_t taken = 0;

 private:
  std::string_view bytes_;
};

template <class T>
void RoundTrip(std::string_view in, sj::Mode mode) {
  T record;
  if (sj::UnmarshalRecord(in, record, mode)) return;
  const std::string once = sj::Marshal(record);
  T again;
  Check(lc::decode(once, again).ok());
  Check(sj::Marshal(again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  lc::Request request;
  if (lc::decode(in, request).ok()) {
    const bool valid = request.Valid();
    lc::Request again;
    Check(lc::decode(sj::Marshal(request), again).ok());
    Check(again.Valid() == valid && sj::Marshal(again) == sj::Marshal(request));
  }
  RoundTrip<lc::Response>(in, sj::Mode::kStrict);
  RoundTrip<lc::PairingState>(in, sj::Mode::kLenient);

  for (size_t limit : {size_t{16}, lc::kRequestLimit}) {
    BytesReader reader(in);
    auto line = lc::frame(reader, limit);
    Check(reader.taken <= limit + 1);
    if (line.ok()) Check(line->size() + 1 <= limit && line->find('\n') == std::string::npos);
  }
  return 0;
}
