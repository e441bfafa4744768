#pragma once
// `service run`: the daemon process around the engine task, in one of two shapes.
//
// The installed daemon (its state directory byte for byte the installed one) verifies the
// installation, opens the desktop status socket for the whole life of the process and runs the
// engine on a task of its own, which ends and starts again while the process stays: an engine that
// finds nothing set up ends with 0 and the status socket keeps answering. The plain daemon (any
// other state directory) runs the engine task directly, with a desktop status socket of its own.
//
// Lock order of the installed daemon: the status slot's lock, then the service's mu; the
// authorization's lock is never held with either. A request forwarded to the engine holds the
// slot's read lock for the whole call, so the engine's teardown (which empties the slot under the
// write lock) waits for requests in flight. The engine task takes neither lock while it ends, so whoever holds mu may join an
// engine task that has ended; the same holds for a desktop setup's task once it has cleared
// setupActor and for the uninstall waiter once it has cleared uninstalling. An authorised action
// runs after the authorization's lock is released and takes mu for all of its work.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "cli/frame.h"
#include "daemon/admin_auth.h"
#include "daemon/channels.h"
#include "daemon/engine.h"
#include "localcontrol/protocol.h"
#include "localcontrol/server.h"
#include "sim/subprocess.h"

namespace tavmin::daemon {

inline constexpr std::string_view kUnprivilegedMessage = "Tavmin's installed files did not verify; the service will start again.";
inline constexpr std::string_view kStatusOpenFailed = "Cannot open the desktop status channel.";
inline constexpr std::string_view kStatusClosed = "The desktop status channel closed unexpectedly.";
inline constexpr std::string_view kRightsUnavailable = "Tavmin administrator authorization policy is unavailable.\n";

// The fixed "pairing_status" data of an installed daemon whose engine has ended.
inline constexpr std::string_view idleMacPairingState = R"({"needs_setup":true})";

// The desktop status socket of a state directory, answering with handler; peer, when set, is the
// check of the connection's code for the administrator actions and the root activation.
using DesktopOpener = std::function<base::Result<std::unique_ptr<coreStatusServer>>(
    std::string_view directory, localcontrol::Handler handler, localcontrol::Server::PeerCheck peer)>;

// What `service run` is built from. Every member left empty is the system's own (withDefaults).
struct serviceParts {
  // The engine hooks of runCore, used by the default engine.
  coreHooks hooks;
  // The engine task: runCore with hooks.
  std::function<int(cli::cli&, const base::Context&, const coreOpeners&)> engine;
  // The session channel (openCoreSession), the private control socket (ListenControl) and the
  // desktop status socket (NewStatusServer).
  SessionOpener listenSession;
  StatusOpener listenControl;
  DesktopOpener listenDesktop;
  // The installed daemon's check of the desktop application's code (signedTavminPeer).
  localcontrol::Server::PeerCheck macActionPeer;
  // The privileged-installation gate: the invocation's privilegedInstall hook, else
  // RequirePrivilegedInstall.
  std::function<base::Error()> privilegedInstall;
  // Installs the three administrator rights; false when they could not be made to match.
  std::function<bool()> installRights;
  // The answer to "network_deactivation_status": whether the actor may confirm the network
  // extension's removal now (macNetworkRemovalStatus).
  std::function<localcontrol::Response(const localcontrol::Actor& actor)> networkRemovalStatus;
  // The installed state directory; the engine hooks' when absent, else cli::installedStateDirectory().
  std::optional<std::string> installed;

  // The administrator actions of the desktop windows.
  // The clock of the prompts' lifetimes and of a desktop setup's time limit.
  base::Clock* clock = nullptr;
  // The checks of an authorization's external form (Ungranted, VerifyAuthorization).
  macAuthorization::UngrantedFunc ungranted;
  macAuthorization::VerifyFunc verifyAuthorization;
  // The approval exchange with the setup waiting in a directory (Approve), and the connection back
  // to a window's setup socket for an actor (dialWindow).
  std::function<base::Error(const base::Context&, std::string_view directory)> approve;
  std::function<base::Result<base::UniqueFd>(const base::Context&, std::string_view endpoint,
                                             std::string_view actor)>
      dialWindow;
  // The setup conversation on a window's connection (runSetupApp), which closes the connection;
  // its exit code. Bound by main: without it "mac_setup" is an unsupported capability.
  std::function<int(cli::cli&, const base::Context&, base::UniqueFd connection, bool serviceManaged)> runSetupApp;
  // Whether a desktop setup stops the engine first: pairing is allowed on the state, or there is
  // no state and it was never set up (CoreSetupAllowed, neverSetUp).
  std::function<bool(const std::string& directory)> setupPausesEngine;
  // Installs the command-line link after a successful desktop setup (InstallCLILink).
  std::function<void()> installCLILink;
};

// The desktop setup's time limit.
inline constexpr std::chrono::minutes kDesktopSetupLimit{30};
// The uninstall command of the desktop's "mac_uninstall", in a session of its own with exactly
// this environment.
inline constexpr std::string_view kUninstallEnvironment = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
sim::Command uninstallCommand(bool eraseData);

// Pairing is allowed on the record of directory, or there is no record and the directory was never
// set up.
bool setupPausesEngine(const std::string& directory);

serviceParts withDefaults(serviceParts parts);


// The slot through which the running engine's control handler answers on the installed daemon's
// status socket. Run only waits: the socket is served by the daemon, not by the engine.
class macRuntimeStatus final : public coreStatusServer {
 public:
  base::Error Run(const base::Context& ctx) override;
  // Empties the slot, once the requests in flight have been answered.
  void Close() override;

