#pragma once
// The application's entry: one executable, several modes, chosen only by the argument list (without
// the program name). The table is applied from the top and the first matching row decides:
//   a lone helper role name, or "inspect" first        the privileged helper's Run, its status
//   "uninstall"                                         the uninstall window
//   nothing, or one argument starting with "-psn_"      the Finder launch of the installed copy
//   "first-run"                                         the first-run window (log role "setup")
//   "open"                                              the first-run window when setup is needed,
//                                                       else the session window (log role "window")
//   "session-agent"                                     the session agent (log role "session")
//   anything else                                       the usage line, status 2
// Only the three window modes write the desktop log: its start record before the mode runs, its
// stop record when the mode fails, then the log is closed.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/applog/applog.h"

namespace tavmin::desktop::shell {

inline constexpr std::string_view kUsageLine = "usage: Tavmin [session-agent|first-run]";
inline constexpr std::string_view kUninstallerStopped = "tavmin: uninstaller stopped: ";
inline constexpr std::string_view kAppCouldNotOpen = "tavmin: app could not open: ";

// What each row runs; the process's own bindings in production, stand-ins in tests.
struct appModes {
  // The privileged helper with the whole argument list; its answer is the exit status.
  std::function<int(const std::vector<std::string>&)> helper;
  std::function<base::Error()> uninstall;
  // Starts the installed copy with "open" and returns once it has started.
  std::function<base::Error()> finderLaunch;
  std::function<base::Error()> firstRun;
  // The session shell with Open and WindowOnly both equal to windowOnly: the "open" mode's window,
  // or the session agent's menu-bar item.
  std::function<base::Error(bool windowOnly)> session;
  // Whether the computer needs setting up (the "open" mode shows the first-run window then).
  std::function<bool()> setupNeeded;
  // Makes the role's log the process's default and answers what closes it; applog::Start when empty.
  std::function<std::shared_ptr<applog::Output>(std::string_view role)> startLog;
  // One line on standard error (the line end is added); the process's standard error when empty.
  std::function<void(std::string_view)> errorLine;
};

// The table applied to args; the process's exit status.
int RunApp(const std::vector<std::string>& args, const appModes& modes);

// The environment of this process as "NAME=value" entries.
std::vector<std::string> InheritedEnvironment();

// Starts the executable at path with the single argument "open", descriptors 0 to 2 on the null
// device, this process's environment and a session of its own, and lets it go: it is never waited
// for and outlives this process.
base::Error LaunchDetached(const std::string& path);

}  // namespace tavmin::desktop::shell
