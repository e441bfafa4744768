/*
 * Checks the flow rules mostly through tables: each row picks a rule set, gives the facts of one
 * flow and states the expected verdict. The engines are real but have no list file, so names are
 * judged by the member blocks and built-in rules alone. Rows often carry facts that would lead to
 * another verdict under a later rule, which pins the order of the rules as well as their results.
 */
#include "extension/filter_decision.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/wire_builder.h"

namespace tavmin::extension {
namespace {

using Start = FilterDecision::Start;

// Rules of the three kinds that matter here: none, member blocks, and a category without the list
// file (a rule that is present although it can match nothing).
enum class Kind { none, member, category };

// The engines are built over these members, so an Engines object has to outlive every engine that
// of returns.
struct Engines {
  WebsiteRules none;
  WebsiteRules member{{"blocked.example", "*.wild.example"}, {}, {}, false, YouTubeMode::off};
  // Makes rules present without matching a name, which separates the port and address rules from
  // the name rules: port 853 is dropped, "fine.example" is only inspected.
  WebsiteRules category{{}, {}, {WebsiteCategory::adult}, false, YouTubeMode::off};

  WebsiteEngine of(Kind kind) const {
    switch (kind) {
      case Kind::none:
        return WebsiteEngine(nullptr, none);
      case Kind::member:
        return WebsiteEngine(nullptr, member);
      case Kind::category:
        return WebsiteEngine(nullptr, category);
    }
    // Reached only for a value outside the enumerators; it gives every path a return value.
    return WebsiteEngine(nullptr, none);
  }
};

TEST(FilterDecisionTest, StartRows) {
  struct Case {
    const char* what;
    Kind kind;
    FilterTraffic traffic;
    std::optional<uint16_t> port;
    std::optional<std::string> address;
    std::optional<std::string> host;
    bool chrome;
    Start want;
    // How often directChrome must be called. It pins that the check is skipped unless its answer
    // matters: 1 for UDP port 53 with rules, 0 for TCP port 53 or without rules.
    int asked;
  };
  const auto tcp = FilterTraffic::tcp, udp = FilterTraffic::udp;
  // The first row shows the method: a bypass address and a blocked host would each give drop, but
  // the missing port decides first and gives inspect. The rows without rules do the same for port
  // 853, UDP 443, the bypass address and the blocked host. "Blocked.Example." matches the entry
  // "blocked.example" only after normalisation removes the capitals and the final dot.
  const std::vector<Case> cases{
      {"no port", Kind::member, tcp, std::nullopt, "1.1.1.1", "blocked.example", true, Start::inspect, 0},
      {"DNS over TCP", Kind::member, tcp, 53, std::nullopt, std::nullopt, true, Start::allow, 0},
      {"browser DNS", Kind::member, udp, 53, std::nullopt, std::nullopt, true, Start::dns, 1},
      {"other DNS", Kind::member, udp, 53, std::nullopt, std::nullopt, false, Start::allow, 1},
      {"browser DNS, category only", Kind::category, udp, 53, std::nullopt, std::nullopt, true, Start::dns, 1},
      {"browser DNS, no rules", Kind::none, udp, 53, std::nullopt, std::nullopt, true, Start::allow, 0},
      {"853, no rules", Kind::none, tcp, 853, std::nullopt, std::nullopt, true, Start::inspect, 0},
      {"QUIC, no rules", Kind::none, udp, 443, std::nullopt, std::nullopt, true, Start::inspect, 0},
      {"bypass address, no rules", Kind::none, tcp, 443, "1.1.1.1", std::nullopt, true, Start::inspect, 0},
      {"blocked host, no rules", Kind::none, tcp, 443, std::nullopt, "blocked.example", true, Start::inspect, 0},
      {"port 0, blocked host", Kind::member, tcp, 0, std::nullopt, "blocked.example", true, Start::inspect, 0},
      {"853, category only", Kind::category, tcp, 853, std::nullopt, std::nullopt, true, Start::drop, 0},
      {"QUIC, category only", Kind::category, udp, 443, std::nullopt, std::nullopt, true, Start::drop, 0},
      {"TCP 443 is not QUIC", Kind::category, tcp, 443, std::nullopt, std::nullopt, true, Start::inspect, 0},
      {"UDP elsewhere", Kind::member, udp, 4433, std::nullopt, std::nullopt, true, Start::inspect, 0},
      {"bypass address, no host", Kind::category, tcp, 443, "1.1.1.1", std::nullopt, true, Start::drop, 0},
      {"bypass IPv6 address", Kind::member, tcp, 443, "2606:4700:4700::1111", "fine.example", true, Start::drop, 0},
      {"other address", Kind::member, tcp, 443, "192.0.2.1", std::nullopt, true, Start::inspect, 0},
      {"host does not normalise", Kind::member, tcp, 443, std::nullopt, "bad host.example", true, Start::inspect, 0},
      {"blocked host", Kind::member, tcp, 443, "192.0.2.1", "Blocked.Example.", true, Start::drop, 0},
      {"host below a wildcard", Kind::member, tcp, 80, std::nullopt, "a.wild.example", true, Start::drop, 0},
      {"bypass host", Kind::member, tcp, 443, std::nullopt, "dns.google", true, Start::drop, 0},
      {"allowed host", Kind::member, tcp, 443, std::nullopt, "fine.example", true, Start::inspect, 0},
      {"category host without lists", Kind::category, tcp, 443, std::nullopt, "fine.example", true, Start::inspect, 0},
  };
  const Engines engines;
  for (const Case& c : cases) {
    int asked = 0;
    // The temporary engine and the views into the row's strings last until the call returns, which
    // is as long as start needs them.
    const Start got = FilterDecision::start(
        engines.of(c.kind), c.traffic, c.port,
        c.address ? std::optional<std::string_view>(*c.address) : std::nullopt,
        c.host ? std::optional<std::string_view>(*c.host) : std::nullopt, [&] {
          ++asked;
          return c.chrome;
        });
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

TEST(FilterDecisionTest, Blocks) {
  // Taken from the set, so the rows below follow if the name changes.
  const std::string ech = *FilterDecision::echPublicNames().begin();
  struct Case {
    const char* what;
    Kind kind;
    std::optional<std::string> host;
    Wire::Start observed;
    std::optional<std::string> remembered;
    bool want;
  };
  using W = Wire::Start;
  // A name that does not normalise has opposite results by source: as the platform's host it is
  // skipped, as the remembered name it reaches the engine and is blocked. The last row gives the
  // outer name as both host and TLS name. The engine allows it as a host, yet the flow must be
  // blocked, so the shortcut for names already allowed may not cover the set of outer names.
  const std::vector<Case> cases{
      {"no rules, blocked everything", Kind::none, "blocked.example", W::tls(std::string(ech)), "x y", false},
      {"platform's host blocked", Kind::member, "blocked.example", W::unknown(), std::nullopt, true},
      {"platform's host does not normalise: skipped", Kind::member, "bad host", W::unknown(), std::nullopt, false},
      {"ECH outer name over TLS", Kind::member, std::nullopt, W::tls(std::string(ech)), std::nullopt, true},
      {"ECH outer name, category only", Kind::category, std::nullopt, W::tls(std::string(ech)), std::nullopt, true},
      {"ECH name over HTTP: the engine", Kind::member, std::nullopt, W::http(std::string(ech)), std::nullopt, false},
      {"bypass name over TLS", Kind::category, std::nullopt, W::tls("dns.google"), std::nullopt, true},
      {"blocked name over TLS", Kind::member, "fine.example", W::tls("x.wild.example"), std::nullopt, true},
      {"allowed name over TLS", Kind::member, std::nullopt, W::tls("fine.example"), "blocked.example", false},
      {"blocked name over HTTP", Kind::member, std::nullopt, W::http("blocked.example"), std::nullopt, true},
      {"more, nothing remembered", Kind::member, std::nullopt, W::more(100), std::nullopt, false},
      {"more, blocked name remembered", Kind::member, std::nullopt, W::more(100), "blocked.example", true},
      {"unknown, allowed name remembered", Kind::member, std::nullopt, W::unknown(), "fine.example", false},
      {"remembered name does not normalise", Kind::member, std::nullopt, W::unknown(), "bad host", true},
      {"same allowed name twice", Kind::member, "Fine.Example.", W::tls("fine.example"), std::nullopt, false},
      {"allowed host, blocked remembered", Kind::member, "fine.example", W::more(9), "blocked.example", true},
      {"allowed host, ECH outer name", Kind::member, std::string(ech), W::tls(std::string(ech)), std::nullopt, true},
  };
  const Engines engines;
  for (const Case& c : cases) {
    const bool got = FilterDecision::blocks(engines.of(c.kind),
                                            c.host ? std::optional<std::string_view>(*c.host) : std::nullopt,
                                            c.observed,
                                            c.remembered ? std::optional<std::string_view>(*c.remembered) : std::nullopt);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(FilterDecisionTest, EchPublicNameIsOneHostOfTwoLabels) {
  const TextSet& names = FilterDecision::echPublicNames();
  // Stops the test before begin() is dereferenced on an empty set, and shows that the one name
  // checked below is the whole set.
  ASSERT_EQ(names.size(), 1u);
  const std::string& name = *names.begin();
  // 14 bytes before the dot and 4 for ".com" make 18; with the single dot below, this describes
  // the name without spelling it out.
  EXPECT_EQ(name.size(), 18u);
  EXPECT_EQ(std::count(name.begin(), name.end(), '.'), 1);
  // Compared with names the parser has normalised, so it must be in that form itself.
  EXPECT_EQ(normalizeWebsiteName(name), name);
  // The engine has no opinion of its own about it; only the TLS rule blocks it.
  const WebsiteRules rules{{"blocked.example"}, {}, {}, false, YouTubeMode::off};
  // Without this the TLS row in Blocks could pass because of the engine, and would prove nothing
  // about the set.
  EXPECT_EQ(WebsiteEngine(nullptr, rules).decide(name).action, WebsiteAction::allow);
}

TEST(FilterDecisionTest, BlocksDNS) {
  // 1 and 28 are the ordinary address queries, which must pass; 66 pins the upper edge of the
  // refused pair.
  for (const auto& [type, want] : std::vector<std::pair<uint16_t, bool>>{{1, false}, {28, false}, {64, true},
                                                                         {65, true}, {66, false}}) {
    testing::wire::DnsQuery q;
    q.type = type;
    EXPECT_EQ(FilterDecision::blocksDNS(q.bytes()), want) << type;
  }
  // Type 65 alone is refused, as the table shows, so the false result here comes from the second
  // question.
  testing::wire::DnsQuery two;
  two.type = 65;
  two.questions = 2;
  EXPECT_FALSE(FilterDecision::blocksDNS(two.bytes()));
  EXPECT_FALSE(FilterDecision::blocksDNS({}));
}

TEST(FilterDecisionTest, DirectChrome) {
  // other differs from app only in its last byte, so the comparison has to run to the end. shorter
  // equals the first 31 bytes of app, so a matching prefix is not enough.
  const std::vector<uint8_t> app(32, 7), same(32, 7), other = [] {
    std::vector<uint8_t> v(32, 7);
    v[31] = 8;
    return v;
  }();
  const std::vector<uint8_t> shorter(31, 7);
  // Addresses are recorded, not contents: app and same hold equal bytes, and only the pointer
  // tells which of them was handed to the check.
  std::vector<const uint8_t*> calls;
  auto check = [&](std::span<const uint8_t> token) {
    calls.push_back(token.data());
    return true;
  };

  EXPECT_TRUE(directChrome(std::span(app), std::span(same), check));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], app.data());

  calls.clear();
  EXPECT_FALSE(directChrome(std::nullopt, std::span(same), check));
  EXPECT_FALSE(directChrome(std::span(app), std::nullopt, check));
  EXPECT_FALSE(directChrome(std::span(app), std::span(other), check));
  EXPECT_FALSE(directChrome(std::span(app), std::span(shorter), check));
  // The check would have answered true, so each refusal above came from the tokens alone, before
  // any call.
  EXPECT_TRUE(calls.empty());

  // Equal tokens are not sufficient: the check's own answer is the final result.
  EXPECT_FALSE(directChrome(std::span(app), std::span(same), [](std::span<const uint8_t>) { return false; }));
}

}  // namespace
}  // namespace tavmin::extension
