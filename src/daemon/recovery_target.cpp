/*
 * Decides which login recovery mode keeps limited, saves that choice while the setup runs, and
 * carries out the enforcement on macOS. recordRecoveryTarget writes the target that recoveryTarget
 * can read back when the state record names no login. The selection then goes to
 * reconcileCapsuleRecovery, which inspects the login before acting on it. macRecoveryHooks binds
 * the host's operations into the recoveryHooks from which recoveryTarget takes its lookup and
 * identity source. The saved target is shared between these steps and also carries the website
 * filter flag.
 */
#include "daemon/recovery_target.h"

#include "agent/queries.h"
#include "agent/startover.h"
#include "daemon/core_platform.h"
#include "macagent/host_recovery.h"
#include "macos/trust.h"
#include "sim/root.h"
#include "strictjson/record.h"

namespace tavmin::daemon {

// Only a login from the directory lookup is inspected here. The first two sources are returned as
// they stand, and reconcileCapsuleRecovery compares their identity at each call.
base::Result<core::Capsule> recoveryTarget(const base::Context& ctx, const std::string& directory,
                                           const recoveryHooks& hooks) {
  if (core::Capsule damaged = agent::CoreRecoverySelection(directory); !damaged.selected_login.empty()) {
    return damaged;
  }
  if (core::Capsule saved = agent::RecoveryTarget(directory); !saved.selected_login.empty()) return saved;
  if (!hooks.recoveryTargetLogin) return core::Capsule();
  auto [login, err] = hooks.recoveryTargetLogin(ctx, directory);
  // An error wins even when a login came with it, so a doubtful lookup names no target.
  if (err) return err;
  if (login.empty()) return core::Capsule();
  if (!hooks.identity) return ErrIdentityUnavailable();
  base::Result<core::IdentityFact> fact = hooks.identity->Inspect(ctx, login);
  if (!fact.ok()) return fact.error();
  if (!fact->available || fact->protection != core::kProtectionStandard) return ErrRecoveryTargetUnavailable;
  // This selection has no enrollment id or store incarnation, because the lookup and the
  // inspection supply neither.
  core::Capsule selection;
  selection.selected_login = std::move(login);
  selection.selected_identity = fact->native;
  return selection;
}

base::Error recordRecoveryTarget(std::string_view directory, const core::Capsule& state) {
  const std::string dir(directory);
  if (state.enrollment.enrollment_id.empty() || state.enrollment_removed || !state.removed_at.IsZero() ||
      state.selected_login.empty() || state.selected_identity.text.empty()) {
    return agent::ClearRecoveryTarget(dir);
  }
  // The comparison leaves out store_incarnation, so a changed incarnation alone does not rewrite
  // the target. A saved target without an enrollment id cannot match, since state's id was found
  // non-empty above, and its filter flag is then not carried over.
  const core::Capsule saved = agent::RecoveryTarget(dir);
  const bool same_enrollment = saved.enrollment.enrollment_id == state.enrollment.enrollment_id;
  if (same_enrollment && saved.selected_login == state.selected_login &&
      saved.selected_identity.text == state.selected_identity.text) {
    return {};
  }
  // A new enrollment starts without the old one's filter: whether it filters is its own policy.
  const bool website_filter = same_enrollment && agent::RecoveryWebsiteFilter(dir);
  core::Capsule target;
  target.store_incarnation = state.store_incarnation;
  target.selected_login = state.selected_login;
  target.selected_identity = state.selected_identity;
  target.enrollment.enrollment_id = state.enrollment.enrollment_id;
  // The flag has to be read before this call, which saves the target together with the value given
  // here.
  return agent::SaveRecoveryTarget(dir, target, website_filter);
}

// Filling only empty members makes a second pass harmless: parts bound by macRecoveryHooks go
// through here again in reconcileCapsuleRecovery and keep what they have.
macRecovery macRecoveryDefaults(macRecovery parts) {
  if (parts.installed.empty()) parts.installed = sim::Path(macos::kInstalledStateDirectory);
  if (!parts.identity) parts.identity = std::make_shared<coreIdentity>();
  if (!parts.reconcile) {
    parts.reconcile = [](const base::Context& ctx, const std::string& directory,
                         const std::optional<macos::Account>& account, const core::Capsule& selection, bool lock) {
      return macagent::ReconcileRecovery(ctx, directory, account, selection, lock);
    };
  }
  if (!parts.websites) {
    parts.websites = [](const base::Context& ctx, const std::string& directory,
                        const std::optional<macos::Account>& account) {
      return macagent::EnsureRecoveryWebsites(ctx, directory, account);
    };
  }
  if (!parts.account) {
    parts.account = [](const base::Context& ctx, const std::string& directory) {
      return macagent::RecoveryAccount(ctx, directory);
    };
  }
  if (!parts.filterOn) {
    parts.filterOn = [](const base::Context& ctx) { return macagent::RecoveryWebsiteFilterOn(ctx); };
  }
  return parts;
}

base::Error reconcileCapsuleRecovery(const base::Context& ctx, std::string_view directory, bool lock,
                                     const core::Capsule& selection, const macRecovery& given) {
  const macRecovery parts = macRecoveryDefaults(given);
  if (!agent::SamePath(directory, parts.installed)) return macos::ErrPrivileged.error();
  const std::string dir = agent::startover::CleanPath(directory);
  // A login that became an administrator, or now names another account, is no longer the one the
  // setup limited: its denials are kept but nothing is created for it.
  std::optional<macos::Account> account;
  if (!selection.selected_login.empty()) {
    base::Result<core::IdentityFact> fact = parts.identity->Inspect(ctx, selection.selected_login);
    macos::Account decoded;
    // The texts are compared before decoding, so an account is built only from the identity the
    // selection recorded. A failed inspection takes the same path as a changed login: account
    // stays empty and the reconcile step still runs.
    if (fact.ok() && fact->available && fact->protection == core::kProtectionStandard &&
        fact->native.text == selection.selected_identity.text &&
        !strictjson::UnmarshalRecord(selection.selected_identity.text, decoded, strictjson::Mode::kLenient)) {
      account = std::move(decoded);
    }
  }
  base::Error reconciled = parts.reconcile(ctx, dir, account, selection, lock);
  if (!agent::RecoveryWebsiteFilter(dir)) return reconciled;
  // The filter is handled even if the first operation failed, so one failure does not keep the
  // other from being done.
  return base::Join({reconciled, parts.websites(ctx, dir, account)});
}

recoveryHooks macRecoveryHooks(macRecovery given) {
  // The closures share this one filled copy, which lives as long as one of them does.
  auto parts = std::make_shared<const macRecovery>(macRecoveryDefaults(std::move(given)));
  recoveryHooks hooks;
  hooks.identity = parts->identity;
  hooks.reconcileCapsuleRecovery = [parts](const base::Context& ctx, std::string_view directory, bool lock,
                                           const core::Capsule& selection) {
    return reconcileCapsuleRecovery(ctx, directory, lock, selection, *parts);
  };
  hooks.recoveryTargetLogin = [parts](const base::Context& ctx, std::string_view directory) {
    return parts->account(ctx, std::string(directory));
  };
  hooks.recoveryWebsiteFilter = [parts](const base::Context& ctx, std::string_view) { return parts->filterOn(ctx); };
  return hooks;
}

}  // namespace tavmin::daemon
