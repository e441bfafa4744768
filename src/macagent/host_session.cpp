// The host's session enforcement: the session road under mu with its failure episode, the native
// plan's Apply, Settle and Verify, and the screen lock that PrepareLock hands the engine.

#include <chrono>

#include "macagent/host.h"
#include "macagent/session_road.h"

namespace tavmin::macagent {

using namespace std::chrono_literals;

// The session road's view of the host, made for one call with mu held.
class hostSessionPorts final : public SessionPorts {
 public:
  explicit hostSessionPorts(Host& host) : h_(host) {}

  base::Time now() override { return h_.now_(); }
  void drainObserver() override { (void)h_.drain(); }
  bool packageRecoveryRequired() override { return h_.PackageRecoveryRequired(); }
  base::Error enforcePackageRecovery(const base::Context& ctx) override { return h_.enforcePackageRecovery(ctx); }
  base::Error selectAccount(const base::Context& ctx, nanoseconds maxAge) override {
    return h_.selectAccount(ctx, maxAge);
  }
  bool directoryEvents() override { return h_.observing_.directoryEvents; }
  base::Error quiescent(const base::Context& ctx) override { return h_.quiescent(ctx); }
  bool hasSSHCheck() override { return static_cast<bool>(h_.sshDenied_); }
  bool sshDenied(std::string_view name) override { return h_.sshDenied_(name); }
  base::Result<macos::AccessState> access(const base::Context& ctx, std::string_view callID,
                                          macos::AccessRequest request) override {
    return h_.access_->Perform(ctx, callID, std::move(request));
  }
  const macos::Account& account() override { return h_.account_; }
  const std::string& resource() override { return h_.resource_; }
  base::Time& idleAccessAt() override { return h_.idleAccessAt_; }
  wire::Counter& idleAccessRevision() override { return h_.idleAccessRevision_; }

 private:
  Host& h_;
};

Performed Host::perform(const base::Context& ctx, std::string_view operation, int64_t release) {
  hostSessionPorts ports(*this);
  return macagent::perform(ctx, ports, operation, release);
}

base::Error Host::ReconcileSession(const base::Context& ctx, const core::SessionDecision& decision) {
  guard held(mu_);
  hostSessionPorts ports(*this);
  base::Error err = reconcileSessionRoad(ctx, ports, decision);
  const base::Time now = now_();
  if (!err) {
    sessionFailure_.Succeed(now);
  } else if (!failure::Is(err, macos::ErrProtected) && !ctx.Done()) {
    verifiedAt_ = base::Time();
    sessionFailure_.Fail(now);
  }
  core::FailureEpisode::PersistResult persisted = holdEpisode(ctx, sessionFailure_, kSessionSource, now);
  if (persisted.err) return base::Join({err, persisted.err});
  return err;
}

base::Error Host::Apply(const base::Context& ctx, const core::NativePlan&) {
  guard held(mu_);
  idleAccessAt_ = base::Time();
  if (PackageRecoveryRequired()) return macos::ErrPrivileged.error();
  return ready(ctx);
}

base::Result<bool> Host::Settle(const base::Context& ctx, const core::NativePlan&) { return access_->Quiescent(ctx); }

base::Error Host::Verify(const base::Context& ctx, const core::NativePlan& plan) {
  std::function<base::Result<core::SessionDecision>(const base::Context&)> decide;
  {
    guard held(mu_);
    decide = decision_;
  }
  // The engine's decision is asked without mu: the engine takes its own lock for it.
  if (!decide) return ErrSessionAuthority.error();
  base::Result<core::SessionDecision> decision = decide(ctx);
  if (!decision.ok()) return decision.error();

  guard held(mu_);
  verifiedAt_ = base::Time();
  if (decision->package_recovery || PackageRecoveryRequired()) return macos::ErrPrivileged.error();
  if (decision->status.state == "unknown") return ErrDecisionUnknown;
  hostSessionPorts ports(*this);
  base::Error err = reconcileSessionRoad(ctx, ports, *decision);
  if (!err) err = selectAccount(ctx, directoryAge(5s));
  const base::Time now = now_();
  if (!err) {
    verifiedAt_ = idleAccessAt_.IsZero() || observing_.directoryEvents ? now : idleAccessAt_;
    detected_.erase("policy_not_taken");
    return {};
  }
  // One detection per failure streak: the code stays recorded until a verification succeeds.
  if (!ctx.Done() && plan.desired.revision > 0) {
    if (base::Error recorded = detect(ctx, "enforcement_failed", "policy_not_taken", now)) return recorded;
  }
  return err;
}

base::Result<core::LockSubmit> Host::PrepareLock(const base::Context& ctx) {
  guard held(mu_);
  if (PackageRecoveryRequired()) return macos::ErrPrivileged.error();
  if (base::Error err = ready(ctx)) return err;
  if (!lockScreen_ || !graphical_) return core::ErrUnsupportedNative();
  const uint32_t uid = account_.uid;
  // The submission runs inside a commit without mu: it touches only what it captured and the
  // failure episode, which has its own lock.
  return core::LockSubmit([uid, lock = lockScreen_, graphical = graphical_, now = now_,
                           episode = &sessionFailure_](const base::Context& c) -> base::Error {
    base::Error err;
    base::Result<macos::Graphical> facts = graphical(uid);
    if (!facts.ok() || !facts->OnConsole) {
      err = ErrSessionUnavailable.error();
    } else {
      err = lock(c, uid);
    }
    if (err) {
      episode->Fail(now());
    } else {
      episode->Succeed(now());
    }
    return err;
  });
}

}  // namespace tavmin::macagent
