/*
 * Routes a command line to its handler and turns the outcome into an exit code. The run function
 * fills one cli context with output, input, environment, hooks and cancellation context, refuses
 * unknown settings, then picks a handler by the first word; service, recover and debug pick again
 * by the second. Handlers share that context and mostly parse through flags, then finish with
 * emit, fail or usage on its output, whose result becomes the exit code. The rest are helpers
 * around this: finding the installed state directory, asking for confirmation and telling whether
 * a state directory has been set up.
 */
#include "cli/frame.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "agent/commit_journal.h"
#include "agent/version.h"
#include "cli/debug.h"
#include "cli/debug_certify.h"
#include "cli/doctor.h"
#include "cli/logs.h"
#include "cli/package.h"
#include "cli/service.h"
#include "cli/setup.h"
#include "cli/status.h"
#include "cli/unicode.h"
#include "cli/uninstall.h"
#include "sim/root.h"

namespace tavmin::cli {

namespace {

// Goes through sim::Path before use, and is handed out only when the program proves to be the
// installed daemon.
constexpr std::string_view kInstalledState = "/Library/Application Support/Quorvane/Tavmin";

// U1 to U15: the usage failures of the command table.
constexpr std::string_view kUsageService = "tavmin service install|start|stop|restart|status|logs [-f]|uninstall|run";
constexpr std::string_view kUsageLogs = "tavmin service logs [-f]";
constexpr std::string_view kUsageRun = "tavmin service run [--state DIR]";
constexpr std::string_view kUsageRecover = "tavmin recover breakglass [-y] [--json] [--state DIR]";
constexpr std::string_view kUsageVersion = "tavmin version [--json]";
constexpr std::string_view kUsageInspect = "tavmin debug inspect --user NAME";
constexpr std::string_view kUsageCertify = "tavmin debug certify-access --user NAME --step STEP [--release-seconds N]";
constexpr std::string_view kUsageDebug =
    "tavmin debug sync|tick|rotate|inspect --user NAME|certify-access --user NAME --step STEP";

constexpr std::string_view kUnknownCommand = "Unknown command; run tavmin help.";
constexpr std::string_view kBreakglassUnavailable =
    "Breakglass recovery is available on Linux and Windows. On this computer, an administrator runs tavmin "
    "uninstall to release Tavmin's restrictions.";

using Args = std::vector<std::string>;

// Copies the words from the given index on. An index at or past the end gives an empty list, so
// callers can ask for the tail of an empty list: {"logs", "-f"} from 1 gives {"-f"}.
Args Tail(const Args& args, size_t from) {
  return from < args.size() ? Args(args.begin() + static_cast<ptrdiff_t>(from), args.end()) : Args();
}

// The body of a command whose own work is not part of this program yet: it parsed its options and
// answers that it cannot do the rest.
int notAvailable(cli& c, std::string_view command) {
  return c.o.fail("unsupported_capability", "tavmin " + std::string(command) + " is not available in this build.");
}

// Options are parsed before any hook is called, so a usage failure starts nothing. Parsing also
// settles c.state, which both hooks can reach through c.
int serviceRun(cli& c, const Args& args) {
  if (!flags(c, "service run", args, true).ok) return c.o.usage(kUsageRun);
  const CliHooks& h = *c.hooks;
  c.o.exits = h.unifiedLog;
  if (h.installedCoreService) {
    // This hook may decline by returning handled as false; its code is then ignored and the
    // ordinary core runs instead.
    const auto [code, handled] = h.installedCoreService(c.ctx, c);
    if (handled) return code;
  }
  if (!h.serviceCore) return notAvailable(c, "service run");
  return h.serviceCore(c, c.ctx);
}

// With no second word, word is empty, matches no branch and ends in the usage failure at the
// bottom.
int serviceCommand(cli& c, const Args& args) {
  const std::string word = args.empty() ? std::string() : args[0];
  const Args rest = Tail(args, 1);
  if (word == "install" || word == "start" || word == "stop" || word == "restart" || word == "uninstall" ||
      word == "status") {
    // State is off for these words, so "--state" is an unknown option here and fails as usage;
    // only "service run" takes it.
    if (!flags(c, "service " + word, rest, false).ok) return c.o.usage(kUsageService);
    return serviceOperation(c, word);
  }
  if (word == "logs") {
    bool follow = false;
    // Two names for one variable: "-f --follow=false" ends with follow false.
    auto define = [&](FlagSet& f) {
      f.Bool("f", &follow, "follow new entries");
      f.Bool("follow", &follow, "follow new entries");
    };
    if (!flags(c, "service logs", rest, false, define).ok) return c.o.usage(kUsageLogs);
    // Checked after the options, so a malformed command line is reported as usage first. The mode
    // comes from c.o, which run set from the raw words, not from the set parsed above.
    if (c.o.json) return c.o.fail("unsupported_output", "Logs are text; --json is not supported for tavmin service logs.");
    return logs(c, follow);
  }
  if (word == "run") return serviceRun(c, rest);
  return c.o.usage(kUsageService);
}

// recoverCore: the release hook is bound only on other platforms; here the command answers that
// the feature is not available, whoever runs it, and changes nothing.
int recoverCore(cli& c, const Args& args) {
  if (args.empty() || args[0] != "breakglass") return c.o.usage(kUsageRecover);
  bool yes = false;
  auto define = [&](FlagSet& f) { f.Bool("y", &yes, "confirm local cleanup"); };
  if (!flags(c, "recover breakglass", Tail(args, 1), true, define).ok) return c.o.usage(kUsageState);
  if (!c.hooks->breakglassNative) return c.o.fail("unsupported_capability", kBreakglassUnavailable);
  // An Error that tests true means the hook failed; its message goes to the user under one fixed
  // code.
  if (base::Error err = c.hooks->breakglassNative(c.ctx, c)) return c.o.fail("breakglass_failed", err.Message());
  return c.o.emit(resultCompleted());
}

// The first three words and the package words hand their options on unparsed, while "inspect" and
// "certify-access" parse theirs here. A new word needs its options handled in exactly one of the
// two places.
int debugCommand(cli& c, const Args& args) {
  const std::string word = args.empty() ? std::string() : args[0];
  const Args rest = Tail(args, 1);
  if (word == "sync" || word == "tick" || word == "rotate") return debugCore(c, word, rest);
  if (word == "inspect") {
    std::string user;
    auto define = [&](FlagSet& f) { f.String("user", &user, "local account short name"); };
    if (!flags(c, "debug inspect", rest, false, define).ok) return c.o.usage(kUsageInspect);
    // A missing "--user" is not a usage failure here: the empty name goes on to inspectAccount.
    return c.o.emit(inspectAccount(c.ctx, user));
  }
  if (word == "certify-access") {
    std::string user, step;
    // Keeps this default unless the option is given, as parsing writes a target only for an option
    // it meets.
    int64_t release_seconds = kCertificationDefaultSeconds;
    auto define = [&](FlagSet& f) {
      f.String("user", &user, "disposable standard account short name");
      f.String("step", &step, "status, install, remove or end-session");
      f.Int("release-seconds", &release_seconds, "native release delay for install");
    };
    if (!flags(c, "debug certify-access", rest, false, define).ok) return c.o.usage(kUsageCertify);
    return c.o.emit(certifyAccess(c.ctx, user, step, release_seconds));
  }
  if (packageWord(word)) return packageCommand(c, word, rest);
  // When the hook is unset the word falls through to the usage failure, as if it did not exist.
  if (word == "msi-remove" && c.hooks->removeMSIPackage) return c.hooks->removeMSIPackage(c, rest);
  if (word == "uninstall-window" && c.hooks->uninstallWindowsWindow) return c.hooks->uninstallWindowsWindow(c, rest);
  return c.o.usage(kUsageDebug);
}

}  // namespace

int setupCommand(cli& c, const Args& args) { return setupCore(c, args); }

// Written as it stands by run, hence the final newline; in JSON mode the same text goes through
// resultHelp.
const std::string_view kUsage =
    "Tavmin \u2014 account time limits for this computer.\n"
    "\n"
    "Usage:\n"
    "  tavmin                         Show status (same as tavmin status)\n"
    "  tavmin status [--json]         Service, enrollment, account and policy state\n"
    "  tavmin setup --user NAME       Pair the selected standard login with an admin\n"
    "      --yes                       Accept the join after approval without prompting\n"
    "      --no-start                  Leave the service stopped after pairing\n"
    "  tavmin account show | select --user NAME\n"
    "  tavmin doctor [--root DIR]     Check installation and enforcement prerequisites\n"
    "  tavmin service install|start|stop|restart|status|logs [-f]|uninstall|run\n"
    "  tavmin recover breakglass [-y] Remove owned restrictions and pause enforcement (Linux, Windows)\n"
    "  tavmin uninstall [--dry-run] [-y] [--keep-state | --purge-state]\n"
    "  tavmin uninstall cancel\n"
    "  tavmin version\n"
    "\n"
    "Every command accepts --json (one JSON object on stdout) and --state DIR\n"
    "(default: the installed service's state, or TAVMIN_STATE_DIR). Setup shows a\n"
    "login-bound code for an Owner or Admin to approve; development may set TAVMIN_PAIRING_URL,\n"
    "TAVMIN_CONTROLLER_URL, TAVMIN_CLIENT_CA_FILE and TAVMIN_SERVER_CA_FILE.\n"
    "Exit codes: 0 ok, 1 failed, 2 usage, 3 cancelled, 4 authorization required.\n";

// Drops the program name. A program started as "tavmind" with no further words becomes "service
// run", whatever directory it lies in; with further words it is treated like any other name, so
// "tavmind status" gives {"status"}.
std::vector<std::string> commandArgs(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  if (argv.size() == 1) {
    const std::string& only = argv[0];
    const size_t slash = only.rfind('/');
    // Without a slash the whole string is the name; otherwise the name starts one past the last
    // slash.
    if (std::string_view(only).substr(slash == std::string::npos ? 0 : slash + 1) == "tavmind") {
      return {"service", "run"};
    }
  }
  return Tail(argv, 1);
}

// Works on the raw words because failures can come before any command parses its options, and they
// too must be in the right format. A "--" ends the search, since what follows is no option.
bool jsonMode(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--json" || a == "--json=true" || a == "-json") return true;
  }
  return false;
}

