/*
 * Runs a real daemon over an in-memory repository and a fake clock, and talks to it as the agent
 * would, over a socket pair. A tick under the decision lock comes first, then Serve runs on a
 * second thread with the adapter as both authority and status source. The test thread reads status
 * lines, steps the clock, sends one request and half-closes its end so that Serve can return. What
 * the engine did is then checked in the repository and in the queue filled by the enqueue
 * callback.
 */
#include "session/subscription.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "core/engine/daemon.h"
#include "testing/fake_clock.h"
#include "testing/memory_repository.h"
#include "wire/codec.h"

namespace tavmin::session {
namespace {

using std::chrono::seconds;

constexpr char kDate[] = "2026-01-05";  // the fake clock's first day

// A present user at an unlocked screen, at the fake clock's time.
class Facts final : public core::FactSource {
 public:
  explicit Facts(testing::FakeClock& clock) : clock_(clock) {}
  base::Result<core::SessionFacts> SessionFacts(const base::Context&) override {
    core::SessionFacts facts;
    // One clock reading feeds both forms: local_now and presence_at keep the monotonic part, while
    // now and local_evidence have it stripped.
    const base::Time now = clock_.Now().WithMonotonic(clock_.Monotonic().count());
    facts.local_now = now;
    facts.now = now.StripMonotonic();
    facts.local_evidence = facts.now;
    facts.presence = core::Presence::kPresent;
    facts.presence_at = now;
    facts.trusted = facts.clock_trusted = facts.connected = true;
    facts.native_health = "healthy";
    return facts;
  }

 private:
  testing::FakeClock& clock_;
};

// An hour a day, of which 4.5 minutes are left: the 5-minute reminder is due.
core::Capsule Record() {
  core::Capsule capsule;
  capsule.selected_login = "robin";
  wire::DesiredState policy;
  policy.state_id = "01890a5d-ac96-7010-8000-0000000000aa";
  policy.revision = 7;
  policy.timezone = "Europe/Berlin";
  policy.account.member_id = "01890a5d-ac96-7010-8000-000000000001";
  // With the same budget in each entry, the outcome does not depend on which entry applies to
  // kDate.
  for (auto& budget : policy.daily_ms) budget = 3'600'000;
  capsule.desired_state = policy;
  capsule.applied_revision = 7;
  capsule.accounting.days.emplace();
  core::DayTotal day;
  day.date = kDate;
  day.reported_ms = 3'600'000 - 270'000;
  capsule.accounting.days.edit()[kDate] = day;
  return capsule;
}

// Returns one line without its newline. The caller keeps pending between calls, because one recv
// may deliver the end of one line and the start of the next.
std::string ReadLine(int fd, std::string& pending) {
  for (;;) {
    if (size_t lf = pending.find('\n'); lf != std::string::npos) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    char buf[65536];
    // A poll timeout or error becomes -1 and a closed peer gives 0, so both end in a recorded
    // failure and an empty string instead of a hang.
    const ssize_t n = ::poll(&p, 1, 60'000) == 1 ? ::recv(fd, buf, sizeof buf, 0) : -1;
    if (n <= 0) {
      ADD_FAILURE() << "no line from the daemon";
      return {};
    }
    pending.append(buf, static_cast<size_t>(n));
  }
}

// The engine's subscription served end to end: the reminder reaches the agent once and is
// recorded after its line was written, and the agent's request for time reaches the engine's queue.
TEST(SubscriptionAuthority, ServesTheEnginesSubscription) {
  testing::FakeClock clock;
  testing::MemoryRepository repo(Record());
  Facts facts(clock);
  core::Daemon daemon(repo, facts);
  std::mutex mu;
  std::vector<int64_t> queued;
  // Serve runs on another thread, so the callback and the final check both take mu before touching
  // queued.
  daemon.enqueue_time = [&](const base::Context&, const wire::SessionRequestTimeMessage& request,
                            const wire::SessionStatus&, const base::Time&) {
    std::lock_guard lock(mu);
    queued.push_back(request.payload.requested_ms);
    return base::Error();
  };
  std::unique_ptr<core::SessionSubscription> subscription = daemon.SubscribeSession();
  {
    core::DecisionLock held = daemon.Lock();
    ASSERT_EQ(daemon.tick(held, base::Context::Background()).err.Message(), "");
  }

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd server(fds[0]), agent(fds[1]);
  SubscriptionAuthority authority(*subscription);
  // The future is declared after everything the task borrows, so its destructor, which waits for
  // the task, runs before the sockets, adapter and subscription go away.
  std::future<base::Error> served = std::async(std::launch::async, [&] {
    return Serve(base::Context::Background(), server.get(), authority, authority.Source(), clock);
  });

  std::string pending;
  wire::SessionStatusMessage first, second;
  ASSERT_EQ(wire::Decode("SessionStatusMessage", ReadLine(agent.get(), pending), first).Message(), "");
  EXPECT_EQ(first.warning_minutes, 5);
  EXPECT_EQ(first.payload.state, "limited");
  clock.AwaitTimers(1);  // the pushing loop waits for its next second
  clock.Advance(seconds(1));
  ASSERT_EQ(wire::Decode("SessionStatusMessage", ReadLine(agent.get(), pending), second).Message(), "");
  EXPECT_EQ(second.warning_minutes, std::nullopt) << "the reminder is sent once";
  // Checked after the second line, since receiving the first does not show that the recording,
  // which follows the write, has happened.
  EXPECT_EQ(repo.Snapshot().session.warning, 5) << "and recorded once delivered";

  ASSERT_TRUE(second.payload.ask.allowed);
  const std::string request =
      R"({"schema":"tavmin.session/1","type":"request_time","payload":{"request_id":)"
      R"("01890a5d-ac96-7010-8000-0000000000b1","requested_ms":900000,"reason":"homework"}})"
      "\n";
  ASSERT_EQ(::send(agent.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // Closes only the agent's sending side: the server still reads the buffered request, then sees
  // end of input.
  ASSERT_EQ(::shutdown(agent.get(), SHUT_WR), 0);
  ASSERT_EQ(served.wait_for(seconds(60)), std::future_status::ready);
  EXPECT_EQ(served.get().Message(), "");
  std::lock_guard lock(mu);
  EXPECT_EQ(queued, std::vector<int64_t>{900'000});
}

}  // namespace
}  // namespace tavmin::session
