/*
 * Drives a setupFeed through session reports, daemon answers and dialog results and checks the
 * view that comes out. The explaining tasks are queued in the fixture and run when a test says so,
 * which lets a test choose when a dialog fails. The watch runs on a real thread but sleeps on a
 * fake clock, and Round steps it one interval at a time. A test makes the feed with Make before
 * anything else, and TearDown stops the watch thread before the feed goes away.
 */
#include "desktop/shell/setup_feed.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/routes.h"
#include "testing/fake_clock.h"

namespace tavmin::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace dk = sim::deskshell;
namespace fr = firstrun;

// The 5 nanoseconds show whether the instant keeps its full precision when formatted.
const base::Time kRemoved = base::Time::Unix(1'780'000'000, 5);

// selected and group are filled in so that a comparison tells a view that kept the session's
// fields from one built afresh.
fr::Snapshot raw(std::string state, std::string code = {}) {
  fr::Snapshot s;
  s.state = std::move(state);
  s.code = std::move(code);
  s.selected = "ann";
  s.group = "Family";
  return s;
}

// The defaults describe a computer that is set up, with nothing to recover and no removal, which
// turns an intro into "active" once the watch has asked.
PairingState answered(bool needs_setup = false, std::string recovery = {}, base::Time removed = {},
                      bool sign_out = false) {
  PairingState p;
  p.answered = true;
  p.needs_setup = needs_setup;
  p.recovery = std::move(recovery);
  p.removed_at = removed;
  p.sign_out_to_finish = sign_out;
  return p;
}

// A feed whose explaining tasks wait for the test to run them, and whose watch runs on a fake clock.
class SetupFeedTest : public ::testing::Test {
 protected:
  // The notice is granted for kRemoved alone, so a feed passing on another instant would show
  // none.
  void Make(std::function<base::Error()> explain, bool shown = true) {
    feed_.emplace([this, shown](const base::Time& t) { return shown && t.Equal(kRemoved); }, std::move(explain),
                  [this](std::function<void()> task) { tasks_.push_back(std::move(task)); });
  }
  void Explained() {
    for (auto& task : tasks_) task();
    tasks_.clear();
  }
  // Runs one round of the watch with the daemon answering state.
  void Round(PairingState state) {
    {
      std::lock_guard lock(mu_);
      answer_ = std::move(state);
    }
    // The thread is started by the first round and serves the later ones.
    if (!watch_.joinable()) {
      watch_ = std::jthread([this](std::stop_token) {
        feed_->watchSignOut(watching_, [this](const base::Context&) {
          std::lock_guard lock(mu_);
          ++asked_;
          return answer_;
        }, kSetupWatchInterval, clock_);
      });
    }
    // Waits until the watch is asleep; advancing the clock earlier would move it before the sleep
    // began and the round would not happen.
    clock_.AwaitTimers(1);
    clock_.Advance(kSetupWatchInterval);
    // The round is over once the watch sleeps again.
    clock_.AwaitTimers(1);
  }
  // The context must be cancelled before the join, because nothing advances the fake clock any
  // more and the watch would sleep on. Tasks still queued are run last.
  void TearDown() override {
    stop_watching_();
    if (watch_.joinable()) watch_.join();
    Explained();
  }

  testing::FakeClock clock_;
  std::optional<setupFeed> feed_;
  std::vector<std::function<void()>> tasks_;
  std::mutex mu_;
  PairingState answer_;
  int asked_ = 0;
  std::pair<base::Context, base::CancelFunc> watch_ctx_ = base::WithCancel(base::Context::Background());
  // A copy of the context, which has to be set again when watch_ctx_ is replaced. stop_watching_
  // is a reference and follows by itself.
  base::Context watching_ = watch_ctx_.first;
  base::CancelFunc& stop_watching_ = watch_ctx_.second;
  // Declared last and so destroyed first: its destructor joins the thread while the members that
  // thread uses still exist.
  std::jthread watch_;
};

// Each row settles the feed, reports one session view, runs the queued dialog and then plays the
// watch's rounds. The rounds come last, so their answers replace what settling stored.
TEST_F(SetupFeedTest, ViewTable) {
  struct row {
    std::string name;
    fr::Snapshot raw;
    std::function<base::Error()> explain;  // empty: no dialog
    std::vector<PairingState> rounds;     // the watch's answers, in order
    PairingState settled;
    fr::Snapshot want;
  };
  const auto fine = [] { return base::Error(); };
  const auto broken = [] { return base::New("dialog unavailable"); };
  fr::Snapshot fresh_intro = fr::Snapshot{.state = "intro"};
  fr::Snapshot cancelled = raw("intro", "authorization_cancelled");
  fr::Snapshot removed_intro = fr::Snapshot{.state = "intro", .removed_at = kRemoved.UTC().Format()};
  // Ties the instant to its written form, which a row below repeats as a literal.
  EXPECT_EQ(removed_intro.removed_at, "2026-05-28T20:26:40.000000005Z");

  const std::vector<row> rows = {
      {"explained cancellation is hidden", cancelled, fine, {}, answered(true), raw("intro")},
      {"cancellation without a dialog is shown", cancelled, nullptr, {}, answered(true), cancelled},
      {"failed dialog shows the code", cancelled, broken, {}, answered(true), cancelled},
      {"a cancellation code in error stays", raw("error", "authorization_cancelled"), fine, {}, answered(),
       raw("error", "authorization_cancelled")},
      {"paired intro reads active", raw("intro"), fine, {answered(false)}, answered(true),
       [] {
         fr::Snapshot s = raw("active");
         return s;
       }()},
      {"intro of a computer needing setup", raw("intro"), fine, {answered(true)}, answered(true), raw("intro")},
      {"sign out to finish", raw("active"), fine, {answered(false, "", {}, true)}, answered(),
       [] {
         fr::Snapshot s = raw("active");
         s.sign_out_to_finish = true;
         return s;
       }()},
      {"active undone by a removal", raw("active"), fine, {answered(false, "", kRemoved)}, answered(),
       removed_intro},
      {"active undone by a recovery code", raw("active"), fine, {answered(false, "enrollment_revoked")}, answered(),
       fr::Snapshot{.state = "intro", .recovery_code = "enrollment_revoked"}},
      {"recovery code in error", raw("error", "setup_stopped"), fine, {}, answered(true, "state_unavailable"),
       [] {
         fr::Snapshot s = raw("error", "setup_stopped");
         s.recovery_code = "state_unavailable";
         return s;
       }()},
      {"no recovery code while waiting", raw("waiting"), fine, {}, answered(true, "state_unavailable"),
       raw("waiting")},
      {"removal shown in intro", raw("intro"), fine, {}, answered(true, "", kRemoved),
       [] {
         fr::Snapshot s = raw("intro");
         s.removed_at = "2026-05-28T20:26:40.000000005Z";
         return s;
       }()},
      {"fresh intro stays fresh", fresh_intro, fine, {}, answered(true), fresh_intro},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Make(r.explain);
    feed_->settle(r.settled);
    feed_->observe(r.raw);
    Explained();
    for (const PairingState& p : r.rounds) Round(p);
    EXPECT_EQ(feed_->view(), r.want);
    // The watch must be stopped before Make replaces the feed it is using. The next row then needs
    // a new context, since the cancelled one would end its watch at once.
    TearDown();
    watch_ctx_ = base::WithCancel(base::Context::Background());
    watching_ = watch_ctx_.first;
  }
}

// The removal itself is still reported by removedAt; what is withheld is the notice, in both the
// view and removalShown.
TEST_F(SetupFeedTest, ARemovalNoticeOfAnotherWindowIsNotShown) {
  Make(nullptr, /*shown=*/false);
  feed_->settle(answered(true, "", kRemoved));
  feed_->observe(raw("intro"));
  EXPECT_EQ(feed_->view().removed_at, "");
  EXPECT_EQ(feed_->removedAt(), kRemoved);
  EXPECT_FALSE(feed_->removalShown());
}

TEST_F(SetupFeedTest, TheWatchAsksOnlyInIntroAndActive) {
  Make(nullptr);
  feed_->settle(answered(true));
  feed_->observe(raw("waiting"));
  // The watch wakes up but skips the question, so the answer prepared here is not fetched.
  Round(answered(false));
  EXPECT_EQ(asked_, 0);
  feed_->observe(raw("intro"));
  Round(answered(false));
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(feed_->view().state, "active");
  // An unanswered round changes nothing.
  Round(PairingState{});
  EXPECT_EQ(feed_->view().state, "active");
  // A new state forgets that a finished setup was undone.
  feed_->observe(raw("active"));
  Round(answered(false, "", kRemoved));
  EXPECT_EQ(feed_->view().state, "intro");
  // Passing through another state clears the undoing found above. Reporting "active" twice in a
  // row would not, and the view would stay at the intro.
  feed_->observe(raw("authorizing"));
  feed_->observe(raw("active"));
  EXPECT_EQ(feed_->view().state, "active");
}

TEST_F(SetupFeedTest, PagesSeeNothingUntilThePairingStateIsKnown) {
  dk::Platform platform;
  dk::WindowOptions o;
  o.page = "/first-run";
  o.show = false;
  auto window = platform.NewWindow(o);
  Make([] { return base::Error(); });
  // Reported before the pairing state is known, so the view is stored and not sent.
  feed_->observe(raw("intro"));
  feed_->pages().emitTo(platform, std::string(kSetupEvent));
  dk::Request req;
  req.method = "POST";
  req.path = "/api/setup/subscribe";
  req.page = window->WebPage();
  EXPECT_EQ(feed_->subscribe(req).status, 204);
  feed_->observe(raw("authorizing"));
  EXPECT_TRUE(window->WebPage()->Sent().empty());
  // A body is refused whether the state is known or not.
  dk::Request with_body = req;
  with_body.body = "{}";
  with_body.content_length = 2;
  EXPECT_EQ(feed_->subscribe(with_body).status, 400);

  feed_->settle(answered(true));
  // Settling sends one view, the latest: "authorizing", not the intro reported first.
  ASSERT_EQ(window->WebPage()->Sent().size(), 1u);
  EXPECT_EQ(window->WebPage()->Sent()[0].json,
            R"({"state":"authorizing","selected":"ann","group":"Family","offline":false,"connected":false})");
  // Once the state is known, subscribing sends the current view to the page that asked, which
  // makes the second message.
  EXPECT_EQ(feed_->subscribe(req).status, 204);
  EXPECT_EQ(window->WebPage()->Sent().size(), 2u);
}

TEST_F(SetupFeedTest, AFailedDialogOfAnEarlierCancellationIsIgnored) {
  int calls = 0;
  // The first dialog fails and the second succeeds. The first task carries count 1 while the feed
  // already stands at 2, so its failure is dropped.
  Make([&] { return ++calls == 1 ? base::New("dialog unavailable") : base::Error(); });
  feed_->settle(answered(true));
  feed_->observe(raw("intro", "authorization_cancelled"));
  // Leaves the cancelled code for a moment; without this the second report would count as a repeat
  // and queue no dialog.
  feed_->observe(raw("authorizing"));
  feed_->observe(raw("intro", "authorization_cancelled"));
  // The first dialog fails once a later cancellation is being explained: that one counts.
  ASSERT_EQ(tasks_.size(), 2u);
  Explained();
  EXPECT_EQ(calls, 2);
  // The code stays hidden, because the cancellation now on view was explained.
  EXPECT_EQ(feed_->view().code, "");
}

}  // namespace
}  // namespace tavmin::desktop::shell
