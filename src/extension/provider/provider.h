#pragma once
// The network extension's two providers. TavminNetworkFilter holds the daemon's website policy,
// fetched once a second over the daemon's policy socket while the system runs the filter; the
// per-flow work reads it through FilterState. TavminDNSProxy refuses to start: filtering, DNS
// included, is the content filter's alone.
//
// Nothing here logs: a failed poll leaves the held policy to age, and the only outward sign is the
// daemon seeing no acknowledgement.
//
// The per-flow judgement runs on the system's threads, beside the poll and the held-prefix timer:
// only outbound TCP and UDP socket flows of the held policy's account are looked at, and anything
// missing or stale lets the flow through.
//
// Lock order: `lock` is a leaf. It is never held across socket I/O, the account check or a call
// into the system other than updateFlow, which never calls back. It is held across the browser's
// signature check, which reads only local files.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "extension/filter_decision.h"
#include "extension/filter_policy.h"
#include "extension/flow_memory.h"
#include "extension/website_lists.h"
#include "sim/ne/dispatch.h"
#include "sim/ne/provider.h"

extern "C" {
// 1 when bytes are the 32-byte audit token of a running process whose code satisfies the browser's
// requirement (its vendor's team, one of its two identifiers), else 0.
int tavmin_network_chrome(const uint8_t* bytes, size_t count);
}

namespace tavmin::extension {

// Inbound bytes asked for of an inspected flow, and after every passed chunk.
inline constexpr uint64_t streamPeekBytes = 65'536;

inline constexpr std::string_view kFilterClassName = "TavminNetworkFilter";
inline constexpr std::string_view kDNSProxyClassName = "TavminDNSProxy";
inline constexpr std::string_view kPolicySocketKey = "TavminPolicySocket";
inline constexpr std::string_view kListsDigestKey = "TavminWebsiteListsSHA256";
inline constexpr std::string_view kWorkerLabel = "com.quorvane.tavmin.filter.health";

// The held policy and the continuous-clock instant it was received; both set or both clear.
struct FilterState {
  static constexpr base::nanoseconds kFresh = std::chrono::seconds(120);

  std::shared_ptr<const FilterPolicy> policy;
  std::optional<base::nanoseconds> receivedAt;

  // valid: the policy is held from now on; otherwise the state is cleared.
  void receive(std::shared_ptr<const FilterPolicy> received, bool valid, base::nanoseconds now);
  // The held policy while no more than kFresh has passed since it was received.
  std::shared_ptr<const FilterPolicy> current(base::nanoseconds now) const;
  // current, for the owner of uid only.
  std::shared_ptr<const FilterPolicy> selected(std::optional<uint32_t> uid, base::nanoseconds now) const;
  void clear();
};

// --- The poll's pieces, each a pure step so that tests and the fuzzer reach them directly.

inline constexpr size_t kPolicyPathLimit = 103;  // bytes of the socket path, without its NUL
inline constexpr size_t kReplyLimit = 131'072;
inline constexpr size_t kReplyChunk = 4'096;

struct PolicySocketAddress {
  sockaddr_un address{};
  socklen_t length = 0;  // exactly the family, the path and its NUL
};

// The address of the policy socket named by the information value: a text of at most 103 bytes,
// placed under the platform root, which must still fit sun_path. nullopt: no attempt is made.
std::optional<PolicySocketAddress> policySocketAddress(const sim::Plist* value);

// Reads a reply from fd in reads of at most kReplyChunk bytes, until the end of the stream, an
// error, kReplyLimit bytes, or a read that leaves a line feed last.
std::string readReply(int fd);

// The policy a reply carries when it ends in a line feed, decodes and passes validRules.
std::shared_ptr<const FilterPolicy> acceptReply(std::string_view reply);

// --- The content-filter provider.

class TavminNetworkFilter final : public sim::ne::FilterDataProvider {
 public:
  // The daemon check of a connected socket: 1 when its peer is the daemon's code (as root when
  // root is set), else 0.
  using PeerCheck = std::function<int(int descriptor, std::string_view identifier, bool root)>;
  // The account check of a policy (validAccount).
  using AccountCheck = std::function<bool(const FilterPolicy&)>;

  // The browser check of an audit token (tavmin_network_chrome).
  using ChromeCheck = std::function<int(const uint8_t* bytes, size_t count)>;

  struct Options {
    PeerCheck peer;        // empty: macos::tavmin_network_peer
    AccountCheck account;  // empty: FilterPolicy::validAccount
    ChromeCheck chrome;    // empty: tavmin_network_chrome
  };

