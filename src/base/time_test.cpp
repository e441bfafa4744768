/*
 * Pins down the edges of the Time type: its zero value, clamping at both ends of the range, and
 * the two notions of equality.
 */
#include "base/time.h"

#include <limits>

#include <gtest/gtest.h>

namespace tavmin::base {
namespace {

using namespace std::chrono_literals;

TEST(Time, ZeroTimeIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch, so a zero Time and Unix(0) are far apart.
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  EXPECT_FALSE(Time::Unix(0).IsZero());
}

TEST(Time, ArithmeticSaturatesAtTheRepresentableRange) {
  const Time t = Time::Unix(1'700'000'000, 5);
  // 2^53 - 1 milliseconds is about 285,000 years, far enough to hit the limit in either direction
  // from t.
  const int64_t max_ms = (int64_t{1} << 53) - 1;
  EXPECT_EQ(t.AddMillis(max_ms), MaxTime());
  EXPECT_EQ(t.AddMillis(-max_ms), MinTime());
  EXPECT_EQ(t.AddMillis(1500).Sub(t), 1500ms);
  // Nanosecond durations top out near 292 years; the sum saturates instead of wrapping.
  EXPECT_EQ(t.Add(SaturatingMillis(max_ms)).Sub(t), nanoseconds::max());
  EXPECT_EQ(SaturatingMillis(std::numeric_limits<int64_t>::max()).count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SaturatingAdd(nanoseconds::max(), 1ns), nanoseconds::max());
  EXPECT_EQ(MaxTime().Sub(MinTime()), nanoseconds::max());
  // A negative nanosecond part borrows a second: 10 s minus 1 ns is 9 s plus 999,999,999 ns.
  EXPECT_EQ(Time::Unix(10, -1).Nanosecond(), 999'999'999);
  EXPECT_EQ(Time::Unix(10, -1).UnixSeconds(), 9);
}

TEST(Time, EqualIgnoresOffsetAndMonotonicButValueEqualityDoesNot) {
  const Time t = Time::Unix(100);
  EXPECT_TRUE(t.Equal(t.In(3600)));
  EXPECT_FALSE(t == t.In(3600));
  EXPECT_FALSE(t == t.WithMonotonic(5));
  EXPECT_TRUE(t.Before(t.Add(1ns)));
}

}  // namespace
}  // namespace tavmin::base
