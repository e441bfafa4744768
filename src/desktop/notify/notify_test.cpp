/*
 * Runs the adapter against the simulated notification center. Tests post through Notify, play the
 * user through DeskScript or call tavmin_notification_action directly, and compare what dispatch
 * received. LiveHandles shows whether tokens were released, and a fake clock drives the
 * five-second wait without real time passing. The bundle test spawns a separate program, because
 * running from an application bundle is a property of the whole process.
 */
#include "desktop/notify/notify.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "desktop/notify/native.h"
#include "sim/applications.h"
#include "sim/deskshell/notification_center.h"
#include "testing/desk_script.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace tavmin::desktop::notify {
namespace {

using sim::deskshell::AuthorizationAnswer;
using sim::deskshell::NotificationCenter;

// Another part of the process that set the center's delegate before the first notice: it answers
// presentation with sound only, so its answers are told apart from the application's own.
class foreignDelegate : public sim::deskshell::NotificationDelegate {
 public:
  void DidReceiveResponse(NotificationCenter&, const sim::deskshell::NotificationResponse& response,
                          std::function<void()> completion) override {
    {
      std::lock_guard lock(mu);
      responded.push_back(response.notification.request.identifier + " " + response.action_identifier);
    }
    // Called after the lock's block has closed, so whatever the completion runs may look at these
    // lists without deadlocking.
    completion();
  }
  void WillPresent(NotificationCenter&, const sim::deskshell::Notification& n,
                   std::function<void(uint32_t)> completion) override {
    {
      std::lock_guard lock(mu);
      presented.push_back(n.request.identifier);
    }
    completion(sim::deskshell::kPresentSound);
  }

  std::mutex mu;
  std::vector<std::string> presented;
  std::vector<std::string> responded;
};

// The shared pointer itself is never destroyed, so the delegate stays alive until the process ends
// and tests can compare the center's delegate with it.
std::shared_ptr<foreignDelegate>& foreign() {
  static auto* const d = new std::shared_ptr<foreignDelegate>(std::make_shared<foreignDelegate>());
  return *d;
}

class foreignEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { NotificationCenter::Current().SetDelegate(foreign()); }
};
// The initializer does the work: it registers the environment before main, and googletest runs its
// SetUp once ahead of the first test. The foreign delegate is thus in place before any Notify.
// googletest owns the object.
const auto* const kForeignEnvironment = ::testing::AddGlobalTestEnvironment(new foreignEnvironment);

// Title and body are derived from the id, so notice("ending") must arrive as "Title ending" and
// "Body ending".
Notice notice(std::string id, std::vector<NoticeAction> actions = {}) {
  return Notice{id, "Title " + id, "Body " + id, std::move(actions)};
}

const NoticeAction kAsk{"ask", "Ask for More Time"};
const NoticeAction kDetails{"details", "Details"};

// Returns a copy, so a test can go on inspecting the notification after a click has taken it off
// the center's list.
std::optional<sim::deskshell::Notification> delivered(std::string_view id) {
  for (const auto& n : NotificationCenter::Current().Delivered()) {
    if (n.request.identifier == id) return n;
  }
  return std::nullopt;
}

std::optional<sim::deskshell::NotificationCategory> category(std::string_view id) {
  for (const auto& c : NotificationCenter::Current().Categories()) {
    if (c.identifier == id) return c;
  }
  return std::nullopt;
}

// Answers 0 both for a missing notification and for one without a token entry. The registry counts
// from 1, so 0 cannot be mistaken for a real token.
uint64_t tokenOf(std::string_view id) {
  auto n = delivered(id);
  if (!n) return 0;
  auto it = n->request.content.user_info.find(std::string(kTokenKey));
  if (it == n->request.content.user_info.end()) return 0;
  return std::get<uint64_t>(it->second);
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ds.SetNotificationAuthorization(AuthorizationAnswer::kGrant);
    ds.FailNotificationAdd({});
    // A token left behind by an earlier test in the same process fails here, and the counts in
    // each test can be exact.
    ASSERT_EQ(LiveHandles(), 0u);
  }

  std::shared_ptr<Adapter> make(base::Context ctx = base::Context::Background()) {
    // The callback captures the fixture, so an adapter must not outlive the test body that made
    // it. The lock is there because clicks may arrive on a thread other than the test's.
    return Adapter::New(std::move(ctx), [this](const std::string& action) {
      std::lock_guard lock(mu);
      dispatched.push_back(action);
    }, clock);
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    // Empties the list as it reads it, so each check sees only what was dispatched since the
    // previous one.
    return std::exchange(dispatched, {});
  }

  sim::deskshell::Platform platform;
  testing::DeskScript ds{platform};
  testing::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> dispatched;
};

