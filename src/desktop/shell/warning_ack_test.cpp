#include "desktop/shell/warning_ack.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "session/client.h"
#include "testing/fake_clock.h"
#include "wire/codec.h"

namespace tavmin::desktop::shell {
namespace {

using std::chrono::seconds;

const std::string kFirst(64, 'a');
const std::string kSecond(64, 'b');
const std::string kMarker = "marker";

// What the acknowledgement task wrote, in order, with the error each write got.
class Writes {
 public:
  void Add(std::string period, base::Error err) {
    std::lock_guard lock(mu_);
    writes_.emplace_back(std::move(period), std::move(err));
    cv_.notify_all();
  }
  // Waits until n markers have been written.
  void AwaitMarkers(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, seconds(60), [&] {
      return static_cast<size_t>(std::count_if(writes_.begin(), writes_.end(),
                                               [](const auto& w) { return w.first == kMarker; })) >= n;
    }));
  }
  void Await(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, seconds(60), [&] { return writes_.size() >= n; })) << "only " << writes_.size();
  }
  // The periods written, without the markers.
  std::vector<std::string> Periods() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [period, err] : writes_) {
      if (period != kMarker) out.push_back(period);
    }
    return out;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [period, err] : writes_) out.push_back(err.Message());
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, base::Error>> writes_;
};

class AckTest : public ::testing::Test {
 protected:
  AckTest() { ack.sendTo(queue); }
  ~AckTest() override {
    cancel();
    if (task.joinable()) task.join();
  }

  void Start(warningWriter write) {
    task = std::jthread([this, write = std::move(write)] { result = acknowledgementTask(ctx, queue, ack, write); });
  }
  // A writer that records each period and fails while failing is set, as a write without a
  // connection does.
  void StartRecording() {
    Start([this](const base::Context&, std::string_view period) {
      base::Error err = failing && period != kMarker ? session::ErrDisconnected() : base::Error();
      writes.Add(std::string(period), err);
      return err;
    });
  }
  // Every period written so far, once the task has written all that were handed on: a marker
  // queued behind them comes out after them.
  std::vector<std::string> Written() {
    EXPECT_TRUE(queue.Send(base::Context::Background(), kMarker).ok());
    writes.AwaitMarkers(++markers_);
    return writes.Periods();
  }

  std::pair<base::Context, base::CancelFunc> scope = base::WithCancel(base::Context::Background());
  const base::Context& ctx = scope.first;
  const base::CancelFunc& cancel = scope.second;
  ackQueue queue{kAckQueue};
  warningAck ack;
  Writes writes;
  std::atomic<bool> failing{false};
  base::Error result;
  std::jthread task;

 private:
  size_t markers_ = 0;
};

using Periods = std::vector<std::string>;

