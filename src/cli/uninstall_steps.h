#pragma once
// The steps that `uninstall` strings together on this platform, and the hooks through which the
// daemon and `service uninstall` reach the same rules: taking the website filter away and
// deactivating the network extension, answering whether a network removal is really under way,
// deciding whether the protected state is erased, and checking that cleanup was verified before
// the service may go.
//
// Every system operation is a function value of MacRemovalOps, so that each rule runs in process
// against fakes; an empty member is the system's own (macRemovalDefaults).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/repository.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/frame.h"
#include "core/engine/interfaces.h"
#include "localcontrol/protocol.h"
#include "localcontrol/server.h"
#include "macagent/host_release.h"
#include "macos/network_removal.h"

namespace tavmin::cli {

// How long the website filter's removal may take before the uninstallation gives up on it.
inline constexpr std::chrono::minutes kFilterRemovalLimit{3};

// What happens to the protected state after an uninstallation: default (no option), keep
// (--keep-state) or purge (--purge-state).
enum class stateRetention : uint8_t { kDefault = 0, kKeep = 1, kPurge = 2 };

struct MacRemovalOps {
  // The network extension's state in the system's listing: macos::kExtensionAbsent,
  // kExtensionPresent or kExtensionActive.
  std::function<base::Result<int>(const base::Context&)> extensionState;
  // The system holds a saved content-filter configuration.
  std::function<base::Result<bool>(const base::Context&)> configurationSaved;
  // The website filter's removal for a state directory, with whether a save still ran.
  std::function<macagent::websiteRemoval(const base::Context&, const std::string& directory)> verifyWebsiteRemoval;
  // The status socket of a state directory, served with handler.
  std::function<base::Result<std::unique_ptr<localcontrol::Server>>(std::string_view directory,
                                                                     localcontrol::Handler handler)>
      statusServer;
  // Asks the system to deactivate the extension: the operation that puts an active one back, and
  // the request's error.
  std::function<std::pair<macos::RestoreExtension, base::Error>(const base::Context&)> deactivateExtension;
  // A network removal is under way and actor ("uid:N") may confirm it.
  std::function<bool(std::string_view actor)> removalAuthorized;

  // Verified cleanup: the privileged-installation gate, the installed state directory (under the
  // platform root), and the check that a prepared cleanup left nothing behind.
  std::function<base::Error()> privilegedInstall;
  std::string installed;
  std::function<base::Error(const base::Context&, core::Repository&, std::shared_ptr<core::Platform>,
                            const std::string& directory)>
      verifyCleanup;
  // The daemon's fallback platform over a repository. No default: the daemon host binds it, and
  // without it cleanup never counts as verified.
  std::function<std::shared_ptr<core::Platform>(core::Repository&)> corePlatform;
};
MacRemovalOps macRemovalDefaults(MacRemovalOps ops);

// What taking the website filter away left behind.
struct macFilterOutcome {
  // The system's permission prompt for the filter may still be open.
  bool promptOpen = false;
  // The extension could not be deactivated and stays listed.
  bool kept = false;
  // Puts the extension back; present only when this run deactivated an active one.
  macos::RestoreExtension reactivate;
};

// The remove step, then, unless it failed or ctx has ended, the deactivate step. The remove step's
// error (or ctx's) is the only failure; a failed deactivation is kept = true.
base::Result<bool> removeMacFilter(const base::Context& ctx,
                                   const std::function<base::Error(const base::Context&)>& remove,
                                   const std::function<base::Error(const base::Context&)>& deactivate);

// removeMacFilter with the uninstall command's two steps for directory: the remove step under
// kFilterRemovalLimit (the extension's state, the saved configuration only while it is active,
// the website filter's removal), then deactivateMacNetworkExtension.
base::Result<macFilterOutcome> uninstallMacFilter(const base::Context& ctx, const std::string& directory,
                                                  const MacRemovalOps& ops = {});

// Deactivates the network extension while a temporary status server on directory's status socket
// answers the desktop application's "network_deactivation_status" (every other operation:
// failed "unsupported_capability"). When the socket is taken (the daemon serves it and answers
// the same way) the deactivation goes on without it. The server's task has ended and the server
// is closed before this returns.
std::pair<macos::RestoreExtension, base::Error> deactivateMacNetworkExtension(const base::Context& ctx,
                                                                              const std::string& directory,
                                                                              const MacRemovalOps& ops = {});

// The answer to "network_deactivation_status": completed while a network removal is under way and
// actor is root or the console user, else failed "uninstall_required"; no data.
localcontrol::Response macNetworkRemovalStatus(std::string_view actor, const MacRemovalOps& ops = {});

// Keeps or erases the state of directory after the service was removed; whether it was erased.
// repo is the open repository (none when the state could not be opened) and unlock the state
// lock's release. Returns the first error of the staged replacement's discard, the unenroll
// commit, the erasure; the erased report to the controller and the clearing of foreign entries
// are best effort.
base::Result<bool> finishUninstall(const base::Context& ctx, const std::string& directory,
                                   agent::CoreRepository* repo, const std::function<void()>& unlock,
                                   stateRetention retention, base::Clock& clock = base::SystemClock());

// `service uninstall`'s test: the installation verifies, directory is the installed state
// directory, the state opens and its prepared cleanup verifies. The state is closed again.
bool coreNativeCleanupVerified(const base::Context& ctx, std::string_view directory, const MacRemovalOps& ops = {});

// Binds coreNativeCleanupVerified over the invocation's corePlatform hook, which must be bound
// first.
void bindMacRemoval(CliHooks& hooks, MacRemovalOps ops = {});

}  // namespace tavmin::cli
