/*
 * Runs a Session against a daemon scripted in this process. The launch callback built by options()
 * dials the setup socket and passes the connected descriptor through a channel to the test, which
 * wraps it in Daemon to send events and read answers. Views reported by the session are recorded
 * under the fixture's mu_, and AwaitView walks through them in order, so short-lived states are
 * not missed. The connect wait and code expiry use a fake clock, while waits for other threads
 * have a real limit of 20 seconds. The fixture's switches have to be set before Start, because the
 * launch reads them when it runs.
 */
#include "desktop/firstrun/session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "desktop/firstrun/elevate.h"
#include "desktop/firstrun/protocol.h"
#include "localcontrol/protocol.h"
#include "sim/subprocess.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"

namespace tavmin::desktop::firstrun {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kOrigin = "https://tavmin.example";

// The daemon's end of one run's setup socket, connected by the scripted launch.
class Daemon {
 public:
  explicit Daemon(base::UniqueFd fd) : fd_(std::move(fd)), stream_(fd_.get(), ctx_), lines_(stream_) {}

  // Write's error is true on failure. A failed ASSERT leaves this helper only; the calling test
  // goes on.
  void Send(const Event& event) { ASSERT_FALSE(Write(stream_, event)); }
  // Bypasses the Event encoding so that malformed lines can be sent. MSG_NOSIGNAL keeps a
  // connection already closed by the session from killing the test process with SIGPIPE.
  void SendRaw(std::string_view bytes) { ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  // A failed read marks the test as failed but still returns the answer object, so the caller's
  // comparison runs as well.
  firstrun::Answer Receive() {
    firstrun::Answer answer;
    base::Error err = Read(lines_, answer);
    EXPECT_FALSE(err) << err.Message();
    return answer;
  }
  // What the next read sees: nothing more but the end (or, with bytes left unread by the window,
  // the reset) of the connection.
  bool Ended() {
    char c;
    // Blocks until something arrives: 0 is an orderly end, -1 an error such as a reset, and an
    // answer still queued gives 1 and so false.
    return ::recv(fd_.get(), &c, 1, 0) <= 0;
  }
  // The stream was built from the raw descriptor number, so nothing more may be sent or read
  // through this object afterwards.
  void Close() { fd_.reset(); }

 private:
  // Declaration order is construction order: the stream is built from the descriptor and the
  // context, and the line reader from the stream. Moving a field up would use one that does not
  // exist yet.
  base::UniqueFd fd_;
  base::Context ctx_;
  localcontrol::SocketStream stream_;
  LineReader lines_;
};

// Connects to the socket at endpoint. An empty descriptor means the connect failed, which the
// caller detects by a negative get().
base::UniqueFd dial(const std::string& endpoint) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and at least one byte of the path is left over, so it stays
  // NUL-terminated. A longer endpoint would be cut short and name a different path.
  std::memcpy(addr.sun_path, endpoint.data(), std::min(endpoint.size(), sizeof addr.sun_path - 1));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return base::UniqueFd();
  return fd;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setup socket admits only root's processes, and the daemon here is this one.
    if (::geteuid() != 0) GTEST_SKIP() << "the setup socket's peer must be root";
  }

  // The launch connects as the daemon when connect is set, then answers result.
  SessionOptions options() {
    SessionOptions o;
    o.Clock = &clock_;
    o.Origin = kOrigin;
    o.Launch = [this](const base::Context& ctx, std::string_view endpoint) -> base::Error {
      ++launches_;
      endpoints_.TrySend(std::string(endpoint));
      if (before_connect_) before_connect_(std::string(endpoint));
      if (connect_) {
        base::UniqueFd fd = dial(std::string(endpoint));
        if (fd.get() < 0) return base::New("dial failed");
        daemons_.TrySend(std::move(fd));
      }
      if (launch_wait_) {
        // The prompt stays up until the window goes.
        base::Chan<int> never(1);
        // Nothing ever sends on this channel, so Receive can only come back when the launch's
        // context ends.
        static_cast<void>(never.Receive(ctx));
      }
      return launch_result_;
    };
    // Called with the session's lock held, so it may take mu_ but must not call the session. The
    // view is copied because the reference belongs to the caller.
    o.Changed = [this](const Snapshot& view) {
      std::lock_guard lock(mu_);
      views_.push_back(view);
      cv_.notify_all();
    };
    return o;
  }

