/*
 * Drives the desktop shell's surfaces (menu-bar item, flyout, session window, notice and grace
 * banners, reminders) on a simulated desk platform, and judges them by windows, log lines, posts
 * and acknowledgements. Most cases use Shell, which builds sessionSurfaces over fake dependencies
 * and feeds it statuses through update(); the last two use SessionRun, which binds the same
 * surfaces into a running RunSession. Window state is read on the platform's main thread, while
 * reminders finish on their own, so a case waits for the "Lock reminder delivered" line before it
 * looks at the result. The flyout and both banners are built hidden and appear once the script
 * reports their page ready.
 */
#include "desktop/shell/surfaces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/device_action.h"
#include "desktop/shell/routes.h"
#include "desktop/shell/session_shell.h"
#include "desktop/shell/session_status.h"
#include "desktop/shell/session_surfaces.h"
#include "desktop/shell/tray_glyph.h"
#include "testing/desk_script.h"
#include "testing/fake_clock.h"

namespace tavmin::desktop::shell {
namespace {

namespace dk = sim::deskshell;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::DeskScript;

// Log lines as the handler writes them.
struct Lines {
  // Guards lines: the surfaces may log from the main thread or from a reminder while the script
  // thread counts.
  std::mutex mu;
  std::vector<std::string> lines;

  // The handler captures this, so the Lines object has to outlive whatever logs through it. The
  // level is debug because the flyout's visible record, which one case counts, is written at that
  // level.
  logfmt::Logger logger(base::Clock& clock) {
    return logfmt::Logger(logfmt::Handler(
                              [this](std::string_view line) {
                                std::lock_guard lock(mu);
                                lines.emplace_back(line);
                                return base::Error();
                              },
                              logfmt::Level::kDebug),
                          clock);
  }
  // Lines holding every one of parts.
  std::vector<std::string> with(std::initializer_list<std::string_view> parts) {
    // Matching is by plain substring on the whole line, so a part such as "surface":"notice" with
    // its quotes pins one JSON field. Copies are returned so that the result stays valid after the
    // lock is dropped.
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // Starts true, so an empty parts list matches every line.
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  size_t count(std::initializer_list<std::string_view> parts) { return with(parts).size(); }
};

// The native notifier: records posts and withdrawals; a post can be held until released.
struct FakeNotifier {
  // Guards all the fields below; the condition variable shares it and serves both directions, a
  // held post announcing itself and Release letting it go on.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Notice> posted;
  std::vector<std::string> withdrawn;
  // While true, a post blocks after it has been recorded and before it returns its result.
  bool hold = false;
  // Posts currently inside the callback. Without a hold the wait returns at once and keeps the
  // lock, so the count is back down before anyone else can read it; AwaitHeld therefore sees a
  // positive value just for a post that is really held.
  int waiting = 0;
  // What a post returns; the default Error means success. It is read after the wait, so it decides
  // how a post ends, not whether it is recorded.
  base::Error fail;

  noticeNotifier notifier() {
    return {[this](const base::Context&, const Notice& n) {
              std::unique_lock lock(mu);
              // Recorded before the wait, so Posted() already counts a post that is still held.
              posted.push_back(n);
              ++waiting;
              cv.notify_all();
              // Looks at hold alone and not at the context, so cancelling a reminder does not free
              // a held post; Release has to.
              cv.wait(lock, [&] { return !hold; });
              --waiting;
              return fail;
            },
            [this](std::string_view id) {
              std::lock_guard lock(mu);
              withdrawn.emplace_back(id);
            }};
  }
  void Hold() {
    std::lock_guard lock(mu);
    hold = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Waits until a post is held.
  void AwaitHeld() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting > 0; });
  }
  size_t Posted() {
    std::lock_guard lock(mu);
    return posted.size();
  }
};

// A limited status counting down to a sign-out at deadline.
wire::SessionStatus lockStatus(std::string phase, std::string period, std::string deadline, bool canAsk = true) {
  wire::SessionStatus s;
  s.state = "limited";
  s.phase = std::move(phase);
  s.connected = true;
  // Zero is what makes the menu-bar title read "0 min" in the pipeline case.
  s.remaining_ms = 0;
  // The period is the identity of a warning: the acknowledgement queue carries this string, and a
  // changed period makes the surfaces compare the notice anew.
  s.warning_period = std::move(period);
  s.deadline = wire::StatusDeadline{"sign_out", std::move(deadline)};
  s.ask.allowed = canAsk;
  // A reason is set just for the refused form; with it the notice is expected to keep a single
  // action.
  if (!canAsk) s.ask.reason_code = "throttled";
  return s;
}

// Sets neither a deadline nor a warning period, so it holds no pending ending and closes whatever
// grace banner is up. The remaining time is 3,600,000 ms, which is 60 minutes.
wire::SessionStatus normalStatus() {
  wire::SessionStatus s;
  s.state = "limited";
  s.phase = "normal";
  s.connected = true;
  s.remaining_ms = 3'600'000;
  s.ask.allowed = true;
  return s;
}

// Two distinct period identities of 64 characters; the cases rely on their being different, not on
// their content.
const std::string kPeriodA(64, 'a');
const std::string kPeriodB(64, 'b');

// The shell around the surfaces: its lock and status, tasks, acknowledgement, timers on a fake
// clock, a fake notifier and the log.
struct Shell {
  dk::Platform platform;
  testing::FakeClock clock;
  // Lent to the surfaces together with startOver: neither a mutex nor an atomic can be copied, so
  // a case that changes startOver later changes what the surfaces see.
  std::mutex mu;
  wire::SessionStatus status = unknownStatus();
  std::atomic<bool> startOver{false};
  base::Context root;
  base::CancelFunc cancelRoot;
  std::optional<base::TaskGroup> tasks;
  // Receives the periods that ack sends; cases drain it with TryReceive, which returns empty
  // instead of blocking.
  ackQueue acks{kAckQueue};
  warningAck ack;
  Lines log;
  FakeNotifier notifier;
  // Guards timers, which keeps the handles of scheduled work for as long as the fixture lives.
  std::mutex timers_mu;
  std::vector<std::unique_ptr<base::Timer>> timers;
  std::atomic<bool> filter{false};
  std::vector<wire::SessionStatus> menus;  // main thread
  // Optional so that it can be built last, once its dependencies exist, and destroyed first by
  // hand in the destructor.
  std::optional<sessionSurfaces> s;

