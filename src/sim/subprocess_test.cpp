/*
 * Runs real child processes, mostly the helper program that answers with what it was started with,
 * and checks what comes back through Run or Start and Wait. Tests that need only the final outcome
 * call Run. Those that must meet a running child, read its first line or see its exit status after
 * an error call Start, often take its output with TakePipe, and then Wait. Time limits are chosen
 * far apart, so a child that should have been killed after milliseconds cannot be confused with
 * one that slept its full 20 seconds.
 */
#include "sim/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sim/process.h"
#include "testing/temp_dir.h"

namespace tavmin::sim {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Command Child(std::vector<std::string> args) {
  Command c;
  c.path = TAVMIN_TESTCHILD;
  c.args = std::move(args);
  return c;
}

// The cast cuts off fractions, so 299.9 ms counts as 299 and a lower bound passes only once the
// whole time has gone by.
std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Reads single bytes so that nothing after the line feed is taken from the pipe. End-of-file or a
// failed read ends the line too, and the answer is then what came before it.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

TEST(SubprocessTest, ChildSeesExactlyItsEnvironmentAndDescriptors) {
  auto out = sim::Run({}, Child({"env"}));
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->out, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\n");

  Command own = Child({"env"});
  own.env = {"A=1", "B= two words"};
  out = sim::Run({}, own);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "A=1\nB= two words\n");

  // The parent holds descriptors the child must not see, one of them inheritable by exec's rules.
  base::UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  // Close-on-exec is set on the parent's descriptor, yet the child must still find its duplicate
  // open as 3.
  base::UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(inheritable.get(), 0);
  Command fds = Child({"fds"});
  fds.fds[3] = Descriptor::Parent(passed.get());
  out = sim::Run({}, fds);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "0 1 2 3\n");

  // With 0 closed, the child's own handle on its descriptor folder takes that number. The helper
  // leaves that handle out of its list, so 0 must not appear.
  fds.fds[0] = Descriptor::Closed();
  fds.fds[3] = Descriptor::Closed();
  fds.fds[4] = Descriptor::Parent(1);
  out = sim::Run({}, fds);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "1 2 4\n");
}

TEST(SubprocessTest, ChildLeadsANewSessionUnderTheGivenIds) {
  auto out = sim::Run({}, Child({"ids"}));
  ASSERT_TRUE(out.ok());
  // Only the last field, session leadership, is the same for whoever runs the test; the ids before
  // it vary.
  EXPECT_THAT(out->out, ::testing::EndsWith(" 1\n"));
  if (::geteuid() != 0) GTEST_SKIP() << "changing ids needs root";
  Command c = Child({"ids"});
  c.uid = 4501;
  c.gid = 4502;
  out = sim::Run({}, c);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // Real and effective uid, real and effective gid, then 0 supplementary groups and 1 for leading
  // its session.
  EXPECT_EQ(out->out, "4501 4501 4502 4502 0 1\n");
}

TEST(SubprocessTest, ExitStatusesAndStartFailures) {
  Command sh;
  sh.path = "/bin/sh";
  sh.args = {"-c", "exit 3"};
  auto out = sim::Run({}, sh);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status, (ExitStatus{false, 3}));
  // The shell kills itself, so the status must carry the signal number and not an exit code.
  sh.args = {"-c", "kill -9 $$"};
  out = sim::Run({}, sh);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status, (ExitStatus{true, SIGKILL}));

  Command bad;
  bad.path = "bin/sh";
  EXPECT_TRUE(base::IsErrno(sim::Run({}, bad).error(), EINVAL));
  bad.path = "/nonexistent/tool";
  EXPECT_TRUE(base::IsErrno(sim::Run({}, bad).error(), ENOENT));
  testing::TempDir dir;
  bad.path = dir.Join("plain");
  testing::WriteFileOrDie(bad.path, "#!/bin/sh\n");
  // Without an execute bit for anyone, exec is refused even to root, so this case holds under
  // either user.
  ASSERT_EQ(::chmod(bad.path.c_str(), 0644), 0);
  EXPECT_TRUE(base::IsErrno(sim::Run({}, bad).error(), EACCES));
}

TEST(SubprocessTest, OutputIsBoundedPerStream) {
  struct Case {
    size_t bytes;
    bool fits;
  };
  // 16384 is exactly kOutputLimit and still fits, and one byte more fails. 200000 is also more
  // than a Linux pipe holds by default, so the limit is passed while the child still has bytes to
  // write.
  for (const Case c : {Case{0, true}, Case{16384, true}, Case{16385, false}, Case{200000, false}}) {
    auto out = sim::Run({}, Child({"write", std::to_string(c.bytes)}));
    if (c.fits) {
      ASSERT_TRUE(out.ok()) << c.bytes;
      EXPECT_EQ(out->out.size(), c.bytes);
    } else {
      EXPECT_TRUE(base::Is(out.error(), ErrOutputLimit)) << c.bytes;
      EXPECT_EQ(out.error().Message(), "native_output_limit");
    }
  }
}