TEST_F(NotifyTest, ActionsAreCheckedBeforeAnythingIsShown) {
  auto a = make();
  struct row {
    std::string id;
    std::vector<NoticeAction> actions;
    const base::Error* want;
  };
  const NoticeAction third{"later", "Later"};
  // "three-unknown" breaks both rules and expects the limit error, which pins the count check
  // ahead of the id check. "second-unknown" shows that checking goes on past a valid first action
  // and that ids are case-sensitive.
  for (const row& r : {
           row{"three", {kAsk, kDetails, third}, &ErrActionLimit()},
           row{"three-unknown", {{"open", "Open"}, {"x", "X"}, {"y", "Y"}}, &ErrActionLimit()},
           row{"open", {{"open", "Open"}}, &ErrUnknownAction()},
           row{"second-unknown", {kAsk, {"Ask", "Ask"}}, &ErrUnknownAction()},
           row{"empty-id", {{"", "Nothing"}}, &ErrUnknownAction()},
       }) {
    // An unchanged count afterwards shows that a refused notice never got as far as asking the
    // user for permission.
    size_t asked = NotificationCenter::Current().Authorizations().size();
    base::Error err = a->Notify(base::Context::Background(), notice(r.id, r.actions));
    EXPECT_TRUE(base::Is(err, *r.want)) << r.id << ": " << err.Message();
    EXPECT_FALSE(delivered(r.id)) << r.id;
    EXPECT_EQ(NotificationCenter::Current().Authorizations().size(), asked) << r.id;
  }
  EXPECT_EQ(ErrActionLimit().Message(), "notification action limit");
  EXPECT_EQ(ErrUnknownAction().Message(), "unknown notification action");
  EXPECT_EQ(ErrUnavailable().Message(), "native notification unavailable");
  EXPECT_EQ(LiveHandles(), 0u);
}

TEST_F(NotifyTest, PostedWithCategoryContentAndToken) {
  auto a = make();
  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("plain")));
  auto plain = category("tavmin.session.plain");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->actions.empty());
  EXPECT_TRUE(plain->intent_identifiers.empty());
  EXPECT_EQ(plain->options, 0u);

  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("ending", {kDetails, kAsk})));
  auto ending = category("tavmin.session.ending");
  ASSERT_TRUE(ending);
  // The buttons keep the order of the notice, here details before ask, rather than a fixed order
  // of their own.
  EXPECT_EQ(ending->actions, (std::vector<sim::deskshell::NotificationAction>{{"details", "Details", 0},
                                                                             {"ask", "Ask for More Time", 0}}));
  auto n = delivered("ending");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->request.content.title, "Title ending");
  EXPECT_EQ(n->request.content.body, "Body ending");
  EXPECT_EQ(n->request.content.category_identifier, "tavmin.session.ending");
  // The token is the only entry that travels with the notification.
  EXPECT_EQ(n->request.content.user_info.size(), 1u);
  EXPECT_NE(tokenOf("ending"), 0u);
  EXPECT_NE(tokenOf("ending"), tokenOf("plain"));
  // Presented in the list and as a banner while the application is in front.
  EXPECT_EQ(n->presented, sim::deskshell::kPresentList | sim::deskshell::kPresentBanner);
  auto asked = NotificationCenter::Current().Authorizations();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().options, sim::deskshell::kAuthorizeAlert | sim::deskshell::kAuthorizeSound);

  // A newer notice with the same identifier replaces the older one, actions and all.
  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("ending", {kAsk})));
  auto all = NotificationCenter::Current().Delivered();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& d) { return d.request.identifier == "ending"; }), 1);
  EXPECT_EQ(category("tavmin.session.ending")->actions.size(), 1u);
  EXPECT_TRUE(base::Is(ds.ClickNotificationButton("ending", "details"), sim::deskshell::ErrNoButton()));
  // Both notices hold their handles while the context lasts.
  EXPECT_EQ(LiveHandles(), 3u);
  // Three Notify calls made three tokens, because replacing "ending" does not release the older
  // token. Dropping the only reference runs the destructor, which releases them although the
  // context has not ended.
  a.reset();
  EXPECT_EQ(LiveHandles(), 0u);
}

