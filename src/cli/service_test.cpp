/*
 * Checks the service words at several depths. Tables call the two classifying functions directly,
 * ServiceCommand runs the command in this process over recording hooks, OperatorStop adds a real
 * server on the control socket, and ServiceBinary starts the built program in a fake root. Hook
 * calls and socket requests land in one event list, so its order proves that a stop is announced
 * before it happens. The two fixtures with a fake root skip their tests unless run as root.
 */
#include "cli/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "failure/failure.h"
#include "localcontrol/protocol.h"
#include "localcontrol/server.h"
#include "macos/launchd.h"
#include "macos/trust.h"
#include "testing/fake_root.h"
#include "testing/run_cli.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;

constexpr std::string_view kUsage =
    "Error: tavmin service install|start|stop|restart|status|logs [-f]|uninstall|run (invalid_arguments)\n";
// Passed through root_->Path before use, so the tests work on the copy of this directory inside a
// fake root.
constexpr std::string_view kInstalledState = "/Library/Application Support/Quorvane/Tavmin";

// The shared sentences have no line feed, while text output ends each line with one.
std::string Sentence(std::string_view text) { return std::string(text) + "\n"; }

// Privilege wins from any depth, wrapped, annotated or joined behind another code. Otherwise the
// first code in the chain counts: in the joined case the plain "launchctl exited" has none and is
// passed over, so "service_still_loaded" is taken before the bootout code. A cancelled context has
// no code of its own and ends as the generic one.
TEST(ServiceErrorCode, PrivilegeFirstThenTheFirstCodeThenAGenericOne) {
  const struct {
    const char* name;
    base::Error err;
    std::string code;
  } cases[] = {
      {"plain privilege", macos::ErrPrivileged, "privileged_install_required"},
      {"wrapped privilege", failure::Wrap(macos::ErrServiceBootoutFailed, macos::ErrPrivileged),
       "privileged_install_required"},
      {"annotated privilege", base::Annotate("stop", macos::ErrPrivileged), "privileged_install_required"},
      {"privilege after another code",
       base::Join({macos::ErrServiceStillLoaded, base::Annotate("gate", macos::ErrPrivileged)}),
       "privileged_install_required"},
      {"a launchd step", macos::ErrServiceStartFailed, "service_start_failed"},
      {"joined: the first code", base::Join({base::New("launchctl exited"), macos::ErrServiceStillLoaded,
                                             macos::ErrServiceBootoutFailed}),
       "service_still_loaded"},
      {"a wrapper's own code first", failure::Wrap(macos::ErrDefinitionWriteFailed, macos::ErrDirectoryUntrusted),
       "launchd_definition_write_failed"},
      {"no code", base::New("launchctl ended by signal 9"), "service_failed"},
      {"cancelled", base::Canceled(), "service_failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceErrorCode(c.err), c.code) << c.name;
}

// Each case has either an error or an answer, as in a real call. Among the errors only
// ErrUnavailable counts, even joined with the connect failure; a refusal, a timeout or a broken
// frame means that something is there which may not have recorded the stop. Among the answers
// "unchanged" is not enough, since the daemon has to say that it completed the operation.
TEST(OperatorStopRecorded, OnlyASilentOrAnsweringDaemonCounts) {
  auto answer = [](std::string status, std::string code) {
    localcontrol::Response r;
    r.version = "1.0";
    r.status = std::move(status);
    r.code = std::move(code);
    return r;
  };
  const struct {
    const char* name;
    base::Error err;
    localcontrol::Response response;
    bool recorded;
  } cases[] = {
      {"nobody listening", base::Join({localcontrol::ErrUnavailable, base::Errno(ENOENT, "connect", "/s")}), {}, true},
      {"a server of another user", localcontrol::ErrUnauthorized, {}, false},
      {"no answer in time", base::DeadlineExceeded(), {}, false},
      {"a broken answer", localcontrol::ErrInvalidFrame, {}, false},
      {"recorded", {}, answer("completed", ""), true},
      {"a daemon without the operation", {}, answer("failed", "unsupported_capability"), true},
      {"could not record", {}, answer("failed", "state_unavailable"), false},
      {"unchanged is no record", {}, answer("unchanged", ""), false},
      {"cancelled", {}, answer("cancelled", ""), false},
  };
  for (const auto& c : cases) EXPECT_EQ(operatorStopRecorded(c.err, c.response), c.recorded) << c.name;
}

// The answer that counts as a recorded stop, given by the servers of the ServiceBinary tests.
localcontrol::Response Completed() {
  localcontrol::Response r;
  r.status = "completed";
  return r;
}

// The baseline for the expected outputs: loaded and definition_current keep their default of
// false, and the link has a status but neither code nor action, so JSON shows its status alone.
macos::ServiceReport Report() {
  macos::ServiceReport r;
  r.label = std::string(macos::kDaemonLabel);
  r.cli_link = {"already", "", ""};
  return r;
}

// `service` run in this process over hooks that record what was asked of them, in order.
class ServiceCommand : public ::testing::Test {
 protected:
  struct Run {
    int status = -1;
    std::string out, err;
  };

  // The hooks read admin_, report_, error_ and stop_directory_ when they are called, so a test
  // sets the next outcome by assigning a field, without binding a hook again.
  // coreNativeCleanupVerified is left empty here, which makes an uninstall fail until a test binds
  // it.
  void SetUp() override {
    hooks_.statusAllowed = [this] { return admin_; };
    hooks_.serviceStatus = [this](const base::Context&) {
      Record("status");
      // Builds its own loaded and current report, so changes to report_ or error_ do not reach the
      // status word.
      macos::ServiceReport r = Report();
      r.loaded = r.definition_current = true;
      return r;
    };
    hooks_.installService = [this](const base::Context&, bool restart) {
      // The flag goes into the event's name because install and restart share this hook; the list
      // could not tell them apart otherwise.
      Record(restart ? "install restart" : "install");
      return std::pair{report_, error_};
    };
    hooks_.startService = [this](const base::Context&) {
      Record("start");
      return std::pair{report_, error_};
    };
    hooks_.stopService = [this](const base::Context&) {
      Record("stop");
      return std::pair{report_, error_};
    };
    hooks_.uninstallService = [this](const base::Context&) {
      Record("uninstall");
      return std::pair{report_, error_};
    };
    // Empty by default, so a stop sends nothing unless a test names a directory.
    hooks_.operatorStopDirectory = [this] { return stop_directory_; };
    hooks_.activateInstalledRuntime = [this](const base::Context&, std::string_view directory) {
      Record("activate [" + std::string(directory) + "]");
    };
  }

  // Puts "service" in front of the words and runs the whole command line, argument parsing
  // included. The environment is the given map alone: a name it lacks reads as an empty string,
  // which cleanupVerified takes as not set, so the variables of the test's own process have no
  // influence.
  Run Service(const Args& words, std::map<std::string, std::string> env = {}) {
    Args args{"service"};
    args.insert(args.end(), words.begin(), words.end());
    auto out = std::make_shared<StringWriter>();
    auto err = std::make_shared<StringWriter>();
    Run r;
    r.status = run(
        base::Context::Background(), args, -1, out, err,
        [&env](std::string_view name) {
          auto it = env.find(std::string(name));
          return it == env.end() ? std::string() : it->second;
        },
        {}, hooks_);
    r.out = out->text();
    r.err = err->text();
    return r;
  }

  // Locked because OperatorStop also records from the server's side while the test's thread waits
  // for the answer.
  void Record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> TakeEvents() {
    std::lock_guard lock(mu_);
    // Leaves an empty list behind, so each call returns just what happened since the one before.
    return std::exchange(events_, {});
  }

  CliHooks hooks_;
  bool admin_ = true;
  macos::ServiceReport report_ = Report();
  base::Error error_;
  std::string stop_directory_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(ServiceCommand, MissingUnknownOrExtraWordsAreTheUsageFailure) {
  // The seven forms are no word, an unknown one, a surplus word, an option of other commands, an
  // unknown option, an option in place of the word, and a word in the wrong case.
  for (const Args& args : {Args{}, Args{"bogus"}, Args{"stop", "extra"}, Args{"status", "--state", "/s"},
                           Args{"install", "--bogus"}, Args{"-f"}, Args{"Stop"}}) {
    const Run r = Service(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, kUsage) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop: none of the seven reached a hook.
  EXPECT_THAT(TakeEvents(), ::testing::IsEmpty());
}

// The refusal comes before the report is fetched, which is why no "status" event is left behind.
// Exit 4 follows from the code "administrator_required". Once allowed, the result is "unchanged",
// since reading the state alters nothing.
TEST_F(ServiceCommand, StatusIsForAdministrators) {
  admin_ = false;
  Run r = Service({"status", "--json"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, R"({"schema":"tavmin.cli/1","status":"failed","code":"administrator_required","message":")" +
                       std::string(kStatusNeedsAdministrator) + "\"}\n");
  EXPECT_THAT(TakeEvents(), ::testing::IsEmpty());

  admin_ = true;
  r = Service({"status", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"schema":"tavmin.cli/1","status":"unchanged","service":{"label":"com.quorvane.tavmind",)"
                   R"("loaded":true,"definition_current":true,"cli_link":{"status":"already"}}})"
                   "\n");
  r = Service({"status"});
  EXPECT_EQ(r.out, "Service com.quorvane.tavmind: loaded yes, definition current yes\nCLI link: already\n");
  EXPECT_THAT(TakeEvents(), ElementsAre("status", "status"));
}

// The hook gives the same kind of answer to both words, and the list of rewritten files makes the
// difference. Install with an empty list is unchanged and with one path completed; restart is
// completed with the list empty again.
TEST_F(ServiceCommand, InstallChangesOnlyWhatItRewritesAndRestartAlwaysCompletes) {
  Run r = Service({"install", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"schema":"tavmin.cli/1","status":"unchanged","service":{"label":"com.quorvane.tavmind",)"
                   R"("loaded":false,"definition_current":false,"cli_link":{"status":"already"}}})"
                   "\n");

  report_.rewritten = {std::string(macos::kDaemonDefinitionPath)};
  report_.loaded = report_.definition_current = true;
  r = Service({"install", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr(R"("status":"completed")"));
  EXPECT_THAT(r.out, HasSubstr(R"("rewritten":["/Library/LaunchDaemons/com.quorvane.tavmind.plist"])"));

  // Emptied so that the "completed" of the restart cannot stem from the rewritten definition.
  report_.rewritten.clear();
  r = Service({"restart"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Service com.quorvane.tavmind: loaded yes, definition current yes\nCLI link: already\n");
  r = Service({"restart", "--json"});
  EXPECT_THAT(r.out, HasSubstr(R"("status":"completed")"));
  EXPECT_THAT(TakeEvents(), ElementsAre("install", "install", "install restart", "install restart"));
}

TEST_F(ServiceCommand, StartAsksTheStartedDaemonForItsRuntimeOnlyAfterASuccess) {
  Run r = Service({"start", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr(R"("status":"completed")"));
  // This test program is no installed daemon: the directory it passes is empty, which the
  // hook of this platform ignores.
  EXPECT_THAT(TakeEvents(), ElementsAre("start", "activate []"));

  // The hook is still called and then fails, so "start" is recorded but no "activate" follows.
  error_ = macos::ErrServiceStartFailed;
  r = Service({"start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(TakeEvents(), ElementsAre("start"));
}

TEST_F(ServiceCommand, AFailedOperationNamesItsCodeAndKeepsItsReport) {
  const std::map<std::string, std::string> verified = {{"TAVMIN_STATE_DIR", "/s"}};
  // Needed for the uninstall case alone: without this hook and the directory in the environment it
  // would end in "cleanup_pending" before its operation could fail. The other words read neither.
  hooks_.coreNativeCleanupVerified = [](const base::Context&, std::string_view) { return true; };
  const struct {
    std::string word;
    base::Error err;
    int status;
    std::string code;
  } cases[] = {
      {"stop", macos::ErrPrivileged, 4, "privileged_install_required"},
      {"start", macos::ErrServiceNotInstalled, 1, "service_not_installed"},
      {"install", failure::Wrap(macos::ErrDefinitionWriteFailed, macos::ErrPrivileged), 4,
       "privileged_install_required"},
      {"restart", base::Join({base::New("launchctl exited with status 5"), macos::ErrServiceBootoutFailed}), 1,
       "service_bootout_failed"},
      {"uninstall", base::New("no code at all"), 1, "service_failed"},
  };
  // A value that only the hook's report can supply. Finding it in the JSON shows that the report
  // survives the failure.
  report_.session_agents_restarted = 2;
  for (const auto& c : cases) {
    error_ = c.err;
    const Run r = Service({c.word, "--json"}, verified);
    EXPECT_EQ(r.status, c.status) << c.word;
    // The message is the same advice for each failure, with just the word filled in; what went
    // wrong is told by the code and the exit, 4 for missing privilege and 1 for the others.
    EXPECT_EQ(r.out, R"({"schema":"tavmin.cli/1","status":"failed","code":")" + c.code +
                         R"(","message":"Run as root from the signed installation (sudo tavmin service )" + c.word +
                         R"().","service":{"label":"com.quorvane.tavmind","loaded":false,"definition_current":false,)"
                         R"("session_agents_restarted":2,"cli_link":{"status":"already"}}})"
                         "\n")
        << c.word;
  }
  // Text: the error line, then the report, on standard error.
  error_ = macos::ErrServiceStillLoaded;
  // A nonzero exit sends the whole text to standard error, the report included, so standard output
  // stays empty.
  const Run r = Service({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: Run as root from the signed installation (sudo tavmin service stop). (service_still_loaded)\n"
            "Service com.quorvane.tavmind: loaded no, definition current no\nCLI link: already\n");
}

// Four uninstalls in turn: without a hook, without a directory, with a platform that says no, and
// with one that says yes. The first three give the same "cleanup_pending" result, and only the
// last reaches the operation.
TEST_F(ServiceCommand, UninstallWaitsForVerifiedCleanup) {
  const std::string pending = R"({"schema":"tavmin.cli/1","status":"failed","code":"cleanup_pending","message":")" +
                              std::string(kCleanupPending) + "\"}\n";
  // Nothing bound to verify with.
  Run r = Service({"uninstall", "--json"}, {{"TAVMIN_STATE_DIR", "/s"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, pending);

  std::vector<std::string> asked;
  bool released = false;
  hooks_.coreNativeCleanupVerified = [&](const base::Context&, std::string_view directory) {
    asked.emplace_back(directory);
    return released;
  };
  // No directory: neither the setting nor an installed program names one.
  r = Service({"uninstall", "--json"});
  EXPECT_EQ(r.out, pending);
  r = Service({"uninstall", "--json"}, {{"TAVMIN_STATE_DIR", "/s"}});
  EXPECT_EQ(r.out, pending);
  // Three refusals so far, and not one call to the uninstall hook.
  EXPECT_THAT(TakeEvents(), ::testing::IsEmpty());

  released = true;
  // Both definitions are named so that the text can be checked for one "Removed" line each, in the
  // report's order.
  report_.removed = {std::string(macos::kSessionAgentDefinitionPath), std::string(macos::kDaemonDefinitionPath)};
  r = Service({"uninstall"}, {{"TAVMIN_STATE_DIR", "/s"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Service com.quorvane.tavmind: loaded no, definition current no\nCLI link: already\n"
            "Removed /Library/LaunchAgents/com.quorvane.tavmin.session.plist\n"
            "Removed /Library/LaunchDaemons/com.quorvane.tavmind.plist\n");
  // Two questions for four runs: the first had no hook to ask, and the second stopped at the empty
  // directory.
  EXPECT_THAT(asked, ElementsAre("/s", "/s"));
  EXPECT_THAT(TakeEvents(), ElementsAre("uninstall"));
}

// Only the directory hook is bound, and it records its call. The empty list at the end proves that
// stop looks for its operation first: a daemon must not be told of a stop that this build cannot
// carry out. Status gets past its permission check because that hook is missing too.
TEST_F(ServiceCommand, WithoutTheOperationsTheWordsAreUnsupported) {
  CliHooks bare;
  bare.operatorStopDirectory = [this] {
    Record("announce");
    return std::string("/s");
  };
  hooks_ = bare;
  for (const char* word : {"install", "start", "stop", "restart", "status", "uninstall"}) {
    const Run r = Service({word});
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_EQ(r.err, "Error: tavmin service " + std::string(word) +
                         " is not available in this build. (unsupported_capability)\n");
  }
  EXPECT_THAT(TakeEvents(), ::testing::IsEmpty());
}

// With no directory the announcement is skipped and counts as recorded, so the JSON has neither a
// code nor a message between the status and the report.
TEST_F(ServiceCommand, AStopByACopyOutsideTheInstallationAnnouncesNothing) {
  stop_directory_.clear();
  const Run r = Service({"stop", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"schema":"tavmin.cli/1","status":"completed","service":{"label":"com.quorvane.tavmind",)"
                   R"("loaded":false,"definition_current":false,"cli_link":{"status":"already"}}})"
                   "\n");
  EXPECT_THAT(TakeEvents(), ElementsAre("stop"));
}

// The operator stop against a daemon on the state directory's control socket.
class OperatorStop : public ServiceCommand {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from here before anything is set up, so TearDown must cope with a server_
    // that is still null.
    if (::geteuid() != 0) GTEST_SKIP() << "the socket folders are root's";
    ServiceCommand::SetUp();
    root_ = std::make_unique<testing::FakeRoot>();
    // Assigned after the base SetUp, which works because the directory hook reads the field at the
    // time of the call.
    stop_directory_ = root_->Path(kInstalledState);
    std::filesystem::create_directories(stop_directory_);
    // Sets the mode outright, since what create_directories leaves depends on the umask.
    ASSERT_EQ(::chmod(stop_directory_.c_str(), 0700), 0);
  }
  // The order matters: the cancel makes Run return, the join waits for that, and only then is the
  // server closed. Without the cancel the join would wait forever. A test that never called Serve
  // has nothing to end.
  void TearDown() override {
    if (server_) {
      cancel_();
      runner_.join();
      server_->Close();
    }
  }

  // Starts a server that records each operation it is asked for and replies with whatever answer_
  // holds at that moment, so one server can serve several cases in a row.
  void Serve() {
    auto s = localcontrol::NewServer(stop_directory_, [this](const base::Context&, const localcontrol::Actor&,
                                                             const localcontrol::Request& request) {
      // Has to come before the lock below: Record takes mu_ itself, and a std::mutex cannot be
      // locked twice by the same thread.
      Record(request.operation);
      std::lock_guard lock(mu_);
      return answer_;
    });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    runner_ = std::jthread([this] { (void)server_->Run(ctx_); });
  }
  // Takes the lock because the handler copies answer_ on the server's side.
  void Answer(std::string status, std::string code) {
    std::lock_guard lock(mu_);
    answer_.status = std::move(status);
    answer_.code = std::move(code);
  }

  std::unique_ptr<testing::FakeRoot> root_;
  std::unique_ptr<localcontrol::Server> server_;
  localcontrol::Response answer_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread runner_;
};

// The directory exists but nothing listens in it. The failed connection counts as recorded, since
// no running daemon could fall silent.
TEST_F(OperatorStop, NoDaemonRunningCountsAsRecorded) {
  const Run r = Service({"stop", "--json"});
  EXPECT_EQ(r.status, 0);
  // "service" follows the status directly, which rules out a "stop_not_recorded" code or its
  // message in between.
  EXPECT_THAT(r.out, HasSubstr(R"({"schema":"tavmin.cli/1","status":"completed","service":)"));
  EXPECT_THAT(TakeEvents(), ElementsAre("stop"));
}

// The answer changes the wording and nothing else: in each case the stop goes ahead and the exit
// is 0. With "failed" and "state_unavailable", for example, announceOperatorStop returns false,
// the hook is still called, and the extra sentence follows the report on standard output.
TEST_F(OperatorStop, TheDaemonHearsOfTheStopBeforeItAndItsAnswerDecides) {
  Serve();
  const struct {
    const char* status;
    const char* code;
    bool recorded;
  } cases[] = {
      {"completed", "", true},
      {"failed", "unsupported_capability", true},
      {"failed", "state_unavailable", false},
      {"unchanged", "", false},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.code);
    const Run r = Service({"stop"});
    EXPECT_EQ(r.status, 0) << c.status << c.code;
    EXPECT_EQ(r.err, "");
    const std::string report = "Service com.quorvane.tavmind: loaded no, definition current no\nCLI link: already\n";
    EXPECT_EQ(r.out, c.recorded ? report : report + Sentence(kStopNotRecorded)) << c.status << c.code;
    // The request came in through the socket and the stop through the hook, yet both are in one
    // list, so this fixes their order.
    EXPECT_THAT(TakeEvents(), ElementsAre("operator_stop", "stop"));
  }
  Answer("failed", "state_unavailable");
  Run r = Service({"stop", "--json"});
  EXPECT_THAT(r.out, HasSubstr(R"("status":"completed","code":"stop_not_recorded","message":")" +
                               std::string(kStopNotRecorded) + "\""));

  // The stop itself fails: the result knows nothing of the announcement.
  error_ = macos::ErrPrivileged;
  r = Service({"stop", "--json"});
  EXPECT_EQ(r.status, 4);
  EXPECT_THAT(r.out, HasSubstr(R"("status":"failed","code":"privileged_install_required","message":"Run as root)"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("stop_not_recorded")));
  // Two pairs, because the list was not taken between the last two runs. The failing stop was
  // announced as well.
  EXPECT_THAT(TakeEvents(), ElementsAre("operator_stop", "stop", "operator_stop", "stop"));
}

// The built program from a fake root, with the stand-in launchctl.
class ServiceBinary : public ::testing::Test {
 protected:
  // Begins with a healthy installation: launchctl's state has the job running, and the definition
  // on disk is the text the program itself would write, so status finds it loaded and current.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a fake root needs root";
    root_ = std::make_unique<testing::FakeRoot>();
    root_->InstallTool("launchctl");
    root_->SetToolState("launchctl", R"({"jobs":{"system/com.quorvane.tavmind":{"state":"running"}}})");
    const std::string definitions = root_->Path("/Library/LaunchDaemons");
    std::filesystem::create_directories(definitions);
    testing::WriteFileOrDie(definitions + "/com.quorvane.tavmind.plist", std::string(macos::DaemonDefinition()));
    ASSERT_EQ(::chmod((definitions + "/com.quorvane.tavmind.plist").c_str(), 0644), 0);
  }

  // The default path is a copy outside the installation. A test that needs the installed program
  // passes sim::kInstalledDaemon instead, after installing the product there.
  testing::CliRun Run(const Args& argv, std::string exe = "/opt/tavmin/tavmind") {
    testing::CliOptions o;
    o.env = {"PATH=/usr/bin:/bin"};
    o.exe = std::move(exe);
    return testing::RunCli(*root_, argv, o);
  }

  // How often launchd was asked to boot a job out.
  size_t Bootouts() const {
    // Counts over the whole life of the fixture, so a test with two stops expects 1 and then 2.
    // The quotes belong to the search text, which keeps it to the complete argument.
    const std::string calls = root_->ToolCalls("launchctl");
    size_t n = 0;
    for (size_t at = calls.find(R"("bootout")"); at != std::string::npos; at = calls.find(R"("bootout")", at + 1)) ++n;
    return n;
  }

  std::unique_ptr<testing::FakeRoot> root_;
};

TEST_F(ServiceBinary, StatusReportsTheJobTheDefinitionAndTheLink) {
  testing::CliRun r = Run({"tavmin", "service", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Service com.quorvane.tavmind: loaded yes, definition current yes\nCLI link: skipped\n");
  EXPECT_EQ(r.err, "");

  // An empty state takes the job away and the next line replaces the definition, so both flags
  // turn to no. The exit stays 0 and the status "unchanged": the command reports what it finds and
  // does not judge it.
  root_->SetToolState("launchctl", "{}");
  testing::WriteFileOrDie(root_->Path(macos::kDaemonDefinitionPath), "<plist>stale</plist>\n");
  r = Run({"tavmin", "service", "status", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"schema":"tavmin.cli/1","status":"unchanged","service":{"label":"com.quorvane.tavmind",)"
                   R"("loaded":false,"definition_current":false,"cli_link":{"status":"skipped",)"
                   R"("code":"cli_link_skipped","action":"Run Tavmin commands with the full path )"
                   R"(/Library/PrivilegedHelperTools/tavmind, or run `sudo /Library/PrivilegedHelperTools/tavmind )"
                   R"(service install` to create /usr/local/bin/tavmin."}}})"
                   "\n");
}

TEST_F(ServiceBinary, TheTestCopyIsNoInstallation) {
  // A daemon listens on the installed state's socket; a copy outside the installation tells it
  // nothing and may not stop it.
  const std::string state = root_->Path(kInstalledState);
  std::filesystem::create_directories(state);
  ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
  // Set by the handler and read at the end, after the server's thread has been joined.
  bool asked = false;
  auto server = localcontrol::NewServer(state, [&](const base::Context&, const localcontrol::Actor&,
                                                   const localcontrol::Request&) {
    asked = true;
    return Completed();
  });
  ASSERT_TRUE(server.ok()) << server.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Copies the context into the thread, while the rest is captured by reference; cancel and join
  // therefore have to come before the end of the test.
  std::jthread runner([&, ctx = ctx] { (void)(*server)->Run(ctx); });

  // Exit 4 although the test runs as root: it is the place of the program that is refused here,
  // not the user.
  testing::CliRun r = Run({"tavmin", "service", "stop", "--json"});
  EXPECT_EQ(r.status, 4);
  EXPECT_THAT(r.out, HasSubstr(R"("status":"failed","code":"privileged_install_required",)"
                               R"("message":"Run as root from the signed installation (sudo tavmin service stop).")"));
  // The word run answers with a usage line of its own, not with the list of service words.
  r = Run({"tavmin", "service", "run"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: tavmin service run [--state DIR] (invalid_arguments)\n");

  cancel();
  runner.join();
  (*server)->Close();
  // With the count of zero below, this shows that the refused stop reached neither the daemon nor
  // launchd.
  EXPECT_FALSE(asked);
  EXPECT_EQ(Bootouts(), 0u);
}

TEST_F(ServiceBinary, TheInstalledProgramAnnouncesTheStopBeforeTheBootout) {
  // The counterpart of the test above: the product is signed, its anchor is installed in the fake
  // root, and the program runs from the installed path. With that in place the stop is both
  // announced and carried out.
  testing::Signer signer;
  signer.InstallAnchor(*root_);
  testing::InstallProduct(*root_, signer, testing::TavmindBinary(), TAVMIN_APP);
  const std::string state = root_->Path(kInstalledState);
  std::filesystem::create_directories(state);
  ASSERT_EQ(::chmod(state.c_str(), 0700), 0);

  // Guards seen and code, which the handler uses while the server runs and the test changes
  // between two stops.
  std::mutex mu;
  std::vector<std::string> seen;  // each request, and whether launchd had been asked to stop by then
  std::string code;
  auto server = localcontrol::NewServer(state, [&](const base::Context&, const localcontrol::Actor&,
                                                   const localcontrol::Request& request) {
    std::lock_guard lock(mu);
    // Taken while the program is still waiting for its answer, so the count tells what launchd had
    // been asked up to then: 0 means that the announcement came first.
    seen.push_back(request.operation + " after " + std::to_string(Bootouts()) + " bootouts");
    return code.empty() ? Completed() : localcontrol::Failed(code);
  });
  ASSERT_TRUE(server.ok()) << server.error().Message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread runner([&, ctx = ctx] { (void)(*server)->Run(ctx); });

  testing::CliRun r = Run({"tavmin", "service", "stop", "--json"}, std::string(sim::kInstalledDaemon));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"({"schema":"tavmin.cli/1","status":"completed","service":{)"));
  EXPECT_EQ(Bootouts(), 1u);
  EXPECT_EQ(root_->ToolState("launchctl").find("com.quorvane.tavmind"), std::string::npos) << "unloaded";

  // A daemon that cannot record: the stop goes on and says so.
  root_->SetToolState("launchctl", R"({"jobs":{"system/com.quorvane.tavmind":{"state":"running"}}})");
  {
    // The block ends before the next run on purpose. If mu were still held, the handler could not
    // answer the announcement.
    std::lock_guard lock(mu);
    code = "state_unavailable";
  }
  r = Run({"tavmin", "service", "stop"}, std::string(sim::kInstalledDaemon));
  EXPECT_EQ(r.status, 0) << r.err;
  // The leading line feed makes sure that the sentence is a line of its own, and the last one.
  EXPECT_THAT(r.out, ::testing::EndsWith("\n" + Sentence(kStopNotRecorded)));
  EXPECT_EQ(Bootouts(), 2u);

  cancel();
  runner.join();
  (*server)->Close();
  std::lock_guard lock(mu);
  // The one bootout in the second entry belongs to the first stop, so the second stop was
  // announced before its own bootout too.
  EXPECT_THAT(seen, ElementsAre("operator_stop after 0 bootouts", "operator_stop after 1 bootouts"));
}

}  // namespace
}  // namespace tavmin::cli