  explicit Shell(bool withNotifier = true) {
    // The root context has to exist before the task group is built on it and before it is handed
    // to the surfaces.
    std::tie(root, cancelRoot) = base::WithCancel(base::Context::Background());
    tasks.emplace(root);
    ack.sendTo(acks);
    surfaceDeps deps{
        .platform = platform,
        .clock = clock,
        .mu = mu,
        .status = status,
        .startOver = startOver,
        .root = root,
        .tasks = *tasks,
        .ack = ack,
        .later =
            [this](base::nanoseconds d, std::function<void()> fn) {
              // An expired timer does not run fn itself but posts it to the main thread, where
              // surface code belongs. That is why advance() follows the clock step with a round
              // trip to the main thread.
              auto t = clock.AfterFunc(d, [this, fn = std::move(fn)] { platform.Post(fn); });
              std::lock_guard lock(timers_mu);
              timers.push_back(std::move(t));
            },
        .inStatusZone = [](const wire::SessionStatus&, const base::Time& t) { return t.In(0); },
        .menuItems =
            [this](const wire::SessionStatus& st) {
              // Keeps the status the menu was built from, so a case can check both how often the
              // menu was built and with what.
              menus.push_back(st);
              dk::MenuItem item;
              item.label = "Open Tavmin…";
              return dk::Menu{item};
            },
        .websiteFilter = [this] { return filter.load(); },
        .notifier = withNotifier ? notifier.notifier() : noticeNotifier{},
        .logger = log.logger(clock),
        .flyoutLogger = log.logger(clock),
        .newNoticeWindow = nullptr,
        .newFlyout = nullptr,
    };
    s.emplace(std::move(deps));
  }
  // The order matters. Cancelling first tells running tasks to stop; Release then frees a post
  // that is still held, which cancellation alone would not do; the tasks go next, and the surfaces
  // they work on go last.
  ~Shell() {
    cancelRoot();
    notifier.Release();
    tasks.reset();
    s.reset();
  }

  // What the session shell's update does with one status, without the feeds and texts.
  void update(DeskScript& ds, const wire::SessionStatus& st, bool remind) {
    // The four steps run as one piece of main-thread work, so nothing else on that thread sees a
    // status half applied. ASSERT_FALSE checks that the returned Error is empty; on failure it
    // leaves update() but not the calling case.
    ASSERT_FALSE(ds.platform().RunOnMain([&] {
      // Has to come first: the request it returns says whether a closed banner is to be restored,
      // and it is also what startReminder works from.
      reminderRequest r = s->updateStatus(st, remind);
      s->renderNotice(r.restore);
      s->updateGraceBanner(st);
      // The flag marks grace, where a reminder is posted natively but opens no notice banner.
      s->startReminder(r, st.phase == "grace");
    }));
  }
  // Waits until fn has run. Called with an empty function it serves as a barrier for main-thread
  // work that was posted earlier.
  void onMain(const std::function<void()>& fn) { ASSERT_FALSE(platform.RunOnMain(fn)); }
  template <class T>
  T read(const std::function<T()>& fn) {
    // T needs a default constructor. If the main thread cannot run fn, the failure is recorded and
    // the default value is returned, which is why EXPECT is used here: ASSERT cannot leave a
    // function that returns a value.
    T out{};
    EXPECT_FALSE(platform.RunOnMain([&] { out = fn(); }));
    return out;
  }
  // Counts log lines and not posts, because a post is recorded on entry while this line appears
  // after the post has finished. A held reminder thus shows in Posted() but not here.
  size_t reminders() { return log.count({"Lock reminder delivered"}); }
  bool awaitReminders(DeskScript& ds, size_t n) {
    return ds.WaitFor([&] { return reminders() >= n; });
  }
  // The open notice banner, or null.
  std::shared_ptr<dk::Window> banner() {
    return read<std::shared_ptr<dk::Window>>([&]() -> std::shared_ptr<dk::Window> {
      // The surfaces may still hold a window that has been closed; a destroyed one is reported as
      // null, so cases can treat "closed" and "not built" alike.
      auto w = s->noticeWindow();
      return w && !w->IsDestroyed() ? w : nullptr;
    });
  }
  bool visible(const std::shared_ptr<dk::Window>& w) {
    // Accepts null and reports it as not visible; destroyed() below dereferences its argument and
    // needs a real window.
    return read<bool>([&] { return w && w->IsVisible(); });
  }
  bool destroyed(const std::shared_ptr<dk::Window>& w) {
    return read<bool>([&] { return w->IsDestroyed(); });
  }
  // Runs the timers due after d and waits until the main thread has run what they posted.
  void advance(base::nanoseconds d) {
    // Fires the due timers, whose callbacks merely post their work; the empty call after it
    // returns once that work is done.
    clock.Advance(d);
    onMain([] {});
  }
  // Starts the menu-bar item and clicks it: the flyout the click built, or null.
  std::shared_ptr<dk::Window> clickFlyout(DeskScript& ds) {
    // The flyout it returns is still hidden: the click asks for it, and Ready on its page shows
    // it.
    onMain([&] { s->startTray(); });
    if (base::Error err = ds.ClickTray()) {
      ADD_FAILURE() << "clicking the menu-bar item failed";
      return nullptr;
    }
    return ds.WindowFor("/session?surface=flyout");
  }
  // The first reminder of a warning that locks at 9:10, delivered: the banner it opened, or null.
  std::shared_ptr<dk::Window> firstWarning(DeskScript& ds) {
    // Meant as the first status of a fresh Shell, since it waits for a total of one delivered
    // reminder. The banner it returns has not been reported ready and is therefore not visible
    // yet.
    update(ds, lockStatus("warning", kPeriodA, "2026-01-05T09:10:00Z"), true);
    if (!awaitReminders(ds, 1)) {
      ADD_FAILURE() << "the first reminder was not delivered";
      return nullptr;
    }
    return banner();
  }
};

// ---- reminders and the notice banner ----

TEST(Surfaces, WarningReminderPostsAndOpensTheBanner) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    sh.update(ds, lockStatus("warning", kPeriodA, "2026-01-05T09:10:00Z"), true);
    ASSERT_TRUE(sh.awaitReminders(ds, 1));
    ASSERT_EQ(sh.notifier.Posted(), 1u);
    // The deadline 09:10:00Z reads 9:10 AM on any machine because the fixture's zone hook converts
    // with offset 0.
    EXPECT_EQ(sh.notifier.posted[0].body, "Locking at 9:10 AM");
    EXPECT_EQ(sh.log.count({"Lock reminder delivered", "\"surface\":\"reminder\"", "\"system_notification\":true"}),
              1u);

    auto banner = sh.banner();
    ASSERT_TRUE(banner);
    // Built but hidden until its page is ready, so that no empty panel flashes up.
    EXPECT_FALSE(sh.visible(banner));
    ASSERT_FALSE(ds.Ready(banner->Id()));
    EXPECT_TRUE(sh.visible(banner));
    const dk::WindowOptions& o = banner->Options();
    EXPECT_EQ(o.title, "Tavmin");
    EXPECT_EQ(o.page, "/notice");
    EXPECT_EQ(sh.read<int>([&] { return banner->Level(); }), 101);
    auto json = noticeJSON(*sh.s->currentNotice());
    ASSERT_TRUE(json.ok());
    // rfind with position 0 can match just at the start, so this is a prefix test: the notice has
    // to be defined first in the preload, followed by the material flag, and whatever comes after
    // is left open.
    EXPECT_EQ(o.preload.rfind("globalThis.tavminNotice = " + *json + ";globalThis.tavminMaterial = true;", 0), 0u)
        << o.preload;
    EXPECT_EQ(sh.log.count({"Lock notice shown", "\"surface\":\"notice\""}), 1u);

