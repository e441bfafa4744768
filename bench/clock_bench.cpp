// One 1 ms sleep on the system clock under a cancellable context, as the session's push loop and
// the engine's waits sleep: on the sleeper's own thread (the system clock's Sleep) and through the
// timer thread (the generic Sleep over AfterFunc, which any other clock takes and every sleep took
// before: here a clock that hands everything to the system clock's). Process CPU
// time, and the voluntary context switches of the whole process per sleep: each one is a thread
// that went to sleep and was woken again.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"

namespace {

using namespace tavmin;

// The system clock behind another clock object, so its Sleep goes through AfterFunc.
class ForwardingClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::SystemClock().Now(); }
  base::nanoseconds Monotonic() const override { return base::SystemClock().Monotonic(); }
  std::unique_ptr<base::Timer> AfterFunc(base::nanoseconds d, std::function<void()> fn) override {
    return base::SystemClock().AfterFunc(d, std::move(fn));
  }
};

long Switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

template <bool kOwnThread>
void SleepOnce(benchmark::State& state) {
  ForwardingClock forwarding;
  base::Clock& clock = kOwnThread ? base::SystemClock() : forwarding;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The timer thread is started before the figure is taken.
  (void)forwarding.Sleep(ctx, std::chrono::microseconds(10));
  const long before = Switches();
  for (auto _ : state) {
    base::Error err = clock.Sleep(ctx, std::chrono::milliseconds(1));
    benchmark::DoNotOptimize(err);
  }
  state.counters["switches"] =
      benchmark::Counter(static_cast<double>(Switches() - before), benchmark::Counter::kAvgIterations);
}

void BM_Sleep(benchmark::State& state) { SleepOnce<true>(state); }
void BM_SleepThroughTimerThread(benchmark::State& state) { SleepOnce<false>(state); }

// A context deadline on the system clock set and cancelled long before it falls due, as every
// bounded call that finishes in time does: the voluntary switches of the whole process per
// deadline show whether the timer thread woke for it.
void BM_DeadlineSetAndCancelled(benchmark::State& state) {
  // The timer thread is started, and idle, before the figure is taken.
  (void)ForwardingClock().Sleep(base::Context::Background(), std::chrono::microseconds(10));
  const long before = Switches();
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    cancel();
  }
  state.counters["switches"] =
      benchmark::Counter(static_cast<double>(Switches() - before), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_DeadlineSetAndCancelled)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Sleep)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SleepThroughTimerThread)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
