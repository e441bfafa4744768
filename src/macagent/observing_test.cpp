#include "macagent/observing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "macos/frame.h"
#include "macos/trust.h"

namespace tavmin::macagent {
namespace {

using namespace std::chrono_literals;

// An observer stream over pipes the test writes frames into, as the helper's role would.
struct Child {
  int in[2];   // the role's standard input: the daemon writes [1]
  int out[2];  // the role's standard output: the daemon reads [0]
  Child() {
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  }
  ~Child() {
    ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
  }
  std::unique_ptr<macos::ObserverStream> Stream() {
    return macos::ObserverStream::Over(base::Context::Background(), base::UniqueFd(in[1]), base::UniqueFd(out[0]),
                                       std::nullopt);
  }
  void Write(const std::string& body) {
    struct fdWriter : macos::FrameWriter {
      int fd;
      base::Result<size_t> Write(std::span<const char> b) override {
        const ssize_t n = ::write(fd, b.data(), b.size());
        if (n < 0) return base::Errno(errno, "write");
        return static_cast<size_t>(n);
      }
    } w;
    w.fd = out[1];
    ASSERT_FALSE(macos::writeNativeFrame(w, body));
  }
  void End() {
    ::close(out[1]);
    out[1] = -1;
  }
};

uint64_t sequence = 0;

std::string Event(const std::string& kind, uint64_t continuous, const std::string& extra = "") {
  if (kind == "started") sequence = 0;
  return "{" + extra + R"("continuous_ms":)" + std::to_string(continuous) + R"(,"kind":")" + kind +
         R"(","observe_version":"1.2","sequence":)" + std::to_string(++sequence) +
         (kind == "started" ? R"(,"source":"endpoint_security"})" : "}");
}

// Counts what draining asked of the host.
struct Host {
  Child child;
  Observing observing;
  uint64_t continuous = 1000;
  int invalidated = 0, filterAudits = 0, audits = 0, wallsCleared = 0, consoleChanges = 0;
  DrainHooks hooks{
      .continuousMS = [this] { return continuous; },
      .invalidateEvidence = [this] { ++invalidated; },
      .requestFilterAudit = [this] { ++filterAudits; },
      .requestAudit = [this] { ++audits; },
      .clearLastWall = [this] { ++wallsCleared; },
      .memberConsoleChanged = [this] { ++consoleChanges; },
  };
  Host() { observing.stream = child.Stream(); }
  // Writes the frames and waits until the stream's reader has queued them all.
  void Send(std::initializer_list<std::string> frames) {
    for (const std::string& f : frames) child.Write(f);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (observing.stream->Events().Size() < frames.size()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader did not queue the events";
      std::this_thread::sleep_for(1ms);
    }
  }
  base::Error Drain() { return drainObserver(observing, hooks); }
  void Reset() { invalidated = filterAudits = audits = wallsCleared = consoleChanges = 0; }
};

TEST(DrainObserver, WithoutAStreamNothingHappens) {
  Observing observing;
  int calls = 0;
  DrainHooks hooks;
  hooks.continuousMS = [&] { return ++calls, uint64_t{0}; };
  EXPECT_FALSE(drainObserver(observing, hooks));
  EXPECT_EQ(calls, 0);
}

