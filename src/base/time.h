#pragma once
// Time: an instant from year 1 (the zero time) to year 9999 with nanosecond precision, the UTC
// offset it is written with, and an optional reading of the continuous monotonic clock taken with
// it. Arithmetic on amounts that come from outside saturates instead of overflowing.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavmin::base {

using std::chrono::nanoseconds;

// Seconds from the zero time (0001-01-01T00:00:00Z) to the Unix epoch.
inline constexpr int64_t kZeroToUnixSeconds = 62135596800;

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static Time Unix(int64_t seconds, int64_t nanos = 0);
  static Time UnixMilli(int64_t millis);
  static Time UnixNano(int64_t nanos);

  bool IsZero() const { return sec_ == -kZeroToUnixSeconds && nsec_ == 0; }

  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Saturates outside the int64 nanosecond range (about the years 1678 to 2262).
  int64_t UnixNanos() const;
  int64_t UnixMillis() const;

  // Seconds east of UTC that the value is written with.
  int32_t Offset() const { return offset_; }
  Time In(int32_t offset_seconds) const;
  Time UTC() const { return In(0); }

  std::optional<int64_t> Monotonic() const {
    return has_mono_ ? std::optional<int64_t>(mono_) : std::nullopt;
  }
  Time WithMonotonic(int64_t mono_nanos) const;
  Time StripMonotonic() const;

  // Adds d, saturating at the zero time and at the end of year 9999; a monotonic reading moves
  // along with it.
  Time Add(nanoseconds d) const;
  // Adds a controller-sized amount of milliseconds (up to 2^53 - 1, far beyond what nanoseconds
  // hold), saturating at both ends of the range.
  Time AddMillis(int64_t millis) const;
  // t - u; uses the monotonic readings when both carry one. Saturates.
  nanoseconds Sub(const Time& u) const;

  // Instant comparisons; the offset and the monotonic reading take no part.
  bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  bool Before(const Time& u) const { return Compare(u) < 0; }
  bool After(const Time& u) const { return Compare(u) > 0; }
  int Compare(const Time& u) const;

  // Full value equality (instant, offset and monotonic reading), as stored values compare.
  friend bool operator==(const Time&, const Time&) = default;

  // RFC 3339 with the value's own offset ("Z" for UTC) and up to nine fraction digits, trailing
  // zeros trimmed.
  std::string Format() const;
  // Parses RFC 3339 with an optional fraction of up to nine digits and "Z" or a ±hh:mm offset;
  // the offset is kept.
  static Result<Time> Parse(std::string_view text);

 private:
  int64_t sec_ = -kZeroToUnixSeconds;  // Unix seconds
  int32_t nsec_ = 0;                   // 0..999'999'999
  int32_t offset_ = 0;                 // seconds east of UTC
  bool has_mono_ = false;
  int64_t mono_ = 0;                   // continuous monotonic clock, nanoseconds
};

// Saturating helpers for controller-sized amounts (up to 2^53 - 1 milliseconds).
nanoseconds SaturatingMillis(int64_t millis);
nanoseconds SaturatingAdd(nanoseconds a, nanoseconds b);

// Earliest and latest representable instants (year 1 and the end of year 9999).
Time MinTime();
Time MaxTime();

}  // namespace tavmin::base