// Returns the first entry with the prefix whose name is not known, or nothing. Only the name is
// returned, so the value of "TAVMIN_X=1" stays out of the error message. The comparison is exact,
// and an entry without "=" counts as a name in full.
std::optional<std::string> unknownSetting(const std::vector<std::string>& environment) {
  for (const std::string& entry : environment) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!name.starts_with("TAVMIN_")) continue;
    bool known = false;
    for (std::string_view k : knownSettings) known = known || name == k;
    if (!known) return std::string(name);
  }
  return std::nullopt;
}

// Output is set up before the settings check because that check already reports through c.o. The
// hooks are kept by address and must outlive the call.
int run(const base::Context& ctx, const std::vector<std::string>& args, int in, std::shared_ptr<Writer> out,
        std::shared_ptr<Writer> err, EnvLookup env, const std::vector<std::string>& environment,
        const CliHooks& hooks) {
  cli c;
  c.o.json = jsonMode(args);
  c.o.out = std::move(out);
  c.o.err = std::move(err);
  // Before any command, the daemon's own start and help included.
  if (std::optional<std::string> name = unknownSetting(environment)) {
    return c.o.fail("invalid_config",
                    "Unknown TAVMIN_ setting " + *name +
                        "; the documented names are TAVMIN_STATE_DIR, TAVMIN_PAIRING_URL, TAVMIN_CONTROLLER_URL, "
                        "TAVMIN_CLIENT_CA_FILE TAVMIN_SERVER_CA_FILE and TAVMIN_UPDATE_ORIGIN.");
  }
  c.in = in;
  c.env = std::move(env);
  c.hooks = &hooks;
  c.ctx = ctx;

  // No words at all means status, with an empty option list.
  if (args.empty()) return statusCore(c, c.ctx, {});
  const std::string& word = args[0];
  const Args rest = Tail(args, 1);
  // Help is matched only as the first word, and words after it are not looked at.
  if (word == "help" || word == "-h" || word == "--help") {
    if (c.o.json) return c.o.emit(resultHelp(kUsage));
    // Help has nothing to fail: a closed or full standard output still exits 0.
    if (c.o.out) (void)c.o.out->Write(kUsage);
    return 0;
  }
  if (word == "version") {
    if (!flags(c, "version", rest, false).ok) return c.o.usage(kUsageVersion);
    return c.o.emit(result{.status = std::string(kUnchanged), .version = std::string(agent::Version)});
  }
  if (word == "status") return statusCore(c, c.ctx, rest);
  if (word == "account") return accountCore(c, c.ctx, rest);
  if (word == "setup") return setupCommand(c, rest);
  if (word == "doctor") return doctor(c, c.ctx, rest);
  if (word == "service") return serviceCommand(c, rest);
  if (word == "recover") return recoverCore(c, rest);
  if (word == "uninstall") return uninstallCore(c, rest);
  if (word == "debug") return debugCommand(c, rest);
  // Known only when its hook is set; otherwise it gets the same answer as an unknown word.
  if (word == "uninstall-erase" && hooks.uninstallErase) return hooks.uninstallErase(c, rest);
  return c.o.usage(kUnknownCommand);
}