TEST(DrainObserver, EventsFeedTheMeterAndAskForFreshEvidence) {
  Host h;
  h.Send({Event("started", 1000, R"("console":true,"locked":false,)")});
  ASSERT_FALSE(h.Drain());
  EXPECT_TRUE(h.observing.meter.tracker.HasHandshake());
  EXPECT_EQ(h.observing.meter.heartbeat, 1000u);
  EXPECT_TRUE(h.observing.observerFresh);
  EXPECT_EQ(h.wallsCleared, 1);
  EXPECT_EQ(h.invalidated, 1);
  EXPECT_EQ(h.filterAudits, 0);

  // A heartbeat in time asks for nothing; nothing ready asks for nothing either.
  h.Reset();
  h.continuous = 2000;
  h.Send({Event("heartbeat", 2000)});
  ASSERT_FALSE(h.Drain());
  ASSERT_FALSE(h.Drain());
  EXPECT_EQ(h.invalidated + h.filterAudits + h.audits + h.wallsCleared, 0);

  // A directory change: fresh evidence and an audit, and the identity is dirty until confirmed.
  h.Send({Event("directory_changed", 2500)});
  ASSERT_FALSE(h.Drain());
  EXPECT_EQ(h.invalidated, 1);
  EXPECT_EQ(h.audits, 1);
  EXPECT_TRUE(h.observing.meter.tracker.IdentityDirty);
  EXPECT_TRUE(h.observing.meter.changed);

  // A heartbeat 6 s after the previous one is a gap: a filter probe and fresh evidence.
  h.Reset();
  h.continuous = 8500;
  h.Send({Event("heartbeat", 8500)});
  ASSERT_FALSE(h.Drain());
  EXPECT_EQ(h.filterAudits, 1);
  EXPECT_EQ(h.invalidated, 1);

  // Sleep and wake: no clock judgement across them, and the wake asks for a filter probe.
  h.Reset();
  h.continuous = 9000;
  h.Send({Event("sleep", 8600), Event("wake", 9000)});
  ASSERT_FALSE(h.Drain());
  EXPECT_EQ(h.wallsCleared, 2);
  EXPECT_EQ(h.filterAudits, 1);
  EXPECT_EQ(h.invalidated, 1);  // once per drain

  // The heartbeat goes stale: a filter probe and fresh evidence, once.
  h.Reset();
  h.continuous = 14001;
  ASSERT_FALSE(h.Drain());
  EXPECT_FALSE(h.observing.observerFresh);
  EXPECT_FALSE(h.observing.directoryEvents);
  ASSERT_FALSE(h.Drain());
  EXPECT_EQ(h.filterAudits, 1);
  EXPECT_EQ(h.invalidated, 1);
}

TEST(DrainObserver, TheFilterHearsOfConsoleChangesWithoutAGap) {
  Host h;
  h.Send({Event("started", 1000, R"("console":false,"locked":false,)")});
  ASSERT_FALSE(h.Drain());
  h.observing.meter.tracker.IdentityDirty = false;
  h.Send({Event("console", 1500, R"("console":true,)"), Event("console", 2000, R"("console":true,)")});
  ASSERT_FALSE(h.Drain());
  EXPECT_EQ(h.consoleChanges, 1);  // the repeat changed nothing
  // Off the console after a gap: the filter is probed instead.
  h.Reset();
  h.continuous = 9000;
  h.Send({Event("console", 9000, R"("console":false,)")});
  ASSERT_FALSE(h.Drain());
  EXPECT_EQ(h.consoleChanges, 0);
  EXPECT_EQ(h.filterAudits, 1);
}

TEST(DrainObserver, AnEndedStreamIsForgottenAndTheMeterStartsOver) {
  Host h;
  h.Send({Event("started", 1000, R"("console":true,"locked":false,)")});
  ASSERT_FALSE(h.Drain());
  ASSERT_TRUE(h.observing.observerFresh);
  h.Reset();
  h.child.Write(Event("heartbeat", 1500));
  h.child.End();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  base::Error err;
  while (!(err = h.Drain())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stream did not end";
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(base::Is(err, macos::ErrUnavailable.error())) << err.Message();
  EXPECT_EQ(h.observing.stream, nullptr);
  EXPECT_FALSE(h.observing.observerFresh);
  EXPECT_FALSE(h.observing.meter.tracker.HasHandshake());
  EXPECT_EQ(h.observing.meter.heartbeat, 0u);
  EXPECT_TRUE(h.observing.meter.changed);
  EXPECT_GE(h.invalidated, 1);
  EXPECT_GE(h.filterAudits, 1);
  // Then draining does nothing until a sample starts a new stream.
  h.Reset();
  EXPECT_FALSE(h.Drain());
  EXPECT_EQ(h.invalidated + h.filterAudits, 0);
}

}  // namespace
}  // namespace tavmin::macagent
