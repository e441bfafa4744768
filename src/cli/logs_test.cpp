/*
 * Tests the log command at three levels: Copy on plain directories, the command run in this
 * process over a fake root, and the built program started as a child. LogSomeRecords seeds the
 * fake unified log with records of three processes, and ExpectRecordsOnly checks that the two
 * selected ones come out and the third does not. The in-process fixture answers HOME and elevation
 * from its own members, so a test can change them between runs. The tests of the built program
 * need real root and are skipped without it.
 */
#include "cli/logs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/unique_fd.h"
#include "sim/process.h"
#include "sim/subprocess.h"
#include "sim/ulog.h"
#include "strictjson/reader.h"
#include "testing/fake_root.h"
#include "testing/line_reader.h"
#include "testing/run_cli.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Args = std::vector<std::string>;

constexpr std::string_view kUnifiedFailure =
    "Error: Cannot read the unified log; run with sudo for full entries. (logs_unavailable)\n";
constexpr std::string_view kAppFailure = "Error: Cannot read the Tavmin app log for this user. (logs_unavailable)\n";
constexpr std::string_view kHint = "Run tavmin service logs without sudo or elevation to include your Tavmin app log.\n";

// Creates the parent directories first, since the tests write to deep paths such as
// Library/Logs/Tavmin that nothing else has made.
void Write(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::WriteFileOrDie(path, bytes);
}

// Records as the daemon, the desktop application and another program would have logged them.
void LogSomeRecords(const testing::FakeRoot& root) {
  std::string bytes;
  const base::Time now = base::SystemClock().Now();
  const struct {
    const char* process;
    bool error;
    const char* line;
  } records[] = {
      {"tavmind", true, R"({"level":"error","message":"The shared agent stopped","event":"service.failed"})"},
      {"Tavmin", false, R"({"level":"info","message":"started","event":"desktop.app.started"})"},
      {"sshd", false, "not ours"},
  };
  for (const auto& r : records) {
    bytes += sim::EncodeLogRecord({.time = now, .process = r.process, .pid = 9, .error = r.error, .line = r.line}) + "\n";
  }
  Write(root.Path(sim::kUnifiedLog), bytes);
  // Readable by its owner alone. The refusal that RootReadsTheRecordsAndAUserCannot expects for an
  // ordinary user rests on this mode.
  ASSERT_EQ(::chmod(root.Path(sim::kUnifiedLog).c_str(), 0600), 0);
}

// The record's error flag decides the type column: the tavmind record, with error true, is
// expected under "E" and the Tavmin one under "Df". The 9 in brackets is the pid that
// LogSomeRecords gives.
void ExpectRecordsOnly(const std::string& out) {
  EXPECT_THAT(out, HasSubstr("Filtering the log data using \"" + std::string(kLogPredicate) + "\"\n"));
  EXPECT_THAT(out, HasSubstr(R"( E  tavmind[9] {"level":"error","message":"The shared agent stopped")"));
  EXPECT_THAT(out, HasSubstr(R"( Df Tavmin[9] {"level":"info","message":"started")"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("not ours")));
}

// Setup has no file here and is passed over without a title. The names that only resemble a log,
// such as "tavmin-window.log.2", must stay out because Copy asks for fixed names and does not list
// the directory.
TEST(CopyAppLog, RotatedFirstMissingSkippedOthersLeftAlone) {
  testing::TempDir dir;
  // More than three buffers long: 200 KiB needs at least four reads of 64 KiB, so a copy that
  // stopped after one read or passed on stale bytes would show.
  const std::string big(200 << 10, 'b');
  Write(dir.Join("tavmin-session.log.1"), "old session\n");
  Write(dir.Join("tavmin-session.log"), "new session\n");
  Write(dir.Join("tavmin-window.log"), big);
  Write(dir.Join("tavmin-window.log.lock"), "");
  Write(dir.Join("tavmin-window.log.2"), "never");
  Write(dir.Join("other.log"), "never");
  StringWriter out;
  EXPECT_FALSE(Copy(out, dir.path()));
  EXPECT_EQ(out.text(), "-- tavmin-session.log.1 --\nold session\n-- tavmin-session.log --\nnew session\n"
                        "-- tavmin-window.log --\n" + big);

  StringWriter nothing;
  // Every open in a missing directory gives ENOENT, so the result is the same as for a directory
  // without logs: no error and no output.
  EXPECT_FALSE(Copy(nothing, dir.Join("missing")));
  EXPECT_EQ(nothing.text(), "");
  FailingWriter failing;
  // The session files exist, so the copy gets as far as writing a title, and the writer's error
  // has to come back to the caller.
  EXPECT_TRUE(Copy(failing, dir.path()));
}

