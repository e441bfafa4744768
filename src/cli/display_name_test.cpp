#include "cli/display_name.h"

#include <pwd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavmin::cli {
namespace {

TEST(DisplayName, Table) {
  std::string long_name;
  for (int i = 0; i < 99; ++i) long_name += "\u00e9";  // two bytes each: the cut counts characters
  const std::string cut_after_blank = long_name + " " + std::string(50, 'z');
  struct Case {
    std::string name, login;
    std::optional<std::string> want;
  } cases[] = {
      {"  Ana Li \t\n", "ana", "Ana Li"},
      {"\u00a0\u3000Ana\u2003", "x", "Ana"},  // Unicode white space at both ends
      {"", "x", std::nullopt},
      {" \t\u00a0\u2009 ", "x", std::nullopt},
      {"ALICE", "alice", std::nullopt},
      {"alice", "ALICE", std::nullopt},
      {"  Alice ", "alice", std::nullopt},
      {"\u212aim", "kim", std::nullopt},         // Kelvin sign folds to k
      {"\u212aim", "KIM", std::nullopt},
      {"Stra\u00dfe", "STRASSE", std::nullopt},  // full folding: \u00df folds to ss
      {"\u0130lker", "ilker", "\u0130lker"},        // dotted capital I folds to i and a combining dot
      {"\u0131lker", "ilker", "\u0131lker"},        // dotless i has no folding
      {"\u0131lker", "ILKER", "\u0131lker"},        // though its upper case is I
      {"\u00c9mile", "\u00e9mile", std::nullopt},
      {"Alicia", "alice", "Alicia"},
      {"Ana\u200dLi", "x", std::nullopt},        // zero-width joiner, category Cf
      {"Ana\u2028Li", "x", std::nullopt},        // line separator, Zl
      {"Ana\u2029Li", "x", std::nullopt},        // paragraph separator, Zp
      {"Ana\u00adLi", "x", std::nullopt},        // soft hyphen, Cf
      {"Ana\u0085Li", "x", std::nullopt},        // a Latin-1 control that is not at the ends
      {"Ana\x7fLi", "x", std::nullopt},
      {"Ana\ufffdLi", "x", std::nullopt},
      {"Ana\xffLi", "x", std::nullopt},          // invalid UTF-8
      {"Ana\xc0\xafLi", "x", std::nullopt},      // overlong
      {"Ana\xed\xa0\x80Li", "x", std::nullopt},  // a surrogate
      {"Ana\xe2\x80", "x", std::nullopt},        // cut short
      {"Zo\u00eb \U0001F600", "zoe", "Zo\u00eb \U0001F600"},
      {std::string(150, 'a'), "x", std::string(100, 'a')},
      {cut_after_blank, "x", long_name},  // the 100th character is a blank, trimmed after the cut
      {std::string(100, 'b') + "\u200d", "x", std::string(100, 'b')},  // a hidden character beyond the cut
  };
  for (const Case& c : cases) {
    EXPECT_EQ(displayName(c.name, c.login), c.want) << c.name;
  }
}

TEST(HiddenRune, Table) {
  for (char32_t c : {U'\0', U'\x1f', U'\x7f', U'\x9f', U'\ufffd', U'\u200b', U'\u200e', U'\u2028', U'\u2029',
                     U'\ufeff', U'\U000e0001'}) {
    EXPECT_TRUE(hiddenRune(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U' ', U'a', U'\xa0', U'\xa1', U'\u00e9', U'\u3000', U'\U0001F600', U'\ufffc'}) {
    EXPECT_FALSE(hiddenRune(c)) << static_cast<uint32_t>(c);
  }
}

TEST(LoginDisplayName, FullNameIsTheGecosUpToTheFirstComma) {
  EXPECT_EQ(gecosFullName("Ana Li,Room 4,555,"), "Ana Li");
  EXPECT_EQ(gecosFullName("Ana Li"), "Ana Li");
  EXPECT_EQ(gecosFullName(",Room 4"), "");
  EXPECT_EQ(displayName(gecosFullName("Ana Li,Room 4"), "ana"), "Ana Li");
}

TEST(LoginDisplayName, FromTheUserDatabase) {
  const passwd* root = ::getpwnam("root");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(loginDisplayName("root"), displayName(gecosFullName(root->pw_gecos), "root"));
  EXPECT_EQ(loginDisplayName("no-such-login-tvm"), std::nullopt);
  EXPECT_EQ(loginDisplayName(""), std::nullopt);
  EXPECT_EQ(loginDisplayName(std::string("root\0x", 6)), std::nullopt);
}

}  // namespace
}  // namespace tavmin::cli
