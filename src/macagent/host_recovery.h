#pragma once
// Recovery-mode enforcement: while the daemon cannot open its state record there is no engine and
// no host, yet the managed account must stay restricted until an administrator repairs the
// installation, and a repair or Start over must be able to lift the restrictions again. These
// calls work without the state repository: each opens its own access client of the state
// directory, finds the accounts to act on in the local directory afresh, and takes the owner of a
// denial from the recovery target the daemon recorded while it still worked. Nothing is kept
// between calls; they run one at a time per caller, and the access clients' lock files and fence
// journals order them against any other process.
//
// Errors of single accounts never stop the visit of the others: all of them are joined.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "core/engine/capsule.h"
#include "logfmt/logfmt.h"
#include "macagent/host_release.h"
#include "macos/access.h"

namespace tavmin::macagent {

// A kept recovery denial ends this long after the current UTC hour, so between 143 and 144 hours
// ahead.
inline constexpr int64_t kRecoveryDenialSeconds = 144 * 3600;
// The bound of recovery's console lock.
inline constexpr std::chrono::seconds kRecoveryLockLimit{3};

// The current time rounded down to the whole UTC hour, plus 144 hours, in Unix seconds.
int64_t recoveryRelease(const base::Time& now);
// The owner of a recovery denial: the enrollment's (the working host's resource id) when the
// target names one, else the store incarnation's recovery owner; as its resource id.
std::string recoveryResource(const core::Capsule& selection);

// The process's recovery lock. Until one is bound it answers macos_privileged_helper_unavailable.
RecoveryLock recoveryLock();
// Binds lock for the process; empty binds the default again.
void bindRecoveryLock(RecoveryLock lock);
// The macOS recovery lock: when uid has a session on the console, locks it as that user; when the
// sessions cannot be read or the user is not at the console, does nothing and succeeds.
RecoveryLock consoleRecoveryLock(std::function<base::Result<macos::Graphical>(uint32_t uid)> graphical,
                                 std::function<base::Error(const base::Context&, uint32_t uid)> lockScreen);
// The same over the system's console sessions and screen lock; bound at the daemon's start-up.
RecoveryLock MacRecoveryLock();

// Keeps the recovery denial. account: the recovery target's account, or none; selection: the
// recovery target (its incarnation and enrollment id); lock: the console is locked as well.
// Without an account, existing denials are only extended, never created.
base::Error ReconcileRecovery(const base::Context& ctx, const std::string& directory,
                              const std::optional<macos::Account>& account, const core::Capsule& selection,
                              bool lock);
base::Error ReconcileRecovery(const base::Context& ctx, const std::string& directory,
                              const std::optional<macos::Account>& account, const core::Capsule& selection,
                              bool lock, const ReleaseDeps& deps);

// Switches the website filter back on for the target account when it reads as off.
base::Error EnsureRecoveryWebsites(const base::Context& ctx, const std::string& directory,
                                   const std::optional<macos::Account>& selected);
base::Error EnsureRecoveryWebsites(const base::Context& ctx, const std::string& directory,
                                   const std::optional<macos::Account>& selected, const ReleaseDeps& deps);

// Lifts every denial and hold of this system from all login accounts, and allows ssh again.
base::Error ReleaseRecovery(const base::Context& ctx, const std::string& directory);
base::Error ReleaseRecovery(const base::Context& ctx, const std::string& directory, const ReleaseDeps& deps);

// Switches the website filter off.
base::Error ReleaseRecoveryWebsites(const base::Context& ctx, const std::string& directory,
                                    const std::optional<logfmt::Logger>& logger);
base::Error ReleaseRecoveryWebsites(const base::Context& ctx, const std::string& directory,
                                    const std::optional<logfmt::Logger>& logger, const ReleaseDeps& deps);

// The record name of the first login that carries a hold or a denial of this system (empty: none),
// with the joined errors of the search; a name and an error may come together.
std::pair<std::string, base::Error> RecoveryAccount(const base::Context& ctx, const std::string& directory);
std::pair<std::string, base::Error> RecoveryAccount(const base::Context& ctx, const std::string& directory,
                                                    const ReleaseDeps& deps);

// Whether the website filter counts as on: the extension is trusted and its configuration reads
// as enabled or cannot be read.
bool RecoveryWebsiteFilterOn(const base::Context& ctx);
bool RecoveryWebsiteFilterOn(const base::Context& ctx, const ReleaseDeps& deps);

}  // namespace tavmin::macagent