    // A failed native post is only recorded.
    sh.notifier.fail = base::New("native notification unavailable");
    sh.update(ds, lockStatus("warning", kPeriodA, "2026-01-05T09:10:00Z"), true);
    ASSERT_TRUE(sh.awaitReminders(ds, 2));
    EXPECT_EQ(sh.log.count({"Lock reminder delivered", "\"system_notification\":false"}), 1u);
    // The second reminder carries the same text, so the open window is kept; comparing the
    // pointers shows that it was not rebuilt.
    EXPECT_EQ(sh.banner(), banner);
  }));
}

TEST(Surfaces, GraceReminderPostsOnlyAndClosesTheEndingBanner) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    auto banner = sh.firstWarning(ds);
    ASSERT_TRUE(banner);

    sh.update(ds, lockStatus("grace", kPeriodA, "2026-01-05T09:10:00Z"), true);
    // Counts both reminders: one delivered by firstWarning and one for grace.
    ASSERT_TRUE(sh.awaitReminders(ds, 2));
    EXPECT_EQ(sh.notifier.Posted(), 2u);
    EXPECT_TRUE(sh.destroyed(banner));
    EXPECT_FALSE(sh.banner());
    // The notice itself is dropped, not just its window, so a later status has nothing to bring
    // back.
    EXPECT_FALSE(sh.s->currentNotice());
    // Only the grace banner is up.
    EXPECT_FALSE(ds.WindowFor("/notice"));
    EXPECT_TRUE(ds.WindowFor("/session?surface=grace"));
  }));
}

TEST(Surfaces, ReminderWithoutPendingEndingDoesNothing) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    // A deadline of another kind, a phase outside the warning, a deadline without a period, and an
    // unreadable deadline hold no ending.
    auto lease = lockStatus("warning", kPeriodA, "2026-01-05T09:10:00Z");
    // Right phase, period and time, but the deadline is not a sign_out one.
    lease.deadline->kind = "lease_expiry";
    auto normal = lockStatus("normal", kPeriodA, "2026-01-05T09:10:00Z");
    auto noPeriod = lockStatus("warning", kPeriodA, "2026-01-05T09:10:00Z");
    // Without a period the warning has no identity to remind about.
    noPeriod.warning_period.reset();
    auto unreadable = lockStatus("warning", kPeriodA, "soon");
    // The reminder is asked for with each of the five statuses, so it is the status alone that
    // suppresses it.
    for (const auto& st : {lease, normal, noPeriod, unreadable, normalStatus()}) sh.update(ds, st, true);
    // Lets main-thread work that was already posted finish, as otherwise the checks for "nothing
    // happened" could pass too early.
    sh.onMain([] {});
    EXPECT_EQ(sh.notifier.Posted(), 0u);
    EXPECT_EQ(sh.reminders(), 0u);
    EXPECT_FALSE(sh.banner());
  }));
}

TEST(Surfaces, StartOverNoticeIsNotBanneredWhileTheGraceBannerStandsForIt) {
  Shell sh;
  sh.startOver = true;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    sh.update(ds, lockStatus("grace", kPeriodA, "2026-01-05T09:10:00Z"), false);
    // Succeeds although nothing opens: leaving the notice to the grace banner counts as handled,
    // not as an error.
    EXPECT_FALSE(sh.s->showNotice(sh.root, startOverNotice()));
    EXPECT_FALSE(sh.s->currentNotice());
    EXPECT_FALSE(sh.banner());

    // Out of grace it gets a banner of its own.
    sh.update(ds, normalStatus(), false);
    EXPECT_FALSE(sh.s->showNotice(sh.root, startOverNotice()));
    ASSERT_TRUE(sh.banner());
    EXPECT_EQ(sh.s->currentNotice()->id, "tavmin.start_over");

    // Going back into grace folds it into the grace banner.
    sh.update(ds, lockStatus("grace", kPeriodA, "2026-01-05T09:10:00Z"), false);
    EXPECT_FALSE(sh.banner());

    // A withdrawn notice goes from the banner and the native notifications.
    sh.update(ds, normalStatus(), false);
    EXPECT_FALSE(sh.s->showNotice(sh.root, startOverNotice()));
    ASSERT_TRUE(sh.banner());
    sh.s->withdrawNotice("tavmin.start_over");
    EXPECT_FALSE(sh.banner());
    // Comparing the whole list also shows that folding the notice into the grace banner earlier
    // withdrew nothing natively.
    EXPECT_EQ(sh.notifier.withdrawn, std::vector<std::string>{"tavmin.start_over"});

    // An ended context shows nothing.
    auto [ended, cancel] = base::WithCancel(sh.root);
    cancel();
    // Here the call returns an error, unlike the folded case above, which returned none.
    EXPECT_TRUE(sh.s->showNotice(ended, startOverNotice()));
    EXPECT_FALSE(sh.banner());
  }));
}

// A start-over notice on a banner of its own during grace, when start-over becomes pending: the
// grace banner stands for it from then on, so it is cleared and its banner closed.
TEST(Surfaces, StartOverBecomingPendingFoldsItsNoticeIntoTheGraceBanner) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    sh.update(ds, lockStatus("grace", kPeriodA, "2026-01-05T09:10:00Z"), false);
    // Start-over is not pending yet, so even during grace the notice gets a window of its own.
    EXPECT_FALSE(sh.s->showNotice(sh.root, startOverNotice()));
    ASSERT_TRUE(sh.banner());
    sh.onMain([&] { sh.s->startOverChanged(); });
    EXPECT_TRUE(sh.banner()) << "nothing changed: the notice keeps its banner";

    // The flag is shared with the surfaces, so it has to be set before startOverChanged, which
    // acts on its current value.
    sh.startOver = true;
    sh.onMain([&] { sh.s->startOverChanged(); });
    EXPECT_FALSE(sh.banner());
    EXPECT_FALSE(sh.s->currentNotice());
  }));
}

TEST(Surfaces, SameLockMinuteKeepsBannerAndReminderUnderWay) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    auto banner = sh.firstWarning(ds);
    ASSERT_TRUE(banner);
    auto shown = sh.s->currentNotice();

    // A reminder of the next period is under way (held in the native post) when a new period
    // arrives whose lock time shows the same minute.
    sh.notifier.Hold();
    sh.update(ds, lockStatus("warning", kPeriodA, "2026-01-05T09:10:00Z"), true);
    // Without this wait the next status could arrive before the reminder had reached the post, and
    // the case would no longer cover a reminder under way.
    sh.notifier.AwaitHeld();
    // Forty seconds later in another period, yet 09:10:40 still reads 9:10 AM. The comparison is
    // on what the user sees, so neither the banner nor the running reminder is disturbed.
    sh.update(ds, lockStatus("warning", kPeriodB, "2026-01-05T09:10:40Z"), false);
    EXPECT_EQ(sh.banner(), banner);
    EXPECT_EQ(sh.s->currentNotice(), shown);
    sh.notifier.Release();
    // The held reminder completes as the second one, which shows that the new period did not
    // cancel it from showing its banner or replace the window.
    ASSERT_TRUE(sh.awaitReminders(ds, 2));
    EXPECT_EQ(sh.banner(), banner);
    EXPECT_FALSE(sh.destroyed(banner));
  }));
}

