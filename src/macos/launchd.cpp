/*
 * Installs, starts, stops, removes and inspects a launchd daemon and its per-user session agents
 * by running launchctl, and keeps their definition files and a command-line link on disk.
 * Operations reach commands, permission gates, console users and the clock through launchdSteps,
 * and control passes from a gate through the inner steps to runLaunchctl. An installed definition
 * counts as current only when it equals the built-in bytes. Install and uninstall take the session
 * agents down before the daemon, and install brings them back once the daemon has started.
 */
#include "macos/launchd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>

#include "base/bytes.h"
#include "macos/observer.h"
#include "macos/removal.h"
#include "macos/trust.h"
#include "sim/root.h"
#include "sim/subprocess.h"

namespace tavmin::macos {

using base::Error;
using namespace std::chrono_literals;

namespace {

// This bounds a single launchctl run. The two values below govern the wait for a job to go: a 10 s
// bound at 250 ms a pause leaves room for at most about 40 pauses, fewer when the print commands
// themselves take time.
constexpr auto kLaunchctlDeadline = 5s;
constexpr auto kUnloadBound = 10s;
constexpr auto kUnloadPoll = 250ms;

// Compared byte for byte, so a change of even a space or a comment makes installed copies stale:
// InstallService then unloads the daemon and rewrites the file, and StartService refuses until
// that has happened. Umask is a decimal integer here: 63 is octal 077.
constexpr std::string_view kDaemonDefinition = R"plist(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <!-- Written by tavmind from bytes built into it; any other content is replaced on the next install. -->
  <key>Label</key>
  <string>com.quorvane.tavmind</string>
  <!-- No arguments: the daemon runs "service run". -->
  <key>ProgramArguments</key>
  <array>
    <string>/Library/PrivilegedHelperTools/tavmind</string>
  </array>
  <!-- Listed under the application's name in the Login Items settings. -->
  <key>AssociatedBundleIdentifiers</key>
  <array>
    <string>com.quorvane.tavmin.macos</string>
  </array>
  <key>EnvironmentVariables</key>
  <dict>
    <key>TAVMIN_STATE_DIR</key>
    <string>/Library/Application Support/Quorvane/Tavmin</string>
    <key>PATH</key>
    <string>/usr/bin:/bin:/usr/sbin:/sbin</string>
  </dict>
  <key>UserName</key>
  <string>root</string>
  <key>GroupName</key>
  <string>wheel</string>
  <!-- Loaded only once setup has enabled the job. -->
  <key>Disabled</key>
  <true/>
  <key>RunAtLoad</key>
  <true/>
  <!-- Restarted after a failure only; a clean exit leaves the daemon stopped. -->
  <key>KeepAlive</key>
  <dict>
    <key>SuccessfulExit</key>
    <false/>
  </dict>
  <!-- Standard, not Background: the daemon must enforce on time under CPU contention. -->
  <key>ProcessType</key>
  <string>Standard</string>
  <key>Umask</key>
  <integer>63</integer>
  <key>ThrottleInterval</key>
  <integer>30</integer>
  <key>ExitTimeOut</key>
  <integer>15</integer>
  <key>AbandonProcessGroup</key>
  <true/>
</dict>
</plist>
)plist";

// Unlike the daemon's definition this one has no Disabled key. A changed byte makes
// RestartPackageSessionAgents refuse until the file on disk has been rewritten to match.
constexpr std::string_view kSessionAgentDefinition = R"plist(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <!-- Written by tavmind from bytes built into it; any other content is replaced on the next install. -->
  <key>Label</key>
  <string>com.quorvane.tavmin.session</string>
  <key>ProgramArguments</key>
  <array>
    <string>/Library/PrivilegedHelperTools/Tavmin.app/Contents/MacOS/Tavmin</string>
    <string>session-agent</string>
  </array>
  <key>AssociatedBundleIdentifiers</key>
  <array>
    <string>com.quorvane.tavmin.macos</string>
  </array>
  <!-- Graphical logins only. -->
  <key>LimitLoadToSessionType</key>
  <string>Aqua</string>
  <key>RunAtLoad</key>
  <true/>
  <key>KeepAlive</key>
  <dict>
    <key>SuccessfulExit</key>
    <false/>
  </dict>
  <key>ProcessType</key>
  <string>Interactive</string>
  <key>ThrottleInterval</key>
  <integer>30</integer>
</dict>
</plist>
)plist";

