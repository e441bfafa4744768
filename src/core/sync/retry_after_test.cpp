/*
 * Checks the two ways of reading Retry-After against each other and against fixed expectations.
 * One table feeds the same text to retryWait and RetryFloor, and the later tests cover a missing
 * reference time and the date reader by itself.
 */
#include "core/sync/retry_after.h"

#include <gtest/gtest.h>

#include "testing/controller/controller.h"

namespace tavmin::core {
namespace {

using tavmin::testing::FormatHttpDate;
using tavmin::testing::HttpDateForm;

// A whole second, because HTTP dates carry no fractions: a minute added and formatted must read
// back as exactly 60 seconds.
const base::Time kNow = base::Time::Unix(1767603600);  // 2026-01-05T09:00:00Z
const auto kMinute = std::chrono::minutes(1);

// The rows pair limits with their neighbours: 31536000 passes and 31536001 fails, "-0" passes and
// "-1" fails. Spaces around the value, other zone names and impossible dates fail as well.
TEST(RetryAfter, SecondsAndDates) {
  const std::string ahead = FormatHttpDate(kNow.Add(kMinute), HttpDateForm::kImfFixdate);
  const std::string past = FormatHttpDate(kNow.Add(-kMinute), HttpDateForm::kImfFixdate);
  struct Row {
    std::string value;
    std::optional<std::chrono::seconds> wait;  // none: "retry floor unknown"
  } rows[] = {
      {"", std::chrono::seconds(0)},
      {"0", std::chrono::seconds(0)},
      {"+5", std::chrono::seconds(5)},
      {"007", std::chrono::seconds(7)},
      {"31536000", std::chrono::seconds(31'536'000)},
      {"31536001", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::chrono::seconds(0)},
      {"99999999999999999999", std::nullopt},
      {" 5", std::nullopt},
      {"5s", std::nullopt},
      {ahead, std::chrono::seconds(60)},
      {past, std::chrono::seconds(0)},
      {FormatHttpDate(kNow.Add(kMinute), HttpDateForm::kRfc850), std::chrono::seconds(60)},
      {FormatHttpDate(kNow.Add(kMinute), HttpDateForm::kAsctime), std::chrono::seconds(60)},
      {"Mon, 05 Jan 2026 09:01:00 UTC", std::nullopt},
      {"Monday, 05-Jan-26 09:01:00 PST", std::nullopt},
      {"Mon, 30 Feb 2026 09:01:00 GMT", std::nullopt},
      {"Mon, 05 Jan 2026 24:00:00 GMT", std::nullopt},
      {"Mon, 05 Jan 2026 09:01:00 GMT ", std::nullopt},
      {"Mon Jan 05 09:01:00 2026", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    auto wait = retryWait(row.value, kNow);
    auto floor = RetryFloor(row.value, kNow);
    if (!row.wait) {
      ASSERT_FALSE(wait.ok());
      EXPECT_TRUE(base::Is(wait.error(), ErrRetryFloorUnknown));
      ASSERT_FALSE(floor.ok());
      EXPECT_TRUE(base::Is(floor.error(), ErrRetryFloorUnknown));
      continue;
    }
    ASSERT_TRUE(wait.ok()) << wait.error().Message();
    EXPECT_EQ(*wait, *row.wait);
    ASSERT_TRUE(floor.ok());
    // Ties the two results together: the floor must be kNow plus the expected wait, which for a
    // past date is kNow itself.
    EXPECT_TRUE(floor->Equal(kNow.Add(*row.wait)));
  }
}

// The zero time stands for an unknown now. The same date that gives 60 seconds in the table must
// then fail in both functions.
TEST(RetryAfter, ADateNeedsATrustedNow) {
  const std::string ahead = FormatHttpDate(kNow.Add(kMinute), HttpDateForm::kImfFixdate);
  EXPECT_TRUE(base::Is(retryWait(ahead, base::Time()).error(), ErrRetryFloorUnknown));
  EXPECT_TRUE(base::Is(RetryFloor(ahead, base::Time()).error(), ErrRetryFloorUnknown));
  // Seconds need no clock.
  EXPECT_EQ(*retryWait("30", base::Time()), std::chrono::seconds(30));
}

// 94 is at or above the pivot of 69 and becomes 1994, while 26 becomes 2026. The asctime row
// checks 29 February in a leap year.
TEST(RetryAfter, TwoDigitYearsFollowTheUsualPivot) {
  base::Time t;
  ASSERT_TRUE(detail::ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT", t));
  EXPECT_EQ(t.Format(), "1994-11-06T08:49:37Z");
  ASSERT_TRUE(detail::ParseHttpDate("Friday, 06-Nov-26 08:49:37 GMT", t));
  EXPECT_EQ(t.Format(), "2026-11-06T08:49:37Z");
  ASSERT_TRUE(detail::ParseHttpDate("Thu Feb 29 00:00:00 2024", t));
  EXPECT_EQ(t.Format(), "2024-02-29T00:00:00Z");
}

}  // namespace
}  // namespace tavmin::core
