#include "sim/process_events.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "sim/process.h"
#include "sim/subprocess.h"

namespace tavmin::sim {
namespace {

// Accounts that no other process of the machine runs as.
constexpr uid_t kAccount = 4511;

Command Child(std::vector<std::string> args, uid_t as_account) {
  Command c;
  c.path = TAVMIN_TESTCHILD;
  c.args = std::move(args);
  if (as_account != 0) {
    c.uid = as_account;
    c.gid = as_account;
  }
  return c;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A child that runs until its input ends, once it has said it is ready: by then the kernel has
// queued every event of its start.
struct Running {
  Subprocess child;
  base::UniqueFd input;

  static std::unique_ptr<Running> Start(uid_t as_account) {
    Command c = Child({"comm", "tavmin-watched"}, as_account);
    c.fds[0] = Descriptor::Pipe();
    base::Result<Subprocess> started = Subprocess::Start(c);
    if (!started.ok()) return nullptr;
    auto running = std::unique_ptr<Running>(new Running{std::move(*started), base::UniqueFd()});
    running->input = running->child.TakePipe(0);
    base::UniqueFd output = running->child.TakePipe(1);
    if (ReadLine(output.get()) != "ready") return nullptr;
    return running;
  }
  // Ends the child and reaps it; its exit is queued before the reap.
  void End() {
    input.reset();
    (void)child.Wait({});
  }
};

// The account's processes after a burst that starts and ends many of them, in every way the set
// learns of: starts as the account (its ids change, then the program that makes its folder the
// account's is executed), starts of others, forks by the account's processes whose parents exit,
// exits of the children and of processes that lived only briefly. With a receive buffer large
// enough, read after each step as the daemon reads it each second, the set stays current from the
// events alone and equals a fresh listing after every step; with one too small for the burst, read
// only at its end, the lost events make it list /proc again.
TEST(UidProcesses, TheSetEqualsAFreshListingAfterABurstOfStartsAndExits) {
  if (::geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
  struct Case {
    const char* name;
    uid_t account;
    int receive_buffer;
    bool each_step;
    uint64_t rescans;
  };
  for (const Case& tc : {Case{"events alone", kAccount, 8 << 20, true, 1},
                         Case{"events lost", kAccount + 1, 1, false, 2}}) {
    SCOPED_TRACE(tc.name);
    UidProcesses::Options options;
    options.receive_buffer = tc.receive_buffer;
    UidProcesses watched(tc.account, options);
    if (!watched.Watching()) GTEST_SKIP() << "no process connector in this kernel";
    base::Result<std::vector<pid_t>> first = watched.Pids();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, *PidsOfUid(tc.account));

    std::vector<std::unique_ptr<Running>> running;
    std::vector<pid_t> grandchildren;
    for (int i = 0; i < 48; ++i) {
      switch (i % 4) {
        case 0:
        case 1: {
          auto r = Running::Start(i % 4 == 0 ? tc.account : 0);
          ASSERT_NE(r, nullptr);
          running.push_back(std::move(r));
          break;
        }
        case 2: {
          base::Result<Outcome> brief = sim::Run({}, Child({"ids"}, tc.account));
          ASSERT_TRUE(brief.ok());
          break;
        }
        case 3: {
          // The grandchild prints its pid once forked; the child exits a moment later.
          Command c = Child({"grandchild", "60000", "0"}, tc.account);
          c.pipe_grace = std::chrono::milliseconds(20);  // the grandchild keeps the output open
          base::Result<Outcome> forked = sim::Run({}, c);
          ASSERT_TRUE(forked.ok());
          grandchildren.push_back(std::stoi(forked->out));
          break;
        }
      }
      // A third of what was started ends within the burst.
      if (i % 3 == 2 && !running.empty()) {
        running.front()->End();
        running.erase(running.begin());
      }
      if (tc.each_step) {
        base::Result<std::vector<pid_t>> kept = watched.Pids();
        base::Result<std::vector<pid_t>> fresh = PidsOfUid(tc.account);
        ASSERT_TRUE(kept.ok());
        ASSERT_TRUE(fresh.ok());
        ASSERT_EQ(*kept, *fresh) << "after step " << i;
      }
    }

    base::Result<std::vector<pid_t>> kept = watched.Pids();
    base::Result<std::vector<pid_t>> fresh = PidsOfUid(tc.account);
    ASSERT_TRUE(kept.ok());
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(*kept, *fresh);
    EXPECT_GE(fresh->size(), grandchildren.size());
    EXPECT_EQ(watched.Rescans(), tc.rescans);

    for (auto& r : running) r->End();
    for (pid_t pid : grandchildren) ::kill(pid, SIGKILL);
    running.clear();
  }
}

}  // namespace
}  // namespace tavmin::sim
