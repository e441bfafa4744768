#pragma once
// The recovery target: which login the current setup limits, remembered beside the state so that
// recovery mode still knows whom to keep limited when the state record itself is lost, and the
// recovery enforcement that keeps that login limited from outside the state.
//
// The target is worked out from the best source still readable: what can be read from a possibly
// damaged state record, then the target the running setup recorded, then the login that the local
// directory shows carrying this system's denial or hold. Only a standard account may be a target:
// limiting an administrator would lock the computer's owner out.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "macos/access.h"

namespace tavmin::daemon {

// "recovery target unavailable": the login the local directory names is not a standard account.
inline const base::Error ErrRecoveryTargetUnavailable = base::New("recovery target unavailable");

// The recovery operations of this platform, bound at start-up. Every member may be empty: an
// unbound reconcileCapsuleRecovery fails with macos_privileged_helper_unavailable, an unbound
// recoveryTargetLogin finds no login, an unbound recoveryWebsiteFilter reports the filter off, and
// without identity no login can be inspected.
struct recoveryHooks {
  // Keeps the recovery restrictions on the selection's login (lock: the console is locked too).
  std::function<base::Error(const base::Context&, std::string_view directory, bool lock,
                            const core::Capsule& selection)>
      reconcileCapsuleRecovery;
  // The first login the local directory shows held or carrying a policy of this system; empty for
  // none. A login and an error may come together.
  std::function<std::pair<std::string, base::Error>(const base::Context&, std::string_view directory)>
      recoveryTargetLogin;
  // Whether the website filter counts as on.
  std::function<bool(const base::Context&, std::string_view directory)> recoveryWebsiteFilter;
  // Inspects logins.
  std::shared_ptr<core::Identity> identity;
};

// The recovery selection for directory: a record of which only store_incarnation,
// selected_login, selected_identity and the enrollment id are filled, empty when no source names a
// login. Fails with the login lookup's error, the inspection's error, or
// ErrRecoveryTargetUnavailable for a login that is not an available standard account.
base::Result<core::Capsule> recoveryTarget(const base::Context& ctx, const std::string& directory,
                                           const recoveryHooks& hooks);

// Keeps the saved target of directory in step with the running setup's record: removed when the
// record limits nobody (not enrolled, removed, or without login or identity), left untouched when
// login, identity and enrollment id are already the saved ones byte for byte, rewritten otherwise.
// The website filter flag survives a rewrite only within the same enrollment.
base::Error recordRecoveryTarget(std::string_view directory, const core::Capsule& state);

// What the macOS recovery enforcement calls outside itself; every member left empty is the
// system's own.
struct macRecovery {
  // The installed state directory (under the platform root).
  std::string installed;
  std::shared_ptr<core::Identity> identity;
  // ReconcileRecovery, EnsureRecoveryWebsites, RecoveryAccount and RecoveryWebsiteFilterOn of the
  // enforcement host.
  std::function<base::Error(const base::Context&, const std::string& directory,
                            const std::optional<macos::Account>& account, const core::Capsule& selection, bool lock)>
      reconcile;
  std::function<base::Error(const base::Context&, const std::string& directory,
                            const std::optional<macos::Account>& account)>
      websites;
  std::function<std::pair<std::string, base::Error>(const base::Context&, const std::string& directory)> account;
  std::function<bool(const base::Context&)> filterOn;
};
macRecovery macRecoveryDefaults(macRecovery parts);

// The recovery enforcement of the installed state directory (any other directory fails with
// macos_privileged_helper_unavailable): the selection's login is acted on only while it still is
// the same standard account (identity byte for byte), else the denials already standing are only
// kept; the website filter is switched back on when the saved target says the old setup filtered
// websites. The errors of both are joined.
base::Error reconcileCapsuleRecovery(const base::Context& ctx, std::string_view directory, bool lock,
                                     const core::Capsule& selection, const macRecovery& parts = {});

// The macOS recovery hooks over parts.
recoveryHooks macRecoveryHooks(macRecovery parts = {});

}  // namespace tavmin::daemon
