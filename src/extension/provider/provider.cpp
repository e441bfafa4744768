/*
 * Judges outbound socket flows against a policy that a background poll fetches from a local
 * daemon. Three paths meet at `lock_`: the poll replaces the held policy, the flow callbacks read
 * it and keep per-flow names and held first bytes, and a timer releases flows whose first bytes
 * stayed incomplete. A TCP flow is judged when it opens, again on its first outbound bytes, then
 * on later chunks and at the end, so a policy change reaches open connections. `startFilter` must
 * run on an object owned by a `shared_ptr`, and polls do nothing until the settings have been
 * applied.
 */
#include "extension/provider/provider.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "macos/network_filter.h"
#include "macos/trust.h"
#include "sim/ne/system.h"
#include "sim/root.h"

namespace tavmin::extension {

namespace ne = sim::ne;

// --- FilterState

void FilterState::receive(std::shared_ptr<const FilterPolicy> received, bool valid, base::nanoseconds now) {
  // A policy that fails the account check also evicts the one held before it; the older policy
  // does not stay in force.
  if (!valid) {
    clear();
    return;
  }
  policy = std::move(received);
  receivedAt = now;
}

std::shared_ptr<const FilterPolicy> FilterState::current(base::nanoseconds now) const {
  // The limit is inclusive: a policy received at 10 s is still returned at 130 s and withheld one
  // nanosecond later. The stale policy stays stored, since this method is const; a later `receive`
  // or `clear` replaces it.
  if (!policy || !receivedAt || now - *receivedAt > kFresh) return nullptr;
  return policy;
}

// An unknown owner gets no policy, the same as a different user. The returned pointer shares
// ownership, so a caller can go on using the policy after releasing the lock even if a poll
// replaces it meanwhile.
std::shared_ptr<const FilterPolicy> FilterState::selected(std::optional<uint32_t> uid, base::nanoseconds now) const {
  auto held = current(now);
  if (!held || !uid || *uid != held->account.uid) return nullptr;
  return held;
}

void FilterState::clear() {
  policy.reset();
  receivedAt.reset();
}

// --- The poll's steps

std::optional<PolicySocketAddress> policySocketAddress(const sim::Plist* value) {
  if (value == nullptr || value->kind() != sim::Plist::Kind::kString) return std::nullopt;
  const std::string& logical = value->bytes();
  // A NUL inside the text would connect to a shorter path than the one named; the platform root
  // takes absolute paths only.
  if (logical.size() > kPolicyPathLimit || logical.empty() || logical.front() != '/' ||
      logical.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  // The limit above applies to the configured text; the root prefix can lengthen it, so the
  // resulting path is measured again below.
  const std::string path = sim::Path(logical);
  PolicySocketAddress out;
  // `>=` keeps one byte for the terminating NUL, which is already there because the address starts
  // zeroed and the copy below leaves the last byte alone.
  if (path.size() >= sizeof out.address.sun_path) return std::nullopt;
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path, path.data(), path.size());
  // Counts the bytes before `sun_path`, the path and one NUL: a 10-byte path gives the offset plus
  // 11, not the size of the whole structure.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return out;
}

// Errors are not reported separately: whatever arrived before an error or a timeout is returned,
// and `acceptReply` turns it away unless it ends in a line feed.
std::string readReply(int fd) {
  std::string reply;
  while (reply.size() < kReplyLimit) {
    const size_t have = reply.size();
    // The last read shrinks to fit the limit: with 130,000 bytes held, 1,072 are asked for instead
    // of 4,096, so the reply never grows past `kReplyLimit`.
    const size_t want = std::min(kReplyChunk, kReplyLimit - have);
    reply.resize(have + want);
    ssize_t n;
    do {
      n = ::recv(fd, reply.data() + have, want, 0);
    } while (n < 0 && errno == EINTR);
    // The buffer was grown before the read, so it is cut back to the bytes that really came; on an
    // error or end of stream that is the earlier length.
    reply.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n <= 0) break;
    // Only the last byte counts: a line feed followed by more bytes in the same read keeps reading.
    if (reply.back() == '\n') break;
  }
  return reply;
}

