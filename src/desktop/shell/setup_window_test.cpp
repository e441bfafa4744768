/*
 * Checks the first-run window at three depths: the lock and the options by direct calls, the
 * routes through a handler in memory, and the whole program as child processes of a test account.
 * In the route tests, Post builds a request and gives it to handler_, which reaches a scripted
 * session, a real feed and a scripted dialog. A test sets the fixture's fields before it posts,
 * then compares the response with the session calls and dialog titles recorded on the way. The
 * mutex covers those records because one test posts from two threads.
 */
#include "desktop/shell/setup_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/routes.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tavmin::desktop::shell {
namespace {

using namespace std::chrono_literals;
namespace dk = sim::deskshell;
namespace fr = firstrun;
namespace fs = std::filesystem;

// The one removal time the tests use: Removed settles it in the feed, and the fixture's predicate
// accepts no other.
const base::Time kRemoved = base::Time::Unix(1'780'000'000);

TEST(FirstRunLock, OneHolderAtATime) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/config/Tavmin/first-run.lock";
  // Neither config nor Tavmin exists yet, so the claim has to make the whole path; the mode check
  // below holds the folder to its owner alone.
  firstRunClaim first = claimFirstRun(path);
  ASSERT_TRUE(first.ok);
  struct ::stat st {};
  ASSERT_EQ(::stat((dir.path() + "/config/Tavmin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(firstRunOpen(path));
  // This claim comes from the process that already holds the lock, so the lock must conflict
  // within one process too. A plain fcntl record lock would let it through, since such locks
  // belong to the process.
  firstRunClaim second = claimFirstRun(path);
  EXPECT_FALSE(second.ok);
  first.release();
  EXPECT_FALSE(firstRunOpen(path));
  EXPECT_TRUE(fs::exists(path));  // only the lock goes

  // Without a place for the lock the window runs without it.
  EXPECT_TRUE(claimFirstRun("").ok);
  // Despite its name, "file" is a folder. Mode 0500 lets it be entered but not written, so the
  // Tavmin folder below it cannot be made.
  ASSERT_EQ(::mkdir((dir.path() + "/file").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((dir.path() + "/file").c_str(), 0500), 0);
  // Root is not bound by the permission bits: the folder would be made after all and the failure
  // path would go untested.
  if (::geteuid() != 0) {
    EXPECT_TRUE(claimFirstRun(dir.path() + "/file/Tavmin/first-run.lock").ok);
  }
}

TEST(FirstRunLock, PathFollowsTheConfigurationFolder) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because setenv may invalidate what getenv returned. Afterwards xdg serves
  // only to tell an unset variable from an empty one.
  const std::string saved = xdg ? xdg : "";
  ::setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
  EXPECT_EQ(firstRunLockPath(), "/somewhere/config/Tavmin/first-run.lock");
  if (xdg) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(SetupWindowOptions, AsTheWindowIsBuilt) {
  dk::WindowOptions o = setupWindowOptions(false);
  EXPECT_EQ(o.title, "Set up Tavmin");
  EXPECT_EQ(o.page, "/first-run");
  // Minimum and maximum width are both 480, so only the height can change: it starts at 320 and
  // stays between 120 and 720.
  EXPECT_EQ((std::vector<int>{o.width, o.height, o.min_width, o.min_height, o.max_width, o.max_height}),
            (std::vector<int>{480, 320, 480, 120, 480, 720}));
  EXPECT_TRUE(o.use_content_size && o.fit_to_content && o.resizable);
  EXPECT_FALSE(o.show || o.maximizable || o.fullscreenable);
  EXPECT_EQ(o.background_color, "light-dark(#ffffff, #1e1e1e)");
  EXPECT_EQ(o.preload, "");
  EXPECT_EQ(setupWindowOptions(true).preload, "globalThis.tavminWebsiteFilter = true;");
}

// The routes over a scripted session, a real feed and a dialog stand-in.
class SetupRoutesTest : public ::testing::Test {
 protected:
  // The callbacks capture this and read the fields when they are called, so a test can change an
  // outcome between two requests without building the handler again.
  SetupRoutesTest()
      : feed_([this](const base::Time& t) { return shown_ && t.Equal(kRemoved); }, nullptr, nullptr),
        device_(deviceActions{.uninstall =
                                  [this](const base::Context&, bool) {
                                    ++uninstalls_;
                                    return base::Error();
                                  },
                              .activateFilter = nullptr,
                              .openSettings = nullptr,
                              .signOut = nullptr},
                [this](const std::shared_ptr<dk::Window>&, const MessageOptions& o) -> base::Result<nativeAnswer> {
                  std::lock_guard lock(mu_);
                  // The title is recorded before the error is returned, so a dialog that fails
                  // still counts in Dialogs().
                  dialogs_.push_back(o.title);
                  if (dialog_error_) return dialog_error_;
                  return nativeAnswer{.button = button_};
                },
                [](const base::Context&) { return true; }, clock_) {
    setupFlow flow;
    flow.Start = [this](const base::Context& c) -> base::Error {
      std::unique_lock lock(mu_);
      // The call is recorded before the wait, which tells a test that the request is inside Start.
      // The wait gives up mu_, so other threads can still read the records or clear hold_.
      calls_.push_back("start");
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      if (c.Done()) return c.Err();
      return result_;
    };
    flow.Answer = [this](std::string_view kind, std::string_view account) -> base::Error {
      std::lock_guard lock(mu_);
      // Recorded as "kind:account"; a body without an account leaves nothing after the colon, as
      // in "retry:".
      calls_.push_back(std::string(kind) + ":" + std::string(account));
      return result_;
    };
    flow.Snapshot = [this] {
      std::lock_guard lock(mu_);
      return fr::Snapshot{.state = state_};
    };
    handler_ = setupHandler(ctx_, std::move(flow), feed_, device_,
                            [](const dk::Request&) { return dk::TextError(200, "file"); });
  }

  // Sends one request through the handler on the caller's thread. An empty type sends no
  // Content-Type header at all, which is how the uninstall route is called.
  dk::Response Post(std::string path, std::string body, std::string type = "application/json") {
    dk::Request req;
    req.method = "POST";
    req.path = std::move(path);
    if (!type.empty()) req.headers.push_back({"Content-Type", type});
    // The length is taken before the body is moved out; after the move, size() would no longer be
    // reliable.
    req.content_length = body.size();
    req.body = std::move(body);
    return handler_(req);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  void Removed(bool shown) {
    // Set before settle, so that the feed's predicate finds the new value whenever it asks.
    shown_ = shown;
    PairingState p;
    p.answered = true;
    p.removed_at = kRemoved;
    feed_.settle(p);
  }

  // The order of the members matters: ctx_ is copied from window_, device_ is given clock_, and
  // handler_ is built on feed_ and device_. Being last, handler_ is also destroyed first, before
  // anything it refers to.
  testing::FakeClock clock_;
  // The context stands for the window's life; calling second cancels it, as closing the window
  // would.
  std::pair<base::Context, base::CancelFunc> window_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = window_.first;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<std::string> dialogs_;
  base::Error result_;
  base::Error dialog_error_;
  // Index of the button the scripted dialog reports; 0, the default, confirms.
  int button_ = 0;
  bool hold_ = false;
  bool shown_ = false;
  std::string state_ = "intro";
  int uninstalls_ = 0;
  setupFeed feed_;
  deviceActionUI device_;
  dk::Handler handler_;
};

TEST_F(SetupRoutesTest, RequestsThatAreNotOneValidSetupRequest) {
  struct row {
    std::string path;
    std::string body;
    std::string type;
    int status;
    std::string text;
  };
  // 128 characters is the longest account accepted. The row that appends one more "a" has 129, and
  // its body is only 143 bytes, so the name's length refuses it and not the body limit.
  const std::string long_name(128, 'a');
  // The type must match exactly, so even a charset parameter gives 415. The 400 rows cover a
  // select with a missing or empty account, an account where start takes none, unknown members,
  // bodies that are not an object, an empty body, two objects in a row, and the two length limits.
  const std::vector<row> rows = {
      {"/api/setup/start", "{}", "text/plain", 415, "Send JSON\n"},
      {"/api/setup/start", "{}", "application/json; charset=utf-8", 415, "Send JSON\n"},
      {"/api/setup/start", "{}", "", 415, "Send JSON\n"},
      {"/api/setup/select", "{}", "application/json", 400, "Send one valid setup request\n"},
      {"/api/setup/select", R"({"account":""})", "application/json", 400, "Send one valid setup request\n"},
      {"/api/setup/start", R"({"account":"ann"})", "application/json", 400, "Send one valid setup request\n"},
      {"/api/setup/join", R"({"account":"ann","x":1})", "application/json", 400, "Send one valid setup request\n"},
      {"/api/setup/retry", R"({"other":1})", "application/json", 400, "Send one valid setup request\n"},
      {"/api/setup/retry", "[]", "application/json", 400, "Send one valid setup request\n"},
      {"/api/setup/retry", "null", "application/json", 400, "Send one valid setup request\n"},
      {"/api/setup/retry", "", "application/json", 400, "Send one valid setup request\n"},
      {"/api/setup/retry", "{}{}", "application/json", 400, "Send one valid setup request\n"},
      {"/api/setup/select", R"({"account":")" + long_name + R"(a"})", "application/json", 400,
       "Send one valid setup request\n"},
      // 257 bytes of an otherwise valid body.
      {"/api/setup/select", R"({"account":"ann"})" + std::string(240, ' '), "application/json", 400,
       "Send one valid setup request\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path + " " + r.body.substr(0, 40) + " " + r.type);
    dk::Response res = Post(r.path, r.body, r.type);
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.body, r.text);
  }
  EXPECT_TRUE(Calls().empty());

  EXPECT_EQ(Post("/api/setup/select", R"({"account":")" + long_name + R"("})").status, 204);
  // The JSON takes 17 bytes, so 239 spaces make 256, just within kSetupRequestLimit; the 240
  // spaces in the table make 257.
  EXPECT_EQ(Post("/api/setup/select", R"({"account":"ann"})" + std::string(239, ' ')).status, 204);
  // An empty account is valid for join, although select refuses it above.
  EXPECT_EQ(Post("/api/setup/join", R"({"account":""})").status, 204);
  EXPECT_EQ(Post("/api/setup/decline", R"({})").status, 204);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"select:" + long_name, "select:ann", "join:", "decline:"}));
}

TEST_F(SetupRoutesTest, OtherPathsUnderApiAreNotFound) {
  dk::Request get;
  get.method = "GET";
  get.path = "/api/setup/start";
  // The method is part of the route: a GET on a setup path is answered 404, and does not fall
  // through to the file handler.
  EXPECT_EQ(handler_(get).status, 404);
  EXPECT_EQ(handler_(get).body, "404 page not found\n");
  EXPECT_EQ(Post("/api/setup/dance", "{}").status, 404);
  EXPECT_EQ(Post("/api/session/subscribe", "").status, 404);
  get.path = "/first-run";
  EXPECT_EQ(handler_(get).body, "file\n");
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SetupRoutesTest, OneSetupActionAtATime) {
  hold_ = true;
  std::jthread first([this] { EXPECT_EQ(Post("/api/setup/start", "{}").status, 204); });
  {
    std::unique_lock lock(mu_);
    // Once "start" is recorded, the first request is inside Start and holds the action lock.
    // Without this wait the retry below could get in first and be answered 204.
    cv_.wait(lock, [&] { return !calls_.empty(); });
  }
  dk::Response busy = Post("/api/setup/retry", "{}");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, "Another setup action is in progress\n");
  // The uninstall route answers 404 when no removal is shown, so one is shown here to let the
  // request get as far as the busy lock.
  Removed(true);
  EXPECT_EQ(Post("/api/setup/removal/uninstall", "", "").status, 429);
  // A malformed request is answered without waiting for the lock.
  EXPECT_EQ(Post("/api/setup/retry", "[]").status, 400);
  {
    // hold_ changes under mu_, so the waiting Start cannot test the old value and then miss the
    // notification.
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // The last retry may only be sent when the first request has returned; until then it could still
  // be answered 429.
  first.join();
  EXPECT_EQ(Post("/api/setup/retry", "{}").status, 204);
}

TEST_F(SetupRoutesTest, ActionFailures) {
  // The page learns of refused answers from the view alone.
  result_ = fr::ErrSetupState;
  EXPECT_EQ(Post("/api/setup/retry", "{}").status, 204);
  EXPECT_TRUE(Dialogs().empty());

  // Unlike a refused answer, this error is told to the user in a dialog, and the page still gets
  // 204. Only when that dialog fails too does the page get the 503 below.
  result_ = fr::ErrSetupStopped;
  EXPECT_EQ(Post("/api/setup/retry", "{}").status, 204);
  EXPECT_EQ(Dialogs(), std::vector<std::string>{messageOptionsForOS("setup-action-failed").title});

  dialog_error_ = base::New("dialog unavailable");
  dk::Response stopped = Post("/api/setup/retry", "{}");
  EXPECT_EQ(stopped.status, 503);
  EXPECT_EQ(stopped.body, "Setup stopped\n");

  // The window is closing.
  result_ = {};
  dialog_error_ = {};
  window_.second();
  EXPECT_EQ(Post("/api/setup/start", "{}").body, "Setup stopped\n");
  // No "start" is listed: with the window's context cancelled, the request was answered before it
  // reached the session.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"retry:", "retry:", "retry:"}));
}

TEST_F(SetupRoutesTest, StartingAgainAfterARemovalAsksFirst) {
  Removed(true);
  const std::string ask = messageOptionsForOS("set-up-again").title;
  button_ = 1;  // "Cancel"
  // Cancelling is an answer and not a failure: the page gets 204, the session is not called and
  // the removal notice stays in the view.
  EXPECT_EQ(Post("/api/setup/start", "{}").status, 204);
  EXPECT_EQ(Dialogs(), std::vector<std::string>{ask});
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(feed_.view().state, "intro");
  EXPECT_EQ(feed_.view().removed_at, kRemoved.Format());

  dialog_error_ = base::New("dialog unavailable");
  dk::Response unavailable = Post("/api/setup/start", "{}");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(unavailable.body, "Setup dialog unavailable\n");
  EXPECT_TRUE(Calls().empty());

  dialog_error_ = {};
  button_ = 0;  // "Set Up"
  EXPECT_EQ(Post("/api/setup/start", "{}").status, 204);
  EXPECT_EQ(Calls(), std::vector<std::string>{"start"});

  // Not asked once a setup runs, nor for a removal this window does not show.
  state_ = "error";
  EXPECT_EQ(Post("/api/setup/start", "{}").status, 204);
  state_ = "intro";
  shown_ = false;
  EXPECT_EQ(Post("/api/setup/start", "{}").status, 204);
  // The three dialogs are the cancelled, the failed and the confirmed one. The three calls are the
  // confirmed start and the two that were not asked about.
  EXPECT_EQ(Dialogs().size(), 3u);
  EXPECT_EQ(Calls().size(), 3u);
}

TEST_F(SetupRoutesTest, TheRemovalUninstallRoute) {
  struct row {
    std::string name;
    bool removed;
    bool shown;
    std::string state;
  };
  // Each row lacks something the route needs: a removal, a notice shown by this window, or the
  // intro state. The rows share one feed, so a removal settled in one row is still there in the
  // next.
  for (const row& r : std::vector<row>{{"no removal", false, false, "intro"},
                                       {"another window's notice", true, false, "intro"},
                                       {"setup started", true, true, "authorizing"}}) {
    SCOPED_TRACE(r.name);
    if (r.removed) Removed(r.shown);
    state_ = r.state;
    dk::Response res = Post("/api/setup/removal/uninstall", "", "");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
  }
  Removed(true);
  state_ = "intro";
  dk::Response with_body = Post("/api/setup/removal/uninstall", "{}");
  // Even "{}" counts as a body here, and it is refused before any uninstallation runs.
  EXPECT_EQ(with_body.status, 400);
  EXPECT_EQ(with_body.body, "The uninstall request has no body\n");
  EXPECT_EQ(uninstalls_, 0);

  // The uninstallation's confirmation, the action and its outcome dialog.
  EXPECT_EQ(Post("/api/setup/removal/uninstall", "", "").status, 204);
  EXPECT_EQ(uninstalls_, 1);
  ASSERT_FALSE(Dialogs().empty());
  EXPECT_EQ(Dialogs().front(), messageOptionsForOS("uninstall-removed").title);
}

// The built program as the user runs it: one window per user, and a signal ends it with its record
// and without leaving the setup socket's folder behind.
TEST(FirstRunProcess, OneWindowPerUserAndTheEndOnASignal) {
  std::optional<uid_t> user = testing::TestAccount("tvmtest1");
  if (!user) GTEST_SKIP() << "needs the test account tvmtest1";
  testing::TempDir dir;
  const std::string home = dir.Join("home");
  const std::string tmp = dir.Join("tmp");
  // The account must own both folders, as it runs the program with them as HOME and TMPDIR. The
  // parent is then opened to 0755 so that the account can reach them.
  for (const std::string& d : {home, tmp}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chown(d.c_str(), *user, *user), 0);
  }
  ::chmod(dir.path().c_str(), 0755);
  // Both runs start from this command, so they share the user and the home folder and contend for
  // the same lock.
  sim::Command c;
  c.path = TAVMIN_SETUP_WINDOW_TESTAPP;
  c.uid = *user;
  c.gid = *user;
  c.env = {"HOME=" + home, "TMPDIR=" + tmp, "PATH=/usr/bin:/bin"};
  c.fds[2] = sim::Descriptor::Pipe();

  sim::Command first_cmd = c;
  first_cmd.args = {"start"};
  auto first = sim::Subprocess::Start(first_cmd);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  base::UniqueFd out = first->TakePipe(1);
  // Read byte by byte up to the newline; waiting for the end of the output would block for as long
  // as the window runs.
  std::string said;
  char ch = 0;
  while (::read(out.get(), &ch, 1) == 1 && ch != '\n') said += ch;
  ASSERT_EQ(said, "started");
  // The run made its setup socket.
  auto setup_folders = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(tmp)) found.push_back(e.path().filename());
    return found;
  };
  // The folder may appear after "started" is printed, so it is polled for up to 500 times 10 ms,
  // five seconds.
  for (int i = 0; i < 500 && setup_folders().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(setup_folders().size(), 1u);
  EXPECT_TRUE(setup_folders()[0].starts_with("tavmin-setup-"));

  // A second window of the same user ends at once, without error.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto second = sim::Subprocess::Start(c);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  auto second_out = second->Wait(ctx);
  ASSERT_TRUE(second_out.ok()) << second_out.error().Message();
  EXPECT_EQ(second_out->status, (sim::ExitStatus{.signaled = false, .value = 0}));

  ASSERT_FALSE(first->Signal(SIGTERM));
  auto first_out = first->Wait(ctx);
  ASSERT_TRUE(first_out.ok()) << first_out.error().Message();
  // 143 is 128 plus 15, the number of SIGTERM. Not signaled means that the process caught the
  // signal and exited by itself; the default action would have killed it.
  EXPECT_EQ(first_out->status, (sim::ExitStatus{.signaled = false, .value = 143}));
  EXPECT_NE(first_out->err.find(R"("message":"Setup window stopped by a signal")"), std::string::npos)
      << first_out->err;
  EXPECT_NE(first_out->err.find(R"("event":"desktop.setup.signal","signal":"SIGTERM")"), std::string::npos)
      << first_out->err;
  // The process has ended by now, so its setup folder must have been removed before it exited.
  EXPECT_TRUE(setup_folders().empty());
}

}  // namespace
}  // namespace tavmin::desktop::shell
