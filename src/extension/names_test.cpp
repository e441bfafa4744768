/*
 * Pins down the category texts and the canonical form of host names. A table gives exact results
 * for chosen inputs, with the length limits tried on both sides. A property test then feeds random
 * texts through the normaliser and puts each accepted result through again. Both use the overload
 * that returns a string, which itself calls the buffer one, so the two are exercised together.
 */
#include "extension/names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace tavmin::extension {
namespace {

TEST(WebsiteCategory, TextRoundTripAndNothingElse) {
  for (WebsiteCategory c : kWebsiteCategories) EXPECT_EQ(websiteCategoryFromText(websiteCategoryText(c)), c);
  EXPECT_EQ(websiteCategoryText(WebsiteCategory::adult), "adult");
  EXPECT_EQ(websiteCategoryText(WebsiteCategory::gambling), "gambling");
  for (const char* other : {"", "Adult", "GAMBLING", "adult ", "porn"}) {
    EXPECT_EQ(websiteCategoryFromText(other), std::nullopt) << other;
  }
}

TEST(NormalizeWebsiteName, Table) {
  const std::string label63(63, 'a');
  // 4 labels of 63 bytes and dots: 255 bytes; shortened to exactly 253 and to 254.
  const std::string name255 = label63 + "." + label63 + "." + label63 + "." + label63;
  // Cutting from the front shortens only the first label, here from 63 bytes to 61, so the name
  // length alone decides between 253 and 254.
  const std::string name253 = name255.substr(2);
  const std::string name254 = name255.substr(1);
  // 11 is the length of "example.com", so this text is exactly as long as the input limit. One dot
  // more is refused although the stripped name would be the same.
  const std::string dotted1024 = "example.com" + std::string(1024 - 11, '.');
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"SHOP.Example.COM.", "shop.example.com"},
      {"SHOP.Example.COM...", "shop.example.com"},
      {"example.com", "example.com"},
      {"123.example", "123.example"},
      {"_dns.example.com", "_dns.example.com"},
      {"a-b.x_y.example", "a-b.x_y.example"},
      {"localhost", "localhost"},
      {label63 + ".com", label63 + ".com"},
      {name253, name253},
      {dotted1024, "example.com"},
      // Address literals and numbers.
      {"1.2.3.4", std::nullopt},
      {"host.0x1f", std::nullopt},
      {"a.b.123", std::nullopt},
      {"123", std::nullopt},
      {"host.0X1F", std::nullopt},
      {"[::1]", std::nullopt},
      // Empty text, empty labels.
      {"", std::nullopt},
      {".", std::nullopt},
      {"...", std::nullopt},
      {"a..b", std::nullopt},
      {".example.com", std::nullopt},
      // Hyphens at a label's edge.
      {"-shop.example.com", std::nullopt},
      {"shop-.example.com", std::nullopt},
      {"shop.example.com-", std::nullopt},
      // Lengths.
      {std::string(64, 'a') + ".com", std::nullopt},
      {name254, std::nullopt},
      {name254 + ".", std::nullopt},
      {dotted1024 + ".", std::nullopt},
      // Bytes outside the label alphabet.
      {"b\xc3\xbc" "cher.example", std::nullopt},
      {"host\x80.example", std::nullopt},
      {"host:8080", std::nullopt},
      {"example.com:443", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"*.example.com", std::nullopt},
      {std::string("exa\0mple.com", 12), std::nullopt},
      {"example.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeWebsiteName(c.in), c.want) << "input of " << c.in.size() << " bytes: " << c.in.substr(0, 40);
  }
}

// Normalising a normalised name changes nothing, for any text: drawn from the bytes that matter
// (both cases, digits, the separators, edge bytes) in lengths around the label and name bounds.
TEST(NormalizeWebsiteName, IdempotentProperty) {
  const std::string good = "abzAZ09_-x0X.";
  const std::string bad = ":\x80 *";
  std::mt19937_64 rng(20260101);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    // Every tenth text may reach 300 bytes, to cross the 253-byte name limit; the rest stay within
    // 24, where a text has a fair chance of being accepted.
    const size_t length = std::uniform_int_distribution<size_t>(0, i % 10 == 0 ? 300 : 24)(rng);
    std::string text;
    for (size_t j = 0; j < length; ++j) {
      text.push_back(rng() % 64 == 0 ? bad[rng() % bad.size()] : good[rng() % good.size()]);
    }
    const std::optional<std::string> once = normalizeWebsiteName(text);
    if (!once) continue;
    ++accepted;
    EXPECT_EQ(normalizeWebsiteName(*once), once) << text;
    // A result has no trailing dot and at most 253 bytes, so with one dot added it is still under
    // the input limit and the dot is stripped again.
    EXPECT_EQ(normalizeWebsiteName(*once + "."), once) << text;
  }
  // Refused texts are skipped above, so without this floor the test would also pass if the
  // normaliser refused everything.
  EXPECT_GT(accepted, 500);
}

}  // namespace
}  // namespace tavmin::extension
