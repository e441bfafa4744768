#include "session/client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "macos/session_channel.h"
#include "session/client_detail.h"
#include "sim/root.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "wire/codec.h"

namespace tavmin::session {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kPeriod(64, 'b');
constexpr char kRequestId[] = "01890a5d-ac96-7010-8000-0000000000c2";

wire::SessionStatusMessage StatusMessage(int64_t number, bool ask_allowed = true) {
  wire::SessionStatusMessage message;
  wire::SessionStatus& status = message.payload;
  status.state = "unknown";
  status.phase = "normal";
  status.websites = {"unknown", "unavailable", std::nullopt, std::nullopt};
  status.health.health = "unknown";
  status.health.stale = true;
  status.usage.reported_ms = number;
  status.ask.allowed = ask_allowed;
  if (!ask_allowed) status.ask.reason_code = "offline";
  return message;
}

// A status line (without LF) that numbers itself in usage.reported_ms.
std::string StatusLine(int64_t number) {
  base::Result<std::string> line = wire::Encode("SessionStatusMessage", StatusMessage(number));
  EXPECT_TRUE(line.ok()) << line.error().Message();
  return line.ok() ? *line : std::string();
}

// The same status line widened with blanks to exactly size bytes.
std::string StatusLineOfSize(int64_t number, size_t size) {
  std::string line = StatusLine(number);
  return "{" + std::string(size - line.size(), ' ') + line.substr(1);
}

wire::SessionEndingMessage EndingMessage() {
  wire::SessionEndingMessage ending;
  ending.payload = {"allowance", "2026-01-05T09:05:00Z", "sign_out"};
  return ending;
}

std::string EndingLine() { return *wire::Encode("SessionEndingMessage", EndingMessage()); }

wire::SessionRequestTimeMessage Request() {
  wire::SessionRequestTimeMessage message;
  message.payload.request_id = kRequestId;
  message.payload.requested_ms = 900'000;
  message.payload.reason = "homework";
  return message;
}

// What the client's callbacks saw, in order: "up", "down", "status N", "ending".
class Recorder {
 public:
  void Bind(Client& client) {
    client.Status = [this](const wire::SessionStatusMessage& m) {
      add("status " + std::to_string(m.payload.usage.reported_ms));
    };
    client.Ending = [this](const wire::SessionEndingMessage&) { add("ending"); };
    client.Connection = [this](bool up) { add(up ? "up" : "down"); };
  }
  void Await(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, seconds(60), [&] { return events_.size() >= n; }))
        << "only " << events_.size() << " events";
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// One end of a stream connection held by the test in the daemon's place.
class Peer {
 public:
  explicit Peer(base::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the client already left
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The next line from the client without its LF; empty when none came within 60 s.
  std::string ReadLine() {
    for (;;) {
      if (size_t lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      pollfd p{fd_.get(), POLLIN, 0};
      char buf[4096];
      const ssize_t n = ::poll(&p, 1, 60'000) == 1 ? ::recv(fd_.get(), buf, sizeof buf, 0) : -1;
      if (n <= 0) {
        ADD_FAILURE() << "no line from the client";
        return {};
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // True once the client has closed its end (within 60 s).
  bool SeesEnd() {
    pollfd p{fd_.get(), POLLIN, 0};
    char buf[4096];
    while (::poll(&p, 1, 60'000) == 1) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  // True while the client keeps the connection open and silent for a short while.
  bool StillOpen() {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 50) == 0;
  }

 private:
  base::UniqueFd fd_;
  std::string pending_;
};

// A listening Unix socket in the daemon's place; each accepted connection is scripted by the test.
class ScriptedDaemon {
 public:
  ScriptedDaemon() : path_(dir_.Join("agent.sock")) {
    listener_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
  }
  const std::string& path() const { return path_; }

  std::unique_ptr<Peer> Accept() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) {
      ADD_FAILURE() << "the client did not dial";
      return std::make_unique<Peer>(base::UniqueFd());
    }
    return std::make_unique<Peer>(base::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
  }
  // True when no dial arrives within a short while.
  bool NoDial() {
    pollfd p{listener_.get(), POLLIN, 0};
    return ::poll(&p, 1, 50) == 0;
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  base::UniqueFd listener_;
};

// A client on the fake clock running on a task of its own.
class Running {
 public:
  explicit Running(Dialer dial) : client(std::move(dial), clock) {
    recorder.Bind(client);
    run = std::async(std::launch::async, [this] { return client.Run(ctx); });
  }
  ~Running() {
    cancel();
    if (run.valid()) run.wait();
  }

  // Moves the clock once n timers wait, so the client is parked on its own before it moves.
  void Later(nanoseconds d, size_t timers = 1) {
    clock.AwaitTimers(timers);
    clock.Advance(d);
  }
  base::Error Stop() {
    cancel();
    if (run.wait_for(seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return promptly";
      return base::New("stuck");
    }
    return run.get();
  }

  testing::FakeClock clock;
  std::pair<base::Context, base::CancelFunc> scope = base::WithCancel(base::Context::Background());
  const base::Context& ctx = scope.first;
  const base::CancelFunc& cancel = scope.second;
  Client client;
  Recorder recorder;
  std::future<base::Error> run;
};

TEST(ClientPath, TheSessionSocketUnderThePlatformRoot) {
  EXPECT_EQ(SocketPath(), sim::Path(macos::kSessionDirectory) + "/agent.sock");
  EXPECT_EQ(&SocketPath(), &SocketPath());
}

TEST(ClientLines, EachLineIsCheckedBeforeAnyCallback) {
  const std::string max = StatusLineOfSize(7, kMaxLine);
  const std::string status_contract = "invalid SessionStatusMessage contract";
  const std::string ending_contract = "invalid SessionEndingMessage contract";
  std::string no_payload = StatusLine(1);
  no_payload = no_payload.substr(0, no_payload.find(R"(,"payload")")) + "}";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;  // error text; empty for none
    std::vector<std::string> events;
  } cases[] = {
      {"a status", {StatusLine(1) + "\n"}, "", {"up", "status 1"}},
      {"every status reports the connection", {StatusLine(1) + "\n" + StatusLine(2) + "\n"}, "",
       {"up", "status 1", "up", "status 2"}},
      {"CR LF", {StatusLine(1) + "\r\n"}, "", {"up", "status 1"}},
      {"a line across reads", {StatusLine(1).substr(0, 10), StatusLine(1).substr(10) + "\n"}, "",
       {"up", "status 1"}},
      {"the last line without LF", {StatusLine(1)}, "", {"up", "status 1"}},
      {"an ending", {EndingLine() + "\n"}, "", {"ending"}},
      {"a line of the largest size", {max + "\n"}, "", {"up", "status 7"}},
      {"one byte more", {max + " \n"}, "session line too long", {}},
      {"one byte more, its LF not yet read", {max + " "}, "session line too long", {}},
      {"an array", {"[1]\n"}, "invalid session message", {}},
      {"a number", {"5\n"}, "invalid session message", {}},
      {"a text", {"\"status\"\n"}, "invalid session message", {}},
      {"no type", {R"({"schema":"tavmin.session/1"})" "\n"}, "invalid session direction", {}},
      {"a number as type", {R"({"type":1})" "\n"}, "invalid session direction", {}},
      {"the agent's own type",
       {R"({"schema":"tavmin.session/1","type":"warning_shown","payload":{"warning_period":")" + kPeriod +
        "\"}}\n"},
       "invalid session direction", {}},
      {"logout readiness", {R"({"schema":"tavmin.session/1","type":"logout_ready","payload":{}})" "\n"},
       "invalid session direction", {}},
      {"an empty line", {"\n"}, "unexpected end of JSON input", {}},
      {"two values", {R"({"type":"status"} {})" "\n"}, "trailing JSON", {}},
      {"a repeated key", {R"({"type":"status","type":"status"})" "\n"}, "duplicate JSON key", {}},
      {"a status failing its contract", {no_payload + "\n"}, status_contract, {}},
      {"an ending failing its contract", {R"({"schema":"tavmin.session/1","type":"ending"})" "\n"},
       ending_contract, {}},
      {"a bad line stops what follows", {"[]\n" + StatusLine(1) + "\n"}, "invalid session message", {}},
      {"a bad line after a status", {StatusLine(1) + "\n5\n"}, "invalid session message", {"up", "status 1"}},
  };
  for (const Case& c : cases) {
    Client client(nullptr);
    Recorder recorder;
    recorder.Bind(client);
    int renewals = 0;
    detail::DaemonInbound inbound(client, [&] {
      ++renewals;
      return base::Error();
    });
    base::Error err;
    for (size_t i = 0; i < c.chunks.size() && !err; ++i) err = inbound.Feed(c.chunks[i]);
    if (!err) err = inbound.Finish();
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(recorder.Events(), c.events) << c.name;
    const int statuses = static_cast<int>(std::count_if(c.events.begin(), c.events.end(),
                                                        [](const std::string& e) { return e == "up"; }));
    EXPECT_EQ(inbound.Statuses(), statuses) << c.name;
    EXPECT_EQ(renewals, statuses) << c.name << ": the deadline is renewed by status lines only";
  }

  // The refusals are the daemon's own errors, so that either side names a fault alike.
  Client client(nullptr);
  detail::DaemonInbound inbound(client, nullptr);
  EXPECT_TRUE(base::Is(inbound.Feed("[]\n"), ErrInvalidMessage()));
  EXPECT_TRUE(base::Is(detail::DispatchDaemon("{}", client).error(), ErrInvalidDirection()));
  EXPECT_TRUE(base::Is(detail::DaemonInbound(client, nullptr).Feed(max + " \n"), ErrLineTooLong()));

  // A failed renewal ends the stream after the status was handed on.
  const base::Error refused = base::New("no timer");
  Recorder recorder;
  recorder.Bind(client);
  detail::DaemonInbound failing(client, [&] { return refused; });
  EXPECT_TRUE(base::Is(failing.Feed(StatusLine(1) + "\n" + StatusLine(2) + "\n"), refused));
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"up", "status 1"}));
}

TEST(ClientRun, ConnectionReportsAndRedials) {
  ScriptedDaemon daemon;
  Running r(UnixDialer(daemon.path()));

  // A connection that carried statuses reports its end once.
  std::unique_ptr<Peer> first = daemon.Accept();
  first->Send(StatusLine(1) + "\n" + StatusLine(2) + "\r\n" + EndingLine() + "\n");
  r.recorder.Await(5);
  first.reset();
  r.recorder.Await(6);
  EXPECT_EQ(r.recorder.Events(), (std::vector<std::string>{"up", "status 1", "up", "status 2", "ending", "down"}));

  // The next dial comes after five seconds, not before.
  r.Later(milliseconds(4999));
  EXPECT_TRUE(daemon.NoDial());
  r.Later(milliseconds(1));
  std::unique_ptr<Peer> second = daemon.Accept();

  // A connection without a status ends without a report, also when it ends on a bad line.
  second->Send(EndingLine() + "\n" + R"({"type":"logout_ready"})" + "\n");
  EXPECT_TRUE(second->SeesEnd());
  r.Later(seconds(5));
  std::unique_ptr<Peer> third = daemon.Accept();
  third->Send(StatusLine(3) + "\n");
  r.recorder.Await(9);
  third.reset();
  r.recorder.Await(10);
  EXPECT_EQ(r.recorder.Events(), (std::vector<std::string>{"up", "status 1", "up", "status 2", "ending", "down",
                                                           "ending", "up", "status 3", "down"}));

  // A line one byte too long ends the connection before any callback.
  r.Later(seconds(5));
  std::unique_ptr<Peer> fourth = daemon.Accept();
  fourth->Send(StatusLineOfSize(4, kMaxLine + 1) + "\n");
  EXPECT_TRUE(fourth->SeesEnd());
  EXPECT_EQ(r.recorder.Events().size(), 10u);

  // A failed dial is followed by the same pause.
  ::unlink(daemon.path().c_str());
  r.Later(seconds(5));
  r.Later(milliseconds(4999));
  EXPECT_TRUE(base::Is(r.Stop(), base::Canceled()));
}

TEST(ClientRun, TheReadDeadlineIsRenewedByStatusLinesOnly) {
  ScriptedDaemon daemon;
  Running r(UnixDialer(daemon.path()));

  // Ending lines alone do not keep the connection: it times out 5 s after it opened.
  std::unique_ptr<Peer> first = daemon.Accept();
  first->Send(EndingLine() + "\n");
  r.recorder.Await(1);
  r.Later(seconds(4));
  first->Send(EndingLine() + "\n");
  r.recorder.Await(2);
  r.Later(milliseconds(999));
  EXPECT_TRUE(first->StillOpen());
  r.Later(milliseconds(1));
  EXPECT_TRUE(first->SeesEnd());

  // Each status line moves the deadline to 5 s after it.
  r.Later(seconds(5));
  std::unique_ptr<Peer> second = daemon.Accept();
  r.Later(seconds(3));
  // The ending after the status is handed on only once the status has renewed the deadline.
  second->Send(StatusLine(1) + "\n" + EndingLine() + "\n");
  r.recorder.Await(5);
  r.Later(seconds(4));
  EXPECT_TRUE(second->StillOpen()) << "7 s after the dial, 4 s after the status";
  r.Later(milliseconds(999));
  EXPECT_TRUE(second->StillOpen());
  r.Later(milliseconds(1));
  EXPECT_TRUE(second->SeesEnd());
  r.recorder.Await(6);
  EXPECT_EQ(r.recorder.Events(), (std::vector<std::string>{"ending", "ending", "up", "status 1", "ending", "down"}));
}

TEST(ClientWrite, LinesAsTheContractEncodesThem) {
  ScriptedDaemon daemon;
  Running r(UnixDialer(daemon.path()));

  // Nothing is open before the first dial, nor during the pause after a connection.
  Client idle(UnixDialer(daemon.path()));
  EXPECT_TRUE(base::Is(idle.RequestTime(base::Context::Background(), Request()), ErrDisconnected()));
  std::unique_ptr<Peer> peer = daemon.Accept();
  peer->Send(StatusLine(1) + "\n");
  r.recorder.Await(2);

  EXPECT_EQ(r.client.RequestTime(base::Context::Background(), Request()).Message(), "");
  EXPECT_EQ(peer->ReadLine(), *wire::Encode("SessionRequestTimeMessage", Request()));
  EXPECT_EQ(r.client.WarningShown(base::Context::Background(), kPeriod).Message(), "");
  EXPECT_EQ(peer->ReadLine(),
            R"({"schema":"tavmin.session/1","type":"warning_shown","payload":{"warning_period":")" + kPeriod + "\"}}");

  // What the contract refuses is never written.
  wire::SessionRequestTimeMessage odd = Request();
  odd.payload.requested_ms = 90'000;
  EXPECT_EQ(r.client.RequestTime(base::Context::Background(), odd).Message(),
            "invalid SessionRequestTimeMessage contract");
  EXPECT_EQ(r.client.WarningShown(base::Context::Background(), "").Message(),
            "invalid SessionWarningShownMessage contract");
  auto [ended, end] = base::WithCancel(base::Context::Background());
  end();
  EXPECT_TRUE(base::Is(r.client.WarningShown(ended, kPeriod), base::Canceled()));
  EXPECT_TRUE(peer->StillOpen());

  peer.reset();
  r.recorder.Await(3);
  EXPECT_TRUE(base::Is(r.client.WarningShown(base::Context::Background(), kPeriod), ErrDisconnected()));
}

// A connection whose client end cannot take another byte: the daemon never reads.
struct Stuffed {
  Stuffed() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = base::UniqueFd(fds[0]);
    daemon = std::make_unique<Peer>(base::UniqueFd(fds[1]));
    const std::string fill(65536, 'x');
    while (::send(client.get(), fill.data(), fill.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    while (::send(client.get(), fill.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
  Dialer Dial() {
    return [this](const base::Context&) -> base::Result<base::UniqueFd> {
      if (client.get() < 0) return base::New("dialled once");
      return std::move(client);
    };
  }
  base::UniqueFd client;
  std::unique_ptr<Peer> daemon;
};

TEST(ClientWrite, AWriteThatCannotProceedEndsAtItsDeadline) {
  struct Case {
    const char* name;
    std::optional<nanoseconds> caller_timeout;
    nanoseconds wait;
  } cases[] = {
      {"the write deadline", std::nullopt, seconds(2)},
      {"the caller's earlier deadline", milliseconds(700), milliseconds(700)},
      {"the caller's later deadline", seconds(30), seconds(2)},
  };
  for (const Case& c : cases) {
    Stuffed stuffed;
    Running r(stuffed.Dial());
    stuffed.daemon->Send(StatusLine(1) + "\n");
    r.recorder.Await(2);
    std::optional<std::pair<base::Context, base::CancelFunc>> caller;
    if (c.caller_timeout) caller = base::WithTimeout(base::Context::Background(), *c.caller_timeout, r.clock);
    const base::Context ctx = caller ? caller->first : base::Context::Background();
    auto write = std::async(std::launch::async, [&] { return r.client.WarningShown(ctx, kPeriod); });
    // The read deadline, the caller's and the write's own.
    r.Later(c.wait - nanoseconds(1), caller ? 3 : 2);
    EXPECT_EQ(write.wait_for(milliseconds(50)), std::future_status::timeout) << c.name;
    r.clock.Advance(nanoseconds(1));
    ASSERT_EQ(write.wait_for(seconds(10)), std::future_status::ready) << c.name;
    EXPECT_TRUE(base::Is(write.get(), base::DeadlineExceeded())) << c.name;
    // Nothing of the line left, and the connection stays: once the daemon reads, the next line
    // follows the bytes that were there before.
    auto read = std::async(std::launch::async, [&] { return stuffed.daemon->ReadLine(); });
    EXPECT_EQ(r.client.WarningShown(base::Context::Background(), kPeriod).Message(), "") << c.name;
    const std::string line = read.get();
    wire::SessionWarningShownMessage shown;
    shown.payload.warning_period = kPeriod;
    EXPECT_EQ(line.find_first_not_of('x'), line.find('{')) << c.name;
    EXPECT_EQ(line.substr(line.find('{')), *wire::Encode("SessionWarningShownMessage", shown)) << c.name;
    EXPECT_EQ(r.recorder.Events().size(), 2u) << c.name;
  }
}

TEST(ClientRun, TheEndOfTheContextReleasesABlockedReadAndWrite) {
  Stuffed stuffed;
  Running r(stuffed.Dial());
  stuffed.daemon->Send(StatusLine(1) + "\n");
  r.recorder.Await(2);
  auto write = std::async(std::launch::async, [&] { return r.client.WarningShown(base::Context::Background(), kPeriod); });
  r.clock.AwaitTimers(2);  // the reader waits for a line, the writer for room
  EXPECT_TRUE(base::Is(r.Stop(), base::Canceled()));
  ASSERT_EQ(write.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(base::Is(write.get(), ErrDisconnected()));
  EXPECT_TRUE(stuffed.daemon->SeesEnd());
  EXPECT_EQ(r.recorder.Events(), (std::vector<std::string>{"up", "status 1", "down"}));
}

// The daemon's own side of the channel on a fresh socket pair for each dial, with an authority
// that records what reaches it.
class RealDaemon : public Authority, public WarningCounter {
 public:
  explicit RealDaemon(base::Clock& clock) : clock_(clock) {}
  ~RealDaemon() override {
    // The client has stopped dialling; a Serve that ends records its result under mu_.
    std::vector<std::future<base::Error>> served;
    {
      std::lock_guard lock(mu_);
      for (const base::UniqueFd& fd : fds_) ::shutdown(fd.get(), SHUT_RDWR);
      served.swap(served_);
    }
    for (auto& one : served) one.wait();
  }

  Dialer Dial() {
    return [this](const base::Context&) -> base::Result<base::UniqueFd> {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::Errno(errno, "socketpair");
      std::lock_guard lock(mu_);
      fds_.emplace_back(fds[0]);
      served_.push_back(std::async(std::launch::async, [this, fd = fds[0]] {
        base::Error err = Serve(base::Context::Background(), fd, *this, Source(), clock_);
        (void)record("served: " + err.Message());
        return err;
      }));
      return base::UniqueFd(fds[1]);
    };
  }

  // A status every second, numbered, with the daemon's current ask.
  StatusSource Source() {
    return [this](const base::Context&) -> base::Result<Next> {
      std::lock_guard lock(mu_);
      Next next;
      next.message = StatusMessage(++pushes_, ask_allowed_);
      return next;
    };
  }

  base::Error LogoutReady(const base::Context&) override { return record("logout_ready"); }
  base::Error RequestTime(const base::Context&, const wire::SessionRequestTimeMessage& message) override {
    return record("request_time " + message.payload.request_id + " " +
                  std::to_string(message.payload.requested_ms));
  }
  base::Result<wire::SessionStatus> Status(const base::Context&) override {
    std::lock_guard lock(mu_);
    return StatusMessage(pushes_, ask_allowed_).payload;
  }
  base::Error WarningShown(const base::Context&, const wire::SessionWarningShownMessage& message) override {
    return record("warning_shown " + message.payload.warning_period);
  }

  void AllowAsking(bool allowed) {
    std::lock_guard lock(mu_);
    ask_allowed_ = allowed;
  }
  void Await(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, seconds(60), [&] { return calls_.size() >= n; })) << "only " << calls_.size();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Dials() {
    std::lock_guard lock(mu_);
    return served_.size();
  }

 private:
  base::Error record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
    return {};
  }

  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::UniqueFd> fds_;  // the daemon's ends, closed once every Serve has returned
  std::vector<std::future<base::Error>> served_;
  std::vector<std::string> calls_;
  int64_t pushes_ = 0;
  bool ask_allowed_ = true;
};

TEST(ClientWithServe, StatusesArriveEverySecondAndMessagesReachTheDaemon) {
  testing::FakeClock clock;
  RealDaemon daemon(clock);
  Client client(daemon.Dial(), clock);
  Recorder recorder;
  recorder.Bind(client);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return client.Run(ctx); });
  struct StopOnExit {
    const base::CancelFunc& cancel;
    std::future<base::Error>& run;
    ~StopOnExit() {
      cancel();
      if (run.valid()) run.wait();
    }
  } stop{cancel, run};

  // Serve pushes at once and then every second; the client's deadline never comes near.
  recorder.Await(2);
  for (int n = 2; n <= 8; ++n) {
    clock.AwaitTimers(2);  // the daemon's next push, the client's read deadline
    clock.Advance(seconds(1));
    recorder.Await(2 * static_cast<size_t>(n));
  }
  std::vector<std::string> want;
  for (int n = 1; n <= 8; ++n) {
    want.push_back("up");
    want.push_back("status " + std::to_string(n));
  }
  EXPECT_EQ(recorder.Events(), want);

  EXPECT_EQ(client.RequestTime(base::Context::Background(), Request()).Message(), "");
  daemon.Await(1);
  EXPECT_EQ(client.WarningShown(base::Context::Background(), kPeriod).Message(), "");
  daemon.Await(2);
  EXPECT_EQ(daemon.Calls(), (std::vector<std::string>{std::string("request_time ") + kRequestId + " 900000",
                                                       "warning_shown " + kPeriod}));

  // A request the daemon's status does not allow ends the connection on the daemon's side; the
  // client notices the end, waits and dials again.
  daemon.AllowAsking(false);
  EXPECT_EQ(client.RequestTime(base::Context::Background(), Request()).Message(), "");
  daemon.Await(3);
  EXPECT_EQ(daemon.Calls().back(), "served: request unavailable");
  recorder.Await(want.size() + 1);
  EXPECT_EQ(recorder.Events().back(), "down");
  EXPECT_EQ(daemon.Dials(), 1u);
  clock.AwaitTimers(1);
  clock.Advance(seconds(5));
  recorder.Await(want.size() + 3);
  EXPECT_EQ(daemon.Dials(), 2u);
  EXPECT_EQ(recorder.Events().back(), "status 9");

  cancel();
  ASSERT_EQ(run.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(base::Is(run.get(), base::Canceled()));
}

}  // namespace
}  // namespace tavmin::session
