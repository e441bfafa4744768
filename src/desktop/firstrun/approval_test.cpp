/*
 * Runs both halves of the root side against real Unix sockets inside a fake root: the approval
 * wait against Approve, and dialWindow against a window's socket. Peers with other uids are child
 * processes, because the kernel records credentials per process and a thread of the test could not
 * show a foreign one. Wait blocks, so it runs on a future while the test thread approves, cancels
 * or closes. The approval time limit on the waiting side follows a fake clock, while polls and
 * child waits use real time. The fixtures skip unless the process is root, since they create
 * folders for root and for uids 4501 and 4502.
 */
#include "desktop/firstrun/approval.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "localcontrol/endpoint.h"
#include "sim/subprocess.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"

namespace tavmin::desktop::firstrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A socket bound at path by this (root) process, not yet listening: a child started with it as
// descriptor 3 listens on it, so the listener's credentials are the child's.
base::UniqueFd Bound(const std::string& path) {
  // The zeroed address supplies the terminating null after the copied path, so path has to be
  // shorter than sun_path.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<struct ::sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

// A child of uid listening on fd, once it says so; Heard collects what it prints after that.
struct Listening {
  sim::Subprocess process;
  base::UniqueFd out;
};

// Reads a byte at a time so that nothing after the newline is taken from the pipe; what the child
// prints later is left for Heard. At end of file it returns what it has.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Returns once the child has printed "listening", so the caller can connect without racing the
// child's listen call. An empty reply is left out of the arguments, which gives a listener that
// was told no answer.
Listening ListenAs(uid_t uid, int fd, const std::string& reply = "") {
  sim::Command c;
  c.path = TAVMIN_FIRSTRUN_TESTPEER;
  c.args = {"listen"};
  if (!reply.empty()) c.args.push_back(reply);
  c.fds[3] = sim::Descriptor::Parent(fd);
  c.uid = uid;
  c.gid = uid;
  auto p = sim::Subprocess::Start(c);
  EXPECT_TRUE(p.ok());
  Listening l{std::move(*p), base::UniqueFd()};
  l.out = l.process.TakePipe(1);
  EXPECT_EQ(ReadLine(l.out.get()), "listening");
  return l;
}

// Reads until the child closes its output, so the connection under test has to be closed first or
// this blocks. The 20 s limit covers just the reaping that follows.
std::string Heard(Listening& l) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(l.out.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  EXPECT_TRUE(l.process.Wait(ctx).ok());
  return out;
}

class ApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the approval folder is root's";
  }
  // A Wait on its own thread.
  std::future<base::Error> WaitFor(Approval& a, const base::Context& ctx) {
    // The future's destructor joins the thread, so a test has to end the wait by approval,
    // cancellation or Close before it returns. The approval is held by reference and must outlive
    // the future; the context is copied.
    return std::async(std::launch::async, [&a, ctx] { return a.Wait(ctx); });
  }
  // Waits 100 ms of real time, whatever the fake clock shows; true means Wait has not returned.
  static bool Pending(std::future<base::Error>& f) { return f.wait_for(100ms) == std::future_status::timeout; }

  testing::FakeRoot root_;
  // Handed by reference to NewApproval, so the 10 s limit on a connection passes just when a test
  // advances it.
  testing::FakeClock clock_;
};

TEST_F(ApprovalTest, ARootApproverEndsTheWait) {
  auto a = NewApproval(clock_);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  const std::string dir = (*a)->Dir();
  EXPECT_EQ(dir.substr(0, dir.rfind('/')), root_.Path("/private/var/run"));
  EXPECT_TRUE(dir.substr(dir.rfind('/') + 1).starts_with("tavmin-approve-"));
  struct ::stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits, so a folder with one of those besides 0700
  // would fail here.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(validApproval(dir).ok());

  // Approve does not return before it has read the answer, so the waiting side must already have a
  // thread of its own.
  auto waiting = WaitFor(**a, {});
  EXPECT_TRUE(Approve({}, dir).ok());
  EXPECT_TRUE(waiting.get().ok());
  (*a)->Close();
  EXPECT_FALSE(fs::exists(dir));
  (*a)->Close();
  // Once the setup has stopped waiting, nobody approves any more.
  EXPECT_TRUE(base::IsErrno(Approve({}, dir), ENOENT));
}