std::shared_ptr<const FilterPolicy> acceptReply(std::string_view reply) {
  // The closing line feed marks a complete reply. One cut short by a timeout, a closed connection
  // or the size limit normally lacks it and is refused before decoding.
  if (reply.empty() || reply.back() != '\n') return nullptr;
  auto decoded = FilterPolicy::decode(reply);
  if (!decoded.ok() || !decoded->validRules()) return nullptr;
  return std::make_shared<const FilterPolicy>(std::move(decoded).value());
}

// --- TavminNetworkFilter

namespace {

// Closes the socket on every early return of `exchange`. Copying is disabled because two owners
// would close the same number twice, and the second close could hit a descriptor opened in
// between.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Runs once, during construction, so a missing resource, a missing digest or a failed open leaves
// the provider without lists for its whole life. It still works then: `lists()` returns null and
// the poll withholds its acknowledgement of policies that have categories.
std::optional<WebsiteLists> LoadLists(const ne::Bundle& bundle) {
  const auto path = bundle.pathForResource("website-lists", "bin");
  if (!path) return std::nullopt;
  const sim::Plist* digest = bundle.objectForInfoDictionaryKey(kListsDigestKey);
  if (digest == nullptr || digest->kind() != sim::Plist::Kind::kString) return std::nullopt;
  auto lists = WebsiteLists::open(*path, digest->bytes());
  if (!lists.ok()) return std::nullopt;
  return std::move(lists).value();
}

}  // namespace

TavminNetworkFilter::TavminNetworkFilter(const ne::Environment& environment)
    : TavminNetworkFilter(environment, Options{}) {}

TavminNetworkFilter::TavminNetworkFilter(const ne::Environment& environment, Options options)
    : FilterDataProvider(environment),
      options_(std::move(options)),
      flows_(FlowCache::kDefaultCapacity),
      lists_(LoadLists(environment.bundle)),
      worker_(std::make_shared<ne::SerialQueue>(std::string(kWorkerLabel))) {
  // Only empty checks are filled in, so a test can replace one and keep the others. Later code
  // calls all three without testing them, and calling an empty `std::function` would throw.
  if (!options_.peer) {
    options_.peer = [](int descriptor, std::string_view identifier, bool root) {
      return macos::tavmin_network_peer(descriptor, identifier, root);
    };
  }
  if (!options_.account) options_.account = [](const FilterPolicy& policy) { return policy.validAccount(); };
  if (!options_.chrome) options_.chrome = tavmin_network_chrome;
}

TavminNetworkFilter::~TavminNetworkFilter() {
  if (timer_) timer_->cancel();
  if (prefix_timer_) prefix_timer_->cancel();
  // The last reference may go with a tick of the poll, on the worker itself, which cannot join its
  // own thread: another thread lets it go.
  if (worker_ && worker_->current()) {
    ne::GlobalQueue(ne::QualityOfService::kDefault)->async([queue = std::move(worker_)] {});
  }
}