TEST_F(NotifyTest, OnlyOfferedButtonsDispatch) {
  auto a = make();
  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("ending", {kAsk})));
  // Clicking the body or dismissing the notification is a response too, but not one of the offered
  // buttons, so neither may reach dispatch.
  ASSERT_FALSE(ds.ClickNotificationBody("ending"));
  EXPECT_TRUE(taken().empty());

  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("ending", {kAsk})));
  ASSERT_FALSE(ds.DismissNotification("ending"));
  EXPECT_TRUE(taken().empty());

  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("ending", {kAsk})));
  // Read before the click, since tokenOf looks in the delivered list and the click removes the
  // notification from it.
  uint64_t token = tokenOf("ending");
  ASSERT_FALSE(ds.ClickNotificationButton("ending", "ask"));
  EXPECT_EQ(taken(), std::vector<std::string>{"ask"});
  // The notification left the list with the click: one click, one dispatch.
  EXPECT_TRUE(base::Is(ds.ClickNotificationButton("ending", "ask"), sim::deskshell::ErrNoNotification()));
  EXPECT_TRUE(taken().empty());

  // Whatever the native side hands back, only what the notice offered is dispatched.
  tavmin_notification_action(token, "ending", "details");
  // The token resolves, but this adapter has no table entry for "other", so the valid action id
  // alone is not enough.
  tavmin_notification_action(token, "other", "ask");
  tavmin_notification_action(token, "ending", std::string(sim::deskshell::kDefaultActionIdentifier).c_str());
  EXPECT_TRUE(taken().empty());
  // A click does not use up the table entry or the token: the same response handed back again is
  // dispatched again. Only the center's list limits a notification to one click.
  tavmin_notification_action(token, "ending", "ask");
  EXPECT_EQ(taken(), std::vector<std::string>{"ask"});
  // Tokens that name nothing are ignored.
  for (uint64_t unknown : {uint64_t{0}, token + 1000000, ~uint64_t{0}}) tavmin_notification_action(unknown, "ending", "ask");
  // The token is valid here; the null check comes first, before a string_view could be built from
  // the null pointer.
  tavmin_notification_action(token, nullptr, "ask");
  EXPECT_TRUE(taken().empty());
}

TEST_F(NotifyTest, DispatchRunsWithoutTheLock) {
  std::shared_ptr<Adapter> a;
  std::vector<base::Error> inner;
  // The callback refers to the variable rather than holding a copy of the pointer, so the adapter
  // does not keep itself alive. The variable is filled before any click can use it.
  a = Adapter::New(base::Context::Background(), [&](const std::string& action) {
    // A dispatch that reaches back into the adapter would wait forever if the table were still
    // locked.
    inner.push_back(a->Notify(base::Context::Background(), notice("followup-" + action)));
  }, clock);
  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("ending", {kAsk, kDetails})));
  ASSERT_FALSE(ds.ClickNotificationButton("ending", "details"));
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_FALSE(inner[0]);
  EXPECT_TRUE(delivered("followup-details"));
  // Destroys the adapter while the error list its callback refers to still exists; at the end of
  // the scope that list would go first.
  a.reset();
}

TEST_F(NotifyTest, ForeignNotificationsGoToThePreviousDelegate) {
  auto a = make();
  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("own", {kAsk})));
  auto installed = std::dynamic_pointer_cast<TavminNotificationDelegate>(NotificationCenter::Current().Delegate());
  ASSERT_TRUE(installed);
  // The adapter's delegate keeps the one it replaced, which is where the foreign responses checked
  // below must end up.
  EXPECT_EQ(installed->previous(), foreign());

  sim::deskshell::NotificationRequest other;
  other.identifier = "calendar";
  other.content.title = "Meeting";
  other.content.category_identifier = "other.category";
  other.content.user_info["other_key"] = std::string("value");
  ASSERT_FALSE(ds.PostForeignNotification(other));
  // Sound only is the foreign delegate's answer, while the application's own notifications get
  // list and banner, so this value tells who was asked.
  EXPECT_EQ(delivered("calendar")->presented, sim::deskshell::kPresentSound);
  ASSERT_FALSE(ds.ClickNotificationBody("calendar"));
  ASSERT_FALSE(ds.ClickNotificationBody("own"));
  {
    std::lock_guard lock(foreign()->mu);
    EXPECT_EQ(foreign()->presented, std::vector<std::string>{"calendar"});
    EXPECT_EQ(foreign()->responded,
              std::vector<std::string>{"calendar " + std::string(sim::deskshell::kDefaultActionIdentifier)});
    // The delegate is shared by the whole process, so its lists are emptied for whoever reads them
    // next.
    foreign()->presented.clear();
    foreign()->responded.clear();
  }
  EXPECT_TRUE(taken().empty());
  // A second notice installs nothing new.
  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("own2")));
  // The same object must still be installed. Wrapping again on every notice would put the
  // adapter's own delegate behind itself.
  EXPECT_EQ(NotificationCenter::Current().Delegate(), installed);
}

