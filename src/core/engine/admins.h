#pragma once
// Local administrators beyond those the computer had when it was first audited. The first
// complete audit records a baseline; administrators added later that the controller does not allow
// are reported as extra, a sign that the managed user may have given themselves the rights to
// undo enforcement. Pure functions; the macOS host keeps the baseline in its own evidence.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wire/desired_state.h"
#include "wire/sync_request.h"

namespace tavmin::core {

using AdminIDs = std::vector<wire::AdminID>;

// The most extra administrators reported.
inline constexpr std::size_t kMaxExtraAdmins = 8;
// The longest display name reported, in Unicode code points.
inline constexpr std::size_t kMaxAdminNameLength = 64;

// Whether the controller allows the administrator: a policy exists and lists id in allowed_admins.
bool AdminAllowed(const std::optional<wire::DesiredState>& policy, std::string_view id);

// The baseline after a complete audit that saw current. Without a previous baseline, current
// itself (an empty list, not none, when there are no administrators); otherwise the current
// administrators the previous baseline holds, in current order, so that an administrator who was
// removed and added again counts as extra.
AdminIDs AdminBaseline(const std::optional<AdminIDs>& previous, const AdminIDs& current);

// The extra administrators to report: none before a baseline exists (a recorded empty baseline is
// a baseline); otherwise the current ids, in order, that are neither in the baseline nor allowed
// by policy and that pass the administrator identifier rule, at most eight. Each is named by names
// (trimmed, control characters removed, cut to 64 code points; when nothing is left, the id, cut
// the same way).
std::vector<wire::AdminAccount> ExtraAdmins(const std::optional<AdminIDs>& baseline, const AdminIDs& current,
                                            const std::map<std::string, std::string>& names,
                                            const std::optional<wire::DesiredState>& policy);

}  // namespace tavmin::core
