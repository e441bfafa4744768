// The filter harness's cost per delivered chunk: a provider that passes each chunk and peeks the
// next at once, so everything measured is the harness's (hand-over to its delivery thread,
// accounting; the chunk is handed over in place). Records are off, as a long feed has
// them: with them on, each verdict adds one record to a vector that grows with the run. The flow
// is the same throughout; passed bytes are let go, so the state does not grow with the run. The
// work runs on the harness's thread, so the figures are wall time.

#include <benchmark/benchmark.h>

#include <string>

#include "sim/ne/harness.h"

namespace {

using namespace tavmin::sim::ne;

class Passing final : public FilterDataProvider {
 public:
  Passing(const Environment& env, uint64_t chunk) : FilterDataProvider(env), chunk_(chunk) {}
  void startFilter(ErrorCompletion done) override { done(std::nullopt); }
  void stopFilter(StopReason, std::function<void()> done) override { done(); }
  NewFlowVerdict handleNewFlow(const FlowRef&) override {
    return NewFlowVerdict::filterData(false, 0, true, chunk_);
  }
  DataVerdict handleInboundDataFromFlow(const FlowRef&, uint64_t, std::span<const uint8_t>) override {
    return DataVerdict::allow();
  }
  DataVerdict handleOutboundDataFromFlow(const FlowRef&, uint64_t, std::span<const uint8_t> b) override {
    benchmark::DoNotOptimize(b.data());
    return DataVerdict::passPeek(b.size(), chunk_);
  }
  DataVerdict handleInboundDataCompleteForFlow(const FlowRef&) override { return DataVerdict::allow(); }
  DataVerdict handleOutboundDataCompleteForFlow(const FlowRef&) override { return DataVerdict::allow(); }

 private:
  uint64_t chunk_;
};

// One send per chunk: the hand-over to the delivery thread and back is in every chunk.
void BM_HarnessChunkPerSend(benchmark::State& state) {
  const auto chunk = static_cast<uint64_t>(state.range(0));
  FilterHarness::Options options;
  options.record = false;
  FilterHarness harness([chunk](const Environment& env) { return std::make_shared<Passing>(env, chunk); }, options);
  auto flow = std::make_shared<SocketFlow>();
  harness.offer(flow);
  const std::string bytes(chunk, 'x');
  for (auto _ : state) harness.send(flow, FlowDirection::kOutbound, bytes);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk));
}
BENCHMARK(BM_HarnessChunkPerSend)->Arg(1500)->Arg(16384)->UseRealTime();

// 64 chunks per send: the hand-over is shared, what is left is the per-chunk accounting and the
// copy of the sent bytes. The second argument is the number of other flows open, each waiting for
// more bytes than it has.
void BM_HarnessChunkBatched(benchmark::State& state) {
  const auto chunk = static_cast<uint64_t>(state.range(0));
  constexpr int kChunks = 64;
  FilterHarness::Options options;
  options.record = false;
  FilterHarness harness([chunk](const Environment& env) { return std::make_shared<Passing>(env, chunk); }, options);
  for (int64_t i = 0; i < state.range(1); ++i) {
    auto other = std::make_shared<SocketFlow>();
    other->identifier[0] = 1;
    other->identifier[1] = static_cast<uint8_t>(i >> 8);
    other->identifier[2] = static_cast<uint8_t>(i);
    harness.offer(other);
    harness.send(other, FlowDirection::kOutbound, std::string(chunk + 10, 'y'));
  }
  auto flow = std::make_shared<SocketFlow>();
  harness.offer(flow);
  const std::string bytes(chunk * kChunks, 'x');
  for (auto _ : state) harness.send(flow, FlowDirection::kOutbound, bytes);
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk * kChunks));
}
BENCHMARK(BM_HarnessChunkBatched)->Args({1500, 0})->Args({16384, 0})->Args({1500, 4096})->UseRealTime();

}  // namespace
