// The filter's per-flow judgement on arbitrary scripts through the harness: flows of every kind,
// first bytes split anywhere, policies changing and going stale, time moving. After every step:
// no more than 4,096 flows held or remembered, no hold older than a second, nothing judged after a
// flow was dropped, every direction's bytes accounted for; at the end every byte decided.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "extension/provider/provider.h"
#include "sim/ne/harness.h"
#include "testing/fake_clock.h"
#include "testing/wire_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using namespace tavmin;
using namespace tavmin::extension;
namespace ne = sim::ne;
namespace wb = testing::wire;
using Record = ne::FilterHarness::Record;

constexpr uint32_t kUID = 4501;
// Bounds the work for one input: script bytes left after this many steps go unused.
constexpr size_t kMaxSteps = 96;

// Traps instead of returning, so the fuzzer sees a crash and keeps the input that led to it.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "flow fuzz: %s\n", why.c_str());
  __builtin_trap();
}

// Reads the fuzz input front to back as a list of choices. Past the end byte() gives 0 and bytes()
// gives less or nothing, so a step begun on the last byte can still finish.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string bytes(size_t n) {
    // The inner minimum keeps the subtraction from wrapping, and the outer one keeps at_ within
    // size_: with 10 bytes and at_ at 8, asking for 5 gives 2.
    n = std::min(n, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Word 5 holds the pid, and a size other than 32 cuts or pads the result to make a malformed
// token.
std::string Token(uint32_t uid, uint32_t pid, size_t size = 32) {
  std::array<uint32_t, 8> words{uid, uid, 20, uid, 20, pid, 1, 1};
  std::string out(32, '\0');
  std::memcpy(out.data(), words.data(), 32);
  out.resize(size, '\0');
  return out;
}

std::string Text(const wb::Bytes& b) { return std::string(b.begin(), b.end()); }

const char* const kNames[] = {"www.site.example", "blocked.example", "x.blocked.example", "cloudflare-ech.com",
                              "dns.google"};

// What the fuzzer itself knows of a flow, kept apart from the filter's own state so that the two
// can be compared. In ended, index 0 is outbound and 1 is inbound.
struct FlowState {
  std::shared_ptr<ne::SocketFlow> flow;
  std::string payload;  // the outbound bytes still to send, in the script's pieces
  bool ended[2] = {false, false};
  bool dropped = false;
  std::optional<base::nanoseconds> holding;  // when the current hold began
};

// Drives the filter and checks it against a model. Each step does one thing to the harness, scan()
// carries the resulting records into flows_, and check() tests the limits. The clock is fake, so
// time moves only in advance() and the same script gives the same times.
class Run {
 public:
  Run() {
    ne::FilterHarness::Options options;
    options.environment = ne::Environment{ne::Clocks(clock_), ne::Bundle()};
    options.fault = [](const std::string& f) { Fail("harness fault: " + f); };
    TavminNetworkFilter::Options filter_options;
    filter_options.peer = [](int, std::string_view, bool) { return 0; };
    filter_options.account = [](const FilterPolicy&) { return true; };
    // Byte 20 is the lowest byte of the pid on a little-endian machine, so bit 4 of the pid
    // decides: pid 4 counts as the browser, pid 8 does not.
    filter_options.chrome = [](const uint8_t* bytes, size_t count) { return count == 32 && (bytes[20] & 4) ? 1 : 0; };
    harness_ = std::make_unique<ne::FilterHarness>(
        [filter_options](const ne::Environment& env) {
          return std::make_shared<TavminNetworkFilter>(env, filter_options);
        },
        std::move(options));
    if (harness_->start()) Fail("start");
    filter().worker().sync([] {});
  }
  // Members are destroyed in reverse order, which would take flows_ before the harness; the reset
  // ends the harness while the flows still exist.
  ~Run() { harness_.reset(); }

  TavminNetworkFilter& filter() { return static_cast<TavminNetworkFilter&>(harness_->provider()); }

  void step(Script& s) {
    switch (s.byte() % 8) {
      case 0:
      case 1:
        newFlow(s);
        break;
      case 2:
      case 3:
        sendOut(s);
        break;
      case 4:
        sendIn(s);
        break;
      case 5:
        end(s);
        break;
      case 6:
        policy(s);
        break;
      case 7:
        advance(s);
        break;
    }
    check();
  }

  void burst(Script& s) {
    // At most 64 * 69 = 4,416 flows, enough to go past the limit of 4,096.
    const size_t n = 64 * static_cast<size_t>(s.byte() % 70);
    setPolicy(1);
    // Each flow gets only the first 100 bytes of its hello, and the burst sends nothing more.
    const wb::Bytes part = wb::first(wb::records(wb::ClientHello::typical("www.site.example").handshake()), 100);
    for (size_t i = 0; i < n; ++i) {
      FlowState& f = add(6, 443, 0, 0, 0);
      if (harness_->offer(f.flow).kind() != ne::NewFlowVerdict::Kind::kFilterData) continue;
      harness_->send(f.flow, ne::FlowDirection::kOutbound, Text(part));
    }
    check();
  }

  void finish() {
    for (auto& [id, f] : flows_) {
      for (int d = 0; d < 2; ++d) {
        if (f.dropped || f.ended[d]) continue;
        f.ended[d] = true;
        harness_->end(f.flow, d == 0 ? ne::FlowDirection::kOutbound : ne::FlowDirection::kInbound);
      }
    }
    // Two seconds is past the longest hold allowed, so after this a byte still held will never be
    // decided.
    advance(std::chrono::seconds(2));
    check();
    for (const auto& [id, f] : flows_) {
      if (harness_->ledger(f.flow->identifier, ne::FlowDirection::kAny).held != 0) Fail("bytes left undecided");
    }
  }

 private:
  FlowState& add(int protocol, uint16_t port, uint8_t endpoint, uint8_t host, uint8_t token) {
    auto flow = std::make_shared<ne::SocketFlow>();
    const uint64_t n = ++next_;
    std::memcpy(flow->identifier.data(), &n, sizeof n);
    flow->socketProtocol = protocol;
    switch (endpoint % 4) {
      case 0:
        flow->remoteFlowEndpoint =
            ne::Endpoint{ne::Endpoint::Kind::kHostPort, {ne::Host::Kind::kIPv4, "\xc0\x00\x02\x07"}, port};
        break;
      case 1:
        flow->remoteFlowEndpoint =
            ne::Endpoint{ne::Endpoint::Kind::kHostPort, {ne::Host::Kind::kName, kNames[host % 5]}, port};
        break;
      case 2:
        break;
      case 3:
        flow->remoteFlowEndpoint = ne::Endpoint{ne::Endpoint::Kind::kOther, {}, 0};
        break;
    }
    // Every third host value sets a host name: 3 gives the name at index 3, while 4 gives none.
    if (host % 6 < 5 && host % 3 == 0) flow->remoteHostname = kNames[host % 5];
    switch (token % 4) {
      case 0:
        flow->sourceAppAuditToken = flow->sourceProcessAuditToken = Token(kUID, token);
        break;
      case 1:
        flow->sourceAppAuditToken = Token(kUID, 1);
        flow->sourceProcessAuditToken = Token(kUID, 2);
        break;
      case 2:
        flow->sourceAppAuditToken = flow->sourceProcessAuditToken = Token(kUID + 1, 3);
        break;
      case 3:
        // 40 is a multiple of 4, so token % 40 still leaves 3 when divided by 4 and is never 32:
        // this token always has a wrong length, such as 35 bytes for 35. The process token stays
        // unset.
        flow->sourceAppAuditToken = Token(kUID, 3, token % 40);
        break;
    }
    // References to map elements stay valid as others are added, so callers may go on using the
    // returned one.
    FlowState& f = flows_[n];
    f.flow = flow;
    return f;
  }

  void newFlow(Script& s) {
    static const int kProtocols[] = {6, 6, 17, 1};
    static const uint16_t kPorts[] = {443, 80, 53, 0, 853, 8443};
    // Read into variables first because declarators are evaluated in order while call arguments
    // need not be, and one input must always make the same flow.
    const uint8_t a = s.byte(), port = s.byte(), endpoint = s.byte(), host = s.byte(), token = s.byte();
    FlowState& f = add(kProtocols[(a >> 1) & 3], kPorts[port % 6], endpoint, host, token);
    // Inbound needs the low three bits clear, and two of them also choose the protocol, so an
    // inbound flow is always TCP.
    if ((a & 7) == 0) f.flow->direction = ne::FlowDirection::kInbound;
    const uint8_t kind = s.byte();
    // The remainder picks the kind of payload and the quotient the name: 6 gives an HTTP head for
    // the name at index 1.
    switch (kind % 5) {
      case 0:
        f.payload = Text(wb::records(wb::ClientHello::typical(kNames[kind / 5 % 5]).handshake()));
        break;
      case 1:
        f.payload = wb::HttpHead::typical(kNames[kind / 5 % 5]).text();
        break;
      case 2: {
        wb::DnsQuery q;
        // The query types are 65 for HTTPS, 64 for SVCB and 1 for A: kind 12 has bit 8 set and
        // gives 65, 17 gives 64, and 2 gives 1.
        q.type = kind & 8 ? 65 : (kind & 16 ? 64 : 1);
        f.payload = Text(q.bytes());
        break;
      }
      case 3:
        f.payload = Text(wb::records(wb::ClientHello::typical(kNames[kind / 5 % 5]).handshake(), 200));
        break;
      case 4:
        f.payload = s.bytes(s.byte());
        break;
    }
    harness_->offer(f.flow);
    scan();
  }

  FlowState* pick(Script& s) {
    // Guards the modulo below against a division by zero.
    if (flows_.empty()) return nullptr;
    auto it = flows_.begin();
    // One byte reaches only the first 256 flows, which are the oldest, since the keys count
    // upwards.
    std::advance(it, s.byte() % flows_.size());
    return &it->second;
  }

  void sendOut(Script& s) {
    FlowState* f = pick(s);
    // Read before the flow is tested, so the script moves on by the same amount whatever state the
    // flow is in. The size runs from 1 to 1,021 in steps of 4.
    const size_t n = 1 + s.byte() * 4u;
    if (f == nullptr || f->dropped || f->ended[0]) return;
    std::string piece = f->payload.substr(0, n);
    f->payload.erase(0, piece.size());
    // Once the payload is spent the flow goes on with filler, so the filter also sees data after
    // the part it could read.
    if (piece.empty()) piece = std::string(n, 'x');
    harness_->send(f->flow, ne::FlowDirection::kOutbound, piece);
    scan();
  }

  void sendIn(Script& s) {
    FlowState* f = pick(s);
    std::string piece = s.bytes(1 + s.byte() % 64);
    if (f == nullptr || f->dropped || f->ended[1] || piece.empty()) return;
    harness_->send(f->flow, ne::FlowDirection::kInbound, piece);
    scan();
  }

  void end(Script& s) {
    FlowState* f = pick(s);
    const int d = s.byte() & 1;
    if (f == nullptr || f->dropped || f->ended[d]) return;
    f->ended[d] = true;
    harness_->end(f->flow, d == 0 ? ne::FlowDirection::kOutbound : ne::FlowDirection::kInbound);
    scan();
  }

  void policy(Script& s) { setPolicy(s.byte()); }

  void setPolicy(uint8_t b) {
    std::shared_ptr<FilterPolicy> p;
    // A multiple of 4 clears the policy, and a remainder of 3 sets one without domains. Bit 4
    // gives it to another user: 5 is the single-domain policy for kUID + 1.
    if (b % 4 != 0) {
      p = std::make_shared<FilterPolicy>();
      p->version = 2;
      p->account = {b & 4 ? kUID + 1 : kUID, "G", "n"};
      if (b % 4 == 1) p->domains = {"blocked.example"};
      if (b % 4 == 2) p->domains = {"*.site.example", "blocked.example", "*.blocked.example"};
      p->fingerprint = std::string(64, 'a');
    }
    const auto at = clock_.Monotonic();
    filter().withLocked([&](FilterState& st, FlowCache&, bool) {
      if (p)
        st.receive(p, true, at);
      else
        st.clear();
    });
  }

  void advance(Script& s) {
    const uint8_t b = s.byte();
    // The steps cover 0 to 1.1 seconds in tenths, exactly one second, a long jump, and a few
    // nanoseconds.
    switch (b % 4) {
      case 0:
        advance(std::chrono::milliseconds(100) * (b / 4 % 12));
        break;
      case 1:
        advance(std::chrono::seconds(1));
        break;
      case 2:
        advance(std::chrono::seconds(121));
        break;
      case 3:
        advance(base::nanoseconds(b));
        break;
    }
  }

  void advance(base::nanoseconds d) {
    // Work queued at the old time finishes before the clock moves, and what the move sets off
    // finishes before the records are read. Without both waits a verdict could be missed or dated
    // wrongly.
    filter().worker().sync([] {});
    clock_.Advance(d);
    filter().worker().sync([] {});
    std::dynamic_pointer_cast<ne::SerialQueue>(ne::GlobalQueue(ne::QualityOfService::kUtility))->sync([] {});
    harness_->settle();
    scan();
  }

  // Follows the records since the last look: holds begun and ended, drops, and anything after one.
  void scan() {
    const std::vector<Record> records = harness_->records();
    // New holds are dated with the present time, so scan() must run before the clock moves on; a
    // later look would make a hold seem younger than it is.
    const auto now = clock_.Monotonic();
    for (; seen_ < records.size(); ++seen_) {
      const Record& r = records[seen_];
      uint64_t n = 0;
      std::memcpy(&n, r.flow.data(), sizeof n);
      auto it = flows_.find(n);
      if (it == flows_.end()) Fail("a record of an unknown flow");
      FlowState& f = it->second;
      // A dropped flow may have no further record except one of the new-flow kind.
      if (r.kind != Record::Kind::kNewFlow && f.dropped) Fail("a verdict after the flow was dropped");
      const bool drop = (r.newFlow && r.newFlow->kind() == ne::NewFlowVerdict::Kind::kDrop) ||
                        (r.data && r.data->kind() == ne::DataVerdict::Kind::kDrop);
      if (drop) {
        f.dropped = true;
        f.holding.reset();
        continue;
      }
      if (r.direction != ne::FlowDirection::kOutbound || r.kind == Record::Kind::kNewFlow) continue;
      // A hold is a verdict on outbound data that passes no bytes and asks to see more.
      const bool hold = r.kind == Record::Kind::kData && r.data->kind() == ne::DataVerdict::Kind::kPassPeek &&
                        r.data->passBytes() == 0;
      if (hold) {
        if (r.offset != 0) Fail("a hold of a later chunk");
        // Only the first hold sets the time, so repeated holds cannot stretch the one second.
        if (!f.holding) f.holding = now;
      } else {
        f.holding.reset();
      }
    }
  }

  void check() {
    scan();
    if (filter().heldCount() > HeldPrefixes<ne::FlowRef>::kLimit) Fail("more than 4,096 flows held");
    const size_t cached = filter().withLocked([](FilterState&, FlowCache& c, bool) { return c.size(); });
    if (cached > FlowCache::kDefaultCapacity) Fail("more than 4,096 flows remembered");
    const auto now = clock_.Monotonic();
    for (const auto& [id, f] : flows_) {
      // Exactly one second already fails, and advance() can move the clock by just that much.
      if (f.holding && now - *f.holding >= std::chrono::seconds(1)) Fail("a hold outlived its second");
      for (auto d : {ne::FlowDirection::kOutbound, ne::FlowDirection::kInbound}) {
        const auto l = harness_->ledger(f.flow->identifier, d);
        if (l.passed + l.held + l.dropped != l.sent) Fail("a ledger that does not balance");
      }
    }
  }

  // Declared before harness_, so it is destroyed after it: the harness's environment is built on
  // this clock.
  testing::FakeClock clock_;
  std::unique_ptr<ne::FilterHarness> harness_;
  std::map<uint64_t, FlowState> flows_;
  uint64_t next_ = 0;
  size_t seen_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Script script(data, size);
  Run run;
  // A first byte of 0xB5 opens with a burst of held flows, up to past the limit.
  if (size > 0 && data[0] == 0xB5) {
    (void)script.byte();
    // The marker byte has been consumed, so the next one sets the size of the burst.
    run.burst(script);
  }
  for (size_t i = 0; i < kMaxSteps && !script.done(); ++i) run.step(script);
  run.finish();
  return 0;
}
