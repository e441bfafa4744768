// The filter's per-flow judgement through the harness: new flows, first bytes, holds, later chunks
// and completions, on one fake clock for the continuous clock and dispatch time alike.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "extension/provider/provider.h"
#include "sim/ne/harness.h"
#include "sim/root.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "testing/wire_builder.h"

namespace tavmin::sim::ne {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads have to live in the
// namespace of the verdict types. With them a failed comparison shows the verdict's text.
inline void PrintTo(const DataVerdict& v, std::ostream* os) { *os << v.text(); }
inline void PrintTo(const NewFlowVerdict& v, std::ostream* os) { *os << v.text(); }
}  // namespace tavmin::sim::ne

namespace tavmin::extension {
namespace {

namespace ne = sim::ne;
namespace wb = testing::wire;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Verdict = ne::DataVerdict;

// The uid in the default tokens and in the default policy. The tests use 4502 where a flow or a
// policy has to belong to somebody else.
constexpr uint32_t kUID = 4501;

// Builds a process's audit token as eight 32-bit words in host byte order: the uid stands in words
// 1 and 3 (effective and real), the pid in word 5. Two tokens made with the same arguments are
// equal byte for byte, which the DNS cases rely on.
std::string Token(uint32_t uid, uint32_t pid = 77, size_t size = 32) {
  std::array<uint32_t, 8> words{4294967295u, uid, 20, uid, 20, pid, 1, 12345};
  std::string out(32, '\0');
  std::memcpy(out.data(), words.data(), 32);
  // Cutting comes after the full 32 bytes are written, so a size of 31 gives a genuine token that
  // lacks its last byte, and a larger size would pad with zeros.
  out.resize(size, '\0');
  return out;
}

std::string Text(const wb::Bytes& b) { return std::string(b.begin(), b.end()); }

// The defaults describe a flow that a policy with rules inspects: outbound TCP to port 443, no
// host name, both tokens equal and of kUID. A test changes just the fields its case is about, so a
// different verdict can be put down to them.
struct FlowSpec {
  int protocol = 6;
  std::optional<ne::Endpoint> endpoint =
      ne::Endpoint{ne::Endpoint::Kind::kHostPort, {ne::Host::Kind::kIPv4, "\xc0\x00\x02\x07"}, 443};
  std::optional<std::string> hostname;
  ne::FlowDirection direction = ne::FlowDirection::kOutbound;
  std::optional<std::string> app = Token(kUID);
  std::optional<std::string> process = Token(kUID);
};

ne::Endpoint Named(std::string name, uint16_t port) {
  return ne::Endpoint{ne::Endpoint::Kind::kHostPort, {ne::Host::Kind::kName, std::move(name)}, port};
}
ne::Endpoint V4(std::string bytes, uint16_t port) {
  return ne::Endpoint{ne::Endpoint::Kind::kHostPort, {ne::Host::Kind::kIPv4, std::move(bytes)}, port};
}

// The first pair of arguments is for inbound data and the second for outbound: whether to filter,
// and how many bytes to peek at. kDNS leaves inbound alone, so the answers to a DNS query are not
// looked at.
const ne::NewFlowVerdict kInspect = ne::NewFlowVerdict::filterData(true, 65536, true, 16384);
const ne::NewFlowVerdict kDNS = ne::NewFlowVerdict::filterData(false, 0, true, 16384);

class FlowTest : public ::testing::Test {
 protected:
  // The bundle has to be complete on disk before the harness is made and started, because the
  // environment given to the harness points at it.
  FlowTest() : root_(dir_.path()) {
    const std::string contents = dir_.Join("Contents");
    ::mkdir(contents.c_str(), 0755);
    ::mkdir((contents + "/Resources").c_str(), 0755);
    testing::WriteFileOrDie(contents + "/Resources/website-lists.bin", testing::ReadFileOrDie(TAVMIN_WEBLISTS_BIN));
    // The digest goes into the property list as it is, so the newline or spaces at the end of the
    // file are trimmed first; otherwise they would become part of the string.
    std::string digest = testing::ReadFileOrDie(TAVMIN_WEBLISTS_DIGEST);
    while (!digest.empty() && (digest.back() == '\n' || digest.back() == ' ')) digest.pop_back();
    // No policy socket: the poll never reaches a daemon, and each test sets the held policy itself.
    testing::WriteFileOrDie(contents + "/Info.plist", "<plist><dict><key>TavminWebsiteListsSHA256</key><string>" +
                                                          digest + "</string></dict></plist>\n");
    ne::FilterHarness::Options options;
    options.environment = ne::Environment{ne::Clocks(clock_), ne::Bundle::AtContents(contents)};
    // A fault the harness reports fails the running test, even when all of its verdicts match.
    options.fault = [](const std::string& f) { ADD_FAILURE() << f; };
    TavminNetworkFilter::Options filter_options;
    // The peer and account stubs give one answer whatever they are asked, so the verdicts in these
    // tests depend on the policy, the flow, the clock and the browser stub below.
    filter_options.peer = [](int, std::string_view, bool) { return 0; };
    filter_options.account = [](const FilterPolicy&) { return true; };
    // Counts the call before deciding, so refused checks count too. The conditional covers the
    // whole && chain: the answer is 1 just for a non-null 32-byte token while chrome_ is set.
    filter_options.chrome = [this](const uint8_t* bytes, size_t count) {
      ++chrome_checks_;
      return bytes != nullptr && count == 32 && chrome_.load() ? 1 : 0;
    };
    // The factory keeps its own copy of filter_options because the local ends with this
    // constructor. The browser stub inside the copy still points at this fixture, so the harness
    // must not outlive it.
    harness_ = std::make_unique<ne::FilterHarness>(
        [filter_options](const ne::Environment& env) {
          return std::make_shared<TavminNetworkFilter>(env, filter_options);
        },
        std::move(options));
    EXPECT_EQ(harness_->start(), std::nullopt);
    // An empty task run with sync comes back after the work queued before it, so a test begins
    // with whatever start() put on the worker already done.
    filter().worker().sync([] {});
  }
  // The harness goes before the clock, the root and the counters that the filter and its callbacks
  // use. Doing it here keeps that true even if the members are reordered.
  ~FlowTest() override { harness_.reset(); }

