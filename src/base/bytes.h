#pragma once
// Bytes as text: lower-case hexadecimal (the form every digest, identifier and fingerprint of this
// system is written in), UUIDs, standard Base64, SHA-256; and bytes from the kernel's random source.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmin::base {

inline std::string LowerHex(const void* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// The canonical 8-4-4-4-12 text of a UUID's 16 bytes, lower case.
inline std::string FormatUUID(const std::array<uint8_t, 16>& uuid) {
  const std::string hex = LowerHex(uuid.data(), uuid.size());
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 32; i += 2) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.append(hex, i, 2);
  }
  return out;
}

// Standard Base64 (RFC 4648 section 4) with padding.
std::string Base64(std::string_view bytes);
// The value of one character of the standard Base64 alphabet, or -1 for any other character.
int Base64Sextet(char c);
// The strict reverse of Base64: padding required, no other character (white space included), and
// the unused bits of the last group zero, so that every text decodes from exactly one encoding.
bool DecodeBase64(std::string_view text, std::string& out);

std::array<uint8_t, 32> Sha256(std::string_view bytes);

// LowerHex of Sha256(bytes): 64 characters.
std::string Sha256Hex(std::string_view bytes);

// Fills n bytes from getrandom(2), waiting for the pool at boot rather than failing.
Error RandomBytes(void* out, size_t n);

}  // namespace tavmin::base