TEST(SubprocessTest, InputAndOutputFlowTogether) {
  // More than a pipe holds in both directions: feeding must not wait for reading or the other way.
  Command cat;
  cat.path = "/bin/cat";
  cat.fds[0] = Descriptor::Pipe();
  cat.input = std::string(300000, 'a') + "end";
  // The 300003 bytes that come back would pass the default limit of 16384.
  cat.output_limit = 1 << 20;
  auto out = sim::Run({}, cat);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(out->out, cat.input);
}

TEST(SubprocessTest, DeadlineKillsAndAnswersTheDeadline) {
  auto [ctx, cancel] = base::WithTimeout({}, 100ms);
  auto child = Subprocess::Start(Child({"sleep", "20000"}));
  ASSERT_TRUE(child.ok());
  const auto start = std::chrono::steady_clock::now();
  auto out = child->Wait(ctx);
  EXPECT_TRUE(base::Is(out.error(), base::DeadlineExceeded()));
  // Wait answered an error, but the child was reaped and its status kept.
  EXPECT_EQ(child->exit_status(), (ExitStatus{true, SIGKILL}));
  EXPECT_LT(Since(start), 5s);
}

TEST(SubprocessTest, TerminateWaitsForTheChildToEnd) {
  Command c = Child({"term", "300", "7"});
  c.on_deadline = DeadlineAction::kTerminate;
  auto child = Subprocess::Start(c);
  ASSERT_TRUE(child.ok());
  // The child says "ready" only after its handler is installed. A SIGTERM before that would end it
  // by signal, and the exit code 7 expected below would not appear.
  base::UniqueFd out = child->TakePipe(1);
  ASSERT_EQ(ReadLine(out.get()), "ready");
  auto [ctx, cancel] = base::WithTimeout({}, 50ms);
  const auto start = std::chrono::steady_clock::now();
  auto result = child->Wait(ctx);
  EXPECT_TRUE(base::Is(result.error(), base::DeadlineExceeded()));
  EXPECT_EQ(child->exit_status(), (ExitStatus{false, 7}));
  // The signal is sent inside Wait, after start was taken, and the handler then sleeps 300 ms. A
  // shorter time would mean Wait left before the child ended.
  EXPECT_GE(Since(start), 300ms);
}

TEST(SubprocessTest, GroupKillReachesAGrandchild) {
  struct Case {
    DeadlineAction action;
    bool grandchild_ends;
  };
  // The grandchild is forked into the child's process group, so the group signal reaches it while
  // the signal to the child alone lets it sleep on.
  for (const Case c : {Case{DeadlineAction::kKillGroup, true}, Case{DeadlineAction::kKill, false}}) {
    Command cmd = Child({"grandchild", "20000", "20000"});
    cmd.on_deadline = c.action;
    cmd.pipe_grace = 100ms;
    auto child = Subprocess::Start(cmd);
    ASSERT_TRUE(child.ok());
    base::UniqueFd out = child->TakePipe(1);
    const pid_t grandchild = std::stoi(ReadLine(out.get()));
    // The grandchild is not this process's own child, so waitpid cannot watch it. The pidfd is
    // opened while it still runs and keeps meaning that process even if its number is used again.
    auto pidfd = OpenPidfd(grandchild);
    ASSERT_TRUE(pidfd.ok());
    auto [ctx, cancel] = base::WithTimeout({}, 50ms);
    EXPECT_TRUE(base::Is(child->Wait(ctx).error(), base::DeadlineExceeded()));
    // Long enough for a killed process to end on a busy machine; the survivor waits it out.
    auto [wait, stop] = base::WithTimeout({}, 2s);
    base::Error ended = AwaitExit(wait, pidfd->get());
    EXPECT_EQ(ended.ok(), c.grandchild_ends) << ended.Message();
    ::kill(grandchild, SIGKILL);
  }
}

TEST(SubprocessTest, AGrandchildHoldingThePipeIsAbandonedAfterTheGrace) {
  // The child itself ends after about 50 ms, while the grandchild keeps standard output open for
  // 20 seconds.
  Command cmd = Child({"grandchild", "20000", "0"});
  cmd.pipe_grace = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto out = sim::Run({}, cmd);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // Giving up the pipe is no failure: the status is the child's own, and the output read so far,
  // the grandchild's pid, is kept.
  EXPECT_TRUE(out->status.Success());
  EXPECT_GE(Since(start), 200ms);
  EXPECT_LT(Since(start), 5s);
  ::kill(std::stoi(out->out), SIGKILL);
}

TEST(SubprocessTest, AnUnwaitedChildIsKilledWithItsOwner) {
  pid_t pid = 0;
  {
    auto child = Subprocess::Start(Child({"sleep", "20000"}));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }
  // Signal 0 only asks whether the pid exists. A killed child that nobody reaped would still be
  // found, so ESRCH proves the destructor did both.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tavmin::sim