  // The cast holds because the factory in the constructor makes nothing but a TavminNetworkFilter.
  TavminNetworkFilter& filter() { return static_cast<TavminNetworkFilter&>(harness_->provider()); }

  // Hands a policy straight to the filter's state under its lock, in place of one fetched by the
  // poll. A second call replaces the first, and an empty domain list with no categories is a
  // policy without rules.
  void SetPolicy(std::vector<std::string> domains, std::vector<WebsiteCategory> categories = {}, uint32_t uid = kUID) {
    auto p = std::make_shared<FilterPolicy>();
    p->version = 2;
    p->account = {uid, "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "tvmtest1"};
    p->domains = std::move(domains);
    p->categories = std::move(categories);
    p->fingerprint = std::string(64, 'a');
    // The policy's age is counted from this moment of the fake clock. Calling SetPolicy again with
    // the same domains therefore makes the policy fresh again.
    const auto at = clock_.Monotonic();
    filter().withLocked([&](FilterState& s, FlowCache&, bool) { s.receive(p, true, at); });
  }

  // Makes a flow without offering it. Two calls with one spec give two separate flows to the
  // filter's cache and to the harness's records.
  std::shared_ptr<ne::SocketFlow> Flow(const FlowSpec& spec) {
    auto f = std::make_shared<ne::SocketFlow>();
    const uint64_t n = ++next_id_;
    // The counter fills the first eight bytes of the identifier and starts at 1, so no two flows
    // of a test share an identifier.
    std::memcpy(f->identifier.data(), &n, sizeof n);
    f->direction = spec.direction;
    f->socketProtocol = spec.protocol;
    f->remoteFlowEndpoint = spec.endpoint;
    f->remoteHostname = spec.hostname;
    f->sourceAppAuditToken = spec.app;
    f->sourceProcessAuditToken = spec.process;
    return f;
  }

  // A flow offered and expected to be inspected.
  std::shared_ptr<ne::SocketFlow> Inspected(const FlowSpec& spec = {}) {
    // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value.
    // After a wrong verdict the test goes on with the flow.
    auto f = Flow(spec);
    EXPECT_EQ(harness_->offer(f), kInspect);
    return f;
  }

  // The verdicts the flow's data and completions got, in order (updates included).
  std::vector<Verdict> Verdicts(const ne::FlowRef& f, ne::FlowDirection d = ne::FlowDirection::kOutbound) {
    std::vector<Verdict> out;
    // The record of the offer holds no data verdict and is skipped here. A flow that was offered
    // and then held once therefore gives a list of length 1.
    for (const auto& r : harness_->records()) {
      if (r.flow == f->identifier && r.data && r.direction == d) out.push_back(*r.data);
    }
    return out;
  }
  Verdict Last(const ne::FlowRef& f, ne::FlowDirection d = ne::FlowDirection::kOutbound) {
    auto v = Verdicts(f, d);
    // With no data verdict recorded in that direction the answer is allow, not a failure.
    return v.empty() ? Verdict::allow() : v.back();
  }
  // Unlike Verdicts, this counts the offer as well, so a flow allowed when it was new has exactly
  // one record.
  size_t Records(const ne::FlowRef& f) {
    size_t n = 0;
    for (const auto& r : harness_->records()) n += r.flow == f->identifier ? 1 : 0;
    return n;
  }
  std::optional<std::string> Remembered(const ne::FlowRef& f) {
    // The name is copied into a string of its own while the lock is held, so the caller can use it
    // after the cache entry has changed or gone.
    return filter().withLocked([&](FilterState&, FlowCache& c, bool) -> std::optional<std::string> {
      auto name = c[f->identifier];
      return name ? std::optional<std::string>(*name) : std::nullopt;
    });
  }

  // Moves time once the poll (and, when a flow is held, the prefix timer) wait on the clock, then
  // lets whatever fell due run to its end.
  void Advance(base::nanoseconds d) {
    filter().worker().sync([] {});
    // The poll is one waiting timer, and all held flows together share one more: with 4096 flows
    // held the count is still 2. Moving the clock before they wait would let a timer start from
    // the new time and fall due later than the test expects.
    clock_.AwaitTimers(filter().heldCount() > 0 ? 2 : 1);
    clock_.Advance(d);
    // Flushed in this order: the worker, then the utility queue, then the harness. What one hands
    // on to the next is thus finished before the test reads verdicts or ledgers.
    filter().worker().sync([] {});
    std::dynamic_pointer_cast<ne::SerialQueue>(ne::GlobalQueue(ne::QualityOfService::kUtility))->sync([] {});
    harness_->settle();
  }

  // Goes through the harness and not straight to the filter, so that peek sizes, held bytes and
  // ledgers are kept up as data moves.
  void Send(const ne::FlowRef& f, const wb::Bytes& b, ne::FlowDirection d = ne::FlowDirection::kOutbound) {
    harness_->send(f, d, Text(b));
  }

  // The order of declaration matters: root_ is built from dir_'s path, and harness_ comes after
  // the clock and the counters it uses.
  testing::TempDir dir_;
  sim::ScopedRoot root_;
  testing::FakeClock clock_;
  // Atomic because the filter may ask the stub from a thread other than the test's.
  std::atomic<bool> chrome_{false};
  std::atomic<int> chrome_checks_{0};
  uint64_t next_id_ = 0;
  std::unique_ptr<ne::FilterHarness> harness_;
};

TEST_F(FlowTest, NewFlowVerdicts) {
  struct Case {
    const char* name;
    FlowSpec spec;
    ne::NewFlowVerdict want;
  };
  // All of these start as the inspected default flow; the assignments below then turn each into
  // its case.
  FlowSpec inbound, icmp, raw, other_uid, short_token, no_token, udp443, named, blocked_host, blocked_sub, dot853,
      no_port, other_endpoint, bypass4, bypass6, port0, tcp53, udp53_chrome, udp53_unequal, udp53_one_token;
  inbound.direction = ne::FlowDirection::kInbound;
  icmp.protocol = 1;
  raw.protocol = 255;
  other_uid.app = Token(4502);
  short_token.app = Token(kUID, 77, 31);
  no_token.app.reset();
  udp443.protocol = 17;
  named.hostname = "www.allowed.example";
  blocked_host.hostname = "blocked.example";
  // The blocked name stands in the endpoint alone. The expected verdict is to inspect, so a new
  // flow is dropped for its host name and not for a name in its endpoint.
  blocked_sub.endpoint = Named("cdn.blocked.example", 443);
  dot853.endpoint = V4("\xc0\x00\x02\x07", 853);
  no_port.endpoint.reset();
  no_port.hostname = "blocked.example";
  other_endpoint.endpoint = ne::Endpoint{ne::Endpoint::Kind::kOther, {}, 0};
  other_endpoint.hostname = "blocked.example";
  bypass4.endpoint = V4(std::string("\x01\x01\x01\x01", 4), 443);
  bypass6.endpoint =
      ne::Endpoint{ne::Endpoint::Kind::kHostPort,
                   {ne::Host::Kind::kIPv6, std::string("\x26\x06\x47\x00\x47\x00\0\0\0\0\0\0\0\0\x11\x11", 16)},
                   443};
  // Like no_port and other_endpoint, this flow carries a blocked host name but no usable port. All
  // three are inspected where blocked_host, with port 443, is dropped.
  port0.endpoint = V4("\xc0\x00\x02\x07", 0);
  port0.hostname = "blocked.example";
  tcp53.endpoint = V4("\xc0\x00\x02\x07", 53);
  // The copies build on one another, so their order counts: port 53 comes from tcp53, UDP from
  // udp53_chrome, and the last two then differ from it just in the process token (pid 78 against
  // 77, or none).
  udp53_chrome = tcp53;
  udp53_chrome.protocol = 17;
  udp53_unequal = udp53_chrome;
  udp53_unequal.process = Token(kUID, 78);
  udp53_one_token = udp53_chrome;
  udp53_one_token.process.reset();
  const Case cases[] = {
      {"inbound", inbound, ne::NewFlowVerdict::allow()},
      {"ICMP", icmp, ne::NewFlowVerdict::allow()},
      {"raw", raw, ne::NewFlowVerdict::allow()},
      {"another account", other_uid, ne::NewFlowVerdict::allow()},
      {"a 31-byte token", short_token, ne::NewFlowVerdict::allow()},
      {"no token", no_token, ne::NewFlowVerdict::allow()},
      {"UDP to 443", udp443, ne::NewFlowVerdict::drop()},
      {"TCP to 443 with an allowed name", named, kInspect},
      {"blocked host name", blocked_host, ne::NewFlowVerdict::drop()},
      {"endpoint named by a blocked subdomain, no host name", blocked_sub, kInspect},
      {"TCP to 853", dot853, ne::NewFlowVerdict::drop()},
      {"no endpoint, blocked host name", no_port, kInspect},
      {"an endpoint that is not host and port", other_endpoint, kInspect},
      {"a resolver's IPv4 address", bypass4, ne::NewFlowVerdict::drop()},
      {"a resolver's IPv6 address", bypass6, ne::NewFlowVerdict::drop()},
      {"port 0, blocked host name", port0, kInspect},
      {"DNS over TCP from the browser", tcp53, ne::NewFlowVerdict::allow()},
      {"DNS from the browser", udp53_chrome, kDNS},
      {"DNS on behalf of the browser (tokens differ)", udp53_unequal, ne::NewFlowVerdict::allow()},
      {"DNS with one token", udp53_one_token, ne::NewFlowVerdict::allow()},
  };
  SetPolicy({"blocked.example"});
  // The browser check now says yes to any whole token, so the DNS cases that are allowed owe it to
  // their protocol or their tokens.
  chrome_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Flow(c.spec);
    // The message after << is evaluated on failure alone. It offers a second flow, since f has
    // already had its verdict.
    EXPECT_EQ(harness_->offer(f), c.want) << harness_->offer(Flow(c.spec)).text();
    if (c.want == ne::NewFlowVerdict::allow()) {
      // Allowed for good: nothing of the flow is seen again.
      harness_->send(f, ne::FlowDirection::kOutbound, "GET / HTTP/1.1\r\nHost: blocked.example\r\n\r\n");
      harness_->end(f, ne::FlowDirection::kOutbound);
      // The one record is the offer's. Had the filter been asked about the blocked request or the
      // end of the flow, there would be more.
      EXPECT_EQ(Records(f), 1u);
    }
  }
  chrome_ = false;
  EXPECT_EQ(harness_->offer(Flow(udp53_chrome)), ne::NewFlowVerdict::allow()) << "not the browser's code";

