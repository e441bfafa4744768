#pragma once
// Rules about a desired state beyond its contract: whether it may be stored at all, whether one
// application may run under it, and which local administrator identifiers are taken into account.
// All three are pure functions of their arguments: no state, no locks, no input or output.

#include <string_view>

#include "base/error.h"
#include "wire/desired_state.h"

namespace tavmin::core {

// Refusals of ValidatePolicy: plain errors, not failure codes.
const base::Error& ErrInvalidPolicyTimezone();        // "invalid policy timezone"
const base::Error& ErrDuplicateApplicationTarget();   // "duplicate application target"
const base::Error& ErrDuplicateCreditIdentity();      // "duplicate credit identity"
const base::Error& ErrDuplicateWebsiteBlock();        // "duplicate website block"

// Success when desired may be stored. The first failure of: the "DesiredState" contract (the
// codec's error as it is); the time zone, which must load; each application-rule scope on its own
// (member, then account), where a rule without a target or with the target of an earlier rule of
// that scope is refused; unique credit identifiers; unique website-block domains. While resume
// rules are present the checks after the contract run on the rules that take effect when the pause
// ends; the lists in force during the pause are then held to the contract alone.
base::Error ValidatePolicy(const wire::DesiredState& desired);

// Whether the application (its platform, native identifier and category, as the host sees it)
// must not run. The member rules are read first: a rule naming the application "always_allowed"
// ends them as not blocked whatever came before, a naming "blocked" rule or a blocked category
// blocks. A member block is final. Then the account rules: a naming "always_allowed" rule allows
// at once; a naming "blocked" rule or a blocked category blocks. So an application the member may
// always use is still blocked by the account, and "always_allowed" on a category means nothing.
bool AppBlocked(const wire::DesiredState& policy, std::string_view platform, std::string_view native,
                std::string_view category);

// The administrator identifier rule: the whole text is 1 to 128 printable ASCII characters from
// "!" to "~" (no space, no control character, nothing outside ASCII).
bool AdminIDValid(std::string_view id);

}  // namespace tavmin::core
