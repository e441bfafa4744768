/*
 * Exercises the network roles against a simulated system: configuration and extension state are
 * written under a fake root, a native step or role function runs, and the test checks its answer
 * and what is left stored. Fault settings make loads and saves fail or hang, and their time scale
 * shortens the waits. The lock tests use real kernel locks in a temporary directory, with a forked
 * child wherever another process has to hold one. The cancel flag, the submitted flag and the
 * commit guard are process-wide, so tests that change them depend on a reset.
 */
#include "macos/helper/network.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "macos/helper/entry.h"
#include "sim/netext.h"
#include "sim/root.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::macos::helper {
namespace {

namespace netext = sim::netext;
using namespace std::chrono_literals;

// What a successful save has to leave behind. It is compared as a whole, so a change to the
// configuration the role writes must be repeated here.
const netext::FilterConfiguration kSaved{
    netext::FilterProvider{true, false, "com.quorvane.tavmin.macos.dnsproxy", "Tavmin website blocks"}, true};

class NetworkNativeTest : public ::testing::Test {
 protected:
  // One test leaves saveCancelled set; carried over, it would cut the next test's waits to 30 s.
  void SetUp() override {
    saveCancelled = false;
    saveSubmitted = false;
    setCommitGuard(nullptr);
  }
  void TearDown() override { setCommitGuard(nullptr); }

  // nullopt stands for no stored item. A failed ASSERT here returns from this helper only, so the
  // calling test still runs on.
  static void Configure(std::optional<netext::FilterConfiguration> filter, std::optional<std::string> proxy) {
    ASSERT_FALSE(netext::WriteFilter(filter));
    ASSERT_FALSE(netext::WriteProxy(proxy));
  }
  static bool Exists(const char* name) {
    return std::filesystem::exists(sim::Path(std::string(netext::kDirectory) + "/" + name));
  }

  testing::FakeRoot root_;
};

// Pins the status role's exit table: 0 for no configuration, 1 for an enabled filter whatever the
// proxy, 2 for a load that fails or times out, 3 for a disabled filter alone and 4 for a disabled
// filter beside a proxy.
TEST_F(NetworkNativeTest, StatusByConfiguration) {
  netext::FilterConfiguration off = kSaved;
  off.enabled = false;
  struct Case {
    const char* name;
    std::optional<netext::FilterConfiguration> filter;
    std::optional<std::string> proxy;
    const char* faults;
    int status;
  };
  // With a time scale of 1000 the 5 s timeout of the hanging load passes in about 5 ms.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, "{}", 0},
      {"enabled beside a leftover proxy", kSaved, "com.example.proxy", "{}", 1},
      {"disabled beside a proxy", off, "com.example.proxy", "{}", 4},
      {"disabled alone", off, std::nullopt, "{}", 3},
      {"a proxy without a bundle is none", std::nullopt, "", "{}", 0},
      {"load fails", kSaved, std::nullopt, R"({"load":"fail"})", 2},
      {"load never answers", kSaved, std::nullopt, R"({"load":"hang","time_scale":1000})", 2},
  };
  for (const Case& c : cases) {
    Configure(c.filter, c.proxy);
    ASSERT_FALSE(netext::WriteFaults(c.faults));
    EXPECT_EQ(tavmin_configure_network(-1, 5), c.status) << c.name;
  }
}

TEST_F(NetworkNativeTest, RemovalAndSwitchingOff) {
  // Nothing to remove asks nothing of the system: a failing store would otherwise show.
  ASSERT_FALSE(netext::WriteFaults(R"({"save":"error"})"));
  EXPECT_EQ(tavmin_configure_network(0, 5), 0);
  EXPECT_FALSE(Exists("filter.json"));
  EXPECT_FALSE(Exists("dnsproxy.json"));

  // The refused and the unanswered removal both run on this one configuration. The final removal
  // then has something to delete, which the Exists checks confirm, since 0 is also the answer when
  // there was nothing to remove.
  Configure(kSaved, "com.example.proxy");
  EXPECT_EQ(tavmin_configure_network(0, 5), 1) << "a refused removal";
  ASSERT_FALSE(netext::WriteFaults(R"({"save":"pending","time_scale":1000})"));
  // A removal folds a timeout into 1, whereas an unanswered save answers 3.
  EXPECT_EQ(tavmin_configure_network(0, 5), 1) << "an unanswered removal";
  ASSERT_FALSE(netext::WriteFaults("{}"));
  EXPECT_EQ(tavmin_configure_network(0, 5), 0);
  EXPECT_FALSE(Exists("filter.json"));
  EXPECT_FALSE(Exists("dnsproxy.json"));

  // Switching off treats the two items differently: the filter stays stored with enabled cleared,
  // while the proxy is deleted.
  Configure(kSaved, "com.example.proxy");
  EXPECT_EQ(tavmin_turn_off_network(5), 0);
  netext::FilterConfiguration off = kSaved;
  off.enabled = false;
  EXPECT_EQ(netext::ReadFilter().value_or({}), off) << "switched off, kept";
  EXPECT_FALSE(Exists("dnsproxy.json"));
  EXPECT_EQ(tavmin_turn_off_network(5), 0) << "nothing left to do";
}

