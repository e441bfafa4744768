/*
 * Exercises the command-line frame at three levels: its helper functions called directly, whole
 * dispatches inside the test process, and the built program started from a fake root. In-process
 * dispatches write to string writers, so exit status, standard output and standard error can be
 * compared byte for byte. The confirmation question reads from a real pipe, while signal handling
 * and the replaced executable run in child processes because they alter state belonging to a whole
 * process or its program file. The fake-root tests need root and are skipped without it, which
 * leaves the other groups as the coverage of an ordinary user's run.
 */
#include "cli/frame.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/signals.h"
#include "sim/root.h"
#include "testing/run_cli.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

using Args = std::vector<std::string>;

// Spelled out here instead of taken from `kUsageState`, so that a changed wording in the header
// fails the tests rather than altering both sides of the comparison.
constexpr std::string_view kU1 =
    "Use --state DIR or TAVMIN_STATE_DIR (the installed service's state is the default for the installed command).";

// Text mode puts the code after the message: "x" with the default code becomes "Error: x
// (invalid_arguments)" and a line feed.
std::string TextFailure(std::string_view message, std::string_view code = "invalid_arguments") {
  return "Error: " + std::string(message) + " (" + std::string(code) + ")\n";
}

// The message goes in without JSON escaping, so callers may pass only text free of quotes,
// backslashes and control characters. Output is compared as bytes, which makes the order of the
// keys part of the expectation.
std::string JsonFailure(std::string_view message, std::string_view code = "invalid_arguments") {
  return R"({"schema":"tavmin.cli/1","status":"failed","code":")" + std::string(code) + R"(","message":")" +
         std::string(message) + "\"}\n";
}

// The rewrite needs both a lone argument and an exact base name. A second word switches it off,
// "xtavmind" shows that a matching ending is not enough, and the trailing slash in "/x/tavmind/"
// leaves no base name to match.
TEST(CommandArgs, LaunchdsStartBecomesTheDaemon) {
  EXPECT_EQ(commandArgs({}), Args{});
  EXPECT_EQ(commandArgs({"/Library/PrivilegedHelperTools/tavmind"}), (Args{"service", "run"}));
  EXPECT_EQ(commandArgs({"tavmind"}), (Args{"service", "run"}));
  EXPECT_EQ(commandArgs({"tavmind", "status"}), Args{"status"});
  EXPECT_EQ(commandArgs({"/usr/local/bin/tavmin"}), Args{});
  EXPECT_EQ(commandArgs({"/x/tavmind/"}), Args{});
  EXPECT_EQ(commandArgs({"xtavmind"}), Args{});
}

// The accepted spellings are compared whole: "-json" counts but "-json=true" does not, and
// "--json=1" is no synonym for true. A plain word such as "x" does not end the search; only "--"
// does.
TEST(JsonMode, OnlyTheThreeFormsBeforeTheEndOfOptions) {
  struct Case {
    Args args;
    bool json;
  } cases[] = {
      {{"--json"}, true},         {{"status", "-json"}, true},      {{"status", "--json=true"}, true},
      {{"status", "--json=1"}, false}, {{"status", "-json=true"}, false}, {{"status", "--json=false"}, false},
      {{"status", "--", "--json"}, false}, {{"--", "--json"}, false}, {{"status", "x", "--json"}, true},
      {{"---json"}, false},       {{}, false},
  };
  for (const Case& c : cases) {
    // Brackets keep word boundaries visible in a failure message, so an empty argument shows as
    // "[]".
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(jsonMode(c.args), c.json) << label;
  }
}

// The answer follows the order of the list, not the alphabet: TAVMIN_B is reported although
// TAVMIN_A is there too. Names are matched whole, so a known name with one more letter is refused,
// while "TAVMIN=1" lacks the underscore and passes.
TEST(UnknownSetting, FirstOffenderInEnvironmentOrder) {
  EXPECT_EQ(unknownSetting({"PATH=/bin", "TAVMIN_STATE_DIR=/s", "TAVMIN_UPDATE_ORIGIN=x"}), std::nullopt);
  EXPECT_EQ(unknownSetting({"TAVMIN_=x"}), "TAVMIN_");
  EXPECT_EQ(unknownSetting({"TAVMIN_LOG_LEVEL=debug"}), "TAVMIN_LOG_LEVEL");
  EXPECT_EQ(unknownSetting({"TAVMIN_B=1", "TAVMIN_A=2"}), "TAVMIN_B");
  EXPECT_EQ(unknownSetting({"XTAVMIN_A=1", "TAVMINX=1", "tavmin_a=1", "TAVMIN=1"}), std::nullopt);
  EXPECT_EQ(unknownSetting({"TAVMIN_STATE_DIRX=1"}), "TAVMIN_STATE_DIRX");
  EXPECT_EQ(unknownSetting({"TAVMIN_X"}), "TAVMIN_X");  // an entry without "=" is all name
}

