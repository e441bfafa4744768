/*
 * Encodes and strictly decodes Base64, computes SHA-256 digests and fills buffers with kernel
 * randomness. Digests share one algorithm object per process and one context per thread, so Sha256
 * needs no lock, and it falls back to the one-shot call if that route fails. DecodeBase64 touches
 * its output only on success, whereas RandomBytes may leave a partly filled buffer behind an
 * error.
 */
#include "base/bytes.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

namespace tavmin::base {

namespace {

// Indexed by a six-bit value. Base64Sextet is the reverse mapping, so the two must change
// together.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The one-shot SHA256() looks the algorithm up in the library's provider tables on every call,
// which costs several times the digest of a short text; the algorithm is fetched once for the
// process and each thread keeps one digest context. Null when either is unavailable.
const EVP_MD* sha256Algorithm() {
  // Initialised once even when threads race, and never freed. A failed fetch is kept too, so later
  // calls go straight to the fallback.
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_MD_CTX* threadDigestContext() {
  struct freeContext {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // Freed when its thread exits.
  thread_local const std::unique_ptr<EVP_MD_CTX, freeContext> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

}  // namespace

// '=' also gives -1, which is how the decoder rejects padding in the wrong place.
int Base64Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string Base64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // char may be signed; without the step through unsigned char, 0xff would widen to 0xffffffff and
  // spoil the neighbouring bits.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    // For the single byte "f", n is 0x660000; its top sextets are 25 and 32, giving "Zg" and then
    // "==".
    const uint32_t n = at(i) << 16 | (left == 2 ? at(i + 1) << 8 : 0);
    out += kBase64[n >> 18];
    out += kBase64[(n >> 12) & 63];
    out += left == 2 ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool DecodeBase64(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding counts only in the last group and never exceeds 2, so "Z===" fails on its second
    // character.
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      v[k] = k >= 4 - pad ? 0 : Base64Sextet(text[i + static_cast<size_t>(k)]);
      if (v[k] < 0) return false;
    }
    // "Zh==" gives n = 0x661000, whose low 16 bits are not zero, so the check below refuses it.
    const uint32_t n = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                       static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    // Bits that no byte takes must be zero, as an encoder leaves them.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return false;
    bytes += static_cast<char>(n >> 16);
    if (pad < 2) bytes += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) bytes += static_cast<char>(n & 0xff);
  }
  out = std::move(bytes);
  return true;
}

std::array<uint8_t, 32> Sha256(std::string_view bytes) {
  static_assert(SHA256_DIGEST_LENGTH == 32);
  std::array<uint8_t, 32> sum{};
  const EVP_MD* md = sha256Algorithm();
  EVP_MD_CTX* ctx = md != nullptr ? threadDigestContext() : nullptr;
  unsigned int size = 0;
  // Initialising again on every call clears whatever the previous text left in the thread's
  // context.
  if (ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 && EVP_DigestFinal_ex(ctx, sum.data(), &size) == 1 &&
      size == sum.size()) {
    return sum;
  }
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
    // A return of zero becomes EIO, as otherwise the loop could spin without progress.
    if (r <= 0) return Errno(r < 0 ? errno : EIO, "getrandom");
    // A short read is normal for large requests; the next pass asks only for the rest.
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace tavmin::base
