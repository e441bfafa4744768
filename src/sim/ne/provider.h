#pragma once
// The network-extension provider API of the platform: flows as the system describes them, the
// verdicts a provider answers, filter settings, and the two provider base classes. The system's
// side of these calls is FilterHarness (harness.h): tests and the flow hook play it in-process,
// and the extension process's system side (system.h) drives it from the shared configuration.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/ne/bundle.h"
#include "sim/ne/dispatch.h"

namespace tavmin::sim::ne {

// An error handed to a completion handler: a domain and a code within it.
struct Error {
  std::string domain;
  int64_t code = 0;
  friend bool operator==(const Error&, const Error&) = default;
};
using ErrorCompletion = std::function<void(std::optional<Error>)>;

inline constexpr std::string_view kFilterErrorDomain = "NEFilterErrorDomain";
inline constexpr std::string_view kDNSProxyErrorDomain = "NEDNSProxyErrorDomain";

using UUID = std::array<uint8_t, 16>;

// Directions keep the platform's numbers.
enum class FlowDirection : int { kAny = 0, kInbound = 1, kOutbound = 2 };

// The host of a host-and-port endpoint. name is the name for kName, the address's 4 or 16 bytes
// for kIPv4 and kIPv6, anything for kOther.
struct Host {
  enum class Kind { kName, kIPv4, kIPv6, kOther };
  Kind kind = Kind::kName;
  std::string value;
  // The name, or the address's standard text form; nullopt for another kind of host or an
  // address of the wrong length.
  std::optional<std::string> text() const;
  friend bool operator==(const Host&, const Host&) = default;
};

// A network endpoint: host and port, or another kind (a service, an address of another family)
// that has neither.
struct Endpoint {
  enum class Kind { kHostPort, kOther };
  Kind kind = Kind::kHostPort;
  Host host;
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

class SocketFlow;

// A flow as the system hands it to a filter. Audit tokens are the system's bytes: 32 of them for
// a well-formed token, though a provider must cope with any other length.
class FilterFlow {
 public:
  FilterFlow() = default;
  FilterFlow(const FilterFlow&) = default;
  FilterFlow& operator=(const FilterFlow&) = default;
  virtual ~FilterFlow() = default;

  UUID identifier{};
  FlowDirection direction = FlowDirection::kOutbound;
  std::optional<std::string> sourceAppAuditToken;
  std::optional<std::string> sourceProcessAuditToken;

  // The socket flow this is, or null.
  virtual const SocketFlow* socketFlow() const { return nullptr; }
};

class SocketFlow final : public FilterFlow {
 public:
  int socketProtocol = 6;  // IPPROTO_*
  std::optional<Endpoint> remoteFlowEndpoint;
  std::optional<std::string> remoteHostname;

  const SocketFlow* socketFlow() const override { return this; }
};

using FlowRef = std::shared_ptr<const FilterFlow>;

class NewFlowVerdict {
 public:
  enum class Kind { kAllow, kDrop, kFilterData };
  static NewFlowVerdict allow() { return NewFlowVerdict(Kind::kAllow); }
  static NewFlowVerdict drop() { return NewFlowVerdict(Kind::kDrop); }
  static NewFlowVerdict filterData(bool filterInbound, uint64_t peekInboundBytes, bool filterOutbound,
                                   uint64_t peekOutboundBytes);

  Kind kind() const { return kind_; }
  bool filterInbound() const { return filter_in_; }
  uint64_t peekInboundBytes() const { return peek_in_; }
  bool filterOutbound() const { return filter_out_; }
  uint64_t peekOutboundBytes() const { return peek_out_; }
  std::string text() const;
  friend bool operator==(const NewFlowVerdict&, const NewFlowVerdict&) = default;

 private:
  explicit NewFlowVerdict(Kind kind) : kind_(kind) {}
  Kind kind_;
  bool filter_in_ = false;
  uint64_t peek_in_ = 0;
  bool filter_out_ = false;
  uint64_t peek_out_ = 0;
};

// allow: the rest of the direction passes unseen; drop: the flow is closed; passPeek(p, k): the p
// bytes just delivered pass and the next k bytes are delivered for judgement. passPeek(0, n) holds
// the chunk: nothing passes and the direction is delivered again from the same offset once n
// bytes are there.
class DataVerdict {
 public:
  enum class Kind { kAllow, kDrop, kPassPeek };
  static DataVerdict allow() { return DataVerdict(Kind::kAllow, 0, 0); }
  static DataVerdict drop() { return DataVerdict(Kind::kDrop, 0, 0); }
  static DataVerdict passPeek(uint64_t passBytes, uint64_t peekBytes) {
    return DataVerdict(Kind::kPassPeek, passBytes, peekBytes);
  }

  Kind kind() const { return kind_; }
  uint64_t passBytes() const { return pass_; }
  uint64_t peekBytes() const { return peek_; }
  std::string text() const;
  friend bool operator==(const DataVerdict&, const DataVerdict&) = default;

