#pragma once
// The enforcement host: the macOS Platform of the engine. One Host lives per run of the engine:
// New builds it (and starts its workers last), Bind ties it to the runtime, Close stops it. Every
// enforcing operation starts with the account check (selectAccount), which pins the managed
// account for the life of the host.
//
// Lock order: webMu before mu. webMu is taken only by website reconciliation and by Close, and
// never while mu is held. Engine-facing operations take mu for their whole duration; a helper
// documented as "mu held" never takes it itself. The hold conditions, the failure episodes and
// the inventory digests carry their own locks and may be used under mu (their commits go through
// the repository's own locks, below all of these). Flags that status reports read without mu are
// atomics. Wake-up queues have one slot and are written without blocking, so a wake-up that finds
// the slot full merges with the pending one.
//
// A website-filter save may outlive Close (its helper is asked to stop, but is not waited for
// beyond 5 s): it touches only the state it co-owns (websites.h), never the host.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/pass.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"
#include "core/engine/capsule.h"
#include "core/engine/daemon.h"
#include "core/engine/holds.h"
#include "core/engine/interfaces.h"
#include "failure/failure.h"
#include "logfmt/logfmt.h"
#include "macagent/app_closing.h"
#include "macagent/evidence.h"
#include "macagent/host_audit.h"
#include "macagent/host_deps.h"
#include "macagent/host_release.h"
#include "macagent/inventory.h"
#include "macagent/identity_cache.h"
#include "macagent/observing.h"
#include "macagent/session_agent.h"
#include "macagent/session_road.h"
#include "macagent/websites.h"
#include "macos/access.h"
#include "macos/network_filter.h"
#include "wire/desired_state.h"

namespace tavmin::core {
class Runtime;
}

