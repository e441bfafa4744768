#pragma once
// FakePlatform: a scriptable core::Platform for engine tests. Each operation answers from a
// handler that a test may replace at any time (handlers run outside the fake's lock, so they may
// block or call back into the fake); every call is counted by operation name. It offers none of
// the optional operations until a test says so, so the engine's fallbacks are the default.
//
// Defaults: Apply, Verify and the lock succeed, Settle reports finished, Inspect answers the
// facts set with SetIdentity (an error for any other login), Sample fails ("no sample") until one
// is set, Inventory answers ErrInventoryUnchanged until InventoryRequired was called. A prepared
// LockSubmit refers to the fake and must not outlive it.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/interfaces.h"

namespace tavmin::testing {

class FakePlatform final : public core::Platform,
                           public core::PackageRecoveryReporter,
                           public core::WebsiteStatusReporter,
                           public core::NativeHealthReporter,
                           public core::NativeStatusReporter,
                           public core::ConditionReporter,
                           public core::InventoryReporter,
                           public core::SessionEnforcement,
                           public core::ApplicationEnforcement,
                           public core::WebsiteEnforcement,
                           public core::LocalStatusReporter,
                           public core::RuntimeBinder,
                           public core::InstallingReceiver,
                           public core::SessionAgentTracker {
 public:
  enum class Optional {
    kPackageRecovery,
    kWebsiteStatus,
    kNativeHealth,
    kNativeStatus,
    kConditions,
    kInventory,
    kSessionEnforcement,
    kApplicationEnforcement,
    kWebsiteEnforcement,
    kLocalStatus,
    kRuntimeBinder,
    kInstallingReceiver,
    kSessionAgentTracker,
  };

  using PlanHandler = std::function<base::Error(const base::Context&, const core::NativePlan&)>;
  using SettleHandler = std::function<base::Result<bool>(const base::Context&, const core::NativePlan&)>;
  using InspectHandler = std::function<base::Result<core::IdentityFact>(const base::Context&, std::string_view)>;
  using SampleHandler = std::function<base::Result<core::Observation>(const base::Context&)>;
  using LockHandler = std::function<base::Error(const base::Context&)>;
  using SessionHandler = std::function<base::Error(const base::Context&, const core::SessionDecision&)>;
  using StatusHandler = std::function<void(wire::AgentStatus&)>;
  using WebsitesHandler = std::function<void(const base::Context&, const wire::DesiredState&)>;

  FakePlatform();

  // Offers or withdraws an optional operation.
  void Offer(Optional op, bool offered = true);
  void OfferAll();

  // ---- Scripting.
  void OnApply(PlanHandler handler);
  void OnSettle(SettleHandler handler);
  void OnVerify(PlanHandler handler);
  // Apply, Settle and Verify all fail with err (e.g. ErrUnsupportedNative); success restores
  // the defaults.
  void SetNativeError(base::Error err);
  void SetIdentity(const std::string& login, core::IdentityFact fact);
  void OnInspect(InspectHandler handler);
  void SetSample(base::Result<core::Observation> sample);
  void OnSample(SampleHandler handler);
  void SetCapabilities(base::Result<wire::Capabilities> capabilities);
  // The full inventory, answered once after each InventoryRequired.
  void SetInventory(wire::Inventory inventory);
  void SetInventoryError(base::Error err);
  void SetPrepareLockError(base::Error err);
  // What each submitted lock returns.
  void OnLock(LockHandler handler);
  void SetPackageRecovery(bool required);
  void SetWebsiteStatus(wire::WebsiteStatus status);
  void SetNativeHealth(std::string health);
  // The host's local status map (an object; null by default).
  void SetLocalStatus(strictjson::Value status);
  void OnUpdateStatus(StatusHandler handler);
  void SetConditions(core::ActiveConditionReport report);
  void OnReconcileSession(SessionHandler handler);
  void OnReconcileWebsites(WebsitesHandler handler);

  // ---- Observation.
  // Calls so far of the operation with this name ("Apply", "Sample", "LockSubmit", ...).
  int Calls(std::string_view op) const;
  // The plan of the last Apply, if any.
  std::optional<core::NativePlan> LastApplied() const;
  // The runtime of the last Bind (null before one), and what the installing test stored by
  // SetInstalling answers now (false without one). Every call of a disconnect function that
  // SessionAgentConnected returned counts as "SessionAgentDisconnected".
  core::Runtime* BoundRuntime() const;
  bool Installing() const;

  // ---- Platform.
  base::Error Apply(const base::Context& ctx, const core::NativePlan& plan) override;
  base::Result<bool> Settle(const base::Context& ctx, const core::NativePlan& plan) override;
  base::Error Verify(const base::Context& ctx, const core::NativePlan& plan) override;
  base::Result<core::IdentityFact> Inspect(const base::Context& ctx, std::string_view login) override;
  base::Result<wire::Capabilities> Capabilities(const base::Context& ctx) override;
  base::Result<wire::Inventory> Inventory(const base::Context& ctx, const core::Capsule& capsule) override;
  base::Result<core::LockSubmit> PrepareLock(const base::Context& ctx) override;
  base::Result<core::Observation> Sample(const base::Context& ctx) override;

  core::PackageRecoveryReporter* AsPackageRecoveryReporter() override;
  core::WebsiteStatusReporter* AsWebsiteStatusReporter() override;
  core::NativeHealthReporter* AsNativeHealthReporter() override;
  core::NativeStatusReporter* AsNativeStatusReporter() override;
  core::ConditionReporter* AsConditionReporter() override;
  core::InventoryReporter* AsInventoryReporter() override;
  core::SessionEnforcement* AsSessionEnforcement() override;
  core::ApplicationEnforcement* AsApplicationEnforcement() override;
  core::WebsiteEnforcement* AsWebsiteEnforcement() override;
  core::LocalStatusReporter* AsLocalStatusReporter() override;
  core::RuntimeBinder* AsRuntimeBinder() override;
  core::InstallingReceiver* AsInstallingReceiver() override;
  core::SessionAgentTracker* AsSessionAgentTracker() override;

  bool PackageRecoveryRequired() override;
  wire::WebsiteStatus WebsiteStatus() override;
  std::string NativeHealth() override;
  strictjson::Value LocalStatus() override;
  void UpdateStatus(wire::AgentStatus& status) override;
  core::ActiveConditionReport ActiveConditions(const base::Context& ctx) override;
  void InventoryRequired() override;
  base::Error ReconcileSession(const base::Context& ctx, const core::SessionDecision& decision) override;
  void ReconcileApplications(const base::Context& ctx) override;
  void ReconcileWebsites(const base::Context& ctx, const wire::DesiredState& policy) override;
  void Bind(core::Runtime& runtime) override;
  void SetInstalling(std::function<bool()> installing) override;
  std::function<void()> SessionAgentConnected() override;

 private:
  bool offers(Optional op) const;
  void count(std::string_view op);

  mutable std::mutex mu_;
  std::map<Optional, bool> offered_;
  strictjson::Value local_status_;
  std::map<std::string, int, std::less<>> calls_;
  PlanHandler apply_;
  SettleHandler settle_;
  PlanHandler verify_;
  InspectHandler inspect_;
  std::map<std::string, core::IdentityFact, std::less<>> identities_;
  SampleHandler sample_;
  base::Result<wire::Capabilities> capabilities_;
  wire::Inventory inventory_;
  base::Error inventory_error_;
  bool inventory_required_ = false;
  base::Error prepare_lock_error_;
  LockHandler lock_;
  bool package_recovery_ = false;
  wire::WebsiteStatus website_status_;
  std::string native_health_ = "healthy";
  StatusHandler update_status_;
  core::ActiveConditionReport conditions_;
  SessionHandler reconcile_session_;
  WebsitesHandler reconcile_websites_;
  std::optional<core::NativePlan> last_applied_;
  core::Runtime* bound_ = nullptr;
  std::function<bool()> installing_;
};

}  // namespace tavmin::testing
