// The stand-in "/usr/bin/log" over the unified log's store.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "sim/simtool.h"
#include "sim/subprocess.h"
#include "sim/ulog.h"
#include "testing/fake_root.h"
#include "testing/line_reader.h"

namespace tavmin::sim {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Names match whole and by case: "tavmindx" is not selected by this predicate.
constexpr std::string_view kPredicate = R"(process == "tavmind" OR process == "Tavmin")";

// Keeps the full exit status, so a death by signal can't pass for an exit code of the same number.
struct LogRun {
  ExitStatus status;
  std::string out, err;
};

// Runs the tool to its end, so it suits "show" and failing calls; a working "stream" would not
// return until signalled. When a uid is given, the group takes the same number.
LogRun RunLog(const testing::FakeRoot& root, std::vector<std::string> args, std::optional<uid_t> uid = {}) {
  Command c;
  c.path = root.Path("/usr/bin/log");
  c.args = std::move(args);
  // Usage and permission messages go to stderr, so it needs a pipe of its own to be checked apart
  // from the output.
  c.fds[2] = Descriptor::Pipe();
  c.output_limit = 1 << 20;
  if (uid) {
    c.uid = *uid;
    c.gid = static_cast<gid_t>(*uid);
  }
  auto out = Run({}, c);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  if (!out.ok()) return {};
  return {out->status, out->out, out->err};
}

// Appends records as other processes would have written them.
void Append(const testing::FakeRoot& root, const std::string& bytes) {
  std::filesystem::create_directories(root.Path("/private/var/db/sim/log"));
  // O_CREAT lets a test unlink the store and start a new one by appending again.
  base::UniqueFd fd(::open(root.Path(kUnifiedLog).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  // A short write counts as a failure, since it would leave a torn record in the store.
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The pid is fixed at 77, so expected lines can spell out "tavmind[77]". The newline ends the
// record; without it the reader would go on waiting for the rest.
std::string Record(base::Time time, std::string process, bool error, std::string line) {
  return EncodeLogRecord({.time = time, .process = std::move(process), .pid = 77, .error = error,
                          .line = std::move(line)}) +
         "\n";
}

TEST(LogTool, ShowPrintsTheLastHourOfTheNamedProcesses) {
  testing::FakeRoot root;
  root.InstallTool("log");
  const base::Time now = base::SystemClock().Now();
  Append(root, Record(now.Add(-2h), "tavmind", false, "too old") + Record(now.Add(-50min), "tavmind", true, "first") +
                   "not a record\n" + Record(now.Add(-40min), "Tavmin", false, "second") +
                   Record(now.Add(-30min), "tavmindx", false, "another process") +
                   std::string(kLogRecordLimit + 10, 'x') + "\n" + Record(now.Add(-1s), "tavmind", false, "third"));

  LogRun shown = RunLog(root, {"show", "--last", "1h", "--style", "compact", "--predicate", std::string(kPredicate)});
  EXPECT_TRUE(shown.status.Success()) << shown.err;
  // "too old" falls to the one-hour limit and "another process" to the predicate. The error record
  // has the type "E" padded to two columns, so two spaces follow it.
  EXPECT_EQ(shown.out, "Filtering the log data using \"" + std::string(kPredicate) + "\"\n" +
                           now.Add(-50min).Format() + " E  tavmind[77] first\n" + now.Add(-40min).Format() +
                           " Df Tavmin[77] second\n" + now.Add(-1s).Format() + " Df tavmind[77] third\n");

  // Without a time limit or a predicate, every record of the store.
  LogRun all = RunLog(root, {"show"});
  EXPECT_TRUE(all.status.Success()) << all.err;
  EXPECT_THAT(all.out, HasSubstr("Df tavmind[77] too old\n"));
  EXPECT_THAT(all.out, HasSubstr("Df tavmindx[77] another process\n"));
  // Five newlines for five valid records: the bad lines print nothing, and without a predicate
  // there is no "Filtering" line to count.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 5);

  // A single process, and a store that does not exist yet.
  LogRun one = RunLog(root, {"show", "--predicate", R"(process=="Tavmin")", "--last", "45m"});
  // The predicate has no spaces around "==", which is allowed, and 45 minutes still covers the
  // record written 40 minutes ago.
  EXPECT_THAT(one.out, ::testing::EndsWith("] second\n"));
  ASSERT_EQ(::unlink(root.Path(kUnifiedLog).c_str()), 0);
  LogRun none = RunLog(root, {"show", "--style", "compact"});
  EXPECT_TRUE(none.status.Success()) << none.err;
  // A missing store counts as an empty log, not as an error.
  EXPECT_EQ(none.out, "");
}

TEST(LogTool, OtherArgumentsAreUsageErrors) {
  testing::FakeRoot root;
  root.InstallTool("log");
  const std::string p(kPredicate);
  // Mostly one broken rule per case: "1" lacks a unit, "h" lacks digits, "1w" has an unknown unit,
  // and a repeated option is refused. Spaces are free around "==" but required on both sides of
  // OR, so the form with "OR" right after the quote fails.
  const std::vector<std::string> cases[] = {
      {},
      {"collect"},
      {"show", "--last"},
      {"show", "--last", "1"},
      {"show", "--last", "1w"},
      {"show", "--last", "h"},
      {"show", "--last", "1h", "--last", "2h"},
      {"show", "--style", "json"},
      {"show", "--info"},
      {"show", "extra"},
      {"stream", "--last", "1h"},
      {"stream", "--predicate", p, "--predicate", p},
      {"show", "--predicate", ""},
      {"show", "--predicate", R"(process = "tavmind")"},
      {"show", "--predicate", R"(process == "tavmind" AND process == "Tavmin")"},
      {"show", "--predicate", R"(process == "tavmind" OR)"},
      {"show", "--predicate", R"(process == "tavmind"OR process == "Tavmin")"},
      {"show", "--predicate", R"(process == "")"},
      {"show", "--predicate", R"(process == "tavmind)"},
      {"show", "--predicate", R"(subsystem == "tavmind")"},
  };
  for (const auto& args : cases) {
    LogRun run = RunLog(root, args);
    EXPECT_EQ(run.status, (ExitStatus{false, simtool::kExitUsage})) << ::testing::PrintToString(args);
    EXPECT_THAT(run.err, HasSubstr("usage: log ")) << ::testing::PrintToString(args);
    // Arguments are parsed before anything is printed, so stdout stays empty.
    EXPECT_EQ(run.out, "");
  }
}

TEST(LogTool, AReaderThatIsNotRootFailsAsWithoutSudo) {
  // Only root can start the tool under another account's uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::optional<uid_t> user = testing::TestAccount("tvmtest1");
  if (!user) GTEST_SKIP() << "needs the account tvmtest1";
  testing::FakeRoot root;
  root.InstallTool("log");
  // Puts a record in the store first: if the store were missing, "show" would exit 0 and no
  // permission error would appear.
  ulog(false, "root's message");
  // The tool's own call record is not what this test is about: the user may add to it.
  const std::string calls = root.Path("/private/var/db/sim/log/calls.jsonl");
  base::UniqueFd(::open(calls.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  // The mode given to open is cut by the umask, so chmod sets it again in full.
  ASSERT_EQ(::chmod(calls.c_str(), 0666), 0);

  for (const char* sub : {"show", "stream"}) {
    LogRun run = RunLog(root, {sub, "--style", "compact", "--predicate", std::string(kPredicate)}, user);
    EXPECT_EQ(run.status, (ExitStatus{false, 1})) << sub << ": " << run.err;
    // The store is opened before the "Filtering" line is printed, so even with a predicate nothing
    // reaches stdout.
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("Permission denied; run as root"));
  }
  // The same store reads well as root, so the failures above come from the uid alone.
  EXPECT_TRUE(RunLog(root, {"show"}).status.Success());
}

TEST(LogTool, StreamFollowsNewRecordsUntilTerminated) {
  testing::FakeRoot root;
  root.InstallTool("log");
  const base::Time now = base::SystemClock().Now();
  // Written before the stream starts, so it must not show up: the stream begins at the store's
  // end, and the first record read below has to be "followed".
  Append(root, Record(now, "tavmind", false, "before the stream"));

  Command c;
  c.path = root.Path("/usr/bin/log");
  c.args = {"stream", "--style", "compact", "--predicate", R"(process == "sim_test" OR process == "tavmind")"};
  c.fds[2] = Descriptor::Pipe();
  auto child = Subprocess::Start(c);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  base::UniqueFd out = child->TakePipe(1);
  testing::LineReader lines;
  // This wait is needed for order: the tool prints the line only after it has set its watch and
  // found the store's end. A record appended earlier might fall before that end and be skipped.
  EXPECT_THAT(lines.Next(out.get(), 20s), HasSubstr("Filtering the log data using"));

  ulog(true, "followed");
  EXPECT_THAT(lines.Next(out.get(), 20s), ::testing::EndsWith(" E  sim_test[" + std::to_string(::getpid()) + "] followed"));
  // Another process's record is left out; a line is printed only once it is whole.
  Append(root, Record(now, "Tavmin", false, "not selected"));
  const std::string split = Record(now, "tavmind", false, "in two writes");
  // The first 30 bytes carry no newline, so the tool must hold them until the second write
  // completes the record.
  Append(root, split.substr(0, 30));
  Append(root, split.substr(30));
  EXPECT_THAT(lines.Next(out.get(), 20s), ::testing::EndsWith("Df tavmind[77] in two writes"));
  // A store replaced underneath is followed from its start.
  ASSERT_EQ(::unlink(root.Path(kUnifiedLog).c_str()), 0);
  Append(root, Record(now, "tavmind", false, "new store"));
  // The tool sees that its open file has no links left, opens the new store and reads from the
  // start. Seeking to the end, as at startup, could miss this record.
  EXPECT_THAT(lines.Next(out.get(), 20s), ::testing::EndsWith("Df tavmind[77] new store"));

  ASSERT_FALSE(child->Signal(SIGTERM));
  auto done = child->Wait(base::Context::Background());
  ASSERT_TRUE(done.ok()) << done.error().Message();
  // The tool takes SIGTERM through a signalfd and returns 0, so the status is a normal exit and
  // not a death by signal.
  EXPECT_TRUE(done->status.Success()) << done->err;
  EXPECT_EQ(lines.Next(out.get(), 5s), "");
}

}  // namespace
}  // namespace tavmin::sim
