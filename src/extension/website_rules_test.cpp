/*
 * Checks entry matching, the order of decisions and the JSON form of the website rules, mostly
 * with tables whose rows each name one input and the expected answer. The engine tests share one
 * small set of category lists, built on first use, and compare whole verdicts with the constants
 * below. Wherever member blocks matter, the linear pass and the hash index are held to the same
 * answer, first on chosen cases and at the end on generated text. The tests do not depend on the
 * order in which they run.
 */
#include "extension/website_rules.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "extension/website_lists_writer.h"

namespace tavmin::extension {

// Failures show verdicts as "block/category/adult" rather than as bytes.
void PrintTo(const WebsiteVerdict& v, std::ostream* os);
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WebsiteVerdict and outside the unnamed one. A plain allow prints as "allow/", since the text of
// its reason is empty.
void PrintTo(const WebsiteVerdict& v, std::ostream* os) {
  *os << websiteActionText(v.action) << "/" << websiteReasonText(v.reason);
  if (v.category) *os << "/" << websiteCategoryText(*v.category);
  if (!v.target.empty()) *os << "->" << v.target;
}

namespace {

// Comparison covers all four fields, so a test that expects one of these also demands an empty
// target and, except for the last two, no category.
const WebsiteVerdict kAllow{WebsiteAction::allow, WebsiteReason::none};
const WebsiteVerdict kInvalid{WebsiteAction::block, WebsiteReason::invalid};
const WebsiteVerdict kBypass{WebsiteAction::block, WebsiteReason::bypass};
const WebsiteVerdict kMemberBlock{WebsiteAction::block, WebsiteReason::member_block};
const WebsiteVerdict kAdult{WebsiteAction::block, WebsiteReason::category, WebsiteCategory::adult};
const WebsiteVerdict kGambling{WebsiteAction::block, WebsiteReason::category, WebsiteCategory::gambling};

// adult: adult.example, both.example, parent.example; gambling: casino.example, both.example and
// x.parent.example, whose parent is adult.
const WebsiteLists& lists() {
  // Built once and kept for the rest of the run, so engines can borrow its address. The names pass
  // through the writer and the parser, so the engine searches lists in the form that parsing
  // yields.
  static const WebsiteLists value = [] {
    WebsiteListsBuild b;
    b.sequence = 1;
    b.built_at = "2026-01-01T00:00:00Z";
    b.sources = {{"test", "https://lists.example/t", std::string(40, '0'), std::string(64, '0'), "adult", {"MIT"}}};
    b.adult = {"adult.example", "both.example", "parent.example"};
    b.gambling = {"casino.example", "both.example", "x.parent.example"};
    return *WebsiteLists::parsing(*buildWebsiteLists(b));
  }();
  return value;
}

// Each row holds for both ways of matching. "badexample.com" fails against "*.example.com" because
// the dot is part of the suffix, and "example.com" fails because nothing stands before that dot. A
// lone "*" does not start with "*.", so it is an exact entry and not a match for everything.
TEST(WebsiteListed, WildcardsExactEntriesAndEntriesAsWritten) {
  const struct {
    std::vector<std::string> list;
    std::string name;
    bool want;
  } cases[] = {
      {{"*.example.com"}, "shop.example.com", true},
      {{"*.example.com"}, "a.b.example.com", true},
      {{"*.example.com"}, "example.com", false},
      {{"*.example.com"}, "badexample.com", false},
      {{"*.example.com"}, "shop.example.com.evil", false},
      {{"example.com"}, "example.com", true},
      {{"example.com"}, "shop.example.com", false},
      {{"example.com"}, "badexample.com", false},
      // Entries are never normalised.
      {{"Example.com"}, "example.com", false},
      {{"example.com."}, "example.com", false},
      {{"*.Example.com"}, "shop.example.com", false},
      {{"*.example.com."}, "shop.example.com", false},
      // The first entry that matches decides; none matching is false.
      {{"other.test", "*.example.com"}, "a.example.com", true},
      {{}, "example.com", false},
      {{"*"}, "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(websiteListed(c.list, c.name), c.want) << c.name << " against " << ::testing::PrintToString(c.list);
    // The index is built afresh from the row's own list, so a difference between the two lines
    // points at the index or the pass, not at the data.
    EXPECT_EQ(MemberBlockIndex(c.list).listed(c.name), c.want) << c.name;
  }
}

TEST(WebsiteVerdict, EqualOnlyWhenAllFourFieldsAre) {
  // Each EXPECT_NE below changes a single field of this value, so a comparison that forgot that
  // field would fail on its own line. The verdicts in those calls are wrapped in parentheses
  // because the macro would otherwise split them at the commas inside the braces.
  const WebsiteVerdict base{WebsiteAction::rewrite, WebsiteReason::none, std::nullopt, "safe.example"};
  EXPECT_EQ(base, (WebsiteVerdict{WebsiteAction::rewrite, WebsiteReason::none, std::nullopt, "safe.example"}));
  EXPECT_NE(base, (WebsiteVerdict{WebsiteAction::allow, WebsiteReason::none, std::nullopt, "safe.example"}));
  EXPECT_NE(base, (WebsiteVerdict{WebsiteAction::rewrite, WebsiteReason::bypass, std::nullopt, "safe.example"}));
  EXPECT_NE(base, (WebsiteVerdict{WebsiteAction::rewrite, WebsiteReason::none, WebsiteCategory::adult, "safe.example"}));
  EXPECT_NE(base, (WebsiteVerdict{WebsiteAction::rewrite, WebsiteReason::none, std::nullopt, "other.example"}));
  EXPECT_NE(kAdult, kGambling);
  const WebsiteVerdict defaults{WebsiteAction::block, WebsiteReason::invalid};
  EXPECT_EQ(defaults.category, std::nullopt);
  EXPECT_EQ(defaults.target, "");
}

// The texts are spelled out here, so a change to one of them cannot pass unnoticed. PrintTo builds
// its failure output from the same functions.
TEST(WebsiteVerdict, Texts) {
  EXPECT_EQ(websiteActionText(WebsiteAction::allow), "allow");
  EXPECT_EQ(websiteActionText(WebsiteAction::block), "block");
  EXPECT_EQ(websiteActionText(WebsiteAction::rewrite), "rewrite");
  EXPECT_EQ(websiteReasonText(WebsiteReason::none), "");
  EXPECT_EQ(websiteReasonText(WebsiteReason::bypass), "bypass");
  EXPECT_EQ(websiteReasonText(WebsiteReason::member_block), "member_block");
  EXPECT_EQ(websiteReasonText(WebsiteReason::category), "category");
  EXPECT_EQ(websiteReasonText(WebsiteReason::invalid), "invalid");
}

TEST(WebsiteEngine, DecisionOrder) {
  // The entries overlap on purpose. adult.example is a member block, always allowed and listed
  // under adult, so its verdict shows which rule wins; x.dns.google is always allowed yet lies
  // below a bypass host; both.example is always allowed and listed under two categories.
  const WebsiteRules adultFirst({"*.blocked.test", "blocked.example", "adult.example"},
                                {"x.dns.google", "*.dns.google", "allowed.adult.example", "both.example",
                                 "adult.example", "*.parent.example"},
                                {WebsiteCategory::adult, WebsiteCategory::gambling}, false, YouTubeMode::off);
  const WebsiteRules gamblingFirst({}, {}, {WebsiteCategory::gambling, WebsiteCategory::adult}, false,
                                   YouTubeMode::off);
  const WebsiteRules adultOnly({}, {}, {WebsiteCategory::adult}, false, YouTubeMode::off);
  const WebsiteRules bothAdultFirst({}, {}, {WebsiteCategory::adult, WebsiteCategory::gambling}, false,
                                    YouTubeMode::off);
  const WebsiteRules none;

  const struct {
    const char* what;
    const WebsiteRules& rules;
    bool with_lists;
    std::string name;
    WebsiteVerdict want;
  } cases[] = {
      {"not a name", adultOnly, true, "", kInvalid},
      {"address literal", adultOnly, true, "1.2.3.4", kInvalid},
      {"empty label", adultOnly, true, "adult..example", kInvalid},
      {"with a port", adultOnly, true, "adult.example:443", kInvalid},
      {"bypass host", none, false, "dns.google", kBypass},
      {"below a bypass host, always allowed", adultFirst, true, "x.dns.google", kBypass},
      {"bypass host in raw form", none, false, "X.DNS.Google.", kBypass},
      {"wildcard member block", adultFirst, true, "a.b.blocked.test", kMemberBlock},
      {"wildcard misses its own domain", adultFirst, true, "blocked.test", kAllow},
      {"exact member block", adultFirst, true, "blocked.example", kMemberBlock},
      {"exact member block misses below", adultFirst, true, "www.blocked.example", kAllow},
      {"member block beats always allowed", adultFirst, true, "adult.example", kMemberBlock},
      {"always allowed lifts a category", adultFirst, true, "both.example", kAllow},
      {"always allowed is not inherited", adultFirst, true, "www.both.example", kAdult},
      {"always allowed below a listed parent", adultFirst, true, "allowed.adult.example", kAllow},
      {"always allowed by wildcard", adultFirst, true, "x.parent.example", kAllow},
      {"category, listed exactly", adultOnly, true, "adult.example", kAdult},
      {"category, parent listed", adultOnly, true, "a.b.adult.example", kAdult},
      {"category not in the rules", adultOnly, true, "casino.example", kAllow},
      {"lists absent", adultOnly, false, "adult.example", kAllow},
      {"no categories", none, true, "adult.example", kAllow},
      {"listed under both, gambling first", gamblingFirst, true, "both.example", kGambling},
      {"listed under both, adult first", bothAdultFirst, true, "both.example", kAdult},
      // The first category is asked about the name and every parent before the second is asked.
      {"second category exact, first one's parent", bothAdultFirst, true, "x.parent.example", kAdult},
      {"first category exact, second one's parent", gamblingFirst, true, "x.parent.example", kGambling},
      {"neither", bothAdultFirst, true, "plain.example", kAllow},
  };
  for (const auto& c : cases) {
    // A null pointer tells the engine that no lists are loaded, which turns a category block into
    // an allow.
    const WebsiteLists* l = c.with_lists ? &lists() : nullptr;
    const WebsiteEngine linear(l, c.rules);
    EXPECT_EQ(linear.decide(c.name), c.want) << c.what;
    // The index needs a name of its own because the engine keeps only its address. It comes from
    // the same blocked list, as the engine requires, so both engines must reach the same verdict.
    const MemberBlockIndex index(c.rules.blocked);
    EXPECT_EQ(WebsiteEngine(l, c.rules, &index).decide(c.name), c.want) << c.what << " (indexed)";
  }
}

TEST(WebsiteEngine, RawAndNormalisedNamesGetTheSameVerdict) {
  const WebsiteRules rules({"*.blocked.test", "exact.test"}, {}, {WebsiteCategory::gambling, WebsiteCategory::adult},
                           false, YouTubeMode::off);
  // The engine keeps views into rules, so rules has to be a named object; converting a temporary
  // is deleted.
  const WebsiteEngine engine(&lists(), rules);
  for (const char* raw : {"Shop.Blocked.TEST.", "EXACT.test...", "Casino.Example", "A.B.ADULT.example.",
                          "dns.GOOGLE..", "Plain.Example", "BOTH.example"}) {
    const std::optional<std::string> name = normalizeWebsiteName(raw);
    ASSERT_TRUE(name) << raw;
    EXPECT_EQ(engine.decide(raw), engine.decide(*name)) << raw;
    // Two invalid verdicts would also be equal, so the line above proves little without this one.
    EXPECT_NE(engine.decide(raw), kInvalid) << raw;
  }
}

TEST(WebsiteEngine, OptionalListsAreBorrowed) {
  const WebsiteRules rules({}, {}, {WebsiteCategory::adult}, false, YouTubeMode::off);
  // A separate copy of the shared lists, so the address check below shows that the engine points
  // into this very optional. Both optionals are named because the constructor for a temporary one
  // is deleted.
  const std::optional<WebsiteLists> loaded = lists();
  const std::optional<WebsiteLists> missing;
  EXPECT_EQ(WebsiteEngine(loaded, rules).lists(), &*loaded);
  EXPECT_EQ(WebsiteEngine(loaded, rules).decide("adult.example"), kAdult);
  EXPECT_EQ(WebsiteEngine(missing, rules).lists(), nullptr);
  EXPECT_EQ(WebsiteEngine(missing, rules).decide("adult.example"), kAllow);
}

// ---- the JSON form ----

TEST(WebsiteRulesJSON, RoundTripInKeyOrder) {
  // Every field differs from its default, so one lost on the way out or back would show. The order
  // of the categories matters too, because it decides which one is reported.
  const WebsiteRules rules({"*.example.com", "shop.test"}, {"ok.test"},
                           {WebsiteCategory::gambling, WebsiteCategory::adult}, true, YouTubeMode::moderate);
  const std::string json = rules.encode();
  EXPECT_EQ(json,
            R"({"blocked":["*.example.com","shop.test"],"always_allowed":["ok.test"],)"
            R"("categories":["gambling","adult"],"safe_search":true,"youtube":"moderate"})");
  base::Result<WebsiteRules> back = WebsiteRules::decode(json);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(*back, rules);

  // Empty lists and default values are still written out, "off" included although its codec calls
  // it empty, because decoding refuses an object that lacks a key.
  const std::string empty = R"({"blocked":[],"always_allowed":[],"categories":[],"safe_search":false,"youtube":"off"})";
  EXPECT_EQ(WebsiteRules().encode(), empty);
  base::Result<WebsiteRules> none = WebsiteRules::decode(empty);
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(*none, WebsiteRules());
  for (YouTubeMode m : {YouTubeMode::off, YouTubeMode::moderate, YouTubeMode::strict}) {
    EXPECT_EQ(youTubeModeFromText(youTubeModeText(m)), m);
  }
}

TEST(WebsiteRulesJSON, RefusesMissingNullExtraAndUnknownTexts) {
  const std::string blocked = R"("blocked":["a.test"])";
  const std::string allowed = R"("always_allowed":[])";
  const std::string categories = R"("categories":["adult"])";
  const std::string safe = R"("safe_search":false)";
  const std::string youtube = R"("youtube":"strict")";
  // Joins the members as given, with a comma before each but the first, so a row can leave one
  // out, repeat one or add one.
  const auto object = [](std::vector<std::string> members) {
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
    return out + "}";
  };
  // Proves that the five pieces together are accepted. Without it, a slip in one of them would
  // make the rows below fail to decode for the wrong reason.
  ASSERT_TRUE(WebsiteRules::decode(object({blocked, allowed, categories, safe, youtube})).ok());

  // Nearly every row departs from the accepted object in one place. "Adult" and "Strict" are
  // refused because texts are compared byte for byte. Only the refusal is checked, not the
  // message.
  const struct {
    const char* what;
    std::string json;
  } cases[] = {
      {"blocked missing", object({allowed, categories, safe, youtube})},
      {"always_allowed missing", object({blocked, categories, safe, youtube})},
      {"categories missing", object({blocked, allowed, safe, youtube})},
      {"safe_search missing", object({blocked, allowed, categories, youtube})},
      {"youtube missing", object({blocked, allowed, categories, safe})},
      {"blocked null", object({R"("blocked":null)", allowed, categories, safe, youtube})},
      {"always_allowed null", object({blocked, R"("always_allowed":null)", categories, safe, youtube})},
      {"categories null", object({blocked, allowed, R"("categories":null)", safe, youtube})},
      {"safe_search null", object({blocked, allowed, categories, R"("safe_search":null)", youtube})},
      {"youtube null", object({blocked, allowed, categories, safe, R"("youtube":null)"})},
      {"null entry", object({R"("blocked":["a.test",null])", allowed, categories, safe, youtube})},
      {"null category", object({blocked, allowed, R"("categories":[null])", safe, youtube})},
      {"extra key", object({blocked, allowed, categories, safe, youtube, R"("extra":1)"})},
      {"category by another text", object({blocked, allowed, R"("categories":["Adult"])", safe, youtube})},
      {"unknown category", object({blocked, allowed, R"("categories":["news"])", safe, youtube})},
      {"mode by another text", object({blocked, allowed, categories, safe, R"("youtube":"Strict")"})},
      {"mode as a Boolean", object({blocked, allowed, categories, safe, R"("youtube":false)"})},
      {"entry as a number", object({R"("blocked":[1])", allowed, categories, safe, youtube})},
      {"safe_search as text", object({blocked, allowed, categories, R"("safe_search":"true")", youtube})},
      {"duplicate key", object({blocked, blocked, allowed, categories, safe, youtube})},
      {"not an object", "[]"},
      {"null", "null"},
      {"not JSON", "{"},
  };
  for (const auto& c : cases) {
    base::Result<WebsiteRules> r = WebsiteRules::decode(c.json);
    EXPECT_FALSE(r.ok()) << c.what << ": " << c.json;
  }
}

// ---- the index against the linear pass ----

// Entries and names from a few labels, with the malformed shapes (empty labels, leading and
// trailing dots, stars) that make suffix matching go wrong when positions are off by one.
std::string randomText(std::mt19937& rng, bool entry) {
  static const char* const kPieces[] = {"a", "b", "ab", "x", "", "*"};
  std::string out;
  // Half of the entries become wildcards. Labels then mostly come from the first four pieces;
  // about one in eight is drawn from all six, which lets in the empty label and the star. A result
  // such as "*.a..x" is possible.
  if (entry && rng() % 2 == 0) out = "*.";
  const int labels = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < labels; ++i) {
    if (i > 0 || rng() % 8 == 0) out += '.';
    out += kPieces[rng() % (rng() % 8 == 0 ? 6 : 4)];
  }
  if (rng() % 10 == 0) out += '.';
  return out;
}

TEST(MemberBlockIndex, AnswersAsTheLinearPassDoes) {
  // The seed is fixed, so a failure comes back on the next run.
  std::mt19937 rng(84);
  size_t matched = 0;
  for (int round = 0; round < 2000; ++round) {
    // Between 0 and 11 entries, so the empty list and repeated entries come up as well. The count
    // checked below includes repeats, which the sets do not keep.
    std::vector<std::string> entries(rng() % 12);
    for (std::string& e : entries) e = randomText(rng, true);
    const MemberBlockIndex index(entries);
    ASSERT_EQ(index.entries(), entries.size());
    for (int n = 0; n < 40; ++n) {
      const std::string name = randomText(rng, false);
      const bool want = websiteListed(entries, name);
      matched += want ? 1 : 0;
      ASSERT_EQ(index.listed(name), want) << name << " against " << ::testing::PrintToString(entries);
    }
  }
  // The generator must exercise both answers for the comparison to mean anything.
  EXPECT_GT(matched, 5000u);
  EXPECT_LT(matched, 75000u);
}

}  // namespace
}  // namespace tavmin::extension
