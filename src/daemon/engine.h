#pragma once
// The engine task: for one state directory it finishes an interrupted Start over, opens the state,
// chooses what the daemon does with it (run the engine, finish a removal, serve a removed device,
// or report that nothing is set up), builds the engine around the repository in a fixed order,
// opens the three local channels, runs the engine loop until its context ends, and takes it all
// down again in the reverse order. The installed daemon runs it on a task of its own, the plain
// daemon directly; each passes its own channel openers.
//
// Every return writes exactly one result through the invocation's output, except where a mode
// (recovery, removed device, finishing a removal) takes over and writes its own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/repository.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/frame.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "core/sync/runtime.h"
#include "daemon/channels.h"
#include "daemon/handler.h"
#include "logfmt/logfmt.h"
#include "macos/access.h"
#include "strictjson/value.h"

namespace tavmin::daemon {

// What the engine task needs of the self-updater.
class coreUpdater {
 public:
  virtual ~coreUpdater() = default;
  // The schedule loop, until ctx ends.
  virtual base::Error Run(const base::Context& ctx) = 0;
  // The controller refused this client as outdated: check soon. Never blocks.
  virtual void UpdateRequired() = 0;
  // An installation started by the updater is running.
  virtual bool Installing() = 0;
  // The "update" member of the daemon's status.
  virtual strictjson::Value Status() = 0;
};

// The daemon's hooks that the engine task calls and other parts of the daemon fill. Unbound, the
// modes they stand for end failed "unsupported_capability" (exit 1); an unbound
// recordRecoveryTarget records nothing and an unbound newUpdater means no updater.
struct coreHooks {
  // Recovery mode, for a state that cannot be opened: (exit code, replaced). unlock releases the
  // state lock the engine task holds (empty when it holds none); replaced asks for the state to be
  // opened again.
  std::function<std::pair<int, bool>(cli::cli&, const base::Context&, std::function<void()> unlock,
                                     const coreOpeners&)>
      serveCapsuleRecovery;
  // Releases a removed enrollment and resets the record, then serves the removed device.
  std::function<int(cli::cli&, const base::Context&, agent::CoreRepository&, const StatusOpener& listenStatus,
                    const StatusOpener& listenPublic)>
      finishRemoval;
  // Serves "status" and "pairing_status" of a removed device until ctx ends.
  std::function<int(cli::cli&, const base::Context&, const StatusOpener& listenStatus,
                    const StatusOpener& listenPublic, const core::Capsule&)>
      serveRemovedStatus;
  // Keeps the recovery target in step with the running setup.
  std::function<base::Error(std::string_view directory, const core::Capsule&)> recordRecoveryTarget;
  // The self-updater of the invocation, or none; enrolled tells it whether the device holds an
  // enrollment that was not removed.
  std::function<std::shared_ptr<coreUpdater>(const cli::cli&, const logfmt::Logger&, std::function<bool()> enrolled)>
      newUpdater;
  // The daemon-side doctor behind "doctor"; unbound, "doctor" is unsupported.
  decltype(handlerParts::doctor) doctor;

  // The runtime over the commit broadcast and the platform; core::NewRuntime on the clock below
  // when empty.
  std::function<base::Result<std::unique_ptr<core::Runtime>>(core::Repository&, core::Platform&, base::Clock&)>
      newRuntime;
  // Every reading, wait and timer of the engine task; the system clock when null.
  base::Clock* clock = nullptr;
  // The installed state directory; cli::installedStateDirectory() when absent.
  std::optional<std::string> installed;
};

// The engine task for the invocation's state directory; its exit code. The invocation's hooks give
// the enforcement host (newCorePlatform: without it the fallback corePlatform enforces nothing
// natively) and the unified log that every line of the task goes to.
int runCore(cli::cli& c, const base::Context& ctx, const coreOpeners& openers, const coreHooks& hooks);

// Finishes a Start over that another process committed and left for this one: while one is
// interrupted in directory, finish it whenever no other process holds its commit lock, testing
// again every second, until ctx ends. A failure is logged and ends the attempt.
void finishHandedOffCommit(const base::Context& ctx, const std::string& directory, const logfmt::Logger& logger,
                           base::Clock& clock);

// The logger of the engine task and its modes: the invocation's unified log on clock.
logfmt::Logger unifiedLogger(const cli::cli& c, base::Clock& clock);

// The safe diagnostic class of an engine failure.
std::string serviceFailureClass(const base::Error& err);
// The engine stopped with err: an error line to log, then the failed result; exit 1.
int serviceFailed(cli::cli& c, const base::Error& err, const logfmt::Logger& log);
// The engine stopped because its context ended: the completed result; exit 0.
int stopped(cli::cli& c);

// The local login accounts and the standard accounts that setup offers, read with the privileged
// reads exactly when the installation passes the privileged-installation check.
base::Result<std::vector<macos::Inspection>> coreAccountList(const base::Context& ctx);
base::Result<std::vector<std::string>> coreStandardAccounts(const base::Context& ctx);

}  // namespace tavmin::daemon
