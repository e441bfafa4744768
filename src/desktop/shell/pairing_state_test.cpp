/*
 * Exercises the pairing question, the retry before setup, and the removal notices. The retry tests
 * run on a fake clock, so its time moves only when the test advances it. The daemon tests run a
 * status server on its own thread in a fake root and change its scripted answer between asks. The
 * removal tests set the configuration variables and look at the paths, files and modes that
 * result.
 */
#include "desktop/shell/pairing_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "localcontrol/server.h"
#include "macos/trust.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace tavmin::desktop::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ScopedEnv;

// Replaces the asked directory for one test.
class ScopedDirectory {
 public:
  // Keeps the function in place before replacing it, so nested scopes unwind in reverse order; the
  // first test puts a second replacement over its own first one.
  explicit ScopedDirectory(std::function<std::string()> directory) : old_(pairingStateDirectory) {
    pairingStateDirectory = std::move(directory);
  }
  ~ScopedDirectory() { pairingStateDirectory = old_; }

 private:
  std::function<std::string()> old_;
};

// A daemon that is not there: each ask fails at once, and the wait between the two is the clock's.
TEST(PairingStateTest, AnUnansweredStateIsAskedAgainAfterThreeSeconds) {
  testing::TempDir tmp;
  // Atomic because the asks run on another thread while the test reads the count; needed can be
  // plain, as it is read after the join.
  std::atomic<int> asks{0};
  ScopedDirectory dir([&] {
    ++asks;
    return tmp.path() + "/no-daemon";
  });
  testing::FakeClock clock;
  std::atomic<bool> done{false};
  bool needed = false;
  std::jthread asking([&] {
    needed = SetupNeeded({}, clock);
    done = true;
  });
  // The asking thread must have reached its wait first, or the count and the advance would race
  // with it.
  clock.AwaitTimers(1);
  EXPECT_EQ(asks, 1);
  // One millisecond short of the 3 s wait, and the next advance completes it, which pins the
  // length from both sides.
  clock.Advance(2999ms);
  EXPECT_FALSE(done);
  clock.Advance(1ms);
  asking.join();
  EXPECT_TRUE(needed);
  EXPECT_EQ(asks, 2);

  // The context ends during the wait: the first answer stands and nothing more is asked.
  asks = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  PairingState state;
  std::jthread confirming([&] { state = confirmedPairingState(ctx, pairingState, clock); });
  clock.AwaitTimers(1);
  // The clock stands still here, so only the cancelled context can end the wait and let the join
  // return.
  cancel();
  confirming.join();
  EXPECT_FALSE(state.answered);
  EXPECT_EQ(asks, 1);

  // No directory: nothing is asked at all.
  ScopedDirectory none([] { return std::string(); });
  EXPECT_FALSE(pairingStateWithin({}, 1s).answered);
}

TEST(PairingStateTest, AnAnsweredStateIsNotAskedAgain) {
  testing::FakeClock clock;
  int asks = 0;
  const PairingAsk answered = [&](const base::Context&) {
    ++asks;
    PairingState s;
    s.answered = true;
    return s;
  };
  // This clock is not advanced, so a wait after an answered ask would block the test.
  EXPECT_TRUE(confirmedPairingState({}, answered, clock).answered);
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// The installed daemon's status socket in a fake root, answering as a script says.
class PairingDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the status socket's folder is root's";
    const std::string state = root_.Path(macos::kInstalledStateDirectory);
    fs::create_directories(state);
    // create_directories leaves the mode to the umask, so 0700 is set outright.
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
    // The handler answers alike whoever asks and whatever is asked. It copies answer_ under mu_
    // because it can run while the test thread is in Answer.
    auto server = localcontrol::NewStatusServer(
        state, [this](const base::Context&, const localcontrol::Actor&, const localcontrol::Request&) {
          std::lock_guard lock(mu_);
          return answer_;
        });
    ASSERT_TRUE(server.ok()) << server.error().Message();
    server_ = std::move(*server);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    runner_ = std::jthread([this] { static_cast<void>(server_->Run(ctx_)); });
  }
  void TearDown() override {
    // The context is cancelled before the join so that Run can return, and the server is closed
    // only once its thread no longer uses it.
    cancel_();
    if (runner_.joinable()) runner_.join();
    if (server_) server_->Close();
  }
  // Takes effect from the next request, since the handler reads answer_ anew on each call.
  void Answer(std::string status, std::string code, std::string data) {
    std::lock_guard lock(mu_);
    answer_.status = std::move(status);
    answer_.code = std::move(code);
    answer_.data.text = std::move(data);
  }

  // Members are destroyed in reverse order, so the fake root outlives the server whose folder lies
  // in it.
  testing::FakeRoot root_;
  std::unique_ptr<localcontrol::Server> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread runner_;
  std::mutex mu_;
  localcontrol::Response answer_;
};