  // emplace destroys a session that is still there before building the next one. Recorded views
  // and the read position carry over between sessions.
  void Make(SessionOptions o) { session_.emplace(std::move(o)); }
  void Make() { Make(options()); }

  // Hands over the daemon's end only once the session has reported the connection, so that an
  // event or answer that follows meets a connected run. This also consumes the views up to that
  // one.
  std::unique_ptr<Daemon> Connected() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto fd = daemons_.Receive(ctx);
    EXPECT_TRUE(fd.ok());
    auto d = std::make_unique<Daemon>(fd.ok() ? std::move(*fd) : base::UniqueFd());
    AwaitView([](const Snapshot& s) { return s.state == kAuthorizing && s.connected; });
    return d;
  }

  // Waits until a reported view passes pred; that view.
  Snapshot AwaitView(const std::function<bool(const Snapshot&)>& pred) {
    std::unique_lock lock(mu_);
    std::optional<Snapshot> found;
    cv_.wait_for(lock, 20s, [&] {
      for (; seen_ < views_.size(); ++seen_) {
        if (pred(views_[seen_])) {
          found = views_[seen_++];
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(found.has_value()) << "no such view; last: "
                                   << (views_.empty() ? "none" : *strictjson::MarshalChecked(views_.back()));
    // After a timeout the test is already marked failed, and it continues with a default view.
    return found.value_or(Snapshot{});
  }
  Snapshot AwaitState(std::string_view state) {
    return AwaitView([state](const Snapshot& s) { return s.state == state; });
  }

  // Drives a connected run to an offer of attempt.
  void ToOffer(Daemon& peer, std::string approval, int64_t attempt = 2) {
    peer.Send(Event{.event = "accounts", .accounts = {"ann", "bob"}});
    AwaitState(kAccounts);
    ASSERT_FALSE(session_->Answer("select", "ann"));
    EXPECT_EQ(peer.Receive(), (firstrun::Answer{.answer = "select", .account = "ann"}));
    // The expiry is taken from the fake clock, which stands still here, so the code remains valid
    // however slowly the test runs.
    peer.Send(Event{.event = "code", .code = "ABCD-1234", .expires_at = clock_.Now().Add(10min).Format()});
    AwaitState(kWaiting);
    peer.Send(Event{.event = "matched", .group = "Family", .manager = "Pat", .attempt = attempt, .approval = approval});
    AwaitState(kMatched);
  }

  testing::FakeClock clock_;
  base::Error launch_result_;
  bool connect_ = true;
  bool launch_wait_ = false;
  std::function<void(const std::string&)> before_connect_;
  std::atomic<int> launches_ = 0;
  base::Chan<std::string> endpoints_{8};
  base::Chan<base::UniqueFd> daemons_{8};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Snapshot> views_;
  size_t seen_ = 0;
  // Declared last so that it is destroyed first: its destructor joins tasks whose callbacks still
  // use the clock, the channels, mu_ and the recorded views.
  std::optional<Session> session_;
};

TEST_F(SessionTest, AFreshSessionIsIntroAndAStartedRunCannotStartAgain) {
  connect_ = false;
  // The launch neither connects nor returns, which holds the run in authorizing for the checks
  // below.
  launch_wait_ = true;
  Make();
  EXPECT_EQ(session_->Snapshot().state, kIntro);
  ASSERT_FALSE(session_->Start({}));
  const Snapshot authorizing = session_->Snapshot();
  EXPECT_EQ(authorizing.state, kAuthorizing);
  EXPECT_FALSE(authorizing.connected);
  EXPECT_TRUE(failure::Is(session_->Start({}), ErrSetupState));
  EXPECT_TRUE(failure::Is(session_->Answer("retry", ""), ErrSetupState));
  // Destroying the session has to end the launch's context before joining, or the launch held in
  // Receive would hang the test.
  session_.reset();  // the prompt ends with the window
  // Read after the join, so the count is final: the refused second Start launched nothing.
  EXPECT_EQ(launches_, 1);
}

TEST_F(SessionTest, LaunchFailuresAndTheConnectWait) {
  struct row {
    std::string name;
    base::Error launch;
    Snapshot want;
  };
  const std::vector<row> rows = {
      {"cancelled", ErrAuthorizationCancelled, Snapshot{.state = "intro", .code = "authorization_cancelled"}},
      {"refused", ErrAdministratorRequired, Snapshot{.state = "error", .code = "administrator_required"}},
      {"other", base::New("status socket missing"), Snapshot{.state = "error", .code = "setup_unavailable"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    connect_ = false;
    launch_result_ = r.launch;
    Make();
    ASSERT_FALSE(session_->Start({}));
    // Comparing the whole view also proves that no other field was set. Only a cancelled
    // authorization goes back to intro; the other failures end in error.
    EXPECT_EQ(AwaitView([](const Snapshot& s) { return s.state != kAuthorizing; }), r.want);
    session_.reset();
  }

  // The daemon said it started but never connects.
  launch_result_ = {};
  // connect_ is still false from the loop, so this launch reports success although nobody dials.
  Make();
  ASSERT_FALSE(session_->Start({}));
  // The session's timer must exist before the clock moves, or the advance would be spent before
  // the wait began. With a wait of 30 seconds, 29 change nothing and one more ends the run.
  clock_.AwaitTimers(1);
  clock_.Advance(kConnectWait - 1s);
  EXPECT_EQ(session_->Snapshot().state, kAuthorizing);
  clock_.Advance(1s);
  EXPECT_EQ(AwaitState(kError), (Snapshot{.state = "error", .code = "setup_unavailable"}));
  // The setup socket went with the run.
  std::optional<std::string> endpoint;
  // The three rows and this run each recorded an endpoint, so the queue is drained to its last
  // entry, which is this run's.
  for (;;) {
    auto e = endpoints_.TryReceive();
    if (!e) break;
    endpoint = *e;
  }
  ASSERT_TRUE(endpoint.has_value());
  // Joining the session first makes sure its cleanup is over before the folder is looked up.
  session_.reset();
  EXPECT_FALSE(fs::exists(fs::path(*endpoint).parent_path()));
}

TEST_F(SessionTest, OnlyARootPeerIsTheDaemon) {
  std::optional<uid_t> user = testing::TestAccount("tvmtest1");
  if (!user) GTEST_SKIP() << "needs the test account tvmtest1";
  std::optional<sim::Subprocess> stranger;
  // Runs inside the launch, before the daemon dials, so the stranger reaches the listener first.
  // The modes are opened up so that file permissions do not stop it and the check of the peer has
  // to.
  before_connect_ = [&](const std::string& endpoint) {
    ::chmod(fs::path(endpoint).parent_path().c_str(), 0711);
    ::chmod(endpoint.c_str(), 0666);
    sim::Command c;
    c.path = TAVMIN_FIRSTRUN_TESTPEER;
    c.args = {"ask", endpoint, "{}"};
    c.uid = *user;
    c.gid = *user;
    auto p = sim::Subprocess::Start(c);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    stranger.emplace(std::move(*p));
    // The stranger is turned away before the daemon comes.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto out = stranger->Wait(ctx);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(out->out, "read:");
  };
  Make();
  ASSERT_FALSE(session_->Start({}));
  std::unique_ptr<Daemon> d = Connected();
  d->Send(Event{.event = "accounts", .accounts = {"ann"}});
  EXPECT_EQ(AwaitState(kAccounts).accounts, std::vector<std::string>{"ann"});
  // An ASSERT that fails in the hook leaves only the hook, so this confirms that the stranger was
  // really started.
  ASSERT_TRUE(stranger.has_value());
}

TEST_F(SessionTest, AWholeSetupEndsWithoutAnError) {
  Make();
  ASSERT_FALSE(session_->Start({}));
  std::unique_ptr<Daemon> d = Connected();
  EXPECT_TRUE(failure::Is(session_->Answer("join", ""), ErrSetupState));
  EXPECT_TRUE(failure::Is(session_->Answer("dance", ""), ErrSetupState));
  ToOffer(*d, "");
  // A name not offered is refused without a word to the daemon.
  EXPECT_TRUE(failure::Is(session_->Answer("select", "carl"), ErrSetupState));
  ASSERT_FALSE(session_->Answer("join", ""));
  // This is the first answer after the earlier select, which shows that the refused select of carl
  // sent nothing. The attempt number comes from the offer, not from the caller.
  EXPECT_EQ(d->Receive(), (firstrun::Answer{.answer = "join", .attempt = 2}));
  EXPECT_EQ(session_->Snapshot().state, kApproving);
  d->Send(Event{.event = "activating"});
  AwaitState(kActivating);
  d->Send(Event{.event = "done", .account = "ann"});
  EXPECT_EQ(AwaitState(kActive), (Snapshot{.state = "active", .selected = "ann", .group = "Family"}));
  EXPECT_TRUE(d->Ended());
  EXPECT_EQ(session_->Snapshot().code, "");
  EXPECT_TRUE(failure::Is(session_->Answer("retry", ""), ErrSetupState));
  // A finished setup can be run again.
  ASSERT_FALSE(session_->Start({}));
  // The second run makes its own launch and connection; the first daemon's socket plays no part in
  // it.
  std::unique_ptr<Daemon> again = Connected();
  EXPECT_EQ(launches_, 2);
}

TEST_F(SessionTest, TheDaemonsFailureAndRetry) {
  Make();
  ASSERT_FALSE(session_->Start({}));
  std::unique_ptr<Daemon> d = Connected();
  // A failure reported by the daemon keeps the connection, so the way on is a retry answer over
  // it. Losing the connection, as further down, leaves Start as the way on.
  d->Send(Event{.event = "failed", .code = "protected_scope"});
  EXPECT_TRUE(AwaitState(kError).connected);
  // The daemon is still there, so no new run.
  EXPECT_TRUE(failure::Is(session_->Start({}), ErrSetupState));
  ASSERT_FALSE(session_->Answer("retry", ""));
  EXPECT_EQ(d->Receive(), (firstrun::Answer{.answer = "retry"}));
  EXPECT_EQ(session_->Snapshot().state, kAuthorizing);
  d->Send(Event{.event = "accounts", .accounts = {"ann"}});
  AwaitState(kAccounts);
  // The connection ends.
  d->Close();
  EXPECT_EQ(AwaitState(kError), (Snapshot{.state = "error", .code = "setup_stopped", .accounts = {"ann"}}));
  ASSERT_FALSE(session_->Start({}));
}

TEST_F(SessionTest, ProtocolViolationsDropTheDaemon) {
  struct row {
    std::string name;
    std::function<void(Daemon&)> send;
  };
  const std::vector<row> rows = {
      {"not JSON", [](Daemon& peer) { peer.SendRaw("hello\n"); }},
      {"an unknown key", [](Daemon& peer) { peer.SendRaw(R"({"event":"accounts","extra":1})" "\n"); }},
      {"a line too long", [](Daemon& peer) { peer.SendRaw(std::string(5000, ' ')); }},
      {"an event out of turn", [](Daemon& peer) { peer.Send(Event{.event = "offline", .offline = true}); }},
      {"an event the state does not take",
       [](Daemon& peer) {
         // This first event is valid and moves the view on to the account choice, so it is the
         // second one that breaks the protocol.
         peer.Send(Event{.event = "accounts", .accounts = {"ann"}});
         peer.Send(Event{.event = "activating"});  // refused as well: still choosing
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Make();
    ASSERT_FALSE(session_->Start({}));
    std::unique_ptr<Daemon> d = Connected();
    r.send(*d);
    const Snapshot failed = AwaitState(kError);
    EXPECT_EQ(failed.code, "setup_protocol");
    EXPECT_FALSE(failed.connected);
    EXPECT_TRUE(d->Ended());
    session_.reset();
  }

  // An offer that needs an approval while this window cannot give one.
  SessionOptions o = options();
  // With no way to approve, an offer that names an approval folder cannot be carried out, and the
  // run ends as a protocol failure instead of showing the offer.
  o.Approve = nullptr;
  Make(std::move(o));
  ASSERT_FALSE(session_->Start({}));
  std::unique_ptr<Daemon> d = Connected();
  d->Send(Event{.event = "accounts", .accounts = {"ann"}});
  AwaitState(kAccounts);
  ASSERT_FALSE(session_->Answer("select", "ann"));
  d->Send(Event{.event = "code", .code = "ABCD-1234", .expires_at = clock_.Now().Add(10min).Format()});
  d->Send(Event{.event = "matched", .group = "Family", .manager = "Pat", .attempt = 2, .approval = "/private/a"});
  EXPECT_EQ(AwaitState(kError).code, "setup_protocol");
  // The select answer was sent before the drop and is still queued. It has to be read first, or
  // Ended would find one of its bytes instead of the end.
  EXPECT_EQ(d->Receive(), (firstrun::Answer{.answer = "select", .account = "ann"}));
  EXPECT_TRUE(d->Ended());
}

TEST_F(SessionTest, AFailedApprovalReturnsToTheOffer) {
  for (const failure::Code* code : {&ErrAdministratorRequired, &ErrApprovalExpired}) {
    SCOPED_TRACE(code->text());
    std::vector<std::string> asked;
    SessionOptions o = options();
    // Captures locals of this loop by reference, so the session must be gone before the iteration
    // ends.
    o.Approve = [&](const base::Context&, std::string_view directory, std::string_view group) -> base::Error {
      asked.push_back(std::string(directory) + " " + std::string(group));
      return *code;
    };
    Make(std::move(o));
    ASSERT_FALSE(session_->Start({}));
    std::unique_ptr<Daemon> d = Connected();
    ToOffer(*d, "/private/var/run/approval/x", 7);
    ASSERT_FALSE(session_->Answer("join", ""));
    // Requiring a code tells the returned offer from the one first shown, which has none.
    const Snapshot back = AwaitView([](const Snapshot& s) { return s.state == kMatched && !s.code.empty(); });
    EXPECT_EQ(back.code, code->text());
    EXPECT_TRUE(back.approval_prompt);
    EXPECT_EQ(asked, std::vector<std::string>{"/private/var/run/approval/x Family"});
    // Nothing went to the daemon for the join; the decline does.
    ASSERT_FALSE(session_->Answer("decline", ""));
    EXPECT_EQ(d->Receive(), (firstrun::Answer{.answer = "decline", .attempt = 7}));
    session_.reset();
  }
}

TEST_F(SessionTest, AnEarlierRunsApprovalDoesNotReachALaterRun) {
  std::mutex mu;
  std::condition_variable cv;
  bool release_first = false;
  int approvals = 0;
  SessionOptions o = options();
  // The first call ignores its context and stays until released, standing for a prompt that
  // outlives its run. The second behaves well and ends with its context.
  o.Approve = [&](const base::Context& ctx, std::string_view, std::string_view) -> base::Error {
    std::unique_lock lock(mu);
    const int n = ++approvals;
    cv.notify_all();
    if (n == 1) {
      // It outlives its run.
      cv.wait(lock, [&] { return release_first; });
      return ErrAdministratorRequired;
    }
    std::condition_variable_any wait;
    // The predicate is never true, so only the end of the context finishes this wait. It gives up
    // mu meanwhile, which lets the first approval and the test proceed.
    wait.wait(lock, ctx.StopToken(), [] { return false; });
    return ctx.Err();
  };
  std::vector<std::jthread> tasks;
  // Running approvals on threads owned by the test lets it join the first one and so know that its
  // late result has been delivered.
  o.Go = [&](std::function<void()> task) { tasks.emplace_back(std::move(task)); };
  Make(std::move(o));
  ASSERT_FALSE(session_->Start({}));
  std::unique_ptr<Daemon> first = Connected();
  ToOffer(*first, "/a");
  ASSERT_FALSE(session_->Answer("join", ""));
  // Ends the first run while its approval is still pending.
  first->Close();
  AwaitState(kError);

  ASSERT_FALSE(session_->Start({}));
  std::unique_ptr<Daemon> second = Connected();
  ToOffer(*second, "/b");
  ASSERT_FALSE(session_->Answer("join", ""));
  {
    // Both approvals must be under way before the first is released, so that its result arrives
    // during the second run's approval. The lock is dropped before the join below, since the first
    // approval needs it to return.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return approvals == 2; });
    release_first = true;
    cv.notify_all();
  }
  ASSERT_EQ(tasks.size(), 2u);
  tasks[0].join();
  // Had the late result been applied, the view would be back at the offer with
  // administrator_required.
  EXPECT_EQ(session_->Snapshot().state, kApproving);
  EXPECT_EQ(session_->Snapshot().code, "");
  // Close ends the context the second approval waits on. Clearing the threads first would hang,
  // because their own stop tokens are not the one it watches. Both must happen before the captured
  // locals go.
  session_->Close();
  tasks.clear();
}

}  // namespace
}  // namespace tavmin::desktop::firstrun
