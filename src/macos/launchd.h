#pragma once
// The launchd jobs of the installation: the daemon's system job and the session agent of every
// graphical login, their definitions built into the program, the operations that install, start,
// stop, inspect and remove them, and the command-line link "/usr/local/bin/tavmin".
//
// launchd is reached only through "/bin/launchctl", one child at a time, each under its own 5 s
// deadline and the caller's cancellation. The inner steps take the two launchd operations as
// function values (launchCommand, launchdState), so their order and their meaning of success can be
// tested without a launchd; the installed code passes launchctl and launchctlState.
//
// Every operation that returns a ServiceReport returns the report built so far with its error.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "failure/failure.h"
#include "strictjson/record.h"

namespace tavmin::macos {

// The state of the command-line link "/usr/local/bin/tavmin".
struct CLILink {
  std::string status{};  // "done" (created by this call), "already" or "skipped"
  std::string code{};    // "cli_link_requires_root", "cli_link_skipped" or "cli_link_foreign"
  std::string action{};  // a sentence for the administrator

  friend bool operator==(const CLILink&, const CLILink&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("status", &CLILink::status),
                      strictjson::Field("code", &CLILink::code, strictjson::kOmitEmpty),
                      strictjson::Field("action", &CLILink::action, strictjson::kOmitEmpty)};
  }
};

struct ServiceReport {
  std::string label{};
  bool loaded = false;              // the daemon job is loaded in launchd
  bool definition_current = false;  // the installed daemon definition equals the built-in bytes
  std::vector<std::string> rewritten{};  // definitions written by this operation, daemon first
  std::vector<std::string> removed{};    // definitions removed by this operation, session agent first
  int64_t session_agents_restarted = 0;
  CLILink cli_link{};

  friend bool operator==(const ServiceReport&, const ServiceReport&) = default;
  static constexpr auto JsonFields() {
    using S = ServiceReport;
    return std::tuple{strictjson::Field("label", &S::label),
                      strictjson::Field("loaded", &S::loaded),
                      strictjson::Field("definition_current", &S::definition_current),
                      strictjson::Field("rewritten", &S::rewritten, strictjson::kOmitEmpty),
                      strictjson::Field("removed", &S::removed, strictjson::kOmitEmpty),
                      strictjson::Field("session_agents_restarted", &S::session_agents_restarted,
                                        strictjson::kOmitEmpty),
                      strictjson::Field("cli_link", &S::cli_link)};
  }
};

inline constexpr std::string_view kDaemonLabel = "com.quorvane.tavmind";
inline constexpr std::string_view kDaemonTarget = "system/com.quorvane.tavmind";
inline constexpr std::string_view kDaemonDefinitionPath = "/Library/LaunchDaemons/com.quorvane.tavmind.plist";
inline constexpr std::string_view kSessionAgentLabel = "com.quorvane.tavmin.session";
inline constexpr std::string_view kSessionAgentDefinitionPath = "/Library/LaunchAgents/com.quorvane.tavmin.session.plist";
inline constexpr std::string_view kCLILinkPath = "/usr/local/bin/tavmin";
inline constexpr std::string_view kLaunchctlPath = "/bin/launchctl";
// A definition larger than this is not one of ours.
inline constexpr size_t kDefinitionLimit = 65536;

inline constexpr std::string_view kCLILinkCreateAction =
    "Run Tavmin commands with the full path /Library/PrivilegedHelperTools/tavmind (for example: "
    "/Library/PrivilegedHelperTools/tavmind status).";
inline constexpr std::string_view kCLILinkInspectAction =
    "Run Tavmin commands with the full path /Library/PrivilegedHelperTools/tavmind, or run `sudo "
    "/Library/PrivilegedHelperTools/tavmind service install` to create /usr/local/bin/tavmin.";

inline const failure::Code ErrServiceEnableFailed{"service_enable_failed"};
inline const failure::Code ErrServiceBootoutFailed{"service_bootout_failed"};
inline const failure::Code ErrServiceBootstrapFailed{"service_bootstrap_failed"};
inline const failure::Code ErrServiceStartFailed{"service_start_failed"};
inline const failure::Code ErrServiceStillLoaded{"service_still_loaded"};
inline const failure::Code ErrServiceNotInstalled{"service_not_installed"};
inline const failure::Code ErrServiceStateDirectoryMismatch{"service_state_directory_mismatch"};
inline const failure::Code ErrSessionEnumerationFailed{"session_enumeration_failed"};
inline const failure::Code ErrSessionAgentBootoutFailed{"session_agent_bootout_failed"};
inline const failure::Code ErrSessionAgentEnableFailed{"session_agent_enable_failed"};
inline const failure::Code ErrSessionAgentBootstrapFailed{"session_agent_bootstrap_failed"};
inline const failure::Code ErrSessionAgentStartFailed{"session_agent_start_failed"};
inline const failure::Code ErrDefinitionUntrusted{"launchd_definition_untrusted"};
inline const failure::Code ErrDirectoryUntrusted{"launchd_directory_untrusted"};
inline const failure::Code ErrDefinitionWriteFailed{"launchd_definition_write_failed"};
// A booted-out job that launchd still prints 10 s later.
inline const base::Error ErrStillLoaded = base::New("still loaded");

