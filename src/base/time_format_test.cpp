/*
 * Checks the text form of Time in both directions and what the parser refuses. The first table
 * formats values and parses the expected text back. The second parses texts, checks each part and
 * formats the result again; that text may differ from the input, since a zero offset comes back as
 * Z and a fraction loses its trailing zeros. The last table holds texts that must fail.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"

namespace tavmin::base {
namespace {

TEST(TimeFormat, WritesTheValuesOwnOffset) {
  struct Case {
    Time t;
    std::string want;
  };
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::Unix(0), "1970-01-01T00:00:00Z"},
      {Time::Unix(1'700'000'000, 500'000'000), "2023-11-14T22:13:20.5Z"},
      {Time::Unix(1'700'000'000, 1), "2023-11-14T22:13:20.000000001Z"},
      {Time::Unix(1'700'000'000, 120'000), "2023-11-14T22:13:20.00012Z"},
      {Time::Unix(1'700'000'000).In(2 * 3600), "2023-11-15T00:13:20+02:00"},
      {Time::Unix(1'700'000'000).In(-(9 * 3600 + 30 * 60)), "2023-11-14T12:43:20-09:30"},
      {Time::Unix(951'782'400), "2000-02-29T00:00:00Z"},
      {MaxTime(), "9999-12-31T23:59:59.999999999Z"},
      // The zero time west of Greenwich falls in local year 0; it still reads back.
      {Time().In(-3600), "0000-12-31T23:00:00-01:00"},
      // Texts that would read back as another instant are written in UTC instead: a local date
      // past year 9999, or an offset with seconds that ±hh:mm cannot carry.
      {MaxTime().In(3600), "9999-12-31T23:59:59.999999999Z"},
      {Time::Unix(0).In(1172), "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.Format(), c.want);
    Result<Time> back = Time::Parse(c.want);
    // Stops the test here on an error, since back-> below needs a value.
    ASSERT_TRUE(back.ok()) << c.want;
    // Compares instants only: the cases that fall back to UTC lose their offset in the text, so ==
    // would fail for them.
    EXPECT_TRUE(back->Equal(c.t)) << c.want;
  }
}

TEST(TimeFormat, ParseKeepsOffsetAndRoundTrips) {
  struct Case {
    std::string in;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
    std::string out;
  };
  // The first four texts name one instant: 02:30 at +02:00 is 00:30 UTC. An offset of -23:59 puts
  // the instant 86'340 s later, 1774744200 + 86'340 = 1774830540.
  const Case cases[] = {
      {"2026-03-29T02:30:00+02:00", 1774744200, 0, 7200, "2026-03-29T02:30:00+02:00"},
      {"2026-03-29T00:30:00Z", 1774744200, 0, 0, "2026-03-29T00:30:00Z"},
      {"2026-03-29T00:30:00-00:00", 1774744200, 0, 0, "2026-03-29T00:30:00Z"},
      {"2026-03-29T00:30:00+00:00", 1774744200, 0, 0, "2026-03-29T00:30:00Z"},
      {"2026-03-29T00:30:00.100Z", 1774744200, 100'000'000, 0, "2026-03-29T00:30:00.1Z"},
      {"2026-03-29T00:30:00.123456789-23:59", 1774830540, 123456789, -(23 * 3600 + 59 * 60),
       "2026-03-29T00:30:00.123456789-23:59"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0, "2024-02-29T12:00:00Z"},
  };
  for (const Case& c : cases) {
    Result<Time> t = Time::Parse(c.in);
    ASSERT_TRUE(t.ok()) << c.in;
    EXPECT_EQ(t->UnixSeconds(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nanos) << c.in;
    EXPECT_EQ(t->Offset(), c.offset) << c.in;
    EXPECT_EQ(t->Format(), c.out) << c.in;
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
}

TEST(TimeFormat, ParseRefusesMalformedText) {
  // Covers wrong separators and letter case, fractions of no digits or ten, incomplete or
  // out-of-range offsets, impossible dates and times, extra characters, and instants outside the
  // range. 2100-02-29 fails because 2100 is divisible by 100 but not by 400.
  const std::string bad[] = {
      "",
      "2026-03-29",
      "2026-03-29 00:30:00Z",
      "2026-03-29t00:30:00Z",
      "2026-03-29T00:30:00z",
      "2026-03-29T00:30:00",
      "2026-03-29T00:30:00.Z",
      "2026-03-29T00:30:00.1234567891Z",
      "2026-03-29T00:30:00+0200",
      "2026-03-29T00:30:00+02",
      "2026-03-29T00:30:00+24:00",
      "2026-03-29T00:30:00+02:60",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2100-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-03-29T24:00:00Z",
      "2026-03-29T23:60:00Z",
      "2026-03-29T23:59:60Z",
      "+2026-03-29T00:00:00Z",
      "10000-01-01T00:00:00Z",
      "2026-03-29T00:30:00Z ",
      "0000-12-31T23:59:59Z",           // before the zero time
      "9999-12-31T23:59:59-01:00",      // after the end of year 9999
      "2026-03-29T00:30:00\xC3\xA9",
  };
  for (const std::string& in : bad) {
    EXPECT_FALSE(Time::Parse(in).ok()) << in;
  }
}

}  // namespace
}  // namespace tavmin::base
