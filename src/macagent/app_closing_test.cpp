/*
 * Drives reconcileApps pass by pass with a fake clock and checks which notices and signals come
 * out. The Closing fixture holds the state that lasts between passes and hands its callbacks in
 * through appPass; ScriptedApps answers as the provider and records signals. A test changes the
 * fixture's fields between passes to play a relaunch, a lock or a failure. The last test checks
 * the notice command's arguments without running it.
 */
#include "macagent/app_closing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_clock.h"

namespace tavmin::macagent {
namespace {

using namespace std::chrono_literals;
using applications::App;

constexpr const char* kFoo = "com.example.foo";

App Foo(int64_t pid = 4242, std::string token = "100:1", std::string id = kFoo) {
  return App{"macos", std::move(id), "Foo", pid, std::move(token), true, false};
}

// One blocked rule per identifier, with application_id and category left empty so that native_id
// is what can match.
wire::DesiredState Blocking(const std::vector<std::string>& ids) {
  wire::DesiredState d;
  d.state_id = "0190a000-0000-7000-8000-000000000001";
  for (size_t i = 0; i < ids.size(); ++i) {
    d.application_rules.account.push_back(wire::AppRule{.id = "0190a000-0000-7000-8000-00000000010" + std::to_string(i),
                                                        .application_id = std::nullopt,
                                                        .category = std::nullopt,
                                                        .mode = "blocked",
                                                        .native_id = ids[i],
                                                        .platform = "macos"});
  }
  return d;
}

struct Signal {
  int64_t pid;
  std::string token;
  bool force;
  friend bool operator==(const Signal&, const Signal&) = default;
};

class ScriptedApps final : public applications::Provider {
 public:
  base::Result<App> Foreground(const base::Context&) override { return front; }
  // Records the attempt before it returns quit_error, so signals counts failed attempts too.
  base::Error Quit(const base::Context&, const App& app, bool force) override {
    signals.push_back({app.PID, app.Token, force});
    return quit_error;
  }
  base::Result<App> front = Foo();
  base::Error quit_error;
  std::vector<Signal> signals;
};

// One host's application state with a clock, a scripted provider and a notice that records.
class Closing : public ::testing::Test {
 protected:
  // The callbacks read the fixture's members when they are called, so a later change to
  // foreground_ or to an error takes effect at the next pass.
  Closing() {
    pass_.apps = &apps_;
    pass_.notice = [this](const base::Context&, std::string_view name) -> base::Error {
      notices_.emplace_back(name);
      return notice_error_;
    };
    pass_.now = [this] { return clock_.Now(); };
    pass_.foreground = [this] { return foreground_; };
    pass_.selected = [this](const base::Context&) { return selected_error_; };
  }

  base::Error Pass() { return reconcileApps(base::Context::Background(), &policy_, pass_, closing_, evidence_); }
  // One pass a second for n seconds; the last pass's error.
  base::Error Run(int seconds) {
    base::Error last;
    for (int i = 0; i < seconds; ++i) {
      // The clock moves before the pass: after a Pass at 0 s, Run(9) makes passes at 1 to 9 s.
      // Errors of earlier passes are overwritten by the later ones.
      clock_.Advance(1s);
      last = Pass();
    }
    return last;
  }

