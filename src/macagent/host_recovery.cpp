// Recovery-mode enforcement: keeping, lifting and finding the recovery denial, and the website
// filter in recovery.

#include "macagent/host_recovery.h"

#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "macagent/host.h"
#include "macagent/screen_lock.h"
#include "macagent/session_road.h"
#include "macos/fence.h"
#include "macos/trust.h"

namespace tavmin::macagent {

using base::Error;

namespace {

// The privileged access client of the directory, with no earlier call left unresolved.
base::Result<std::unique_ptr<AccessPort>> recoveryClient(const base::Context& ctx, const std::string& directory,
                                                         const ReleaseDeps& deps) {
  base::Result<std::unique_ptr<AccessPort>> client = deps.newAccessClient(directory);
  if (!client.ok()) return client.error();
  base::Result<bool> quiet = (*client)->Quiescent(ctx);
  if (!quiet.ok()) return quiet.error();
  // An unsettled earlier call ends the whole operation: ReconcileRecovery, ReleaseRecovery and
  // RecoveryAccount return this error before they ask for a status, so neither an account nor ssh
  // is touched.
  if (!*quiet) return macos::ErrUnresolved;
  return client;
}

// Calls visit for every login account in listing order, each even after errors; an account that
// could not be inspected is macos_identity_uncertain. The join of every error.
Error visitRecoveryAccounts(const base::Context& ctx, const ReleaseDeps& deps,
                            const std::function<Error(const macos::Account&)>& visit) {
  base::Result<std::vector<macos::Inspection>> accounts = deps.loginAccounts(ctx);
  if (!accounts.ok()) return accounts.error();
  std::vector<Error> errs;
  for (const macos::Inspection& inspection : *accounts) {
    // Cancellation adds its own error, so that logins not reached show up as a failure. What the
    // earlier visits reported is kept.
    if (ctx.Done()) {
      errs.push_back(ctx.Err());
      break;
    }
    if (inspection.account) {
      errs.push_back(visit(macos::AccountOf(*inspection.account)));
    } else {
      errs.push_back(macos::ErrIdentity.error());
    }
  }
  // A visit that succeeds adds an empty Error, which the join drops, so the result reads as
  // success when no account failed.
  return base::Join(std::move(errs));
}

// Whether a reply proves that the denial is in force: authentication was read without error and is
// refused, and exactly one policy stands whose release time is still ahead. Time is judged by the
// reply's own observed_at, not by the deps clock, and a policy that ends at that very second
// counts as lapsed.
bool deniedUntil(const macos::AccessState& s) {
  return s.authentication_error.empty() && !s.authentication_allowed && s.policies.size() == 1 &&
         s.observed_at < s.policies[0].release_at;
}

// Reads the state first and sends only the changes that are missing, in the order denial, ssh,
// lock. An ownership conflict or an unproven denial returns before ssh and the lock; an ssh
// failure does not.
Error enforceRecoverySelection(const base::Context& ctx, AccessPort& client, const macos::Account& account,
                               std::string resource, int64_t release, bool lock, bool knownEnrollment,
                               const ReleaseDeps& deps) {
  base::Result<macos::AccessState> state = recoveryCall(ctx, client, account, "status", "", 0);
  if (!state.ok()) return state.error();
  // Without the enrollment the owner is unknown: a single denial standing is the old setup's.
  if (!knownEnrollment && state->policies.size() == 1) resource = state->policies[0].resource_id;
  // Refuses before anything is changed. Two denials are a conflict even without an enrollment,
  // since only a single one is adopted above. An account with a record and no denial passes and
  // gets its first one below.
  if (state->record_absent || state->policies.size() > 1 ||
      (state->policies.size() == 1 && state->policies[0].resource_id != resource)) {
    return ErrOwnershipConflict;
  }
  // A denial that already lasts to release or beyond is left alone, so a round can lengthen it but
  // not shorten it. When the hour turns from 09 to 10, the standing end at 09:00 is below the new
  // 10:00 and the install is sent again.
  if (state->held || state->policies.empty() || state->policies[0].release_at < release) {
    state = recoveryCall(ctx, client, account, "install", resource, release);
    if (!state.ok()) return state.error();
  }
  // Judges the latest reply, be it the status or the install's: an install that returns without
  // error but leaves no denial standing fails here.
  if (!deniedUntil(*state)) return ErrDenialUnverified.error();

  // The ssh result is kept back rather than returned at once, so that the console is still locked
  // when ssh could not be denied.
  Error ssh;
  if (!state->ssh_denied) {
    base::Result<macos::AccessState> denied = recoveryCall(ctx, client, account, "ssh_deny", "", 0);
    if (!denied.ok()) {
      ssh = denied.error();
    } else if (!denied->ssh_denied) {
      ssh = ErrSSHDenialUnverified;
    }
  }
  if (!lock) return ssh;
  const RecoveryLock locker = deps.lock ? deps.lock : recoveryLock();
  // By now the denial is confirmed, and it stays in place whatever the lock answers. The limit
  // runs on the deps clock, so a fake clock governs it too.
  auto [bounded, cancel] = base::WithTimeout(ctx, kRecoveryLockLimit, *deps.clock);
  return base::Join({ssh, locker(bounded, account.uid)});
}

// Extends the one denial of an account under the resource id it already carries, because no target
// names an owner here. The hold is checked before the count, so a held account is left alone with
// success even if it has two denials.
Error renewRecoveryDenial(const base::Context& ctx, AccessPort& client, const macos::Account& account,
                          int64_t release) {
  base::Result<macos::AccessState> state = recoveryCall(ctx, client, account, "status", "", 0);
  if (!state.ok()) return state.error();
  if (state->record_absent || state->held || state->policies.empty()) return {};
  if (state->policies.size() > 1) return ErrOwnershipConflict;
  const macos::AccessPolicy policy = state->policies[0];
  // A lapsed denial stays lapsed: recovery without a target only keeps what still stands.
  if (state->observed_at >= policy.release_at || policy.release_at >= release) return {};
  base::Result<macos::AccessState> renewed = recoveryCall(ctx, client, account, "renew", policy.resource_id, release);
  if (!renewed.ok()) return renewed.error();
  // The reply must show the same owner and exactly the time asked for. One that still carries the
  // old end means the renewal did not take.
  if (renewed->policies.size() != 1 || renewed->policies[0].resource_id != policy.resource_id ||
      renewed->policies[0].release_at != release) {
    return ErrDenialUnverified.error();
  }
  return {};
}

std::mutex& lockMu() {
  static std::mutex mu;
  return mu;
}

// The process-wide binding, empty until bindRecoveryLock fills it. Use it only with lockMu held,
// since assigning it while another thread copies it is a data race.
RecoveryLock& boundLock() {
  static RecoveryLock lock;
  return lock;
}

}  // namespace

// Division truncates towards zero, so a negative remainder takes one hour off to round down before
// 1970 too. For 1969-12-31T23:30Z, t is -1800: the quotient 0 becomes hour -1, and the result is
// -3600 + 518400 = 514800, which is 1970-01-06T23:00Z. Within one hour the result does not move,
// so repeated rounds find nothing to extend.
int64_t recoveryRelease(const base::Time& now) {
  const int64_t t = now.UnixSeconds();
  const int64_t hour = t / 3600 - (t % 3600 < 0 ? 1 : 0);
  return hour * 3600 + kRecoveryDenialSeconds;
}

// The fallback id comes into use for an account that has no denial yet; a single standing one
// lends its own id in enforceRecoverySelection. It is the first 32 hex digits of the hash, the
// length of a resource id.
std::string recoveryResource(const core::Capsule& selection) {
  if (!selection.enrollment.enrollment_id.empty()) return resourceID(selection.enrollment.enrollment_id);
  return base::Sha256Hex("tavmin.macos/recovery/1/" + selection.store_incarnation).substr(0, 32);
}

// Hands out a copy, so the lock itself runs after the mutex is released and a slow one does not
// hold up a new binding.
RecoveryLock recoveryLock() {
  std::lock_guard lock(lockMu());
  if (boundLock()) return boundLock();
  return [](const base::Context&, uint32_t) { return macos::ErrPrivileged.error(); };
}

void bindRecoveryLock(RecoveryLock lock) {
  std::lock_guard guard(lockMu());
  boundLock() = std::move(lock);
}

RecoveryLock consoleRecoveryLock(std::function<base::Result<macos::Graphical>(uint32_t)> graphical,
                                 std::function<Error(const base::Context&, uint32_t)> lockScreen) {
  return [graphical = std::move(graphical), lockScreen = std::move(lockScreen)](const base::Context& ctx,
                                                                                  uint32_t uid) -> Error {
    base::Result<macos::Graphical> sessions = graphical(uid);
    // Nobody to lock out: the denial itself keeps the user from signing in.
    if (!sessions.ok() || !sessions->OnConsole) return {};
    return lockScreen(ctx, uid);
  };
}

RecoveryLock MacRecoveryLock() {
  return consoleRecoveryLock([](uint32_t uid) { return macos::GraphicalSessions(uid); },
                             [](const base::Context& ctx, uint32_t uid) { return lockConsoleScreen(ctx, uid); });
}

// ---- Keeping the denial.

Error ReconcileRecovery(const base::Context& ctx, const std::string& directory,
                        const std::optional<macos::Account>& account, const core::Capsule& selection, bool lock) {
  return ReconcileRecovery(ctx, directory, account, selection, lock, MakeReleaseDeps());
}

// With an account it creates or extends that account's denial and may lock the console. Without
// one it renews what stands on the login accounts, and lock has no effect, as there is no user to
// lock.
Error ReconcileRecovery(const base::Context& ctx, const std::string& directory,
                        const std::optional<macos::Account>& account, const core::Capsule& selection, bool lock,
                        const ReleaseDeps& deps) {
  base::Result<std::unique_ptr<AccessPort>> client = recoveryClient(ctx, directory, deps);
  if (!client.ok()) return client.error();
  // Computed once for the round, so that accounts visited on either side of an hour's turn get the
  // same end.
  const int64_t release = recoveryRelease(deps.clock->Now());
  if (account) {
    return enforceRecoverySelection(ctx, **client, *account, recoveryResource(selection), release, lock,
                                    !selection.enrollment.enrollment_id.empty(), deps);
  }
  return visitRecoveryAccounts(ctx, deps, [&](const macos::Account& a) {
    return renewRecoveryDenial(ctx, **client, a, release);
  });
}

// ---- Lifting everything.

Error ReleaseRecovery(const base::Context& ctx, const std::string& directory) {
  return ReleaseRecovery(ctx, directory, MakeReleaseDeps());
}

Error ReleaseRecovery(const base::Context& ctx, const std::string& directory, const ReleaseDeps& deps) {
  base::Result<std::unique_ptr<AccessPort>> opened = recoveryClient(ctx, directory, deps);
  if (!opened.ok()) return opened.error();
  AccessPort& client = **opened;
  std::optional<macos::Account> first;
  Error visited = visitRecoveryAccounts(ctx, deps, [&](const macos::Account& account) -> Error {
    // Noted before any call can fail, so ssh is still allowed again through an account whose own
    // release failed.
    if (!first) first = account;
    base::Result<macos::AccessState> state = recoveryCall(ctx, client, account, "status", "", 0);
    if (!state.ok()) return state.error();
    if (state->record_absent) return {};
    // A copy, because each release overwrites state with its reply; looping over state->policies
    // itself would run on through a replaced vector.
    const std::vector<macos::AccessPolicy> listed = state->policies;
    for (const macos::AccessPolicy& policy : listed) {
      state = recoveryCall(ctx, client, account, "release", policy.resource_id, 0);
      if (!state.ok()) return state.error();
    }
    // Asks the latest reply, so a hold that went away with the policies is not released again. The
    // empty resource id addresses the hold.
    if (state->held) {
      state = recoveryCall(ctx, client, account, "release", "", 0);
      if (!state.ok()) return state.error();
    }
    // Success rests on what the last reply shows, not on the calls having returned without error.
    if (state->held || !state->policies.empty()) return ErrReleaseUnverified;
    return {};
  });
  Error ssh;
  if (first) {
    // The ssh denial is system-wide: one account's request lifts it.
    base::Result<macos::AccessState> allowed = recoveryCall(ctx, client, *first, "ssh_allow", "", 0);
    if (!allowed.ok()) {
      ssh = allowed.error();
    } else if (allowed->ssh_denied) {
      ssh = ErrReleaseUnverified;
    }
  }
  return base::Join({visited, ssh});
}

// ---- Finding the restricted login.

std::pair<std::string, Error> RecoveryAccount(const base::Context& ctx, const std::string& directory) {
  return RecoveryAccount(ctx, directory, MakeReleaseDeps());
}

std::pair<std::string, Error> RecoveryAccount(const base::Context& ctx, const std::string& directory,
                                              const ReleaseDeps& deps) {
  base::Result<std::unique_ptr<AccessPort>> client = recoveryClient(ctx, directory, deps);
  if (!client.ok()) return {std::string(), client.error()};
  std::string name;
  Error err = visitRecoveryAccounts(ctx, deps, [&](const macos::Account& account) -> Error {
    // Once a name is found no further status is asked, but the visit runs on, so a later login
    // that cannot be inspected still adds its error.
    if (!name.empty()) return {};
    base::Result<macos::AccessState> state = recoveryCall(ctx, **client, account, "status", "", 0);
    if (!state.ok()) return state.error();
    // A hold alone is enough, and so is a denial whose time has passed, since release_at is not
    // looked at.
    if (!state->record_absent && (state->held || !state->policies.empty())) name = account.record_name;
    return {};
  });
  return {name, err};
}

// ---- The website filter.

bool RecoveryWebsiteFilterOn(const base::Context& ctx) { return RecoveryWebsiteFilterOn(ctx, MakeReleaseDeps()); }

bool RecoveryWebsiteFilterOn(const base::Context& ctx, const ReleaseDeps& deps) {
  if (!deps.networkFilterAvailable()) return false;
  base::Result<bool> enabled = deps.filterEnabled(ctx);
  return !enabled.ok() || *enabled;
}

Error EnsureRecoveryWebsites(const base::Context& ctx, const std::string& directory,
                             const std::optional<macos::Account>& selected) {
  return EnsureRecoveryWebsites(ctx, directory, selected, MakeReleaseDeps());
}

Error EnsureRecoveryWebsites(const base::Context& ctx, const std::string& directory,
                             const std::optional<macos::Account>& selected, const ReleaseDeps& deps) {
  if (!selected || !deps.networkFilterAvailable()) return {};
  base::Result<bool> enabled = deps.filterEnabled(ctx);
  // An unreadable configuration counts as on, as in RecoveryWebsiteFilterOn, and ends in success
  // without a call.
  if (!enabled.ok() || *enabled) return {};
  base::Result<std::unique_ptr<AccessPort>> web = deps.newWebsiteAccessClient(directory);
  if (!web.ok()) return web.error();
  if (Error err = quietOrUnresolved(ctx, **web)) return err;
  base::Result<macos::AccessState> on = recoveryCall(ctx, **web, *selected, "network_enable", "", 0);
  return on.ok() ? Error() : on.error();
}

Error ReleaseRecoveryWebsites(const base::Context& ctx, const std::string& directory,
                              const std::optional<logfmt::Logger>& logger) {
  return ReleaseRecoveryWebsites(ctx, directory, logger, MakeReleaseDeps());
}

Error ReleaseRecoveryWebsites(const base::Context& ctx, const std::string& directory,
                              const std::optional<logfmt::Logger>& logger, const ReleaseDeps& deps) {
  if (!deps.networkFilterAvailable() || !deps.filterReleased(ctx)) return {};
  base::Result<std::unique_ptr<AccessPort>> web = deps.newWebsiteAccessClient(directory);
  if (!web.ok()) return web.error();
  if (Error err = quietOrUnresolved(ctx, **web)) return err;
  base::Result<std::vector<macos::Inspection>> accounts = deps.loginAccounts(ctx);
  if (!accounts.ok()) return failure::Wrap(macos::ErrUnavailable, accounts.error());
  // The request is made for the first listed login alone. If that one could not be inspected the
  // call fails instead of moving on to the next, unlike visitRecoveryAccounts.
  if (accounts->empty() || !accounts->front().account) return macos::ErrUnavailable.error();
  return releaseWebsites(ctx, **web, macos::AccountOf(*accounts->front().account), logger, deps);
}

}  // namespace tavmin::macagent
