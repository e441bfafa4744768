#include "schemaregexp/regexp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tavmin::schemaregexp {
namespace {

constexpr std::string_view kDomain =
    "^(?:\\*\\.)?(?=.{1,253}$)(?![0-9]+(?:\\.[0-9]+){3}$)"
    "(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z](?:[a-z0-9-]{0,61}[a-z0-9])?$";

std::unique_ptr<const Regex> MustCompile(std::string_view pattern) {
  auto re = DefaultEngine().Compile(pattern);
  EXPECT_TRUE(re.ok()) << pattern << ": " << re.error().Message();
  return re.ok() ? std::move(re).value() : nullptr;
}

// A host name of exactly n bytes made of 63-byte labels.
std::string HostOfLength(size_t n) {
  std::string out;
  while (out.size() + 64 < n) out += std::string(63, 'a') + ".";
  out += std::string(n - out.size(), 'b');
  return out;
}

TEST(Regexp, SearchesUnlessAnchored) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  } cases[] = {
      {"b", "abc", true},
      {"^b", "abc", false},
      {"c$", "abc", true},
      // `$` is the end of the text only: a trailing newline does not end a match.
      {"Z$", "2020-01-01T00:00:00Z\n", false},
      {"Z$", "2020-01-01T00:00:00Z", true},
      {"^[!-~]+$", "S-1-5-21", true},
      {"^[!-~]+$", "has space", false},
      {"^[!-~]+$", "", false},
      {"^[0-9a-f]{64}$", std::string_view("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), true},
      {".", "\n", false},
      {"^.$", "\xc3\xa9", true},  // one character of two bytes
      {"", "", true},
  };
  for (const auto& c : cases) {
    auto re = MustCompile(c.pattern);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Search(c.text), c.match) << c.pattern << " on \"" << c.text << "\"";
  }
}

TEST(Regexp, RefusesWhatALinearEngineCannotRun) {
  for (std::string_view pattern : {"(a)\\1", "(?=a)b", "a(?!b)", "(?<=a)b", "(", "[a-", "a{2,1}"}) {
    auto re = DefaultEngine().Compile(pattern);
    EXPECT_FALSE(re.ok()) << pattern;
    if (!re.ok()) {
      EXPECT_NE(re.error().Message().find("invalid pattern"), std::string::npos);
    }
  }
}

TEST(Regexp, HostNameLookaheadBecomesALengthRule) {
  auto re = MustCompile(kDomain);
  ASSERT_NE(re, nullptr);
  struct Case {
    std::string text;
    bool match;
  } cases[] = {
      {"example.com", true},
      {"*.example.com", true},
      {"a-b.example.co", true},
      {"x.y", true},
      {"example", false},          // one label
      {"Example.com", false},      // upper case
      {"1.2.3.4", false},          // dotted numeric address
      {"*.10.0.0.1", false},
      {"1.2.3.com", true},         // numeric labels before a name are fine
      {"-a.com", false},
      {"a-.com", false},
      {"*.", false},
      {"*", false},
      {"", false},
      {"*.*.example.com", false},
      {"example.com.", false},
      {"example.com\n", false},
      {HostOfLength(253), true},
      {HostOfLength(254), false},
      {"*." + HostOfLength(253), true},  // the "*." does not count
      {"*." + HostOfLength(254), false},
      {std::string(64, 'a') + ".com", false},  // label of 64 bytes
      {std::string(63, 'a') + ".com", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re->Search(c.text), c.match) << c.text.size() << " bytes: " << c.text;
  }
}

TEST(Regexp, OnlyTheFirstLookaheadIsRemoved) {
  std::string twice = std::string(kDomain);
  twice += "|(?=.{1,253}$)(?![0-9]+(?:\\.[0-9]+){3}$)x";
  EXPECT_FALSE(DefaultEngine().Compile(twice).ok());
  // The rule applies wherever the look-ahead stands, as a whole-text match of the rest.
  auto re = MustCompile("(?=.{1,253}$)(?![0-9]+(?:\\.[0-9]+){3}$)[a-z]+");
  ASSERT_NE(re, nullptr);
  EXPECT_TRUE(re->Search("abc"));
  EXPECT_FALSE(re->Search("abc1"));  // a search would have found "abc"
  EXPECT_FALSE(re->Search(std::string(254, 'a')));
}

TEST(Regexp, RunsInLinearTime) {
  // Each of these takes exponential time in a backtracking engine on a text of this size.
  const std::string as(10000, 'a');
  struct Case {
    std::string_view pattern;
    std::string text;
    bool match;
  } cases[] = {
      {"^(a+)+$", as + "!", false},
      {"^(a|a)*$", as + "b", false},
      {"^(a|aa)+$", as, true},
      {"^(?:a*)*b", as, false},
      {kDomain, as + ".com", false},
      {kDomain, "*." + std::string(5000, 'a') + std::string(5000, '.'), false},
  };
  auto start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    auto re = MustCompile(c.pattern);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Search(c.text), c.match) << c.pattern;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tavmin::schemaregexp