TEST_F(NotifyTest, ClickAfterTheContextEndedDoesNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto a = make(ctx);
  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("ending", {kAsk})));
  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("start-over", {kDetails})));
  uint64_t token = tokenOf("ending");
  EXPECT_EQ(LiveHandles(), 2u);
  cancel();
  // Checked straight after cancel with no waiting: the stop callback must have erased both tokens
  // by the time cancel returns.
  EXPECT_EQ(LiveHandles(), 0u);
  // Ending the context does not take the notification off the center's list, so the click itself
  // succeeds and merely finds no adapter.
  ASSERT_FALSE(ds.ClickNotificationButton("ending", "ask"));
  tavmin_notification_action(token, "ending", "ask");
  EXPECT_TRUE(taken().empty());

  // An adapter whose context had ended before it posted keeps no handle either.
  auto late = make(ctx);
  // Posting still succeeds. The stop callback already ran inside New and set released_, so show
  // erases the new token instead of keeping it.
  ASSERT_FALSE(late->Notify(base::Context::Background(), notice("late", {kAsk})));
  EXPECT_EQ(LiveHandles(), 0u);
  ASSERT_FALSE(ds.ClickNotificationButton("late", "ask"));
  EXPECT_TRUE(taken().empty());
}

TEST_F(NotifyTest, TableOfMoreThan127NoticesIsEmptiedFirst) {
  auto a = make();
  // Before the last round the table holds 127 entries, which is not more than 127, so n127 is
  // added as the 128th and n0 is still known.
  for (int i = 0; i < 128; ++i) {
    ASSERT_FALSE(a->Notify(base::Context::Background(), notice("n" + std::to_string(i), {kAsk})));
  }
  // 128 notices fit.
  ASSERT_FALSE(ds.ClickNotificationButton("n0", "ask"));
  EXPECT_EQ(taken(), std::vector<std::string>{"ask"});
  // Now 128 entries exceed 127, so the table is emptied and holds only n128. The token of n1 still
  // resolves, but its offered actions are gone.
  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("n128", {kAsk})));
  ASSERT_FALSE(ds.ClickNotificationButton("n1", "ask"));
  EXPECT_TRUE(taken().empty());
  ASSERT_FALSE(ds.ClickNotificationButton("n128", "ask"));
  EXPECT_EQ(taken(), std::vector<std::string>{"ask"});
}

TEST_F(NotifyTest, UnavailableReleasesTheHandle) {
  struct row {
    std::string name;
    AuthorizationAnswer answer;
    base::Error authorization_err;
    base::Error add_err;
  };
  // Each row fails at a different step: permission refused, the permission request itself failing,
  // and the center rejecting the request after permission was granted.
  for (const row& r : {
           row{"denied", AuthorizationAnswer::kDeny, {}, {}},
           row{"authorization-error", AuthorizationAnswer::kGrant, base::New("center unreachable"), {}},
           row{"add-error", AuthorizationAnswer::kGrant, {}, base::New("request refused")},
       }) {
    ds.SetNotificationAuthorization(r.answer, r.authorization_err);
    ds.FailNotificationAdd(r.add_err);
    auto a = make();
    base::Error err = a->Notify(base::Context::Background(), notice("fail-" + r.name, {kAsk}));
    EXPECT_TRUE(base::Is(err, ErrUnavailable())) << r.name << ": " << err.Message();
    // The adapter is still alive here, so the zero comes from show giving the token back on
    // failure and not from the destructor.
    EXPECT_EQ(LiveHandles(), 0u) << r.name;
    EXPECT_FALSE(delivered("fail-" + r.name)) << r.name;
  }
}

