#include <sys/prctl.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/version.h"
#include "base/context.h"
#include "desktop/applog/applog.h"
#include "desktop/shell/app_entry.h"
#include "desktop/shell/pairing_state.h"
#include "desktop/shell/session_shell.h"
#include "desktop/shell/session_surfaces.h"
#include "desktop/shell/setup_watch.h"
#include "desktop/shell/setup_window.h"
#include "desktop/shell/uninstaller.h"
#include "localcontrol/client.h"
#include "macos/helper/entry.h"
#include "macos/trust.h"
#include "logfmt/logfmt.h"
#include "sim/deskshell/page_server.h"
#include "sim/deskshell/platform.h"
#include "sim/root.h"

namespace {

namespace shell = tavmin::desktop::shell;
namespace dk = tavmin::sim::deskshell;

}  // namespace

int main(int argc, char** argv) {
  // No debugger or process of the same user may attach to the application or its privileged
  // roles and speak for their signed code; this also keeps their /proc records root's.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);

  // The application object is built here, on the thread that entered main, which therefore runs
  // its main loop for the process's life; only the modes that show windows build it. Its windows
  // are shown to a browser on this machine through the page server, whose driver-token file goes
  // to this user's runtime folder under the mode's name; the mode runs without it when it cannot
  // start.
  std::optional<dk::Platform> platform;
  auto app = [&platform](std::string_view role) -> dk::Platform& {
    if (!platform) {
      platform.emplace();
      dk::PageServerOptions pages;
      pages.role = std::string(role);
      if (auto server = platform->StartPageServer(pages); !server.ok()) {
        tavmin::desktop::applog::Default().Warn("Pages not served", "desktop.pages_unavailable",
                                                {tavmin::logfmt::Err(server.error())});
      }
    }
    return *platform;
  };

  shell::appModes modes;
  modes.helper = [](const std::vector<std::string>& list) {
    // Removing the network extension needs the daemon's consent for the installed state.
    return tavmin::macos::helper::Run(list, [] {
      return tavmin::localcontrol::ConfirmNetworkDeactivation(
          tavmin::base::Context::Background(), tavmin::sim::Path(tavmin::macos::kInstalledStateDirectory));
    });
  };
  modes.uninstall = [&app] { return shell::RunUninstaller(app("uninstall"), tavmin::agent::Version); };
  modes.finderLaunch = [] { return shell::LaunchDetached(tavmin::sim::Path(tavmin::sim::kInstalledHelper)); };
  modes.firstRun = [&app] { return shell::RunFirstRun(app(tavmin::desktop::applog::kSetup), tavmin::agent::Version); };
  modes.session = [&app](bool windowOnly) {
    shell::Options options;
    options.Version = std::string(tavmin::agent::Version);
    options.Open = windowOnly;
    options.WindowOnly = windowOnly;
    shell::sessionHooks hooks;
    hooks.bind = [](shell::SessionShell& s) {
      shell::sessionSurfaces& surfaces = shell::bindSessionSurfaces(s);
      shell::bindSetupWatch(s, tavmin::sim::ProgramPath(), shell::InheritedEnvironment(),
                            shell::sessionSetupSurfaces(s, surfaces));
    };
    return shell::RunSession(app(windowOnly ? tavmin::desktop::applog::kWindow : tavmin::desktop::applog::kSession),
                             std::move(options), std::move(hooks));
  };
  modes.setupNeeded = [] { return shell::SetupNeeded(tavmin::base::Context::Background()); };
  return shell::RunApp(args, modes);
}