namespace {

// Expects a path whose links are already resolved, since it compares text. Returns the state
// directory if that path is the installed daemon and an empty string if not, which flags turns
// into a failure when no other directory is given.
std::string installedStateOfResolved(const std::string& resolved) {
  const std::string installed = sim::Path(sim::kInstalledDaemon);
  if (installed == resolved) return sim::Path(kInstalledState);
  // The root may itself lie behind a link; the installed path counts once its links are resolved.
  char installed_resolved[PATH_MAX];
  // realpath fails when nothing is installed at that path, and the result is then empty.
  if (::realpath(installed.c_str(), installed_resolved) != nullptr &&
      std::string_view(installed_resolved) == resolved) {
    return sim::Path(kInstalledState);
  }
  return {};
}

}  // namespace

// Follows links first, so a link to the installed daemon counts as the daemon. An empty or
// unresolvable path gives an empty string.
std::string installedStateDirectoryOf(const std::string& exe) {
  if (exe.empty()) return {};
  char resolved[PATH_MAX];
  if (::realpath(exe.c_str(), resolved) == nullptr) return {};
  return installedStateOfResolved(resolved);
}

// The program's path as it started: the file may since have been replaced by an update.
std::string installedStateDirectory() {
  const std::string& self = sim::ProgramPath();
  return self.empty() ? std::string() : installedStateOfResolved(self);
}