TEST_F(NotifyTest, SilentCenterGivesUpAfterFiveSeconds) {
  ds.SetNotificationAuthorization(AuthorizationAnswer::kNever);
  auto a = make();
  std::optional<base::Error> got;
  // Notify blocks until the center answers or the wait runs out, so it needs a thread of its own
  // while the test moves the clock.
  std::jthread poster([&] { got = a->Notify(base::Context::Background(), notice("silent", {kAsk})); });
  // Without this the clock could advance before Notify has set its timer, and the five seconds
  // would then be counted from too late a moment.
  clock.AwaitTimers(1);
  EXPECT_EQ(LiveHandles(), 1u);
  // One nanosecond short of the limit, at 4,999,999,999 ns, the timer must still be pending; the
  // next nanosecond ends the wait.
  clock.Advance(kNotifyWait - std::chrono::nanoseconds(1));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::nanoseconds(1));
  // Joining first makes it certain that the result has been written before it is read.
  poster.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(base::Is(*got, ErrUnavailable())) << got->Message();
  EXPECT_EQ(LiveHandles(), 0u);
  // The user's late answer posts nothing the application has already given up on.
  ds.AnswerHeldAuthorizations(true);
  EXPECT_FALSE(delivered("silent"));

  // An answer in time stops the wait's timer.
  ds.SetNotificationAuthorization(AuthorizationAnswer::kGrant);
  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("prompt", {kAsk})));
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST_F(NotifyTest, WithdrawNeedsABundle) {
  // The premise of the test: this process is not a bundled application, so the withdrawal below
  // must leave everything in place.
  ASSERT_FALSE(sim::RunningApplicationOf(getpid()).ok());
  auto a = make();
  ASSERT_FALSE(a->Notify(base::Context::Background(), notice("kept")));
  // Compared as a before-and-after count, so removals recorded earlier make no difference.
  size_t removed = NotificationCenter::Current().RemovedDelivered().size();
  a->Withdraw("kept");
  EXPECT_TRUE(delivered("kept"));
  EXPECT_EQ(NotificationCenter::Current().RemovedDelivered().size(), removed);
}

// The child program's report: what its center held after withdrawing "withdrawn".
std::string runChild(const std::string& program, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Error output goes to the same file, so a child's complaint shows up in the failed comparison.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, so any nonzero result means there is no child
  // to wait for.
  if (rc != 0) return "spawn failed";
  int status = 0;
  // The file is read only after the child has exited, when its buffered output has been flushed.
  if (waitpid(pid, &status, 0) != pid) return "wait failed";
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // The prefix keeps a failed run from ever matching an expected report, even if the child printed
  // the right lines first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: " + text.str();
  return text.str();
}

TEST(NotifyBundle, WithdrawRemovesOnlyFromABundledApplication) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path contents = fs::path(dir.path()) / "Tavmin.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  {
    std::ofstream plist(contents / "Info.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>CFBundleIdentifier</key>\n\t<string>org.example.tavmin-notify-test</string>\n"
             "</dict>\n</plist>\n";
  }
  const fs::path exe = contents / "MacOS" / "Tavmin";
  // The same program is run from inside the bundle and from its build location, so a difference
  // between the reports comes from where the executable lies.
  fs::copy_file(TAVMIN_NOTIFY_CHILD, exe);

  EXPECT_EQ(runChild(exe.string(), dir.Join("bundled.txt")),
            "delivered: other\nremoved-pending: withdrawn\nremoved-delivered: withdrawn\n");
  // Outside a bundle the withdrawal does nothing: both notices remain, and the two removal lists
  // are bare labels, as print writes a space only before an id.
  EXPECT_EQ(runChild(TAVMIN_NOTIFY_CHILD, dir.Join("plain.txt")),
            "delivered: withdrawn other\nremoved-pending:\nremoved-delivered:\n");

  // A bundle without an identifier is no better than none.
  {
    std::ofstream plist(contents / "Info.plist", std::ios::trunc);
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>CFBundleName</key>\n\t<string>Tavmin</string>\n</dict>\n</plist>\n";
  }
  EXPECT_EQ(runChild(exe.string(), dir.Join("anonymous.txt")),
            "delivered: withdrawn other\nremoved-pending:\nremoved-delivered:\n");
}

}  // namespace
}  // namespace tavmin::desktop::notify