std::string P(std::string_view platform_path) { return sim::Path(platform_path); }

const std::string& daemonTarget() {
  static const std::string target(kDaemonTarget);
  return target;
}

// The installed definition at path is the built-in bytes, read through the trusted-root-file rules.
bool definitionCurrent(std::string_view path, std::string_view builtin) {
  // A missing, oversized or refused file counts the same as a differing one: not current.
  auto bytes = ReadTrustedRootFile(P(path), kDefinitionLimit);
  return bytes.ok() && *bytes == builtin;
}

// Reads only whether "print" succeeded, so an error of any kind, a timeout included, comes back as
// false.
bool printed(const base::Context& ctx, const launchdSteps& steps, const std::string& target) {
  return !steps.command(ctx, {"print", target});
}

// The cancel function leaves through the parameter so that the caller holds it for as long as it
// uses the bounded context.
base::Context within(const base::Context& ctx, std::chrono::nanoseconds limit, base::CancelFunc& cancel) {
  auto [bounded, c] = base::WithTimeout(ctx, limit);
  cancel = std::move(c);
  return bounded;
}

// Standard output is captured only when out is given, and out is written on success alone; after a
// failure it keeps its old value.
base::Error runLaunchctl(const base::Context& ctx, const std::vector<std::string>& args, std::string* out) {
  sim::Command c;
  c.path = P(kLaunchctlPath);
  c.args = args;
  c.fds[0] = sim::Descriptor::Null();
  c.fds[1] = out != nullptr ? sim::Descriptor::Pipe() : sim::Descriptor::Null();
  c.fds[2] = sim::Descriptor::Null();
  c.on_deadline = sim::DeadlineAction::kKill;
  c.pipe_grace = 1s;
  base::CancelFunc cancel;
  const base::Context bounded = within(ctx, kLaunchctlDeadline, cancel);
  base::Result<sim::Outcome> outcome = sim::Run(bounded, c);
  if (outcome.ok() && outcome->status.Success()) {
    if (out != nullptr) *out = std::move(outcome->out);
    return {};
  }
  // A deadline or a cancellation says more than the exit status of a killed child.
  if (Error err = bounded.Err()) return err;
  // Here launchctl gave no exit status at all. Past this line the outcome is valid and holds an
  // unsuccessful status or a signal.
  if (!outcome.ok()) return outcome.error();
  return Error(std::make_shared<LaunchctlExit>(args.empty() ? std::string() : args[0], outcome->status.signaled,
                                               outcome->status.value));
}

}  // namespace

// value_ is a signal number or an exit status, depending on signaled_: verb "bootout" with status
// 3 reads "launchctl bootout exited with status 3".
std::string LaunchctlExit::Message() const {
  return "launchctl " + verb_ + (signaled_ ? " ended by signal " : " exited with status ") + std::to_string(value_);
}

std::string_view DaemonDefinition() { return kDaemonDefinition; }
std::string_view SessionAgentDefinition() { return kSessionAgentDefinition; }

// The user's graphical domain followed by the label, so uid 501 gives a target that starts with
// "gui/501/".
std::string sessionAgentTarget(uid_t uid) {
  return "gui/" + std::to_string(uid) + "/" + std::string(kSessionAgentLabel);
}

// The real steps. The clock is borrowed by address, so whatever is put in its place must outlive
// the steps.
launchdSteps installedLaunchd() {
  launchdSteps s;
  s.command = launchctl;
  s.state = launchctlState;
  s.serviceGate = RequireServiceInstall;
  s.privilegedGate = RequirePrivilegedInstall;
  s.rootCore = installedRootCore;
  s.consoleUIDs = consoleSessionUIDs;
  s.clock = &base::SystemClock();
  return s;
}

// --- launchctl

base::Error launchctl(const base::Context& ctx, const std::vector<std::string>& args) {
  return runLaunchctl(ctx, args, nullptr);
}

