// The accountant's Observe for one second of use on a record that already holds eight local days
// of hour buckets with scattered use: the work of every engine step's metering commit, less the
// repository's copy and write.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "calendar/calendar.h"
#include "core/engine/accounting.h"

namespace {

using namespace tavmin;
using std::chrono::minutes;
using std::chrono::seconds;

core::Observation Used(base::Time start, base::Time end) {
  core::Observation o;
  o.start = start;
  o.end = end;
  o.last_input = start;
  o.selected = o.foreground = o.unlocked = o.awake = o.known = true;
  return o;
}

calendar::Zone Berlin() {
  auto zone = calendar::LoadSystemZone("Europe/Berlin");
  if (!zone.ok()) std::abort();
  return *zone;
}

// Eight days; in every hour from 08:00 to 22:00 three separate ten-minute stretches of use.
core::Accountant EightDays(const calendar::Zone& zone, base::Time first_day) {
  core::Accountant a;
  for (int day = 0; day < 8; ++day) {
    for (int hour = 8; hour < 22; ++hour) {
      for (int stretch = 0; stretch < 3; ++stretch) {
        const base::Time start = first_day.Add(std::chrono::hours(24 * day + hour) + minutes(20 * stretch));
        if (core::Observe(a, &zone, Used(start, start.Add(minutes(10))))) std::abort();
      }
    }
  }
  return a;
}

void BM_ObserveOneSecond(benchmark::State& state) {
  const calendar::Zone zone = Berlin();
  const base::Time first_day = *base::Time::Parse("2026-03-02T00:00:00+01:00");
  core::Accountant a = EightDays(zone, first_day);
  // Continue on the last day at 15:15, in a gap between stretches, a second at a time.
  base::Time at = first_day.Add(std::chrono::hours(24 * 7 + 15) + minutes(15));
  for (auto _ : state) {
    const base::Time next = at.Add(seconds(1));
    benchmark::DoNotOptimize(core::Observe(a, &zone, Used(at, next)));
    at = next;
    // Stay inside the gap so every iteration does the same work: extend a span of one hour.
    if (!at.Before(first_day.Add(std::chrono::hours(24 * 7 + 15) + minutes(20)))) {
      state.PauseTiming();
      a = EightDays(zone, first_day);
      at = first_day.Add(std::chrono::hours(24 * 7 + 15) + minutes(15));
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_ObserveOneSecond);

}  // namespace
