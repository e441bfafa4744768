#pragma once
// Identifiers for requests, plans, pairings, rotations and journals: time-ordered UUIDs (version
// 7) in their 36-character lower-case text form, so identifiers made later sort later.

#include <array>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace tavmin::core {

// A new identifier: 48 bits of Unix time in milliseconds, the version and variant bits, and 74
// random bits from the kernel. The error is the random source's.
base::Result<std::string> NewID();

// A random identifier (version 4 UUID) in its 36-character lower-case text form: 122 random bits
// from the kernel. The error is the random source's.
base::Result<std::string> NewRandomUUID();

namespace detail {
// The text form of the version 7 UUID for unix_ms (clamped to 48 bits) and ten random bytes, of
// which the version and variant bits take six bits.
std::string FormatID(int64_t unix_ms, const std::array<uint8_t, 10>& random);
// The text form of the version 4 UUID made of random, of which the version and variant bits take
// six bits.
std::string FormatRandomUUID(const std::array<uint8_t, 16>& random);
}  // namespace detail

}  // namespace tavmin::core