// The link stands in the middle role on purpose: both session files are already out when
// O_NOFOLLOW makes the open fail with ELOOP, and the window file after it must not appear.
TEST(CopyAppLog, ALinkedFileStopsTheCopyWhereItStands) {
  testing::TempDir dir;
  Write(dir.Join("tavmin-session.log.1"), "a\n");
  Write(dir.Join("tavmin-session.log"), "b\n");
  Write(dir.Join("target"), "secret\n");
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), dir.Join("tavmin-setup.log").c_str()), 0);
  Write(dir.Join("tavmin-window.log"), "c\n");
  StringWriter out;
  const base::Error err = Copy(out, dir.path());
  EXPECT_TRUE(base::IsErrno(err, ELOOP)) << err.Message();
  EXPECT_EQ(out.text(), "-- tavmin-session.log.1 --\na\n-- tavmin-session.log --\nb\n");
}

// `service logs` run in this process, standard output a file so that the tool writes into it.
class LogsCommand : public ::testing::Test {
 protected:
  struct Run {
    int status = -1;
    std::string out, err;
  };

  void SetUp() override {
    root_ = std::make_unique<testing::FakeRoot>();
    root_->InstallTool("log");
    // Reads elevated_ when called, not when set, so a test may still change it after SetUp.
    hooks_.elevated = [this] { return elevated_; };
  }

  // Gives the command a real file as standard output, because the tool inherits a descriptor and
  // could not write into a string. Each call truncates the same file, so out holds one run only.
  // The environment lookup knows HOME and answers empty for other names.
  Run Logs(const Args& args, const base::Context& ctx = base::Context::Background()) {
    const std::string path = home_.Join("stdout");
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto err = std::make_shared<StringWriter>();
    Run r;
    r.status = run(ctx, args, -1, std::make_shared<FdWriter>(fd.get()), err,
                   [this](std::string_view name) { return name == "HOME" ? home_value_ : std::string(); }, {}, hooks_);
    r.out = testing::ReadFileOrDie(path);
    r.err = err->text();
    return r;
  }

  std::string AppLogDir() const { return home_.path() + "/Library/Logs/Tavmin"; }

  std::unique_ptr<testing::FakeRoot> root_;
  testing::TempDir home_;
  // The trailing slash makes the runs go through the trimming in LogDirectory, while AppLogDir
  // spells the expected path without it. home_ has to be declared before this member, whose
  // initializer uses it.
  std::string home_value_ = home_.path() + "/";
  bool elevated_ = false;
  CliHooks hooks_;
};