  testing::FakeClock clock_;
  ScriptedApps apps_;
  appPass pass_;
  appClosing closing_;
  base::Time evidence_;
  wire::DesiredState policy_ = Blocking({kFoo});
  std::vector<std::string> notices_;
  base::Error notice_error_;
  base::Error selected_error_;
  bool foreground_ = true;
};

TEST_F(Closing, NoticeThenTerminateAtTenSecondsThenKillTwoSecondsLater) {
  ASSERT_FALSE(Pass());
  EXPECT_EQ(notices_, std::vector<std::string>{"Foo"});
  EXPECT_TRUE(evidence_.Equal(clock_.Now()));
  ASSERT_FALSE(Run(9));
  EXPECT_TRUE(apps_.signals.empty());
  EXPECT_EQ(notices_.size(), 1u);
  ASSERT_FALSE(Run(1));  // 10 s after the notice
  EXPECT_EQ(apps_.signals, (std::vector<Signal>{{4242, "100:1", false}}));
  ASSERT_FALSE(Run(1));
  EXPECT_EQ(apps_.signals.size(), 1u);
  ASSERT_FALSE(Run(1));  // 2 s after the terminate signal
  EXPECT_EQ(apps_.signals, (std::vector<Signal>{{4242, "100:1", false}, {4242, "100:1", true}}));
  EXPECT_TRUE(closing_.empty());
}

TEST_F(Closing, PassesFarApartActAtTheFirstPassAfterEachDeadline) {
  ASSERT_FALSE(Pass());
  // 37 s is past both the 10 s and the 12 s mark, yet one signal goes out: the kill counts from
  // the terminate signal sent at 37 s. It is due at 39 s, so 1999 ms is too early and 1 ms more is
  // enough.
  clock_.Advance(37s);
  ASSERT_FALSE(Pass());
  ASSERT_EQ(apps_.signals.size(), 1u);
  clock_.Advance(1999ms);
  ASSERT_FALSE(Pass());
  ASSERT_EQ(apps_.signals.size(), 1u);
  clock_.Advance(1ms);
  ASSERT_FALSE(Pass());
  EXPECT_EQ(apps_.signals.size(), 2u);
}

TEST_F(Closing, AWallClockSetBackDoesNotHoldTheCloseUp) {
  ASSERT_FALSE(Pass());
  // The wall time jumps back an hour. If the deadline were compared by wall time, the ten passes
  // below would send nothing.
  clock_.SetWall(clock_.Now().Add(-1h));
  ASSERT_FALSE(Run(10));
  EXPECT_EQ(apps_.signals.size(), 1u);
}

TEST_F(Closing, UnblockedWithinTheTenSecondsSendsNothing) {
  ASSERT_FALSE(Pass());
  ASSERT_FALSE(Run(5));
  // The loop erases the entry at the next pass, before it looks at the deadline.
  policy_ = Blocking({"com.example.other"});
  ASSERT_FALSE(Run(1));
  EXPECT_TRUE(closing_.empty());
  ASSERT_FALSE(Run(20));
  EXPECT_TRUE(apps_.signals.empty());
}

TEST_F(Closing, ALockedSessionWaitsAndTheSignalFollowsTheUnlock) {
  ASSERT_FALSE(Pass());
  ASSERT_FALSE(Run(5));
  // The deadline at 10 s passes while the session is locked. Passes return before they touch
  // closing, and the first one after the unlock, at 66 s, sends the terminate signal without a
  // second notice.
  foreground_ = false;
  ASSERT_FALSE(Run(60));
  EXPECT_TRUE(apps_.signals.empty());
  EXPECT_EQ(closing_.size(), 1u);
  foreground_ = true;
  ASSERT_FALSE(Run(1));
  EXPECT_EQ(apps_.signals, (std::vector<Signal>{{4242, "100:1", false}}));
  EXPECT_EQ(notices_.size(), 1u);
}

TEST_F(Closing, TheUserQuitsFirst) {
  ASSERT_FALSE(Pass());
  // Another app in front doesn't remove the pending entry; the attempt at 10 s does, because
  // ErrProtected drops it.
  apps_.front = App{"macos", "com.example.editor", "Editor", 77, "5:5", true, false};
  apps_.quit_error = applications::ErrProtected;  // no matching process any more
  EXPECT_EQ(Run(10).Message(), "application_process_protected");
  EXPECT_TRUE(closing_.empty());
  EXPECT_FALSE(Run(5));
  EXPECT_EQ(apps_.signals.size(), 1u);
}

TEST_F(Closing, AFailedSignalIsTriedAgainAtTheNextPass) {
  ASSERT_FALSE(Pass());
  apps_.quit_error = applications::ErrUnavailable;
  EXPECT_EQ(Run(10).Message(), "application_observation_unavailable");
  EXPECT_EQ(Run(1).Message(), "application_observation_unavailable");
  apps_.quit_error = {};
  // The attempts at 10 and 11 s failed, so quitAt is still zero and this one, at 12 s, is again a
  // terminate signal.
  EXPECT_FALSE(Run(1));
  EXPECT_EQ(apps_.signals, (std::vector<Signal>{{4242, "100:1", false}, {4242, "100:1", false}, {4242, "100:1", false}}));
  // The kill signal counts from the terminate signal that went out.
  apps_.quit_error = applications::ErrUnavailable;
  // The pass at 13 s does nothing and the kill is tried at 14 s. It fails with an error other than
  // ErrProtected, so the entry stays.
  EXPECT_EQ(Run(2).Message(), "application_observation_unavailable");
  EXPECT_EQ(closing_.size(), 1u);
  EXPECT_TRUE(apps_.signals.back().force);
}

TEST_F(Closing, ARelaunchOnTheSamePidIsNoticedAfresh) {
  ASSERT_FALSE(Pass());
  ASSERT_FALSE(Run(8));
  // The new token is seen at 9 s, so the second notice sets a deadline at 19 s in place of the one
  // at 10 s: passes up to 18 s send nothing.
  apps_.front = Foo(4242, "200:9");
  ASSERT_FALSE(Run(1));
  EXPECT_EQ(notices_.size(), 2u);
  ASSERT_EQ(closing_.size(), 1u);
  EXPECT_EQ(closing_.begin()->first.Token, "200:9");
  ASSERT_FALSE(Run(9));
  EXPECT_TRUE(apps_.signals.empty());  // the old launch's deadline went with it
  ASSERT_FALSE(Run(1));
  EXPECT_EQ(apps_.signals, (std::vector<Signal>{{4242, "200:9", false}}));
}

TEST_F(Closing, AFailedNoticeIsRetriedAndNothingIsClosed) {
  notice_error_ = ErrNoticeUnavailable;
  // A failed notice leaves no entry in closing, so each pass makes a new attempt and no deadline
  // begins.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Run(1).Message(), "application_notice_unavailable");
  EXPECT_EQ(notices_.size(), 30u);
  EXPECT_TRUE(closing_.empty());
  EXPECT_TRUE(apps_.signals.empty());

  pass_.notice = nullptr;
  EXPECT_EQ(Run(1).Message(), "application_notice_unavailable");
}

TEST_F(Closing, AtMostOneHundredTwentyEightPendingCloses) {
  std::vector<std::string> ids;
  for (int i = 0; i < 129; ++i) ids.push_back("com.example.app" + std::to_string(i));
  policy_ = Blocking(ids);
  for (int i = 0; i < 128; ++i) {
    apps_.front = Foo(1000 + i, "1:1", ids[i]);
    ASSERT_FALSE(Pass());
  }
  apps_.front = Foo(2000, "1:1", ids[128]);
  // With closing full the pass skips the notice and reports no error; the app waits for a slot.
  ASSERT_FALSE(Pass());
  EXPECT_EQ(notices_.size(), 128u);
  EXPECT_EQ(closing_.size(), 128u);
  // A slot frees once a close ends.
  apps_.quit_error = applications::ErrProtected;
  clock_.Advance(10s);
  // The foreground step still sees 128 entries before the loop clears them, so the waiting app
  // gets its notice one pass later.
  EXPECT_EQ(Pass().Message(), "application_process_protected");
  EXPECT_TRUE(closing_.empty());
  ASSERT_FALSE(Pass());
  EXPECT_EQ(notices_.size(), 129u);
}

TEST_F(Closing, WhatIsNeverNoticed) {
  // Blocked but not safe.
  apps_.front = App{"macos", kFoo, "Foo", 4242, "1:1", false, false};
  EXPECT_EQ(Pass().Message(), "application_observation_unavailable");
  // No identifier.
  apps_.front = App{"macos", "", "Foo", 4242, "1:1", true, false};
  EXPECT_FALSE(Pass());
  // The read failed: no evidence of it.
  apps_.front = applications::ErrUnavailable.error();
  const base::Time before = evidence_;
  // The clock moves so that an evidence_ set by the failed read would differ from before.
  clock_.Advance(1s);
  EXPECT_EQ(Pass().Message(), "application_observation_unavailable");
  EXPECT_TRUE(evidence_.Equal(before));
  EXPECT_TRUE(notices_.empty());

  // Without a provider or without a policy nothing is read.
  apps_.front = Foo();
  pass_.apps = nullptr;
  EXPECT_FALSE(Pass());
  pass_.apps = &apps_;
  EXPECT_FALSE(reconcileApps(base::Context::Background(), nullptr, pass_, closing_, evidence_));
  foreground_ = false;
  EXPECT_FALSE(Pass());
  EXPECT_TRUE(notices_.empty());
}

TEST_F(Closing, AnAccountThatNoLongerChecksOutStopsEveryClose) {
  ASSERT_FALSE(Pass());
  selected_error_ = failure::Code("macos_identity_changed");
  // Before 10 s nothing is due and selected isn't called; from then on each pass ends with its
  // error before Quit. The entry survives, so the pass at 16 s sends the signal.
  EXPECT_EQ(Run(15).Message(), "macos_identity_changed");
  EXPECT_TRUE(apps_.signals.empty());
  selected_error_ = {};
  EXPECT_FALSE(Run(1));
  EXPECT_EQ(apps_.signals.size(), 1u);
}

TEST(ApplicationNotice, TheNameTravelsOnlyAsTheScriptsArgument) {
  // The quotes and ampersands would end the string literal and add code if the name were pasted
  // into the script.
  const std::string name = "Evil\" & (do shell script \"id\") & \"";
  const noticeCommand c = applicationNoticeCommand(4501, name);
  // Covers the indexed reads below; the exact count is checked at the end.
  ASSERT_GE(c.args.size(), 12u);
  EXPECT_TRUE(c.path.ends_with("/bin/launchctl"));
  EXPECT_EQ(c.args[0], "asuser");
  EXPECT_EQ(c.args[1], "4501");
  EXPECT_TRUE(c.args[2].ends_with("/usr/bin/sudo"));
  EXPECT_EQ(std::vector<std::string>(c.args.begin() + 3, c.args.begin() + 7),
            (std::vector<std::string>{"-n", "-u", "#4501", "--"}));
  EXPECT_TRUE(c.args[7].ends_with("/usr/bin/osascript"));
  EXPECT_EQ(c.args[8], "-e");
  EXPECT_EQ(c.args[9],
            "on run argv\n"
            "display notification ((item 1 of argv) & \" is blocked. Closing in 10 seconds. Save your work.\") "
            "with title \"Tavmin\"\n"
            "end run");
  EXPECT_EQ(c.args[10], "--");
  EXPECT_EQ(c.args[11], name);
  EXPECT_EQ(c.args.size(), 12u);
}

}  // namespace
}  // namespace tavmin::macagent