// Makes later lookups through env come back empty, so a following flags call with state on falls
// back to the installed directory rather than TAVMIN_STATE_DIR. An explicit "--state" would still
// replace it.
void cli::packagedOnly() {
  env = [](std::string_view) { return std::string(); };
  state = installedStateDirectory();
}

// Asks on the error stream, which keeps standard output free for the result, and waits for an
// answer or for cancellation. A closed input, an error and a cancelled context all count as no.
bool confirm(cli& c, std::string_view prompt) {
  if (c.o.err) (void)c.o.err->Write(prompt);
  // No standard input at all: nobody can answer.
  if (c.in < 0) return false;
  std::array<pollfd, 2> fds{pollfd{.fd = c.in, .events = POLLIN, .revents = 0},
                            pollfd{.fd = c.ctx.WaitFd(), .events = POLLIN, .revents = 0}};
  // The second descriptor is polled only if the context has one; with a negative one the wait is
  // on input alone.
  const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
  for (;;) {
    const int n = ::poll(fds.data(), count, -1);
    if (n < 0 && errno == EINTR) continue;
    // Tested before the input, so when an answer and a cancellation are both there, the
    // cancellation wins.
    if (n < 0 || c.ctx.Done()) return false;
    // Tests for any event, not just POLLIN: a hang-up or error also ends the wait, and the read
    // below then settles it.
    if (fds[0].revents != 0) break;
  }
  char buf[16];
  ssize_t got;
  do {
    // A single read of at most 16 bytes makes up the answer; a longer line is judged by its start.
    got = ::read(c.in, buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  // read adds no terminator, so the length must be passed along.
  return AnswersYes(std::string_view(buf, static_cast<size_t>(got)));
}

// True only when the directory is known to be absent. Other lstat errors, such as a denied
// permission, give false because they prove nothing, and a dangling link counts as present. An
// interrupted replacement also gives false, although the directory itself is missing.
bool neverSetUp(const std::string& directory) {
  if (directory.empty()) return false;
  struct stat st {};
  if (::lstat(directory.c_str(), &st) == 0 || errno != ENOENT) return false;
  return !agent::ReplacementInterrupted(directory);
}

// Not the opposite of neverSetUp: for a directory that exists without capsule.json both return
// false. Any lstat error counts as not set up, and a link by that name is enough, as it is not
// followed.
bool setUp(const std::string& directory) {
  struct stat st {};
  return ::lstat((directory + "/capsule.json").c_str(), &st) == 0;
}

}  // namespace tavmin::cli
