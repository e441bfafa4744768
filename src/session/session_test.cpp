/*
 * Checks the session channel at two depths. The token bucket, the line splitter, Dispatch and
 * Inbound are called directly with tables of cases, while the Serve tests run the whole channel
 * over a socket pair with the test playing the agent. Time in the channel comes from a fake clock
 * that a test moves by hand, so a deadline can be probed one millisecond before it and exactly on
 * it. The source numbers its pushes and the authority logs its calls, which lets a test say which
 * push a line came from and which messages got through. A test has to wait until the serving task
 * has set its timer, or has made its calls, before it moves the clock, otherwise the move is
 * counted from the wrong instant.
 */
#include "session/session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "core/engine/status.h"
#include "session/detail.h"
#include "testing/fake_clock.h"
#include "wire/codec.h"

namespace tavmin::session {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sixty-four lower-case digits pass the contract of a warning period; the Dispatch cases show that
// 63 digits or upper-case ones do not.
const std::string kPeriod(64, 'a');
constexpr char kRequestId[] = "01890a5d-ac96-7010-8000-0000000000b1";
constexpr char kLogoutReady[] = R"({"schema":"tavmin.session/1","type":"logout_ready","payload":{}})";

std::string WarningShown(const std::string& period = kPeriod) {
  return R"({"schema":"tavmin.session/1","type":"warning_shown","payload":{"warning_period":")" + period +
         R"("}})";
}

// The number goes into the JSON as the text given, without quotes, so a case chooses the exact
// token: "900000" asks for 15 minutes.
std::string RequestTime(const std::string& requested_ms) {
  return R"({"schema":"tavmin.session/1","type":"request_time","payload":{"request_id":")" +
         std::string(kRequestId) + R"(","requested_ms":)" + requested_ms + R"(,"reason":null}})";
}

// The status of a daemon that knows nothing yet; usage.reported_ms numbers the pushes.
wire::SessionStatus Unknown() {
  wire::SessionStatus status;
  // These values have to satisfy the status contract, because PushNumber decodes the pushed lines
  // against it. Members not set here keep their defaults.
  status.state = "unknown";
  status.phase = "normal";
  status.websites = {"unknown", "unavailable", std::nullopt, std::nullopt};
  status.health.health = "unknown";
  status.health.stale = true;
  return status;
}

wire::SessionEndingMessage Ending() {
  wire::SessionEndingMessage ending;
  // The first value is the reason, which the silent-agent test reads back from the ending line.
  ending.payload = {"allowance", "2026-01-05T09:05:00Z", "sign_out"};
  return ending;
}

// Records the calls it receives, in order.
class FakeAuthority : public Authority {
 public:
  // The call is logged before its configured error is returned, so a refused call still shows up
  // in Calls.
  base::Error LogoutReady(const base::Context&) override { return record("logout_ready", logout_err); }
  base::Error RequestTime(const base::Context&, const wire::SessionRequestTimeMessage& message) override {
    return record("request_time " + std::to_string(message.payload.requested_ms), request_err);
  }
  base::Result<wire::SessionStatus> Status(const base::Context&) override {
    // A failing status is logged as "status" too. This is how a case sees that Dispatch asked for
    // the status and then stopped before RequestTime.
    if (base::Error err = record("status", status_err)) return err;
    return status;
  }

  // Returns a copy taken under the lock, since the reader task of Serve may be adding calls while
  // the test looks.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Blocks until n calls are logged, with 60 s of real time as the limit. A timeout fails the test
  // but leaves just this helper, because a gtest ASSERT returns from the function it stands in.
  void AwaitCalls(size_t n) const {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, seconds(60), [&] { return calls_.size() >= n; })) << "only " << calls_.size();
  }

  // The calls read the status and the errors below without mu_, so a test sets them before it
  // starts Serve or calls Dispatch.
  wire::SessionStatus status = Unknown();
  base::Error logout_err, request_err, status_err;

 protected:
  // Logs and wakes AwaitCalls in one locked step, then hands back the result the caller chose. An
  // empty error means success.
  base::Error record(std::string call, base::Error result) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
    return result;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// Deriving from both bases is what makes the dynamic_cast in Dispatch find a counter; a plain
// FakeAuthority makes it yield null.
class CountingAuthority final : public FakeAuthority, public WarningCounter {
 public:
  base::Error WarningShown(const base::Context&, const wire::SessionWarningShownMessage& message) override {
    // Four characters are enough to recognise the period in the log: 64 times "a" is recorded as
    // "warning_shown aaaa".
    return record("warning_shown " + message.payload.warning_period.substr(0, 4), shown_err);
  }
  base::Error shown_err;
};

