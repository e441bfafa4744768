// The per-flow work of the content filter, each in a state that stays the same however many
// iterations run.
//
// A named TLS flow: `start` of a TCP flow to port 443 with a remote address and the platform's
// host name, then `blocks` of the same host name and the server name its ClientHello gave, under
// a policy decoded as the poll decodes it (128 member blocks, all wildcards, its index), both
// categories and both list sections at 1,000,000 names each. The engine is made from the held
// policy for every flow, as the provider does. Names cycle through 65,536 three-label ones that no
// rule lists, so every step runs and the list searches land all over both sections. The list
// hashes of the two judgements (one per label each) are measured apart over the same candidates.
//
// The flow cache at its capacity of 4,096: a new flow's answer stored (the oldest flow forgotten,
// so the table never grows) and a remembered name looked up. The held prefixes with 1,024 flows
// held: a held flow held again, and a new flow held and then let go.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "list_keys.h"
#include "extension/filter_decision.h"
#include "extension/filter_policy.h"
#include "extension/flow_memory.h"
#include "extension/website_lists_writer.h"

namespace {

using namespace tavmin::extension;

constexpr size_t kListNames = 1'000'000;
constexpr size_t kMemberBlocks = 128;
constexpr size_t kNames = 1 << 16;

struct Setup {
  std::unique_ptr<WebsiteLists> lists;
  std::shared_ptr<const FilterPolicy> policy;
  std::vector<std::string> names;
  std::vector<Wire::Start> hellos;

  Setup() {
    WebsiteListsBuild b;
    b.sequence = 1;
    b.built_at = "2026-01-01T00:00:00Z";
    b.sources = {{"bench", "https://lists.example/bench", std::string(40, '0'), std::string(64, '0'), "adult", {"MIT"}}};
    for (size_t i = 0; i < kListNames; ++i) {
      b.adult.push_back("adult" + std::to_string(i * 7919 % 10'000'019) + ".example.com");
      b.gambling.push_back("bet" + std::to_string(i * 7919 % 10'000'019) + ".example.net");
    }
    lists = std::make_unique<WebsiteLists>(*WebsiteLists::parsing(*buildWebsiteLists(b)));

    std::string json = R"({"version":2,"account":{"generated_uid":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",)"
                       R"("uid":4501,"record_name":"tvmtest1"},"domains":[)";
    for (size_t i = 0; i < kMemberBlocks; ++i) {
      char entry[40];
      std::snprintf(entry, sizeof entry, "%s\"*.n%05zu.example\"", i == 0 ? "" : ",", i);
      json += entry;
    }
    json += R"(],"categories":["adult","gambling"],"fingerprint":")" + std::string(64, 'a') + "\"}";
    auto decoded = FilterPolicy::decode(json);
    if (!decoded.ok() || !decoded->validRules()) std::abort();
    policy = std::make_shared<const FilterPolicy>(std::move(*decoded));

