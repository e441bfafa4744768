/*
 * Feeds literal /proc records to the parsers, then runs the lookups of sim/process.h on live
 * processes and Unix socket connections. The processes come from Subprocess, running the test
 * child program, or from a plain fork when a test needs exact control over ids and descriptor
 * tables. Where a child must reach some state first, it reports over a pipe or socket and the test
 * blocks on that report before looking. Listen makes the socket for the connection tests. The
 * tests that change uid by fork or search the descriptor tables of other processes skip themselves
 * unless the effective uid is 0.
 */
#include "sim/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "sim/subprocess.h"
#include "testing/temp_dir.h"

namespace tavmin::sim {
namespace {

using namespace std::chrono_literals;

// The name itself contains ") (", so a parser that stops at the first ")" would take "(b)" for the
// state. The name runs from the first "(" to the last ")", here "a) (b", and the fields are
// counted from there: S is field 3 and the start time, 987654, is field 22.
constexpr const char* kStat =
    "4242 (a) (b) S 1 4242 4242 34816 4242 4194560 120 0 0 0 1 2 0 0 20 0 1 0 987654 1000 200 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";

TEST(ProcessTest, StatFieldsAfterTheLastParenthesis) {
  auto st = ParseStat(kStat);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->pid, 4242);
  EXPECT_EQ(st->comm, "a) (b");
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 1);
  EXPECT_EQ(st->session, 4242);
  EXPECT_EQ(st->tty_nr, 34816u);
  EXPECT_EQ(st->starttime, 987654u);

  // The shortest record accepted here: an empty name, a -1 in field 8 that must not be refused as
  // negative, and nothing after the start time in field 22.
  auto odd = ParseStat("7 () Z 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5\n");
  ASSERT_TRUE(odd.ok()) << odd.error().Message();
  EXPECT_EQ(odd->comm, "");
  EXPECT_EQ(odd->starttime, 5u);
}

// Covers missing or unclosed parentheses, a pid that is negative or no number, a two-letter state
// and a doubled space. The last start time, 99999999999999999999, is beyond the 64-bit maximum
// 18446744073709551615 and must be refused, not wrapped.
TEST(ProcessTest, MalformedStatIsAnError) {
  for (const char* bad : {
           "",
           "4242 a S 1",
           "4242 (x S 1 2 3",
           "x (a) S 1 4242 4242 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 5",
           "-4 (a) S 1 4242 4242 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 5",
           "4242 (a) S 1 4242 4242 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0",    // no start time
           "4242 (a) S 1 4242 4242 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 x",  // start time not a number
           "4242 (a) SS 1 4242 4242 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 5",
           "4242 (a) S 1  4242 4242 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 5",
           "4242 (a) S 1 4242 4242 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 99999999999999999999",
       }) {
    auto st = ParseStat(bad);
    EXPECT_TRUE(base::Is(st.error(), ErrProcRecord)) << bad;
  }
}

TEST(ProcessTest, StatusIds) {
  // The id columns are real, effective, saved and filesystem. Their values all differ, so a parser
  // that swaps two of the checked columns fails here.
  auto st = ParseStatus("Name:\tx\nUmask:\t0022\nPPid:\t17\nUid:\t0\t501\t502\t503\nGid:\t20\t80\t81\t82\nGroups:\t\n");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->ppid, 17);
  EXPECT_EQ(st->ruid, 0u);
  EXPECT_EQ(st->euid, 501u);
  EXPECT_EQ(st->suid, 502u);
  EXPECT_EQ(st->rgid, 20u);
  EXPECT_EQ(st->egid, 80u);

  // A refused record must not yield partial ids. 4294967296 is 2^32, which would become uid 0 if
  // it were cut to 32 bits, and with a repeated Uid line neither of the two may quietly win.
  for (const char* bad : {
           "",
           "PPid:\t1\nUid:\t0\t0\t0\t0\n",                                    // no Gid
           "PPid:\t1\nUid:\t0\t0\t0\nGid:\t0\t0\t0\t0\n",                     // three uids
           "PPid:\t1\nUid:\t0\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n",               // five uids
           "PPid:\t1\nUid:\t0\t-1\t0\t0\nGid:\t0\t0\t0\t0\n",                 // negative
           "PPid:\t1\nUid:\t0\t4294967296\t0\t0\nGid:\t0\t0\t0\t0\n",         // beyond 32 bits
           "PPid:\t1\nUid:\t0\t0\t0\t0\nUid:\t5\t5\t5\t5\nGid:\t0\t0\t0\t0\n",  // repeated
           "PPid:\t1\nUid 0 0 0 0\nGid:\t0\t0\t0\t0\n",                       // no colon
       }) {
    EXPECT_TRUE(base::Is(ParseStatus(bad).error(), ErrProcRecord)) << bad;
  }
}