// One dispatch with captured output. The writers live as long as the object, so a test that
// compares complete output takes a fresh object for each run; hooks start empty and are filled
// before `Run`.
struct InProcess {
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  CliHooks hooks;

  int Run(const Args& args, const std::vector<std::string>& environment = {}) {
    // Descriptor -1 stands for no standard input, so any question goes unanswered. The environment
    // is handed over twice, once as the lookup commands use and once as the raw list that is
    // checked for unknown names; the lookup holds its own copy.
    return run(base::Context::Background(), args, -1, out, err,
               [environment](std::string_view name) {
                 for (const std::string& e : environment) {
                   // Including "=" in the prefix keeps TAVMIN_STATE_DIR from matching an entry for
                   // TAVMIN_STATE_DIRX. For "TAVMIN_STATE_DIR=/s" the name has 16 characters, so
                   // the value starts at offset 17 and is "/s".
                   if (e.starts_with(std::string(name) + "=")) return e.substr(name.size() + 1);
                 }
                 return std::string();
               },
               environment, hooks);
  }
};

// Pins which complaint wins when several could apply. Without a state option or setting, "status"
// answers with the state sentence; "--json" as the first word selects JSON mode and is still taken
// as an unknown command. Wrong usage exits with 2, a feature this platform does not have with 1,
// and an unanswered question with 3.
TEST(Run, DispatchTable) {
  struct Case {
    Args args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", TextFailure(kU1)},
      {{"status"}, 2, "", TextFailure(kU1)},
      {{"status", "--", "--json"}, 2, "", TextFailure(kU1)},
      {{"status", "--json=false"}, 2, "", TextFailure(kU1)},
      {{"status", "--json=1"}, 2, "", TextFailure(kU1)},
      {{"status", "-json"}, 2, JsonFailure(kU1), ""},
      {{"status", "--json=true"}, 2, JsonFailure(kU1), ""},
      {{"--json"}, 2, JsonFailure("Unknown command; run tavmin help."), ""},
      {{"--json", "status"}, 2, JsonFailure("Unknown command; run tavmin help."), ""},
      {{"statuses"}, 2, "", TextFailure("Unknown command; run tavmin help.")},
      {{"uninstall-erase"}, 2, "", TextFailure("Unknown command; run tavmin help.")},
      {{"version", "extra"}, 2, "", TextFailure("tavmin version [--json]")},
      {{"version", "--state", "/x"}, 2, "", TextFailure("tavmin version [--json]")},
      {{"version"}, 0, "Tavmin 2026.12.1-beta.2\n", ""},
      {{"version", "--json"}, 0, R"({"schema":"tavmin.cli/1","status":"unchanged","version":"2026.12.1-beta.2"})" "\n", ""},
      {{"account"}, 2, "", TextFailure("tavmin account show | select --user NAME")},
      {{"account", "list"}, 2, "", TextFailure("tavmin account show | select --user NAME")},
      {{"account", "show"}, 2, "", TextFailure(kU1)},
      {{"account", "select", "--user"}, 2, "", TextFailure("tavmin setup --user NAME [--yes] [--no-start] [--state DIR]")},
      {{"setup", "--bogus"}, 2, "", TextFailure("tavmin setup --user NAME [--yes] [--no-start] [--state DIR]")},
      {{"doctor", "x"}, 2, "", TextFailure("tavmin doctor [--root ABSOLUTE_STAGING_DIR] [--json]")},
      {{"service"}, 2, "", TextFailure("tavmin service install|start|stop|restart|status|logs [-f]|uninstall|run")},
      {{"service", "reload"}, 2, "", TextFailure("tavmin service install|start|stop|restart|status|logs [-f]|uninstall|run")},
      {{"service", "start", "--state", "/s"}, 2, "", TextFailure("tavmin service install|start|stop|restart|status|logs [-f]|uninstall|run")},
      {{"service", "logs", "-f", "x"}, 2, "", TextFailure("tavmin service logs [-f]")},
      {{"service", "run"}, 2, "", TextFailure("tavmin service run [--state DIR]")},
      {{"recover"}, 2, "", TextFailure("tavmin recover breakglass [-y] [--json] [--state DIR]")},
      {{"recover", "now"}, 2, "", TextFailure("tavmin recover breakglass [-y] [--json] [--state DIR]")},
      {{"recover", "breakglass", "--bogus", "--state", "/s"}, 2, "", TextFailure(kU1)},
      {{"recover", "breakglass", "--state", "/s"}, 1, "",
       TextFailure("Breakglass recovery is available on Linux and Windows. On this computer, an administrator runs "
                   "tavmin uninstall to release Tavmin's restrictions.",
                   "unsupported_capability")},
      {{"uninstall", "--package"}, 2, "", TextFailure("tavmin uninstall [--dry-run] [-y] [--keep-state | --purge-state]")},
      {{"uninstall", "cancel", "x"}, 2, "", TextFailure("tavmin uninstall [--dry-run] [-y] [--keep-state | --purge-state]")},
      {{"uninstall", "--keep-state", "--purge-state", "--state", "/s"}, 2, "",
       TextFailure("tavmin uninstall [--dry-run] [-y] [--keep-state | --purge-state]")},
      {{"uninstall", "cancel", "--dry-run", "--state", "/s"}, 0,
       "Would verify and remove only owned native restrictions\n"
       "Would stop and remove the native service after verified cleanup\n",
       ""},
      // Without standard input nobody can answer the question.
      {{"uninstall", "--state", "/s"}, 3, "", "Remove Tavmin's restrictions and installation? [y/N] Cancelled.\n"},
      {{"debug"}, 2, "", TextFailure("tavmin debug sync|tick|rotate|inspect --user NAME|certify-access --user NAME --step STEP")},
      {{"debug", "msi-remove"}, 2, "", TextFailure("tavmin debug sync|tick|rotate|inspect --user NAME|certify-access --user NAME --step STEP")},
      {{"debug", "uninstall-window"}, 2, "", TextFailure("tavmin debug sync|tick|rotate|inspect --user NAME|certify-access --user NAME --step STEP")},
      {{"debug", "nope"}, 2, "", TextFailure("tavmin debug sync|tick|rotate|inspect --user NAME|certify-access --user NAME --step STEP")},
      {{"debug", "sync"}, 2, "", TextFailure(kU1)},
      {{"debug", "inspect", "x"}, 2, "", TextFailure("tavmin debug inspect --user NAME")},
      {{"debug", "certify-access", "--release-seconds", "ten"}, 2, "",
       TextFailure("tavmin debug certify-access --user NAME --step STEP [--release-seconds N]")},
      {{"debug", "check-state", "--state", "/s"}, 2, "", TextFailure("tavmin debug check-state")},
      {{"debug", "package-install", "--bogus"}, 2, "", TextFailure("tavmin debug package-install")},
  };
  for (const Case& c : cases) {
    // A new object for each row keeps the output of one case out of the next comparison.
    InProcess p;
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(p.Run(c.args), c.code) << label;
    EXPECT_EQ(p.out->text(), c.out) << label;
    EXPECT_EQ(p.err->text(), c.err) << label;
  }
}