TEST_F(NetworkNativeTest, SaveAsksTheCommitGuardLast) {
  // Differs from kSaved in each value, so a save that merged into the old configuration instead of
  // replacing it would fail the comparison below.
  netext::FilterConfiguration other{netext::FilterProvider{false, true, "com.example.other", "other"}, false};
  Configure(other, std::nullopt);
  setCommitGuard([] { return false; });
  // A refusing guard gives 2, and saveSubmitted stays false because nothing was handed to the
  // system.
  EXPECT_EQ(tavmin_configure_network(1, 5), 2);
  EXPECT_FALSE(saveSubmitted);
  EXPECT_EQ(netext::ReadFilter().value_or({}), other) << "nothing saved";

  setCommitGuard([] { return true; });
  EXPECT_EQ(tavmin_configure_network(1, 5), 0);
  EXPECT_TRUE(saveSubmitted);
  EXPECT_EQ(netext::ReadFilter().value_or({}), kSaved) << "replaced as a whole";

  ASSERT_FALSE(netext::WriteFaults(R"({"save":"error"})"));
  EXPECT_EQ(tavmin_configure_network(1, 5), 1);
  ASSERT_FALSE(netext::WriteFaults(R"({"save":"pending","time_scale":1000})"));
  // 600 s at a scale of 1000 is a real wait of about 0.6 s.
  EXPECT_EQ(tavmin_configure_network(1, 600), 3) << "unanswered within the (shortened) 600 s";
}

TEST_F(NetworkNativeTest, AWaitToldToStopEndsThirtySecondsLater) {
  // At a scale of 100 the 30 s grace lasts 300 ms and the full 600 s would last 6 s, so the 3 s
  // bound below tells the two apart.
  ASSERT_FALSE(netext::WriteFaults(R"({"time_scale":100})"));
  const netext::Pending never;
  saveCancelled = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tavmin_wait(never, tavmin_after(600)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms) << "30 s, shortened";
  EXPECT_LT(took, 3s) << "well before 600 s, shortened";
  // A completion that has already arrived wins over a deadline that is already due, even with the
  // cancel flag still set.
  EXPECT_TRUE(tavmin_wait(netext::Completion{}, tavmin_now()));
}

// The ledger must tell a change that was not tried from one whose outcome is unknown: a failed
// load leaves both flags clear, a refused store sets both.
TEST_F(NetworkNativeTest, ConfigurationChangesThroughTheLedger) {
  struct Case {
    const char* name;
    const char* faults;
    bool ok;
    bool attempted;
    bool indeterminate;
  };
  const Case cases[] = {
      {"saved", "{}", true, true, false},
      {"unloadable", R"({"load":"fail"})", false, false, false},
      {"refused", R"({"save":"error"})", false, true, true},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(netext::WriteFaults(c.faults));
    MutationLedger ledger;
    const base::Error err = ManageNetworkFilter(true, ledger);
    EXPECT_EQ(!err, c.ok) << c.name;
    if (err) {
      EXPECT_EQ(err.Message(), "native_access_unavailable") << c.name;
    }
    EXPECT_EQ(ledger.attempted, c.attempted) << c.name;
    EXPECT_EQ(ledger.indeterminate, c.indeterminate) << c.name;
  }
  // The account-access process has no commit guard: the lease never refuses its save.
  ASSERT_FALSE(netext::WriteFaults("{}"));
  MutationLedger ledger;
  EXPECT_FALSE(TurnOffNetworkFilter(ledger));
  // Falls back to kSaved, which is enabled, so a missing or unreadable filter fails the check
  // instead of passing as switched off.
  EXPECT_FALSE(netext::ReadFilter().value_or(kSaved).enabled);
}