  explicit TavminNetworkFilter(const sim::ne::Environment& environment);
  TavminNetworkFilter(const sim::ne::Environment& environment, Options options);
  ~TavminNetworkFilter() override;

  void startFilter(sim::ne::ErrorCompletion completionHandler) override;
  void stopFilter(sim::ne::StopReason reason, std::function<void()> completionHandler) override;
  sim::ne::NewFlowVerdict handleNewFlow(const sim::ne::FlowRef& flow) override;
  sim::ne::DataVerdict handleInboundDataFromFlow(const sim::ne::FlowRef& flow, uint64_t readBytesStartOffset,
                                                 std::span<const uint8_t> readBytes) override;
  sim::ne::DataVerdict handleOutboundDataFromFlow(const sim::ne::FlowRef& flow, uint64_t readBytesStartOffset,
                                                  std::span<const uint8_t> readBytes) override;
  sim::ne::DataVerdict handleInboundDataCompleteForFlow(const sim::ne::FlowRef& flow) override;
  sim::ne::DataVerdict handleOutboundDataCompleteForFlow(const sim::ne::FlowRef& flow) override;

  // One policy poll; the poll timer runs it on `worker`.
  void exchange();

  // What the provider holds, read under `lock`: for the per-flow path and for tests.
  template <class F>
  auto withLocked(F&& f) {
    std::lock_guard guard(lock_);
    return f(state_, flows_, running_);
  }
  const WebsiteLists* lists() const { return lists_ ? &*lists_ : nullptr; }
  // How many flows are held for their first bytes (tests).
  size_t heldCount() {
    std::lock_guard guard(lock_);
    return held_.entries().size();
  }
  // The queue the poll runs on (a test waits for a poll with sync).
  sim::ne::SerialQueue& worker() const { return *worker_; }

 private:
  using Held = HeldPrefixes<sim::ne::FlowRef>;
  using Guard = std::lock_guard<std::mutex>;

  base::nanoseconds now() const { return environment().clocks.continuousNow(); }

  // The held policy for the flow's owner while it is fresh; takes the lock.
  std::shared_ptr<const FilterPolicy> selectedPolicy(const sim::ne::FilterFlow& flow);
  // The new-flow rule for the flow's facts; may take the lock (isDirectChrome), so never with it held.
  FilterDecision::Start decision(const sim::ne::SocketFlow& flow, FilterTraffic traffic, const WebsiteEngine& engine);
  // Whether the flow comes straight from the browser, remembered per flow; takes the lock.
  bool isDirectChrome(const sim::ne::FilterFlow& flow);

  sim::ne::DataVerdict recheck(const sim::ne::FlowRef& flow, std::span<const uint8_t> bytes,
                               std::optional<Wire::Start> observed);
  sim::ne::DataVerdict recheckLocked(const Guard& guard, const sim::ne::FlowRef& flow, size_t count,
                                     const std::optional<Wire::Start>& observed);
  void expirePrefixes(const Guard& guard);
  sim::ne::DataVerdict finish(const sim::ne::FlowRef& flow, bool outbound);
  static bool skipsNameRecheck(const sim::ne::SocketFlow& flow);
  // Schedules the held-prefix timer once at the earliest held deadline.
  void schedulePrefixTimer(const Guard& guard);

  Options options_;
  std::mutex lock_;  // guards state_, flows_, held_, prefix_timer_, running_
  FilterState state_;
  FlowCache flows_;
  Held held_;
  std::unique_ptr<sim::ne::TimerSource> prefix_timer_;
  std::optional<WebsiteLists> lists_;
  std::shared_ptr<sim::ne::SerialQueue> worker_;
  std::unique_ptr<sim::ne::TimerSource> timer_;  // written by start and stop only, without lock_
  bool running_ = false;
};

// --- The DNS-proxy provider: every start fails with NEDNSProxyErrorDomain code 2.

class TavminDNSProxy final : public sim::ne::DNSProxyProvider {
 public:
  using DNSProxyProvider::DNSProxyProvider;
  void startProxy(const std::optional<std::string>& options, sim::ne::ErrorCompletion completionHandler) override;
  void stopProxy(sim::ne::StopReason reason, std::function<void()> completionHandler) override;
  bool handleNewFlow(const std::shared_ptr<sim::ne::AppProxyFlow>& flow) override;
};

// Registers both providers with the system side under their class names.
void RegisterProviders();

// The process entry: the system side, then the dispatch loop, which never returns.
struct TavminNetworkMain {
  [[noreturn]] static void main();
};

}  // namespace tavmin::extension
