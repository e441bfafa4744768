/*
 * Plays the platform for tests: stored values and scripted handlers decide the answers, and
 * platform operations are tallied by name. Setters replace state under one mutex. An operation
 * counts itself first, then either copies a stored value under that mutex or copies the handler
 * out and calls it after release, so a handler may call back into the fake. Optional interfaces
 * are reached through the As accessors, which give the fake itself or null according to the flags
 * set by Offer.
 */
#include "testing/fake_platform.h"

#include <utility>

namespace tavmin::testing {

// Starts with a default-built value rather than an error, so Capabilities succeeds before a test
// has set anything.
FakePlatform::FakePlatform() : capabilities_(wire::Capabilities{}) {}

void FakePlatform::Offer(Optional op, bool offered) {
  std::lock_guard lock(mu_);
  offered_[op] = offered;
}

void FakePlatform::OfferAll() {
  // The runtime binder, installing receiver and session agent tracker are not in this list; a test
  // turns those on with Offer. Each flag is set under its own lock, so another thread can see some
  // of them on before the rest.
  for (Optional op : {Optional::kPackageRecovery, Optional::kWebsiteStatus, Optional::kNativeHealth,
                      Optional::kNativeStatus, Optional::kConditions, Optional::kInventory,
                      Optional::kSessionEnforcement, Optional::kApplicationEnforcement,
                      Optional::kWebsiteEnforcement, Optional::kLocalStatus}) {
    Offer(op, true);
  }
}

bool FakePlatform::offers(Optional op) const {
  std::lock_guard lock(mu_);
  auto it = offered_.find(op);
  // An operation that was never mentioned to Offer counts as not offered.
  return it != offered_.end() && it->second;
}

// Takes mu_ itself, which is why operations call it before their own lock; with a plain mutex,
// calling it while holding the lock would deadlock.
void FakePlatform::count(std::string_view op) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  // The owning key string is built only for a name's first call; after three calls to Apply the
  // entry "Apply" holds 3.
  if (it == calls_.end()) it = calls_.emplace(std::string(op), 0).first;
  ++it->second;
}

int FakePlatform::Calls(std::string_view op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  // A name that was never counted reads as 0, and asking does not insert it.
  return it == calls_.end() ? 0 : it->second;
}

std::optional<core::NativePlan> FakePlatform::LastApplied() const {
  std::lock_guard lock(mu_);
  return last_applied_;
}

// ---- Scripting.

void FakePlatform::OnApply(PlanHandler handler) {
  std::lock_guard lock(mu_);
  apply_ = std::move(handler);
}

void FakePlatform::OnSettle(SettleHandler handler) {
  std::lock_guard lock(mu_);
  settle_ = std::move(handler);
}

void FakePlatform::OnVerify(PlanHandler handler) {
  std::lock_guard lock(mu_);
  verify_ = std::move(handler);
}

void FakePlatform::SetNativeError(base::Error err) {
  // An empty error puts all three operations back to their default success. Either way, handlers
  // set earlier with OnApply, OnSettle or OnVerify are replaced, so a test that mixes the two must
  // set its own handler afterwards.
  if (!err) {
    OnApply(nullptr);
    OnSettle(nullptr);
    OnVerify(nullptr);
    return;
  }
  // Each lambda holds its own copy of err, so the same failure comes back on every call until the
  // handlers are replaced.
  OnApply([err](const base::Context&, const core::NativePlan&) { return err; });
  OnSettle([err](const base::Context&, const core::NativePlan&) -> base::Result<bool> { return err; });
  OnVerify([err](const base::Context&, const core::NativePlan&) { return err; });
}

void FakePlatform::SetIdentity(const std::string& login, core::IdentityFact fact) {
  std::lock_guard lock(mu_);
  // A second call for the same login replaces its fact. The table is consulted only while no
  // OnInspect handler is set.
  identities_[login] = std::move(fact);
}