TEST(ProcessTest, FactsOfThisProcessAndAChild) {
  const pid_t self = ::getpid();
  auto stat = ReadStat(self);
  ASSERT_TRUE(stat.ok()) << stat.error().Message();
  EXPECT_EQ(stat->pid, self);
  auto pids = PidsOfUid(::geteuid());
  ASSERT_TRUE(pids.ok()) << pids.error().Message();
  // The binary search works only on an ascending list, so the order of PidsOfUid is part of what
  // is relied on here.
  EXPECT_TRUE(std::binary_search(pids->begin(), pids->end(), self));
  auto exe = ExecutablePath(self);
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(exe->substr(exe->rfind('/') + 1), "sim_test");
  // 0x3fffffff is 1073741823, far above the largest pid Linux hands out (its limit is 4194304), so
  // no process can have it.
  EXPECT_TRUE(base::IsErrno(ReadStat(0x3fffffff).error(), ESRCH));

  // A name the kernel writes with parentheses and spaces of its own.
  Command c;
  c.path = TAVMIN_TESTCHILD;
  c.args = {"comm", "a) (b"};
  c.fds[0] = Descriptor::Pipe();
  auto child = Subprocess::Start(c);
  ASSERT_TRUE(child.ok());
  base::UniqueFd in = child->TakePipe(0);
  base::UniqueFd out = child->TakePipe(1);
  // Six bytes are "ready" and its newline. Reading them first makes sure the child has taken its
  // new name before its record is read.
  char ready[6];
  ASSERT_EQ(::read(out.get(), ready, 6), 6);
  auto cs = ReadStat(child->pid());
  ASSERT_TRUE(cs.ok()) << cs.error().Message();
  EXPECT_EQ(cs->comm, "a) (b");
  EXPECT_EQ(cs->ppid, self);
  // The child leads a session of its own, so its session id equals its pid.
  EXPECT_EQ(cs->session, child->pid());
  auto tty = ControllingTerminal(child->pid());
  ASSERT_TRUE(tty.ok());
  EXPECT_EQ(*tty, 0u);  // a new session has no terminal

  // The child runs until its input ends, so closing the pipe lets it exit. AwaitExit watches the
  // pidfd first; Wait must still succeed afterwards, so watching may not use up the child's exit
  // status.
  in.reset();
  auto [ctx, cancel] = base::WithTimeout({}, 5s);
  EXPECT_TRUE(AwaitExit(ctx, child->pidfd()).ok());
  ASSERT_TRUE(child->Wait(ctx).ok());
}

// A process that took another effective uid without exec is not dumpable: its /proc records are
// root's, yet the listing by uid still finds it under its effective uid and not under root.
TEST(ProcessTest, PidsOfUidFollowsTheEffectiveUidOfAProcessThatIsNotDumpable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kOther = 4599;
  // The child reports on ready once its ids have changed, then blocks reading done. It stays alive
  // for the listings until the parent closes its end of done.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    // Real and saved uid stay 0 and just the effective uid becomes 4599. The kernel clears the
    // dumpable flag on such a change. The child leaves through _exit so that it does not run the
    // exit handlers copied from the test program.
    if (::setresuid(0, kOther, 0) != 0) ::_exit(1);
    char c = 'r';
    if (::write(ready[1], &c, 1) != 1) ::_exit(1);
    (void)::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  // If the child failed to change its ids it exits without writing. The parent has closed its own
  // writing end by now, so the read then returns 0 instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  struct stat record{};
  // Confirms the condition the test is about: the file belongs to uid 0 while the process runs as
  // 4599. A listing that trusted the owner of the /proc entries would put the child under root.
  ASSERT_EQ(::stat(("/proc/" + std::to_string(child) + "/status").c_str(), &record), 0);
  EXPECT_EQ(record.st_uid, 0u) << "the child is not dumpable";
  auto other = PidsOfUid(kOther);
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_TRUE(std::binary_search(other->begin(), other->end(), child));
  auto root = PidsOfUid(0);
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_FALSE(std::binary_search(root->begin(), root->end(), child));
  EXPECT_TRUE(std::binary_search(root->begin(), root->end(), ::getpid()));
  ::close(done[1]);
  ::close(ready[0]);
  // Closing done ended the child's read. Exit status 0 confirms that it got past both the id
  // change and the report.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcessTest, AwaitExitEndsWithTheContext) {
  auto child = Subprocess::Start([] {
    Command c;
    c.path = TAVMIN_TESTCHILD;
    c.args = {"sleep", "20000"};
    return c;
  }());
  ASSERT_TRUE(child.ok());
  // The child is still sleeping when the 50 ms run out, so AwaitExit has to return the error of
  // the context rather than wait for the exit.
  auto [ctx, cancel] = base::WithTimeout({}, 50ms);
  EXPECT_TRUE(base::Is(AwaitExit(ctx, child->pidfd()), base::DeadlineExceeded()));
}