TEST(Surfaces, AnotherLockMinuteRebuildsBannerAndCancelsReminder) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    auto banner = sh.firstWarning(ds);
    ASSERT_TRUE(banner);

    sh.notifier.Hold();
    sh.update(ds, lockStatus("warning", kPeriodA, "2026-01-05T09:10:00Z"), true);
    sh.notifier.AwaitHeld();
    // A new period whose time reads 9:25 instead of 9:10 is a visible change, so the banner is
    // rebuilt at once even though this status asks for no reminder.
    sh.update(ds, lockStatus("warning", kPeriodB, "2026-01-05T09:25:00Z"), false);
    auto rebuilt = sh.banner();
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt, banner);
    EXPECT_TRUE(sh.destroyed(banner));
    EXPECT_EQ(sh.s->currentNotice()->body, "Locking at 9:25 AM");
    // The text travels in the preload, which belongs to the window's creation options; that is why
    // a changed text shows up as a new window.
    EXPECT_NE(rebuilt->Options().preload.find("Locking at 9:25 AM"), std::string::npos);

    // The cancelled reminder finishes its post but shows no banner of its own: the rebuilt one
    // stays.
    sh.notifier.Release();
    // The cancelled reminder was already in its post, so it still logs a delivery and the total
    // reaches 2; waiting for it makes sure that its late end has happened before the banner is
    // compared.
    ASSERT_TRUE(sh.awaitReminders(ds, 2));
    EXPECT_EQ(sh.banner(), rebuilt);
    EXPECT_EQ(sh.s->currentNotice()->body, "Locking at 9:25 AM");

    // Asking no longer allowed is a visible change as well.
    sh.update(ds, lockStatus("warning", kPeriodA, "2026-01-05T09:25:00Z", false), false);
    auto refused = sh.banner();
    ASSERT_TRUE(refused);
    EXPECT_NE(refused, rebuilt);
    EXPECT_EQ(sh.s->currentNotice()->actions.size(), 1u);
  }));
}

TEST(Surfaces, MovedDeadlineWithinPeriodKeepsTheText) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    auto banner = sh.firstWarning(ds);
    ASSERT_TRUE(banner);
    auto shown = sh.s->currentNotice();
    // Same period, with the deadline moved from 9:10 to 9:12 and no reminder. Unlike a new period,
    // this leaves the notice as it is, so the text lags behind until the next reminder.
    sh.update(ds, lockStatus("warning", kPeriodA, "2026-01-05T09:12:00Z"), false);
    EXPECT_EQ(sh.banner(), banner);
    EXPECT_EQ(sh.s->currentNotice(), shown);
    EXPECT_EQ(shown->body, "Locking at 9:10 AM");
    // The next reminder carries the moved time and rebuilds the banner with it.
    sh.update(ds, lockStatus("warning", kPeriodA, "2026-01-05T09:12:00Z"), true);
    ASSERT_TRUE(sh.awaitReminders(ds, 2));
    EXPECT_EQ(sh.s->currentNotice()->body, "Locking at 9:12 AM");
    EXPECT_NE(sh.banner(), banner);
  }));
}

TEST(Surfaces, LostConnectionClosesAndReconnectReopensWithoutReminder) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    auto banner = sh.firstWarning(ds);
    ASSERT_TRUE(banner);

    // The unknown status stands in for a lost connection; it is also the state the fixture starts
    // in.
    sh.update(ds, unknownStatus(), false);
    EXPECT_TRUE(sh.destroyed(banner));
    EXPECT_FALSE(sh.banner());

    // No reminder is asked for, yet the banner returns, because one was open when the connection
    // dropped.
    sh.update(ds, lockStatus("warning", kPeriodA, "2026-01-05T09:10:00Z"), false);
    auto reopened = sh.banner();
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened, banner);
    EXPECT_EQ(sh.s->currentNotice()->body, "Locking at 9:10 AM");
    sh.onMain([] {});
    // Still the single post and reminder from firstWarning: reopening goes through the restore
    // path and does not notify again.
    EXPECT_EQ(sh.notifier.Posted(), 1u);
    EXPECT_EQ(sh.reminders(), 1u);

    // Without an open banner at the drop, nothing comes back.
    sh.onMain([&] { sh.s->noticeWindow()->Close(); });
    sh.update(ds, unknownStatus(), false);
    sh.update(ds, lockStatus("warning", kPeriodA, "2026-01-05T09:10:00Z"), false);
    EXPECT_FALSE(sh.banner());
  }));
}

TEST(Surfaces, ClosedBannerComesBackOnlyWhenAskedToOpen) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    auto banner = sh.firstWarning(ds);
    ASSERT_TRUE(banner);
    // The notice banner gives way to a close request and is destroyed; the grace banner refuses
    // one, and the flyout just hides.
    ASSERT_FALSE(ds.RequestClose(banner->Id()));
    EXPECT_TRUE(sh.destroyed(banner));
    // The notice stays current; plain statuses do not rebuild it, the next reminder does.
    EXPECT_TRUE(sh.s->currentNotice());
    sh.update(ds, lockStatus("warning", kPeriodA, "2026-01-05T09:10:00Z"), false);
    EXPECT_FALSE(sh.banner());
    sh.update(ds, lockStatus("warning", kPeriodA, "2026-01-05T09:10:00Z"), true);
    ASSERT_TRUE(sh.awaitReminders(ds, 2));
    EXPECT_TRUE(sh.banner());
  }));
}

TEST(Surfaces, NoticePreloadEscapesScriptEndAndLineSeparators) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    sh.update(ds, normalStatus(), false);
    // Holds a script end tag and the real U+2028 character, since the compiler turns the escape in
    // an ordinary string into the character.
    Notice n{"tavmin.test", "Title", "a</script><script>alert(1)//\u2028b", {}};
    EXPECT_FALSE(sh.s->showNotice(sh.root, n));
    auto banner = sh.banner();
    ASSERT_TRUE(banner);
    const std::string& preload = banner->Options().preload;
    // The notice is embedded as script text, where a literal end tag could close a surrounding
    // script element early.
    EXPECT_EQ(preload.find("</script>"), std::string::npos);
    EXPECT_EQ(preload.find("\u2028"), std::string::npos);
    EXPECT_NE(preload.find(R"("body":"a\u003c/script\u003e\u003cscript\u003ealert(1)//\u2028b")"), std::string::npos)
        << preload;
  }));
}

TEST(Surfaces, NoticeBannerWidensForLargerText) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    dk::Appearance a;
    a.text_scale = 1.5;
    // Set before the notice is shown, because the width is worked out when the window is built.
    ASSERT_FALSE(ds.SetAppearance(a));
    EXPECT_FALSE(sh.s->showNotice(sh.root, startOverNotice()));
    auto banner = sh.banner();
    ASSERT_TRUE(banner);
    // The banner widens by less than the text grows: the full scale of 1.5 would give 540, while
    // 450 is expected. The maximum width follows the same value.
    EXPECT_EQ(banner->Options().width, 450);  // ceil(1.25 × 360)
    EXPECT_EQ(banner->Options().max_width, 450);
    EXPECT_EQ(banner->Options().max_height, 480);
  }));
}

// ---- the grace banner and the report that a banner appeared ----