    for (size_t i = 0; i < kNames; ++i) {
      names.push_back("www.nothere" + std::to_string(i * 40503 % 65536) + ".example");
      hellos.push_back(Wire::Start::tls(std::string(names.back())));
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_StartAndBlocksNamedTLS(benchmark::State& state) {
  Setup& s = setup();
  size_t i = 0, wrong = 0;
  const std::function<bool()> chrome = [] { return false; };
  for (auto _ : state) {
    const WebsiteEngine engine = s.policy->engine(s.lists.get());
    const FilterDecision::Start start =
        FilterDecision::start(engine, FilterTraffic::tcp, 443, "192.0.2.7", s.names[i], chrome);
    const bool blocked = FilterDecision::blocks(engine, s.names[i], s.hellos[i], std::nullopt);
    wrong += start == FilterDecision::Start::inspect && !blocked ? 0 : 1;
    i = (i + 1) & (kNames - 1);
  }
  if (wrong != 0) state.SkipWithError("wrong answer");
  state.counters["list_hashes"] = 6;  // three labels, judged once at start and once in blocks
}
BENCHMARK(BM_StartAndBlocksNamedTLS);

// The six keys of one flow's two judgements, alone.
void BM_FlowListHashes(benchmark::State& state) {
  Setup& s = setup();
  size_t i = 0;
  for (auto _ : state) {
    for (int judgement = 0; judgement < 2; ++judgement) {
      tavmin::bench::hashCandidates(s.names[i]);
    }
    i = (i + 1) & (kNames - 1);
  }
  state.counters["list_hashes"] = 6;
}
BENCHMARK(BM_FlowListHashes);

FlowID flowID(uint64_t n) {
  // Identifiers spread like random UUIDs.
  FlowID id{};
  const uint64_t a = n * 0x9E3779B97F4A7C15ull, b = (n ^ 0x5DEECE66Dull) * 0xC2B2AE3D27D4EB4Full;
  std::memcpy(id.data(), &a, 8);
  std::memcpy(id.data() + 8, &b, 8);
  return id;
}

void BM_FlowCacheInsert(benchmark::State& state) {
  FlowCache cache;
  uint64_t n = 0;
  const std::function<bool()> evaluate = [] { return true; };
  for (; n < FlowCache::kDefaultCapacity; ++n) cache.directChrome(flowID(n), evaluate);
  std::vector<FlowID> ids;
  for (uint64_t k = 0; k < (1u << 16); ++k) ids.push_back(flowID(n + k));
  size_t i = 0;
  for (auto _ : state) {
    // Every identifier is new to the ring: 65,536 of them cycle through 4,096 slots.
    benchmark::DoNotOptimize(cache.directChrome(ids[i], evaluate));
    i = (i + 1) & (ids.size() - 1);
  }
  if (cache.size() != FlowCache::kDefaultCapacity) state.SkipWithError("cache grew");
}
BENCHMARK(BM_FlowCacheInsert);

void BM_FlowCacheLookup(benchmark::State& state) {
  FlowCache cache;
  std::vector<FlowID> ids;
  for (uint64_t n = 0; n < FlowCache::kDefaultCapacity; ++n) {
    ids.push_back(flowID(n * 40503 % FlowCache::kDefaultCapacity));
    cache.remember(flowID(n), "www.nothere.example");
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache[ids[i]]);
    i = (i + 1) & (ids.size() - 1);
  }
}
BENCHMARK(BM_FlowCacheLookup);

using Held = HeldPrefixes<std::shared_ptr<int>>;
constexpr size_t kHeld = 1024;
constexpr DispatchTime kNow = std::chrono::seconds(1'000'000);

void BM_PeekBytesRehold(benchmark::State& state) {
  Held held;
  std::vector<FlowID> ids;
  std::vector<std::shared_ptr<int>> flows;
  const Wire::Start more = Wire::Start::more(600);
  for (size_t n = 0; n < kHeld; ++n) {
    ids.push_back(flowID(n));
    flows.push_back(std::make_shared<int>(static_cast<int>(n)));
    held.peekBytes(more, ids.back(), flows.back(), 100, kNow);
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(held.peekBytes(more, ids[i], flows[i], 300, kNow + std::chrono::milliseconds(500)));
    i = (i + 1) & (kHeld - 1);
  }
  if (held.entries().size() != kHeld) state.SkipWithError("wrong count");
}
BENCHMARK(BM_PeekBytesRehold);

// Two calls per iteration: the first hold of a flow, then its release when its name has arrived.
void BM_PeekBytesHoldAndRelease(benchmark::State& state) {
  Held held;
  const Wire::Start more = Wire::Start::more(600);
  const Wire::Start named = Wire::Start::tls("www.nothere.example");
  for (size_t n = 0; n < kHeld; ++n) held.peekBytes(more, flowID(n), nullptr, 100, kNow);
  std::vector<FlowID> ids;
  for (uint64_t k = 0; k < 4096; ++k) ids.push_back(flowID(kHeld + k));
  const auto flow = std::make_shared<int>(1);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(held.peekBytes(more, ids[i], flow, 100, kNow));
    benchmark::DoNotOptimize(held.peekBytes(named, ids[i], flow, 600, kNow));
    i = (i + 1) & (ids.size() - 1);
  }
  if (held.entries().size() != kHeld) state.SkipWithError("wrong count");
}
BENCHMARK(BM_PeekBytesHoldAndRelease);

}  // namespace