// A Unix stream listener at path that anybody may connect to, and its address (-1 on failure).
base::UniqueFd Listen(const std::string& path, sockaddr_un& addr) {
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path completely would leave no room for the terminating zero. With the
  // 108 bytes Linux has, 107 characters is the longest path accepted.
  if (path.size() >= sizeof(addr.sun_path)) return base::UniqueFd();
  std::copy(path.begin(), path.end(), addr.sun_path);
  // The mode is set after bind because bind creates the socket file with the umask applied.
  // Connecting needs write permission on that file, which a client under another uid gets from
  // 0777.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(path.c_str(), 0777) != 0 || ::listen(listener.get(), 1) != 0) {
    return base::UniqueFd();
  }
  return listener;
}

// The peer that connects drops its effective uid first when it can: the token must carry the
// effective uid of the connection and the real uid of the process apart.
TEST(ProcessTest, PeerTokenOfAConnectedChild) {
  testing::TempDir dir;
  // The child may connect as uid 4501, so others need search permission on the folder that holds
  // the socket.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.Join("s.sock");
  sockaddr_un addr{};
  base::UniqueFd listener = Listen(path, addr);
  ASSERT_GE(listener.get(), 0);

  const bool root = ::geteuid() == 0;
  Command c;
  c.path = TAVMIN_TESTCHILD;
  c.args = {"connect", path};
  if (root) c.args.push_back("4501");
  auto child = Subprocess::Start(c);
  ASSERT_TRUE(child.ok());
  base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(conn.get(), 0);
  char x;
  ASSERT_EQ(::read(conn.get(), &x, 1), 1);  // connected and still running

  auto token = PeerTokenOf(conn.get());
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(token->pid, child->pid());
  // Run as root, the two uids differ: the connection was made under 4501 while the real uid is
  // still 0. Otherwise both are those of the test itself.
  EXPECT_EQ(token->euid, root ? 4501u : ::geteuid());
  EXPECT_EQ(token->ruid, ::getuid());
  EXPECT_EQ(token->egid, ::getegid());
  EXPECT_EQ(token->rgid, ::getgid());
  // The start time tells this process from a later one that is given the same pid.
  EXPECT_EQ(token->starttime, ReadStat(child->pid())->starttime);
  EXPECT_TRUE(Recheck(*token).ok());
  auto ids = PeerIdsOf(conn.get());
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  EXPECT_EQ(ids->pid, token->pid);
  EXPECT_EQ(ids->euid, token->euid);
  EXPECT_EQ(ids->egid, token->egid);

  // Closing the connection lets the child finish, and Wait reaps it. The token that passed Recheck
  // above must now be refused.
  conn.reset();
  auto [ctx, cancel] = base::WithTimeout({}, 5s);
  auto out = child->Wait(ctx);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->status.Success());
  EXPECT_TRUE(base::Is(Recheck(*token), ErrProcessGone));
}

