#pragma once
// The frame every invocation of the command-line tool passes through: the command words of the
// process arguments, JSON mode decided once, the check of "TAVMIN_" settings, dispatch, the
// default state directory of the installed executable, yes/no questions and the platform hooks.
// Every command ends by handing exactly one result to `emit`, whose value is the exit status.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/flags.h"
#include "cli/result.h"
#include "cli/setup_hooks.h"
#include "cli/writer.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "localcontrol/protocol.h"
#include "logfmt/logfmt.h"
#include "macos/launchd.h"

namespace tavmin::cli {

// The environment names a caller may set; any other name that starts with "TAVMIN_" is refused.
// "TAVMIN_UPDATE_ORIGIN" is accepted and documented, and nothing reads it.
inline constexpr std::array<std::string_view, 6> knownSettings = {
    "TAVMIN_UPDATE_ORIGIN", "TAVMIN_STATE_DIR",      "TAVMIN_CONTROLLER_URL",
    "TAVMIN_CLIENT_CA_FILE", "TAVMIN_SERVER_CA_FILE", "TAVMIN_PAIRING_URL"};

// U1 and U2 of the command table.
inline constexpr std::string_view kUsageState =
    "Use --state DIR or TAVMIN_STATE_DIR (the installed service's state is the default for the installed command).";
inline constexpr std::string_view kUsageAccount = "tavmin account show | select --user NAME";

// The text of `help`: 1,241 bytes, every line ending in a line feed.
extern const std::string_view kUsage;

// A name in, its value or empty text out.
using EnvLookup = std::function<std::string(std::string_view)>;

struct cli;

// The platform hooks through which commands reach the system's services, and the daemon host's
// operations, so that this module never depends on the daemon host. An empty hook means the
// feature does not exist on this platform; the command that uses it says what it does then. The
// binders run in main.
struct CliHooks {
  // The service operations answer their report with their error: a failure still reports what it
  // found and did.
  std::function<std::pair<macos::ServiceReport, base::Error>(const base::Context&, bool restart)> installService;
  std::function<std::pair<macos::ServiceReport, base::Error>(const base::Context&)> startService;
  std::function<std::pair<macos::ServiceReport, base::Error>(const base::Context&)> stopService;
  std::function<std::pair<macos::ServiceReport, base::Error>(const base::Context&)> uninstallService;
  std::function<macos::ServiceReport(const base::Context&)> serviceStatus;
  std::function<bool()> statusAllowed;
  std::function<base::Error(const base::Context&, std::string_view directory)> startAgentService;
  std::function<base::Result<macos::ServiceReport>(const base::Context&)> stopAgentService;
  std::function<localcontrol::PairingState(const base::Context&, std::string_view directory)> askPairingStatus;
  std::function<std::string()> operatorStopDirectory;
  std::function<bool()> elevated;
  std::function<void(const base::Context&, std::string_view directory)> activateInstalledRuntime;
  std::function<bool(const base::Context&, std::string_view directory)> coreNativeCleanupVerified;
  std::function<base::Error()> privilegedInstall;
  // The installed state directory when this program is the installed daemon; empty text (or an
  // empty hook) when there is none.
  std::function<std::string()> installedState;

  // The installer package's commands. An empty hook is the platform's own answer: the session
  // agents restarted through launchd, and whether the process's real and effective uids are 0.
  std::function<base::Error(const base::Context&)> restartPackageSessionAgents;
  std::function<bool()> superuser;