TEST(Run, HelpInBothModes) {
  EXPECT_EQ(kUsage.size(), 1241u);
  // Unlike `version`, which refuses "extra", `help` ignores whatever follows it, even an unknown
  // option.
  for (const Args& args : {Args{"help"}, Args{"-h"}, Args{"--help"}, Args{"help", "anything", "--bogus"}}) {
    InProcess p;
    EXPECT_EQ(p.Run(args), 0);
    EXPECT_EQ(p.out->text(), kUsage);
    EXPECT_EQ(p.err->text(), "");
  }
  InProcess json;
  EXPECT_EQ(json.Run({"help", "--json"}), 0);
  const std::string& line = json.out->text();
  // JSON mode carries the same text as one escaped string: line feeds turn into backslash-n, while
  // the dash stays as plain UTF-8.
  EXPECT_TRUE(line.starts_with(
      "{\"schema\":\"tavmin.cli/1\",\"status\":\"unchanged\",\"message\":\"Tavmin \u2014 account time limits for this "
      "computer.\\n\\nUsage:\\n  tavmin "))
      << line;
  // The help text itself ends in a line feed, so an escaped one stands before the closing quote
  // and a real one ends the output line.
  EXPECT_TRUE(line.ends_with("authorization required.\\n\"}\n")) << line;
}