// launchctl ran and did not succeed: "launchctl <verb> exited with status N" or "... ended by
// signal N". status() is the exit status, or -1 when a signal ended it.
class LaunchctlExit final : public base::ErrorNode {
 public:
  LaunchctlExit(std::string verb, bool signaled, int value)
      : verb_(std::move(verb)), signaled_(signaled), value_(value) {}
  std::string Message() const override;
  int status() const { return signaled_ ? -1 : value_; }

 private:
  std::string verb_;
  bool signaled_;
  int value_;
};

// The two definitions, byte for byte as they are installed.
std::string_view DaemonDefinition();
std::string_view SessionAgentDefinition();

// The session-agent target of a user: "gui/<uid>/com.quorvane.tavmin.session".
std::string sessionAgentTarget(uid_t uid);

// The launchd operations. launchCommand succeeds when launchctl exits 0; launchdState answers the
// job's state text and whether "print" succeeded.
using launchCommand = std::function<base::Error(const base::Context&, const std::vector<std::string>&)>;
using launchdState = std::function<std::pair<std::string, bool>(const base::Context&, const std::string&)>;

// What the operations stand on: the launchd operations, the privileged gates, the console sessions
// and the clock that paces the polls after a bootout. installedLaunchd() is the system's.
struct launchdSteps {
  launchCommand command;
  launchdState state;
  std::function<base::Error()> serviceGate;     // RequireServiceInstall
  std::function<base::Error()> privilegedGate;  // RequirePrivilegedInstall
  std::function<bool()> rootCore;               // installedRootCore
  std::function<base::Result<std::vector<uint32_t>>()> consoleUIDs;
  base::Clock* clock = nullptr;
};
launchdSteps installedLaunchd();

base::Error launchctl(const base::Context& ctx, const std::vector<std::string>& args);
std::pair<std::string, bool> launchctlState(const base::Context& ctx, const std::string& target);
// The state on the first line of one tab and "state = " (deeper sections never match), trimmed;
// empty when there is none.
std::string launchdJobState(std::string_view printed);

// --- Inner steps.

// Boots target out and waits until launchd no longer prints it: ErrStillLoaded after 10 s.
base::Error bootout(const base::Context& ctx, const launchdSteps& steps, const std::string& target);
// Whether target stopped printing within bound, polled every 250 ms.
bool waitUnloaded(const base::Context& ctx, const launchdSteps& steps, const std::string& target,
                  std::chrono::nanoseconds bound);
base::Error startLaunchDaemon(const base::Context& ctx, const launchdSteps& steps);
base::Error loadSessionAgent(const base::Context& ctx, const launchdSteps& steps, uid_t uid);
// The uids whose agents were stopped, in order, with the failure that ended the walk.
std::pair<std::vector<uid_t>, base::Error> bootoutSessionAgents(const base::Context& ctx, const launchdSteps& steps,
                                                                const std::vector<uid_t>& uids);
std::pair<ServiceReport, base::Error> startInstalledService(const base::Context& ctx, const launchdSteps& steps,
                                                            bool paired);

// A root-owned directory that only root can change: a real directory (not a link), owned by uid 0,
// neither group- nor other-writable. path is a real path.
bool rootOwnedDirectory(const std::string& path);
// Replaces path (a real path) atomically with bytes, 0644 root:wheel, through a temporary file in
// the same trusted directory.
base::Error writeRootFile(const std::string& path, std::string_view bytes);

// --- Operations.

std::pair<ServiceReport, base::Error> InstallService(const base::Context& ctx, bool restart,
                                                     const launchdSteps& steps = installedLaunchd());
std::pair<ServiceReport, base::Error> StartService(const base::Context& ctx,
                                                   const launchdSteps& steps = installedLaunchd());
// state_directory is a real path.
base::Error StartAgentService(const base::Context& ctx, const std::string& state_directory,
                              const launchdSteps& steps = installedLaunchd());
std::pair<ServiceReport, base::Error> StopService(const base::Context& ctx,
                                                  const launchdSteps& steps = installedLaunchd());
std::pair<ServiceReport, base::Error> UninstallService(const base::Context& ctx,
                                                       const launchdSteps& steps = installedLaunchd());
ServiceReport ServiceStatus(const base::Context& ctx, const launchdSteps& steps = installedLaunchd());
base::Error LoadSessionAgent(const base::Context& ctx, uid_t uid, const launchdSteps& steps = installedLaunchd());
base::Error RestartPackageSessionAgents(const base::Context& ctx, const launchdSteps& steps = installedLaunchd());

// The command-line link never fails an operation: its problems are its report.
CLILink InstallCLILink();
CLILink InspectCLILink();

}  // namespace tavmin::macos