void FakePlatform::OnInspect(InspectHandler handler) {
  std::lock_guard lock(mu_);
  inspect_ = std::move(handler);
}

void FakePlatform::SetSample(base::Result<core::Observation> sample) {
  // A fixed sample is stored as a handler, so it and OnSample share one slot and the later call
  // wins. The result may hold an error, and repeated samples return the same answer.
  OnSample([sample = std::move(sample)](const base::Context&) { return sample; });
}

void FakePlatform::OnSample(SampleHandler handler) {
  std::lock_guard lock(mu_);
  sample_ = std::move(handler);
}

void FakePlatform::SetCapabilities(base::Result<wire::Capabilities> capabilities) {
  std::lock_guard lock(mu_);
  capabilities_ = std::move(capabilities);
}

void FakePlatform::SetInventory(wire::Inventory inventory) {
  std::lock_guard lock(mu_);
  // Storing an inventory does not make it due for delivery; Inventory hands it out only when
  // InventoryRequired has raised the flag.
  inventory_ = std::move(inventory);
}

void FakePlatform::SetInventoryError(base::Error err) {
  std::lock_guard lock(mu_);
  // Setting an empty error lifts the failure again.
  inventory_error_ = std::move(err);
}

void FakePlatform::SetPrepareLockError(base::Error err) {
  std::lock_guard lock(mu_);
  prepare_lock_error_ = std::move(err);
}

void FakePlatform::OnLock(LockHandler handler) {
  std::lock_guard lock(mu_);
  lock_ = std::move(handler);
}

void FakePlatform::SetPackageRecovery(bool required) {
  std::lock_guard lock(mu_);
  package_recovery_ = required;
}

void FakePlatform::SetWebsiteStatus(wire::WebsiteStatus status) {
  std::lock_guard lock(mu_);
  website_status_ = std::move(status);
}

void FakePlatform::SetNativeHealth(std::string health) {
  std::lock_guard lock(mu_);
  native_health_ = std::move(health);
}

void FakePlatform::SetLocalStatus(strictjson::Value status) {
  std::lock_guard lock(mu_);
  local_status_ = std::move(status);
}

void FakePlatform::OnUpdateStatus(StatusHandler handler) {
  std::lock_guard lock(mu_);
  update_status_ = std::move(handler);
}

void FakePlatform::SetConditions(core::ActiveConditionReport report) {
  std::lock_guard lock(mu_);
  conditions_ = std::move(report);
}

void FakePlatform::OnReconcileSession(SessionHandler handler) {
  std::lock_guard lock(mu_);
  reconcile_session_ = std::move(handler);
}

void FakePlatform::OnReconcileWebsites(WebsitesHandler handler) {
  std::lock_guard lock(mu_);
  reconcile_websites_ = std::move(handler);
}

// ---- Platform.

base::Error FakePlatform::Apply(const base::Context& ctx, const core::NativePlan& plan) {
  count("Apply");
  PlanHandler handler;
  {
    std::lock_guard lock(mu_);
    // The plan is recorded before the handler decides, so LastApplied shows it even when Apply
    // returns an error.
    last_applied_ = plan;
    handler = apply_;
  }
  return handler ? handler(ctx, plan) : base::Error();
}

base::Result<bool> FakePlatform::Settle(const base::Context& ctx, const core::NativePlan& plan) {
  count("Settle");
  SettleHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = settle_;
  }
  if (handler) return handler(ctx, plan);
  // With no handler, a plan counts as settled on the first call.
  return true;
}

base::Error FakePlatform::Verify(const base::Context& ctx, const core::NativePlan& plan) {
  count("Verify");
  PlanHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = verify_;
  }
  return handler ? handler(ctx, plan) : base::Error();
}

