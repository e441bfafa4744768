#include "sim/process_events.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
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

// The version of a member: unchanged while nothing happens to its process, new after it executes a
// program under the same pid or changes its ids, gone with its exit. A process whose effective uid
// leaves the account leaves the set, as a fresh listing shows.
TEST(UidProcesses, AMembersVersionChangesWithItsProgramAndIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
  constexpr uid_t kVersioned = kAccount + 2;
  UidProcesses watched(kVersioned);
  if (!watched.Watching()) GTEST_SKIP() << "no process connector in this kernel";
  auto versionOf = [&](pid_t pid) -> std::optional<uint64_t> {
    base::Result<std::vector<UidProcesses::Member>> members = watched.Members();
    EXPECT_TRUE(members.ok());
    if (!members.ok()) return std::nullopt;
    std::vector<pid_t> pids;
    std::optional<uint64_t> version;
    for (const UidProcesses::Member& m : *members) {
      pids.push_back(m.pid);
      EXPECT_NE(m.version, 0u);
      if (m.pid == pid) version = m.version;
    }
    EXPECT_EQ(pids, *PidsOfUid(kVersioned));
    return version;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool as_root;                // started as root, it takes the account's ids itself
    std::vector<bool> presence;  // whether the process is a member at its start and after each line
  };
  for (const Case& tc : {Case{"exec", {"exec", TAVMIN_TESTCHILD, "comm", "tavmin-execd"}, false, {true, true}},
                         Case{"ids", {"setids", std::to_string(kVersioned)}, true, {true, false, true}}}) {
    SCOPED_TRACE(tc.name);
    Command c = Child(tc.args, tc.as_root ? 0 : kVersioned);
    c.fds[0] = Descriptor::Pipe();
    base::Result<Subprocess> child = Subprocess::Start(c);
    ASSERT_TRUE(child.ok());
    base::UniqueFd input = child->TakePipe(0);
    base::UniqueFd output = child->TakePipe(1);
    const pid_t pid = child->pid();
    std::vector<uint64_t> seen;
    for (size_t step = 0; step < tc.presence.size(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      if (step > 0) {
        ASSERT_EQ(::write(input.get(), "\n", 1), 1);
      }
      ASSERT_EQ(ReadLine(output.get()), "ready");
      const std::optional<uint64_t> version = versionOf(pid);
      ASSERT_EQ(version.has_value(), tc.presence[step]);
      if (!version) continue;
      EXPECT_EQ(std::count(seen.begin(), seen.end(), *version), 0) << "a version the process had before";
      seen.push_back(*version);
      EXPECT_EQ(versionOf(pid), version) << "nothing happened to the process";
    }
    input.reset();
    (void)child->Wait({});
    EXPECT_FALSE(versionOf(pid).has_value());
  }
  EXPECT_EQ(watched.Rescans(), 1u);
}

}  // namespace
}  // namespace tavmin::sim