TEST(Surfaces, GraceBannerStaysUntilGraceEnds) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    // No reminder is asked for: the grace phase alone is enough to build this banner.
    sh.update(ds, lockStatus("grace", kPeriodA, "2026-01-05T09:10:00Z"), false);
    auto grace = ds.WindowFor("/session?surface=grace");
    ASSERT_TRUE(grace);
    EXPECT_EQ(grace->Options().title, "Your screen will lock");
    EXPECT_FALSE(grace->Options().show);
    EXPECT_EQ(sh.read<int>([&] { return grace->Level(); }), 101);
    EXPECT_EQ(sh.read<uint64_t>([&] { return grace->CollectionBehavior(); }), 329u);
    EXPECT_FALSE(sh.read<bool>([&] { return grace->HidesOnDeactivate(); }));

    // Not on screen yet: nothing is acknowledged.
    EXPECT_FALSE(sh.acks.TryReceive());
    ASSERT_FALSE(ds.Ready(grace->Id()));
    EXPECT_TRUE(sh.visible(grace));
    EXPECT_EQ(sh.acks.TryReceive(), kPeriodA);
    // Each grace status feeds the acknowledgement; one period is acknowledged once.
    sh.update(ds, lockStatus("grace", kPeriodA, "2026-01-05T09:10:00Z"), false);
    EXPECT_FALSE(sh.acks.TryReceive());
    // The window is already on screen, so the new period is acknowledged straight away, without
    // another Ready, and the same window stays.
    sh.update(ds, lockStatus("grace", kPeriodB, "2026-01-05T09:10:00Z"), false);
    EXPECT_EQ(sh.acks.TryReceive(), kPeriodB);
    EXPECT_EQ(ds.WindowFor("/session?surface=grace"), grace);

    // The request is refused: the banner neither closes nor hides while grace lasts.
    ASSERT_FALSE(ds.RequestClose(grace->Id()));
    EXPECT_FALSE(sh.destroyed(grace));
    EXPECT_TRUE(sh.visible(grace));

    sh.update(ds, normalStatus(), false);
    EXPECT_TRUE(sh.destroyed(grace));
    EXPECT_FALSE(sh.read<bool>([&] { return bool(sh.s->graceBanner()); }));

    // A new grace phase builds a new banner and acknowledges its period again once shown.
    sh.update(ds, lockStatus("grace", kPeriodB, "2026-01-05T09:10:00Z"), false);
    auto again = ds.WindowFor("/session?surface=grace");
    ASSERT_TRUE(again);
    EXPECT_NE(again, grace);
    EXPECT_FALSE(sh.acks.TryReceive());
    ASSERT_FALSE(ds.Ready(again->Id()));
    EXPECT_EQ(sh.acks.TryReceive(), kPeriodB);

    // A notice banner built now stands below it.
    EXPECT_FALSE(sh.s->showNotice(sh.root, Notice{"tavmin.test", "T", "B", {}}));
    auto notice = sh.banner();
    ASSERT_TRUE(notice);
    auto below = sh.read<dk::Rect>([&] { return again->Bounds(); });
    // Touching the lower edge is allowed: with the grace banner at y 100 and height 50, a notice
    // at 150 passes and one at 149 fails.
    EXPECT_GT(*notice->Options().y, below.y + below.height - 1);

    // Before quitting both refusing panels go.
    sh.onMain([&] { sh.s->closeForQuit(); });
    EXPECT_TRUE(sh.destroyed(again));
    EXPECT_FALSE(sh.read<bool>([&] { return bool(sh.s->graceBanner()); }));
  }));
}

TEST(Surfaces, BannerThatDoesNotShowIsLoggedAndForcedUp) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    sh.update(ds, lockStatus("grace", kPeriodA, "2026-01-05T09:10:00Z"), false);
    auto grace = ds.WindowFor("/session?surface=grace");
    ASSERT_TRUE(grace);
    // The page is deliberately not reported ready. Nothing may happen after 4 seconds, and the one
    // more below reaches the 5-second limit.
    sh.advance(seconds(4));
    EXPECT_FALSE(sh.visible(grace));
    EXPECT_EQ(sh.log.count({"Lock notice did not show"}), 0u);
    sh.advance(seconds(1));
    // Shown by the timer although the page has not reported ready; a late page must not keep the
    // lock warning off the screen.
    EXPECT_TRUE(sh.visible(grace));
    EXPECT_EQ(sh.log.count({"\"level\":\"warn\"", "Lock notice did not show", "\"event\":\"desktop.notice_failed\"",
                            "\"surface\":\"grace\""}),
              1u);
    EXPECT_EQ(sh.log.count({"Lock notice shown", "\"event\":\"desktop.notice_shown\"", "\"surface\":\"grace\""}), 1u);
    // A forced banner counts as shown, so it logs the shown line and sends its period like one
    // that appeared normally.
    EXPECT_EQ(sh.acks.TryReceive(), kPeriodA);

    // A banner that showed in time is logged once and never forced.
    EXPECT_FALSE(sh.s->showNotice(sh.root, startOverNotice()));
    auto notice = sh.banner();
    ASSERT_TRUE(notice);
    ASSERT_FALSE(ds.Ready(notice->Id()));
    sh.advance(seconds(5));
    EXPECT_EQ(sh.log.count({"Lock notice shown", "\"surface\":\"notice\""}), 1u);
    EXPECT_EQ(sh.log.count({"Lock notice did not show", "\"surface\":\"notice\""}), 0u);

    // Nor is one that was destroyed meanwhile.
    sh.update(ds, normalStatus(), false);
    // Built and destroyed before its 5 seconds are up; the timer still fires and has to notice
    // that its window is gone.
    sh.update(ds, lockStatus("grace", kPeriodB, "2026-01-05T09:10:00Z"), false);
    auto second = ds.WindowFor("/session?surface=grace");
    sh.update(ds, normalStatus(), false);
    sh.advance(seconds(5));
    EXPECT_TRUE(sh.destroyed(second));
    // The one line is from the first grace banner; neither later window added another.
    EXPECT_EQ(sh.log.count({"Lock notice did not show"}), 1u);
  }));
}

// ---- the menu-bar item, flyout and session window ----

