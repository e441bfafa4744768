#pragma once
// Ending a managed account's sessions (the account-access operation end_session): boot its
// per-user launchd domain out, kill every remaining process of the account with the account's own
// rights, and wait until no session of it is left. It acts only while an owned denial of the
// account is in force, so the user cannot sign straight back in, and checks that again, with the
// account's identity, right before the sweep.
//
// The started record is written just before the bootout command starts. A bootout that timed out
// and a sweep child that could not be reaped leave the ledger indeterminate; every other failure
// after the bootout is settled.
//
// Single-threaded apart from the console watch's own thread. Times are judged on the monotonic
// reading of the given clock; "now" for the denials is its wall time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "macos/helper/entry.h"
#include "macos/helper/fence.h"
#include "macos/helper/records.h"

namespace tavmin::macos::helper {

inline const base::Error ErrReentryNotDenied = Native("native_reentry_not_denied");
inline const base::Error ErrIdentityChanged = Native("identity_changed");
inline const base::Error ErrSessionUnavailable = Native("native_session_unavailable");
inline const base::Error ErrSessionStillPresent = Native("native_session_still_present");
inline const base::Error ErrSessionBootoutTimeout = Native("native_session_bootout_timeout");
inline const base::Error ErrSessionProcessesUnended = Native("native_session_processes_unended");
// The sweep's child could not be reaped. Never reaches a reply: it becomes
// native_session_processes_unended with the ledger indeterminate.
inline const base::Error errSweepUnreaped = base::New("native_session_sweep_unreaped");

inline constexpr std::chrono::seconds kDomainQueryLimit{5};
inline constexpr std::chrono::seconds kBootoutLimit{30};
inline constexpr std::chrono::seconds kSweepLimit{2};
inline constexpr std::chrono::seconds kSessionEndLimit{15};
inline constexpr std::chrono::seconds kBootoutSettle{1};

// The owned policies that count as denials of a record name.
using PolicyReader = std::function<base::Result<std::vector<OwnedPolicy>>(std::string_view name)>;

// What the final sweep needs, so that each of its answers can be replaced.
struct sessionBootout {
  std::function<base::Error(const Account&)> validate;
  PolicyReader policies;
  std::function<int64_t()> now;  // Unix seconds
  std::function<base::Error(uint32_t uid)> endProcesses;
};

base::Error endSession(const Account& account, MutationLedger& ledger, const PolicyReader& policies,
                       base::Clock& clock = base::SystemClock());
base::Error bootout(const Account& account, MutationLedger& ledger, const PolicyReader& policies,
                    base::Clock& clock = base::SystemClock());
base::Error finishSessionBootout(const Account& account, const sessionBootout& native);
// The uid still resolves to this account, which is neither an administrator nor a system account.
base::Error validateSessionIdentity(const Account& account);
// The account's owned policies without the package-recovery denial, which no user can lift and so
// proves nothing about this session; the hold is no denial either.
base::Result<std::vector<OwnedPolicy>> sessionDenials(std::string_view name);

enum class Domain { kPresent, kAbsent, kUnknown };
// "launchctl print gui/<uid>": present exactly when it exits 0. A query that has not ended after
// 5 s is unknown; it is left running and killed by endLingeringCommands.
Domain domainPresent(uint32_t uid, base::Clock& clock = base::SystemClock());
// Kills and reaps what domainPresent left running. The role calls it before it exits.
void endLingeringCommands();

// Waits until ended holds (and, with a settle period, holds again once settle passed without a
// console-user change), at most 15 s: native_session_still_present. Without a console watch it
// checks once (twice with a settle period): native_session_unavailable.
base::Error waitSessionEnd(const std::function<bool()>& ended, base::nanoseconds settle,
                           base::Clock& clock = base::SystemClock());
bool readAfter(base::nanoseconds delay, const std::function<bool()>& ended, base::Clock& clock = base::SystemClock());

// tavmin_end_uid_processes: 0 → success; −1 → errSweepUnreaped; else native_session_processes_unended.
base::Error endUIDProcesses(uint32_t uid);
// Kills every process of uid (at least 500, a user-database entry with a primary group other than
// 0) from a child that has become the account, so only what the account itself may signal dies.
// 0 done; −1 the child could not be reaped; else an errno value (ETIMEDOUT after 2 s).
extern "C" int tavmin_end_uid_processes(uint32_t uid);

}  // namespace tavmin::macos::helper
