#include "release/release.h"

#include <gtest/gtest.h>

namespace tavmin::release {
namespace {

TEST(ReleaseParse, AcceptsTheReleaseForms) {
  struct Case {
    const char* text;
    int year, month;
    int64_t build;
    bool beta;
    int64_t prerelease;
  };
  const Case cases[] = {
      {"2026.12.1", 2026, 12, 1, false, 0},
      {"2026.12.1-beta.2", 2026, 12, 1, true, 2},
      {"2000.1.0", 2000, 1, 0, false, 0},
      {"2999.10.999999999", 2999, 10, 999999999, false, 0},
      {"2026.9.42-beta.999999999", 2026, 9, 42, true, 999999999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Parse(c.text);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(v->year(), c.year);
    EXPECT_EQ(v->month(), c.month);
    EXPECT_EQ(v->build(), c.build);
    EXPECT_EQ(v->beta(), c.beta);
    EXPECT_EQ(v->prerelease(), c.prerelease);
    EXPECT_EQ(v->String(), c.text);
    EXPECT_EQ(v->Channel(), c.beta ? "beta" : "stable");
  }
}

TEST(ReleaseParse, RefusesEverythingElse) {
  const char* cases[] = {
      "",
      "2026.0.1",            // month 0
      "2026.13.1",           // month 13
      "2026.012.1",          // leading zero in the month
      "1999.1.0",            // year out of range
      "3000.1.0",
      "20266.1.0",
      "2026.12.01",          // leading zero in the build
      "2026.12.1000000000",  // ten-digit build
      "2026.12.1-beta.0",    // beta numbers start at 1
      "2026.12.1-beta.01",
      "2026.12.1-beta.1000000000",
      "2026.12.1-beta.",
      "2026.12.1-beta",
      "2026.12.1-rc.1",
      "v2026.12.1",
      "v2026.12.1-beta.2",
      "2026.12.1 ",
      " 2026.12.1",
      "2026.12.1\n",
      "2026.12",
      "2026.12.",
      "2026..1",
      "2026.12.1.4",
      "2026.12.1-beta.2x",
      "2026.12.-1",
      "２026.12.1",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto v = Parse(text);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(base::Is(v.error(), ErrNotRelease()));
  }
}

TEST(ReleaseParse, ErrorQuotesTheInput) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"2026.0.1", R"(not a release version: "2026.0.1")"},
      {"a\"b\\c", R"(not a release version: "a\"b\\c")"},
      {"x\n\t\x01", R"(not a release version: "x\n\t\x01")"},
      {std::string("bad\xff", 4), R"(not a release version: "bad\xff")"},
      {"caf\xc3\xa9 \xe2\x80\xa8", "not a release version: \"caf\xc3\xa9 \\u2028\""},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Message(), c.message);
  }
}

TEST(ReleaseCompare, OrdersByNumberThenBeta) {
  // Each entry is newer than the one before it.
  const char* ascending[] = {
      "2025.12.999",     "2026.1.0",        "2026.2.0",         "2026.10.0",
      "2026.12.1-beta.1", "2026.12.1-beta.2", "2026.12.1-beta.10", "2026.12.1",
      "2026.12.2-beta.1", "2026.12.2",        "2026.12.10",       "2027.1.0-beta.1",
  };
  const size_t n = std::size(ascending);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Parse(ascending[i])->Compare(*Parse(ascending[j])), want);
    }
  }
}

TEST(ReleaseVersion, ZeroValueAndBase) {
  Version zero;
  EXPECT_EQ(zero.String(), "0.0.0");
  EXPECT_EQ(zero.Channel(), "stable");
  EXPECT_EQ(Parse("2026.12.1-beta.2")->Base(), "2026.12.1");
  EXPECT_LT(zero.Compare(*Parse("2000.1.0")), 0);
}

}  // namespace
}  // namespace tavmin::release
