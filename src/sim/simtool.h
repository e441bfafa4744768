#pragma once
// tavmin-simtool: the stand-in for the platform's system tools. One program is copied (not linked)
// to each tool path under the root and behaves as the tool its file is named after; its root is its
// own location with the tool's path cut off.
//
// Every run keeps its traces in "<root>/private/var/db/sim/<tool>/":
// - "calls.jsonl": one line per run, {"argv":[arguments after the program name],"uid":real uid,
//   "time":RFC 3339}, appended before anything else happens, so tests see calls in order;
// - "faults.json" (written by tests): per subcommand {"exit":N,"sleep_ms":N,"stdout":"text"}. A run
//   sleeps sleep_ms first; when exit or stdout is given it then writes stdout and exits with exit
//   (0 when absent) instead of doing the subcommand's work;
// - "state.json": the tool's own state, a JSON object that its subcommands read and change.
// The subcommand is the first argument. An unknown tool or subcommand exits 64 with a usage line;
// a faults or state file that cannot be read or is not what it should be exits 70 naming it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/tools.h"
#include "strictjson/value.h"

namespace tavmin::sim::simtool {

inline constexpr int kExitUsage = 64;
inline constexpr int kExitSoftware = 70;

struct Call {
  const Tool* tool = nullptr;
  std::string root;
  std::vector<std::string> args;  // after the program name; args[0] is the subcommand
  strictjson::Value state;        // the tool's state.json, an object; an absent file reads as {}
  bool state_changed = false;     // set by a subcommand that changed state, which is then saved
  std::string out;                // written to standard output after the subcommand
  std::string err;                // written to standard error after the subcommand
};

using Handler = int (*)(Call&);

struct Subcommand {
  std::string_view tool;
  std::string_view name;
  Handler run;
  // Runs without the tool's state and its lock, writing its output as it goes: a reader that may
  // follow for hours must not hold up the tool's other runs.
  bool stateless = false;
};

// "authd serve": the security agent, answering prompts until it is stopped (simtool_authd.cpp).
int ServeAgent(Call& call);

// "log show" and "log stream": the unified log's store read back (simtool_log.cpp).
int ShowLog(Call& call);
int StreamLog(Call& call);

// The name of a tool's only subcommand when the tool has none of its own: it takes every argument
// list, and its faults are keyed by this name.
inline constexpr std::string_view kAnySubcommand = "*";

// The subcommands of simtool_commands.cpp.
std::span<const Subcommand> Subcommands();
// The package tools' subcommands: pkgutil's signature check, spctl's assessment, xar's extraction
// and the installer (simtool_packages.cpp).
std::span<const Subcommand> PackageSubcommands();
// launchctl's jobs and domains and pkgutil's receipts (simtool_launchd.cpp).
std::span<const Subcommand> LaunchdSubcommands();

// The folder of a tool's traces under root.
std::string TraceDir(std::string_view root, std::string_view tool);

int Main(int argc, char** argv);

}  // namespace tavmin::sim::simtool