TEST_F(ApprovalTest, OnlyARootFolderOfTheRightNameAndMode) {
  const std::string run = root_.Path("/private/var/run");
  // The mode is set by chmod because create_directories applies the umask, and the cases need
  // exact modes.
  auto make = [](const std::string& path, uid_t uid, mode_t mode) {
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), uid, 0), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  };
  // Each case breaks one rule. The trailing slash and dot element cases both lead to folder c,
  // which is valid under its plain path, so the spelling alone is what gets refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mode 0755", make(run + "/tavmin-approve-a", 0, 0755)},
      {"owned by 4501", make(run + "/tavmin-approve-b", 4501, 0700)},
      {"trailing slash", make(run + "/tavmin-approve-c", 0, 0700) + "/"},
      {"under /private/tmp", make(root_.Path("/private/tmp/tavmin-approve-d"), 0, 0700)},
      {"another name", make(run + "/approve-e", 0, 0700)},
      {"nested", make(run + "/tavmin-approve-f/tavmin-approve-g", 0, 0700)},
      {"dot element", run + "/./tavmin-approve-c"},
      {"relative", "tavmin-approve-c"},
  };
  // None of these folders holds a socket. Getting "invalid_approval" and not a connection error
  // shows that the folder is judged before any connection is tried.
  for (const auto& [name, dir] : cases) {
    EXPECT_EQ(Approve({}, dir).Message(), "invalid_approval") << name;
  }
  // The link has an acceptable name and its target would pass, so this shows that the link itself
  // is judged.
  fs::create_directory_symlink(run + "/tavmin-approve-c", run + "/tavmin-approve-link");
  EXPECT_EQ(Approve({}, run + "/tavmin-approve-link").Message(), "invalid_approval");
  EXPECT_TRUE(validApproval(run + "/tavmin-approve-c").ok());
}

TEST_F(ApprovalTest, ANonRootClientIsDroppedAndTheWaitGoesOn) {
  if (!testing::TestAccount("tvmtest1")) GTEST_SKIP() << "tvmtest1 is missing";
  auto a = NewApproval(clock_);
  ASSERT_TRUE(a.ok());
  // Opened up so that another user can reach the socket at all; the waiting side's own check is
  // what turns it away.
  ASSERT_EQ(::chmod((*a)->Dir().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(((*a)->Dir() + "/s").c_str(), 0666), 0);
  auto waiting = WaitFor(**a, {});
  sim::Command c;
  c.path = TAVMIN_FIRSTRUN_TESTPEER;
  c.args = {"ask", (*a)->Dir() + "/s", "approve\n"};
  c.uid = 4501;
  c.gid = 4501;
  auto out = sim::Run(base::Context::Background(), c);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "read:");
  EXPECT_TRUE(Pending(waiting));
  // Approve insists on mode exactly 0700, so the folder must be closed up again before the genuine
  // approval.
  ASSERT_EQ(::chmod((*a)->Dir().c_str(), 0700), 0);
  EXPECT_TRUE(Approve({}, (*a)->Dir()).ok());
  EXPECT_TRUE(waiting.get().ok());
}

TEST_F(ApprovalTest, ASilentRootClientIsDroppedAfterTenSeconds) {
  auto a = NewApproval(clock_);
  ASSERT_TRUE(a.ok());
  auto waiting = WaitFor(**a, {});
  auto conn = localcontrol::dialPath({}, (*a)->Dir() + "/s");
  ASSERT_TRUE(conn.ok());
  // Seven of the eight bytes: without the newline the line is incomplete, and the waiting side
  // keeps reading until its limit.
  ASSERT_EQ(::send(conn->get(), "approve", 7, MSG_NOSIGNAL), 7);
  // The waiting side must have set its timer before the clock moves; an earlier advance would not
  // count towards the 10 s. Then 9,999 ms leaves the connection open and 1 ms more closes it.
  clock_.AwaitTimers(1);
  clock_.Advance(9999ms);
  struct ::pollfd p = {conn->get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0);
  clock_.Advance(1ms);
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char buf[16];
  EXPECT_EQ(::recv(conn->get(), buf, sizeof buf, 0), 0);  // closed, nothing said
  EXPECT_TRUE(Pending(waiting));
  // Connections are judged one at a time, so this succeeds because the silent one is finished
  // with.
  EXPECT_TRUE(Approve({}, (*a)->Dir()).ok());
  EXPECT_TRUE(waiting.get().ok());
}

