/*
 * Turns the argument list into one mode call and the result into an exit status. Failures of the
 * uninstall and Finder rows become a line on standard error, while the window modes go through
 * runWindowMode, which puts them in the log instead. A mode left unset counts as a failure, not a
 * crash.
 */
#include "desktop/shell/app_entry.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "agent/version.h"
#include "logfmt/logfmt.h"
#include "macos/helper/entry.h"
#include "sim/subprocess.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tavmin::desktop::shell {

namespace {

void writeErrorLine(const appModes& modes, std::string_view line) {
  if (modes.errorLine) {
    modes.errorLine(line);
    return;
  }
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A window mode between the log's start and stop records; 1 after an error.
int runWindowMode(const appModes& modes, std::string_view role, const std::function<base::Error()>& mode) {
  // Opened before the first record and held until after the last, so both land in this role's log.
  // An empty result is allowed and simply leaves nothing to close.
  std::shared_ptr<applog::Output> closer = modes.startLog ? modes.startLog(role) : applog::Start(role);
  applog::Default().Info("Desktop app started", "desktop.app.started", {{"version", std::string(agent::Version)}});
  base::Error err = mode ? mode() : base::New("mode unavailable");
  if (err) applog::Default().Error("Desktop app stopped", "desktop.app.stopped", {logfmt::Err(err)});
  // A failing close is ignored: the exit status reports the mode alone.
  if (closer) (void)closer->Close();
  return err ? 1 : 0;
}

}  // namespace

int RunApp(const std::vector<std::string>& args, const appModes& modes) {
  if (macos::helper::IsHelperInvocation(args)) return modes.helper ? modes.helper(args) : 1;
  if (args.size() == 1 && args[0] == "uninstall") {
    base::Error err = modes.uninstall ? modes.uninstall() : base::New("mode unavailable");
    if (!err) return 0;
    writeErrorLine(modes, std::string(kUninstallerStopped) + err.Message());
    return 1;
  }
  if (args.empty() || (args.size() == 1 && args[0].starts_with("-psn_"))) {
    base::Error err = modes.finderLaunch ? modes.finderLaunch() : base::New("mode unavailable");
    if (!err) return 0;
    writeErrorLine(modes, std::string(kAppCouldNotOpen) + err.Message());
    return 1;
  }
  if (args.size() == 1 && args[0] == "first-run") return runWindowMode(modes, applog::kSetup, modes.firstRun);
  if (args.size() == 1 && args[0] == "open") {
    return runWindowMode(modes, applog::kWindow, [&]() -> base::Error {
      // Evaluated only once the log has started. An unset check means no setup is needed, and a
      // first run reached this way is logged under the window role, not the setup one.
      if (modes.setupNeeded && modes.setupNeeded()) return modes.firstRun ? modes.firstRun() : base::New("mode unavailable");
      return modes.session ? modes.session(true) : base::New("mode unavailable");
    });
  }
  if (args.size() == 1 && args[0] == "session-agent") {
    return runWindowMode(modes, applog::kSession, [&]() -> base::Error {
      return modes.session ? modes.session(false) : base::New("mode unavailable");
    });
  }
  writeErrorLine(modes, kUsageLine);
  return 2;
}

std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> env;
  // The list ends with a null entry; the first test also covers an environment pointer that is
  // itself null, giving an empty result.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  return env;
}

base::Error LaunchDetached(const std::string& path) {
  sim::Command command;
  command.path = path;
  command.args = {"open"};
  command.env = InheritedEnvironment();
  command.fds = {sim::Descriptor::Null(), sim::Descriptor::Null(), sim::Descriptor::Null(), sim::Descriptor::Closed(),
                 sim::Descriptor::Closed()};
  command.on_deadline = sim::DeadlineAction::kNever;
  auto child = sim::Subprocess::Start(command);
  // Only a failure to start is reported; what the child does afterwards stays unknown to the
  // caller.
  if (!child.ok()) return child.error();
  child->Release();
  return {};
}

}  // namespace tavmin::desktop::shell