// Waits up to 60 s for done to hold.
template <class F>
void waitUntil(F done) {
  const auto give_up = std::chrono::steady_clock::now() + seconds(60);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(AckTest, OnePerPeriodWhileStatusesArriveEverySecond) {
  StartRecording();
  ack.shown();
  for (int i = 0; i < 10; ++i) ack.status(kFirst);
  EXPECT_EQ(Written(), Periods{kFirst});
  ack.shown();  // shown again while it stays on screen
  ack.status(kFirst);
  EXPECT_EQ(Written(), Periods{kFirst});
}

TEST_F(AckTest, NothingUntilAStatusNamesThePeriod) {
  StartRecording();
  ack.shown();
  EXPECT_EQ(Written(), Periods{});
  ack.status("");  // a grace status without a period
  EXPECT_EQ(Written(), Periods{});
  ack.status(kFirst);
  ack.status(kFirst);
  EXPECT_EQ(Written(), Periods{kFirst});

  // A period known before the banner: the banner itself sends it.
  ack.hidden();
  ack.status(kSecond);
  EXPECT_EQ(Written(), Periods{kFirst});
  ack.shown();
  ack.status(kSecond);
  EXPECT_EQ(Written(), (Periods{kFirst, kSecond}));
}

TEST_F(AckTest, ANewPeriodSendsOneMore) {
  StartRecording();
  ack.shown();
  for (int i = 0; i < 3; ++i) ack.status(kFirst);
  for (int i = 0; i < 3; ++i) ack.status(kSecond);
  EXPECT_EQ(Written(), (Periods{kFirst, kSecond}));
  // Back to the first period is a change of period as well.
  ack.status(kFirst);
  EXPECT_EQ(Written(), (Periods{kFirst, kSecond, kFirst}));
}

TEST_F(AckTest, AFailedWriteOrALostConnectionSendsAgainOnTheNextStatus) {
  StartRecording();
  ack.shown();
  failing = true;
  ack.status(kFirst);
  EXPECT_EQ(Written(), Periods{kFirst});
  EXPECT_EQ(writes.Errors().front(), "session disconnected");
  failing = false;
  ack.status(kFirst);
  EXPECT_EQ(Written(), (Periods{kFirst, kFirst}));
  ack.status(kFirst);
  EXPECT_EQ(Written(), (Periods{kFirst, kFirst}));

  // Written, then the connection went away before the daemon could use it.
  ack.disconnected();
  ack.status(kFirst);
  ack.status(kFirst);
  EXPECT_EQ(Written(), (Periods{kFirst, kFirst, kFirst}));

  // A failure reported for another period leaves the current one sent.
  ack.failed(kSecond);
  ack.status(kFirst);
  EXPECT_EQ(Written(), (Periods{kFirst, kFirst, kFirst}));
}

TEST_F(AckTest, AFullQueueFailsThePeriodAndALaterStatusRetriesIt) {
  for (int i = 0; i < static_cast<int>(kAckQueue); ++i) ASSERT_TRUE(queue.TrySend("queued " + std::to_string(i)));
  ack.shown();
  ack.status(kFirst);  // finds the queue full
  EXPECT_EQ(queue.Size(), kAckQueue);
  StartRecording();
  EXPECT_EQ(Written().size(), kAckQueue) << "the queue drained";
  ack.status(kFirst);
  const Periods written = Written();
  ASSERT_EQ(written.size(), kAckQueue + 1);
  EXPECT_EQ(written.back(), kFirst);
  EXPECT_EQ(std::count(written.begin(), written.end(), kFirst), 1);
}

TEST_F(AckTest, LeavingGraceAndComingBackAcknowledgesTheSamePeriodAgain) {
  StartRecording();
  ack.shown();
  ack.status(kFirst);
  EXPECT_EQ(Written(), Periods{kFirst});
  // The banner goes with the grace phase; statuses outside it do not reach the acknowledgement.
  ack.hidden();
  EXPECT_EQ(Written(), Periods{kFirst});
  // Grace again: a banner about to be built, then shown, the same period on the statuses.
  ack.status(kFirst);
  ack.hidden();
  ack.shown();
  ack.status(kFirst);
  EXPECT_EQ(Written(), (Periods{kFirst, kFirst}));
}

TEST_F(AckTest, TheTaskEndsWithItsContext) {
  StartRecording();
  cancel();
  task.join();
  EXPECT_TRUE(base::Is(result, base::Canceled()));
}

// The acknowledgement through the real session client: no connection, then one, then a lost one.
TEST_F(AckTest, ThroughTheSessionClientAcrossAReconnection) {
  testing::FakeClock clock;
  base::Chan<base::UniqueFd> connections(1);
  session::Client client(
      [&](const base::Context& dial_ctx) -> base::Result<base::UniqueFd> { return connections.Receive(dial_ctx); },
      clock);
  std::atomic<int> ups{0}, downs{0};
  client.Connection = [&](bool up) {
    if (up) {
      ++ups;
    } else {
      ack.disconnected();
      ++downs;
    }
  };
  std::jthread run([&] { (void)client.Run(ctx); });
  Start([&](const base::Context& write_ctx, std::string_view period) {
    base::Error err = client.WarningShown(write_ctx, period);
    writes.Add(std::string(period), err);
    return err;
  });

  // The daemon's end of a new connection, after it has sent one status.
  const auto connect = [&] {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    base::UniqueFd daemon(fds[0]);
    EXPECT_TRUE(connections.TrySend(base::UniqueFd(fds[1])));
    // The shell, not this test, reads the phase and period; any valid status connects.
    wire::SessionStatusMessage status;
    status.payload.state = "unknown";
    status.payload.phase = "normal";
    status.payload.websites = {"unknown", "unavailable", std::nullopt, std::nullopt};
    status.payload.health.health = "unknown";
    status.payload.health.stale = true;
    const std::string line = *wire::Encode("SessionStatusMessage", status) + "\n";
    EXPECT_EQ(::send(daemon.get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    return daemon;
  };
  // A status every 10 ms until the daemon's end has a line, as the daemon sends one a second: the
  // task reports a failed write back to the acknowledgement only after the writer returned, so a
  // single status right after a failure may still find the period marked as sent.
  const auto status_until_line = [&](int fd) {
    const auto give_up = std::chrono::steady_clock::now() + seconds(60);
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
      ack.status(kFirst);
      ::poll(&p, 1, 10);
    }
    std::string got;
    char c;
    while (::poll(&p, 1, 60'000) == 1 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') got.push_back(c);
    return got;
  };
  const std::string acknowledgement =
      R"({"schema":"tavmin.session/1","type":"warning_shown","payload":{"warning_period":")" + kFirst + "\"}}";

  // Before the first connection the write fails, and the next status sends it again.
  ack.shown();
  ack.status(kFirst);
  writes.Await(1);
  EXPECT_EQ(writes.Errors(), std::vector<std::string>{"session disconnected"});
  base::UniqueFd daemon = connect();
  waitUntil([&] { return ups > 0; });
  EXPECT_EQ(status_until_line(daemon.get()), acknowledgement);
  ack.status(kFirst);

  // Lost mid-period: the first status on the next connection sends it again.
  daemon.reset();
  waitUntil([&] { return downs > 0; });
  clock.AwaitTimers(1);
  clock.Advance(seconds(5));
  daemon = connect();
  waitUntil([&] { return ups > 1; });
  EXPECT_EQ(status_until_line(daemon.get()), acknowledgement);
  writes.Await(3);
  EXPECT_EQ(writes.Errors(), (std::vector<std::string>{"session disconnected", "", ""}));
  cancel();
}

}  // namespace
}  // namespace tavmin::desktop::shell
