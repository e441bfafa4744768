/*
 * Builds and shifts instants held as Unix seconds plus a nanosecond part kept in 0..999'999'999.
 * The conversions and both additions go through Unix, so carrying, borrowing and clamping to years
 * 1 to 9999 happen in one place. Amounts are split into whole seconds and a remainder before they
 * are added, so only the seconds can overflow, and those saturate.
 */
#include "base/time.h"

#include <limits>

#include "base/saturating.h"

namespace tavmin::base {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// 9999-12-31T23:59:59 UTC in Unix seconds.
constexpr int64_t kMaxUnixSeconds = 253402300799;
constexpr int64_t kMinUnixSeconds = -kZeroToUnixSeconds;

}  // namespace

Time Time::Unix(int64_t seconds, int64_t nanos) {
  seconds = SatAdd(seconds, nanos / kNanosPerSecond);
  nanos %= kNanosPerSecond;
  // Division truncates toward zero, so a negative remainder borrows a second: Unix(0, -1) becomes
  // -1 s and 999'999'999 ns.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    seconds = SatAdd(seconds, -1);
  }
  Time t;
  if (seconds < kMinUnixSeconds) return t;
  // MaxTime calls back with exactly kMaxUnixSeconds, which is not above the limit, so the
  // recursion stops there.
  if (seconds > kMaxUnixSeconds) return MaxTime();
  t.sec_ = seconds;
  t.nsec_ = static_cast<int32_t>(nanos);
  return t;
}

Time Time::UnixMilli(int64_t millis) { return Unix(millis / 1000, (millis % 1000) * 1'000'000); }

Time Time::UnixNano(int64_t nanos) { return Unix(0, nanos); }

int64_t Time::UnixNanos() const { return SatAdd(SatMul(sec_, kNanosPerSecond), nsec_); }

// Floors, because nsec_ is never negative: one nanosecond before the epoch is -1000 + 999 = -1.
int64_t Time::UnixMillis() const { return SatAdd(SatMul(sec_, 1000), nsec_ / 1'000'000); }

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::WithMonotonic(int64_t mono_nanos) const {
  Time t = *this;
  t.has_mono_ = true;
  t.mono_ = mono_nanos;
  return t;
}

Time Time::StripMonotonic() const {
  Time t = *this;
  t.has_mono_ = false;
  t.mono_ = 0;
  return t;
}

Time Time::Add(nanoseconds d) const {
  const int64_t n = d.count();
  // The nanosecond sum lies between -999'999'999 and 1'999'999'998, which Unix borrows or carries
  // into the seconds.
  Time t = Unix(SatAdd(sec_, n / kNanosPerSecond), nsec_ + n % kNanosPerSecond);
  t.offset_ = offset_;
  if (has_mono_) {
    t.has_mono_ = true;
    t.mono_ = SatAdd(mono_, n);
  }
  return t;
}

Time Time::AddMillis(int64_t millis) const {
  // The result carries no monotonic reading, so a later Sub with it compares wall times.
  Time t = Unix(SatAdd(sec_, millis / 1000), nsec_ + (millis % 1000) * 1'000'000);
  t.offset_ = offset_;
  return t;
}

nanoseconds Time::Sub(const Time& u) const {
  if (has_mono_ && u.has_mono_) {
    int64_t out;
    if (__builtin_sub_overflow(mono_, u.mono_, &out)) {
      out = mono_ > u.mono_ ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return nanoseconds(out);
  }
  // Seconds differ by at most about 3.2e11, so the product only saturates past ±292 years.
  const int64_t secs = sec_ - u.sec_;
  return nanoseconds(SatAdd(SatMul(secs, kNanosPerSecond), int64_t{nsec_} - u.nsec_));
}

int Time::Compare(const Time& u) const {
  if (sec_ != u.sec_) return sec_ < u.sec_ ? -1 : 1;
  if (nsec_ != u.nsec_) return nsec_ < u.nsec_ ? -1 : 1;
  return 0;
}

nanoseconds SaturatingMillis(int64_t millis) { return nanoseconds(SatMul(millis, 1'000'000)); }

nanoseconds SaturatingAdd(nanoseconds a, nanoseconds b) { return nanoseconds(SatAdd(a.count(), b.count())); }

Time MinTime() { return Time(); }

Time MaxTime() { return Time::Unix(kMaxUnixSeconds, kNanosPerSecond - 1); }

}  // namespace tavmin::base
