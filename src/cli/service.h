#pragma once
// `tavmin service install|start|stop|restart|status|uninstall`: the daemon's launchd job through
// the platform's service operations (the hooks of the frame), each turned into one result whose
// "service" is the operation's report. Before a stop the running daemon is told (the operator
// stop), so that it can hand the controller a record of the stop instead of falling silent.

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/frame.h"
#include "localcontrol/protocol.h"

namespace tavmin::cli {

inline constexpr std::string_view kStopNotRecorded =
    "The running service did not record this stop, so Tavmin will show this computer as silent instead of stopped.";
inline constexpr std::string_view kStatusNeedsAdministrator =
    "Status without sudo is available to administrators of this computer. Sign in as an administrator, or ask one "
    "to run tavmin status.";
inline constexpr std::string_view kCleanupPending =
    "Tavmin's restrictions are still installed. Use sudo tavmin uninstall to remove them first.";

// One launchd word, its options already parsed; any other word is the service usage failure.
int serviceOperation(cli& c, std::string_view word);

// Tells the daemon of directory that an operator is stopping it; true when the stop counts as
// recorded. An empty directory (not the installed program) sends nothing and counts as recorded.
bool announceOperatorStop(const base::Context& ctx, std::string_view directory);

// Whether an answer to "operator_stop" (or the failure to get one) counts as recorded: no daemon
// listening, a "completed" answer, or a daemon without the operation ("unsupported_capability").
bool operatorStopRecorded(const base::Error& err, const localcontrol::Response& response);

// The result code of a failed service operation: "privileged_install_required" when the error is
// or wraps "macos_privileged_helper_unavailable", else the chain's first code, else
// "service_failed".
std::string serviceErrorCode(const base::Error& err);

// The precondition of `service uninstall`: the state directory (TAVMIN_STATE_DIR, else the
// installed one) is named and the platform verifies that its restrictions are released. Sets
// c.state.
bool cleanupVerified(cli& c, const base::Context& ctx);

}  // namespace tavmin::cli
