#include "base/bytes.h"

#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>

namespace tavmin::base {

std::array<uint8_t, 32> Sha256(std::string_view bytes) {
  static_assert(SHA256_DIGEST_LENGTH == 32);
  std::array<uint8_t, 32> sum{};
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), sum.data());
  return sum;
}

std::string Sha256Hex(std::string_view bytes) {
  const std::array<uint8_t, 32> sum = Sha256(bytes);
  return LowerHex(sum.data(), sum.size());
}

Error RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Errno(r < 0 ? errno : EIO, "getrandom");
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace tavmin::base