TEST(Surfaces, MenuBarItemWindowAndMenuAsCreated) {
  // The builders checked here need neither a running platform nor a fixture; they return plain
  // option values.
  dk::TrayOptions t = sessionTrayOptions();
  EXPECT_EQ(t.identifier, "tavmin");
  EXPECT_EQ(t.icon_png, std::string(trayGlyph()));
  EXPECT_TRUE(t.template_icon);
  EXPECT_EQ(t.title, "—");
  EXPECT_FALSE(t.title_monospaced);
  EXPECT_EQ(t.tooltip, "Tavmin · Unknown");

  dk::WindowOptions w = sessionWindowOptions(false);
  EXPECT_EQ(w.title, "Tavmin");
  EXPECT_EQ(w.page, "/session?surface=window");
  EXPECT_EQ(w.width, 360);
  EXPECT_EQ(w.height, 260);
  EXPECT_EQ(w.min_width, 360);
  EXPECT_EQ(w.max_width, 360);
  EXPECT_EQ(w.max_height, 600);
  EXPECT_TRUE(w.use_content_size && w.fit_to_content);
  EXPECT_FALSE(w.resizable || w.maximizable || w.fullscreenable);
  EXPECT_EQ(w.background_color, "light-dark(#ececec, #1e1e1e)");
  EXPECT_EQ(w.preload, "");
  // The argument is the website filter flag: false leaves the preload empty, and true defines the
  // global for the page.
  EXPECT_EQ(sessionWindowOptions(true).preload, "globalThis.tavminWebsiteFilter = true;");

  dk::Menu m = sessionAppMenu();
  // The exact sizes here and below make the case fail when an item is added as well as when one is
  // lost.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].label, "Tavmin");
  ASSERT_EQ(m[0].submenu.size(), 2u);
  EXPECT_EQ(m[0].submenu[0].role, dk::MenuRole::kAbout);
  EXPECT_EQ(m[0].submenu[1].role, dk::MenuRole::kHide);
  EXPECT_EQ(m[1].role, dk::MenuRole::kEditMenu);
  EXPECT_EQ(m[2].label, "Window");
  ASSERT_EQ(m[2].submenu.size(), 2u);
  EXPECT_EQ(m[2].submenu[0].role, dk::MenuRole::kClose);
  EXPECT_EQ(m[2].submenu[1].role, dk::MenuRole::kMinimize);
}

TEST(Surfaces, ClicksShowAndHideOneFlyout) {
  Shell sh;
  // Set before the first click, because the flag goes into the flyout's preload when the window is
  // built.
  sh.filter = true;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    sh.onMain([&] {
      // Started twice on purpose: the second call must not add a click handler, as a click handled
      // twice would show and hide the flyout at once.
      sh.s->startTray();
      sh.s->startTray();
    });
    auto tray = sh.platform.CurrentTray();
    ASSERT_TRUE(tray);
    ASSERT_FALSE(ds.ClickTray());
    auto flyout = ds.WindowFor("/session?surface=flyout");
    ASSERT_TRUE(flyout);
    EXPECT_NE(flyout->Options().preload.find("globalThis.tavminWebsiteFilter = true;"), std::string::npos);
    EXPECT_FALSE(sh.visible(flyout));
    ASSERT_FALSE(ds.Ready(flyout->Id()));
    EXPECT_TRUE(sh.visible(flyout));
    auto events = flyout->WebPage()->Sent();
    // The page is told of the show once, when the window appears and not when it is built.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "tavmin:flyout-shown");
    EXPECT_EQ(events[0].json, "true");

    // A click toggles. Hiding keeps the window, so the click after it shows the same page at once
    // without a new Ready.
    ASSERT_FALSE(ds.ClickTray());
    EXPECT_FALSE(sh.visible(flyout));
    EXPECT_FALSE(sh.destroyed(flyout));
    ASSERT_FALSE(ds.ClickTray());
    EXPECT_TRUE(sh.visible(flyout));
    EXPECT_EQ(ds.WindowFor("/session?surface=flyout"), flyout);
    EXPECT_EQ(sh.platform.Windows().size(), 1u);

    // The page's own close request hides it too.
    ASSERT_FALSE(ds.RequestClose(flyout->Id()));
    EXPECT_FALSE(sh.visible(flyout));
    EXPECT_FALSE(sh.destroyed(flyout));
  }));
}

TEST(Surfaces, SecondClickBeforeReadyCancelsTheWaitingShow) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    auto flyout = sh.clickFlyout(ds);
    ASSERT_TRUE(flyout);
    // Active covers a requested show that still waits for its page, not just a visible window.
    EXPECT_TRUE(sh.read<bool>([&] { return sh.s->flyoutActive(); }));
    ASSERT_FALSE(ds.ClickTray());
    EXPECT_FALSE(sh.read<bool>([&] { return sh.s->flyoutActive(); }));
    // Readiness is remembered although the show was cancelled, which lets the next click show the
    // window without waiting.
    ASSERT_FALSE(ds.Ready(flyout->Id()));
    EXPECT_FALSE(sh.visible(flyout));
    // Ready now, the next click shows it at once.
    ASSERT_FALSE(ds.ClickTray());
    EXPECT_TRUE(sh.visible(flyout));
  }));
}

TEST(Surfaces, FlyoutVisibleRecordMeasuresFromTheRequest) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    auto flyout = sh.clickFlyout(ds);
    ASSERT_TRUE(flyout);
    // Time passes between the click and Ready, so the record should read 250 ms: it measures what
    // the user waited and not how long the show call took.
    sh.advance(milliseconds(250));
    ASSERT_FALSE(ds.Ready(flyout->Id()));
    EXPECT_EQ(sh.log.count({"\"level\":\"debug\"", "Session flyout visible",
                            "\"event\":\"desktop.session.flyout.visible\"", "\"duration_ms\":250"}),
              1u);
    // Already visible: no record. Hidden and shown again: a record from that request.
    sh.onMain([&] { sh.s->showFlyout(sh.clock.Monotonic()); });
    EXPECT_EQ(sh.log.count({"Session flyout visible"}), 1u);
    // Hides, then shows again. The fake clock has not moved since the second request, so its
    // record reads 0 ms, which as a substring does not match the earlier 250.
    ASSERT_FALSE(ds.ClickTray());
    ASSERT_FALSE(ds.ClickTray());
    EXPECT_EQ(sh.log.count({"Session flyout visible", "\"duration_ms\":0"}), 1u);
  }));
}

TEST(Surfaces, RightClickHidesFlyoutAndPopsTheMenuOnce) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    // Gives the surfaces a known status, which the menu is expected to be built from below.
    sh.update(ds, normalStatus(), false);
    sh.onMain([&] { sh.s->startTray(); });
    auto tray = sh.platform.CurrentTray();
    ASSERT_FALSE(ds.ClickTray());
    auto flyout = ds.WindowFor("/session?surface=flyout");
    ASSERT_FALSE(ds.Ready(flyout->Id()));
    ASSERT_TRUE(sh.visible(flyout));

    ASSERT_FALSE(ds.RightClickTray());
    EXPECT_FALSE(sh.visible(flyout));
    EXPECT_TRUE(sh.read<bool>([&] { return tray->MenuOpen(); }));
    ASSERT_EQ(sh.read<size_t>([&] { return sh.menus.size(); }), 1u);
    EXPECT_EQ(sh.menus[0].remaining_ms, normalStatus().remaining_ms);
    ASSERT_FALSE(ds.DismissMenu());
    // The menu has to be taken off the item once dismissed, or the next left click could open it
    // instead of the flyout.
    EXPECT_FALSE(sh.read<bool>([&] { return tray->ContextMenu().has_value(); }));
    // A left click opens the flyout again, not the menu.
    ASSERT_FALSE(ds.ClickTray());
    EXPECT_TRUE(sh.visible(flyout));
    EXPECT_FALSE(sh.read<bool>([&] { return tray->MenuOpen(); }));
  }));
}