// Even `help`, which otherwise succeeds with any words, is refused with status 2. The third row
// reports TAVMIN_Z because it precedes TAVMIN_Y in the list, and "TAVMIN_Q=" shows that an empty
// value does not excuse the name.
TEST(Run, EnvironmentCheckComesFirst) {
  const std::string message =
      "; the documented names are TAVMIN_STATE_DIR, TAVMIN_PAIRING_URL, TAVMIN_CONTROLLER_URL, TAVMIN_CLIENT_CA_FILE "
      "TAVMIN_SERVER_CA_FILE and TAVMIN_UPDATE_ORIGIN.";
  struct Case {
    Args args;
    std::vector<std::string> env;
    std::string err;
    std::string out;
  } cases[] = {
      {{"help"}, {"TAVMIN_=x"}, TextFailure("Unknown TAVMIN_ setting TAVMIN_" + message, "invalid_config"), ""},
      {{"help"}, {"TAVMIN_LOG_LEVEL=debug"}, TextFailure("Unknown TAVMIN_ setting TAVMIN_LOG_LEVEL" + message, "invalid_config"), ""},
      {{"service", "run"}, {"A=1", "TAVMIN_Z=1", "TAVMIN_Y=1"}, TextFailure("Unknown TAVMIN_ setting TAVMIN_Z" + message, "invalid_config"), ""},
      {{"version", "--json"}, {"TAVMIN_Q="}, "", JsonFailure("Unknown TAVMIN_ setting TAVMIN_Q" + message, "invalid_config")},
  };
  for (const Case& c : cases) {
    InProcess p;
    EXPECT_EQ(p.Run(c.args, c.env), 2) << c.env[0];
    EXPECT_EQ(p.err->text(), c.err);
    EXPECT_EQ(p.out->text(), c.out);
  }
  // Similar names without the exact prefix, and a known setting, must not stop a command.
  InProcess ignored;
  EXPECT_EQ(ignored.Run({"version"}, {"XTAVMIN_A=1", "TAVMINX=1", "TAVMIN_STATE_DIR=/s"}), 0);
}

TEST(Run, TheStateDirectoryComesFromTheOptionOrTheEnvironment) {
  InProcess p;
  // Status 1 with unsupported_capability is the proof that the state was found: had the
  // environment been ignored, the run would have stopped earlier with status 2 and the state
  // sentence.
  EXPECT_EQ(p.Run({"recover", "breakglass", "-y"}, {"TAVMIN_STATE_DIR=/s"}), 1);
  EXPECT_TRUE(p.err->text().find("(unsupported_capability)") != std::string::npos);
}

// A failure the daemon reports through `c.o` must reach the log hook as well, which works only if
// `run` connects that hook to the output before it calls `serviceCore`.
TEST(Run, ServiceRunGivesTheDaemonTheExitsWriter) {
  InProcess p;
  std::vector<std::string> lines;
  p.hooks.unifiedLog = [&lines](std::string_view line) {
    lines.emplace_back(line);
    // A default-constructed error means the line was written.
    return base::Error();
  };
  std::string seen_state;
  p.hooks.serviceCore = [&](cli& c, const base::Context&) {
    seen_state = c.state;
    return c.o.fail("state_unavailable", "A 1.0 capsule is required.");
  };
  EXPECT_EQ(p.Run({"service", "run", "--state", "/s"}), 1);
  EXPECT_EQ(seen_state, "/s");
  // Exactly one line, matching the rule that a command emits one result; a second would mean the
  // failure was logged twice.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("error_code":"state_unavailable")"), std::string::npos);

  // A daemon handled by the installed start does not run again.
  InProcess handled;
  // The second member says whether the start was handled. With true, `run` returns the first
  // member, 0; the 9 from `serviceCore` would show up as the status if the daemon were started
  // after all.
  handled.hooks.installedCoreService = [](const base::Context&, cli&) { return std::pair{0, true}; };
  handled.hooks.serviceCore = [](cli&, const base::Context&) { return 9; };
  EXPECT_EQ(handled.Run({"service", "run", "--state", "/s"}), 0);
}