// A status source that numbers its pushes and can add an ending, a delivered operation or fail.
class FakeSource {
 public:
  // The returned function keeps a pointer to this object, so the source has to stay in place for
  // as long as the function may be called.
  StatusSource Fn() {
    return [this](const base::Context&) -> base::Result<Next> {
      std::lock_guard lock(mu_);
      // The count goes up before the outcome is decided, so AwaitUpdates(n) tells that the nth
      // update was asked for, not that its line has been written.
      ++updates_;
      cv_.notify_all();
      // Updates count from 1, so fail_at 2 lets the first push through and fails the second, and
      // the default 0 matches none.
      if (fail_at == updates_) return fail;
      Next next;
      next.message.payload = Unknown();
      // The number travels inside the status itself, so a skipped, doubled or reordered push shows
      // up at the agent as a wrong number.
      next.message.payload.usage.reported_ms = updates_;
      next.message.warning_minutes = warning_minutes;
      next.ending = ending;
      next.delivered = delivered;
      return next;
    };
  }
  void AwaitUpdates(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, seconds(60), [&] { return updates_ >= n; }));
  }
  // Changes the ending while Serve is running, which is why it takes the lock that the source's
  // function holds. The public fields below are otherwise set before Start.
  void SetEnding(std::optional<wire::SessionEndingMessage> e) {
    std::lock_guard lock(mu_);
    ending = std::move(e);
  }

  std::optional<wire::SessionEndingMessage> ending;
  core::DeliveredFunc delivered;
  // The tests use 5, which passes the status contract, and 2, which fails it.
  std::optional<int64_t> warning_minutes;
  int fail_at = 0;
  base::Error fail;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int updates_ = 0;
};