// The flag tells whether print succeeded. A loaded job whose output has no state line gives an
// empty state with true, which is different from an empty state with false.
std::pair<std::string, bool> launchctlState(const base::Context& ctx, const std::string& target) {
  std::string out;
  if (runLaunchctl(ctx, {"print", target}, &out)) return {std::string(), false};
  return {launchdJobState(out), true};
}

// The prefix has exactly one tab, so a "state = " line nested deeper does not match, and the first
// match wins. "\tstate = spawn scheduled" yields "spawn scheduled".
std::string launchdJobState(std::string_view printed_text) {
  constexpr std::string_view kPrefix = "\tstate = ";
  while (!printed_text.empty()) {
    const size_t end = printed_text.find('\n');
    std::string_view line = printed_text.substr(0, end);
    // Adding 1 to npos would wrap to 0 and scan the last line for ever, so the end of the text is
    // handled apart.
    printed_text = end == std::string_view::npos ? std::string_view() : printed_text.substr(end + 1);
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!line.empty() && space(line.front())) line.remove_prefix(1);
    while (!line.empty() && space(line.back())) line.remove_suffix(1);
    return std::string(line);
  }
  return {};
}

// --- Inner steps

base::Error bootout(const base::Context& ctx, const launchdSteps& steps, const std::string& target) {
  // A successful command does not yet mean the job is gone, so print is repeated until it fails.
  // Callers may bootstrap or rewrite the definition right after a success.
  if (Error err = steps.command(ctx, {"bootout", target})) return err;
  const auto start = steps.clock->Monotonic();
  for (;;) {
    // A cancelled context makes print fail as well. Returning ctx.Err() keeps that from passing
    // for an unloaded job, and gives no error while the context is live.
    if (!printed(ctx, steps, target)) return ctx.Err();
    if (steps.clock->Monotonic() - start >= kUnloadBound) return ErrStillLoaded;
    if (Error err = steps.clock->Sleep(ctx, kUnloadPoll)) return err;
  }
}

// The same polling as in bootout, but it sends no command and takes its bound from the caller. The
// caller must already have asked for the unload.
bool waitUnloaded(const base::Context& ctx, const launchdSteps& steps, const std::string& target,
                  std::chrono::nanoseconds bound) {
  const auto start = steps.clock->Monotonic();
  for (;;) {
    if (!printed(ctx, steps, target)) return true;
    if (ctx.Done() || steps.clock->Monotonic() - start >= bound) return false;
    if (steps.clock->Sleep(ctx, kUnloadPoll)) return false;
  }
}

// Brings the daemon up from whatever state it is in: enable, unload if it is loaded but idle,
// bootstrap if it is not loaded, then kickstart. Each failure is wrapped in the error of its own
// step.
base::Error startLaunchDaemon(const base::Context& ctx, const launchdSteps& steps) {
  if (Error err = ctx.Err()) return err;
  auto [state, loaded] = steps.state(ctx, daemonTarget());
  // With a cancelled context the state reads as not loaded, so this check must come before
  // anything acts on it.
  if (Error err = ctx.Err()) return err;
  // The definition carries Disabled = true: the job loads only once it is enabled, which launchd
  // keeps in its override database.
  if (Error err = steps.command(ctx, {"enable", daemonTarget()})) return failure::Wrap(ErrServiceEnableFailed, err);
  // In both states the job is loaded without a running process. Unloading it lets the bootstrap
  // below read the definition from disk again; a job in another state, such as "running", stays
  // loaded.
  if (loaded && (state == "spawn scheduled" || state == "not running")) {
    if (Error err = bootout(ctx, steps, daemonTarget())) return failure::Wrap(ErrServiceBootoutFailed, err);
    loaded = false;
  }
  // Bootstrap is refused for a job that is already loaded, hence the condition.
  if (!loaded) {
    if (Error err = steps.command(ctx, {"bootstrap", "system", P(kDaemonDefinitionPath)})) {
      return failure::Wrap(ErrServiceBootstrapFailed, err);
    }
  }
  // Without -k, kickstart leaves a running daemon alone, so starting twice does not restart it.
  if (Error err = steps.command(ctx, {"kickstart", "-p", daemonTarget()})) {
    return failure::Wrap(ErrServiceStartFailed, err);
  }
  return {};
}

