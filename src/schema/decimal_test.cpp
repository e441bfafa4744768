/*
 * Drives the decimal code from literal text through Parse into Compare, Hash, is_integer and
 * IsMultipleOf. The tests are tables of cases run in a loop, so one failing row is reported with
 * its text. A Decimal keeps views into the text it was parsed from, which holds up here because
 * the rows are string literals that outlive every Decimal built from them.
 */
#include "schema/decimal.h"

#include <gtest/gtest.h>

#include <string>

namespace tavmin::schema::detail {
namespace {

// A failed parse is reported without stopping the test; the default Decimal then returned has no
// digits and so counts as zero.
Decimal D(std::string_view text) {
  Decimal d;
  EXPECT_TRUE(Decimal::Parse(text, &d)) << text;
  return d;
}

TEST(Decimal, ComparesByValue) {
  // Exponents too large for int64_t saturate at plus or minus kMaxExponent, so the last row still
  // orders correctly.
  struct Case {
    std::string_view a, b;
    int order;
  } cases[] = {
      {"1", "1.0", 0},
      {"1", "1e0", 0},
      {"100", "1e2", 0},
      {"1.50e2", "150", 0},
      {"0.0075", "75e-4", 0},
      {"0", "-0", 0},
      {"0", "0.000e10", 0},
      {"-0.0", "0e-5", 0},
      {"9007199254740992", "9007199254740992.0", 0},
      {"1", "2", -1},
      {"-1", "1", -1},
      {"-2", "-1", -1},
      {"0.1", "0.10000000000000000000001", -1},
      {"99", "100", -1},
      {"1e308", "1e309", -1},
      {"-1e309", "-1e308", -1},
      {"0", "1e-400", -1},
      {"-1e-400", "0", -1},
      {"123456789012345678901234567890", "123456789012345678901234567891", -1},
      {"1.9", "2", -1},
      {"1e99999999999999999999", "1e-99999999999999999999", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compare(D(c.a), D(c.b)), c.order) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign exactly, so Compare has to return -1, 0 or 1 and
    // not just any signed value.
    EXPECT_EQ(Compare(D(c.b), D(c.a)), -c.order) << c.b << " vs " << c.a;
    if (c.order == 0) {
      // Only equal values are tied to equal hashes; unequal values may collide.
      EXPECT_EQ(Hash(D(c.a)), Hash(D(c.b))) << c.a << " vs " << c.b;
    }
  }
}

// "01" fails because the integer part ends after a leading 0, which leaves the 1 unread.
TEST(Decimal, RefusesWhatIsNoNumberLiteral) {
  for (std::string_view text : {"", "-", "01", "1.", ".5", "1e", "1e+", "+1", "0x10", "1 ", "NaN", "--1", "1.2.3"}) {
    Decimal d;
    EXPECT_FALSE(Decimal::Parse(text, &d)) << text;
  }
}

// "10e-1" drops its trailing zero and becomes 1 * 10^0, an integer, while "12e-1" stays 12 *
// 10^-1.
TEST(Decimal, IntegersAreNumbersWithoutFraction) {
  struct Case {
    std::string_view text;
    bool integer;
  } cases[] = {
      {"0", true}, {"-0", true}, {"1.0", true}, {"1e3", true}, {"1.5e1", true}, {"-7", true},
      {"0.0", true}, {"1.5", false}, {"1e-1", false}, {"10e-1", true}, {"12e-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(D(c.text).is_integer(), c.integer) << c.text;
}

// For 35 / 1.5 the digits are 35 and 15 with k = 0 - (-1) = 1, and 350 mod 15 = 5, so it is no
// multiple.
TEST(Decimal, MultipleOfIsExact) {
  struct Case {
    std::string_view value, divisor;
    bool multiple;
  } cases[] = {
      {"10", "2", true},
      {"7", "2", false},
      {"0", "3", true},
      {"-9", "3", true},
      {"4.5", "1.5", true},
      {"35", "1.5", false},
      {"0.0075", "0.0001", true},
      {"0.00751", "0.0001", false},
      {"19.99", "0.01", true},  // binary floating point says no
      {"0.3", "0.1", true},
      {"0.2", "2", false},
      {"1e308", "0.123456789", false},
      {"12345678901234567890123456789012345678900", "10", true},
      {"1e400", "7", false},
      {"7e400", "7", true},
      {"1e400", "2e-3", true},
  };
  for (const auto& c : cases) {
    Divisor div;
    // From leaves its output alone on failure, so going on would test against the default divisor
    // of 1.
    ASSERT_TRUE(Divisor::From(D(c.divisor), &div)) << c.divisor;
    EXPECT_EQ(IsMultipleOf(D(c.value), div), c.multiple) << c.value << " / " << c.divisor;
  }
  Divisor div;
  EXPECT_FALSE(Divisor::From(D("0"), &div));
  EXPECT_FALSE(Divisor::From(D("-2"), &div));
  EXPECT_FALSE(Divisor::From(D("1234567890.123456789"), &div));  // 19 significant digits
}

}  // namespace
}  // namespace tavmin::schema::detail