namespace tavmin::macagent {

inline const failure::Code ErrUnsupportedPlatform{"unsupported_platform"};

// The marker that the last package installation could not verify the privileged helper.
inline constexpr std::string_view kPackageRecoveryMarker = "package-recovery";

// Whether the marker in directory passes the private-file check.
bool MacPackageRecoveryRequired(const std::string& directory);
// failed: creates the marker (exclusively, 0600; an existing one must be private); else removes it.
// A directory that does not exist is left alone; one that is not private is refused.
base::Error RecordMacPackageVerification(const std::string& directory, bool failed);

// The resource id of an enrollment's access policies: 32 lower-case hex digits.
std::string resourceID(std::string_view enrollment_id);

// A one-slot wake-up queue; a done signal is one that is closed.
using Wake = base::Chan<std::monostate>;
using Done = base::Chan<std::monostate>;
inline void notify(Wake& wake) { wake.TrySend(std::monostate{}); }

// The three conditions the host keeps in step with holds.
struct holdConditions {
  core::Condition helper{"desktop_helper_off", "macos.desktop_helper", "tamper_detected"};
  core::Condition bypass{"protected_bypass", "macos.account", "tamper_detected"};
  core::Condition filter{"enforcement_not_applied", "macos.filter", "enforcement_failed"};
};

inline constexpr std::string_view kAuditSource = "macos.audit";
inline constexpr std::string_view kSessionSource = "macos.session";

class Host;

// What a session agent's disconnect function shares with the host; Close detaches it.
struct sessionAgentLink {
  explicit sessionAgentLink(Host* h) : host(h) {}
  std::mutex mu;  // taken before the host's mu
  Host* host;
};

class Host final : public core::Platform,
                   public core::PackageRecoveryReporter,
                   public core::RuntimeBinder,
                   public core::InstallingReceiver,
                   public core::ApplicationEnforcement,  // applications (host_applications.cpp)
                   public core::InventoryReporter,
                   public core::SessionEnforcement,  // session (host_session.cpp, host_session_agent.cpp)
                   public core::SessionAgentTracker,
                   public core::WebsiteEnforcement,
                   public core::ConditionReporter,  // audit and reports (host_audit.cpp, host_status.cpp)
                   public core::NativeStatusReporter,
                   public core::WebsiteStatusReporter,
                   public core::NativeHealthReporter,
                   public core::LocalStatusReporter {
 public:
  // The daemon's host: the system's own dependencies.
  static base::Result<std::unique_ptr<Host>> New(const base::Context& ctx, core::Repository& repo,
                                                 std::shared_ptr<core::Platform> fallback,
                                                 const std::string& directory, logfmt::Logger logger);
  // The same with the given dependencies (tests hand fakes).
  static base::Result<std::unique_ptr<Host>> New(const base::Context& ctx, core::Repository& repo,
                                                 std::shared_ptr<core::Platform> fallback,
                                                 const std::string& directory, logfmt::Logger logger,
                                                 HostDeps deps);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Stops the workers, waits at most 5 s for website saves, closes the stream and the filter.
  // Idempotent.
  void Close();

  // ---- Platform.
  base::Result<core::IdentityFact> Inspect(const base::Context& ctx, std::string_view login) override;
  base::Result<core::Observation> Sample(const base::Context& ctx) override;
  base::Error Apply(const base::Context& ctx, const core::NativePlan& plan) override;
  base::Result<bool> Settle(const base::Context& ctx, const core::NativePlan& plan) override;
  base::Error Verify(const base::Context& ctx, const core::NativePlan& plan) override;
  base::Result<core::LockSubmit> PrepareLock(const base::Context& ctx) override;
  base::Result<wire::Capabilities> Capabilities(const base::Context& ctx) override;
  base::Result<wire::Inventory> Inventory(const base::Context& ctx, const core::Capsule& capsule) override;

  core::PackageRecoveryReporter* AsPackageRecoveryReporter() override { return this; }
  core::RuntimeBinder* AsRuntimeBinder() override { return this; }
  core::InstallingReceiver* AsInstallingReceiver() override { return this; }
  core::SessionEnforcement* AsSessionEnforcement() override { return this; }
  core::SessionAgentTracker* AsSessionAgentTracker() override { return this; }
  core::WebsiteEnforcement* AsWebsiteEnforcement() override { return this; }

  bool PackageRecoveryRequired() override;
  void Bind(core::Runtime& runtime) override;
  void SetInstalling(std::function<bool()> installing) override;
  base::Error ReconcileSession(const base::Context& ctx, const core::SessionDecision& decision) override;
  std::function<void()> SessionAgentConnected() override;

  // ---- Applications, capabilities and inventory (host_applications.cpp).
  core::ApplicationEnforcement* AsApplicationEnforcement() override { return this; }
  core::InventoryReporter* AsInventoryReporter() override { return this; }
  // One pass of closing blocked applications under mu; appFailed_ says whether it failed.
  void ReconcileApplications(const base::Context& ctx) override;
  // The next Inventory is reported in full.
  void InventoryRequired() override;

  // ---- Website rules (host_websites.cpp): hands the rules to the website worker; never waits.
  void ReconcileWebsites(const base::Context& ctx, const wire::DesiredState& policy) override;

  // ---- Tamper audit and status reports (host_audit.cpp, host_status.cpp). They read the state
  // under mu and never ask the privileged helper.
  core::ConditionReporter* AsConditionReporter() override { return this; }
  core::NativeStatusReporter* AsNativeStatusReporter() override { return this; }
  core::WebsiteStatusReporter* AsWebsiteStatusReporter() override { return this; }
  core::NativeHealthReporter* AsNativeHealthReporter() override { return this; }
  core::LocalStatusReporter* AsLocalStatusReporter() override { return this; }
  // The standing conditions of the stored evidence and the host's holds, and the extra
  // administrators (at most 8).
  core::ActiveConditionReport ActiveConditions(const base::Context& ctx) override;
  // Health "recovery" with the package-recovery marker; enforcement "unverified" unless verified
  // within 10 s (and the session agent is stable); the applications and websites records.
  void UpdateStatus(wire::AgentStatus& status) override;
  wire::WebsiteStatus WebsiteStatus() override;
  std::string NativeHealth() override;
  strictjson::Value LocalStatus() override;

 private:
  // ---- Release (host_release.cpp). A release host is built by its own constructor with only the
  // identity platform, the repository, the privileged access client, the clock and the
  // enrollment's resource id: no workers run on it and it is dropped after use.
  friend class releaseHost;
  struct releaseTag {};
  Host(releaseTag, core::Repository& repo, std::shared_ptr<core::Platform> identity,
       std::unique_ptr<AccessPort> access, base::Clock& clock, logfmt::Logger logger);
  // Takes mu throughout. report delivers the uninstallation while the denial still stands.
  base::Error release(const base::Context& ctx, cleanupAction action,
                      const std::function<void(const base::Context&, core::Repository&)>& report);
  // Takes mu: a prepared cleanup left no restriction on the selected account.
  base::Error VerifyCleanup(const base::Context& ctx);
  // mu held: account = the selected login, when it is still the identity the record names; with
  // standardOrProtected, only a standard or protected account.
  base::Error releaseAccount(const base::Context& ctx, const core::Capsule& snapshot, bool standardOrProtected);

  // Tests and benchmarks reach the internals through them.
  friend struct HostProbe;
  friend struct AppsProbe;
  friend struct WebsiteProbe;

  Host(core::Repository& repo, std::shared_ptr<core::Platform> fallback, std::string directory,
       logfmt::Logger logger, HostDeps& deps);

  using guard = std::lock_guard<std::mutex>;

  // ---- Identity and account selection (mu held).
  base::Result<core::IdentityFact> inspect(const base::Context& ctx, std::string_view name, base::nanoseconds maxAge);
  base::Error selectAccount(const base::Context& ctx, base::nanoseconds maxAge);
  base::Error selected(const base::Context& ctx) { return selectAccount(ctx, base::nanoseconds{0}); }
  base::Error ready(const base::Context& ctx);
  base::Error quiescent(const base::Context& ctx);
  void invalidateEvidence();
  base::Error enforcePackageRecovery(const base::Context& ctx);
  // Whether the package-recovery marker is there (not yet verified), looked at once a pass.
  bool recoveryMarker();
  base::nanoseconds directoryAge(base::nanoseconds base) const;

  // ---- Shared helpers.
  holdConditions& conditions() { return holds_; }
  void seedHolds();
  struct listedResult {
    bool listed = false;  // the condition counts as active
    base::Error err;      // the hold's commit failed (logged)
  };
  listedResult observeHold(const base::Context& ctx, core::Condition& condition, bool observed);
  bool syncHold(const base::Context& ctx, core::Condition& condition);
  core::FailureEpisode::PersistResult holdEpisode(const base::Context& ctx, core::FailureEpisode& episode,
                                                  std::string_view source, base::Time now);
  void holdFailed(const base::Context& ctx, std::string_view source, const base::Error& err) const;
  bool observeHelper(const base::Context& ctx);
  base::Error detect(const base::Context& ctx, std::string_view kind, std::string_view code, base::Time now);

  // ---- Usage sampling (mu held).
  base::Error drain();
  DrainHooks drainHooks();
  void requestFilterAudit();
  void requestAudit();

  // ---- Session enforcement (host_session.cpp, host_session_agent.cpp).
  friend class hostSessionPorts;
  friend class hostAgentPorts;
  friend struct SessionProbe;
  // One access request, its reply checked (mu held); also for release and cleanup.
  Performed perform(const base::Context& ctx, std::string_view operation, int64_t release);
  // The session agent's supervision (mu held): the observer's view of the console, the selected
  // account's graphical session (unknown without one), the derived conditions, the sample's request.
  ConsoleView consoleView() const;
  std::optional<std::string> currentGUISession() const;
  bool sessionAgentAbsent() const;
  bool sessionAgentMissing() const;
  bool sessionAgentUnstable() const;
  bool helperOff();
  void requestSessionAgent();
  // Disconnect functions called after Close change nothing (Close calls it, without mu).
  void detachSessionAgents();

  // ---- Workers, each on its own thread with the workers' context; each closes its done signal.
  void websiteWorker(const base::Context& ctx);
  void firefoxWorker(const base::Context& ctx);
  void auditWorker(const base::Context& ctx);
  void sessionAgentWorker(const base::Context& ctx);

  // ---- Tamper audit (host_audit.cpp) and status reports (host_status.cpp).
  friend struct AuditProbe;
  friend struct StatusProbe;
  // Enforcement counts as verified this long after Verify; the applications check and the last
  // sample count as current this long.
  static constexpr nanoseconds kVerifiedFor = std::chrono::seconds(10);
  static constexpr nanoseconds kApplicationsFor = std::chrono::seconds(5);
  static constexpr nanoseconds kSampleFresh = std::chrono::seconds(5);
  // A verification from the idle fast path counts from its last full check. The pass after the
  // fast path's last answer comes a tick (1 s) later, or later still on a busy machine (a step
  // behind its commits or starved of CPU): the window leaves that pass a few seconds to repeat the
  // check, so that a late tick does not turn enforcement "unverified".
  static_assert(kVerifiedFor - kIdleFastPath >= std::chrono::seconds(4));
  auditSources auditSourcesOf(const AuditSystem& system);
  // Runs attempt until ctx ends: after a failure auditFailed and the audit's failure episode,
  // then the back-off (1 s doubling to 60 s); after a success 60 s. wait answers false once ctx
  // ended.
  void auditLoop(const base::Context& ctx, const std::function<base::Error(const base::Context&)>& attempt,
                 const std::function<bool(const base::Context&, nanoseconds)>& wait);
  // 1 s whatever happens, then the rest of delay unless auditChanges wakes it; false once ctx ended.
  bool waitAudit(const base::Context& ctx, nanoseconds delay);
  base::Error auditOnce(const base::Context& ctx, auditSources& sources);
  // The application and filter part of an audit; previous becomes what it stored.
  base::Error auditProtection(const base::Context& ctx, evidence& previous, auditSources& sources);
  // The filter probe's failure streak; now on the monotonic clock.
  base::Error observeFilterProbe(const base::Context& ctx, auditSources& sources, bool failed, nanoseconds now);
  // mu held.
  bool enforcementVerified(const base::Time& now) const;
  bool websitesVerified();
  wire::WebsiteStatus websiteStatus(const wire::Instant& at);

  // ---- Website rules and Firefox (host_websites.cpp, host_firefox.cpp).
  // The website filter's configure callback.
  base::Error configureWebsites(const base::Context& ctx, bool enable);
  // What the website side asks of the host; each callback takes mu.
  WebsiteHost websiteHost();
  base::Error websiteQuiescent(const base::Context& ctx);
  bool approvalOverdue(const core::Capsule& snapshot);
  // mu held.
  bool firefoxSelectionCurrent();
  void firefoxPass(const base::Context& ctx);

  // ---- The record.
  std::shared_ptr<core::Platform> fallback_;  // fixed: Inspect, base capabilities and inventory
  logfmt::Logger logger_;                     // fixed
  core::Repository& repo_;                    // fixed
  const std::string stateDirectory_;          // fixed
  base::PassMemo<bool> recoveryMarker_;       // its own lock: the marker's presence in this pass
  base::Clock* const clock_;                  // fixed
  std::function<base::Result<core::SessionDecision>(const base::Context&)> decision_;  // mu
  std::unique_ptr<AccessPort> access_;     // fixed

  std::mutex webMu_;
  std::unique_ptr<Done> websiteDone_;

  std::function<base::Time()> now_;            // fixed: wall clock
  std::function<uint64_t()> continuous_;       // fixed: continuous clock, ms
  IdentityCache inspected_;                    // mu: inspectedLogin and inspected
  std::mutex mu_;
  std::function<bool(std::string_view)> sshDenied_;  // fixed
  base::Time idleAccessAt_;                    // mu
  wire::Counter idleAccessRevision_ = 0;       // mu
  macos::Account account_;                     // mu: empty record name = none selected yet
  std::string accountText_;                    // mu: the identity text account_ was decoded from
  std::string resource_;                       // mu
  std::string resourceOf_;                     // mu: the enrollment resource_ names; empty until selected
  Observing observing_;                        // mu: stream, observerFresh, directoryEvents, meter
  DrainHooks drainHooks_;                      // fixed: what draining asks of the host
  std::function<base::Result<macos::InputIdle>()> idle_;                // fixed
  std::function<base::Result<macos::Graphical>(uint32_t)> graphical_;   // fixed
  std::function<base::Result<std::unique_ptr<macos::ObserverStream>>(const base::Context&, const macos::Account&)>
      startObserver_;                          // fixed
  std::string remote_;                         // mu
  std::function<std::string()> zone_;          // fixed
  std::string lastZone_;                       // mu
  base::Time lastWall_;                        // mu
  uint64_t lastContinuous_ = 0;                // mu
  std::map<std::string, bool, std::less<>> detected_;  // mu
  std::function<base::Error(const base::Context&, std::string_view name)> notice_;  // fixed
  base::Time verifiedAt_;                      // mu
  base::CancelFunc cancel_;                    // fixed
  std::unique_ptr<Done> auditDone_;
  std::unique_ptr<base::Signal> auditChanges_;  // one slot
  std::optional<AuditSystem> auditSystem_;     // fixed; none: the audit worker only waits
  std::atomic<bool> filterAuditPending_{false};
  std::atomic<std::shared_ptr<const std::function<bool()>>> installing_;
  std::atomic<bool> websiteProbeFailed_{false};
  std::shared_ptr<macos::NetworkFilter> web_;  // fixed; none without a website filter
  std::function<macos::FirefoxOutcome(const base::Context&, const std::optional<macos::Account>&)>
      firefoxPolicy_;                          // fixed
  bool firefoxFailed_ = false;                 // mu
  bool firefoxRestoreFailed_ = false;          // mu
  std::unique_ptr<Wake> firefoxWake_;          // none without a website filter
  std::unique_ptr<Done> firefoxDone_;
  bool firefoxSelected_ = false;               // mu
  uint64_t firefoxGeneration_ = 0;             // mu
  base::Context background_;                   // fixed: the workers' context
  base::Time appEvidence_;                     // mu
  bool appFailed_ = false;                     // mu
  // ---- Applications and inventory (host_applications.cpp).
  void bindApplications(HostDeps& deps);
  base::Error reconcileApps(const base::Context& ctx);  // mu held
  std::unique_ptr<applications::Provider> apps_;  // fixed: the selected account's provider
  appClosing closing_;                          // mu: pending closes, at most 128
  inventoryReports inventory_;                  // own lock
  std::function<base::Result<std::vector<wire::InventoryApplication>>(const base::Context&)> installed_;  // fixed
  std::function<base::Result<std::string>(std::string_view)> sysctl_;  // fixed: the system's versions
  bool webFailed_ = false;                     // mu

  // ---- Website rules: the website access client, the plan queue, webError, the approval and the
  // filter save with the function values behind them (websites.h). Always present once New ran.
  std::unique_ptr<Websites> websites_;

  // Session-agent supervision.
  std::unique_ptr<Wake> sessionAgentWake_;     // capacity 1
  std::unique_ptr<Done> sessionAgentDone_;
  SessionAgentSupervision sessionAgent_;       // mu: peers, runs, reloads, absence, returns, off flag
  // Shared with every disconnect function handed out.
  std::shared_ptr<sessionAgentLink> sessionAgentLink_ = std::make_shared<sessionAgentLink>(this);
  std::function<std::optional<std::string>(uint32_t)> guiSession_;  // fixed
  std::function<base::Error(const base::Context&, uint32_t)> loadSessionAgent_;  // fixed

  holdConditions holds_;                       // own locks
  std::function<void()> wake_;                 // mu: the runtime's Wake
  bool auditFailed_ = true;                    // mu
  bool auditIncomplete_ = false;               // mu
  core::FailureEpisode auditFailure_;          // own lock
  core::FailureEpisode sessionFailure_;        // own lock
  std::function<base::Error(const base::Context&, uint32_t)> lockScreen_;  // fixed
  bool protected_ = false;                     // mu

  // The workers, joined by Close.
  std::jthread websiteThread_, firefoxThread_, auditThread_, sessionAgentThread_;
  bool workersStarted_ = false;
  std::once_flag closed_;
};

}  // namespace tavmin::macagent