base::Error loadSessionAgent(const base::Context& ctx, const launchdSteps& steps, uid_t uid) {
  if (Error err = ctx.Err()) return err;
  // Without a graphical login the user has no domain to load into.
  if (!printed(ctx, steps, "gui/" + std::to_string(uid))) return {};
  const std::string target = sessionAgentTarget(uid);
  // An agent that is already loaded needs no bootstrap; kickstart starts it if it has exited and
  // does not replace a running one.
  if (printed(ctx, steps, target)) {
    if (Error err = steps.command(ctx, {"kickstart", target})) return failure::Wrap(ErrSessionAgentStartFailed, err);
    return {};
  }
  // An agent disabled in launchd's override database cannot be bootstrapped, so enable comes
  // first.
  if (Error err = steps.command(ctx, {"enable", target})) return failure::Wrap(ErrSessionAgentEnableFailed, err);
  if (steps.command(ctx, {"bootstrap", "gui/" + std::to_string(uid), P(kSessionAgentDefinitionPath)})) {
    return ErrSessionAgentBootstrapFailed;
  }
  return {};
}

// Returns the users whose agent was really unloaded, on failure too, so that a caller can reload
// just those. With uids 501 and 502 and an agent loaded for 501 alone, the list is {501}.
std::pair<std::vector<uid_t>, base::Error> bootoutSessionAgents(const base::Context& ctx, const launchdSteps& steps,
                                                                const std::vector<uid_t>& uids) {
  std::vector<uid_t> stopped;
  for (uid_t uid : uids) {
    if (Error err = ctx.Err()) return {std::move(stopped), err};
    const std::string target = sessionAgentTarget(uid);
    if (!printed(ctx, steps, target)) continue;
    // The user whose bootout failed is not added to the list, and later users are not tried.
    if (bootout(ctx, steps, target)) return {std::move(stopped), ErrSessionAgentBootoutFailed};
    stopped.push_back(uid);
  }
  return {std::move(stopped), Error()};
}

// --- Definitions on disk

bool rootOwnedDirectory(const std::string& path) {
  // lstat does not follow a link, so a link to a sound directory is refused. The mask 022 rejects
  // write access for group or others: 0775 fails and 0755 passes.
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && (st.st_mode & 022) == 0 && st.st_uid == 0;
}

