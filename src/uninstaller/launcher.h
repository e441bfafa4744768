#pragma once
// The uninstaller launcher: it carries no uninstall logic of its own and becomes the installed
// application in its uninstall mode. Only when that application cannot be started does it say so.

#include <functional>
#include <string_view>

#include "base/error.h"
#include "sim/deskshell/platform.h"

namespace tavmin::uninstaller {

inline constexpr std::string_view kLaunchFailedMessage = "Tavmin couldn’t open its uninstaller";
inline constexpr std::string_view kLaunchFailedDetail = "If Tavmin is still installed, reinstall it and try again.";

// Replaces the process with the installed application, arguments its own path and "uninstall",
// environment unchanged. Returns only when that failed.
base::Error execUninstallMode();

// The warning alert with the platform's default single button.
sim::deskshell::MessageOptions launchFailedAlert();

// Shows the alert in front (regular activation policy), running platform's loop on this thread
// until the alert is closed.
base::Error showLaunchFailed(sim::deskshell::Platform& platform);

// execUninstallMode; when it returns, alert() and status 1. The cause is not shown.
int Launch(const std::function<void()>& alert);

}  // namespace tavmin::uninstaller