// A client's search for its server's end: that end exists only once the server accepted, so the
// search waits for the accept; a connection the server drops, or does not take up, has no holder.
TEST(ProcessTest, PeerEndHoldersWaitForTheServerToAccept) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading every process's descriptor table needs root";
  testing::TempDir dir;
  using Server = std::function<void(base::UniqueFd& listener, base::UniqueFd& accepted)>;
  // The accepted end is stored in the caller's variable and so stays open in this process while
  // the search runs.
  const auto accept = [](base::UniqueFd& listener, base::UniqueFd& accepted) {
    accepted = base::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  };
  struct Case {
    const char* name;
    Server server;
    bool held;
    // Bounds on how long PeerEndHolders takes: at_least is included, below is not.
    std::chrono::milliseconds at_least, below;
  };
  // The upper bounds show how a search ended. A listener dropped after 100 ms must be noticed
  // within 1 s, whereas a connection nobody accepts is given up after 2 s, so the drop cannot have
  // been found by running out of time.
  const Case cases[] = {
      {"accepted at once", accept, true, 0ms, 1s},
      {"accepted later",
       [&](base::UniqueFd& l, base::UniqueFd& a) {
         std::this_thread::sleep_for(300ms);
         accept(l, a);
       },
       true, 300ms, 2s},
      {"dropped by its listener",
       [](base::UniqueFd& l, base::UniqueFd&) {
         std::this_thread::sleep_for(100ms);
         l.reset();
       },
       false, 100ms, 1s},
      {"accepted and closed",
       [&](base::UniqueFd& l, base::UniqueFd& a) {
         accept(l, a);
         a.reset();
       },
       false, 0ms, 1s},
      {"never accepted", [](base::UniqueFd&, base::UniqueFd&) {}, false, 2s, 3s},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case, since bind fails on a path that already exists.
    const std::string path = dir.Join("s" + std::to_string(n++) + ".sock");
    sockaddr_un addr{};
    base::UniqueFd listener = Listen(path, addr), accepted;
    ASSERT_GE(listener.get(), 0);
    base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The connection succeeds before anyone accepts it: it waits in the listener's queue, which is
    // the state the search starts from.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    // Taken before the thread starts, so that a server's sleep lies wholly inside the measured
    // time and the lower bounds hold.
    const auto start = std::chrono::steady_clock::now();
    std::thread server([&] { c.server(listener, accepted); });
    auto holders = PeerEndHolders(client.get());
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable would end the whole program. The thread also uses listener and
    // accepted by reference.
    server.join();
    if (c.held) {
      ASSERT_TRUE(holders.ok()) << holders.error().Message();
      // Client and server share this process, so the one holder expected is the test itself.
      EXPECT_EQ(*holders, std::vector<pid_t>{::getpid()});
    } else {
      ASSERT_FALSE(holders.ok());
      EXPECT_TRUE(base::Is(holders.error(), ErrProcessGone)) << holders.error().Message();
    }
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

}  // namespace
}  // namespace tavmin::sim

namespace tavmin::sim {
namespace {

// The peer end held only by a child process, either by its single thread or by a second thread
// that keeps a table of its own while the leader's table is empty (as a kernel thread's is): both
// are found, so an empty leader's table does not end the look at the process.
std::atomic<bool> thread_table_ready{false};
// Set before the thread is created, which makes the plain int safe to read there. The assignment
// happens in the forked child, so the parent's copy stays -1.
int thread_pipe_end = -1;

// unshare gives the calling thread its own copy of the descriptor table, with the accepted
// connection in it. It must come before the flag is set: the leader closes everything once it sees
// the flag, and in a table still shared that would close the connection too.
void* KeepOwnTable(void*) {
  if (::unshare(CLONE_FILES) != 0) _exit(3);
  ::close(thread_pipe_end);
  thread_table_ready = true;
  for (;;) ::pause();
}

TEST(ProcessTest, PeerEndHoldersSearchEveryTableOfAProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading every process's descriptor table needs root";
  testing::TempDir dir;
  for (const bool in_thread : {false, true}) {
    SCOPED_TRACE(in_thread ? "a thread's own table, the leader's empty" : "the leader's table");
    const std::string path = dir.Join(in_thread ? "t.sock" : "l.sock");
    sockaddr_un addr{};
    base::UniqueFd listener = Listen(path, addr);
    ASSERT_GE(listener.get(), 0);
    base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    base::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // In this case the child does nothing more: the accepted end it inherited through fork stays
      // open in its leader's table.
      if (!in_thread) {
        ::close(ready[1]);
        for (;;) ::pause();
      }
      thread_pipe_end = ready[1];
      pthread_t thread;
      if (::pthread_create(&thread, nullptr, KeepOwnTable, nullptr) != 0) _exit(2);
      while (!thread_table_ready) ::sched_yield();
      ::syscall(SYS_close_range, 0U, ~0U, 0U);
      // The leader now holds no descriptor at all. The connection is listed just under the
      // thread's entry in /proc/<pid>/task, not under the process's own fd folder.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // The parent gives up its copy, which leaves the child as the sole holder.
    accepted.reset();
    // Every copy of the pipe's writing end is closed once the child's tables are as described.
    char byte;
    EXPECT_EQ(::read(ready[0], &byte, 1), 0);
    ::close(ready[0]);
    auto holders = PeerEndHolders(client.get());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Checked after the child is killed and reaped, because a failed ASSERT returns at once and
    // would leave the child paused forever.
    ASSERT_TRUE(holders.ok()) << holders.error().Message();
    EXPECT_EQ(*holders, std::vector<pid_t>{child});
  }
}

}  // namespace
}  // namespace tavmin::sim
