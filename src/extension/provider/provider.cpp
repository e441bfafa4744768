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
  if (!valid) {
    clear();
    return;
  }
  policy = std::move(received);
  receivedAt = now;
}

std::shared_ptr<const FilterPolicy> FilterState::current(base::nanoseconds now) const {
  if (!policy || !receivedAt || now - *receivedAt > kFresh) return nullptr;
  return policy;
}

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
  const std::string path = sim::Path(logical);
  PolicySocketAddress out;
  if (path.size() >= sizeof out.address.sun_path) return std::nullopt;
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path, path.data(), path.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return out;
}

std::string readReply(int fd) {
  std::string reply;
  while (reply.size() < kReplyLimit) {
    const size_t have = reply.size();
    const size_t want = std::min(kReplyChunk, kReplyLimit - have);
    reply.resize(have + want);
    ssize_t n;
    do {
      n = ::recv(fd, reply.data() + have, want, 0);
    } while (n < 0 && errno == EINTR);
    reply.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n <= 0) break;
    // Only the last byte counts: a line feed followed by more bytes in the same read keeps reading.
    if (reply.back() == '\n') break;
  }
  return reply;
}

std::shared_ptr<const FilterPolicy> acceptReply(std::string_view reply) {
  if (reply.empty() || reply.back() != '\n') return nullptr;
  auto decoded = FilterPolicy::decode(reply);
  if (!decoded.ok() || !decoded->validRules()) return nullptr;
  return std::make_shared<const FilterPolicy>(std::move(decoded).value());
}

// --- TavminNetworkFilter

namespace {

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
  if (!options_.peer) {
    options_.peer = [](int descriptor, std::string_view identifier, bool root) {
      return macos::tavmin_network_peer(descriptor, identifier, root);
    };
  }
  if (!options_.account) options_.account = [](const FilterPolicy& policy) { return policy.validAccount(); };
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

void TavminNetworkFilter::startFilter(ne::ErrorCompletion completionHandler) {
  const std::weak_ptr<FilterDataProvider> weak = weak_from_this();
  const ne::Clocks& clocks = environment().clocks;

  auto prefix = std::make_unique<ne::TimerSource>(clocks, ne::GlobalQueue(ne::QualityOfService::kUtility));
  prefix->setEventHandler(weak, [this] {
    std::lock_guard guard(lock_);
    expirePrefixes();
  });
  std::unique_ptr<ne::TimerSource> previous_prefix;
  {
    std::lock_guard guard(lock_);
    previous_prefix = std::move(prefix_timer_);
    prefix_timer_ = std::move(prefix);
    prefix_timer_->schedule(ne::kDispatchTimeForever, base::nanoseconds(0), base::nanoseconds(0));
    prefix_timer_->resume();
  }
  previous_prefix.reset();

  auto poll = std::make_unique<ne::TimerSource>(clocks, worker_);
  poll->setEventHandler(weak, [this] { exchange(); });
  poll->schedule(clocks.dispatchNow(), std::chrono::seconds(1), base::nanoseconds(0));
  timer_ = std::move(poll);
  timer_->resume();

  applySettings(ne::FilterSettings({}, ne::FilterAction::kFilterData),
                [weak, completionHandler = std::move(completionHandler)](std::optional<ne::Error> error) {
                  if (auto self = weak.lock()) {
                    auto& filter = static_cast<TavminNetworkFilter&>(*self);
                    std::lock_guard guard(filter.lock_);
                    filter.running_ = !error;
                  }
                  completionHandler(std::move(error));
                });
}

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

// Nothing is held before the per-flow path holds first bytes, so an expiry finds nothing to release.
void TavminNetworkFilter::expirePrefixes() {}

void TavminNetworkFilter::exchange() {
  {
    std::lock_guard guard(lock_);
    if (!running_) return;
  }
  const Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return;
  const timeval limit{2, 0};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  const auto address = policySocketAddress(environment().bundle.objectForInfoDictionaryKey(kPolicySocketKey));
  if (!address) return;
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) return;
  if (options_.peer(socket.get(), macos::kDaemonIdentifier, true) != 1) return;

  std::shared_ptr<const FilterPolicy> held;
  {
    std::lock_guard guard(lock_);
    held = state_.current(now());
  }
  std::string line;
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
  if (!policy) return;
  const bool valid = options_.account(*policy);

  std::lock_guard guard(lock_);
  if (!running_) return;
  const base::nanoseconds at = now();
  const auto fresh = state_.current(at);
  if (!(valid && fresh && fresh->account == policy->account)) flows_ = FlowCache(FlowCache::kDefaultCapacity);
  state_.receive(std::move(policy), valid, at);
}

// The per-flow judgement is not part of this provider yet: every flow passes unseen.
ne::NewFlowVerdict TavminNetworkFilter::handleNewFlow(const ne::FlowRef&) { return ne::NewFlowVerdict::allow(); }

ne::DataVerdict TavminNetworkFilter::handleInboundDataFromFlow(const ne::FlowRef&, uint64_t,
                                                               std::span<const uint8_t>) {
  return ne::DataVerdict::allow();
}

ne::DataVerdict TavminNetworkFilter::handleOutboundDataFromFlow(const ne::FlowRef&, uint64_t,
                                                                std::span<const uint8_t>) {
  return ne::DataVerdict::allow();
}

ne::DataVerdict TavminNetworkFilter::handleInboundDataCompleteForFlow(const ne::FlowRef&) {
  return ne::DataVerdict::allow();
}

ne::DataVerdict TavminNetworkFilter::handleOutboundDataCompleteForFlow(const ne::FlowRef&) {
  return ne::DataVerdict::allow();
}

// --- TavminDNSProxy

void TavminDNSProxy::startProxy(const std::optional<std::string>&, ne::ErrorCompletion completionHandler) {
  completionHandler(ne::Error{std::string(ne::kDNSProxyErrorDomain), 2});
}

void TavminDNSProxy::stopProxy(ne::StopReason, std::function<void()> completionHandler) { completionHandler(); }

bool TavminDNSProxy::handleNewFlow(const std::shared_ptr<ne::AppProxyFlow>&) { return false; }

// --- Entry

void RegisterProviders() {
  ne::RegisterFilterDataProvider(std::string(kFilterClassName), [](const ne::Environment& environment) {
    return std::make_shared<TavminNetworkFilter>(environment);
  });
  ne::RegisterDNSProxyProvider(std::string(kDNSProxyClassName), [](const ne::Environment& environment) {
    return std::make_shared<TavminDNSProxy>(environment);
  });
}

void TavminNetworkMain::main() {
  ne::startSystemExtensionMode();
  RegisterProviders();
  ne::dispatch_main();
}

}  // namespace tavmin::extension