// Replaces the file through a temporary one in the same directory and a rename, so a reader sees
// the old bytes or the new ones, not a part. Mode and owner are set before the rename, so the file
// first appears under its real name already complete.
base::Error writeRootFile(const std::string& path, std::string_view bytes) {
  const std::filesystem::path p(path);
  const std::string dir = p.parent_path();
  const std::string name = p.filename();
  if (!rootOwnedDirectory(dir)) return ErrDirectoryUntrusted;
  // Every later step names its file relative to this descriptor, so the create, rename and cleanup
  // all act in the same directory even if the path comes to mean another.
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0) return failure::Wrap(ErrDefinitionWriteFailed, base::Errno(errno, "open", dir));

  // Nine bytes become 18 hex digits in the temporary name.
  std::array<unsigned char, 9> random{};
  if (Error err = base::RandomBytes(random.data(), random.size())) return failure::Wrap(ErrDefinitionWriteFailed, err);
  const std::string tmp = ".tavmin-" + base::LowerHex(random.data(), random.size()) + ".plist";
  // O_EXCL fails on a name that is taken instead of reusing that file, and mode 0600 keeps others
  // out until the contents are complete.
  base::UniqueFd fd(::openat(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failure::Wrap(ErrDefinitionWriteFailed, base::Errno(errno, "create", dir + "/" + tmp));
  // On every way out the temporary file goes; after the rename nothing is left to remove.
  struct cleanup {
    int dir;
    // Refers to tmp and borrows the descriptor of dfd. It is declared after both and so destroyed
    // before them; moving it above either would leave it using a dead object.
    const std::string& name;
    ~cleanup() { ::unlinkat(dir, name.c_str(), 0); }
  } remove_tmp{dfd.get(), tmp};

  // Reads errno when called, so it must follow the failed call with nothing in between that could
  // change errno.
  auto failed = [&](const char* op) { return failure::Wrap(ErrDefinitionWriteFailed, base::Errno(errno, op, path)); };
  // A write may take only part: 1000 of 1600 bytes leaves 600 for the next round. A result of 0
  // counts as failure, since retrying it could loop without end.
  for (std::string_view rest = bytes; !rest.empty();) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the real name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return failed("fsync");
  // release gives up ownership first, so the destructor does not close the same number again. The
  // result matters because close can report a late write error.
  if (::close(fd.release()) != 0) return failed("close");
  // An explicit chmod is not subject to the umask, so the mode is exactly 0644.
  if (::fchmodat(dfd.get(), tmp.c_str(), 0644, 0) != 0) return failed("chmod");
  int rc;
  while ((rc = ::fchownat(dfd.get(), tmp.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return failed("chown");
  if (::renameat(dfd.get(), tmp.c_str(), dfd.get(), name.c_str()) != 0) return failed("rename");
  // The rename is what makes the new definition; a crash right after must not lose it.
  (void)::fsync(dfd.get());
  return {};
}

// --- Operations

std::pair<ServiceReport, base::Error> InstallService(const base::Context& ctx, bool restart, const launchdSteps& steps) {
  ServiceReport report;
  report.label = kDaemonLabel;
  // Nothing is touched before the gate passes. Here and below the report travels with the error,
  // filled in as far as the work got.
  if (Error err = steps.serviceGate()) return {report, err};
  auto uids = steps.consoleUIDs();
  if (!uids.ok()) return {report, ErrSessionEnumerationFailed};
  // The list of stopped agents decides who is reloaded at the end, so a console user who had no
  // agent loaded does not gain one here.
  auto [stopped, stop_err] = bootoutSessionAgents(ctx, steps, std::vector<uid_t>(uids->begin(), uids->end()));
  report.session_agents_restarted = static_cast<int64_t>(stopped.size());
  if (stop_err) return {report, stop_err};

  // Set once the daemon's definition is found stale. By then the job is unloaded, so the restart
  // step below need not unload it a second time.
  bool daemon_stale = false;
  for (const auto& [path, builtin] : {std::pair{kDaemonDefinitionPath, DaemonDefinition()},
                                      std::pair{kSessionAgentDefinitionPath, SessionAgentDefinition()}}) {
    if (definitionCurrent(path, builtin)) continue;
    if (path == kDaemonDefinitionPath) {
      // launchd keeps the loaded definition: a rewrite takes effect through a bootout first.
      if (printed(ctx, steps, daemonTarget()) && bootout(ctx, steps, daemonTarget())) {
        return {report, ErrServiceBootoutFailed};
      }
      daemon_stale = true;
    }
    // The daemon was unloaded just above and the agents at the start, so the next bootstrap reads
    // the new bytes.
    if (Error err = writeRootFile(P(path), builtin)) return {report, err};
    report.rewritten.emplace_back(path);
  }

  // Serves a restart when the daemon's definition was already current; startLaunchDaemon then
  // finds nothing loaded and bootstraps it again.
  if (restart && !daemon_stale && printed(ctx, steps, daemonTarget()) && bootout(ctx, steps, daemonTarget())) {
    return {report, ErrServiceBootoutFailed};
  }
  if (Error err = startLaunchDaemon(ctx, steps)) return {report, err};
  report.loaded = printed(ctx, steps, daemonTarget());
  // Needs no second read: each definition either matched in the loop or was just written.
  report.definition_current = true;
  for (uid_t uid : stopped) {
    if (Error err = loadSessionAgent(ctx, steps, uid)) return {report, err};
  }
  // The link's outcome is only reported; a skipped link does not fail the install.
  report.cli_link = InstallCLILink();
  return {report, Error()};
}

// Starts what is installed and writes no definition: a missing or differing one ends in
// ErrServiceNotInstalled. With paired set, the link is also created after a successful start;
// otherwise it is only inspected.
std::pair<ServiceReport, base::Error> startInstalledService(const base::Context& ctx, const launchdSteps& steps,
                                                            bool paired) {
  ServiceReport report;
  report.label = kDaemonLabel;
  report.cli_link = InspectCLILink();
  if (Error err = steps.serviceGate()) return {report, err};
  if (!definitionCurrent(kDaemonDefinitionPath, DaemonDefinition())) return {report, ErrServiceNotInstalled};
  report.definition_current = true;
  if (Error err = startLaunchDaemon(ctx, steps)) return {report, err};
  report.loaded = printed(ctx, steps, daemonTarget());
  if (paired) report.cli_link = InstallCLILink();
  return {report, Error()};
}

std::pair<ServiceReport, base::Error> StartService(const base::Context& ctx, const launchdSteps& steps) {
  return startInstalledService(ctx, steps, false);
}

base::Error StartAgentService(const base::Context& ctx, const std::string& state_directory, const launchdSteps& steps) {
  // Tidies the text only and resolves no links: "/a/b/../c/" becomes "/a/c/", and the loop then
  // drops the slash at the end. The size test keeps "/" itself from becoming empty.
  std::string clean = std::filesystem::path(state_directory).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  // The daemon's definition fixes its state directory, so a caller working in another one would
  // start a daemon that does not share its state.
  if (clean != P(kInstalledStateDirectory)) return ErrServiceStateDirectoryMismatch;
  return startInstalledService(ctx, steps, true).second;
}

std::pair<ServiceReport, base::Error> StopService(const base::Context& ctx, const launchdSteps& steps) {
  ServiceReport report;
  report.label = kDaemonLabel;
  report.cli_link = InspectCLILink();
  if (Error err = steps.serviceGate()) return {report, err};
  // Only reported: a stale definition does not prevent a stop.
  report.definition_current = definitionCurrent(kDaemonDefinitionPath, DaemonDefinition());
  // A job that is not loaded is already stopped, so repeating the call succeeds.
  if (!printed(ctx, steps, daemonTarget())) return {report, Error()};
  // Sends the command and waits separately, instead of calling bootout, so that a refused command
  // and a job that outlasts the bound get different errors.
  if (steps.command(ctx, {"bootout", daemonTarget()})) return {report, ErrServiceBootoutFailed};
  if (!waitUnloaded(ctx, steps, daemonTarget(), kUnloadBound)) return {report, ErrServiceStillLoaded};
  return {report, Error()};
}

std::pair<ServiceReport, base::Error> UninstallService(const base::Context& ctx, const launchdSteps& steps) {
  ServiceReport report;
  report.label = kDaemonLabel;
  report.cli_link = InspectCLILink();
  if (Error err = steps.serviceGate()) return {report, err};
  auto uids = steps.consoleUIDs();
  if (!uids.ok()) return {report, ErrSessionEnumerationFailed};
  if (Error err = bootoutSessionAgents(ctx, steps, std::vector<uid_t>(uids->begin(), uids->end())).second) {
    return {report, err};
  }
  // The definitions go only after the daemon has been stopped; a failed stop leaves both files in
  // place.
  if (Error err = StopService(ctx, steps).second) return {report, err};
  // The daemon's definition goes last, so a failure on the first path leaves it there. The report
  // lists just the paths where something was removed, which lets a repeated uninstall succeed with
  // an empty list.
  for (std::string_view path : {kSessionAgentDefinitionPath, kDaemonDefinitionPath}) {
    auto [removed, err] = removeRootPath(P(path));
    if (err) return {report, err};
    if (removed) report.removed.emplace_back(path);
  }
  return {report, Error()};
}

// Passes no gate and changes nothing.
ServiceReport ServiceStatus(const base::Context& ctx, const launchdSteps& steps) {
  ServiceReport report;
  report.label = kDaemonLabel;
  report.cli_link = InspectCLILink();
  report.loaded = printed(ctx, steps, daemonTarget());
  report.definition_current = definitionCurrent(kDaemonDefinitionPath, DaemonDefinition());
  return report;
}

base::Error LoadSessionAgent(const base::Context& ctx, uid_t uid, const launchdSteps& steps) {
  if (Error err = steps.privilegedGate()) return err;
  // Asks only that the file pass the trusted-root-file rules, not that it equal the built-in bytes
  // as RestartPackageSessionAgents does.
  if (!ReadTrustedRootFile(P(kSessionAgentDefinitionPath), kDefinitionLimit).ok()) return ErrDefinitionUntrusted;
  return loadSessionAgent(ctx, steps, uid);
}

base::Error RestartPackageSessionAgents(const base::Context& ctx, const launchdSteps& steps) {
  if (!steps.rootCore()) return ErrPrivileged;
  if (!definitionCurrent(kSessionAgentDefinitionPath, SessionAgentDefinition())) return ErrDefinitionUntrusted;
  auto uids = steps.consoleUIDs();
  if (!uids.ok()) return uids.error();
  // Errors are collected so that one user's failure does not keep the others from their restart;
  // only a cancelled context ends the loop early.
  std::vector<Error> errors;
  for (uint32_t uid : *uids) {
    if (Error err = ctx.Err()) {
      errors.push_back(err);
      return base::Join(std::move(errors));
    }
    // One user per call, because bootoutSessionAgents stops at its first failure. A user with no
    // loaded agent gets an empty list and is not given one.
    auto [stopped, err] = bootoutSessionAgents(ctx, steps, {uid});
    if (err) errors.push_back(err);
    if (!stopped.empty()) {
      if (Error load = loadSessionAgent(ctx, steps, uid)) errors.push_back(load);
    }
  }
  return base::Join(std::move(errors));
}

// --- The command-line link

CLILink InstallCLILink() {
  auto skipped = [](std::string_view code) {
    return CLILink{"skipped", std::string(code), std::string(kCLILinkCreateAction)};
  };
  if (::geteuid() != 0) return skipped("cli_link_requires_root");
  // Checked from the top down before anything is created: whoever can write to a parent could swap
  // the directory below it.
  if (!rootOwnedDirectory(P("/usr")) || !rootOwnedDirectory(P("/usr/local"))) return skipped("cli_link_skipped");
  const std::string bin = P("/usr/local/bin");
  // An existing entry is no failure here; the check below decides whether it is a root-owned
  // directory.
  if (::mkdir(bin.c_str(), 0755) != 0 && errno != EEXIST) return skipped("cli_link_skipped");
  if (!rootOwnedDirectory(bin)) return skipped("cli_link_skipped");

  const std::string link = P(kCLILinkPath);
  const std::string target = P(kInstalledDaemon);
  std::array<char, PATH_MAX> buf{};
  // readlink adds no terminating zero, so the comparison uses the returned length.
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n >= 0) {
    // Compares the link's text, so a link that reaches the same program by another spelling counts
    // as foreign and is left alone.
    if (std::string_view(buf.data(), static_cast<size_t>(n)) == target) return CLILink{"already", "", ""};
    return skipped("cli_link_foreign");
  }
  struct ::stat st {};
  // readlink also fails on a plain file or directory. Only a name where nothing stands goes on to
  // be created.
  if (errno != ENOENT || ::lstat(link.c_str(), &st) == 0) return skipped("cli_link_foreign");
  int rc;
  // symlink does not overwrite: if the name has been taken since the check, it fails and the link
  // is reported as skipped.
  while ((rc = ::symlink(target.c_str(), link.c_str())) != 0 && errno == EINTR) {
  }
  if (rc != 0) return skipped("cli_link_skipped");
  return CLILink{"done", "", ""};
}

// Changes nothing and needs no root. Unlike InstallCLILink it gives a missing link and a foreign
// one the same answer.
CLILink InspectCLILink() {
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink(P(kCLILinkPath).c_str(), buf.data(), buf.size());
  if (n >= 0 && std::string_view(buf.data(), static_cast<size_t>(n)) == P(kInstalledDaemon) &&
      rootOwnedDirectory(P("/usr/local/bin"))) {
    return CLILink{"already", "", ""};
  }
  return CLILink{"skipped", "cli_link_skipped", std::string(kCLILinkInspectAction)};
}

}  // namespace tavmin::macos