// A pending reboot or an extension that was not found counts as success for a deactivation but as
// failure for an activation. finished is set for each verdict, since the request is over either
// way.
TEST(NetworkRequestTest, DelegateVerdicts) {
  using R = netext::RequestResult;
  struct Case {
    R result;
    bool deactivation;
    bool succeeded;
  };
  const Case cases[] = {
      {R::kCompleted, false, true},  {R::kCompleted, true, true},  {R::kWillCompleteAfterReboot, false, false},
      {R::kWillCompleteAfterReboot, true, true}, {R::kNotFound, false, false}, {R::kNotFound, true, true},
      {R::kFailed, false, false},    {R::kFailed, true, false},
  };
  for (const Case& c : cases) {
    TavminNetworkRequest r;
    r.deactivation = c.deactivation;
    r.finishedWith(c.result);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.succeeded, c.succeeded) << static_cast<int>(c.result) << " " << c.deactivation;
  }
}

TEST(NetworkRequestTest, OnlyTheApplicationsCopyMayAsk) {
  testing::FakeRoot root;
  ASSERT_FALSE(netext::WriteExtensions({}));
  EXPECT_EQ(tavmin_request_network(true), 1);
  // The fallback list holds one entry, so extensions that cannot be read do not pass as an empty
  // list.
  EXPECT_TRUE(netext::Extensions().value_or(std::vector<netext::SystemExtension>{{}}).empty());
  // A deactivation without the daemon's consent asks nothing of the system either.
  EXPECT_EQ(requestNetworkExtension(false, [] { return Native("native_unavailable"); }).Message(),
            "native_access_unavailable");
  // A missing consent callback counts as a refusal, not as consent.
  EXPECT_EQ(requestNetworkExtension(false, nullptr).Message(), "native_access_unavailable");
}

// A process that holds a whole-file write record lock on path until told to let go.
class OtherHolder {
 public:
  // Forks because record locks belong to a process and do not conflict within one. The constructor
  // returns after the child has reported over the ready pipe, so the lock is already held when the
  // test goes on.
  explicit OtherHolder(const std::string& path) {
    int ready[2], done[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(done), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(done[1]);
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      struct ::flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &l) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // Blocks until the parent closes its write end and read returns 0. That works because the
      // child has closed its own copy of that end; otherwise it would wait on itself.
      char c;
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    // Starts as 'n', so a child that dies before it reports fails the check.
    char ok = 'n';
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
    done_ = done[1];
  }
  // Waits for the child to exit, which drops its lock, so the file is free once the destructor
  // returns.
  ~OtherHolder() {
    ::close(done_);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
};

TEST(NetworkLockTest, TheLeaseIsAnotherProcesssRecordLock) {
  testing::TempDir dir;
  const std::string lease = dir.Join("lease.lock");
  EXPECT_FALSE(removalLeaseHeld(lease)) << "no file, no lease";
  {
    base::UniqueFd own(::open(lease.c_str(), O_RDWR | O_CREAT, 0600));
    struct ::flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(own.get(), F_SETLK, &l), 0);
    EXPECT_FALSE(LeaseHeldByOther(own.get())) << "this process's own lock";
  }
  // The block above has closed its descriptor and so released this process's record lock. If it
  // were still held, the child's non-blocking request would fail.
  OtherHolder other(lease);
  EXPECT_TRUE(removalLeaseHeld(lease));

  // The save is skipped while the lease is held, and when the role was told to stop.
  int saves = 0;
  auto save = [&](int (*)()) {
    ++saves;
    return 0;
  };
  // A save skipped because of the lease is no error; the counter shows that the callback did not
  // run.
  EXPECT_FALSE(guardedSave(lease, dir.Join("save.lock"), save));
  EXPECT_EQ(saves, 0);
}

