/*
 * Turns a Retry-After value into an earliest retry time or a wait, trying whole seconds first and
 * an HTTP date second. The date readers eat a string_view from the front, one field after another,
 * and Build checks the ranges before the fields become Unix seconds. Text in neither form and a
 * date without a reference time give the same error, while a number of seconds needs no clock to
 * become a wait. A date already past means no wait.
 */
#include "core/sync/retry_after.h"

#include <array>
#include <chrono>

namespace tavmin::core {

const base::Error ErrRetryFloorUnknown = base::New("retry floor unknown");

namespace detail {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                      "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Consumes text from the front of s, exactly.
bool Eat(std::string_view& s, std::string_view text) {
  if (!s.starts_with(text)) return false;
  s.remove_prefix(text.size());
  return true;
}

// Takes exactly n ASCII digits. Both s and out are written after the loop, so a bad character
// halfway leaves them as they were.
bool Digits(std::string_view& s, size_t n, int& out) {
  if (s.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  out = v;
  return true;
}

// Takes the first entry that s starts with and gives its position from 0, so "Mar" yields 2. No
// entry of the three tables is a prefix of another in its table, so their order decides the index
// and not the match.
template <size_t N>
bool Name(std::string_view& s, const std::array<std::string_view, N>& names, int& index) {
  for (size_t i = 0; i < N; ++i) {
    if (Eat(s, names[i])) {
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

bool Clock(std::string_view& s, int& h, int& m, int& sec) {
  return Digits(s, 2, h) && Eat(s, ":") && Digits(s, 2, m) && Eat(s, ":") && Digits(s, 2, sec);
}

// Gives days since 1970-01-01 by counting years from March, which puts the leap day last. For
// 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is
// 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Adding -3 to an unsigned m wraps and lands on 0 for March. The quotient is the number of days
  // before the month: April gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The month counts from 0 and indexes kLen before the range check, so it must come from Name. On
// failure out keeps its value.
bool Build(int year, int month0, int day, int h, int m, int s, base::Time& out) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int len = kLen[month0] + (month0 == 1 && leap ? 1 : 0);
  // A second of 60 is refused, and so is 30 February: len is 28 or 29 there.
  if (year < 1 || day < 1 || day > len || h > 23 || m > 59 || s > 59) return false;
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month0 + 1), static_cast<unsigned>(day));
  out = base::Time::Unix(days * 86400 + h * 3600 + m * 60 + s);
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool Imf(std::string_view s, base::Time& out) {
  int wd, day, mon, year, h, m, sec;
  if (!(Name(s, kDays, wd) && Eat(s, ", ") && Digits(s, 2, day) && Eat(s, " ") &&
        Name(s, kMonths, mon) && Eat(s, " ") && Digits(s, 4, year) && Eat(s, " ") &&
        Clock(s, h, m, sec) && Eat(s, " GMT") && s.empty())) {
    return false;
  }
  return Build(year, mon, day, h, m, sec, out);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69-99 are 19xx, the rest 20xx.
bool Rfc850(std::string_view s, base::Time& out) {
  int wd, day, mon, yy, h, m, sec;
  if (!(Name(s, kLongDays, wd) && Eat(s, ", ") && Digits(s, 2, day) && Eat(s, "-") &&
        Name(s, kMonths, mon) && Eat(s, "-") && Digits(s, 2, yy) && Eat(s, " ") &&
        Clock(s, h, m, sec) && Eat(s, " GMT") && s.empty())) {
    return false;
  }
  return Build(yy >= 69 ? 1900 + yy : 2000 + yy, mon, day, h, m, sec, out);
}

// "Sun Nov  6 08:49:37 1994"; the day is space-padded to two places.
bool Asctime(std::string_view s, base::Time& out) {
  int wd, mon, day, h, m, sec, year;
  if (!(Name(s, kDays, wd) && Eat(s, " ") && Name(s, kMonths, mon) && Eat(s, " "))) return false;
  // A second space announces a one-digit day; without it the day needs two digits and must be at
  // least 10. So "Jan  5" is taken and "Jan 05" is not.
  if (Eat(s, " ")) {
    if (!Digits(s, 1, day)) return false;
  } else if (!Digits(s, 2, day) || day < 10) {
    return false;
  }
  if (!(Eat(s, " ") && Clock(s, h, m, sec) && Eat(s, " ") && Digits(s, 4, year) && s.empty())) {
    return false;
  }
  return Build(year, mon, day, h, m, sec, out);
}

}  // namespace

// Collects the magnitude unsigned, because that of INT64_MIN does not fit a positive int64_t. A
// lone sign is refused, leading zeros are accepted, and out is written on success alone.
bool ParseInt64(std::string_view text, int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With d = 6 the limit is 1844674407370955160, so
    // 1844674407370955161 followed by a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (negative) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

// The view goes to each reader by value, so a form that fails halfway does not spoil the text for
// the next one.
bool ParseHttpDate(std::string_view text, base::Time& out) {
  return Imf(text, out) || Rfc850(text, out) || Asctime(text, out);
}

}  // namespace detail

namespace {

// Seconds when value is an integer within the allowed range.
bool Seconds(std::string_view value, int64_t& secs) {
  // A number out of range has already been written to secs when this returns false, so callers may
  // use secs after true alone.
  return detail::ParseInt64(value, secs) && secs >= 0 && secs <= kMaxRetryAfterSeconds;
}

}  // namespace

// A number over the limit or below zero falls through to the date readers, which refuse it, so
// "31536001" ends in ErrRetryFloorUnknown.
base::Result<base::Time> RetryFloor(std::string_view value, base::Time now) {
  if (value.empty()) return now;
  int64_t secs = 0;
  if (Seconds(value, secs)) return now.Add(std::chrono::seconds(secs));
  base::Time date;
  if (!detail::ParseHttpDate(value, date) || now.IsZero()) return ErrRetryFloorUnknown;
  return date.After(now) ? date : now;
}

base::Result<base::nanoseconds> retryWait(std::string_view value, base::Time trusted_lower) {
  if (value.empty()) return base::nanoseconds(0);
  int64_t secs = 0;
  if (Seconds(value, secs)) return base::nanoseconds(std::chrono::seconds(secs));
  if (trusted_lower.IsZero()) return ErrRetryFloorUnknown;
  auto floor = RetryFloor(value, trusted_lower);
  if (!floor.ok()) return floor.error();
  // RetryFloor does not return a time before the bound, so the difference is not negative. Both
  // sides drop their monotonic reading so that a parsed date and a clock reading are compared as
  // wall times.
  return floor->StripMonotonic().Sub(trusted_lower.StripMonotonic());
}

}  // namespace tavmin::core
