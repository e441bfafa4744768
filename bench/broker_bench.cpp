// The execution broker's two hot paths over the largest batch it accepts (512 leases: 16 users of
// 32 programs each): one program start decided and answered (RespondExecution), and one batch
// validated, compiled and installed (Replace). Beside them, what a decision is made of at least: a
// lock and two hash-map look-ups of the same keys, with nothing else.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "macos/helper/broker.h"

namespace {

namespace helper = tavmin::macos::helper;

constexpr uint64_t kNow = 1'000'000;

std::string Hash(int i) {
  char text[41];
  std::snprintf(text, sizeof text, "%040X", i + 1);
  return text;
}

std::vector<helper::ExecutionLease> Leases() {
  std::vector<helper::ExecutionLease> out;
  for (int u = 0; u < 16; ++u) {
    char account[37];
    std::snprintf(account, sizeof account, "2F1C7E4A-93D0-4B6E-8A51-%012X", u + 1);
    for (int p = 0; p < 32; ++p) {
      out.push_back(helper::ExecutionLease{"lease-" + std::to_string(u * 32 + p), "binding-" + std::to_string(u), 7,
                                           account, static_cast<uint32_t>(501 + u), Hash(p), kNow + 4000});
    }
  }
  return out;
}

// An active store holding the 512 leases.
void Activate(helper::LeaseStore& store, const std::vector<helper::ExecutionLease>& leases) {
  if (store.Resume(0) || store.Replace(1, leases, kNow, 1)) std::abort();
}

void BM_RespondExecution(benchmark::State& state) {
  const auto leases = Leases();
  helper::LeaseStore store;
  Activate(store, leases);
  const bool leased = state.range(0) == 1;
  const std::string hash = leased ? Hash(17) : Hash(40);
  size_t denied = 0;
  for (auto _ : state) {
    store.RespondExecution(508, hash, kNow + 1000, [&](bool deny) {
      denied += deny ? 1 : 0;
      return true;
    });
  }
  if (denied != (leased ? state.iterations() : 0)) state.SkipWithError("a wrong decision");
}
BENCHMARK(BM_RespondExecution)->Arg(1)->Arg(0)->ArgName("leased");

void BM_LockAndTwoLookups(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<uint32_t, std::unordered_map<std::string, uint64_t>> by_uid;
  for (const auto& l : Leases()) by_uid[l.UID][l.CodeDirectoryHash] = l.ExpiresAtContinuousMS;
  const std::string hash = Hash(17);
  size_t denied = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    const auto user = by_uid.find(508);
    const auto pair = user->second.find(hash);
    denied += kNow + 1000 < pair->second ? 1 : 0;
  }
  benchmark::DoNotOptimize(denied);
}
BENCHMARK(BM_LockAndTwoLookups);

// Each round installs the same 512 leases under the next revision: the store holds the same batch
// size throughout, and the batch it replaces is freed inside the round.
void BM_Replace512(benchmark::State& state) {
  const auto leases = Leases();
  helper::LeaseStore store;
  Activate(store, leases);
  uint64_t revision = 1;
  for (auto _ : state) {
    // The role hands over the list its decoder built; that copy is not the store's work.
    state.PauseTiming();
    std::vector<helper::ExecutionLease> batch = leases;
    state.ResumeTiming();
    if (store.Replace(++revision, std::move(batch), kNow, 1)) state.SkipWithError("the batch was refused");
  }
}
BENCHMARK(BM_Replace512)->Unit(benchmark::kMicrosecond);

}  // namespace
