/*
 * Brings the managed account's access state in line with a session decision by asking the helper,
 * changing what differs and judging the answer. reconcileSessionRoad chooses between keep, deny
 * and allow and sends its requests through perform, which hands the reply to selectAccessState.
 * That step separates the owned policies from the package-recovery denial and turns an
 * unacceptable reply into an error. The host holds what lasts between passes: the idle stamp and
 * its revision, which let a verified allowed state be answered without a request.
 */
#include "macagent/session_road.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "core/sync/newid.h"
#include "macagent/identity_cache.h"

namespace tavmin::macagent {
namespace {

using std::chrono::seconds;

constexpr nanoseconds kAccountAge = seconds(5);

// Operations that name no resource: they concern the account or the machine as a whole.
bool resourceless(std::string_view operation) {
  static constexpr std::array<std::string_view, 7> kNone{"status",      "ssh_deny",    "ssh_allow",      "end_session",
                                                         "network_off", "network_enable", "network_disable"};
  return std::find(kNone.begin(), kNone.end(), operation) != kNone.end();
}

// A call id: a time-ordered identifier in its 32 hexadecimal digits.
base::Result<std::string> callID() {
  auto id = core::NewID();
  if (!id.ok()) return id.error();
  std::erase(*id, '-');
  return std::move(*id);
}

bool onePolicy(const SelectedAccessState& s) { return s.state.policies.size() == 1; }

}  // namespace

int64_t denialRelease(const core::SessionDecision& decision, const base::Time& now) {
  int64_t t = now.UnixSeconds();
  // The decision's end is trusted time, the helper judges a release on this machine's wall clock:
  // when the two are too far apart for the helper to take that end, the denial stands from the
  // hour as if the decision named none, rather than not at all.
  if (decision.denial_until) {
    const int64_t until = decision.denial_until->UnixSeconds();
    if (until > t && until - t <= kDenialWindowSeconds) return until;
  }
  // Division truncates toward zero, so a negative t with a remainder needs one hour less: t =
  // -1800 gives 0 - 1 = -1, hence a release of -3600 + 518400 = 514800.
  int64_t hour = t / 3600 - (t % 3600 < 0 ? 1 : 0);
  return hour * 3600 + kDefaultDenialSeconds;
}

Performed selectAccessState(macos::AccessState reply, std::string_view resource) {
  Performed out;
  out.selected.state = std::move(reply);
  macos::AccessState& s = out.selected.state;
  if (s.record_absent || s.held) {
    out.err = macos::ErrChanged;
    return out;
  }
  std::vector<macos::AccessPolicy> owned;
  owned.reserve(s.policies.size());
  for (macos::AccessPolicy& p : s.policies) {
    if (p.resource_id == kPackageRecoveryResource && p.release_at == kPackageRecoveryRelease) {
      out.selected.packageDenied = true;
    } else if (p.resource_id == resource) {
      owned.push_back(std::move(p));
    } else {
      // Another enrollment's or another product's denial: touching it is not ours to do.
      s.policies.clear();
      // The function must return here: clear() has ended the loop's iterators.
      out.err = failure::AccessFailed(kOwnershipConflict);
      return out;
    }
  }
  s.policies = std::move(owned);
  if (!s.authentication_error.empty()) out.err = base::New(s.authentication_error);
  return out;
}

Performed perform(const base::Context& ctx, SessionPorts& ports, std::string_view operation, int64_t release) {
  // Cleared before anything is sent, so a request that fails midway leaves no stamp for the fast
  // path.
  if (operation != "status") ports.idleAccessAt() = base::Time();
  std::string_view sent = operation;
  std::string_view resource;
  if (operation == kRemovePackageDenial) {
    sent = "remove";
    resource = kPackageRecoveryResource;
  } else if (!resourceless(operation)) {
    resource = ports.resource();
  }
  auto request = macos::NewAccessRequest(sent, ports.account(), resource, release);
  if (!request.ok()) return Performed{{}, request.error()};
  auto id = callID();
  if (!id.ok()) return Performed{{}, id.error()};
  auto reply = ports.access(ctx, *id, std::move(*request));
  if (!reply.ok()) return Performed{{}, reply.error()};
  // Filtered by the host's own resource, not the one sent: after a package-recovery removal the
  // owned denial must still be recognised, or it would count as a conflict.
  return selectAccessState(std::move(*reply), ports.resource());
}

base::Error reconcileSessionRoad(const base::Context& ctx, SessionPorts& ports, const core::SessionDecision& d) {
  ports.drainObserver();
  if (ports.packageRecoveryRequired()) return ports.enforcePackageRecovery(ctx);
  if (d.package_recovery) return macos::ErrPrivileged;

  const bool idle = d.entry == core::Entry::kAllow && d.status.state != "unknown";
  const base::Error checked =
      ports.selectAccount(ctx, idle ? directoryAge(kAccountAge, ports.directoryEvents()) : nanoseconds{0});
  // A protected account does not end the pass. It is handled like a keep whatever the entry, and
  // checked is returned when no denial stands to be kept.
  const bool protect = base::Is(checked, macos::ErrProtected);
  if (checked && !protect) return checked;
  if (base::Error err = ports.quiescent(ctx)) {
    ports.idleAccessAt() = base::Time();
    return err;
  }

  base::Time& idleAt = ports.idleAccessAt();
  if (idle && !protect && !idleAt.IsZero() && ports.idleAccessRevision() == d.revision) {
    // The age runs from the last full check, and a fast answer does not extend it: with a 6 s
    // window, 5.9 s can return here and 6.0 s goes on. A negative age, from a clock set back, goes
    // on too.
    const nanoseconds age = ports.now().Sub(idleAt);
    if (age >= nanoseconds{0} && age < directoryAge(kIdleFastPath, ports.directoryEvents()) &&
        ports.hasSSHCheck() && ports.sshDenied(ports.account().record_name)) {
      return {};
    }
  }
  ports.idleAccessAt() = base::Time();

  Performed r = perform(ctx, ports, "status", 0);
  if (r.err) return r.err;

  // ssh is denied once and for good; only release and cleanup allow it again.
  if (!r.selected.state.ssh_denied && !protect) {
    // An idle pass may have accepted an older account check, so the account is checked afresh
    // before ssh_deny changes it.
    if (idle) {
      if (base::Error err = ports.selectAccount(ctx, nanoseconds{0})) return err;
    }
    r = perform(ctx, ports, "ssh_deny", 0);
    if (r.err) return r.err;
    if (!r.selected.state.ssh_denied) return ErrSSHDenialUnverified;
  }

  const bool retain = protect || d.entry == core::Entry::kKeep;
  // onePolicy must come before the read of policies[0]. A release_at equal to observed_at counts
  // as lapsed.
  if (retain && (r.selected.packageDenied || !onePolicy(r.selected) ||
                 r.selected.state.policies[0].release_at <= r.selected.state.observed_at)) {
    return checked;  // nothing stands that could be kept, and nothing new is installed
  }

  if (retain || d.entry == core::Entry::kDeny) {
    const int64_t release = denialRelease(d, ports.now());
    if (retain) {
      const macos::AccessPolicy& p = r.selected.state.policies[0];
      // With a verdict, 40 s left is renewed and 60 s is left alone; a renewal never shortens the
      // denial. p refers into r, so it must not be read after the assignment.
      if (!d.verdict.empty() && p.release_at - r.selected.state.observed_at < kRenewWithinSeconds &&
          p.release_at < release) {
        r = perform(ctx, ports, "renew", release);
      }
    } else if (!onePolicy(r.selected) || r.selected.state.policies[0].release_at != release) {
      r = perform(ctx, ports, "install", release);
    }
    if (r.err) return r.err;

    const macos::AccessState& s = r.selected.state;
    const bool denied = !s.authentication_allowed && onePolicy(r.selected) &&
                        s.observed_at < s.policies[0].release_at &&
                        (retain || s.policies[0].release_at == release);
    if (!denied) return ErrDenialUnverified;
    if (!r.selected.packageDenied) return {};
    // The package-recovery denial goes only after the owned one is verified, so one of them stands
    // throughout the change.
    Performed removed = perform(ctx, ports, kRemovePackageDenial, 0);
    if (removed.err) return removed.err;
    const macos::AccessState& after = removed.selected.state;
    if (!after.authentication_allowed && !removed.selected.packageDenied && onePolicy(removed.selected) &&
        after.policies[0].release_at == release && after.observed_at < release) {
      return {};
    }
    return ErrDenialUnverified;
  }

  // Allow.
  if (!r.selected.state.policies.empty()) {
    if (idle) {
      if (base::Error err = ports.selectAccount(ctx, nanoseconds{0})) return err;
    }
    r = perform(ctx, ports, "remove", 0);
    if (r.err) return r.err;
  }
  if (r.selected.packageDenied) {
    r = perform(ctx, ports, kRemovePackageDenial, 0);
    if (r.err) return r.err;
  }
  if (!r.selected.state.authentication_allowed || !r.selected.state.policies.empty() || r.selected.packageDenied) {
    return failure::AccessFailed(kReleaseUnverified);
  }
  // Stamped only after the checks above, and only with an ssh check at hand, because the fast path
  // relies on sshDenied to notice a change there.
  if (idle && ports.hasSSHCheck()) {
    ports.idleAccessAt() = ports.now();
    ports.idleAccessRevision() = d.revision;
  }
  return {};
}

}  // namespace tavmin::macagent
