#pragma once
// The first-run window: the application's setup mode, with one window showing the setup page, the
// per-user lock that keeps it the only one, the routes its page calls, and its end on a signal.
//
// Lock order: the setup session, then the setup feed, then the removal-notice claim (see
// firstrun/session.h and setup_feed.h). The action lock of the routes is taken before any of them
// and admits one setup action at a time; dialogs go through the desktop-action holder, one at a
// time, on the main thread.

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/firstrun/machine.h"
#include "desktop/shell/device_action.h"
#include "desktop/shell/pairing_state.h"
#include "desktop/shell/setup_feed.h"
#include "sim/deskshell/platform.h"

namespace tavmin::desktop::shell {

inline constexpr std::string_view kFirstRunName = "Tavmin";
inline constexpr std::string_view kFirstRunPage = "/first-run";
inline constexpr std::string_view kFirstRunLockFile = "first-run.lock";
// A setup action's body is read through this many bytes.
inline constexpr size_t kSetupRequestLimit = 256;

// "<config>/Tavmin/first-run.lock"; empty when the configuration folder is unknown.
std::string firstRunLockPath();

// The first-run lock: ok false only while another process holds it. An empty path, a folder that
// cannot be made or any other locking failure runs without the lock (release does nothing).
struct firstRunClaim {
  std::function<void()> release;
  bool ok = true;
};
firstRunClaim claimFirstRun(const std::string& path);
// Whether another process holds the first-run lock at path.
bool firstRunOpen(const std::string& path);

// The setup window's options; the page learns of the website-filter action by its preload.
sim::deskshell::WindowOptions setupWindowOptions(bool websiteFilter);

// The setup session as the routes see it.
struct setupFlow {
  std::function<base::Error(const base::Context&)> Start;
  std::function<base::Error(std::string_view kind, std::string_view account)> Answer;
  std::function<firstrun::Snapshot()> Snapshot;
};

// The first-run window's request handler: the setup routes over the web interface's files (files
// when given, else the embedded interface), with every unknown path under "/api/" answered 404.
// Actions run under ctx, the window's life.
sim::deskshell::Handler setupHandler(const base::Context& ctx, setupFlow flow, setupFeed& feed,
                                     deviceActionUI& device, sim::deskshell::Handler files = nullptr);

// The seams of RunFirstRun; every empty one is the system's own.
struct firstRunOptions {
  std::function<base::Error(const base::Context&, std::string_view endpoint)> launch;
  std::function<base::Error(const base::Context&, std::string_view directory, std::string_view group)> approve;
  std::function<PairingState(const base::Context&)> pairing;
  base::Clock* clock = nullptr;
  // The lock file; firstRunLockPath() when empty.
  std::string lock_path;
};

// Runs the setup mode until its window closes: nothing at once when another first-run window holds
// the lock, else the run's error (a custom scheme that cannot be registered, for one). SIGINT and
// SIGTERM end the process with 128 plus the signal.
base::Error RunFirstRun(sim::deskshell::Platform& platform, std::string_view version, firstRunOptions options = {});

// The signals that end the setup window, delivered on a one-slot channel from the moment of the
// call until the returned handle goes (the earlier dispositions are then restored).
class setupSignals {
 public:
  setupSignals();
  setupSignals(const setupSignals&) = delete;
  setupSignals& operator=(const setupSignals&) = delete;
  ~setupSignals();
  // The first signal caught, or ctx's error.
  base::Result<int> Wait(const base::Context& ctx);

 private:
  struct sigaction int_ {};
  struct sigaction term_ {};
};
std::unique_ptr<setupSignals> watchSetupSignals();

// Waits for the first signal, logs "Setup window stopped by a signal", runs before (the removal of
// the current run's setup folder) and calls exit with 128 plus the signal; returns when ctx ends.
void quitSetupOnSignal(const base::Context& ctx, setupSignals& signals, const std::function<void()>& before,
                       const std::function<void(int)>& exit);

}  // namespace tavmin::desktop::shell
