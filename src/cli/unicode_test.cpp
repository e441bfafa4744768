/*
 * Checks the text helpers against tables of literals: trimming, strict decoding and case folding.
 * The trimming test also runs the decoder, so that the byte and the code point overloads are held
 * to the same answers. The cases share no state.
 */
#include "cli/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace tavmin::cli {
namespace {

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string in, want;
  } cases[] = {
      {" \t\r\n y \n", "y"},
      {"\u00a0y\u00a0", "y"},
      {"\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000a b\u0085", "a b"},
      {"a\u00a0b", "a\u00a0b"},  // inside stays
      {"\u200by\u200b", "\u200by\u200b"},  // zero-width space is a format character
      {"\ufeffy", "\ufeffy"},
      {" \xff ", "\xff"},  // malformed bytes are kept, never split
      {"y \xc2", "y \xc2"},  // a cut-short U+00A0 is not white space
      {"\xc2\xa0", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimWhiteSpace(std::string_view(c.in)), c.want) << c.in;
    // The two malformed inputs decode to nothing and so test only the byte overload. Where the
    // input decodes, the wanted text does too.
    if (auto decoded = DecodeUtf8(c.in)) {
      EXPECT_EQ(TrimWhiteSpace(std::u32string_view(*decoded)), *DecodeUtf8(c.want)) << c.in;
    }
  }
}

TEST(DecodeUtf8, StrictForms) {
  EXPECT_EQ(DecodeUtf8("a\u00e9\u20ac\U0001F600"), std::u32string(U"a\u00e9\u20ac\U0001F600"));
  // By bit pattern, \xc0\xaf would be an overlong '/' (0x2F), \xed\xa0\x80 the surrogate U+D800
  // and \xf4\x90\x80\x80 U+110000, one past the last code point.
  for (std::string bad : {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82",
                          "\xc3(", "\xf5\x80\x80\x80"}) {
    EXPECT_FALSE(DecodeUtf8(bad)) << bad;
    EXPECT_EQ(DecodeUtf8Char(bad).second, 0U) << bad;
  }
}

TEST(EqualCaseFolded, FullUnicodeFolding) {
  const struct {
    std::u32string a, b;
    bool equal;
  } cases[] = {
      {U"Alice", U"aLICE", true},
      {U"\u212aim", U"kim", true},  // Kelvin sign
      {U"Stra\u00dfe", U"strasse", true},
      {U"\u1e9e", U"ss", true},  // capital sharp s
      {U"\u03a3\u03bf\u03c6\u03b9\u03b1", U"\u03c3\u03bf\u03c6\u03b9\u03b1", true},
      {U"\u0130lker", U"ilker", false},
      {U"\u0131lker", U"ilker", false},
      {U"\u0131lker", U"Ilker", false},
      {U"\u00e9", U"e\u0301", false},  // folding does not normalise
      {U"ab", U"abc", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualCaseFolded(c.a, c.b), c.equal) << static_cast<uint32_t>(c.a[0]);
    // The swapped call shows that an expansion such as sharp s to "ss" matches from either side.
    EXPECT_EQ(EqualCaseFolded(c.b, c.a), c.equal) << static_cast<uint32_t>(c.a[0]);
  }
}

}  // namespace
}  // namespace tavmin::cli
