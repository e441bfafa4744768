/*
 * Builds the table of callbacks through which commands reach the macOS service, trust and local
 * control functions. Its entries are captureless lambdas that call their target only when invoked,
 * so filling the table does no work on the system and reads no state directory.
 */
#include "cli/hooks.h"

#include <unistd.h>

#include "localcontrol/client.h"
#include "localcontrol/endpoint.h"
#include "macos/launchd.h"
#include "macos/trust.h"

namespace tavmin::cli {

CliHooks macHooks() {
  CliHooks h;
  h.statusAllowed = [] { return localcontrol::CurrentAdministrator(); };
  h.installService = [](const base::Context& ctx, bool restart) { return macos::InstallService(ctx, restart); };
  h.startService = [](const base::Context& ctx) { return macos::StartService(ctx); };
  h.stopService = [](const base::Context& ctx) { return macos::StopService(ctx); };
  h.uninstallService = [](const base::Context& ctx) { return macos::UninstallService(ctx); };
  h.serviceStatus = [](const base::Context& ctx) { return macos::ServiceStatus(ctx); };
  h.askPairingStatus = [](const base::Context& ctx, std::string_view directory) {
    return localcontrol::PairingStatus(ctx, directory);
  };
  h.operatorStopDirectory = [] { return installedStateDirectory(); };
  h.elevated = [] { return ::geteuid() == 0; };
  // Runs only for the installed state directory. The emptiness check matters: with nothing
  // installed, an empty argument would otherwise compare equal.
  h.activateInstalledRuntime = [](const base::Context& ctx, std::string_view directory) {
    const std::string installed = installedStateDirectory();
    // Its outcome is not the caller's concern: the runtime reports its own state.
    if (!installed.empty() && directory == installed) (void)localcontrol::ActivateMacRuntime(ctx, directory);
  };
  h.privilegedInstall = [] { return macos::RequirePrivilegedInstall(); };
  h.installedState = [] { return installedStateDirectory(); };
  h.restartPackageSessionAgents = [](const base::Context& ctx) { return macos::RestartPackageSessionAgents(ctx); };
  // Stricter than elevated: a set-uid program started by user 501 has effective uid 0 but real uid
  // 501, so it passes there and fails here.
  h.superuser = [] { return ::getuid() == 0 && ::geteuid() == 0; };
  h.startAgentService = [](const base::Context& ctx, std::string_view directory) {
    return macos::StartAgentService(ctx, std::string(directory));
  };
  return h;
}

}  // namespace tavmin::cli
