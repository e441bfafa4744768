#pragma once
// Reading the controller's Retry-After: a number of seconds up to one year, or an HTTP date in
// one of HTTP's three forms. A date only means something next to a trusted reading of now.

#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace tavmin::core {

extern const base::Error ErrRetryFloorUnknown;  // "retry floor unknown"

inline constexpr int64_t kMaxRetryAfterSeconds = 31'536'000;  // one year

// The earliest instant at which a retry is allowed.
base::Result<base::Time> RetryFloor(std::string_view value, base::Time now);
// How long to wait, measured from a trusted lower bound of now (the zero time: no bound).
base::Result<base::nanoseconds> retryWait(std::string_view value, base::Time trusted_lower);

namespace detail {
// A decimal integer, optionally signed, that fits 64 bits.
bool ParseInt64(std::string_view text, int64_t& out);
// IMF-fixdate, RFC 850 or asctime, tried in that order; strict about every field.
bool ParseHttpDate(std::string_view text, base::Time& out);
}  // namespace detail

}  // namespace tavmin::core