TEST_F(PairingDaemonTest, OnlyTheRecoveryCodesTheApplicationActsOnAreKept) {
  struct Case {
    std::string code;
    std::string kept;
  };
  // The last three rows are a code outside the list, a listed one in capitals, which shows that
  // the match is exact, and no code at all.
  const std::vector<Case> cases = {
      {"state_unavailable", "state_unavailable"},
      {"enrollment_revoked", "enrollment_revoked"},
      {"agent_state_regression", "agent_state_regression"},
      {"controller_recovery_required", "controller_recovery_required"},
      {"native_release_unverified", "native_release_unverified"},
      {"status_only", ""},
      {"STATE_UNAVAILABLE", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Answer("completed", c.code, "");
    const PairingState s = pairingState({});
    EXPECT_TRUE(s.answered) << c.code;
    EXPECT_EQ(s.recovery, c.kept) << c.code;
  }
  // A failed status leaves the state unanswered and without a recovery code, even though this code
  // is on the kept list.
  Answer("failed", "state_unavailable", "");
  EXPECT_FALSE(pairingState({}).answered);
  EXPECT_TRUE(pairingState({}).recovery.empty());
}

TEST_F(PairingDaemonTest, SetupIsNeededForEveryReasonTheStateGives) {
  struct Case {
    std::string code;
    std::string data;
    bool needed;
  };
  // The first three rows show that the other flags, and a code that gets cleared, do not call for
  // setup. The last three give one reason each, so every one is seen to be enough by itself.
  const std::vector<Case> cases = {
      {"", R"({})", false},
      {"", R"({"sign_out_to_finish":true,"recovery_locks":true,"update_required":true})", false},
      {"status_only", R"({})", false},
      {"", R"({"needs_setup":true})", true},
      {"enrollment_revoked", R"({})", true},
      {"", R"({"removed_at":"2025-01-02T03:04:05Z"})", true},
  };
  for (const Case& c : cases) {
    Answer("completed", c.code, c.data);
    // This runs on the system clock but costs no 3 s wait, because the daemon answers the first
    // ask.
    EXPECT_EQ(SetupNeeded({}), c.needed) << c.code << " " << c.data;
  }
  // The last row's answer is still in place, so its removal instant can be read here.
  const PairingState s = pairingStateWithin({}, 5s);
  EXPECT_TRUE(s.removed_at.Equal(*base::Time::Parse("2025-01-02T03:04:05Z")));
}

TEST(RemovalNoticeTest, TheNameIsTheRemovalInstantInUTC) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  ScopedEnv home("HOME", "/home/u");
  const base::Time east = *base::Time::Parse("2025-01-02T05:04:05+02:00");
  EXPECT_EQ(removalNoticePath(east), "/cfg/Tavmin/removal-notices/20250102T030405.000000000Z");
  // Across midnight and the year, with nanoseconds.
  const base::Time west = *base::Time::Parse("2024-12-31T23:30:00.000000007-01:00");
  EXPECT_EQ(removalNoticePath(west), "/cfg/Tavmin/removal-notices/20250101T003000.000000007Z");

  EXPECT_EQ(removalNoticePath(base::Time()), "");
  EXPECT_FALSE(pendingRemovalNotice(removalNoticePath(base::Time())));

  {
    // A relative value is passed over in favour of HOME; once HOME is unset too, no folder is left
    // and the path is empty.
    ScopedEnv relative("XDG_CONFIG_HOME", "cfg");
    EXPECT_EQ(removalNoticePath(east), "/home/u/.config/Tavmin/removal-notices/20250102T030405.000000000Z");
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(removalNoticePath(east), "");
  }
}

TEST(RemovalNoticeTest, ANoticeIsClaimedOnceAndALinkCountsAsThere) {
  testing::TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path() + "/config");
  const base::Time removed = *base::Time::Parse("2025-01-02T03:04:05Z");
  const std::string path = removalNoticePath(removed);
  // The folders do not exist yet either; lstat gives ENOENT for a missing parent as well, so the
  // notice is pending.
  EXPECT_TRUE(pendingRemovalNotice(path));
  EXPECT_TRUE(claimRemovalNotice(path));
  EXPECT_FALSE(pendingRemovalNotice(path));
  EXPECT_FALSE(claimRemovalNotice(path));
  struct ::stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can only take bits away from the requested modes, and common ones such as 022 or 077
  // leave 0600 and 0700 whole.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  for (const std::string& dir : {tmp.path() + "/config", tmp.path() + "/config/Tavmin",
                                tmp.path() + "/config/Tavmin/removal-notices"}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }

  // A dangling link where a notice would be: not pending, and nothing is created through it.
  const std::string other = removalNoticePath(removed.Add(1s));
  ASSERT_EQ(::symlink((tmp.path() + "/elsewhere").c_str(), other.c_str()), 0);
  EXPECT_FALSE(pendingRemovalNotice(other));
  // With O_CREAT, O_EXCL fails on a link at the end of the path even when its target is missing.
  EXPECT_FALSE(claimRemovalNotice(other));
  EXPECT_FALSE(fs::exists(tmp.path() + "/elsewhere"));

  EXPECT_FALSE(claimRemovalNotice(""));
  // A folder that cannot be made: a file stands where it would go.
  testing::WriteFileOrDie(tmp.path() + "/blocked", "");
  // mkdir on the file itself gives EEXIST and is passed over; the folder below it then fails with
  // ENOTDIR, and the claim with it.
  EXPECT_FALSE(claimRemovalNotice(tmp.path() + "/blocked/Tavmin/removal-notices/x"));
}

TEST(RemovalNoticeTest, TheFirstWindowKeepsTheNoticeAndLaterOnesNeverSeeIt) {
  testing::TempDir tmp;
  ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path());
  const base::Time removed = *base::Time::Parse("2025-01-02T03:04:05.25Z");
  // Each call makes its own memory and stands for one window, while both use the same folder of
  // notice files.
  auto first = removalNotices();
  auto second = removalNotices();
  EXPECT_TRUE(first(removed));
  EXPECT_FALSE(second(removed));
  // This answer comes from memory: a fresh claim would now fail on the file that the first call
  // created.
  EXPECT_TRUE(first(removed));
  // The same instant written with another offset is the same removal.
  EXPECT_TRUE(first(removed.In(2 * 3600)));
  EXPECT_FALSE(second(removed.In(-5 * 3600)));
  EXPECT_FALSE(first(base::Time()));
  // A later removal is a new notice.
  EXPECT_TRUE(second(removed.Add(1h)));
  EXPECT_FALSE(first(removed.Add(1h)));
}

}  // namespace
}  // namespace tavmin::desktop::shell