TEST_F(ApprovalTest, AListenerNotRootsIsNoApproval) {
  if (!testing::TestAccount("tvmtest1")) GTEST_SKIP() << "tvmtest1 is missing";
  const std::string dir = root_.Path("/private/var/run/tavmin-approve-x");
  fs::create_directory(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // Root binds the socket, so folder and socket file are both root's and the listening process is
  // the one thing that is wrong.
  base::UniqueFd sock = Bound(dir + "/s");
  Listening listener = ListenAs(4501, sock.get(), "approved\n");
  EXPECT_EQ(Approve({}, dir).Message(), "invalid_approval");
  // The child offered the right answer but received nothing: the peer is checked before
  // "approve\n" is sent.
  EXPECT_EQ(Heard(listener), "read: closed");
}

TEST_F(ApprovalTest, TheContextOrCloseEndsTheWait) {
  auto a = NewApproval(clock_);
  ASSERT_TRUE(a.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto waiting = WaitFor(**a, ctx);
  EXPECT_TRUE(Pending(waiting));
  cancel();
  EXPECT_TRUE(base::Is(waiting.get(), base::Canceled()));

  // A cancelled Wait leaves the approval open, so the same object can be waited on again.
  auto closing = WaitFor(**a, {});
  EXPECT_TRUE(Pending(closing));
  const std::string dir = (*a)->Dir();
  (*a)->Close();
  base::Error err = closing.get();
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, base::Canceled()));
  EXPECT_FALSE(fs::exists(dir));
}

class WindowDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the window folders belong to other users";
    if (!testing::TestAccount("tvmtest1") || !testing::TestAccount("tvmtest2")) GTEST_SKIP() << "test accounts";
    folder_ = root_.Path("/private/tmp/w1");
    fs::create_directory(folder_);
    ASSERT_EQ(::chown(folder_.c_str(), 4501, 4501), 0);
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  }
  testing::FakeRoot root_;
  std::string folder_;
};

TEST_F(WindowDialTest, TheEndpointsForm) {
  // One slash, 98 letters and "/s" make 101 bytes, one above the limit of 100.
  const std::string long_one = "/" + std::string(98, 'a') + "/s";
  ASSERT_EQ(long_one.size(), 101u);
  for (const std::string& bad : {long_one, std::string("relative/s"), folder_ + "/setup.sock", folder_ + "/./s",
                                 folder_ + "//s", std::string(), folder_ + "/s/", std::string("s")}) {
    auto conn = dialWindow({}, bad, "uid:4501");
    ASSERT_FALSE(conn.ok()) << bad;
    EXPECT_EQ(conn.error().Message(), "invalid_setup_endpoint") << bad;
  }
}

TEST_F(WindowDialTest, TheFolderMustBeTheAskersAndPrivate) {
  // No socket exists: a refusal here comes before any connection is tried.
  EXPECT_EQ(dialWindow({}, folder_ + "/s", "uid:4502").error().Message(), "local_control_unauthorized");
  EXPECT_EQ(dialWindow({}, folder_ + "/s", "").error().Message(), "local_control_unauthorized");
  ASSERT_EQ(::chmod(folder_.c_str(), 0750), 0);
  EXPECT_EQ(dialWindow({}, folder_ + "/s", "uid:4501").error().Message(), "local_control_unauthorized");
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  // The folder now passes, and ENOENT comes from connecting to a socket that does not exist. In
  // the next case it is the folder itself that is missing.
  EXPECT_TRUE(base::IsErrno(dialWindow({}, folder_ + "/s", "uid:4501").error(), ENOENT));
  EXPECT_TRUE(base::IsErrno(dialWindow({}, root_.Path("/private/tmp/none/s"), "uid:4501").error(), ENOENT));
}

TEST_F(WindowDialTest, TheProcessAnsweringMustBeTheAsker) {
  {
    base::UniqueFd sock = Bound(folder_ + "/s");
    Listening other = ListenAs(4502, sock.get());
    auto conn = dialWindow({}, folder_ + "/s", "uid:4501");
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), "local_control_unauthorized");
    EXPECT_EQ(Heard(other), "read: closed");
  }
  // Closing a bound descriptor leaves its socket file behind, and binding the same path again
  // would fail with EADDRINUSE.
  fs::remove(folder_ + "/s");
  base::UniqueFd sock = Bound(folder_ + "/s");
  Listening window = ListenAs(4501, sock.get());
  auto conn = dialWindow({}, folder_ + "/s", "uid:4501");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_EQ(::send(conn->get(), "hello", 5, MSG_NOSIGNAL), 5);
  // Closing this end gives the child its end of file; without it Heard would wait for output that
  // does not end.
  conn->reset();
  EXPECT_EQ(Heard(window), "read:hello closed");
}

}  // namespace
}  // namespace tavmin::desktop::firstrun
