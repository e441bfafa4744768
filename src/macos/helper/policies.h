#pragma once
// The authentication policies this system owns in an account's record: the timed access denials,
// "com.quorvane.tavmin.access." + resource id with "policyAttributeCurrentTime >= " + release
// time, and the indefinite hold. Every other policy of the account is foreign: it is never
// reported, changed or removed. A malformed owned policy is never repaired or removed either; it
// makes every read of the account's policies a native_ownership_conflict.
//
// No locks: the daemon runs one privileged call at a time under its native-call lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "macos/helper/entry.h"
#include "macos/helper/fence.h"
#include "macos/helper/records.h"
#include "strictjson/value.h"

namespace tavmin::macos::helper {

inline constexpr std::string_view kAccessPolicyPrefix = "com.quorvane.tavmin.access.";
inline constexpr std::string_view kHoldIdentifier = "com.quorvane.tavmin.hold";
inline constexpr std::string_view kHoldContent = "policyAttributeCurrentTime >= 32503679999";
inline constexpr std::string_view kReleaseTimePrefix = "policyAttributeCurrentTime >= ";
// 2999-12-31T23:59:59Z, the latest release time.
inline constexpr int64_t kMaxReleaseAt = 32503679999;
// The package-recovery denial's resource id, owned like any other.
inline constexpr std::string_view kPackageRecoveryResource = "04223e46491b6a2922f06388bb275620";
inline constexpr size_t kMaxOwnedPolicies = 256;

inline const base::Error ErrOwnershipConflict = Native("native_ownership_conflict");

// "policyAttributeCurrentTime >= " + the release time; invalid_invocation outside 1 to kMaxReleaseAt.
base::Result<std::string> PolicyContent(int64_t release_at);

// The owned access policy of one policy entry's identifier and content (any JSON values), nullopt
// for a foreign one; native_ownership_conflict for an owned identifier that is not exactly what
// this system writes.
base::Result<std::optional<OwnedPolicy>> ParsePolicy(const strictjson::Value* identifier,
                                                     const strictjson::Value* content);

struct RecordPolicies {
  std::vector<OwnedPolicy> policies;  // in the directory's order
  bool held = false;
};
// The account's owned policies and hold. account_unavailable without a record,
// native_access_unavailable when the directory cannot say.
base::Result<RecordPolicies> recordPolicies(std::string_view name);

// Adds or removes the access policy of a resource id and release time (a removal must name the
// time the policy was stored with).
base::Error changePolicy(std::string_view name, bool add, std::string_view resource_id, int64_t release_at);
// Removes the owned policy of a resource id, if there is one.
base::Error withdraw(std::string_view name, std::string_view resource_id, MutationLedger& ledger);
// Places or lifts the hold, if it is not so already.
base::Error setHold(std::string_view name, bool want, MutationLedger& ledger);
// Whether the directory would let the account authenticate now.
base::Result<bool> authenticationAllowed(std::string_view name);

}  // namespace tavmin::macos::helper