TEST(NetworkLockTest, GuardedSaveHoldsTheSaveLockShared) {
  testing::TempDir dir;
  const std::string saves_path = dir.Join("save.lock");
  saveCancelled = false;
  bool held_during = false;
  EXPECT_FALSE(guardedSave(dir.Join("absent.lock"), saves_path, [&](int (*may)()) {
    // The save lock is taken with flock, which belongs to the open file and not to the process, so
    // a probe from this same process can see it.
    held_during = SaveLockHeld(saves_path);
    EXPECT_EQ(may(), 1) << "no guard outside network-enable";
    return 0;
  }));
  EXPECT_TRUE(held_during);
  EXPECT_FALSE(SaveLockHeld(saves_path));
  struct ::stat st {};
  ASSERT_EQ(::stat(saves_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(guardedSave(dir.Join("absent.lock"), saves_path, [](int (*)()) { return 3; }).Message(),
            "native_access_unavailable");
  saveCancelled = true;
  int saves = 0;
  EXPECT_FALSE(guardedSave(dir.Join("absent.lock"), saves_path, [&](int (*)()) { return ++saves, 0; }));
  EXPECT_EQ(saves, 0);
  saveCancelled = false;
  // The callback would succeed, so the error can come only from the lock, which cannot be opened
  // for writing on a directory.
  EXPECT_TRUE(guardedSave(dir.Join("absent.lock"), dir.path(), [](int (*)()) { return 0; })) << "a directory";
}

// Whether thread tid of this process is blocked in poll.
bool InPoll(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;  // the file reads "running" while the thread is in no system call
  if (!(f >> nr)) return false;
#ifdef SYS_poll
  if (nr == SYS_poll) return true;
#endif
  return nr == SYS_ppoll;
}

TEST(NetworkLockTest, WaitingForSaves) {
  testing::TempDir dir;
  const std::string path = dir.Join("save.lock");
  // Also creates the lock file, which the open below relies on as it does not pass O_CREAT.
  auto [waited, err] = WaitForNetworkSaves({}, path);
  EXPECT_FALSE(waited);
  EXPECT_FALSE(err);

  // A save's shared lock through another open file. It ends only once the wait has found it and
  // sleeps between tries, however late this thread gets to run.
  base::UniqueFd save(::open(path.c_str(), O_RDWR));
  ASSERT_EQ(::flock(save.get(), LOCK_SH), 0);
  // Taken here because the lambda runs on another thread, where gettid would name the wrong one.
  const pid_t waiter = ::gettid();
  std::jthread ends([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!InPoll(waiter) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ::flock(save.get(), LOCK_UN);
  });
  std::tie(waited, err) = WaitForNetworkSaves({}, path);
  EXPECT_TRUE(waited);
  EXPECT_FALSE(err);
  // The thread unlocks through the same descriptor, so it has to be finished before the lock is
  // taken again.
  ends.join();

  ASSERT_EQ(::flock(save.get(), LOCK_SH), 0);
  // Nobody releases the lock this time, so only the 120 ms deadline can end the wait.
  auto [ctx, cancel] = base::WithDeadline({}, base::SystemClock(), base::SystemClock().Monotonic() + 120ms);
  std::tie(waited, err) = WaitForNetworkSaves(ctx, path);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(base::Is(err, base::DeadlineExceeded())) << err.Message();

  std::tie(waited, err) = WaitForNetworkSaves({}, dir.path());
  EXPECT_FALSE(waited);
  EXPECT_TRUE(err) << "a lock that cannot be opened is an error, never success";
}

TEST(NetworkWatchdogTest, DeadlineSettleAndStop) {
  struct Case {
    const char* name;
    bool cancel;
    std::chrono::milliseconds deadline;
    bool stop_first;
    bool fires;
  };
  const Case cases[] = {
      {"deadline", false, 100ms, false, true},
      {"settle after cancellation", true, 10s, false, true},
      {"stopped", true, 10s, true, false},
  };
  for (const Case& c : cases) {
    Latch cancelled;
    std::atomic<int> exits{0};
    const auto start = std::chrono::steady_clock::now();
    auto stop = saveWatchdog(cancelled, 150ms, c.deadline, [&] { ++exits; });
    if (c.stop_first) stop();
    if (c.cancel) cancelled.Close();
    // For the stopped case, 400 ms is well past the 150 ms settle time, so an exit that still came
    // would be counted.
    const auto wait = c.fires ? 60s : 400ms;
    while (exits == 0 && std::chrono::steady_clock::now() - start < wait) std::this_thread::sleep_for(5ms);
    // Stops after the exit may already have run, then once more, as the contract allows repeated
    // calls.
    stop();
    stop();
    EXPECT_EQ(exits, c.fires ? 1 : 0) << c.name;
    if (c.fires) {
      // 100 ms is the shorter of the two delays that can fire here, the other being the 150 ms
      // settle time.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavmin::macos::helper