base::Result<core::IdentityFact> FakePlatform::Inspect(const base::Context& ctx, std::string_view login) {
  count("Inspect");
  InspectHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = inspect_;
    // The table lookup stays under the lock, since SetIdentity may change the map from another
    // thread. An unknown login is an error, not an empty fact.
    if (!handler) {
      auto it = identities_.find(login);
      if (it != identities_.end()) return it->second;
      return base::New("no such login: " + std::string(login));
    }
  }
  return handler(ctx, login);
}

base::Result<wire::Capabilities> FakePlatform::Capabilities(const base::Context&) {
  count("Capabilities");
  std::lock_guard lock(mu_);
  return capabilities_;
}

base::Result<wire::Inventory> FakePlatform::Inventory(const base::Context&, const core::Capsule&) {
  count("Inventory");
  std::lock_guard lock(mu_);
  // The error is checked before the flag is touched, so a failed call leaves a pending request for
  // the next one.
  if (inventory_error_) return inventory_error_;
  // Reads and clears the flag in one step. After one InventoryRequired, the first call returns the
  // inventory and the second reports it unchanged.
  if (!std::exchange(inventory_required_, false)) return core::ErrInventoryUnchanged();
  return inventory_;
}

base::Result<core::LockSubmit> FakePlatform::PrepareLock(const base::Context&) {
  count("PrepareLock");
  {
    std::lock_guard lock(mu_);
    if (prepare_lock_error_) return prepare_lock_error_;
  }
  // Preparing and submitting are counted apart, so a test can tell a lock that was only prepared
  // from one carried out. The callable keeps a pointer to this fake, which must outlive it.
  return core::LockSubmit([this](const base::Context& ctx) -> base::Error {
    count("LockSubmit");
    LockHandler handler;
    {
      std::lock_guard lock(mu_);
      // The handler is looked up at submit time, so one set with OnLock after PrepareLock still
      // takes effect.
      handler = lock_;
    }
    return handler ? handler(ctx) : base::Error();
  });
}

base::Result<core::Observation> FakePlatform::Sample(const base::Context& ctx) {
  count("Sample");
  SampleHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = sample_;
  }
  if (handler) return handler(ctx);
  // Unlike Apply or Verify, sampling has no default success: a test must give a sample or a
  // handler first.
  return base::New("no sample");
}

// ---- Optional operations.

core::PackageRecoveryReporter* FakePlatform::AsPackageRecoveryReporter() {
  // The flag is read on each call, but the pointer is the fake itself, so one obtained earlier
  // still works after the offer is withdrawn. The accessors below follow the same pattern and are
  // not counted.
  return offers(Optional::kPackageRecovery) ? this : nullptr;
}
core::WebsiteStatusReporter* FakePlatform::AsWebsiteStatusReporter() {
  return offers(Optional::kWebsiteStatus) ? this : nullptr;
}
core::NativeHealthReporter* FakePlatform::AsNativeHealthReporter() {
  return offers(Optional::kNativeHealth) ? this : nullptr;
}
core::NativeStatusReporter* FakePlatform::AsNativeStatusReporter() {
  return offers(Optional::kNativeStatus) ? this : nullptr;
}
core::ConditionReporter* FakePlatform::AsConditionReporter() {
  return offers(Optional::kConditions) ? this : nullptr;
}
core::InventoryReporter* FakePlatform::AsInventoryReporter() {
  return offers(Optional::kInventory) ? this : nullptr;
}
core::SessionEnforcement* FakePlatform::AsSessionEnforcement() {
  return offers(Optional::kSessionEnforcement) ? this : nullptr;
}
core::ApplicationEnforcement* FakePlatform::AsApplicationEnforcement() {
  return offers(Optional::kApplicationEnforcement) ? this : nullptr;
}
core::WebsiteEnforcement* FakePlatform::AsWebsiteEnforcement() {
  return offers(Optional::kWebsiteEnforcement) ? this : nullptr;
}
core::LocalStatusReporter* FakePlatform::AsLocalStatusReporter() {
  return offers(Optional::kLocalStatus) ? this : nullptr;
}
core::RuntimeBinder* FakePlatform::AsRuntimeBinder() {
  return offers(Optional::kRuntimeBinder) ? this : nullptr;
}
core::InstallingReceiver* FakePlatform::AsInstallingReceiver() {
  return offers(Optional::kInstallingReceiver) ? this : nullptr;
}
core::SessionAgentTracker* FakePlatform::AsSessionAgentTracker() {
  return offers(Optional::kSessionAgentTracker) ? this : nullptr;
}

