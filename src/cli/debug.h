#pragma once
// The `debug` commands for operators and test computers, which the usage text does not list:
// `sync`, `tick` and `rotate` drive the daemon's runtime once against a state directory and show
// the status summary that results; `inspect` shows how the system sees a local login account.
// The access certification lives in debug_certify.h.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/frame.h"
#include "cli/result.h"
#include "macos/access.h"

namespace tavmin::cli {

inline constexpr std::string_view kDebugStateUnavailable = "A 1.0 capsule is required.";
inline constexpr std::string_view kDebugNativeUnavailable = "Cannot initialize the installed native adapter.";
inline constexpr std::string_view kDebugRuntimeUnavailable = "Shared runtime unavailable.";
inline constexpr std::string_view kDebugCredentialUnavailable = "Cannot open current credential.";
inline constexpr std::string_view kDebugOperationFailed =
    "Operation failed; inspect doctor for safe diagnostic codes.";

// "sync", "tick" or "rotate" with their arguments (--json and --state only), under the state
// directory's lock for the whole run; the runtime's clock is c.clock. Returns the exit status.
int debugCore(cli& c, std::string_view command, const std::vector<std::string>& args);

// The read-only inspection of a login account by name.
using accountInspector =
    std::function<base::Result<macos::Inspection>(const base::Context&, std::string_view name)>;

// The platform's read-only inspection (the helper's inspection role).
accountInspector macAccountInspector();

// `debug inspect`: unchanged with the inspection, or the failure that tells the operator what to
// do about it.
result inspectAccount(const base::Context& ctx, std::string_view name,
                      const accountInspector& inspect = macAccountInspector());

}  // namespace tavmin::cli