// The first two commands are refused with status 2 in the dispatch table, where their hooks are
// empty; setting a hook is what makes the word exist.
TEST(Run, HooksOfOtherPlatformsAddTheirWords) {
  InProcess p;
  // The values 5 and 6 lie outside the frame's own statuses of 0 to 4, so seeing them proves that
  // the hook's result is passed on unchanged.
  p.hooks.uninstallErase = [](cli&, const std::vector<std::string>&) { return 5; };
  p.hooks.removeMSIPackage = [](cli&, const std::vector<std::string>&) { return 6; };
  EXPECT_EQ(p.Run({"uninstall-erase"}), 5);
  EXPECT_EQ(p.Run({"debug", "msi-remove"}), 6);
  // An empty error from the hook becomes status 0, where a missing hook gives status 1 for the
  // same words.
  p.hooks.breakglassNative = [](const base::Context&, cli&) { return base::Error(); };
  EXPECT_EQ(p.Run({"recover", "breakglass", "--state", "/s"}), 0);
}

class Confirm : public ::testing::Test {
 protected:
  // Feeds `confirm` from a pipe. The input is written before anyone reads, so it has to fit into
  // the pipe's buffer or the write would block forever. With `close_input` false the write end
  // stays open, and a reader finds neither data nor end of input.
  bool Ask(const std::string& input, bool close_input = true) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    if (!input.empty()) {
      EXPECT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    // Closing the write end turns the end of the text into end of input, which answers without a
    // line feed, such as "y", depend on to finish.
    if (close_input) ::close(p[1]);
    cli c;
    // The writer belongs to the fixture, so the prompts of successive questions accumulate in it.
    c.o.err = err_;
    c.in = p[0];
    c.ctx = ctx_;
    const bool yes = confirm(c, "Remove? [y/N] ");
    ::close(p[0]);
    if (!close_input) ::close(p[1]);
    return yes;
  }

  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  base::Context ctx_ = base::Context::Background();
};

