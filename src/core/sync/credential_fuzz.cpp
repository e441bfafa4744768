// The credential checks on arbitrary text: Base64url must round-trip what it accepts, and
// verifyCredential must refuse (never fault on) any authority, key and chain. The input is split
// at its first two NUL bytes into authority, key and chain.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/sync/credential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  if (core::DecodeBase64URL(in, decoded) && core::EncodeBase64URL(decoded) != in) std::abort();
  size_t a = in.find('\0');
  size_t b = a == std::string_view::npos ? a : in.find('\0', a + 1);
  std::string_view authority = in.substr(0, a);
  std::string_view key = a == std::string_view::npos ? std::string_view() : in.substr(a + 1, b - a - 1);
  std::string_view chain = b == std::string_view::npos ? std::string_view() : in.substr(b + 1);
  (void)core::verifyCredential(authority, key, chain, base::Time::Unix(1767603600));
  (void)core::credentialCertificate(chain);
  return 0;
}