TEST_F(LogsCommand, ShowsTheLastHourThenTheUsersAppLog) {
  LogSomeRecords(*root_);
  Write(AppLogDir() + "/tavmin-setup.log", "setup line\n");
  Run r = Logs({"service", "logs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ExpectRecordsOnly(r.out);
  EXPECT_THAT(r.out, ::testing::EndsWith("\n== Tavmin app log (" + AppLogDir() +
                                         ") ==\n-- tavmin-setup.log --\nsetup line\n"));
  // Exactly the arguments of the platform's tool.
  auto call = strictjson::Decode(root_->ToolCalls("log").substr(0, root_->ToolCalls("log").find('\n')));
  ASSERT_TRUE(call.ok());
  Args argv;
  for (const auto& a : call->Find("argv")->array()) argv.push_back(a.text());
  EXPECT_EQ(argv, (Args{"show", "--last", "1h", "--style", "compact", "--predicate",
                        R"(process == "tavmind" OR process == "Tavmin")"}));

  // No desktop log yet: the header alone.
  std::filesystem::remove_all(AppLogDir());
  // The header is written before any file is looked for, so it appears even when the directory is
  // gone.
  r = Logs({"service", "logs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::EndsWith("\n== Tavmin app log (" + AppLogDir() + ") ==\n"));

  // Without HOME, silently nothing after the records.
  home_value_.clear();
  r = Logs({"service", "logs"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("== Tavmin app log")));
}

TEST_F(LogsCommand, AsRootOnlyAHintFollowsTheRecords) {
  LogSomeRecords(*root_);
  // The file is there to be ignored: without it, the missing app log would prove nothing about
  // elevation.
  Write(AppLogDir() + "/tavmin-setup.log", "setup line\n");
  elevated_ = true;
  Run r = Logs({"service", "logs"});
  EXPECT_EQ(r.status, 0);
  ExpectRecordsOnly(r.out);
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("== Tavmin app log")));
  EXPECT_EQ(r.err, kHint);
}

TEST_F(LogsCommand, RefusalsAndFailures) {
  Write(AppLogDir() + "/tavmin-setup.log", "setup line\n");
  // Refused before the tool runs.
  Run json = Logs({"service", "logs", "--json"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.out, R"({"schema":"tavmin.cli/1","status":"failed","code":"unsupported_output","message":"Logs are text; --json is not supported for tavmin service logs."})"
                      "\n");
  for (const Args& args : {Args{"service", "logs", "now"}, Args{"service", "logs", "--state", "/s"}}) {
    Run usage = Logs(args);
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.err, "Error: tavmin service logs [-f] (invalid_arguments)\n");
  }
  // Three commands were refused by now, and none may have reached the tool. This has to be checked
  // before the next run, which does call it.
  EXPECT_EQ(root_->ToolCalls("log"), "");

  // The tool fails: no app log after it.
  root_->SetToolFaults("log", R"({"show":{"exit":1}})");
  Run failed = Logs({"service", "logs"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, kUnifiedFailure);
  // The setup file exists, so empty output shows that the command stopped at the tool's failure
  // and did not go on to appLog.
  EXPECT_EQ(failed.out, "");
  std::filesystem::remove(root_->Path("/usr/bin/log"));
  // With no tool to start at all, the user sees the same code and message as for a tool that exits
  // with 1.
  Run missing = Logs({"service", "logs"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, kUnifiedFailure);

  // The app log cannot be copied: what was copied stays, the failure follows.
  root_->InstallTool("log");
  root_->SetToolFaults("log", "{}");
  // Session comes before setup in the copy order, so this line is already written when the link
  // below stops the copy.
  Write(AppLogDir() + "/tavmin-session.log", "session line\n");
  // Frees the name for the link; symlink fails when its path already exists.
  std::filesystem::remove(AppLogDir() + "/tavmin-setup.log");
  ASSERT_EQ(::symlink("/etc/passwd", (AppLogDir() + "/tavmin-setup.log").c_str()), 0);
  Run linked = Logs({"service", "logs"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_THAT(linked.out, ::testing::EndsWith("-- tavmin-session.log --\nsession line\n"));
  EXPECT_EQ(linked.err, kAppFailure);
}

TEST_F(LogsCommand, FollowRunsUntilTheCommandIsCancelled) {
  LogSomeRecords(*root_);
  Write(AppLogDir() + "/tavmin-setup.log", "setup line\n");
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  base::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto err = std::make_shared<StringWriter>();
  int status = -1;
  std::jthread command([&, ctx = ctx] {
    status = run(ctx, {"service", "logs", "--follow"}, -1, std::make_shared<FdWriter>(write_end.get()), err,
                 [this](std::string_view name) { return name == "HOME" ? home_value_ : std::string(); }, {}, hooks_);
    // Closes this process's write end once the command is over. While it stayed open, the reader
    // could not see the end of the pipe in the last check.
    write_end.reset();
  });
  testing::LineReader lines;
  // Waiting for the first line makes sure the tool is streaming before records are added; one
  // added earlier could be missed.
  EXPECT_THAT(lines.Next(read_end.get(), 20s), HasSubstr("Filtering the log data using"));
  sim::ulog(false, "from this process, not selected");
  std::string record = sim::EncodeLogRecord({.time = base::SystemClock().Now(), .process = "tavmind", .pid = 5,
                                             .error = false, .line = "followed"}) + "\n";
  base::UniqueFd store(::open(root_->Path(sim::kUnifiedLog).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_EQ(::write(store.get(), record.data(), record.size()), static_cast<ssize_t>(record.size()));
  // This must be the very next line, so neither the seeded records nor the entry logged just above
  // may come before it.
  EXPECT_THAT(lines.Next(read_end.get(), 20s), ::testing::EndsWith(" Df tavmind[5] followed"));
  cancel();
  command.join();
  // Read only after join, which orders the thread's write to status before this read. The value is
  // 0 because logs takes a done context as a wanted end.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err->text(), "");
  // Nothing after the stream: no app log.
  EXPECT_EQ(lines.Next(read_end.get(), 5s), "");
}

// The built program from a fake root, as root and as a user.
class LogsBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping before root_ is made leaves it null, which does no harm: a skip in SetUp keeps the
    // test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "a fake root needs root";
    root_ = std::make_unique<testing::FakeRoot>();
    root_->InstallTool("log");
    LogSomeRecords(*root_);
  }
  std::unique_ptr<testing::FakeRoot> root_;
};

TEST_F(LogsBinary, RootReadsTheRecordsAndAUserCannot) {
  testing::CliOptions options;
  options.env = {"HOME=/var/root"};
  testing::CliRun as_root = testing::RunCli(*root_, {"tavmin", "service", "logs"}, options);
  EXPECT_EQ(as_root.status, 0) << as_root.err;
  ExpectRecordsOnly(as_root.out);
  EXPECT_EQ(as_root.err, kHint);

  const std::optional<uid_t> user = testing::TestAccount("tvmtest1");
  // Only the second half depends on this account; the checks as root have already run.
  if (!user) GTEST_SKIP() << "needs the account tvmtest1";
  // The user may add to the tool's call record; the store is what stays root's.
  ASSERT_EQ(::chmod(root_->Path("/private/var/db/sim/log/calls.jsonl").c_str(), 0666), 0);
  const std::string home = root_->Path("/Users/tvmtest1");
  // Gives the user a log that could be shown, so the empty output below proves that the tool's
  // failure ends the command before the app log.
  Write(home + "/Library/Logs/Tavmin/tavmin-session.log", "session line\n");
  options.env = {"HOME=" + home};
  options.uid = *user;
  testing::CliRun as_user = testing::RunCli(*root_, {"tavmin", "service", "logs"}, options);
  EXPECT_EQ(as_user.status, 1);
  EXPECT_EQ(as_user.out, "");
  EXPECT_THAT(as_user.err, HasSubstr("Permission denied; run as root"));
  // The tool writes its own complaint straight to the shared standard error first, and the
  // command's message follows it. Hence one check looks inside the text and the other at its end.
  EXPECT_THAT(as_user.err, ::testing::EndsWith(kUnifiedFailure));
}

TEST_F(LogsBinary, InterruptedFollowExitsZeroAndLeavesNoTool) {
  root_->Install(testing::TavmindBinary(), "/opt/tavmin/tavmind", 0755);
  sim::Command c;
  c.path = root_->Path("/opt/tavmin/tavmind");
  c.argv0 = "tavmin";
  c.args = {"service", "logs", "-f"};
  c.env = {"PATH=/usr/bin:/bin", "HOME=/var/root"};
  c.fds[2] = sim::Descriptor::Pipe();
  auto child = sim::Subprocess::Start(c);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  base::UniqueFd out = child->TakePipe(1);
  testing::LineReader lines;
  // The signal may be sent only once the tool has printed something; sent earlier, it could arrive
  // before there is a tool to end.
  EXPECT_THAT(lines.Next(out.get(), 20s), HasSubstr("Filtering the log data using"));

  ASSERT_FALSE(child->Signal(SIGINT));
  auto done = child->Wait(base::Context::Background());
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(done->status, (sim::ExitStatus{false, 0})) << done->err;
  EXPECT_EQ(done->err, "");
  EXPECT_EQ(lines.Next(out.get(), 5s), "");
  // The tool was ended and reaped before the command returned.
  const std::string tool = root_->Path("/usr/bin/log");
  // The child ran as root, so a tool left behind would be listed under uid 0.
  auto pids = sim::PidsOfUid(0);
  ASSERT_TRUE(pids.ok());
  for (pid_t pid : *pids) {
    auto exe = sim::ExecutablePath(pid);
    // A process may exit between the listing and this lookup, so a failed lookup is passed over.
    if (exe.ok()) {
      EXPECT_NE(*exe, tool) << "pid " << pid;
    }
  }
}

}  // namespace
}  // namespace tavmin::cli
