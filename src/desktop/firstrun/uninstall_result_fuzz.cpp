// The uninstall result comes from the daemon's command through the window's socket. Whatever the
// bytes, in whatever pieces they arrive, reading takes at most its 4,096 bytes, never crashes,
// agrees with decoding the bytes it took, and a result it reads is judged.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "desktop/firstrun/window.h"

namespace {

using namespace tavmin::desktop::firstrun;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Hands out its bytes in pieces whose sizes the input's first byte chooses.
class Pieces final : public tavmin::localcontrol::Reader {
 public:
  Pieces(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  tavmin::base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min({buf.size(), data_.size() - at_, piece_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  size_t taken() const { return at_; }

 private:
  std::string_view data_;
  size_t piece_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64 * 67;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Pieces in(input, piece);
  auto read = readUninstallResult(in);
  Check(in.taken() <= kUninstallResultLimit);
  auto decoded = decodeUninstallResult(input.substr(0, in.taken()));
  Check(read.ok() == decoded.ok());
  if (read.ok()) {
    Check(read->status == decoded->status && read->code == decoded->code &&
          read->website_filter_kept == decoded->website_filter_kept &&
          read->website_prompt_open == decoded->website_prompt_open);
    static_cast<void>(uninstallResultError(*read));
  }
  return 0;
}