// A connected pair: Serve on one end, the test as the agent on the other.
class Channel {
 public:
  Channel() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The server end goes to Serve, which borrows it and shuts it down but does not close it;
    // closing stays with this object.
    server = base::UniqueFd(fds[0]);
    agent = base::UniqueFd(fds[1]);
  }
  ~Channel() {
    // Result takes the value out of the future and leaves it invalid, so there is nothing left to
    // stop after it. A Serve still running has to be ended by the shutdown first: its reader then
    // sees the end of the stream, and the wait below can finish.
    if (served.valid()) {
      ::shutdown(server.get(), SHUT_RDWR);
      served.wait();
    }
  }

  // Runs Serve on a task of its own. The authority is held by reference and the pacer by pointer,
  // while the source and the context are kept in the task's function.
  void Start(Authority& authority, StatusSource source, base::Context ctx = base::Context::Background(),
             const Pacer* pacer = nullptr) {
    served = std::async(std::launch::async, [this, &authority, source = std::move(source), ctx, pacer] {
      return Serve(ctx, server.get(), authority, source, clock, pacer);
    });
  }

  // The next line from the daemon without its LF; empty when none came within 60 s.
  std::string ReadLine() {
    for (;;) {
      // Bytes after the LF stay in pending_ for the next call, because one recv may bring the
      // status line and the ending line together.
      if (size_t lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      pollfd fd{agent.get(), POLLIN, 0};
      char buf[65536];
      // A timeout or a failed poll becomes -1, so that it takes the same failing path as a failed
      // recv or a closed stream.
      const ssize_t n = ::poll(&fd, 1, 60'000) == 1 ? ::recv(agent.get(), buf, sizeof buf, 0) : -1;
      if (n <= 0) {
        ADD_FAILURE() << "no line from the daemon";
        return {};
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // True when nothing arrives within a short while.
  bool Quiet() {
    pollfd fd{agent.get(), POLLIN, 0};
    // Lines already received but not yet handed out count as arrived, and poll alone would miss
    // them. Nothing is read here, so a line that breaks the quiet is still there for ReadLine.
    return pending_.empty() && ::poll(&fd, 1, 50) == 0;
  }
  // True once the daemon's side has shut the connection.
  bool SeesEnd() {
    pollfd fd{agent.get(), POLLIN, 0};
    char buf[65536];
    // Unread lines may still lie ahead of the end, so they are read and dropped until recv returns
    // 0. An error of recv, or 60 s of silence, does not count as an orderly end.
    while (::poll(&fd, 1, 60'000) == 1) {
      const ssize_t n = ::recv(agent.get(), buf, sizeof buf, 0);
      if (n <= 0) return n == 0;
    }
    return false;
  }
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // The send may take part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
      // a write to an ended connection into an error, where SIGPIPE would kill the test program.
      const ssize_t n = ::send(agent.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the daemon already ended the connection
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Moves the clock on once the pushing loop waits for its next second: a move between its reading
  // of the clock and the setting of its timer would put that timer a move too late.
  void Later(nanoseconds d) {
    clock.AwaitTimers(1);
    clock.Advance(d);
  }

  // Waits 50 ms of real time for Serve to return, so true means that it had not returned by then.
  bool Running() { return served.wait_for(milliseconds(50)) == std::future_status::timeout; }
  base::Error Result() {
    // If Serve hangs, the failure is recorded and the shutdown ends it, since get would otherwise
    // block for good. A second call after the same Start is not possible, because get empties the
    // future.
    if (served.wait_for(seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "Serve did not return";
      ::shutdown(server.get(), SHUT_RDWR);
    }
    return served.get();
  }

  testing::FakeClock clock;
  base::UniqueFd server, agent;
  std::future<base::Error> served;

 private:
  // Bytes received from the daemon that ReadLine has not yet handed out.
  std::string pending_;
};

// A pacer the test calls by hand, as the engine's step calls it.
class TestPacer {
 public:
  TestPacer()
      : pacer{.attach =
                  [this](std::function<void()> push) {
                    std::lock_guard lock(mu_);
                    push_ = std::move(push);
                    cv_.notify_all();
                  },
              .detach =
                  [this] {
                    std::lock_guard lock(mu_);
                    // Dropping the function and setting detached_ together lets Tick tell a Serve
                    // that has gone, which gives false at once, from one that has not attached
                    // yet, which it waits for.
                    push_ = nullptr;
                    detached_ = true;
                  }} {}

  // Pushes on the caller's task once Serve has attached; false once it detached.
  bool Tick() {
    // The function is copied under mu_ and called without it, so a push under way does not hold up
    // a detach from Serve's task. A copy called after the detach still does no harm: it shares the
    // riding state, finds ended set there and returns before pushing.
    std::function<void()> push;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, seconds(60), [&] { return push_ || detached_; });
      push = push_;
    }
    if (!push) return false;
    push();
    return true;
  }
  bool Detached() {
    std::lock_guard lock(mu_);
    return detached_;
  }

  Pacer pacer;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> push_;
  bool detached_ = false;
};

// Decodes a status line against its contract and gives back the number FakeSource put in. A line
// that does not decode, such as the empty one ReadLine returns on failure, fails the test here.
int64_t PushNumber(const std::string& line) {
  wire::SessionStatusMessage message;
  EXPECT_EQ(wire::Decode("SessionStatusMessage", line, message).Message(), "") << line;
  return message.payload.usage.reported_ms;
}

TEST(Limit, OneTokenBackPerWholeSecond) {
  struct Step {
    milliseconds at;
    bool allowed;
  };
  struct Case {
    const char* name;
    // Offsets from the start, asked in order of one and the same bucket, so each step depends on
    // the tokens and the refill instant the earlier ones left.
    std::vector<Step> steps;
  } cases[] = {
      {"a burst of five, then refused",
       {{milliseconds(0), true}, {milliseconds(0), true}, {milliseconds(0), true}, {milliseconds(0), true},
        {milliseconds(0), true}, {milliseconds(0), false}, {milliseconds(999), false}, {milliseconds(1000), true},
        {milliseconds(1000), false}}},
      {"the refill instant moves by whole seconds only",
       {{milliseconds(0), true}, {milliseconds(0), true}, {milliseconds(0), true}, {milliseconds(0), true},
        {milliseconds(0), true}, {milliseconds(1500), true}, {milliseconds(1999), false}, {milliseconds(2000), true},
        {milliseconds(2000), false}}},
      {"a long pause refills no more than five",
       {{milliseconds(0), true}, {milliseconds(60'000), true}, {milliseconds(60'000), true},
        {milliseconds(60'000), true}, {milliseconds(60'000), true}, {milliseconds(60'000), true},
        {milliseconds(60'000), false}}},
  };
  const nanoseconds start = seconds(1000);
  // The second case is the subtle one. At 1500 ms one whole second has passed, so one token comes
  // back and the refill instant moves to 1000, not 1500. That refuses 1999 but allows 2000; an
  // instant of 1500 would have refused 2000 as well. In the third case 60 seconds pass, yet the
  // bucket is capped at five.
  for (const Case& c : cases) {
    messageLimit limit(start);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(limit.allow(start + c.steps[i].at), c.steps[i].allowed) << c.name << ", step " << i;
    }
  }
}

// Feeds chunks the way Feed does, draining Next after each Append, and then asks for the last
// line. The bound is probed from both sides: kMaxLine bytes pass with or without an LF, and one
// more is refused even if that byte is the CR that would be dropped.
TEST(Lines, SplitAtLineFeeds) {
  const std::string max(kMaxLine, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // including the last one without LF
    bool too_long;
  } cases[] = {
      {"LF and CR LF", {"a\nb\r\n\n"}, {"a", "b", ""}, false},
      {"only one CR is dropped", {"a\r\r\nb\rc\n"}, {"a\r", "b\rc"}, false},
      {"lines across chunks", {"ab", "c\r", "\nd", "e\nf"}, {"abc", "de", "f"}, false},
      {"an unterminated last line loses its CR too", {"a\nb\r"}, {"a", "b"}, false},
      {"a lone CR at the end is an empty line", {"\r"}, {""}, false},
      {"nothing after the last LF is no line", {"a\n"}, {"a"}, false},
      {"a line of the largest size", {max.substr(0, 1000), max.substr(1000) + "\n"}, {max}, false},
      {"a line of the largest size at the end", {max}, {max}, false},
      {"one byte more, before its LF arrives", {max, "x"}, {}, true},
      {"one byte more, with its LF", {max + "x\n"}, {}, true},
      {"a CR counts before it is dropped", {max + "\r\n"}, {}, true},
      {"the bound is per line", {"a\n" + max + "\n" + max}, {"a", max, max}, false},
  };
  for (const Case& c : cases) {
    detail::LineBuffer buffer;
    std::vector<std::string> got;
    bool too_long = false;
    for (const std::string& chunk : c.chunks) {
      buffer.Append(chunk);
      for (;;) {
        // An open line gives a result without a value, which ends the draining; an empty line
        // gives an empty view, which is kept as a line.
        auto line = buffer.Next();
        if (!line.ok()) {
          EXPECT_TRUE(base::Is(line.error(), ErrLineTooLong())) << c.name;
          too_long = true;
          break;
        }
        if (!*line) break;
        // Copied at once, because the view points into the buffer and the next Append may move or
        // erase those bytes.
        got.emplace_back(**line);
      }
      if (too_long) break;
    }
    if (!too_long) {
      if (auto last = buffer.Last()) got.emplace_back(*last);
      // The first call moved the start of the unread bytes to the end of the buffer, so a second
      // call finds nothing.
      EXPECT_FALSE(buffer.Last()) << c.name << ": the last line is handed out once";
    }
    EXPECT_EQ(too_long, c.too_long) << c.name;
    EXPECT_EQ(got.size(), c.lines.size()) << c.name;
    // On a mismatch the sizes are compared line by line, and the check below uses a plain true or
    // false, so that a failure message does not carry lines of a megabyte.
    if (got != c.lines && got.size() == c.lines.size()) {
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].size(), c.lines[i].size()) << c.name << " " << i;
    }
    EXPECT_TRUE(got == c.lines) << c.name;
  }
}

TEST(Dispatch, TypesContractsAndTheAuthority) {
  const base::Error refused = base::New("refused by the engine");
  const std::string kRequestContract = "invalid SessionRequestTimeMessage contract";
  const std::string kWarningContract = "invalid SessionWarningShownMessage contract";
  const std::string kLogoutContract = "invalid SessionLogoutReadyMessage contract";
  struct Case {
    const char* name;
    std::string line;
    std::string want;  // error text; empty for success
    // The exact log expected, which also proves what was not called: a message that fails its
    // contract reaches the authority with no call, not even for the status.
    std::vector<std::string> calls;
    bool ask_allowed = true;
    bool counter = true;
    bool fail = false;  // every authority call fails with refused
  } cases[] = {
      {"empty line", "", "invalid session message", {}},
      {"not JSON", "logout_ready", "invalid session message", {}},
      {"not an object", R"(["logout_ready"])", "invalid session message", {}},
      {"trailing bytes", std::string(kLogoutReady) + "x", "invalid session message", {}},
      {"a number as type", R"({"type":5})", "invalid session message", {}},
      {"null as type", R"({"type":null})", "invalid session message", {}},
      {"no type", "{}", "invalid session direction", {}},
      {"unknown type", R"({"type":"hello"})", "invalid session direction", {}},
      {"a daemon's type", R"({"schema":"tavmin.session/1","type":"status"})", "invalid session direction", {}},
      {"logout ready", kLogoutReady, "", {"logout_ready"}},
      {"logout ready with a payload key",
       R"({"schema":"tavmin.session/1","type":"logout_ready","payload":{"now":true}})", kLogoutContract, {}},
      {"an undeclared key", R"({"schema":"tavmin.session/1","type":"logout_ready","payload":{},"x":1})",
       kLogoutContract, {}},
      {"another schema", R"({"schema":"tavmin.session/2","type":"logout_ready","payload":{}})", kLogoutContract, {}},
      {"request for time", RequestTime("900000"), "", {"status", "request_time 900000"}},
      {"requested time not whole minutes", RequestTime("90000"), kRequestContract, {}},
      {"requested time too long", RequestTime("14460000"), kRequestContract, {}},
      {"request while asking is not allowed", RequestTime("900000"), "request unavailable", {"status"}, false},
      {"warning shown", WarningShown(), "", {"warning_shown aaaa"}},
      {"warning period of 63 digits", WarningShown(std::string(63, 'a')), kWarningContract, {}},
      {"warning period in upper case", WarningShown(std::string(64, 'A')), kWarningContract, {}},
      {"warning shown to an authority that does not count them", WarningShown(), "", {}, true, false},
      {"logout refused", kLogoutReady, "refused by the engine", {"logout_ready"}, true, true, true},
      {"status unavailable", RequestTime("900000"), "refused by the engine", {"status"}, true, true, true},
      {"warning refused", WarningShown(), "refused by the engine", {"warning_shown aaaa"}, true, true, true},
  };
  // The request cases fail for one reason each. 90000 ms is one and a half minutes, so it is not
  // whole, while 14460000 ms is exactly 241 minutes and can fail only for its length. A
  // well-formed request logs "status" first and then the request itself.
  for (const Case& c : cases) {
    CountingAuthority counting;
    FakeAuthority plain;
    // Dispatch sees just the Authority base in both cases, so whether warnings are counted depends
    // on the object behind the reference.
    FakeAuthority& authority = c.counter ? counting : plain;
    authority.status.ask.allowed = c.ask_allowed;
    // Dispatch decides by ask.allowed alone; the reason code does not change the outcome.
    if (!c.ask_allowed) authority.status.ask.reason_code = "offline";
    // request_err is left out because the failing status already stops a request before
    // RequestTime. That error is checked on its own after the loop.
    if (c.fail) authority.logout_err = authority.status_err = counting.shown_err = refused;
    const base::Error err = detail::Dispatch(base::Context::Background(), c.line, authority);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(authority.Calls(), c.calls) << c.name;
    if (c.want == "request unavailable") {
      EXPECT_TRUE(base::Is(err, core::ErrRequestUnavailable()));
    }
    if (c.fail) {
      EXPECT_TRUE(base::Is(err, refused)) << c.name;
    }
  }

  // A request the engine cannot queue ends the connection with the engine's error.
  FakeAuthority authority;
  authority.status.ask.allowed = true;
  authority.request_err = refused;
  EXPECT_TRUE(base::Is(detail::Dispatch(base::Context::Background(), RequestTime("60000"), authority), refused));
}

// The order shows in which error wins. After five good lines an empty sixth is reported as too
// frequent, not as invalid, so the bucket was asked first. An empty line with tokens left is
// invalid, and six of them end at the first one.
TEST(Inbound, TheBucketIsAskedBeforeTheLineIsRead) {
  const std::string one = WarningShown() + "\n";
  std::string five;
  for (int i = 0; i < 5; ++i) five += one;
  struct Feed {
    milliseconds advance;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<Feed> feeds;
    std::string want;
    size_t calls;
  } cases[] = {
      {"six at once", {{milliseconds(0), five + one}}, "session messages too frequent", 5},
      {"five, then one after a full second", {{milliseconds(0), five}, {milliseconds(1000), one}}, "", 6},
      {"five, then one after 999 ms", {{milliseconds(0), five}, {milliseconds(999), one}},
       "session messages too frequent", 5},
      {"an empty line alone", {{milliseconds(0), "\n"}}, "invalid session message", 0},
      {"five, then an empty line", {{milliseconds(0), five + "\n"}}, "session messages too frequent", 5},
      {"six empty lines", {{milliseconds(0), "\n\n\n\n\n\n"}}, "invalid session message", 0},
  };
  for (const Case& c : cases) {
    testing::FakeClock clock;
    CountingAuthority authority;
    detail::Inbound inbound(authority, clock, clock.Monotonic());
    base::Error err;
    // Stops at the first error, as Read does, because the first failure ends an Inbound.
    for (size_t i = 0; i < c.feeds.size() && !err; ++i) {
      clock.Advance(c.feeds[i].advance);
      err = inbound.Feed(base::Context::Background(), c.feeds[i].bytes);
    }
    EXPECT_EQ(err.Message(), c.want) << c.name;
    EXPECT_EQ(authority.Calls().size(), c.calls) << c.name;
  }
}

TEST(Serve, ASilentAgentGetsALineAtOnceThenOnePerSecond) {
  Channel channel;
  FakeAuthority authority;
  FakeSource source;
  channel.Start(authority, source.Fn());

  // The first push comes from Serve itself before its loop starts, so it needs no move of the
  // clock.
  EXPECT_EQ(PushNumber(channel.ReadLine()), 1);
  for (int64_t n = 2; n <= 4; ++n) {
    channel.Later(seconds(1));
    EXPECT_EQ(PushNumber(channel.ReadLine()), n);
  }
  channel.Later(milliseconds(999));
  EXPECT_TRUE(channel.Quiet()) << "nothing before the next whole second";
  // The loop is still asleep on the same timer, so 999 ms and 1 ms add up to one whole second.
  channel.Later(milliseconds(1));
  EXPECT_EQ(PushNumber(channel.ReadLine()), 5);

  // While an ending is due, every status line is followed directly by one.
  source.SetEnding(Ending());
  for (int64_t n = 6; n <= 7; ++n) {
    channel.Later(seconds(1));
    EXPECT_EQ(PushNumber(channel.ReadLine()), n);
    wire::SessionEndingMessage ending;
    EXPECT_EQ(wire::Decode("SessionEndingMessage", channel.ReadLine(), ending).Message(), "");
    EXPECT_EQ(ending.payload.reason, "allowance");
  }
  source.SetEnding(std::nullopt);
  channel.Later(seconds(1));
  EXPECT_EQ(PushNumber(channel.ReadLine()), 8);
  EXPECT_TRUE(channel.Quiet());

  // Seconds that passed during a slow push are made up for once, not one by one.
  channel.Later(seconds(3));
  // Push 8 went out 7 s after the start and the clock now stands at 10 s. One push covers the
  // missed seconds, and the next is due at 11 s, the next whole second from the start.
  EXPECT_EQ(PushNumber(channel.ReadLine()), 9);
  EXPECT_TRUE(channel.Quiet());
  EXPECT_TRUE(channel.Running());
  EXPECT_TRUE(authority.Calls().empty());
}

TEST(Serve, TheDeliveredOperationRunsOnceItsLineIsWritten) {
  Channel channel;
  FakeAuthority authority;
  FakeSource source;
  const base::Error failed = base::New("reminder not recorded");
  // What the agent could read when each delivery ran; the agent reads only after the delivery.
  std::vector<std::string> seen;
  std::promise<void> first_delivery;
  source.ending = Ending();
  source.warning_minutes = 5;
  source.delivered = [&](const base::Context&) -> base::Error {
    char buf[65536];
    // MSG_PEEK leaves the bytes in place for ReadLine later, and MSG_DONTWAIT keeps the pushing
    // task from blocking if nothing is there.
    const ssize_t n = ::recv(channel.agent.get(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    seen.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // A promise can be fulfilled once; a second set_value would throw.
    if (seen.size() == 1) first_delivery.set_value();
    return seen.size() == 2 ? failed : base::Error();
  };
  channel.Start(authority, source.Fn());

  // Reading before the first delivery has run would take the status line away from the peek, so
  // the agent waits here.
  ASSERT_EQ(first_delivery.get_future().wait_for(seconds(60)), std::future_status::ready);
  const std::string status = channel.ReadLine();
  EXPECT_EQ(PushNumber(status), 1);
  EXPECT_NE(channel.ReadLine().find(R"("type":"ending")"), std::string::npos);
  channel.Later(seconds(1));
  EXPECT_TRUE(base::Is(channel.Result(), failed));
  // The vector is filled by the serving task and is looked at only now, after Result has waited
  // for that task to finish.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], status + "\n") << "the status line is written, the ending line not yet";
  // The second status line was on its way before its delivery failed, so the agent still gets it.
  // Send then drops the ending, and the stream ends without one.
  EXPECT_EQ(PushNumber(channel.ReadLine()), 2);
  EXPECT_TRUE(channel.SeesEnd()) << "no ending line after a failed delivery";
}

TEST(Serve, PushFailuresEndTheConnection) {
  const base::Error broken = base::New("engine unavailable");
  struct Case {
    const char* name;
    int fail_at;
    std::optional<int64_t> warning_minutes;
    std::string want;
  } cases[] = {
      {"the first update", 1, std::nullopt, "engine unavailable"},
      {"a later update", 2, std::nullopt, "engine unavailable"},
      {"a status failing its contract", 0, 2, "invalid SessionStatusMessage contract"},
  };
  for (const Case& c : cases) {
    Channel channel;
    FakeAuthority authority;
    FakeSource source;
    source.fail_at = c.fail_at;
    source.fail = broken;
    source.warning_minutes = c.warning_minutes;
    channel.Start(authority, source.Fn());
    // The second update is not asked for until the clock moves. The other two cases fail in the
    // very first push, so no line comes to read.
    if (c.fail_at == 2) {
      EXPECT_EQ(PushNumber(channel.ReadLine()), 1);
      channel.Later(seconds(1));
    }
    EXPECT_EQ(channel.Result().Message(), c.want) << c.name;
    EXPECT_TRUE(channel.SeesEnd()) << c.name;
  }
}

TEST(Serve, AgentMessagesReachTheAuthority) {
  Channel channel;
  CountingAuthority authority;
  FakeSource source;
  channel.Start(authority, source.Fn());
  channel.ReadLine();

  std::string five;
  for (int i = 0; i < 5; ++i) five += WarningShown() + "\n";
  channel.Send(five);
  // The clock must not move before the five are handled. A full bucket gains nothing from two
  // seconds but still moves its refill instant, so the five would then empty it and the next
  // message would be refused.
  authority.AwaitCalls(5);
  // Two seconds give back two tokens, just enough for the two messages that follow.
  channel.Later(seconds(2));
  // CR LF ends a line as LF does, and the last line counts without its LF.
  channel.Send(std::string(kLogoutReady) + "\r\n" + kLogoutReady);
  ::shutdown(channel.agent.get(), SHUT_WR);
  EXPECT_EQ(channel.Result().Message(), "") << "an agent that leaves is no failure";
  EXPECT_EQ(authority.Calls().size(), 7u);
  EXPECT_EQ(authority.Calls().back(), "logout_ready");
}

TEST(Serve, SixMessagesAtOnceAreTooMany) {
  Channel channel;
  CountingAuthority authority;
  FakeSource source;
  channel.Start(authority, source.Fn());
  std::string six;
  for (int i = 0; i < 6; ++i) six += WarningShown() + "\n";
  channel.Send(six);
  // The clock stands still, so no token comes back, and the sixth line is refused wherever the
  // stream happens to be cut.
  EXPECT_TRUE(base::Is(channel.Result(), ErrTooFrequent()));
  EXPECT_EQ(authority.Calls().size(), 5u);
  // The reader starts only after the first push, so that status line is there to read even though
  // the connection has ended.
  channel.ReadLine();
  EXPECT_TRUE(channel.SeesEnd());
}

TEST(Serve, LinesUpToTheBound) {
  // A valid confirmation padded with blanks to the largest line.
  std::string largest = WarningShown();
  // JSON allows blanks after the opening brace, so the padded message keeps its meaning and is
  // exactly kMaxLine bytes long, without the LF.
  largest.insert(1, kMaxLine - largest.size(), ' ');
  ASSERT_EQ(largest.size(), kMaxLine);
  struct Case {
    const char* name;
    std::string bytes;
    bool leaves;  // the agent shuts its side after the bytes
    std::string want;
    size_t calls;
  } cases[] = {
      {"the largest line", largest + "\n", true, "", 1},
      {"the largest line unterminated", largest, true, "", 1},
      {"one byte more", " " + largest + "\n", true, "session line too long", 0},
      {"one byte more and no end in sight", " " + largest, false, "session line too long", 0},
  };
  for (const Case& c : cases) {
    Channel channel;
    CountingAuthority authority;
    FakeSource source;
    channel.Start(authority, source.Fn());
    channel.ReadLine();
    // The agent writes from a task of its own: the line is larger than the socket's buffers.
    std::jthread agent([&] {
      channel.Send(c.bytes);
      // Shutting just the writing side ends the stream for the daemon, which then handles an
      // unterminated last line. In the case that does not leave, the refusal has to come from the
      // length alone.
      if (c.leaves) ::shutdown(channel.agent.get(), SHUT_WR);
    });
    EXPECT_EQ(channel.Result().Message(), c.want) << c.name;
    EXPECT_EQ(authority.Calls().size(), c.calls) << c.name;
  }
}

TEST(Serve, AnAgentThatStopsReadingTimesOutAfterTwoSeconds) {
  Channel channel;
  FakeAuthority authority;
  FakeSource source;
  channel.Start(authority, source.Fn());
  channel.ReadLine();

  // The agent reads no more: fill the connection up to the brim while the daemon waits for its tick.
  std::string filler(4096, 'z');
  // Writes into the daemon's own end until a send that may not wait takes no more, so the next
  // push finds no room.
  while (::send(channel.server.get(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  channel.Later(seconds(1));
  // Once the second update is asked for, the timer of the loop's sleep is used up, so the timer
  // awaited next is the one of the write.
  source.AwaitUpdates(2);
  channel.clock.AwaitTimers(1);  // the write deadline of the second push
  // The write sets its timer after the deadline was read from the clock, so the full two seconds
  // still lie ahead here: 1999 ms is too early and one more is exactly on it.
  channel.clock.Advance(milliseconds(1999));
  EXPECT_TRUE(channel.Running());
  channel.clock.Advance(milliseconds(1));
  EXPECT_TRUE(base::Is(channel.Result(), ErrWriteTimeout()));
}

// Riding a pacer, the pushes after the first are the pacer's, on its task; when it is late by
// half a second the connection pushes on its own, once a second, until the pacer is back.
TEST(Serve, PushesRideThePacerAndTheConnectionCoversForALateOne) {
  TestPacer pacer;  // outlives the channel, whose Serve detaches from it
  Channel channel;
  FakeAuthority authority;
  FakeSource source;
  channel.Start(authority, source.Fn(), base::Context::Background(), &pacer.pacer);
  EXPECT_EQ(PushNumber(channel.ReadLine()), 1);
  // Tick waits for Serve to attach and then pushes at once; the clock has not moved, since the
  // rhythm is the pacer's and not the channel's.
  ASSERT_TRUE(pacer.Tick());
  EXPECT_EQ(PushNumber(channel.ReadLine()), 2);
  for (int64_t n = 3; n <= 4; ++n) {
    // No wait for a timer is needed: Tick pushes on this task, and the push sets the lateness
    // timer before it writes.
    channel.clock.Advance(seconds(1));
    ASSERT_TRUE(pacer.Tick());
    EXPECT_EQ(PushNumber(channel.ReadLine()), n);
  }
  channel.clock.Advance(milliseconds(1499));
  EXPECT_TRUE(channel.Quiet()) << "the pacer is not late yet";

  // The pacer is late: the connection pushes, and on its own a second later.
  channel.clock.Advance(milliseconds(1));
  EXPECT_EQ(PushNumber(channel.ReadLine()), 5);
  // After a push of its own the connection is due again in one second, not in 1.5, and it sets
  // that timer before it writes the line just read.
  channel.Later(seconds(1));
  EXPECT_EQ(PushNumber(channel.ReadLine()), 6);

  // The pacer is back, and the connection waits for it again. A pacer's push finding the
  // connection's own still under way leaves the moment to it; the step would come again a second
  // later, the test at once.
  std::string line;
  // A tick that finds push_mu taken writes nothing and uses up no number, so the line that comes
  // in the end is number 7 however many ticks it took.
  for (int i = 0; i < 1000 && line.empty(); ++i) {
    ASSERT_TRUE(pacer.Tick());
    if (!channel.Quiet()) line = channel.ReadLine();
  }
  EXPECT_EQ(PushNumber(line), 7);
  channel.clock.Advance(seconds(1));
  // After a push by the pacer the connection waits 1.5 s again, so one second alone brings
  // nothing.
  EXPECT_TRUE(channel.Quiet());
  ASSERT_TRUE(pacer.Tick());
  EXPECT_EQ(PushNumber(channel.ReadLine()), 8);

  // While an ending is due it follows each status line, whichever task pushes.
  source.SetEnding(Ending());
  ASSERT_TRUE(pacer.Tick());
  EXPECT_EQ(PushNumber(channel.ReadLine()), 9);
  EXPECT_NE(channel.ReadLine().find(R"("type":"ending")"), std::string::npos);
  EXPECT_TRUE(channel.Running());
  EXPECT_FALSE(pacer.Detached());
}

// The pacer's push never waits for the agent: a socket that takes only part of it leaves the
// rest to the connection's task, which writes it whole and in order, or times out after 2 s.
TEST(Serve, APacerPushThatFindsTheSocketFullLeavesTheRestToTheConnection) {
  for (const bool drains : {true, false}) {
    TestPacer pacer;  // outlives the channel, whose Serve detaches from it
  Channel channel;
    FakeAuthority authority;
    FakeSource source;
      channel.Start(authority, source.Fn(), base::Context::Background(), &pacer.pacer);
    channel.ReadLine();
    std::string filler(4096, 'z');
    size_t filled = 0;
    for (ssize_t n; (n = ::send(channel.server.get(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;) {
      filled += static_cast<size_t>(n);
    }
    ASSERT_TRUE(pacer.Tick()) << "returns at once with the socket full";
    if (drains) {
      std::string got;
      char buf[65536];
      // Reads past the filler and on to the LF of the status line, which may arrive in several
      // pieces.
      while (got.size() < filled || got.find('\n', filled) == std::string::npos) {
        const ssize_t n = ::recv(channel.agent.get(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
      }
      // The filler holds nothing but "z", so the first other byte has to sit right behind it; an
      // earlier one would mean that the push had mixed with bytes already queued.
      EXPECT_EQ(got.find_first_not_of('z'), filled);
      EXPECT_EQ(PushNumber(got.substr(filled, got.find('\n', filled) - filled)), 2);
      EXPECT_TRUE(channel.Running());
    } else {
      channel.clock.AwaitTimers(2);  // the pacer's lateness and the write's deadline
      // The lateness timer runs out on the way, at 1500 ms, but the connection's task is still
      // inside the write and holds push_mu, so no further push starts. The deadline still counts
      // from the pacer's push.
      channel.clock.Advance(milliseconds(1999));
      EXPECT_TRUE(channel.Running());
      channel.clock.Advance(milliseconds(1));
      EXPECT_TRUE(base::Is(channel.Result(), ErrWriteTimeout()));
      EXPECT_TRUE(pacer.Detached());
    }
  }
}

// A failure of the pacer's push ends the connection with it, and the push is detached.
TEST(Serve, APacerPushFailureEndsTheConnection) {
  TestPacer pacer;  // outlives the channel, whose Serve detaches from it
  Channel channel;
  FakeAuthority authority;
  FakeSource source;
  // The first update belongs to the push Serve makes itself, so the second is the one made through
  // Tick.
  source.fail_at = 2;
  source.fail = base::New("engine unavailable");
  channel.Start(authority, source.Fn(), base::Context::Background(), &pacer.pacer);
  EXPECT_EQ(PushNumber(channel.ReadLine()), 1);
  // Tick reports that the function ran, not that the push worked; the failure comes out as the
  // result of Serve.
  ASSERT_TRUE(pacer.Tick());
  EXPECT_EQ(channel.Result().Message(), "engine unavailable");
  EXPECT_TRUE(channel.SeesEnd());
  EXPECT_TRUE(pacer.Detached());
  EXPECT_FALSE(pacer.Tick()) << "nothing is pushed once Serve returned";
}

TEST(Serve, TheEndOfTheContextOrOfTheStream) {
  enum class End { kContext, kAgentCloses, kReplaced };
  struct Case {
    const char* name;
    End end;
    std::string want;
  } cases[] = {
      {"the daemon stops", End::kContext, "context canceled"},
      {"the agent closes", End::kAgentCloses, ""},
      {"a new connection replaces this one", End::kReplaced, ""},
  };
  for (const Case& c : cases) {
    Channel channel;
    FakeAuthority authority;
    FakeSource source;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    channel.Start(authority, source.Fn(), ctx);
    // Taking the first line makes sure that the first push is over, so that the end meets a
    // connection already being served and not a write still under way.
    channel.ReadLine();
    switch (c.end) {
      case End::kContext:
        cancel();
        break;
      case End::kAgentCloses:
        channel.agent.reset();
        break;
      case End::kReplaced:
        ::shutdown(channel.server.get(), SHUT_RDWR);
        break;
    }
    EXPECT_EQ(channel.Result().Message(), c.want) << c.name;
    // Looked at in this case alone: the agent that closed has no descriptor left, and in the
    // replaced case the test itself shut the connection, so seeing the end would prove nothing
    // about Serve.
    if (c.end == End::kContext) {
      EXPECT_TRUE(channel.SeesEnd()) << c.name << ": the agent sees the end";
    }
  }
}

}  // namespace
}  // namespace tavmin::session