// The timers are made here and not in the constructor because `weak_from_this` yields nothing
// until a `shared_ptr` owns the object. They get a weak reference since this object owns them, and
// a strong one would form a cycle that keeps it alive for good.
void TavminNetworkFilter::startFilter(ne::ErrorCompletion completionHandler) {
  const std::weak_ptr<FilterDataProvider> weak = weak_from_this();
  const ne::Clocks& clocks = environment().clocks;

  auto prefix = std::make_unique<ne::TimerSource>(clocks, ne::GlobalQueue(ne::QualityOfService::kUtility));
  prefix->setEventHandler(weak, [this] {
    const Guard guard(lock_);
    expirePrefixes(guard);
  });
  // A timer left from an earlier start is moved out under the lock but destroyed after it is
  // released, because its handler takes the same lock.
  std::unique_ptr<ne::TimerSource> previous_prefix;
  {
    std::lock_guard guard(lock_);
    previous_prefix = std::move(prefix_timer_);
    prefix_timer_ = std::move(prefix);
    // Starts with no due time; `recheckLocked` arms it when the first flow is held.
    prefix_timer_->schedule(ne::kDispatchTimeForever, base::nanoseconds(0), base::nanoseconds(0));
    prefix_timer_->resume();
  }
  previous_prefix.reset();

  // The first poll is due at once and the rest each second. They share one serial queue, so a slow
  // exchange delays the next one and never overlaps it.
  auto poll = std::make_unique<ne::TimerSource>(clocks, worker_);
  poll->setEventHandler(weak, [this] { exchange(); });
  poll->schedule(clocks.dispatchNow(), std::chrono::seconds(1), base::nanoseconds(0));
  timer_ = std::move(poll);
  timer_->resume();

  applySettings(ne::FilterSettings({}, ne::FilterAction::kFilterData),
                [weak, completionHandler = std::move(completionHandler)](std::optional<ne::Error> error) {
                  // The settings may be applied after the provider is gone, so it is touched only
                  // if it still exists, while the caller's completion runs either way. The lock is
                  // released before that completion, which may call back into the provider.
                  if (auto self = weak.lock()) {
                    auto& filter = static_cast<TavminNetworkFilter&>(*self);
                    std::lock_guard guard(filter.lock_);
                    filter.running_ = !error;
                  }
                  completionHandler(std::move(error));
                });
}

// Clearing `running_` in the same locked section as the state matters: a poll already past its
// first check sees the flag when it retakes the lock and discards its reply, so it cannot bring
// back a policy after the stop.
void TavminNetworkFilter::stopFilter(ne::StopReason, std::function<void()> completionHandler) {
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  std::unique_ptr<ne::TimerSource> prefix;
  {
    std::lock_guard guard(lock_);
    prefix = std::move(prefix_timer_);
    if (prefix) prefix->cancel();
    held_ = Held();
    state_.clear();
    flows_ = FlowCache(FlowCache::kDefaultCapacity);
    running_ = false;
  }
  prefix.reset();
  completionHandler();
}

void TavminNetworkFilter::exchange() {
  {
    // Before the settings are applied, or after a stop, the tick ends here without opening a
    // socket.
    std::lock_guard guard(lock_);
    if (!running_) return;
  }
  const Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return;
  // Two seconds for each blocking send or receive, so a silent daemon cannot hold the worker queue
  // indefinitely. The limit is per call, not for the whole exchange.
  const timeval limit{2, 0};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  const auto address = policySocketAddress(environment().bundle.objectForInfoDictionaryKey(kPolicySocketKey));
  if (!address) return;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) return;
  // Comes before any traffic: no fingerprint is sent and no reply read unless the check returns
  // exactly 1.
  if (options_.peer(socket.get(), macos::kDaemonIdentifier, true) != 1) return;

  std::shared_ptr<const FilterPolicy> held;
  {
    std::lock_guard guard(lock_);
    held = state_.current(now());
  }
  // The request is the fingerprint of the policy in force and a line feed. Left empty, it becomes
  // a bare line feed, which still asks for a policy but acknowledges none.
  std::string line;
  // The account is checked again on each poll, outside the lock, so a held policy whose account no
  // longer passes is dropped here even if no new reply arrives.
  if (held && options_.account(*held)) {
    // Without the lists the categories are not enforced, so the policy is not acknowledged.
    if (held->categories.empty() || lists_) line = held->fingerprint;
  } else {
    std::lock_guard guard(lock_);
    state_.clear();
    flows_ = FlowCache(FlowCache::kDefaultCapacity);
  }
  line.push_back('\n');
  // MSG_NOSIGNAL: a daemon that went away must not end this process with SIGPIPE.
  if (::send(socket.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return;

  auto policy = acceptReply(readReply(socket.get()));
  // A missing or malformed reply changes nothing: the held policy stays and keeps ageing towards
  // `kFresh`. Only a decoded policy whose account fails the check clears it, through `receive`
  // below.
  if (!policy) return;
  const bool valid = options_.account(*policy);

  std::lock_guard guard(lock_);
  // The lock was free during the socket work, so the filter may have stopped since the first
  // check.
  if (!running_) return;
  const base::nanoseconds at = now();
  const auto fresh = state_.current(at);
  // Remembered names and browser answers come from the flows' bytes and tokens, not from the
  // rules, so they survive a rule change for the same account. A new, invalid or expired account
  // starts with an empty cache.
  if (!(valid && fresh && fresh->account == policy->account)) flows_ = FlowCache(FlowCache::kDefaultCapacity);
  state_.receive(std::move(policy), valid, at);
}

// --- The per-flow judgement

namespace {

// The span points into the flow's own string and is valid only while that flow lives. A missing
// token stays distinct from an empty one.
std::optional<std::span<const uint8_t>> TokenBytes(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(token->data()), token->size());
}

std::optional<uint32_t> OwnerOf(const ne::FilterFlow& flow) { return flowUID(TokenBytes(flow.sourceAppAuditToken)); }

// 6 and 17 are the IP protocol numbers of TCP and UDP; flows of other protocols are allowed
// without being judged.
std::optional<FilterTraffic> TrafficOf(const ne::SocketFlow& flow) {
  switch (flow.socketProtocol) {
    case 6:
      return FilterTraffic::tcp;
    case 17:
      return FilterTraffic::udp;
    default:
      return std::nullopt;
  }
}

bool RulesPresent(const FilterPolicy& policy) { return !policy.domains.empty() || !policy.categories.empty(); }

bool Blocked(const WebsiteEngine& engine, std::string_view name) {
  return engine.decide(name).action == WebsiteAction::block;
}

}  // namespace

