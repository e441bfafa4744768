#pragma once
// The commands the installer package's scripts run as root after they have put the files in place
// (not listed in the usage text): `debug package-install` records whether the installed files
// verify, clears an uninstallation that was prepared and then abandoned by the reinstall, and
// restarts the service; `debug check-state` tells a script whether the installed state is unusable.
// The same `debug` word reaches three commands of another platform's installer, which answer fixed
// failures here.
//
// The daemon may still hold the state lock while an upgrade runs, so the one change to the state
// record is retried every 100 ms for up to 15 s before the command gives up.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/queries.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/frame.h"

namespace tavmin::cli {

inline constexpr std::string_view kUsagePackageInstall = "tavmin debug package-install";
inline constexpr std::string_view kUsageCheckState = "tavmin debug check-state";
inline constexpr std::string_view kUsageMsiService = "tavmin debug msi-service [--rollback | --fresh-install]";
inline constexpr std::string_view kUsageMsiStopSessionApps = "tavmin debug msi-stop-session-apps";
inline constexpr std::string_view kUsageMsiOpenSetup = "tavmin debug msi-open-setup [--setup-needed]";

inline constexpr std::string_view kPackageNotPrivileged =
    "Run package installation from the privileged installed executable.";
inline constexpr std::string_view kAgentsNotRestarted = "Cannot restart the macOS menu bar agents.";
inline constexpr std::string_view kVerificationNotRecorded =
    "Cannot record package verification in the protected state.";
inline constexpr std::string_view kPairingNotResumed =
    "Cannot reopen the protected state to resume the existing pairing.";
inline constexpr std::string_view kServiceNotStarted =
    "Cannot start the installed service. Run tavmin service install to retry.";

// How long, and how often, the state is reopened while another process holds its lock.
inline constexpr std::chrono::seconds kResumeLimit{15};
inline constexpr std::chrono::milliseconds kResumeRetry{100};

// The `debug` words of this file.
bool packageWord(std::string_view word);
// One of them with the words after it.
int packageCommand(cli& c, std::string_view word, const std::vector<std::string>& args);

// `debug package-install`.
int packageInstall(cli& c, const base::Context& ctx, const std::vector<std::string>& args);

// Resumes an enrolled state of directory (waiting out another holder of its lock on c.clock), then
// runs start: "completed", or the failure of either step.
int startPackageService(cli& c, const base::Context& ctx, const std::string& directory,
                        const std::function<base::Error()>& start);

// Opens directory's state, tells what the service has to do for it, and, for an enrollment whose
// uninstallation was prepared, clears that preparation (and its "uninstall_prepared" recovery
// code) in one commit. The state is closed again before it returns.
std::pair<agent::ServiceWork, base::Error> resumePreparedEnrollment(const base::Context& ctx,
                                                                    const std::string& directory,
                                                                    base::Clock& clock = base::SystemClock());

// Whether this installation verifies: the privileged-install hook, or the platform's check when
// it is empty.
base::Error privilegedInstall(const cli& c);

// `debug check-state`.
int checkState(cli& c, const std::vector<std::string>& args);

// The other platform's installer commands.
int msiService(cli& c, const base::Context& ctx, const std::vector<std::string>& args);
int msiStopSessionApps(cli& c, const base::Context& ctx, const std::vector<std::string>& args);
int msiOpenSetup(cli& c, const base::Context& ctx, const std::vector<std::string>& args);

}  // namespace tavmin::cli
