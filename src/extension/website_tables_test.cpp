/*
 * Holds the website tables to their expected counts, kinds and spelling, then checks the look-ups
 * and engine decisions that rest on them. The bypass tests sort each entry under an operator and
 * compare the tallies with a fixed map, so adding or removing an entry means changing the totals
 * and the map here too. The address tests go from parsing literals to the engine's answer for
 * them. The safe-search tests first check the tables, then feed their hosts through engines built
 * from small rule sets. No test leaves state behind for another; the tables they share are
 * constant once built.
 */
#include "extension/website_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extension/website_rules.h"

namespace tavmin::extension {
namespace {

bool mappedIPv4(const WebsiteLists::Address& a) {
  for (int i = 0; i < 10; ++i) {
    if (a[i] != 0) return false;
  }
  return a[10] == 0xff && a[11] == 0xff;
}

// The operator each entry belongs to, by the domain or address block it lies in; every entry must
// fall into exactly one.
template <class Entries, class Groups>
std::map<std::string, int> countBy(const Entries& entries, const Groups& groups,
                                   bool (*in)(std::string_view entry, std::string_view group)) {
  // A group that matches nothing gets no key at all, so the comparison with the wanted map fails
  // on the missing key rather than on a zero.
  std::map<std::string, int> counts;
  for (const auto& entry : entries) {
    int found = 0;
    for (const auto& [group, members] : groups) {
      for (std::string_view member : members) {
        // The search goes on after a match, so an entry that fits two groups, or two members of
        // one group, ends with found at 2 and is reported.
        if (in(entry, member)) {
          ++counts[group];
          ++found;
        }
      }
    }
    EXPECT_EQ(found, 1) << entry;
  }
  return counts;
}

// The dot put before the domain makes the match fall on a label boundary: dns.adguard.com lies in
// adguard.com, but dns.adguard-dns.com does not.
bool nameIn(std::string_view name, std::string_view domain) {
  return name == domain || name.ends_with("." + std::string(domain));
}

bool addressIn(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

TEST(Bypass, NamesByKindAndOperator) {
  const TextSet& names = Bypass::names();
  // The set drops duplicates, so 22 also means that no name is listed twice. An array slot left
  // without a name would be an empty text and still count here, but countBy would find no group
  // for it.
  ASSERT_EQ(names.size(), 22u);
  for (const std::string& n : names) {
    // Stored in the form every looked-up name has, and none below another (it would add nothing).
    EXPECT_EQ(normalizeWebsiteName(n), n);
    for (const std::string& other : names) {
      // nameIn is true for equal names, so a name is not compared with itself. Each pair is tried
      // in both directions.
      if (other != n) {
        EXPECT_FALSE(nameIn(n, other)) << n << " lies below " << other;
      }
    }
  }
  // The keys must match those of the wanted map below. dns.google.com counts under google.com and
  // not under dns.google, since it does not end in ".dns.google".
  const std::map<std::string, std::vector<std::string_view>> operators{
      {"resolver discovery", {"resolver.arpa"}},
      {"Cloudflare", {"cloudflare-dns.com", "one.one.one.one"}},
      {"Google", {"dns.google", "google.com"}},
      {"Quad9", {"quad9.net"}},
      {"OpenDNS", {"opendns.com"}},
      {"AdGuard", {"adguard.com", "adguard-dns.com"}},
      {"Mullvad", {"mullvad.net"}},
      {"NextDNS", {"nextdns.io"}},
      {"CleanBrowsing", {"cleanbrowsing.org"}},
      {"Xfinity", {"xfinity.com"}},
      {"private relay", {"icloud.com"}},
      {"canary", {"use-application-dns.net"}},
  };
  const std::map<std::string, int> want{
      {"resolver discovery", 1}, {"Cloudflare", 2}, {"Google", 2},        {"Quad9", 4},
      {"OpenDNS", 2},            {"AdGuard", 2},    {"Mullvad", 2},       {"NextDNS", 1},
      {"CleanBrowsing", 1},      {"Xfinity", 1},    {"private relay", 3}, {"canary", 1},
  };
  EXPECT_EQ(countBy(names, operators, nameIn), want);
}

TEST(Bypass, AddressesByFamilyAndOperator) {
  const auto texts = Bypass::addresses();
  ASSERT_EQ(texts.size(), 36u);
  // Every text parses and no two name the same address.
  ASSERT_EQ(Bypass::addressSet().size(), 36u);
  int v4 = 0;
  // Counts on the parsed addresses, so the result does not depend on how the table spells them;
  // the other 16 of the 36 are IPv6.
  for (const auto& a : Bypass::addressSet()) v4 += mappedIPv4(a) ? 1 : 0;
  EXPECT_EQ(v4, 20);

  // The IPv6 prefixes of Quad9 and OpenDNS both begin with 2620, so they have to reach into the
  // second group to stay apart.
  const std::map<std::string, std::vector<std::string_view>> operators{
      {"Cloudflare v4", {"1.1.1.", "1.0.0."}}, {"Cloudflare v6", {"2606:4700:4700::"}},
      {"Google v4", {"8.8."}},                 {"Google v6", {"2001:4860:4860::"}},
      {"Quad9 v4", {"9.9.9.", "149.112.112."}}, {"Quad9 v6", {"2620:fe::"}},
      {"OpenDNS v4", {"208.67."}},             {"OpenDNS v6", {"2620:119:"}},
      {"AdGuard v4", {"94.140."}},
  };
  const std::map<std::string, int> want{
      {"Cloudflare v4", 6}, {"Cloudflare v6", 6}, {"Google v4", 2},  {"Google v6", 2},  {"Quad9 v4", 6},
      {"Quad9 v6", 6},      {"OpenDNS v4", 4},    {"OpenDNS v6", 2}, {"AdGuard v4", 2},
  };
  EXPECT_EQ(countBy(texts, operators, addressIn), want);
}

TEST(Bypass, NameCoversTheNameAndEverythingBelowIt) {
  // The look-up drops one leading label at a time: a.b.c.dns.google is found on the fourth try,
  // while xdns.google leads to google and then fails. Parents of listed names are not covered,
  // which is why icloud.com is false although mask.icloud.com is listed.
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"dns.google", true},
      {"x.dns.google", true},
      {"a.b.c.dns.google", true},
      {"_dns.resolver.arpa", true},
      {"use-application-dns.net", true},
      {"google", false},
      {"xdns.google", false},
      {"dns.google.example", false},
      {"arpa", false},
      {"icloud.com", false},
      {"www.icloud.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Bypass::name(c.name), c.want) << c.name;
}

TEST(WebsiteListsAddress, LiteralsOfBothFamilies) {
  const WebsiteLists::Address one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 1, 1, 1};
  const WebsiteLists::Address quad9{0x26, 0x20, 0, 0xfe, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe};
  const WebsiteLists::Address linkLocal{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const struct {
    std::string text;
    std::optional<WebsiteLists::Address> want;
  } cases[] = {
      {"1.1.1.1", one},
      {"::ffff:1.1.1.1", one},
      {"::FFFF:101:101", one},
      {"2620:fe::fe", quad9},
      {"2620:00fe:0:0:0:0:0:00fe", quad9},
      {"2620:fe::fe%en0", quad9},
      {"%%2620:fe::fe%en0", quad9},
      {"fe80::1%", linkLocal},
      {"1.1.1.1%x", one},
      {"%en0", std::nullopt},
      {"%", std::nullopt},
      {"", std::nullopt},
      {"1.1.1", std::nullopt},
      {"1.1.1.1.1", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {" 1.1.1.1", std::nullopt},
      {"[2620:fe::fe]", std::nullopt},
      {"dns.google", std::nullopt},
      {std::string("1.1.1.1\0junk", 12), std::nullopt},
      {std::string(100, '1'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WebsiteLists::address(c.text), c.want) << c.text;
}

TEST(WebsiteEngine, BypassAddress) {
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {"1.1.1.1", true},
      {"::ffff:1.1.1.1", true},
      {"::ffff:8.8.4.4", true},
      {"2606:4700:4700::1111", true},
      {"2606:4700:4700:0:0:0:0:1111", true},
      {"2606:4700:4700::1111%utun3", true},
      {"94.140.15.15", true},
      {"1.1.1.4", false},
      {"2606:4700:4700::1114", false},
      {"::1", false},
      {"dns.google", false},
      {"one.one.one.one", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WebsiteEngine::bypassAddress(c.text), c.want) << c.text;
}

// ---- search and video ----

TEST(SafeSearch, GoogleSuffixesByKind) {
  std::vector<std::string> suffixes;
  for (const std::string& d : SafeSearch::googleDomains()) {
    // Fatal on purpose: the substr below would throw for a text shorter than the prefix.
    ASSERT_TRUE(d.starts_with(SafeSearch::googlePrefix)) << d;
    EXPECT_EQ(normalizeWebsiteName(d), d);
    suffixes.push_back(d.substr(SafeSearch::googlePrefix.size()));
  }
  EXPECT_EQ(SafeSearch::googlePrefix, "www.google.");
  ASSERT_EQ(suffixes.size(), 187u);  // a set: the 187 pieces of the text are distinct
  std::map<std::string, int> kinds;
  for (const std::string& s : suffixes) {
    // Length tells the kinds apart: uk has 2 characters, co.uk 5 and com.au 6. The wanted counts
    // add up to 187 (1 + 1 + 105 + 24 + 56).
    const bool cc = s.size() == 2;
    if (s == "com" || s == "cat") {
      ++kinds[s];
    } else if (cc) {
      ++kinds["cc"];
    } else if (s.starts_with("co.") && s.size() == 5) {
      ++kinds["co.cc"];
    } else if (s.starts_with("com.") && s.size() == 6) {
      ++kinds["com.cc"];
    } else {
      ADD_FAILURE() << "suffix of no kind: " << s;
    }
  }
  const std::map<std::string, int> want{{"com", 1}, {"cat", 1}, {"cc", 105}, {"co.cc", 24}, {"com.cc", 56}};
  EXPECT_EQ(kinds, want);
  // 187 pieces in the text itself, so none repeats; separated by spaces and line breaks.
  const std::string_view text = SafeSearch::googleSuffixes;
  int pieces = 0;
  // Steps from the start of one piece to the blank after it and on to the next piece. A missing
  // blank after the last piece is clamped to the text's end, where the search finds nothing and
  // the loop stops. A tab would not separate pieces here, though googleDomains() splits at one.
  for (size_t at = text.find_first_not_of(" \n"); at != std::string_view::npos;
       at = text.find_first_not_of(" \n", std::min(text.find_first_of(" \n", at), text.size()))) {
    ++pieces;
  }
  EXPECT_EQ(pieces, 187);
  EXPECT_NE(text.find('\n'), std::string_view::npos);
  EXPECT_TRUE(SafeSearch::googleSuffixes.starts_with(" "));
}

TEST(SafeSearch, TablesAreDistinctNames) {
  EXPECT_EQ(SafeSearch::searchTargets().size(), 5u);
  EXPECT_EQ(SafeSearch::youTubeHosts().size(), 5u);
  std::set<std::string> targets;
  for (const auto& [from, to] : SafeSearch::searchTargets()) {
    EXPECT_EQ(normalizeWebsiteName(from), from);
    EXPECT_EQ(normalizeWebsiteName(to), to);
    EXPECT_NE(from, to);
    targets.insert(to);
  }
  EXPECT_EQ(targets.size(), 2u);  // one per search engine
  for (const std::string& h : SafeSearch::youTubeHosts()) EXPECT_EQ(normalizeWebsiteName(h), h);
  for (std::string_view t : {SafeSearch::googleTarget, SafeSearch::youTubeModerate, SafeSearch::youTubeStrict}) {
    EXPECT_EQ(normalizeWebsiteName(t), std::string(t));
  }
  // Equal hosts would leave the rewrite test below unable to tell the two modes apart.
  EXPECT_NE(SafeSearch::youTubeModerate, SafeSearch::youTubeStrict);
}

WebsiteVerdict rewrite(std::string_view target) {
  return {WebsiteAction::rewrite, WebsiteReason::none, std::nullopt, std::string(target)};
}

TEST(SafeSearch, RewritesWithHandBuiltRules) {
  const WebsiteVerdict allow{WebsiteAction::allow, WebsiteReason::none};
  // The fourth argument switches the search rewrites and the fifth picks the video mode; the cases
  // below vary one while holding the other, to show that they act independently.
  const WebsiteRules strict({}, {}, {}, true, YouTubeMode::strict);
  const WebsiteRules moderate({}, {}, {}, true, YouTubeMode::moderate);
  const WebsiteRules videoOff({}, {}, {}, true, YouTubeMode::off);
  const WebsiteRules searchOff({}, {}, {}, false, YouTubeMode::strict);
  // What the policy's engine builds: nothing always allowed, no safe search, video off.
  const WebsiteRules policy({"www.google.com"}, {}, {WebsiteCategory::adult}, false, YouTubeMode::off);

  for (const std::string& d : SafeSearch::googleDomains()) {
    EXPECT_EQ(WebsiteEngine(nullptr, strict).decide(d), rewrite(SafeSearch::googleTarget)) << d;
    EXPECT_EQ(WebsiteEngine(nullptr, videoOff).decide(d), rewrite(SafeSearch::googleTarget)) << d;
    EXPECT_EQ(WebsiteEngine(nullptr, searchOff).decide(d), allow) << d;
    const std::string below = "x." + d;
    EXPECT_EQ(WebsiteEngine(nullptr, strict).decide(below), allow) << below;
    const std::string bare = d.substr(4);  // without "www."
    EXPECT_EQ(WebsiteEngine(nullptr, strict).decide(bare), allow) << bare;
  }
  for (const char* other : {"google.com", "mail.google.com", "google.co.uk", "www.google.example", "www.google"}) {
    EXPECT_EQ(WebsiteEngine(nullptr, strict).decide(other), allow) << other;
  }
  // Upper case and a trailing dot do not hide a host from the table.
  EXPECT_EQ(WebsiteEngine(nullptr, strict).decide("WWW.Google.COM."), rewrite(SafeSearch::googleTarget));

  for (const auto& [from, to] : SafeSearch::searchTargets()) {
    EXPECT_EQ(WebsiteEngine(nullptr, strict).decide(from), rewrite(to)) << from;
    EXPECT_EQ(WebsiteEngine(nullptr, searchOff).decide(from), allow) << from;
    EXPECT_EQ(WebsiteEngine(nullptr, strict).decide("x." + from), allow) << from;
  }

  for (const std::string& h : SafeSearch::youTubeHosts()) {
    EXPECT_EQ(WebsiteEngine(nullptr, strict).decide(h), rewrite(SafeSearch::youTubeStrict)) << h;
    EXPECT_EQ(WebsiteEngine(nullptr, moderate).decide(h), rewrite(SafeSearch::youTubeModerate)) << h;
    EXPECT_EQ(WebsiteEngine(nullptr, videoOff).decide(h), allow) << h;
    EXPECT_EQ(WebsiteEngine(nullptr, strict).decide("x." + h), allow) << h;
  }

  // A member block wins over the rewrite; the policy's own rules never rewrite.
  const WebsiteRules blockedGoogle({"www.google.com", "*.youtube.com"}, {}, {}, true, YouTubeMode::strict);
  // One block is an exact name, the next a wildcard that covers m.youtube.com; without them these
  // rules would rewrite both hosts. The parentheses around the expected verdict keep the comma
  // inside its braces from splitting the macro's arguments.
  EXPECT_EQ(WebsiteEngine(nullptr, blockedGoogle).decide("www.google.com"),
            (WebsiteVerdict{WebsiteAction::block, WebsiteReason::member_block}));
  EXPECT_EQ(WebsiteEngine(nullptr, blockedGoogle).decide("m.youtube.com"),
            (WebsiteVerdict{WebsiteAction::block, WebsiteReason::member_block}));
  std::vector<std::string> all(SafeSearch::googleDomains().begin(), SafeSearch::googleDomains().end());
  for (const auto& [from, to] : SafeSearch::searchTargets()) all.push_back(from);
  all.insert(all.end(), SafeSearch::youTubeHosts().begin(), SafeSearch::youTubeHosts().end());
  for (const std::string& name : all) {
    EXPECT_NE(WebsiteEngine(nullptr, policy).decide(name).action, WebsiteAction::rewrite) << name;
  }
}

}  // namespace
}  // namespace tavmin::extension