// Copies the state under the lock and judges freshness and owner on the copy, so the lock is held
// only briefly. The caller must not hold it, as the mutex is not recursive.
std::shared_ptr<const FilterPolicy> TavminNetworkFilter::selectedPolicy(const ne::FilterFlow& flow) {
  const std::optional<uint32_t> uid = OwnerOf(flow);
  if (!uid) return nullptr;
  FilterState state;
  base::nanoseconds at;
  {
    std::lock_guard guard(lock_);
    state = state_;
    at = now();
  }
  return state.selected(uid, at);
}

FilterDecision::Start TavminNetworkFilter::decision(const ne::SocketFlow& flow, FilterTraffic traffic,
                                                    const WebsiteEngine& engine) {
  std::optional<uint16_t> port;
  std::optional<std::string> address;
  if (flow.remoteFlowEndpoint && flow.remoteFlowEndpoint->kind == ne::Endpoint::Kind::kHostPort) {
    port = flow.remoteFlowEndpoint->port;
    address = flow.remoteFlowEndpoint->host.text();
  }
  std::optional<std::string_view> hostname;
  if (flow.remoteHostname) hostname = *flow.remoteHostname;
  // The browser check is passed as a callback, not a result, because it takes the lock and may
  // verify a signature; the rule can then ask for it only where the answer matters. The views
  // passed along point at locals and at the flow, so they must not outlive this call.
  return FilterDecision::start(engine, traffic, port, address, hostname, [&] { return isDirectChrome(flow); });
}

bool TavminNetworkFilter::isDirectChrome(const ne::FilterFlow& flow) {
  std::lock_guard guard(lock_);
  const auto check = [&](std::span<const uint8_t> token) { return options_.chrome(token.data(), token.size()) == 1; };
  return flows_.directChrome(flow.identifier, [&] {
    return directChrome(TokenBytes(flow.sourceAppAuditToken), TokenBytes(flow.sourceProcessAuditToken), check);
  });
}

