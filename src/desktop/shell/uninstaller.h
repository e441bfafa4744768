#pragma once
// The application's uninstall mode: no window of its own, only the confirmation, the system's
// administrator prompt and one outcome dialog, after which it quits.

#include <functional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "sim/deskshell/platform.h"

namespace tavmin::desktop::shell {

inline constexpr std::string_view kUninstallerName = "Uninstall Tavmin";

struct uninstallerOptions {
  // The authorized uninstallation; ElevateUninstall when empty.
  std::function<base::Error(const base::Context&, bool erase_data)> uninstall;
  // Whether the computer was removed from its group; deviceAlreadyRemoved when empty.
  std::function<bool(const base::Context&)> removed;
  base::Clock* clock = nullptr;
};

// Runs the application until the uninstall action and its dialogs are done; the run's error.
base::Error RunUninstaller(sim::deskshell::Platform& platform, std::string_view version,
                           uninstallerOptions options = {});

}  // namespace tavmin::desktop::shell