// Trimming works on characters while the limit counts bytes: U+3000 and U+2003 take three bytes
// each, so that answer is 3 + 3 + 3 + 1 = 10 bytes and fits within 16. A stray byte 0xC2 is not
// white space and spoils the "y" before it.
TEST_F(Confirm, ShortAnswersOnly) {
  struct Case {
    std::string input;
    bool yes;
  } cases[] = {
      {" YES \n", true}, {"y", true}, {"Y\r\n", true}, {"\tyes", true},
      {"yeah\n", false}, {"n\n", false}, {"\n", false}, {"", false},
      {std::string(14, ' ') + "yes\n", false},  // cut at 16 bytes: "ye"
      {std::string(13, ' ') + "yes", true},     // exactly 16 bytes
      {"y e s", false},
      {"y\u00a0", true}, {"\u3000YES\u2003\n", true}, {"\u200by", false},  // White_Space, not Cf
      {"y\xc2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.input), c.yes) << "[" << c.input << "]";
  }
  // The prompt is 14 bytes long. Only the start is compared because the prompts of the later cases
  // follow in the same writer.
  EXPECT_EQ(err_->text().substr(0, 14), "Remove? [y/N] ");  // written unchanged, no line feed
}

// With the pipe open and empty, cancellation is the only thing that can end the wait; a `confirm`
// that ignored its context would hang here instead of failing.
TEST_F(Confirm, AnEndedContextIsNo) {
  auto pair = base::WithCancel(base::Context::Background());
  ctx_ = pair.first;
  base::CancelFunc& cancel = pair.second;
  std::thread canceller([&cancel] {
    // The pause makes it likely that `confirm` is already waiting when the cancel arrives, rather
    // than finding the context ended on entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  EXPECT_FALSE(Ask("", false));  // nothing typed, input still open
  // The thread uses `cancel` by reference, so it must finish before `pair` goes out of scope;
  // destroying a thread that was not joined would also terminate the program.
  canceller.join();
}

// Test assertions made in a forked child would not reach the parent, so each step that fails
// leaves with its own exit status, 10 to 13, and 0 means that all of them passed.
TEST(NotifyTermination, TheFirstSignalCancelsAndLaterOnesAreIgnored) {
  // In a child process of its own: the signals must be blocked in every thread of the process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Comes before anything else in the child: a new thread inherits the signal mask of its
    // creator, so blocking has to precede any thread started later.
    PrepareSignals();
    auto [ctx, stop] = notifyTermination(base::Context::Background());
    if (ctx.Done()) ::_exit(10);
    ::kill(::getpid(), SIGTERM);
    // The minute is only an upper bound for a slow machine; the loop leaves within about 10
    // milliseconds of the cancellation.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ctx.Done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ctx.Done()) ::_exit(11);
    ::kill(::getpid(), SIGINT);  // read and ignored: the process lives on
    ::kill(::getpid(), SIGTERM);
    // Leaves time for the two later signals to take effect, so that a fatal one ends the child
    // before it can report success.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A write to a closed pipe is a failed write, not the end of the process.
    int p[2];
    if (::pipe(p) != 0) ::_exit(12);
    ::close(p[0]);
    // With SIGPIPE at its default action this write would kill the child; the expected outcome is
    // -1 with EPIPE.
    if (::write(p[1], "x", 1) != -1 || errno != EPIPE) ::_exit(13);
    // Stopping twice must be harmless, so the call is repeated on purpose.
    stop();
    stop();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // If a signal ended the child, its number tells which step broke: 15 is SIGTERM, 2 is SIGINT and
  // 13 is SIGPIPE.
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The two predicates are not opposites. An existing directory without "capsule.json" is neither
// set up nor never set up, and an empty name is not "never set up" either.
TEST(SetUp, NeverSetUpAndSetUp) {
  testing::TempDir dir;
  const std::string state = dir.path() + "/state";
  EXPECT_FALSE(neverSetUp(""));
  EXPECT_TRUE(neverSetUp(state));
  EXPECT_FALSE(setUp(state));
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  EXPECT_FALSE(neverSetUp(state));
  EXPECT_FALSE(setUp(state));
  ASSERT_EQ(::symlink("/nowhere", (state + "/capsule.json").c_str()), 0);
  EXPECT_TRUE(setUp(state));  // lstat: a link counts as there
  // A path that cannot be examined is not "never set up".
  testing::WriteFileOrDie(state + "/file", "x");
  // The parent is a regular file, so the lookup fails with ENOTDIR rather than ENOENT and must not
  // pass for a missing directory.
  EXPECT_FALSE(neverSetUp(state + "/file/x"));
}

TEST(InstalledStateDirectory, OnlyTheInstalledDaemonAfterResolvingLinks) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/r";
  // The installed paths are looked up beneath `root` while this object lives, so it has to outlast
  // the checks below.
  sim::ScopedRoot scope(root);
  std::filesystem::create_directories(root + "/Library/PrivilegedHelperTools");
  std::filesystem::create_directories(root + "/usr/local/bin");
  std::filesystem::create_directories(root + "/opt/tavmin");
  const std::string daemon = root + "/Library/PrivilegedHelperTools/tavmind";
  std::filesystem::copy_file("/proc/self/exe", daemon);
  // The same bytes under the same file name in another directory: the expected empty answer shows
  // that the resolved location decides, not the name or the content.
  std::filesystem::copy_file("/proc/self/exe", root + "/opt/tavmin/tavmind");
  std::filesystem::create_symlink(daemon, root + "/usr/local/bin/tavmin");
  // A link to a link, so resolving a single step would not arrive at the daemon.
  std::filesystem::create_symlink(root + "/usr/local/bin/tavmin", root + "/usr/local/bin/chain");
  // The root itself behind a link.
  std::filesystem::create_directory_symlink(root, dir.path() + "/alias");

  const std::string want = root + "/Library/Application Support/Quorvane/Tavmin";
  EXPECT_EQ(installedStateDirectoryOf(daemon), want);
  EXPECT_EQ(installedStateDirectoryOf(root + "/usr/local/bin/tavmin"), want);
  EXPECT_EQ(installedStateDirectoryOf(root + "/usr/local/bin/chain"), want);
  EXPECT_EQ(installedStateDirectoryOf(dir.path() + "/alias/Library/PrivilegedHelperTools/tavmind"), want);
  EXPECT_EQ(installedStateDirectoryOf(root + "/opt/tavmin/tavmind"), "");
  // A path that cannot be resolved gives empty text, even inside the right directory.
  EXPECT_EQ(installedStateDirectoryOf(root + "/Library/PrivilegedHelperTools/missing"), "");
  EXPECT_EQ(installedStateDirectoryOf(""), "");
  // This test program is no installed daemon.
  EXPECT_EQ(installedStateDirectory(), "");
}

// The child side of the test below: the installed daemon whose file an update replaced while it
// ran.
TEST(InstalledStateDirectory, ReplacedProgramChild) {
  // The body replaces its own program file, so it may run only in the child that the next test
  // starts from a disposable path.
  if (std::getenv("TAVMIN_TEST_REPLACED_CHILD") == nullptr) GTEST_SKIP() << "run by the test below";
  const std::string self = sim::ProgramPath();
  // The new content goes to a separate file because Linux refuses to open a running program for
  // writing.
  testing::WriteFileOrDie(self + ".new", "the next version");
  // Renaming swaps only the directory entry. The process keeps running from the old file, and the
  // kernel's link to that program then carries a "(deleted)" mark, which the lookup below has to
  // cope with.
  ASSERT_EQ(::rename((self + ".new").c_str(), self.c_str()), 0);
  // The brackets make an empty answer visible as "state=[]" and let the parent find the line among
  // the test framework's own output.
  std::printf("state=[%s]\n", installedStateDirectory().c_str());
}

TEST(InstalledStateDirectory, SurvivesTheProgramFileBeingReplaced) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/r";
  std::filesystem::create_directories(root + "/Library/PrivilegedHelperTools");
  const std::string daemon = root + "/Library/PrivilegedHelperTools/tavmind";
  // A hard link avoids copying the program, with a copy as the fallback, for instance across file
  // systems. Either way the child's rename replaces only the name under `root`, and the test
  // program keeps its own file.
  if (::link(sim::ProgramPath().c_str(), daemon.c_str()) != 0) std::filesystem::copy_file("/proc/self/exe", daemon);
  int out[2];
  // Both descriptors close on exec, while the copy `dup2` makes as descriptor 1 stays open. The
  // child's standard output is then the last write end, and its exit ends the read loop.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::setenv("TAVMIN_TEST_REPLACED_CHILD", "1", 1);
    ::execl(daemon.c_str(), daemon.c_str(), "--gtest_filter=InstalledStateDirectory.ReplacedProgramChild",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  // Reads to the end before waiting: a child with more output than the pipe holds would block in
  // its write, and the parent would wait for it forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A skipped test also exits with 0, so this status alone does not show that the child body ran;
  // the search for the printed line does.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
  EXPECT_NE(got.find("state=[" + root + "/Library/Application Support/Quorvane/Tavmin]\n"), std::string::npos)
      << got;
}

// The built program, from a fake root.
class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in `SetUp` keeps the test body from running, so no test uses `root_` while it is
    // null.
    if (::geteuid() != 0) GTEST_SKIP() << "a fake root needs root";
    root_ = std::make_unique<testing::FakeRoot>();
  }
  testing::CliRun Run(const Args& argv, testing::CliOptions options = {}) {
    // An empty list means "use the default", so a table row without an environment still runs with
    // this PATH, and a caller cannot ask for an environment with nothing in it.
    if (options.env.empty()) options.env = {"PATH=/usr/bin:/bin"};
    return testing::RunCli(*root_, argv, options);
  }
  std::unique_ptr<testing::FakeRoot> root_;
};

// Repeats key rows of the dispatch table through the real `main`, where the first word is argv[0].
// A lone tavmind path becomes "service run" and gets that command's usage, while "tavmind status"
// stays "status".
TEST_F(Binary, Table) {
  struct Case {
    Args argv;
    std::vector<std::string> env;
    int status;
    std::string out, err;
  } cases[] = {
      {{"tavmin"}, {}, 2, "", TextFailure(kU1)},
      {{"tavmin", "--json"}, {}, 2, JsonFailure("Unknown command; run tavmin help."), ""},
      {{"tavmin", "status", "--", "--json"}, {}, 2, "", TextFailure(kU1)},
      {{"/Library/PrivilegedHelperTools/tavmind"}, {}, 2, "", TextFailure("tavmin service run [--state DIR]")},
      {{"tavmind", "status"}, {}, 2, "", TextFailure(kU1)},
      {{"tavmin", "version", "extra"}, {}, 2, "", TextFailure("tavmin version [--json]")},
      {{"tavmin", "version"}, {}, 0, "Tavmin 2026.12.1-beta.2\n", ""},
      {{"tavmin", "help", "anything"}, {}, 0, std::string(kUsage), ""},
      {{"tavmin", "help"}, {"TAVMIN_LOG_LEVEL=debug"}, 2, "", ""},
      {{"tavmin", "recover"}, {}, 2, "", TextFailure("tavmin recover breakglass [-y] [--json] [--state DIR]")},
      {{"tavmin", "recover", "breakglass", "--bogus"}, {"TAVMIN_STATE_DIR=/s"}, 2, "", TextFailure(kU1)},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.argv) label += "[" + a + "]";
    testing::CliOptions o;
    o.env = c.env;
    const testing::CliRun r = Run(c.argv, o);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    // Status 2 with both texts left empty marks a row whose full message is not compared here.
    // Only its code is looked for, since the in-process environment test already pins the wording.
    if (c.status == 2 && c.err.empty() && c.out.empty()) {
      EXPECT_TRUE(r.err.find("(invalid_config)") != std::string::npos) << label << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << label;
    }
  }
}

