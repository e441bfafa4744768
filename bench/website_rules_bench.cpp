// One decision of the website rules engine in its most expensive ordinary case: a three-label name
// that no rule lists, so every step runs to the end. 128 member blocks, all wildcards (the policy's
// bound; none matches, so the linear pass compares every one), the adult and gambling categories,
// and both sections of the list file at 1,000,000 names each. Bypass and member-block steps come
// first, then two categories times three candidates.
//
// The candidates' keys (SHA-256, one per label, computed once and shared by both categories) are
// measured apart over the same candidates; the decision's own cost is the difference. Names cycle
// through 65,536 different ones, so the section searches land all over both sections; one name
// decided over and over gives the cost with everything in the nearest caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "list_keys.h"
#include "extension/website_lists_writer.h"
#include "extension/website_rules.h"

namespace {

using namespace tavmin::extension;

constexpr size_t kListNames = 1'000'000;
constexpr size_t kMemberBlocks = 128;
constexpr size_t kNames = 1 << 16;

struct Setup {
  std::unique_ptr<WebsiteLists> lists;
  WebsiteRules rules;
  std::unique_ptr<MemberBlockIndex> index;
  std::vector<std::string> names;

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

    // Suffixes as long as the names' last two labels, so every entry gets as far as comparing bytes.
    for (size_t i = 0; i < kMemberBlocks; ++i) {
      char entry[32];
      std::snprintf(entry, sizeof entry, "*.n%05zu.example", i);
      rules.blocked.emplace_back(entry);
    }
    rules.categories = {WebsiteCategory::adult, WebsiteCategory::gambling};
    index = std::make_unique<MemberBlockIndex>(rules.blocked);

    // 19 to 24 bytes: "www" + a listed-looking but absent site + "example".
    for (size_t i = 0; i < kNames; ++i) names.push_back("www.nothere" + std::to_string(i * 40503 % 65536) + ".example");
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

const WebsiteVerdict kAllow{WebsiteAction::allow, WebsiteReason::none};

void run(benchmark::State& state, const MemberBlockIndex* index) {
  Setup& s = setup();
  const WebsiteEngine engine(s.lists.get(), s.rules, index);
  size_t i = 0, wrong = 0;
  for (auto _ : state) {
    WebsiteVerdict v = engine.decide(s.names[i]);
    wrong += v == kAllow ? 0 : 1;
    benchmark::DoNotOptimize(v);
    i = (i + 1) & (kNames - 1);
  }
  if (wrong != 0) state.SkipWithError("wrong verdict");
  state.counters["list_hashes"] = 3;  // one key per label, shared by both categories
}

void BM_DecideLinear(benchmark::State& state) { run(state, nullptr); }
BENCHMARK(BM_DecideLinear);

void BM_DecideIndexed(benchmark::State& state) { run(state, setup().index.get()); }
BENCHMARK(BM_DecideIndexed);

// The three keys a decision computes, alone.
void BM_CandidateKeys(benchmark::State& state) {
  Setup& s = setup();
  size_t i = 0;
  for (auto _ : state) {
    tavmin::bench::hashCandidates(s.names[i]);
    i = (i + 1) & (kNames - 1);
  }
  state.counters["list_hashes"] = 3;
}
BENCHMARK(BM_CandidateKeys);

// The steps before the categories, for the share of each: normalising, the bypass walk and the
// member-block pass (linear and indexed).
void BM_Normalise(benchmark::State& state) {
  Setup& s = setup();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalizeWebsiteName(s.names[i]));
    i = (i + 1) & (kNames - 1);
  }
}
BENCHMARK(BM_Normalise);

void BM_BypassWalk(benchmark::State& state) {
  Setup& s = setup();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Bypass::name(s.names[i]));
    i = (i + 1) & (kNames - 1);
  }
}
BENCHMARK(BM_BypassWalk);

void BM_MemberBlocksLinear(benchmark::State& state) {
  Setup& s = setup();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(websiteListed(s.rules.blocked, s.names[i]));
    i = (i + 1) & (kNames - 1);
  }
}
BENCHMARK(BM_MemberBlocksLinear);

void BM_MemberBlocksIndexed(benchmark::State& state) {
  Setup& s = setup();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.index->listed(s.names[i]));
    i = (i + 1) & (kNames - 1);
  }
}
BENCHMARK(BM_MemberBlocksIndexed);

// The category step's searches with the keys in hand: three candidates in each of two sections.
void BM_SectionSearches(benchmark::State& state) {
  Setup& s = setup();
  std::vector<std::array<uint64_t, 3>> keys;
  for (const std::string& n : s.names) {
    std::array<uint64_t, 3> k{};
    std::string_view candidate = n;
    for (size_t j = 0; j < 3; ++j) {
      k[j] = WebsiteLists::key(candidate);
      candidate.remove_prefix(std::min(candidate.size(), candidate.find('.') + 1));
    }
    keys.push_back(k);
  }
  const auto adult = s.lists->section(WebsiteCategory::adult);
  const auto gambling = s.lists->section(WebsiteCategory::gambling);
  size_t i = 0;
  for (auto _ : state) {
    for (uint64_t k : keys[i]) benchmark::DoNotOptimize(s.lists->containsKey(adult, k));
    for (uint64_t k : keys[i]) benchmark::DoNotOptimize(s.lists->containsKey(gambling, k));
    i = (i + 1) & (kNames - 1);
  }
}
BENCHMARK(BM_SectionSearches);

// The same name every time: everything the decision reads stays in the nearest caches, so this is
// its cost without memory waits.
void BM_DecideIndexedOneName(benchmark::State& state) {
  Setup& s = setup();
  const WebsiteEngine engine(s.lists.get(), s.rules, s.index.get());
  for (auto _ : state) benchmark::DoNotOptimize(engine.decide(s.names[0]));
  state.counters["list_hashes"] = 3;
}
BENCHMARK(BM_DecideIndexedOneName);

}  // namespace