 private:
  DataVerdict(Kind kind, uint64_t pass, uint64_t peek) : kind_(kind), pass_(pass), peek_(peek) {}
  Kind kind_;
  uint64_t pass_;
  uint64_t peek_;
};

// Actions keep the platform's numbers.
enum class FilterAction : int { kInvalid = 0, kAllow = 1, kDrop = 2, kRemediate = 3, kFilterData = 4 };

// A rule sending the flows that match a network rule to an action; the network rule is kept as
// text, which nothing here interprets.
struct FilterRule {
  std::string networkRule;
  FilterAction action = FilterAction::kFilterData;
  friend bool operator==(const FilterRule&, const FilterRule&) = default;
};

struct FilterSettings {
  FilterSettings(std::vector<FilterRule> with_rules, FilterAction default_action)
      : rules(std::move(with_rules)), defaultAction(default_action) {}
  std::vector<FilterRule> rules;
  FilterAction defaultAction;
  friend bool operator==(const FilterSettings&, const FilterSettings&) = default;
};

// Reasons keep the platform's numbers; providers here do not examine them.
enum class StopReason : int {
  kNone = 0,
  kUserInitiated = 1,
  kProviderDisabled = 5,
  kConfigurationDisabled = 9,
  kConfigurationRemoved = 10,
};

// What a provider is built with: its clocks and the bundle it is loaded from.
struct Environment {
  Clocks clocks;
  Bundle bundle;
};

class FilterDataProvider;

// What the system does for a filter provider; FilterHarness implements it.
class FilterSystem {
 public:
  virtual ~FilterSystem() = default;
  virtual void applySettings(const FilterDataProvider& provider, std::optional<FilterSettings> settings,
                             ErrorCompletion completion) = 0;
  virtual void updateFlow(const FilterDataProvider& provider, const FlowRef& flow, DataVerdict verdict,
                          FlowDirection direction) = 0;
};

// A content-filter data provider. The system owns it through a shared_ptr, so a provider can hand
// weak references of itself to its timers and completions (weak_from_this). The system calls the
// callbacks from its own threads, possibly at the same time.
class FilterDataProvider : public std::enable_shared_from_this<FilterDataProvider> {
 public:
  explicit FilterDataProvider(const Environment& environment) : environment_(environment) {}
  FilterDataProvider(const FilterDataProvider&) = delete;
  FilterDataProvider& operator=(const FilterDataProvider&) = delete;
  virtual ~FilterDataProvider() = default;

  virtual void startFilter(ErrorCompletion completionHandler) = 0;
  virtual void stopFilter(StopReason reason, std::function<void()> completionHandler) = 0;
  virtual NewFlowVerdict handleNewFlow(const FlowRef& flow) = 0;
  virtual DataVerdict handleInboundDataFromFlow(const FlowRef& flow, uint64_t readBytesStartOffset,
                                                std::span<const uint8_t> readBytes) = 0;
  virtual DataVerdict handleOutboundDataFromFlow(const FlowRef& flow, uint64_t readBytesStartOffset,
                                                 std::span<const uint8_t> readBytes) = 0;
  virtual DataVerdict handleInboundDataCompleteForFlow(const FlowRef& flow) = 0;
  virtual DataVerdict handleOutboundDataCompleteForFlow(const FlowRef& flow) = 0;

  const Environment& environment() const { return environment_; }

 protected:
  // Submits settings (nullopt removes them); the completion comes later, on a system thread.
  // Once the system has begun to end, a submission gets no answer and updates are dropped.
  void applySettings(std::optional<FilterSettings> settings, ErrorCompletion completionHandler);
  // A verdict for a flow whose direction waits on a pass-and-peek(0, n): allow, drop, or a
  // pass-and-peek counted from the offset it waits at. The system acts on it later; it never
  // calls back into the provider from here, so the caller may hold its own lock.
  void updateFlow(const FlowRef& flow, DataVerdict verdict, FlowDirection direction);

 private:
  friend class FilterHarness;
  Environment environment_;
  std::shared_ptr<FilterSystem> system_;  // set by the system before the first call
};

// A flow handed to a DNS proxy. The proxy here takes none, so nothing about it is described.
class AppProxyFlow {
 public:
  virtual ~AppProxyFlow() = default;
};

class DNSProxyProvider : public std::enable_shared_from_this<DNSProxyProvider> {
 public:
  explicit DNSProxyProvider(const Environment& environment) : environment_(environment) {}
  DNSProxyProvider(const DNSProxyProvider&) = delete;
  DNSProxyProvider& operator=(const DNSProxyProvider&) = delete;
  virtual ~DNSProxyProvider() = default;

  // options: the configuration's provider options, which the system here never sets.
  virtual void startProxy(const std::optional<std::string>& options, ErrorCompletion completionHandler) = 0;
  virtual void stopProxy(StopReason reason, std::function<void()> completionHandler) = 0;
  // True when the provider takes the flow over.
  virtual bool handleNewFlow(const std::shared_ptr<AppProxyFlow>& flow) = 0;

  const Environment& environment() const { return environment_; }

 private:
  Environment environment_;
};

using FilterFactory = std::function<std::shared_ptr<FilterDataProvider>(const Environment&)>;
using DNSProxyFactory = std::function<std::shared_ptr<DNSProxyProvider>(const Environment&)>;

}  // namespace tavmin::sim::ne