// Each early allow is a flow the policy cannot apply to: not outbound, not a socket, another
// protocol, or no fresh policy for its owner.
ne::NewFlowVerdict TavminNetworkFilter::handleNewFlow(const ne::FlowRef& flow) {
  if (!flow || flow->direction != ne::FlowDirection::kOutbound) return ne::NewFlowVerdict::allow();
  const ne::SocketFlow* socket = flow->socketFlow();
  if (socket == nullptr) return ne::NewFlowVerdict::allow();
  const std::optional<FilterTraffic> traffic = TrafficOf(*socket);
  if (!traffic) return ne::NewFlowVerdict::allow();
  const std::shared_ptr<const FilterPolicy> policy = selectedPolicy(*flow);
  if (!policy) return ne::NewFlowVerdict::allow();
  const WebsiteEngine engine = policy->engine(lists());
  switch (decision(*socket, *traffic, engine)) {
    case FilterDecision::Start::allow:
      return ne::NewFlowVerdict::allow();
    case FilterDecision::Start::drop:
      return ne::NewFlowVerdict::drop();
    case FilterDecision::Start::inspect:
      // Both directions are watched: inbound in chunks of `streamPeekBytes`, outbound up to
      // `Wire::limit` so the start of the stream can be parsed for a name.
      return ne::NewFlowVerdict::filterData(true, streamPeekBytes, true, Wire::limit);
    case FilterDecision::Start::dns:
      // Only outbound data is delivered, since the queries are what `blocksDNS` judges; answers
      // pass unseen.
      return ne::NewFlowVerdict::filterData(false, 0, true, Wire::limit);
  }
  return ne::NewFlowVerdict::allow();
}

ne::DataVerdict TavminNetworkFilter::handleInboundDataFromFlow(const ne::FlowRef& flow, uint64_t,
                                                               std::span<const uint8_t> readBytes) {
  // Inbound bytes are not parsed. The chunk is an occasion to judge the flow's hostname and
  // remembered name against the current policy.
  return recheck(flow, readBytes, std::nullopt);
}

ne::DataVerdict TavminNetworkFilter::handleOutboundDataFromFlow(const ne::FlowRef& flow, uint64_t readBytesStartOffset,
                                                                std::span<const uint8_t> readBytes) {
  if (!flow) return ne::DataVerdict::allow();
  const ne::SocketFlow* socket = flow->socketFlow();
  if (socket == nullptr) return ne::DataVerdict::allow();
  const std::optional<FilterTraffic> traffic = TrafficOf(*socket);
  if (!traffic) return ne::DataVerdict::allow();
  // Only a TCP stream's beginning can carry the name, so later chunks are rechecked without
  // parsing. Offset 0 can come more than once: a held start passes zero bytes, so the next call
  // brings the same bytes with more after them.
  if (*traffic == FilterTraffic::tcp && readBytesStartOffset > 0) return recheck(flow, readBytes, std::nullopt);
  const bool first = *traffic == FilterTraffic::tcp;

  ne::DataVerdict verdict = ne::DataVerdict::allow();
  if (const std::shared_ptr<const FilterPolicy> policy = selectedPolicy(*flow)) {
    const WebsiteEngine engine = policy->engine(lists());
    // The opening rule is applied again because the policy may have changed since the flow was
    // opened, or the earlier verdict may have come from an older one.
    switch (decision(*socket, *traffic, engine)) {
      case FilterDecision::Start::drop:
        verdict = ne::DataVerdict::drop();
        break;
      case FilterDecision::Start::allow:
        break;
      case FilterDecision::Start::inspect:
        return recheck(flow, readBytes, first ? std::optional<Wire::Start>(Wire::start(readBytes)) : std::nullopt);
      case FilterDecision::Start::dns:
        return FilterDecision::blocksDNS(readBytes) ? ne::DataVerdict::drop()
                                                    : ne::DataVerdict::passPeek(readBytes.size(), Wire::limit);
    }
  }
  // Reached on a plain allow or drop at the start of a TCP stream. Any hold must end here, or its
  // timer would later send a second verdict for a flow already decided.
  if (first) {
    std::lock_guard guard(lock_);
    held_.remove(flow->identifier);
  }
  return verdict;
}

ne::DataVerdict TavminNetworkFilter::handleInboundDataCompleteForFlow(const ne::FlowRef& flow) {
  return finish(flow, false);
}