TEST(Surfaces, RendererGoneRebuildsOnTheNextClick) {
  // A fresh Shell for each reason, so that one run's rebuilt flyout cannot stand in for the next
  // one's.
  for (std::string reason : {"crashed", "terminated", "browser-exited"}) {
    Shell sh;
    EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
      auto flyout = sh.clickFlyout(ds);
      ASSERT_TRUE(flyout);
      ASSERT_FALSE(ds.Ready(flyout->Id()));
      ASSERT_FALSE(ds.RendererGone(flyout->Id(), reason));
      sh.onMain([] {});  // the destruction runs as the next piece of main work
      EXPECT_TRUE(sh.destroyed(flyout)) << reason;
      // The surfaces let go of the dead window as well, so the next click builds a new one instead
      // of toggling the old.
      EXPECT_FALSE(sh.read<bool>([&] { return bool(sh.s->flyout()); }));
      ASSERT_FALSE(ds.ClickTray());
      auto rebuilt = ds.WindowFor("/session?surface=flyout");
      ASSERT_TRUE(rebuilt);
      EXPECT_NE(rebuilt, flyout);
      ASSERT_FALSE(ds.Ready(rebuilt->Id()));
      EXPECT_TRUE(sh.visible(rebuilt));
    }));
  }
  // A clean exit of the renderer keeps the panel.
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    auto flyout = sh.clickFlyout(ds);
    ASSERT_TRUE(flyout);
    ASSERT_FALSE(ds.RendererGone(flyout->Id(), "clean-exit"));
    sh.onMain([] {});
    EXPECT_FALSE(sh.destroyed(flyout));
  }));
}

TEST(Surfaces, TrayFailureOpensTheSessionWindow) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    // Starts as an accessory application so that the switch to regular by the fallback window can
    // be seen, and so that closing it has a policy to return to.
    sh.onMain([&] { sh.platform.SetActivationPolicy(dk::ActivationPolicy::kAccessory); });
    // Has to be arranged before startTray, which makes the attempt to create the item.
    ASSERT_FALSE(ds.FailTray(base::New("no menu bar")));
    sh.onMain([&] { sh.s->startTray(); });
    EXPECT_FALSE(sh.platform.CurrentTray());
    auto window = ds.WindowFor("/session?surface=window");
    ASSERT_TRUE(window);
    // No Ready was sent: the session window shows without waiting for its page, unlike the flyout
    // and the banners.
    EXPECT_TRUE(sh.visible(window));
    EXPECT_TRUE(sh.read<bool>([&] { return window->IsFocused(); }));
    EXPECT_EQ(sh.platform.Policy(), dk::ActivationPolicy::kRegular);
    // open again shows the same window.
    sh.onMain([&] { sh.s->open(); });
    EXPECT_EQ(ds.WindowFor("/session?surface=window"), window);
    ASSERT_FALSE(ds.RequestClose(window->Id()));
    EXPECT_EQ(sh.platform.Policy(), dk::ActivationPolicy::kAccessory);
  }));
}

TEST(Surfaces, DeviceDialogKeepsThePolicyRegularPastTheWindow) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    sh.onMain([&] {
      sh.platform.SetActivationPolicy(dk::ActivationPolicy::kAccessory);
      sh.s->open();
    });
    auto window = ds.WindowFor("/session?surface=window");
    ASSERT_TRUE(window);
    // showDeviceMessage blocks until the dialog is answered, so it runs on a thread of its own
    // while the script thread carries on and gives the answer.
    auto answer = std::async(std::launch::async, [&] {
      return sh.s->showDeviceMessage(nullptr, messageOptionsForOS("uninstall"));
    });
    ASSERT_TRUE(ds.WaitFor([&] { return !sh.platform.Dialogs().empty(); }));
    auto dialog = ds.Dialog();
    EXPECT_EQ(dialog->parent, window->Id());

    // Statuses keep flowing while the dialog is up.
    sh.update(ds, normalStatus(), false);
    // The window goes while its dialog is still up. Both need the regular policy, so it may fall
    // back just when the last of them has ended.
    ASSERT_FALSE(ds.RequestClose(window->Id()));
    EXPECT_EQ(sh.platform.Policy(), dk::ActivationPolicy::kRegular);
    ASSERT_FALSE(ds.AnswerDialog(dialog->id, {1, true}));
    // Joins the asking thread first; the policy is checked after the call has returned and cleaned
    // up.
    auto got = answer.get();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->button, 1);
    EXPECT_TRUE(got->checked);
    EXPECT_EQ(sh.platform.Policy(), dk::ActivationPolicy::kAccessory);
  }));
}

TEST(Surfaces, DeviceDialogFromTheFlyoutStandsAlone) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    auto flyout = sh.clickFlyout(ds);
    ASSERT_TRUE(flyout);
    ASSERT_FALSE(ds.Ready(flyout->Id()));
    auto answer = std::async(std::launch::async, [&] {
      return sh.s->showDeviceMessage(flyout, messageOptionsForOS("enable-filter"));
    });
    ASSERT_TRUE(ds.WaitFor([&] { return !sh.platform.Dialogs().empty(); }));
    // The flyout is hidden for the dialog, so it cannot be the parent, and parent 0 means the
    // dialog stands alone. With the session window the parent was that window's id.
    EXPECT_EQ(ds.Dialog()->parent, 0u);
    EXPECT_FALSE(sh.visible(flyout));
    EXPECT_FALSE(sh.destroyed(flyout));
    EXPECT_EQ(sh.platform.Policy(), dk::ActivationPolicy::kRegular);
    ASSERT_FALSE(ds.PressReturn(ds.Dialog()->id));
    EXPECT_TRUE(answer.get().ok());
    EXPECT_EQ(sh.platform.Policy(), dk::ActivationPolicy::kAccessory);
  }));
  // Once the main loop has closed no dialog can be shown.
  auto late = std::async(std::launch::async, [&] {
                return sh.s->showDeviceMessage(nullptr, messageOptionsForOS("uninstall"));
              }).get();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "device action dialog unavailable");
}

TEST(Surfaces, CloseForQuitDestroysTheFlyout) {
  Shell sh;
  EXPECT_FALSE(DeskScript::RunWith(sh.platform, [&](DeskScript& ds) {
    auto flyout = sh.clickFlyout(ds);
    ASSERT_TRUE(flyout);
    sh.onMain([&] { sh.s->closeForQuit(); });
    EXPECT_TRUE(sh.destroyed(flyout));
    EXPECT_FALSE(sh.read<bool>([&] { return sh.s->flyoutActive(); }));
  }));
}

// ---- through the session shell's own pipeline ----

// A daemon that never answers: the shell's statuses come from the script alone.
session::Dialer silentDaemon() {
  // The predicate is constantly false, so nothing but the context's stop token ends the wait, and
  // the dial then returns the context's error. The _any variant is needed because it is the one
  // that can wait on a stop token.
  return [](const base::Context& ctx) -> base::Result<base::UniqueFd> {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    return ctx.Err();
  };
}

wire::SessionStatusMessage message(wire::SessionStatus status, std::optional<int64_t> warning = std::nullopt) {
  wire::SessionStatusMessage m;
  m.payload = std::move(status);
  // Presence is what asks for a reminder, not the number: the grace case passes 0 and is still
  // expected to remind, while leaving the value out does not.
  m.warning_minutes = warning;
  return m;
}

