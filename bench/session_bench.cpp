// The session channel pushes one status line a second to the connected agent and refuses lines
// beyond its bucket. "push" is one whole push as Serve makes it: the engine subscription's Update
// on the realistic record, the contract encoding of the status, and the write to a connected
// stream socket whose other end a helper thread drains; "push part" times its first two steps
// alone. The facts stand still, so every push renders the same status. "refused line" is one
// inbound line of a "warning_shown" message taken from the stream and refused by an empty bucket;
// the socket read it arrived with is left out.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "bench/realistic_engine.h"
#include "core/engine/daemon.h"
#include "core/engine/subscriptions.h"
#include "session/detail.h"
#include "session/subscription.h"
#include "strictjson/record.h"
#include "wire/codec.h"

namespace {

using namespace tavmin;

// A present user at an unlocked screen, always at the same instant.
class StillFacts final : public core::FactSource {
 public:
  base::Result<core::SessionFacts> SessionFacts(const base::Context&) override {
    const base::Time now = bench::kStart.Add(std::chrono::seconds(30));
    core::SessionFacts facts;
    facts.now = now;
    facts.local_now = now.WithMonotonic(int64_t{30'000'000'000});
    facts.presence = core::Presence::kPresent;
    facts.presence_at = facts.local_now;
    facts.clock_trusted = facts.trusted = facts.connected = true;
    facts.local_evidence = now;
    facts.native_health = "healthy";
    facts.websites = {"healthy", "active", std::nullopt, std::nullopt};
    return facts;
  }
};

// Time that stands still, so the bucket never refills.
class StillClock final : public base::Clock {
 public:
  base::Time Now() const override { return bench::kStart; }
  base::nanoseconds Monotonic() const override { return base::nanoseconds(1'000'000'000'000); }
  std::unique_ptr<base::Timer> AfterFunc(base::nanoseconds, std::function<void()>) override { std::abort(); }
};

class Refusing final : public session::Authority {
 public:
  base::Error LogoutReady(const base::Context&) override { return {}; }
  base::Error RequestTime(const base::Context&, const wire::SessionRequestTimeMessage&) override { return {}; }
  base::Result<wire::SessionStatus> Status(const base::Context&) override { return wire::SessionStatus(); }
};

void BM_Push(benchmark::State& state) {
  bench::BareRepository repository(bench::RealisticRecord());
  StillFacts facts;
  core::Daemon daemon(repository, facts);
  {
    core::DecisionLock held = daemon.Lock();
    if (daemon.tick(held, base::Context::Background()).err) std::abort();
  }
  std::unique_ptr<core::SessionSubscription> subscription = daemon.SubscribeSession();
  session::SubscriptionAuthority authority(*subscription);
  const session::StatusSource source = authority.Source();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  base::UniqueFd server(fds[0]), agent(fds[1]);
  std::atomic<size_t> drained{0};
  std::jthread drain([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(agent.get(), buf, sizeof buf)) > 0;) drained += static_cast<size_t>(n);
  });
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    if (session::detail::Push(ctx, ctx, server.get(), source, base::SystemClock())) std::abort();
  }
  ::shutdown(server.get(), SHUT_RDWR);
  drain.join();
  state.counters["line_bytes"] = static_cast<double>(drained.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Push);

// The parts of a push, to show where its time goes: the engine's status view, and the contract
// encoding with and without the codec's re-check of the bytes it wrote.
template <int kPart>
void BM_PushPart(benchmark::State& state) {
  bench::BareRepository repository(bench::RealisticRecord());
  StillFacts facts;
  core::Daemon daemon(repository, facts);
  std::unique_ptr<core::SessionSubscription> subscription = daemon.SubscribeSession();
  const base::Context ctx = base::Context::Background();
  const base::Result<core::SessionSubscription::Next> next = subscription->Update(ctx);
  if (!next.ok()) std::abort();
  for (auto _ : state) {
    switch (kPart) {
      case 0: {
        auto update = subscription->Update(ctx);
        benchmark::DoNotOptimize(update);
        break;
      }
      case 1: {
        auto bytes = wire::Encode("SessionStatusMessage", next->message);
        benchmark::DoNotOptimize(bytes);
        break;
      }
      default: {
        auto bytes = strictjson::MarshalChecked(next->message);
        benchmark::DoNotOptimize(bytes);
        break;
      }
    }
  }
}
BENCHMARK(BM_PushPart<0>)->Name("BM_PushPart/update");
BENCHMARK(BM_PushPart<1>)->Name("BM_PushPart/encode");
BENCHMARK(BM_PushPart<2>)->Name("BM_PushPart/marshal_unchecked");

void BM_RefusedLine(benchmark::State& state) {
  const std::string line = R"({"schema":"tavmin.session/1","type":"warning_shown","payload":{"warning_period":")" +
                           std::string(64, 'a') + "\"}}\n";
  StillClock clock;
  Refusing authority;
  session::detail::Inbound inbound(authority, clock, clock.Monotonic());
  const base::Context ctx = base::Context::Background();
  for (int i = 0; i < session::kBurst; ++i) {
    if (inbound.Feed(ctx, line)) std::abort();
  }
  constexpr int kLines = 10'000;
  for (auto _ : state) {
    for (int i = 0; i < kLines; ++i) {
      base::Error err = inbound.Feed(ctx, line);
      benchmark::DoNotOptimize(err);
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_RefusedLine);

}  // namespace