ne::DataVerdict TavminNetworkFilter::handleOutboundDataCompleteForFlow(const ne::FlowRef& flow) {
  return finish(flow, true);
}

ne::DataVerdict TavminNetworkFilter::recheck(const ne::FlowRef& flow, std::span<const uint8_t> bytes,
                                             std::optional<Wire::Start> observed) {
  std::lock_guard guard(lock_);
  return recheckLocked(guard, flow, bytes.size(), observed);
}

// `observed` is set only for the first outbound bytes of a TCP stream. Without it the call may
// concern the inbound side, so a hold on the outbound start is left alone unless the flow is
// dropped.
ne::DataVerdict TavminNetworkFilter::recheckLocked(const Guard& guard, const ne::FlowRef& flow, size_t count,
                                                   const std::optional<Wire::Start>& observed) {
  const ne::SocketFlow* socket = flow ? flow->socketFlow() : nullptr;
  if (socket == nullptr) return ne::DataVerdict::allow();
  const std::optional<uint32_t> uid = OwnerOf(*flow);
  if (!uid) return ne::DataVerdict::allow();
  const FlowID& id = flow->identifier;
  const std::shared_ptr<const FilterPolicy> policy = state_.selected(uid, now());
  if (!policy) {
    flows_.remove(id);
    if (observed) held_.remove(id);
    return ne::DataVerdict::allow();
  }
  // Bytes of these flows pass without a name check, but the flow stays under observation with the
  // next peek.
  if (skipsNameRecheck(*socket)) {
    if (observed) held_.remove(id);
    return ne::DataVerdict::passPeek(count, streamPeekBytes);
  }
  const WebsiteEngine engine = policy->engine(lists());
  std::optional<std::string_view> hostname;
  if (socket->remoteHostname) hostname = *socket->remoteHostname;
  static const Wire::Start kNothingObserved = Wire::Start::unknown();
  // Judges the system's hostname, the name in these bytes if any, and the name remembered from an
  // earlier start, which is how a later chunk can still be blocked.
  if (FilterDecision::blocks(engine, hostname, observed ? *observed : kNothingObserved, flows_[id])) {
    flows_.remove(id);
    // The whole flow closes, so a hold of its outbound start (this may be its inbound side) has
    // nothing left to release.
    held_.remove(id);
    return ne::DataVerdict::drop();
  }
  if (!observed) return ne::DataVerdict::passPeek(count, streamPeekBytes);
  // Without the timer nothing would release a held flow, so before a start or after a stop an
  // incomplete start is passed on instead of held.
  if (prefix_timer_) {
    const bool was_empty = held_.isEmpty();
    // Hold deadlines use the dispatch clock, which the timer is scheduled on, while policy age
    // uses the continuous clock; the two readings must not be mixed.
    const DispatchTime at(environment().clocks.dispatchNow());
    if (const std::optional<size_t> wanted = held_.peekBytes(*observed, id, flow, count, at)) {
      // Only the first hold arms the timer. If others are waiting it is already set, and
      // `expirePrefixes` sets it again for whatever remains.
      if (was_empty) schedulePrefixTimer(guard);
      // Passes nothing and asks for a longer view, so the flow waits with its first bytes unsent.
      return ne::DataVerdict::passPeek(0, *wanted);
    }
  }
  if (observed->kind == Wire::Start::Kind::tls || observed->kind == Wire::Start::Kind::http) {
    // Later chunks arrive without a parsed start, so the name is kept for them and for `finish`.
    flows_.remember(id, observed->name);
  }
  held_.remove(id);
  return ne::DataVerdict::passPeek(count, streamPeekBytes);
}

// A zero interval makes it fire once per arming. The unused guard parameter obliges callers to
// hold the lock.
void TavminNetworkFilter::schedulePrefixTimer(const Guard&) {
  const std::optional<DispatchTime> next = held_.nextDeadline();
  if (!prefix_timer_ || !next) return;
  prefix_timer_->schedule(next->count(), base::nanoseconds(0), base::nanoseconds(0));
}