  void Register(localcontrol::Handler handler);
  // The engine handler's answer, holding the read lock for the call; none without a handler, then
  // idle answers it while the read lock is still held.
  localcontrol::Response Forward(const base::Context& ctx, const localcontrol::Actor& actor,
                                 const localcontrol::Request& request,
                                 const std::function<localcontrol::Response()>& idle);

 private:
  std::shared_mutex mu_;
  localcontrol::Handler handler_;
};

// The installed daemon's service: the status socket's handler and the engine task.
class macActionService {
 public:
  macActionService(cli::cli& c, base::Context ctx, const serviceParts& parts);
  macActionService(const macActionService&) = delete;
  macActionService& operator=(const macActionService&) = delete;
  // Joins the last engine task; the service's context must have ended.
  ~macActionService();

  // The status socket's handler.
  localcontrol::Response handle(const base::Context& ctx, const localcontrol::Actor& actor,
                                const localcontrol::Request& request);

  // Starts the engine task and replaces stopRuntime and runtimeDone; no engine task may be running.
  void startRuntime(const std::unique_lock<std::mutex>& held);

  // Waits for the first of: a failed engine (its exit code), the status socket's end, the end of
  // the service's context.
  struct waitResult {
    std::optional<int> failure;
    bool closed = false;
  };
  waitResult awaitEnd();
  // The status socket's Run returned.
  void statusClosed();
  // After the service's context ended: waits for a running desktop setup, then for the engine task.
  void awaitTasks();

  // The action behind an authorised request; takes mu for all of its work.
  localcontrol::Response perform(const base::Context& ctx, const localcontrol::Actor& actor,
                                 const localcontrol::Request& request);

  std::mutex mu;

 private:
  void reportFailure(int code);
  // One desktop setup on the setup task: the engine paused when the state allows pairing, the
  // conversation, then the engine started again. done ends when it has finished.
  void runSetup(base::UniqueFd connection, std::shared_ptr<base::CancelFunc> stopRuntime, base::Context runtimeDone,
                base::CancelFunc done);
  // Starts the uninstall command with connection as its standard output and a waiter for its end.
  base::Error startUninstall(const std::unique_lock<std::mutex>& held, base::UniqueFd connection, bool eraseData);
  void awaitUninstall(sim::Subprocess child);

  cli::cli& cli_;
  base::Context ctx_;
  const serviceParts& parts_;
  macRuntimeStatus status_;
  macAuthorization auth_;

  // Guarded by mu.
  std::shared_ptr<base::CancelFunc> stop_runtime_;
  base::Context runtime_done_;  // ends when the engine task has ended
  std::jthread engine_;
  std::string setup_actor_;
  std::optional<base::Context> setup_done_;
  bool uninstalling_ = false;

  // The one failure slot and the socket's end, waited for by the first task.
  std::mutex events_mu_;
  std::condition_variable_any events_;
  std::optional<int> failure_;
  bool closed_ = false;

  // Guarded by mu; last, so that they are joined before anything they use goes.
  std::jthread setup_;
  std::jthread uninstall_waiter_;
};

// The installed daemon; its exit code.
int serveMacActions(cli::cli& c, const base::Context& ctx, const serviceParts& parts);

// Handles `service run` when the invocation's state directory is the installed one: the
// installation check, then serveMacActions. (exit code, handled).
std::pair<int, bool> installedCoreService(const base::Context& ctx, cli::cli& c, const serviceParts& parts);

// `service run`: the installed daemon when installedCoreService handles it, else the plain daemon.
int serviceCore(cli::cli& c, const base::Context& ctx, const serviceParts& parts);

// Binds serviceCore and installedCoreService over parts (with defaults) into the invocation hooks.
void bindService(cli::CliHooks& hooks, serviceParts parts);

}  // namespace tavmin::daemon