// RunSession with the surfaces bound, a fake notifier and the log in lines.
struct SessionRun {
  dk::Platform platform;
  testing::FakeClock clock;
  FakeNotifier notifier;
  Lines log;
  Options options;
  // Written by the bind hook inside RunSession and polled by the script thread, hence atomic.
  std::atomic<SessionShell*> shell{nullptr};
  sessionSurfaces* surfaces = nullptr;

  template <class T>
  T read(const std::function<T()>& fn) {
    T out{};
    EXPECT_FALSE(platform.RunOnMain([&] { out = fn(); }));
    return out;
  }

  // The calling thread runs the session and its main loop, while the script runs on a second
  // thread. Stopping the loop at the script's end lets RunSession return, and the jthread is
  // joined when this function leaves.
  base::Error run(const std::function<void(DeskScript&, SessionShell&)>& script) {
    options.Dial = silentDaemon();
    std::jthread user([&] {
      DeskScript ds(platform);
      SessionShell* s = nullptr;
      ASSERT_TRUE(ds.WaitFor([&] { return (s = shell.load()) != nullptr; }));
      script(ds, *s);
      // Frees a held post before the loop stops, so that no reminder is left blocked while the
      // session shuts down.
      notifier.Release();
      platform.Loop().Stop();
    });
    sessionHooks hooks;
    hooks.clock = &clock;
    hooks.actions = [] {
      deviceActions a;
      a.activateFilter = [](const base::Context&) { return base::Error(); };
      return a;
    };
    hooks.removed = [](const base::Context&) { return false; };
    hooks.bind = [&](SessionShell& s) {
      // The dependencies are the shell's own; just the native notifier and the logger are
      // replaced, so statuses take the real path through the shell.
      surfaceDeps deps = sessionSurfaceDeps(s, log.logger(clock));
      deps.notifier = notifier.notifier();
      surfaces = &bindSessionSurfaces(s, std::move(deps));
      // Stored last: once the script thread sees the shell, the surfaces are bound and ready to
      // use.
      shell = &s;
    };
    return RunSession(platform, options, std::move(hooks));
  }
};

TEST(SessionSurfaces, StatusesThroughUpdateDriveTrayBannersAndReminders) {
  SessionRun r;
  EXPECT_FALSE(r.run([&](DeskScript& ds, SessionShell& s) {
    // The menu-bar item as started, before any status.
    std::shared_ptr<dk::Tray> tray;
    ASSERT_TRUE(ds.WaitFor([&] { return (tray = ds.platform().CurrentTray()) != nullptr; }));
    EXPECT_EQ(tray->Options().icon_png, std::string(trayGlyph()));
    EXPECT_EQ(r.read<std::string>([&] { return tray->Title(); }), "—");
    EXPECT_EQ(r.read<std::string>([&] { return tray->Tooltip(); }), "Tavmin · Unknown");

    // A due reminder in the warning phase: the native post and the ending banner.
    s.update(message(lockStatus("warning", kPeriodA, "2026-01-05T09:10:00Z"), 5));
    ASSERT_TRUE(ds.WaitFor([&] { return r.log.count({"Lock reminder delivered"}) == 1; }));
    EXPECT_EQ(r.notifier.Posted(), 1u);
    auto banner = ds.WindowFor("/notice");
    ASSERT_TRUE(banner);
    EXPECT_NE(banner->Options().preload.find("Locking at 9:10 AM"), std::string::npos);
    // The remaining time in lockStatus is 0 ms, which the title shows in minutes.
    EXPECT_EQ(r.read<std::string>([&] { return tray->Title(); }), "0 min");

    // The banner's actions are the notice action route's.
    auto post = [&](std::string body) {
      dk::Request q;
      q.method = "POST";
      q.path = std::string(kNoticeActionPath);
      q.headers.emplace_back("Content-Type", "application/json");
      // Read before the body is moved from on the next line; afterwards the size would no longer
      // be reliable.
      q.content_length = body.size();
      q.body = std::move(body);
      return ds.platform().Handle(q).status;
    };
    EXPECT_EQ(post(R"({"id":"details"})"), 204);
    ASSERT_TRUE(ds.WaitFor([&] { return ds.WindowFor("/session?surface=flyout") != nullptr; }));

    // A dropped connection closes the banner; the next status without a reminder brings it back.
    s.connection(false);
    EXPECT_TRUE(r.read<bool>([&] { return banner->IsDestroyed(); }));
    // With the banner's notice gone there is nothing to act on, so the request that got 204 before
    // is now answered with a conflict.
    EXPECT_EQ(post(R"({"id":"details"})"), 409);
    // Carries no warning value, so no reminder is due; the banner returns because it was open at
    // the drop, and the post count stays at 1.
    s.update(message(lockStatus("warning", kPeriodA, "2026-01-05T09:10:00Z")));
    auto reopened = ds.WindowFor("/notice");
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened, banner);
    EXPECT_EQ(r.notifier.Posted(), 1u);

    // Grace: the reminder posts natively only, the ending banner closes, the grace banner stands.
    s.update(message(lockStatus("grace", kPeriodA, "2026-01-05T09:10:00Z"), 0));
    ASSERT_TRUE(ds.WaitFor([&] { return r.log.count({"Lock reminder delivered"}) == 2; }));
    EXPECT_EQ(r.notifier.Posted(), 2u);
    EXPECT_TRUE(r.read<bool>([&] { return reopened->IsDestroyed(); }));
    EXPECT_FALSE(ds.WindowFor("/notice"));
    auto grace = ds.WindowFor("/session?surface=grace");
    ASSERT_TRUE(grace);
    ASSERT_FALSE(ds.Ready(grace->Id()));
    EXPECT_TRUE(r.read<bool>([&] { return grace->IsVisible(); }));

    // Quitting destroys the refusing panels first, so the application can quit.
    bool gone = false;
    ASSERT_FALSE(ds.platform().RunOnMain([&] {
      ds.platform().Quit();
      // Read in the same piece of main work, right after Quit returns, which shows that the panel
      // goes during the call and not through work posted for later.
      gone = grace->IsDestroyed();
    }));
    EXPECT_TRUE(gone);
  }));
}

TEST(SessionSurfaces, OpenModeShowsTheSessionWindowWithTheFilterPreload) {
  SessionRun r;
  r.options.Open = true;
  // Together with Open this gives a session with no menu-bar item, so the window is the sole
  // surface and the policy has to be regular.
  r.options.WindowOnly = true;
  EXPECT_FALSE(r.run([&](DeskScript& ds, SessionShell&) {
    std::shared_ptr<dk::Window> window;
    ASSERT_TRUE(ds.WaitFor([&] { return (window = ds.WindowFor("/session?surface=window")) != nullptr; }));
    EXPECT_FALSE(ds.platform().CurrentTray());
    EXPECT_EQ(window->Options().preload, "globalThis.tavminWebsiteFilter = true;");
    EXPECT_EQ(ds.platform().Policy(), dk::ActivationPolicy::kRegular);
    EXPECT_TRUE(r.read<bool>([&] { return window->IsVisible(); }));
  }));
}

}  // namespace
}  // namespace tavmin::desktop::shell