TEST_F(Binary, AFullStandardOutput) {
  // Writes to this device fail with ENOSPC, as on a full disk. The expected results differ by
  // command: `help` still exits with 0, while `version` reports the lost output with 1 in both
  // modes.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  testing::CliOptions o;
  o.stdout_fd = full;
  EXPECT_EQ(Run({"tavmin", "help"}, o).status, 0);
  EXPECT_EQ(Run({"tavmin", "version"}, o).status, 1);
  EXPECT_EQ(Run({"tavmin", "version", "--json"}, o).status, 1);
  ::close(full);
}

TEST_F(Binary, RecoverAsAnotherUserChangesNothing) {
  const auto uid = testing::TestAccount("tvmtest1");
  if (!uid) GTEST_SKIP() << "no test account";
  testing::CliOptions o;
  o.uid = *uid;
  // Setting the list replaces the default, so this run gets no PATH. The directory does not exist,
  // and the answer must still be the unsupported capability rather than a complaint about state or
  // privileges.
  o.env = {"TAVMIN_STATE_DIR=/nonexistent"};
  const testing::CliRun r = Run({"tavmin", "recover", "breakglass", "-y", "--json"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            JsonFailure("Breakglass recovery is available on Linux and Windows. On this computer, an administrator "
                        "runs tavmin uninstall to release Tavmin's restrictions.",
                        "unsupported_capability"));
}

TEST_F(Binary, TheInstalledCopyHasItsStateByDefault) {
  // The test copy has no default: U1. The installed daemon, reached directly, through the command
  // link or through a chain of links, finds the installed state and goes on to the command.
  EXPECT_EQ(Run({"tavmin", "status"}).err, TextFailure(kU1));
  root_->Install(testing::TavmindBinary(), "/Library/PrivilegedHelperTools/tavmind", 0755);
  std::filesystem::create_directories(root_->Path("/usr/local/bin"));
  std::filesystem::create_symlink(root_->Path("/Library/PrivilegedHelperTools/tavmind"),
                                  root_->Path("/usr/local/bin/tavmin"));
  std::filesystem::create_symlink(root_->Path("/usr/local/bin/tavmin"), root_->Path("/usr/local/bin/tavmin2"));
  for (const char* exe : {"/Library/PrivilegedHelperTools/tavmind", "/usr/local/bin/tavmin", "/usr/local/bin/tavmin2"}) {
    testing::CliOptions o;
    // The program file varies while argv[0] stays "tavmin", so the default state has to come from
    // the executable's resolved path and not from the name it was called by.
    o.exe = exe;
    const testing::CliRun r = Run({"tavmin", "status"}, o);
    // What `status` answers next is left open; the checks only rule out the state sentence and any
    // other argument error.
    EXPECT_NE(r.err, TextFailure(kU1)) << exe;
    EXPECT_EQ(r.err.find("(invalid_arguments)"), std::string::npos) << exe << r.err;
  }
}

}  // namespace
}  // namespace tavmin::cli
