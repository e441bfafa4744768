#pragma once
// The session road: one pass that turns the engine's session decision into the managed account's
// state in the local directory (an owned denial of sign-in up to a release time, ssh denied), with
// every reply checked before the pass counts as done. The host runs it under its mu through the
// ports below; nothing here locks.
//
// Three kinds of failure stay apart because the engine reads them differently: failure codes
// (failure::Code), access failures (failure::ErrAccessFailed, which also name a native failure)
// and plain errors whose text is the code but which match no code.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "core/engine/daemon.h"
#include "failure/failure.h"
#include "macos/access.h"
#include "wire/scalars.h"

namespace tavmin::macagent {

using base::nanoseconds;

// The denial that package recovery installs: it never lapses by itself, so normal enforcement
// takes it out as soon as it works again.
inline constexpr std::string_view kPackageRecoveryResource = "04223e46491b6a2922f06388bb275620";
inline constexpr int64_t kPackageRecoveryRelease = 32503679999;  // 2999-12-31T23:59:59Z
// The pseudo-operation that removes the package-recovery denial; it goes out as "remove".
inline constexpr std::string_view kRemovePackageDenial = "remove_package_denial";

// A deny without a release time of its own stands this long from the current UTC hour.
inline constexpr int64_t kDefaultDenialSeconds = 144 * 3600;
// The helper installs a release only after its own now and at most this far ahead (8 days).
inline constexpr int64_t kDenialWindowSeconds = 691200;
// A kept denial this close to lapsing is renewed while a verdict stands.
inline constexpr int64_t kRenewWithinSeconds = 60;
// How long after a full check of an allowed state a pass answers without asking the helper (a
// minute while directory events flow). Without directory events the host's verification counts
// from that check, so the fast path ends early enough for the pass after its last answer to
// repeat the check before the verification lapses, even when that pass comes seconds late.
inline constexpr nanoseconds kIdleFastPath = std::chrono::seconds(6);

inline const failure::Code ErrDenialUnverified{"native_denial_unverified"};
inline const failure::Code ErrSessionUnavailable{"native_session_unavailable"};
inline const failure::Code ErrLockFailed{"native_lock_failed"};
inline const failure::Code ErrSessionAuthority{"session_authority_unavailable"};
inline const char kOwnershipConflict[] = "native_ownership_conflict";
inline const char kReleaseUnverified[] = "native_release_unverified";
// Plain errors: the engine must not take them for the codes their texts spell.
inline const base::Error ErrSSHDenialUnverified = base::New("native_ssh_denial_unverified");
inline const base::Error ErrDecisionUnknown = base::New("session_decision_unknown");

// One reply as the host sees it: the package-recovery denial is taken out of the policies and
// noted apart.
struct SelectedAccessState {
  macos::AccessState state;
  bool packageDenied = false;
};

// A request's outcome: on failure, whatever state came back with it.
struct Performed {
  SelectedAccessState selected;
  base::Error err;
};

// What the road asks of its host. Every call is made with the host's mu held.
class SessionPorts {
 public:
  virtual ~SessionPorts() = default;
  virtual base::Time now() = 0;
  virtual void drainObserver() = 0;  // its failure does not stop the pass
  virtual bool packageRecoveryRequired() = 0;
  virtual base::Error enforcePackageRecovery(const base::Context& ctx) = 0;
  // The account check; macos_account_protected leaves the account and resource set.
  virtual base::Error selectAccount(const base::Context& ctx, nanoseconds maxAge) = 0;
  virtual bool directoryEvents() = 0;
  // native_call_unresolved while an earlier privileged call may still be in flight.
  virtual base::Error quiescent(const base::Context& ctx) = 0;
  // Whether the host can ask the ssh server's configuration, and its denial of name.
  virtual bool hasSSHCheck() = 0;
  virtual bool sshDenied(std::string_view name) = 0;
  virtual base::Result<macos::AccessState> access(const base::Context& ctx, std::string_view callID,
                                                  macos::AccessRequest request) = 0;
  virtual const macos::Account& account() = 0;
  virtual const std::string& resource() = 0;
  // The idle fast path's stamp: when the road last verified an allowed state in full (zero: none)
  // and for which desired-state revision.
  virtual base::Time& idleAccessAt() = 0;
  virtual wire::Counter& idleAccessRevision() = 0;
};

// The release time of a denial the decision asks for: its own, else the current UTC hour plus
// 144 hours, in Unix seconds.
int64_t denialRelease(const core::SessionDecision& decision, const base::Time& now);

// The reply's checks alone: an identity that moved, a policy this enrollment does not own, the
// directory's own complaint.
Performed selectAccessState(macos::AccessState reply, std::string_view resource);

// One access request of the host: operation with the resource id it takes, a fresh call id, and
// the reply checked. Any operation but "status" ends the idle fast path.
Performed perform(const base::Context& ctx, SessionPorts& ports, std::string_view operation, int64_t release);

// One pass of the road for decision.
base::Error reconcileSessionRoad(const base::Context& ctx, SessionPorts& ports, const core::SessionDecision& decision);

}  // namespace tavmin::macagent