void FakePlatform::Bind(core::Runtime& runtime) {
  count("Bind");
  std::lock_guard lock(mu_);
  // Only the address is kept, so the runtime must still be alive when a test uses BoundRuntime. A
  // second Bind replaces the first.
  bound_ = &runtime;
}

void FakePlatform::SetInstalling(std::function<bool()> installing) {
  count("SetInstalling");
  std::lock_guard lock(mu_);
  installing_ = std::move(installing);
}

std::function<void()> FakePlatform::SessionAgentConnected() {
  count("SessionAgentConnected");
  // The returned callback counts under its own name each time it runs. Two connections with one
  // ended read as 2 and 1. It must not run after the fake is gone.
  return [this] { count("SessionAgentDisconnected"); };
}

core::Runtime* FakePlatform::BoundRuntime() const {
  std::lock_guard lock(mu_);
  return bound_;
}

bool FakePlatform::Installing() const {
  std::function<bool()> test;
  {
    std::lock_guard lock(mu_);
    // The test function is copied out and run unlocked, as it belongs to the caller and may take
    // locks of its own. Before SetInstalling has supplied one, the answer is false.
    test = installing_;
  }
  return test && test();
}

bool FakePlatform::PackageRecoveryRequired() {
  count("PackageRecoveryRequired");
  std::lock_guard lock(mu_);
  return package_recovery_;
}

wire::WebsiteStatus FakePlatform::WebsiteStatus() {
  count("WebsiteStatus");
  std::lock_guard lock(mu_);
  return website_status_;
}

strictjson::Value FakePlatform::LocalStatus() {
  count("LocalStatus");
  std::lock_guard lock(mu_);
  return local_status_;
}

std::string FakePlatform::NativeHealth() {
  count("NativeHealth");
  std::lock_guard lock(mu_);
  return native_health_;
}

void FakePlatform::UpdateStatus(wire::AgentStatus& status) {
  count("UpdateStatus");
  StatusHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = update_status_;
  }
  // Without a handler the status is left just as the caller passed it.
  if (handler) handler(status);
}

core::ActiveConditionReport FakePlatform::ActiveConditions(const base::Context&) {
  count("ActiveConditions");
  std::lock_guard lock(mu_);
  return conditions_;
}

void FakePlatform::InventoryRequired() {
  count("InventoryRequired");
  std::lock_guard lock(mu_);
  // This is a flag, not a counter: two requests before the next Inventory call still give one
  // delivery.
  inventory_required_ = true;
}

base::Error FakePlatform::ReconcileSession(const base::Context& ctx, const core::SessionDecision& decision) {
  count("ReconcileSession");
  SessionHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = reconcile_session_;
  }
  // With no handler the session reconciles successfully, whatever the decision says.
  return handler ? handler(ctx, decision) : base::Error();
}

// There is no handler to script here; a test can only see that the call happened, through Calls.
void FakePlatform::ReconcileApplications(const base::Context&) { count("ReconcileApplications"); }

void FakePlatform::ReconcileWebsites(const base::Context& ctx, const wire::DesiredState& policy) {
  count("ReconcileWebsites");
  WebsitesHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = reconcile_websites_;
  }
  // No result is returned, so a handler can only observe the policy or act on state of its own.
  if (handler) handler(ctx, policy);
}

}  // namespace tavmin::testing