  // Without rules only the DNS rows still decide; everything else is inspected.
  SetPolicy({});
  // Set again so that the browser's DNS below is allowed for want of rules and not because the
  // check said no.
  chrome_ = true;
  EXPECT_EQ(harness_->offer(Flow(dot853)), kInspect);
  EXPECT_EQ(harness_->offer(Flow(udp443)), kInspect);
  EXPECT_EQ(harness_->offer(Flow(blocked_host)), kInspect);
  EXPECT_EQ(harness_->offer(Flow(udp53_chrome)), ne::NewFlowVerdict::allow());
}

TEST_F(FlowTest, WithoutAFreshPolicyEveryFlowPasses) {
  FlowSpec dot;
  // Port 853 tells the two states apart at the first verdict: with a fresh policy that has rules
  // the flow is dropped, without one it is allowed.
  dot.endpoint = V4("\xc0\x00\x02\x07", 853);
  EXPECT_EQ(harness_->offer(Flow(dot)), ne::NewFlowVerdict::allow()) << "no policy ever";
  SetPolicy({"blocked.example"});
  // The limit is inclusive: a policy 120 s old still counts and one of 121 s does not. The poll
  // brings no newer one in between.
  Advance(seconds(120));
  EXPECT_EQ(harness_->offer(Flow(dot)), ne::NewFlowVerdict::drop()) << "120 s old";
  Advance(seconds(1));
  EXPECT_EQ(harness_->offer(Flow(dot)), ne::NewFlowVerdict::allow()) << "121 s old";
  // Fresh again, but for uid 4502, while the flow's tokens say 4501.
  SetPolicy({"blocked.example"}, {}, 4502);
  EXPECT_EQ(harness_->offer(Flow(dot)), ne::NewFlowVerdict::allow()) << "another account's policy";
}

TEST_F(FlowTest, TheBrowserCheckRunsOncePerFlow) {
  SetPolicy({"blocked.example"});
  chrome_ = true;
  FlowSpec dns;
  dns.protocol = 17;
  dns.endpoint = V4("\xc0\x00\x02\x07", 53);
  auto f = Flow(dns);
  ASSERT_EQ(harness_->offer(f), kDNS);
  wb::DnsQuery a;
  Send(f, a.bytes());
  // Each datagram asks the new-flow rule again; the answer is the remembered one.
  EXPECT_EQ(Last(f), Verdict::passPeek(a.bytes().size(), 16384));
  // The offer made the one check; the datagram's verdict added none.
  EXPECT_EQ(chrome_checks_.load(), 1);
  auto g = Flow(dns);
  ASSERT_EQ(harness_->offer(g), kDNS);
  EXPECT_EQ(chrome_checks_.load(), 2) << "each flow is checked for itself";
}

TEST_F(FlowTest, DNSQueriesOfTheBrowser) {
  SetPolicy({"blocked.example"});
  chrome_ = true;
  FlowSpec dns;
  dns.protocol = 17;
  dns.endpoint = V4("\xc0\x00\x02\x07", 53);
  wb::DnsQuery svcb, https, a, two;
  // Query types 64 and 65 are SVCB and HTTPS, and these are dropped. The default query, one with
  // two questions and three bytes that are no DNS message go through.
  svcb.type = 64;
  https.type = 65;
  two.questions = 2;
  // A passed datagram passes whole, and the next peek is 16384 bytes again as in kDNS, so later
  // datagrams of the flow are still judged.
  const std::vector<std::pair<wb::Bytes, Verdict>> cases = {
      {a.bytes(), Verdict::passPeek(a.bytes().size(), 16384)},
      {svcb.bytes(), Verdict::drop()},
      {https.bytes(), Verdict::drop()},
      {two.bytes(), Verdict::passPeek(two.bytes().size(), 16384)},
      {wb::Bytes{1, 2, 3}, Verdict::passPeek(3, 16384)},
  };
  for (const auto& [datagram, want] : cases) {
    // A flow for each datagram, so the last verdict can't be left over from the case before.
    auto f = Flow(dns);
    ASSERT_EQ(harness_->offer(f), kDNS);
    Send(f, datagram);
    EXPECT_EQ(Last(f), want) << Last(f).text();
  }
}

TEST_F(FlowTest, ASplitClientHelloIsHeldThenJudgedAndItsNameRemembered) {
  SetPolicy({"blocked.example"});
  const wb::Bytes hello = wb::records(wb::ClientHello::typical("www.site.example").handshake());
  // Checked first because the verdicts below use the number: a 5-byte record header and 512 bytes
  // of handshake.
  ASSERT_EQ(hello.size(), 517u);
  auto f = Inspected();
  Send(f, wb::first(hello, 100));
  // Nothing passes yet, and the peek asks for 517 bytes. The record header within the first 100
  // bytes already tells that length.
  EXPECT_EQ(Last(f), Verdict::passPeek(0, 517)) << "held until the record ends";
  EXPECT_EQ(filter().heldCount(), 1u);
  Send(f, wb::Bytes(hello.begin() + 100, hello.end()));
  EXPECT_EQ(Last(f), Verdict::passPeek(517, 65536));
  EXPECT_EQ(filter().heldCount(), 0u);
  EXPECT_EQ(Remembered(f), "www.site.example");
  // All 517 bytes sent have passed, and none are held or dropped.
  EXPECT_EQ(harness_->ledger(f->identifier, ne::FlowDirection::kOutbound), (ne::FilterHarness::Ledger{517, 517, 0, 0}));

  // A later chunk is judged by the policy held when it comes, through the remembered name.
  Send(f, wb::Bytes(65536, 'x'));
  EXPECT_EQ(Last(f), Verdict::passPeek(65536, 65536));
  SetPolicy({"site.example", "*.site.example"});
  Send(f, wb::Bytes(65536, 'y'));
  EXPECT_EQ(Last(f), Verdict::drop());
  EXPECT_EQ(Remembered(f), std::nullopt);
  EXPECT_EQ(harness_->ledger(f->identifier, ne::FlowDirection::kOutbound).dropped, 65536u);
}

TEST_F(FlowTest, BlockedNamesInTheFirstBytes) {
  SetPolicy({"blocked.example"});
  const std::vector<std::pair<std::string, wb::Bytes>> cases = {
      {"TLS server name", wb::records(wb::ClientHello::typical("blocked.example").handshake())},
      {"HTTP Host", wb::HttpHead::typical("blocked.example").bytes()},
      {"the ECH public name", wb::records(wb::ClientHello::typical("cloudflare-ech.com").handshake())},
      {"an encrypted resolver's name", wb::records(wb::ClientHello::typical("dns.google").handshake())},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // The flow has no host name, so the drop has to come from the bytes. The policy lists just
    // blocked.example; the last two names are blocked by the filter's own rule, which applies
    // while there are rules.
    auto f = Inspected();
    Send(f, bytes);
    EXPECT_EQ(Last(f), Verdict::drop());
  }
}

TEST_F(FlowTest, AHoldEndsAfterOneSecond) {
  struct Case {
    const char* name;
    std::vector<std::string> later;  // the policy half-way through the hold
    Verdict want;
  };
  const wb::Bytes hello = wb::records(wb::ClientHello::typical("www.site.example").handshake());
  const Case cases[] = {
      {"released with its bytes passed", {"blocked.example"}, Verdict::passPeek(60, 65536)},
      {"its host name blocked by then", {"*.site.example"}, Verdict::drop()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left its own policy in force, so the starting one is set again.
    SetPolicy({"blocked.example"});
    FlowSpec spec;
    // The hello is never whole when the hold ends, so this host name is all there is to judge the
    // flow by at that moment.
    spec.hostname = "www.site.example";
    auto f = Inspected(spec);
    Send(f, wb::first(hello, 60));
    Advance(milliseconds(500));
    // More bytes, still short of the record: nothing is delivered again.
    Send(f, wb::first(wb::Bytes(hello.begin() + 60, hello.end()), 40));
    // 60 + 40 = 100 bytes are still fewer than the 517 asked for, so the first verdict stays the
    // only one.
    EXPECT_EQ(Verdicts(f).size(), 1u);
    SetPolicy(c.later);
    // 500 + 499 = 999 ms is still held, and one more makes 1000 ms and ends it. The later bytes
    // did not start the second afresh.
    Advance(milliseconds(499));
    EXPECT_EQ(filter().heldCount(), 1u);
    Advance(milliseconds(1));
    EXPECT_EQ(filter().heldCount(), 0u);
    EXPECT_EQ(Last(f), c.want);
    const auto ledger = harness_->ledger(f->identifier, ne::FlowDirection::kOutbound);
    // No byte is lost from the count: what passed, what waits and what was dropped add up to the
    // 100 sent.
    EXPECT_EQ(ledger.passed + ledger.held + ledger.dropped, ledger.sent);
    if (c.want.kind() == Verdict::Kind::kPassPeek) {
      // Just the 60 bytes the filter had seen are passed; the 40 that followed still wait.
      EXPECT_EQ(ledger.passed, 60u);
      // The rest of the hello comes as a later chunk and is never held.
      Send(f, wb::Bytes(hello.begin() + 100, hello.end()));
      harness_->end(f, ne::FlowDirection::kOutbound);
      EXPECT_EQ(Verdicts(f).back(), Verdict::allow());
      EXPECT_EQ(harness_->ledger(f->identifier, ne::FlowDirection::kOutbound).passed, hello.size());
    } else {
      // A drop takes the whole 100, the 40 bytes the filter never saw included.
      EXPECT_EQ(ledger.dropped, 100u);
    }
  }
}

TEST_F(FlowTest, NoMoreThan4096FlowsAreHeld) {
  SetPolicy({"blocked.example"});
  const wb::Bytes part = wb::first(wb::records(wb::ClientHello::typical("www.site.example").handshake()), 100);
  std::vector<ne::FlowRef> flows;
  // Every flow sends the same unfinished hello, and the clock stands still meanwhile, so all the
  // holds fall due together.
  for (int i = 0; i < 4096; ++i) {
    auto f = Inspected();
    Send(f, part);
    flows.push_back(f);
  }
  EXPECT_EQ(filter().heldCount(), 4096u);
  auto late = Inspected();
  Send(late, part);
  // The flow over the limit is not dropped: its 100 bytes pass at once, and those held before it
  // stay held.
  EXPECT_EQ(Last(late), Verdict::passPeek(100, 65536)) << "passed unheld, judged without a name";
  EXPECT_EQ(filter().heldCount(), 4096u);
  Advance(seconds(1));
  EXPECT_EQ(filter().heldCount(), 0u);
  EXPECT_EQ(Last(flows.back()), Verdict::passPeek(100, 65536));
  EXPECT_EQ(Last(flows.front()), Verdict::passPeek(100, 65536));
}

TEST_F(FlowTest, AStalePolicyLetsTheFlowGoAndForgetsIt) {
  SetPolicy({"blocked.example"});
  auto f = Inspected();
  Send(f, wb::HttpHead::typical("www.site.example").bytes());
  ASSERT_EQ(Remembered(f), "www.site.example");
  // One second past the 120 s for which a policy counts.
  Advance(seconds(121));
  Send(f, wb::Bytes(65536, 'x'));
  // Allow and not passPeek: the flow is let go for good, so its remembered name has no further use
  // and is removed.
  EXPECT_EQ(Last(f), Verdict::allow());
  EXPECT_EQ(Remembered(f), std::nullopt);
}

TEST_F(FlowTest, InboundChunksAreNeverHeld) {
  SetPolicy({"blocked.example"});
  auto f = Inspected();
  // The same 100 bytes would be held if they were outbound.
  Send(f, wb::first(wb::records(wb::ClientHello::typical("www.site.example").handshake()), 100),
       ne::FlowDirection::kInbound);
  EXPECT_EQ(Last(f, ne::FlowDirection::kInbound), Verdict::passPeek(100, 65536));
  EXPECT_EQ(filter().heldCount(), 0u);
}

TEST_F(FlowTest, CompletionsOfEachDirection) {
  SetPolicy({"blocked.example"});
  const wb::Bytes part = wb::first(wb::records(wb::ClientHello::typical("www.site.example").handshake()), 100);
  auto f = Inspected();
  Send(f, part);
  ASSERT_EQ(filter().heldCount(), 1u);
  harness_->end(f, ne::FlowDirection::kInbound);
  EXPECT_EQ(Last(f, ne::FlowDirection::kInbound), Verdict::allow());
  EXPECT_EQ(filter().heldCount(), 1u) << "the inbound end keeps the outbound hold";
  harness_->end(f, ne::FlowDirection::kOutbound);
  EXPECT_EQ(Last(f), Verdict::allow());
  EXPECT_EQ(filter().heldCount(), 0u) << "the outbound end removes it";

  // A completion drops a flow whose remembered name is blocked by then.
  auto g = Inspected();
  // A whole request head is judged at once, so g isn't held and its name is remembered for the
  // completion.
  Send(g, wb::HttpHead::typical("www.site.example").bytes());
  SetPolicy({"*.site.example"});
  harness_->end(g, ne::FlowDirection::kOutbound);
  EXPECT_EQ(Last(g), Verdict::drop());

  // And one whose host name is blocked; the name is forgotten at the first completion.
  SetPolicy({"blocked.example"});
  FlowSpec named;
  named.hostname = "www.later.example";
  auto h = Inspected(named);
  Send(h, wb::HttpHead::typical("www.site.example").bytes());
  harness_->end(h, ne::FlowDirection::kInbound);
  EXPECT_EQ(Remembered(h), std::nullopt);
  SetPolicy({"later.example", "*.later.example"});
  harness_->end(h, ne::FlowDirection::kOutbound);
  EXPECT_EQ(Last(h), Verdict::drop());
}

TEST_F(FlowTest, WithoutRulesEveryChunkAndCompletionPasses) {
  SetPolicy({});
  // Two chunks with names and 700 zero bytes get the same answer: without rules the content of a
  // chunk makes no difference.
  for (const wb::Bytes& first : {wb::records(wb::ClientHello::typical("blocked.example").handshake()),
                                 wb::HttpHead::typical("cloudflare-ech.com").bytes(), wb::Bytes(700, 0)}) {
    auto f = Inspected();
    Send(f, first);
    EXPECT_EQ(Last(f), Verdict::passPeek(first.size(), 65536));
    Send(f, wb::Bytes(10, 'r'), ne::FlowDirection::kInbound);
    harness_->end(f, ne::FlowDirection::kInbound);
    harness_->end(f, ne::FlowDirection::kOutbound);
    EXPECT_EQ(Last(f), Verdict::allow());
    EXPECT_EQ(Last(f, ne::FlowDirection::kInbound), Verdict::allow());
    EXPECT_EQ(harness_->ledger(f->identifier, ne::FlowDirection::kAny).dropped, 0u);
  }
}

TEST_F(FlowTest, WithoutAUsablePortNoNameIsChecked) {
  SetPolicy({"blocked.example"});
  const wb::Bytes hello = wb::records(wb::ClientHello::typical("blocked.example").handshake());
  FlowSpec port0, none;
  port0.endpoint = V4("\xc0\x00\x02\x07", 0);
  // Both the host name and the server name in the hello are blocked, and still the flow passes,
  // for want of a usable port.
  port0.hostname = "blocked.example";
  none.endpoint.reset();
  for (const FlowSpec& spec : {port0, none}) {
    auto f = Inspected(spec);
    Send(f, wb::first(hello, 100));
    EXPECT_EQ(Last(f), Verdict::passPeek(100, 65536)) << "not held either";
    Send(f, wb::Bytes(hello.begin() + 100, hello.end()));
    harness_->end(f, ne::FlowDirection::kOutbound);
    EXPECT_EQ(Last(f), Verdict::allow());
  }
  EXPECT_EQ(filter().heldCount(), 0u);
  // Port 53 never reaches the data road through a new flow; the callbacks answer it all the same.
  FlowSpec dns;
  dns.endpoint = V4("\xc0\x00\x02\x07", 53);
  dns.hostname = "blocked.example";
  // Not offered to the harness; the two inbound callbacks are called directly, so no harness state
  // lies behind their answers.
  auto f = Flow(dns);
  const auto bytes = wb::HttpHead::typical("blocked.example").bytes();
  EXPECT_EQ(filter().handleInboundDataFromFlow(f, 0, bytes), Verdict::passPeek(bytes.size(), 65536));
  EXPECT_EQ(filter().handleInboundDataCompleteForFlow(f), Verdict::allow());
}

TEST_F(FlowTest, ADropThroughTheInboundSideEndsTheOutboundHold) {
  SetPolicy({"blocked.example"});
  FlowSpec named;
  named.hostname = "www.site.example";
  auto f = Inspected(named);
  Send(f, wb::first(wb::records(wb::ClientHello::typical("www.site.example").handshake()), 100));
  ASSERT_EQ(filter().heldCount(), 1u);
  SetPolicy({"site.example", "*.site.example"});
  // Ten inbound bytes are enough to have the host name judged by the new policy. The drop closes
  // the flow in both directions, so the outbound hold goes too.
  Send(f, wb::Bytes(10, 'r'), ne::FlowDirection::kInbound);
  EXPECT_EQ(Last(f, ne::FlowDirection::kInbound), Verdict::drop());
  EXPECT_EQ(filter().heldCount(), 0u);
  // Moves to the moment the hold would have ended. A timer entry left behind would show up as an
  // update record for this flow.
  Advance(seconds(1));
  for (const auto& r : harness_->records()) {
    EXPECT_FALSE(r.flow == f->identifier && r.kind == ne::FilterHarness::Record::Kind::kUpdate)
        << "no release of a closed flow";
  }
}

}  // namespace
}  // namespace tavmin::extension
