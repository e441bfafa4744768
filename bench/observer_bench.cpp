// The daemon's reading of the observation stream: one event folded into the Tracker, and one
// typical event frame decoded, next to the plain strict JSON decode of the same bytes.

#include <benchmark/benchmark.h>

#include <string>

#include "macos/observer.h"
#include "strictjson/reader.h"

namespace {

namespace macos = tavmin::macos;

const std::string kStarted =
    R"({"console":true,"continuous_ms":123456789,"es_code":"not_entitled","kind":"started","locked":false,)"
    R"("observe_version":"1.2","sequence":1,"source":"console_registry"})";
const std::string kLock = R"({"continuous_ms":123459876,"delayed":true,"kind":"lock","observe_version":"1.2","sequence":42})";

// A started stream fed one event after another, each the next in sequence, alternating lock and
// unlock so that every Apply changes the answer.
void BM_TrackerApply(benchmark::State& state) {
  macos::Tracker tracker(macos::Tracker::Options{false, true});
  macos::ObservationEvent started = *macos::DecodeObservationEvent(kStarted);
  tracker.Apply(started);
  macos::ObservationEvent lock, unlock;
  lock.kind = "lock";
  unlock.kind = "unlock";
  uint64_t sequence = 1;
  for (auto _ : state) {
    macos::ObservationEvent& e = (sequence & 1) != 0 ? lock : unlock;
    e.sequence = ++sequence;
    benchmark::DoNotOptimize(tracker.Apply(e));
  }
  if (!tracker.HasHandshake()) state.SkipWithError("the tracker lost its stream");
}
BENCHMARK(BM_TrackerApply);

void BM_DecodeObservationEvent(benchmark::State& state) {
  const std::string& body = state.range(0) == 0 ? kStarted : kLock;
  for (auto _ : state) {
    auto e = macos::DecodeObservationEvent(body);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_DecodeObservationEvent)->Arg(0)->Arg(1);

void BM_StrictDecodeOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto v = tavmin::strictjson::Decode(kStarted);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_StrictDecodeOnly);

}  // namespace
