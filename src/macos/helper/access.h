#pragma once
// The account-access role: one change of a local account's access for the daemon, and the
// account's access state afterwards. It denies or re-allows sign-in through owned authentication
// policies, places or lifts the hold, denies or re-allows ssh, ends a session, and switches the
// website content filter. One request frame in, one reply frame out, and the fence records that
// let the daemon tell after a crash whether the request changed anything: "started.json" just
// before the first change, "proof.json" after the last, unless a change failed half-way.
//
// Descriptors at start: 0 and 1 the frame pipes, 3 the daemon's locked native-call lock file (left
// open and untouched), 4 the daemon's fence directory. The daemon also runs Perform in its own
// process to answer "status". Single-threaded apart from the waits of ending a session; the daemon
// serialises calls with its native-call lock, so the role takes no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "macos/helper/fence.h"
#include "macos/helper/records.h"

namespace tavmin::macos::helper {

inline constexpr std::string_view kAccessVersion = "1.0";
// The latest release time a denial may be placed at, after now.
inline constexpr int64_t kReleaseWindow = 691200;  // 8 days
// The descriptor of the fence directory the role inherits.
inline constexpr int kFenceDescriptor = 4;

struct AccessRequest {
  std::string Operation;
  helper::Account Account;
  std::string ResourceID;            // empty when absent
  std::optional<int64_t> ReleaseAt;  // Unix seconds
  std::string FenceNonce;            // empty for "status"
};

// The request as the role accepts it: exactly the members the operation allows, each in its
// form; every breach is invalid_invocation.
base::Result<AccessRequest> DecodeAccessRequest(std::string_view body);

// Runs one request under ledger and builds the completed reply; on error the caller builds the
// failed one. Wall time (for the release window, the denials in force and "observed_at") and the
// waits of ending a session come from clock.
base::Result<AccessResponse> Perform(const AccessRequest& request, MutationLedger& ledger,
                                     base::Clock& clock = base::SystemClock());

// The role's entry; its exit status.
int RunAccess();

// For the daemon only, in its own process and under its native-call lock, when its helper bundle
// no longer verifies: makes sure the account carries the indefinite package-recovery denial and
// can no longer sign in. Fails with the helper's codes: native_root_required, the resolution's,
// identity_changed, protected_account, native_ownership_conflict for the reserved id with another
// release time, native_reentry_not_denied while the account may still authenticate.
base::Error EnforcePackageRecovery(const Account& account);

}  // namespace tavmin::macos::helper