  // The daemon host.
  std::function<int(cli&, const base::Context&)> serviceCore;
  std::function<std::pair<int, bool>(const base::Context&, cli&)> installedCoreService;
  std::function<bool(const cli&)> startOverAllowed;
  // The start-over of an unusable state, which pairs and activates on its own; its outcome is the
  // outcome of the pairing run that called it.
  std::function<pairingOutcome(cli&, const base::Context&, std::string_view user, bool no_start,
                               core::Identity& identity, const setupHooks& hooks)>
      startOver;
  std::function<base::Result<std::string>(const base::Context&, core::Repository&, std::string_view directory)>
      releaseRemovedCore;
  // The Firefox settings restored after a native release that ended with the given error: (hint,
  // error), the hint empty for none.
  std::function<base::Result<std::string>(const base::Context&, std::string_view directory, const base::Error&)>
      finishRecoveryRelease;
  std::function<base::Result<std::pair<std::shared_ptr<core::Platform>, std::function<void()>>>(
      const base::Context&, core::Repository&, std::string_view directory)>
      newCorePlatform;
  std::function<std::shared_ptr<core::Platform>(core::Repository&)> corePlatform;
  // The status summary as JSON text.
  std::function<std::string(std::string_view enforcement_code, const core::Capsule&)> coreSummary;
  // Setup: the identity provider that inspects logins, the local login accounts with their
  // inspections, and the short names of the standard ones (both read privileged exactly when the
  // installation verifies).
  std::shared_ptr<core::Identity> coreIdentity;
  std::function<base::Result<std::vector<macos::Inspection>>(const base::Context&)> coreAccountList;
  std::function<base::Result<std::vector<std::string>>(const base::Context&)> coreStandardAccounts;
  logfmt::LineWriter unifiedLog;

  // Operations of other platforms; empty here.
  std::function<base::Error(const base::Context&, cli&)> breakglassNative;
  std::function<base::Error(const base::Context&)> removeLinuxPackage;
  std::function<int(cli&, const std::vector<std::string>&)> removeMSIPackage;
  std::function<int(cli&, const std::vector<std::string>&)> uninstallWindowsWindow;
  std::function<int(cli&, const std::vector<std::string>&)> uninstallErase;
};

// The per-invocation context of a command.
struct cli {
  output o;
  int in = 0;  // standard input
  // Commands read TAVMIN_STATE_DIR, TAVMIN_PAIRING_URL, TAVMIN_CONTROLLER_URL,
  // TAVMIN_CLIENT_CA_FILE, TAVMIN_SERVER_CA_FILE and HOME through it, never directly.
  EnvLookup env;
  std::string state;  // filled by flags for commands that take --state
  bool setup_yes = false;
  std::vector<std::string> setup_hints;
  std::function<void()> suspend_recovery;
  std::function<void()> resume_recovery;
  const CliHooks* hooks = nullptr;
  base::Context ctx;  // cancelled on SIGINT or SIGTERM
  // The clock of a pairing run's waits and deadlines.
  base::Clock* clock = &base::SystemClock();
  // The terminal's confirmation of a join, which a pairing run without hooks gives its pairing
  // client; empty: a run without hooks cannot confirm an approved join.
  std::function<base::Error(const base::Context&, const core::PairingOffer&)> confirm_pairing;

  std::string Env(std::string_view name) const { return env ? env(name) : std::string(); }

  // From here on every environment lookup answers empty text and the state directory is the
  // installed one, whatever the caller's environment holds: a setup the daemon runs for the
  // desktop pairs with the built-in origin and trust only.
  void packagedOnly();
};

// The command words: [] for [], ["service", "run"] for a lone argument whose base name is
// "tavmind" (launchd's start), else argv without its first element.
std::vector<std::string> commandArgs(const std::vector<std::string>& argv);

// JSON mode: "--json", "--json=true" or "-json" before the first "--".
bool jsonMode(const std::vector<std::string>& args);

// The first environment entry whose name begins with "TAVMIN_" and is not a known setting.
std::optional<std::string> unknownSetting(const std::vector<std::string>& environment);

// The dispatcher; returns the exit status.
int run(const base::Context& ctx, const std::vector<std::string>& args, int in, std::shared_ptr<Writer> out,
        std::shared_ptr<Writer> err, EnvLookup env, const std::vector<std::string>& environment,
        const CliHooks& hooks);

// `setup`, also reached as `account select` (setup.h).
int setupCommand(cli& c, const std::vector<std::string>& args);

// The installed state directory when this program is the installed daemon (its path, with
// symbolic links resolved, is exactly the installed daemon's), else empty text.
std::string installedStateDirectory();
// The same answer for an executable at exe.
std::string installedStateDirectoryOf(const std::string& exe);

// Writes prompt to standard error and reads one answer of at most 16 bytes: true only for "y" or
// "yes" after trimming and lower-casing. A read error, end of input or the end of ctx is no.
bool confirm(cli& c, std::string_view prompt);

// The directory is named, missing, and no interrupted replacement is pending for it.
bool neverSetUp(const std::string& directory);
// "capsule.json" exists in the directory.
bool setUp(const std::string& directory);

}  // namespace tavmin::cli
