// The RFC 3339 text form of Time: what the state record and the wire carry.
#include "base/time.h"

#include <cstdlib>

namespace tavmin::base {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;

// Rounds toward minus infinity where / truncates: -1 / 86'400 is 0 but this gives -1, so the
// second before 1970 falls on the day before.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil algorithms).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last: 2000-02-29 becomes day 365 of year
  // 1999.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, era 4, yoe 369 and doy 306 give doe 135'080, and 584'388 + 135'080 - 719'468 =
  // 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out leap days before the division. On the era's last day, doe 146'096,
  // they leave 145'999 / 365 = 399, where a plain division would give 400 and leave the era.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp 0 is March and 11 is February; January and February belong to the next calendar year, hence
  // the extra one in the returned year.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Fills from the right and pads with zeros. v must not be negative and must fit in width digits,
// since higher digits are dropped; width is at most the buffer's 20.
void PutDigits(std::string& out, int64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// Reads exactly n ASCII digits at s[pos].
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

Error BadTime() {
  static const Error err = New("invalid RFC 3339 time");
  return err;
}

}  // namespace

std::string Time::Format() const {
  int32_t offset = offset_;
  // An offset that ±hh:mm cannot express exactly, or a local date past year 9999, would read back
  // as a different instant; such values are written in UTC instead.
  if (offset % 60 != 0 || offset <= -kSecondsPerDay || offset >= kSecondsPerDay) offset = 0;
  int64_t local = sec_ + offset;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  Civil c = CivilFromDays(days);
  if (c.year > 9999 || c.year < 0) {
    offset = 0;
    local = sec_;
    days = FloorDiv(local, kSecondsPerDay);
    c = CivilFromDays(days);
  }
  // days was floored, so this is 0..86'399 before 1970 too.
  const int64_t secs_of_day = local - days * kSecondsPerDay;

  std::string out;
  // The longest text: 19 characters of date and time, 10 of fraction and 6 of offset.
  out.reserve(35);
  PutDigits(out, c.year, 4);
  out.push_back('-');
  PutDigits(out, c.month, 2);
  out.push_back('-');
  PutDigits(out, c.day, 2);
  out.push_back('T');
  PutDigits(out, secs_of_day / 3600, 2);
  out.push_back(':');
  PutDigits(out, secs_of_day / 60 % 60, 2);
  out.push_back(':');
  PutDigits(out, secs_of_day % 60, 2);
  if (nsec_ != 0) {
    int32_t frac = nsec_;
    int width = 9;
    // Ends because nsec_ is not 0. For 120'000 it strips four zeros, leaving frac 12 and width 5,
    // written as .00012.
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out.push_back('.');
    PutDigits(out, frac, width);
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    const int32_t minutes = std::abs(offset) / 60;
    out.push_back(offset < 0 ? '-' : '+');
    PutDigits(out, minutes / 60, 2);
    out.push_back(':');
    PutDigits(out, minutes % 60, 2);
  }
  return out;
}

Result<Time> Time::Parse(std::string_view s) {
  int64_t year, month, day, hour, minute, second;
  // Digits checks its own bounds; the size test after it covers the direct indexing up to s[19],
  // the first character after the seconds.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return BadTime();
  }
  // The month is checked before DaysIn uses it as a table index. A leap second (:60) is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, static_cast<int>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return BadTime();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++n > 9) return BadTime();
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (n == 0) return BadTime();
    // Scales the fraction to nanoseconds: .5 has n = 1, so 5 is multiplied by ten eight times, to
    // 500'000'000.
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return BadTime();
    }
    offset = static_cast<int32_t>((oh * 60 + om) * 60);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return BadTime();
  }
  // Text left over after the offset, even one space, is refused.
  if (pos != s.size()) return BadTime();

  const int64_t local =
      DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * kSecondsPerDay + hour * 3600 +
      minute * 60 + second;
  // Local time east of UTC runs ahead, so the offset is subtracted: 1970-01-01T01:00:00+01:00
  // gives 3600 - 3600 = 0.
  const int64_t unix = local - offset;
  // Year 1 to 9999 in UTC is what a Time can hold; a local text just outside (year 0 with a
  // negative offset) is fine when the instant itself is inside.
  if (unix < MinTime().UnixSeconds() || unix > MaxTime().UnixSeconds()) return BadTime();
  // Unix would clamp an instant out of range without a word; the check above has already made that
  // an error.
  Time t = Unix(unix, nanos);
  t.offset_ = offset;
  return t;
}

}  // namespace tavmin::base
