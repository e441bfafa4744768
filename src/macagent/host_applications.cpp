// The host's application enforcement and its capabilities and inventory reports: the pass that
// closes blocked applications (under mu, on the engine's task) and the reports the sync task asks
// for (without mu: they touch only the inventory digests, the fixed fields and the filter's
// presence).

#include <memory>
#include <utility>

#include "applications/applications.h"
#include "core/engine/protection.h"
#include "macagent/host.h"
#include "macos/trust.h"

namespace tavmin::macagent {
namespace {

// The host's provider: a SelectedNative for the account selected at the moment of each call.
class selectedApps final : public applications::Provider {
 public:
  selectedApps(const macos::Account& account, std::function<std::unique_ptr<applications::Provider>(macos::Identity)> make)
      : account_(account), make_(std::move(make)) {}

  base::Result<applications::App> Foreground(const base::Context& ctx) override { return native()->Foreground(ctx); }
  base::Error Quit(const base::Context& ctx, const applications::App& app, bool force) override {
    return native()->Quit(ctx, app, force);
  }

 private:
  // Called with the host's mu held, which guards the account.
  std::unique_ptr<applications::Provider> native() const {
    return make_(macos::Identity{account_.generated_uid, account_.uid, account_.record_name, false, false});
  }

  const macos::Account& account_;
  std::function<std::unique_ptr<applications::Provider>(macos::Identity)> make_;
};

}  // namespace

void Host::bindApplications(HostDeps& deps) {
  auto make = deps.appProvider ? std::move(deps.appProvider) : [](macos::Identity identity) {
    return std::unique_ptr<applications::Provider>(std::make_unique<applications::SelectedNative>(std::move(identity)));
  };
  apps_ = std::make_unique<selectedApps>(account_, std::move(make));
  auto notice = deps.appNotice ? std::move(deps.appNotice) : runApplicationNotice;
  // Called by the pass with mu held, which guards the account; never for nobody.
  notice_ = [this, notice = std::move(notice)](const base::Context& ctx, std::string_view name) -> base::Error {
    if (account_.record_name.empty()) return ErrNoticeUnavailable;
    return notice(ctx, account_.uid, name);
  };
  installed_ = deps.installed ? std::move(deps.installed) : applications::Installed;
  sysctl_ = deps.sysctl;
}

void Host::ReconcileApplications(const base::Context& ctx) {
  guard lock(mu_);
  appFailed_ = static_cast<bool>(reconcileApps(ctx));
}

base::Error Host::reconcileApps(const base::Context& ctx) {
  const std::shared_ptr<const core::Capsule> current = repo_.Current();
  const core::Capsule& state = *current;
  const base::Shared<wire::DesiredState> policy = core::EffectivePolicy(state, now_());
  appPass pass;
  pass.apps = apps_.get();
  pass.notice = notice_;
  pass.now = now_;
  pass.foreground = [this] { return observing_.meter.tracker.Foreground().foreground; };
  pass.selected = [this](const base::Context& c) { return selected(c); };
  return macagent::reconcileApps(ctx, policy ? &*policy : nullptr, pass, closing_, appEvidence_);
}

base::Result<wire::Capabilities> Host::Capabilities(const base::Context& ctx) {
  auto base = fallback_->Capabilities(ctx);
  if (!base.ok()) return base;
  auto version = sysctl_("kern.osproductversion");
  auto build = sysctl_("kern.osversion");
  if (!version.ok() || !build.ok() || version->empty() || build->empty()) return macos::ErrUnavailable.error();
  return hostCapabilities(std::move(*base), std::move(*version), std::move(*build), web_ != nullptr);
}

base::Result<wire::Inventory> Host::Inventory(const base::Context& ctx, const core::Capsule& capsule) {
  auto inventory = fallback_->Inventory(ctx, capsule);
  if (!inventory.ok()) return inventory;
  auto apps = installed_(ctx);
  if (!apps.ok()) return apps.error();
  inventory->applications = std::move(*apps);
  auto unchanged = inventory_.unchanged(capsule, *inventory);
  if (!unchanged.ok()) return unchanged.error();
  if (*unchanged) return core::ErrInventoryUnchanged();
  return inventory;
}

void Host::InventoryRequired() { inventory_.required(); }

}  // namespace tavmin::macagent