void TavminNetworkFilter::expirePrefixes(const Guard& guard) {
  // A tick can already be waiting for the lock when `stopFilter` takes the timer away; it then
  // finds nothing to do.
  if (!prefix_timer_) return;
  const DispatchTime at(environment().clocks.dispatchNow());
  for (Held::Entry& entry : held_.expire(at)) {
    // The held bytes are judged without a parsed name. If 300 bytes were held and nothing blocks
    // the flow, all 300 are passed and the next chunk is peeked at.
    const ne::DataVerdict verdict = recheckLocked(guard, entry.flow, entry.bytes, std::nullopt);
    updateFlow(entry.flow, verdict, ne::FlowDirection::kOutbound);
  }
  schedulePrefixTimer(guard);
}

ne::DataVerdict TavminNetworkFilter::finish(const ne::FlowRef& flow, bool outbound) {
  if (!flow) return ne::DataVerdict::allow();
  std::lock_guard guard(lock_);
  const FlowID& id = flow->identifier;
  if (outbound) held_.remove(id);
  std::optional<std::string> remembered;
  // The name is copied out before the entry is removed, because the lookup may refer to storage
  // inside the cache.
  if (const auto name = flows_[id]) remembered.emplace(*name);
  flows_.remove(id);

  const ne::SocketFlow* socket = flow->socketFlow();
  if (socket == nullptr) return ne::DataVerdict::allow();
  const std::shared_ptr<const FilterPolicy> policy = state_.selected(OwnerOf(*flow), now());
  if (!policy || skipsNameRecheck(*socket) || !RulesPresent(*policy)) return ne::DataVerdict::allow();
  const WebsiteEngine engine = policy->engine(lists());
  bool blocked = false;
  if (socket->remoteHostname) {
    WebsiteNameBuffer buffer;
    // The normalized name may point into `buffer`, so it is used while the buffer is in scope. A
    // hostname that cannot be normalized is not judged, and the remembered name decides instead.
    if (const auto name = normalizeWebsiteName(*socket->remoteHostname, buffer)) blocked = Blocked(engine, *name);
  }
  if (!blocked && remembered) blocked = Blocked(engine, *remembered);
  if (!blocked) return ne::DataVerdict::allow();
  // A drop closes the flow: its other direction's held start goes with it.
  held_.remove(id);
  return ne::DataVerdict::drop();
}

bool TavminNetworkFilter::skipsNameRecheck(const ne::SocketFlow& flow) {
  const auto& endpoint = flow.remoteFlowEndpoint;
  // Port 53 is left out because DNS is judged by query content in the outbound handler, not by the
  // flow's hostname.
  return !endpoint || endpoint->kind != ne::Endpoint::Kind::kHostPort || endpoint->port == 53 || endpoint->port == 0;
}

// --- TavminDNSProxy

void TavminDNSProxy::startProxy(const std::optional<std::string>&, ne::ErrorCompletion completionHandler) {
  completionHandler(ne::Error{std::string(ne::kDNSProxyErrorDomain), 2});
}

void TavminDNSProxy::stopProxy(ne::StopReason, std::function<void()> completionHandler) { completionHandler(); }

bool TavminDNSProxy::handleNewFlow(const std::shared_ptr<ne::AppProxyFlow>&) { return false; }

// --- Entry

void RegisterProviders() {
  // The factory must use `make_shared`, since `startFilter` depends on `weak_from_this`.
  ne::RegisterFilterDataProvider(std::string(kFilterClassName), [](const ne::Environment& environment) {
    return std::make_shared<TavminNetworkFilter>(environment);
  });
  ne::RegisterDNSProxyProvider(std::string(kDNSProxyClassName), [](const ne::Environment& environment) {
    return std::make_shared<TavminDNSProxy>(environment);
  });
}

// Registration has to come before the dispatch loop, which does not return; that is also what
// makes `[[noreturn]]` hold.
void TavminNetworkMain::main() {
  ne::startSystemExtensionMode();
  RegisterProviders();
  ne::dispatch_main();
}

}  // namespace tavmin::extension
