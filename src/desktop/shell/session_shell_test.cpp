/*
 * Runs the session shell against a scripted desktop, a hand-driven clock and a daemon made of
 * socket pairs. Each test but the last goes through shellRun: the shell occupies the test's own
 * thread, while the script drives it from a second one and then stops the loop, unless the shell
 * is to quit by itself. Options, bind and actions must be set before run, since the shell takes
 * them up as it starts. Statuses reach the shell either as lines from fakeDaemon or directly
 * through update, and the tests then look at the tray, page events, responses and bytes written
 * back.
 */
#include "desktop/shell/session_shell.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "desktop/shell/routes.h"
#include "desktop/shell/session_status.h"
#include "pairing/pairing.h"
#include "testing/desk_script.h"
#include "testing/fake_clock.h"
#include "wire/codec.h"

namespace tavmin::desktop::shell {
namespace {

namespace dk = sim::deskshell;
using std::chrono::seconds;

// Drops one trailing newline, because the events this text is compared with carry the JSON without
// one.
std::string unknownFixture() {
  std::ifstream in(TAVMIN_SHELL_TESTDATA "/unknown_status.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The daemon's ends of the connections the shell dials.
class fakeDaemon {
 public:
  // Hands fds[0] to the shell and keeps fds[1] in ends_, so an index in ends_ is the order of
  // successful dials. A refused dial raises the count but takes no index.
  session::Dialer dialer() {
    return [this](const base::Context&) -> base::Result<base::UniqueFd> {
      std::lock_guard lock(mu_);
      ++dials_;
      // Notifying this early loses nothing: a waiter needs mu_ to test its condition, and the lock
      // is held until the new end has been stored.
      cv_.notify_all();
      if (refuse_) return base::New("connection refused");
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::New("socketpair");
      ends_.emplace_back(fds[1]);
      return base::UniqueFd(fds[0]);
    };
  }
  // Affects later dials only; connections already made stay open until hangUp.
  void refuse() {
    std::lock_guard lock(mu_);
    refuse_ = true;
  }
  int dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  // The daemon's end of connection n (from 0), once dialled.
  int end(size_t n) {
    // Waits in real time, not on the fake clock. A timeout is recorded as a test failure and gives
    // -1; otherwise ends_ still owns the returned descriptor, so callers must not close it.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, seconds(10), [&] { return ends_.size() > n; })) << "no connection " << n;
    return ends_.size() > n ? ends_[n].get() : -1;
  }
  // Empties the slot instead of erasing it, so the next connection after hangUp(0) is still number
  // 1. It does not wait for the dial, so connection n must already exist.
  void hangUp(size_t n) {
    std::lock_guard lock(mu_);
    ends_[n].reset();
  }
  // Messages are framed by a newline. A script may send before the shell has dialled, as end(n)
  // waits for the connection; mu_ must not be held here, because end locks it.
  void send(size_t n, const wire::SessionStatusMessage& m) {
    base::Result<std::string> encoded = wire::Encode("SessionStatusMessage", m);
    ASSERT_TRUE(encoded.ok()) << encoded.error().Message();
    const std::string line = *encoded + "\n";
    // MSG_NOSIGNAL turns a closed peer into a failed assertion; without it SIGPIPE would end the
    // test process.
    ASSERT_EQ(::send(end(n), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  // The next line the shell wrote on connection n; empty when none comes within wait.
  std::string readLine(size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    // Bytes after the first newline stay in pending_ for the next call. That buffer is shared by
    // all connections, so finish reading one before turning to another.
    const int fd = end(n);
    for (;;) {
      if (size_t lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      pollfd p{fd, POLLIN, 0};
      char buf[65536];
      // A timeout or poll error becomes -1 and a closed peer gives 0; both end the read with an
      // empty string. The wait starts afresh for each chunk, so a line arriving in pieces may take
      // longer than wait in total.
      const ssize_t got = ::poll(&p, 1, static_cast<int>(wait.count())) == 1 ? ::recv(fd, buf, sizeof buf, 0) : -1;
      if (got <= 0) return {};
      pending_.append(buf, static_cast<size_t>(got));
    }
  }

 private:
  // Guards the dial count, the refusal flag and ends_, which the dialer and the script share.
  // pending_ is outside it, as only readLine touches it and the tests call that from the script
  // thread alone.
  std::mutex mu_;
  std::condition_variable cv_;
  int dials_ = 0;
  bool refuse_ = false;
  std::vector<base::UniqueFd> ends_;
  std::string pending_;
};

// Starts from the unknown status, so fields not set here keep its values, such as the phase
// "normal". An absent warning and a warning of 0 are different messages: only the second carries
// warning minutes.
wire::SessionStatusMessage statusMessage(std::optional<int64_t> remaining, bool allowed,
                                         std::optional<int64_t> warning = std::nullopt) {
  wire::SessionStatusMessage m;
  m.warning_minutes = warning;
  m.payload = unknownStatus();
  wire::SessionStatus& s = m.payload;
  s.state = "limited";
  s.connected = true;
  s.lower_bound = false;
  s.remaining_ms = remaining;
  s.ask.allowed = allowed;
  s.ask.reason_code = allowed ? std::nullopt : std::optional<std::string>("throttled");
  return m;
}

// One run of the shell on this thread (the main thread) while script plays the user, the pages and
// the daemon on its own; the loop stops when script returns unless the application quit itself.
struct shellRun {
  dk::Platform platform;
  testing::FakeClock clock;
  fakeDaemon daemon;
  Options options;
  // Lets a test replace the shell's steps; it runs before the script is given the shell.
  std::function<void(SessionShell&)> bind;
  // Null until bind has run; the script thread waits for it.
  std::atomic<SessionShell*> shell{nullptr};
  deviceActions actions;
  // The application is to quit by itself once script returns; quitAlone says whether it did.
  bool expectQuit = false;
  // Meaningful only when expectQuit was set, and to be read after run has returned.
  std::atomic<bool> quitAlone{false};

  // The script thread must start first, because RunSession blocks until the loop stops. Leaving
  // this function joins the thread, so when run returns the script is over and the test may read
  // its locals. ended is declared before the thread so that it outlives the join.
  base::Error run(const std::function<void(testing::DeskScript&, SessionShell&)>& script) {
    // A dialer set by the test wins; daemon then sees no connections.
    if (!options.Dial) options.Dial = daemon.dialer();
    std::atomic<bool> ended{false};
    std::jthread user([&] {
      testing::DeskScript ds(platform);
      SessionShell* s = nullptr;
      ASSERT_TRUE(ds.WaitFor([&] { return (s = shell.load()) != nullptr; }));
      script(ds, *s);
      if (expectQuit) {
        // Gives the shell at least ten seconds (10000 sleeps of 1 ms) to return by itself. If it
        // does not, quitAlone stays false and the loop is stopped below, so the test fails instead
        // of hanging.
        for (int i = 0; i < 10000 && !ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        quitAlone = ended.load();
      }
      if (!ended.load()) platform.Loop().Stop();
    });
    sessionHooks hooks;
    hooks.clock = &clock;
    hooks.actions = [this] { return actions; };
    hooks.removed = [](const base::Context&) { return false; };
    hooks.bind = [&](SessionShell& s) {
      if (bind) bind(s);
      // Stored after bind, so the script cannot see a shell whose steps are still being replaced.
      shell = &s;
    };
    base::Error err = RunSession(platform, options, std::move(hooks));
    // Set only once RunSession has returned, which is what the script thread takes as proof that
    // the application quit.
    ended = true;
    return err;
  }
};

// A page of a session surface, for subscriptions.
std::shared_ptr<dk::Page> openPage(testing::DeskScript& ds) {
  // The window is created inside a WaitFor callback, as are the menu calls in these tests;
  // returning true ends the wait at the first run.
  std::shared_ptr<dk::Page> page;
  ds.WaitFor([&] {
    dk::WindowOptions w;
    w.page = "/session?surface=window";
    page = ds.platform().NewWindow(w)->WebPage();
    return true;
  });
  return page;
}

// Later matches overwrite earlier ones, so the result is the newest event of that name, or empty
// when the page got none.
std::string lastEvent(const std::shared_ptr<dk::Page>& page, std::string_view event) {
  std::string json;
  for (const dk::PageEvent& e : page->Sent()) {
    if (e.event == event) json = e.json;
  }
  return json;
}

// Leaving type empty omits the header altogether, which differs from sending a wrong one.
dk::Request post(std::string path, std::string body, std::optional<std::string> type = "application/json") {
  dk::Request r;
  r.method = "POST";
  r.path = std::move(path);
  if (type) r.headers.emplace_back("Content-Type", *type);
  // Must be taken before the body is moved from on the next line.
  r.content_length = body.size();
  r.body = std::move(body);
  return r;
}

// Binds a menu-bar item that the shell's status steps write to.
void bindTray(SessionShell& s) {
  s.steps.startTray = [&s] { ASSERT_TRUE(s.platform.NewTray({}).ok()); };
  s.steps.tray = [&s] { return s.platform.CurrentTray(); };
}

// Follows one subscribed page and the tray through a whole cycle: no status yet, a live status, a
// dropped connection and the next dial.
TEST(SessionShellTest, StartsUnknownAndFallsBackToUnknownWhenTheDaemonGoes) {
  shellRun r;
  r.bind = bindTray;
  base::Error err = r.run([&](testing::DeskScript& ds, SessionShell& s) {
    // Before any status a page that subscribes gets the unknown status, the pages' own default.
    std::shared_ptr<dk::Page> page = openPage(ds);
    dk::Request sub = post(std::string(kSessionSubscribePath), "", std::nullopt);
    sub.page = page;
    EXPECT_EQ(ds.platform().Handle(sub).status, 204);
    EXPECT_EQ(lastEvent(page, kSessionEvent), unknownFixture());

    r.daemon.send(0, statusMessage(1500000, true));
    std::string title, tooltip;
    // Title and tooltip are copied in the same pass, so the title checked afterwards belongs to
    // the moment the tooltip matched. A tray that does not exist yet just means another try.
    auto trayIs = [&](std::string_view want) {
      return ds.WaitFor([&] {
        std::shared_ptr<dk::Tray> tray = ds.platform().CurrentTray();
        if (!tray) return false;
        title = tray->Title();
        tooltip = tray->Tooltip();
        return tooltip == want;
      });
    };
    // 1500000 ms / 60000 = 25 minutes.
    EXPECT_TRUE(trayIs("Tavmin \u00b7 25 min left")) << tooltip;
    EXPECT_EQ(title, "25 min");
    // Pages get the payload alone, without the message around it.
    EXPECT_EQ(lastEvent(page, kSessionEvent), *strictjson::MarshalChecked(statusMessage(1500000, true).payload));

    // The connection drops: the unknown status at once, while the client waits before dialling.
    r.daemon.hangUp(0);
    EXPECT_TRUE(trayIs("Tavmin \u00b7 Unknown")) << tooltip;
    EXPECT_EQ(title, "\u2014");
    EXPECT_EQ(lastEvent(page, kSessionEvent), unknownFixture());
    EXPECT_EQ(s.currentStatus().state, "unknown");
    // Still one dial, because the wait before the next one runs on the fake clock, which has not
    // moved.
    EXPECT_EQ(r.daemon.dials(), 1);
    // The timer must exist before time moves: an advance made earlier would not count towards it,
    // and the second dial would not come.
    r.clock.AwaitTimers(1);
    r.clock.Advance(seconds(5));
    // Blocks until the second connection is made, so the count below is settled.
    r.daemon.end(1);
    EXPECT_EQ(r.daemon.dials(), 2);
  });
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(r.platform.Name(), "Tavmin");
  EXPECT_EQ(r.platform.Policy(), dk::ActivationPolicy::kAccessory);
}

// Replaces the updateStatus step to record the remind flag the shell passes. Three updates go in:
// no warning, a warning of 0 and a warning of 5 in the grace phase. The expected flags are false,
// true, true, so 0 counts as a warning.
TEST(SessionShellTest, OnlyAStatusCarryingWarningMinutesReminds) {
  shellRun r;
  r.options.Dial = [](const base::Context&) -> base::Result<base::UniqueFd> { return base::New("no daemon"); };
  std::vector<std::pair<bool, bool>> stored;  // (remind, reminder started)
  std::vector<bool> started;                  // grace flags of started reminders
  r.bind = [&](SessionShell& s) {
    s.steps.updateStatus = [&](const wire::SessionStatus& status, bool remind) {
      {
        // This step stands in for the one that stores the status, so it has to do that itself,
        // under the mutex that guards it.
        std::lock_guard lock(s.mu);
        s.status = status;
      }
      stored.push_back({remind, false});
      statusApplied applied;
      // Left empty without a warning, so the shell has no reminder to start.
      if (remind) applied.remind = [&](bool grace) { started.push_back(grace); };
      return applied;
    };
  };
  base::Error err = r.run([&](testing::DeskScript&, SessionShell& s) {
    s.update(statusMessage(600000, true, std::nullopt));
    s.update(statusMessage(600000, true, 0));
    wire::SessionStatusMessage grace = statusMessage(0, true, 5);
    grace.payload.phase = "grace";
    s.update(grace);
  });
  EXPECT_TRUE(err.ok());
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_FALSE(stored[0].first);
  EXPECT_TRUE(stored[1].first);
  EXPECT_TRUE(stored[2].first);
  // Two reminders for three updates; the argument is true only for the one whose phase is "grace".
  EXPECT_EQ(started, (std::vector<bool>{false, true}));
}

// Accepts lower-case hexadecimal only, with the version digit 7 at index 14 and a variant digit of
// 8, 9, a or b at index 19. In "01890a5d-ac96-774b-bcce-b302099a8057" these are '7' and 'b'.
bool uuidV7(const std::string& id) {
  if (id.size() != 36 || id[14] != '7') return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Rejects both a hyphen in the wrong place and another character where a hyphen belongs.
    if (dash != (id[i] == '-')) return false;
    if (!dash && !((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
  }
  return std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(SessionShellTest, QuickAskSendsFifteenMinutesOnlyWhenAllowed) {
  shellRun r;
  base::Error err = r.run([&](testing::DeskScript& ds, SessionShell& s) {
    // Refused: nothing goes out.
    r.daemon.send(0, statusMessage(600000, false));
    // The status arrives asynchronously; connected is false in the unknown status, so true means
    // this one has been applied.
    ASSERT_TRUE(ds.WaitFor([&] { return s.currentStatus().connected; }));
    // Both ways of asking are tried while asking is refused. Had either written a line, the reads
    // further down would find more than one.
    s.quickAsk();
    s.dispatchAction("ask");

    r.daemon.send(0, statusMessage(600000, true));
    ASSERT_TRUE(ds.WaitFor([&] { return s.currentStatus().ask.allowed; }));
    s.dispatchAction("ask");
    const std::string line = r.daemon.readLine(0);
    // Looks at the raw text because decoding would hide whether reason is an explicit null or left
    // out. 15 minutes * 60000 = 900000 ms.
    EXPECT_NE(line.find(R"("requested_ms":900000,"reason":null)"), std::string::npos) << line;
    wire::SessionRequestTimeMessage m;
    // Decode returns an error value, so false means success.
    ASSERT_FALSE(wire::Decode("SessionRequestTimeMessage", line, m)) << line;
    EXPECT_EQ(m.payload.requested_ms, 900000);
    EXPECT_EQ(m.payload.reason, std::nullopt);
    EXPECT_TRUE(uuidV7(m.payload.request_id)) << m.payload.request_id;
    EXPECT_EQ(r.daemon.readLine(0, std::chrono::milliseconds(200)), "") << "one request only";
  });
  EXPECT_TRUE(err.ok());
}

// The action route is tried first with no notice, then with one whose only action is "details".
TEST(SessionShellTest, NoticeActionsAreThoseOfTheCurrentNotice) {
  shellRun r;
  r.options.Dial = [](const base::Context&) -> base::Result<base::UniqueFd> { return base::New("no daemon"); };
  auto notice = std::make_shared<notify::Notice>();
  notice->id = "tavmin.session.ending";
  notice->actions = {{"details", "Open Tavmin"}};
  std::shared_ptr<const notify::Notice> current;
  std::atomic<int> opened{0};
  r.bind = [&](SessionShell& s) {
    // Takes the shell's mutex because the script sets current under the same one while the shell
    // is running.
    s.steps.currentNotice = [&s, &current] {
      std::lock_guard lock(s.mu);
      return current;
    };
    s.steps.open = [&] { ++opened; };
  };
  base::Error err = r.run([&](testing::DeskScript& ds, SessionShell& s) {
    const std::string path(kNoticeActionPath);
    struct Case {
      std::string body;
      int status;
      std::string text;
    } cases[] = {
        {R"({"id":"details"})", 409, "Action unavailable\n"},  // no notice on screen
    };
    for (const Case& c : cases) {
      dk::Response got = ds.platform().Handle(post(path, c.body));
      EXPECT_EQ(got.status, c.status) << c.body;
      EXPECT_EQ(got.body, c.text) << c.body;
    }
    {
      std::lock_guard lock(s.mu);
      current = notice;
    }
    // A well-formed id that does not match exactly gives 409, while a body of the wrong shape
    // gives 400: an extra member, a second value, a wrong type, a missing id or no object. The
    // last two rows test the size: {"id":"details"} is 16 bytes, so 128 spaces make 144, which is
    // refused, and 112 make exactly 128, which is accepted.
    Case withNotice[] = {
        {R"({"id":"ask"})", 409, "Action unavailable\n"},  // not among the notice's actions
        {R"({"id":"Details"})", 409, "Action unavailable\n"},
        {R"({"id":"details","x":1})", 400, "Invalid action\n"},
        {R"({"id":"details"} {})", 400, "Invalid action\n"},
        {R"({"id":5})", 400, "Invalid action\n"},
        {R"({})", 400, "Invalid action\n"},
        {R"([])", 400, "Invalid action\n"},
        {R"({"id":"details"})" + std::string(128, ' '), 400, "Invalid action\n"},
        {R"({"id":"details"})" + std::string(128 - 16, ' '), 204, ""},
    };
    for (const Case& c : withNotice) {
      dk::Response got = ds.platform().Handle(post(path, c.body));
      EXPECT_EQ(got.status, c.status) << c.body;
      EXPECT_EQ(got.body, c.text) << c.body;
      if (c.status != 204) {
        EXPECT_EQ(got.Header("Content-Type").value_or(""), "text/plain; charset=utf-8") << c.body;
      }
    }
    // The action may run after the response has been returned, hence the wait. A count of 1 also
    // shows that no refused row opened anything.
    EXPECT_TRUE(ds.WaitFor([&] { return opened.load() == 1; }));
  });
  EXPECT_TRUE(err.ok());
}

// Takes a request through its checks in turn: content type (415), size and contract (400), the
// current status (409) and finally delivery to the daemon.
TEST(SessionShellTest, RequestsForTimeAreCheckedThenForwarded) {
  shellRun r;
  base::Error err = r.run([&](testing::DeskScript& ds, SessionShell& s) {
    const std::string path(kRequestTimePath);
    wire::SessionRequestTimeMessage ask;
    ask.payload.request_id = "01890a5d-ac96-774b-bcce-b302099a8057";
    ask.payload.requested_ms = 1800000;
    ask.payload.reason = "homework";
    const std::string body = *wire::Encode("SessionRequestTimeMessage", ask);

    struct Case {
      std::string name;
      dk::Request request;
      int status;
      std::string text;
    };
    // Announces one byte more than the body holds, like an upload that broke off.
    dk::Request cut = post(path, body);
    cut.content_length = body.size() + 1;
    // The "too long" row is padded to 1048577 bytes, one over 1024 * 1024. The last row is a valid
    // request, so only the status can be what refuses it.
    Case refused[] = {
        {"charset", post(path, body, "application/json; charset=utf-8"), 415, "Send JSON\n"},
        {"no type", post(path, body, std::nullopt), 415, "Send JSON\n"},
        {"text", post(path, body, "text/plain"), 415, "Send JSON\n"},
        {"too long", post(path, body + std::string(1048577 - body.size(), ' ')), 400, "Invalid request\n"},
        {"cut short", cut, 400, "Invalid request\n"},
        {"not the contract", post(path, R"({"schema":"tavmin.session/1","type":"request_time","payload":{}})"), 400,
         "Invalid request\n"},
        {"not JSON", post(path, "{"), 400, "Invalid request\n"},
        // Before any status asking is not allowed: nothing reaches the daemon.
        {"unknown status", post(path, body), 409, "Request unavailable\n"},
    };
    for (const Case& c : refused) {
      dk::Response got = ds.platform().Handle(c.request);
      EXPECT_EQ(got.status, c.status) << c.name;
      EXPECT_EQ(got.body, c.text) << c.name;
    }
    // The largest body still read: the message padded with white space to the limit.
    dk::Request longest = post(path, body + std::string(1048576 - body.size(), ' '));

    r.daemon.send(0, statusMessage(600000, false));
    ASSERT_TRUE(ds.WaitFor([&] { return s.currentStatus().connected; }));
    EXPECT_EQ(ds.platform().Handle(post(path, body)).status, 409);
    EXPECT_EQ(r.daemon.readLine(0, std::chrono::milliseconds(200)), "") << "a refused request is not sent";

    r.daemon.send(0, statusMessage(600000, true));
    ASSERT_TRUE(ds.WaitFor([&] { return s.currentStatus().ask.allowed; }));
    dk::Response sent = ds.platform().Handle(longest);
    EXPECT_EQ(sent.status, 204);
    EXPECT_EQ(sent.body, "");
    // The padded request arrives as the bare message: the white space is not passed on, and the
    // bytes are otherwise those of body.
    EXPECT_EQ(r.daemon.readLine(0), body) << "sent unchanged";

    // The daemon goes while the shell still shows a status that allows asking.
    r.daemon.refuse();
    r.daemon.hangUp(0);
    // Wait for the loss to be applied first; otherwise its unknown status could overwrite the
    // update made next.
    ASSERT_TRUE(ds.WaitFor([&] { return !s.currentStatus().ask.allowed; }));
    // Puts an allowing status back by hand, so the request passes the status check and fails only
    // at delivery. That is why the text differs from "Request unavailable".
    s.update(statusMessage(600000, true));
    dk::Response lost = ds.platform().Handle(post(path, body));
    EXPECT_EQ(lost.status, 409);
    EXPECT_EQ(lost.body, "Request not confirmed\n");
  });
  EXPECT_TRUE(err.ok());
}

// Runs the same closing of the last window in both modes: the window-only shell must return by
// itself, the session agent must go on running.
TEST(SessionShellTest, TheOpenModeQuitsWithItsLastWindow) {
  for (bool windowOnly : {true, false}) {
    SCOPED_TRACE(windowOnly ? "open" : "session agent");
    shellRun r;
    r.options.Open = windowOnly;
    r.options.WindowOnly = windowOnly;
    r.options.Dial = [](const base::Context&) -> base::Result<base::UniqueFd> { return base::New("no daemon"); };
    std::atomic<int> trays{0};
    r.bind = [&](SessionShell& s) {
      s.steps.startTray = [&] { ++trays; };
      s.steps.open = [&s] {
        dk::WindowOptions w;
        w.page = "/session?surface=window";
        s.platform.NewWindow(w);
      };
    };
    // Makes run wait for the shell to end instead of stopping the loop straight after the script.
    r.expectQuit = windowOnly;
    std::atomic<bool> running{false};
    base::Error err = r.run([&](testing::DeskScript& ds, SessionShell& s) {
      if (!windowOnly) {
        // Only the agent needs this: in the other mode the Open option has the shell call the step
        // itself. The comma expression opens one window and ends the wait.
        ASSERT_TRUE(ds.WaitFor([&] { return s.steps.open(), true; }));
      }
      std::shared_ptr<dk::Window> w;
      ASSERT_TRUE(ds.WaitFor([&] { return (w = ds.WindowFor("/session?surface=window")) != nullptr; }));
      ASSERT_TRUE(ds.RequestClose(w->Id()).ok());
      if (windowOnly) return;  // the application quits by itself
      // The agent keeps running: work posted after the close still runs.
      running = ds.WaitFor([&] { return ds.platform().Windows().empty(); });
    });
    EXPECT_TRUE(err.ok()) << err.Message();
    // The tray belongs to the agent alone; a window-only shell does not start one.
    EXPECT_EQ(trays.load(), windowOnly ? 0 : 1);
    EXPECT_TRUE(windowOnly ? r.quitAlone.load() : running.load());
  }
}

// Checks the rows built for a shell still to be set up with asking refused, then runs rows by
// click and by id.
TEST(SessionShellTest, MenuRowsRunTheirActions) {
  shellRun r;
  r.options.Dial = [](const base::Context&) -> base::Result<base::UniqueFd> { return base::New("no daemon"); };
  std::atomic<int> firstRun{0}, opened{0}, signedOut{0};
  r.bind = [&](SessionShell& s) {
    s.steps.openFirstRun = [&] { ++firstRun; };
    s.steps.open = [&] { ++opened; };
  };
  deviceActions actions;
  actions.signOut = [&](const base::Context&) {
    ++signedOut;
    return base::Error();
  };
  r.actions = actions;
  base::Error err = r.run([&](testing::DeskScript& ds, SessionShell& s) {
    s.update(statusMessage(1500000, false));
    s.setup = true;
    dk::Menu menu;
    // Builds the menu in the callback and copies it out, so the rows can be examined on the script
    // thread.
    ASSERT_TRUE(ds.WaitFor([&] {
      menu = s.menuItems(s.currentStatus());
      return true;
    }));
    // Set up, separator, the refused ask row, separator, Open.
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(menu[0].label, "Set up Tavmin…");
    EXPECT_TRUE(menu[0].enabled);
    EXPECT_TRUE(menu[1].separator);
    EXPECT_EQ(menu[2].label, "Ask for +15 min · You can ask again later");
    EXPECT_FALSE(menu[2].enabled);
    EXPECT_TRUE(menu[3].separator);
    EXPECT_FALSE(menu[3].click);
    // Rows 0 and 4 are the first-run and open steps. The ids after them go through
    // activateMenuItem, where "download" is the one expected to have an effect.
    ASSERT_TRUE(ds.WaitFor([&] {
      menu[0].click();
      menu[4].click();
      s.activateMenuItem("download");
      s.activateMenuItem("signout");  // the flag is not set: nothing
      s.activateMenuItem("nothing");
      return true;
    }));
    EXPECT_EQ(firstRun.load(), 1);
    EXPECT_EQ(opened.load(), 1);
    const std::string install = std::string(pairing::DefaultURL) + "/install";
    EXPECT_TRUE(ds.WaitFor([&] {
      std::vector<std::string> urls = ds.platform().OpenedExternal();
      // Exactly one address, so none of the other rows opened anything outside.
      return urls.size() == 1 && urls[0] == install;
    }));
  });
  EXPECT_TRUE(err.ok());
  // The action is supplied above, so zero means the menu held it back, not that there was nothing
  // to call.
  EXPECT_EQ(signedOut.load(), 0);
}

// Moves the fake clock to just before the delay, to the delay itself and, once the shell is gone,
// far beyond a second one.
TEST(SessionShellTest, LaterRunsOnTheMainThreadAfterItsDelayAndNeverAfterTheEnd) {
  shellRun r;
  r.options.Dial = [](const base::Context&) -> base::Result<base::UniqueFd> { return base::New("no daemon"); };
  std::atomic<int> ran{0};
  std::atomic<bool> onMain{false};
  base::Error err = r.run([&](testing::DeskScript& ds, SessionShell& s) {
    r.clock.AwaitTimers(1);  // the client waits to dial again
    s.later(seconds(3), [&] {
      onMain = ds.platform().Loop().OnMain();
      ++ran;
    });
    // Two timers: the wait for the next dial and the one just requested. Advancing before both
    // exist would make the timing below meaningless.
    r.clock.AwaitTimers(2);
    r.clock.Advance(seconds(2));  // timers fire on this thread: this one is not due yet
    EXPECT_EQ(ran.load(), 0);
    // 2 s + 1 s reaches the delay of 3 s.
    r.clock.Advance(seconds(1));
    EXPECT_TRUE(ds.WaitFor([&] { return ran.load() == 1; }));
    EXPECT_TRUE(onMain.load());
    // Left pending on purpose, so that the shell ends with a timer still armed.
    s.later(std::chrono::hours(1), [&] { ++ran; });
  });
  EXPECT_TRUE(err.ok());
  // The shell is gone: its pending timer was stopped with it.
  r.clock.Advance(std::chrono::hours(2));
  EXPECT_EQ(ran.load(), 1);
  // Covers the dial timer as well: nothing the shell armed is left on the clock.
  EXPECT_EQ(r.clock.PendingTimers(), 0u);
}

TEST(SessionShellTest, TheOtherRoutesReachTheirHandlers) {
  shellRun r;
  r.options.Dial = [](const base::Context&) -> base::Result<base::UniqueFd> { return base::New("no daemon"); };
  base::Error err = r.run([&](testing::DeskScript& ds, SessionShell&) {
    std::shared_ptr<dk::Page> page = openPage(ds);
    // Subscribing sends the current value at once, so one request is enough to see each event.
    for (std::string_view path : {kSignOutSubscribePath, kStartOverSubscribePath}) {
      dk::Request sub = post(std::string(path), "", std::nullopt);
      sub.page = page;
      EXPECT_EQ(ds.platform().Handle(sub).status, 204) << path;
    }
    EXPECT_EQ(lastEvent(page, kSignOutEvent), "false");
    EXPECT_EQ(lastEvent(page, kStartOverEvent), "false");
    // The desktop actions' route, here without any action of this computer.
    dk::Response action = ds.platform().Handle(post(std::string(kOpenDeviceActionPath), R"({"action":"opensettings"})"));
    // 501 because r.actions was left empty.
    EXPECT_EQ(action.status, 501);
    // Everything else is the web interface's.
    dk::Request get;
    get.method = "GET";
    get.path = "/session";
    EXPECT_EQ(ds.platform().Handle(get).status, 200);
    get.path = std::string(kRequestTimePath);
    // A GET on this path goes to the web interface, so its exact status does not matter here, only
    // that it is not the route's 204.
    EXPECT_NE(ds.platform().Handle(get).status, 204) << "only POST reaches the route";
  });
  EXPECT_TRUE(err.ok());
}

// Takes the platform's only scheme registration first, so the shell's own attempt fails.
// RunSession must then return that error without entering the loop, as no script thread exists
// here to stop it.
TEST(SessionShellTest, ARouteRegistrationFailureEndsTheRun) {
  dk::Platform platform;
  ASSERT_TRUE(platform.RegisterScheme([](const dk::Request&) { return dk::Response{}; }).ok());
  Options options;
  options.Dial = [](const base::Context&) -> base::Result<base::UniqueFd> { return base::New("no daemon"); };
  sessionHooks hooks;
  hooks.actions = [] { return deviceActions{}; };
  base::Error err = RunSession(platform, options, std::move(hooks));
  EXPECT_EQ(err.Message(), "custom scheme already handled");
}

}  // namespace
}  // namespace tavmin::desktop::shell
