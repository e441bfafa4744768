// The website list file at 1 M names in one section: bytes held per name and the cost of one
// candidate's search with its key in hand, hit and miss, beside std::unordered_set<std::string> and
// a sorted std::vector<std::string> holding the same names (their look-ups hash or compare the
// name itself, which is their whole cost); the candidate's SHA-256 apart; and `open` of a 24 MiB
// file (read, digest, parse and index).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "extension/website_lists.h"
#include "extension/website_lists_writer.h"
#include "testing/temp_dir.h"

namespace {

using tavmin::extension::WebsiteCategory;
using tavmin::extension::WebsiteLists;
using tavmin::extension::WebsiteListsBuild;

constexpr size_t kNames = 1'000'000;
constexpr size_t kProbes = 1 << 16;  // look-ups cycle through these, spread over the whole section

size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Host names of ordinary length (16 to 22 bytes).
std::string listedName(size_t i) { return "site" + std::to_string(i * 7919 % 10'000'019) + ".example.com"; }
// Never listed, and spread among the listed names in sorted order.
std::string absentName(size_t i) { return "site" + std::to_string(i * 7919 % 10'000'019) + "-x.example.com"; }

WebsiteListsBuild buildOf(size_t adult_names) {
  WebsiteListsBuild b;
  b.sequence = 1;
  b.built_at = "2026-01-01T00:00:00Z";
  b.sources = {{"bench", "https://lists.example/bench", std::string(40, '0'), std::string(64, '0'), "adult", {"MIT"}}};
  b.adult.reserve(adult_names);
  for (size_t i = 0; i < adult_names; ++i) b.adult.push_back(listedName(i));
  b.gambling = {"casino.example"};
  return b;
}

struct Million {
  std::vector<std::string> names;
  std::vector<std::string> hit_names, miss_names;
  std::vector<uint64_t> hit_keys, miss_keys;
  std::unique_ptr<WebsiteLists> lists;
  std::unordered_set<std::string> set;
  std::vector<std::string> sorted;
  size_t lists_bytes = 0, set_bytes = 0, sorted_bytes = 0;

  Million() {
    const WebsiteListsBuild build = buildOf(kNames);
    names = build.adult;
    std::vector<uint8_t> built = *tavmin::extension::buildWebsiteLists(build);

    // What open leaves in memory: the file's bytes, the header and the look-up index.
    size_t before = heapInUse();
    std::vector<uint8_t> file = built;
    lists = std::make_unique<WebsiteLists>(*WebsiteLists::parsing(std::move(file)));
    lists_bytes = heapInUse() - before;
    built = {};

    before = heapInUse();
    set.reserve(names.size());
    for (const std::string& n : names) set.insert(n);
    set_bytes = heapInUse() - before;

    before = heapInUse();
    sorted = names;
    std::sort(sorted.begin(), sorted.end());
    sorted_bytes = heapInUse() - before;

    std::mt19937_64 rng(1);
    for (size_t i = 0; i < kProbes; ++i) {
      hit_names.push_back(names[rng() % names.size()]);
      miss_names.push_back(absentName(rng() % names.size()));
    }
    for (const auto& n : hit_names) hit_keys.push_back(WebsiteLists::key(n));
    for (const auto& n : miss_names) miss_keys.push_back(WebsiteLists::key(n));
  }
};

Million& million() {
  static Million m;
  return m;
}

void report(benchmark::State& state, size_t bytes) {
  state.counters["bytes_per_name"] = static_cast<double>(bytes) / kNames;
}

void BM_ListsKeyInHand(benchmark::State& state) {
  Million& m = million();
  const bool hit = state.range(0) != 0;
  const std::vector<uint64_t>& keys = hit ? m.hit_keys : m.miss_keys;
  const WebsiteLists::Section section = m.lists->section(WebsiteCategory::adult);
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += m.lists->containsKey(section, keys[i]) ? 1 : 0;
    i = (i + 1) & (kProbes - 1);
  }
  if (found != (hit ? state.iterations() : 0)) state.SkipWithError("wrong answer");
  report(state, m.lists_bytes);
}
BENCHMARK(BM_ListsKeyInHand)->Arg(1)->Arg(0)->ArgName("hit");

void BM_UnorderedSetFind(benchmark::State& state) {
  Million& m = million();
  const bool hit = state.range(0) != 0;
  const std::vector<std::string>& probes = hit ? m.hit_names : m.miss_names;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += m.set.find(probes[i]) != m.set.end() ? 1 : 0;
    i = (i + 1) & (kProbes - 1);
  }
  if (found != (hit ? state.iterations() : 0)) state.SkipWithError("wrong answer");
  report(state, m.set_bytes);
}
BENCHMARK(BM_UnorderedSetFind)->Arg(1)->Arg(0)->ArgName("hit");

void BM_SortedVectorSearch(benchmark::State& state) {
  Million& m = million();
  const bool hit = state.range(0) != 0;
  const std::vector<std::string>& probes = hit ? m.hit_names : m.miss_names;
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += std::binary_search(m.sorted.begin(), m.sorted.end(), probes[i]) ? 1 : 0;
    i = (i + 1) & (kProbes - 1);
  }
  if (found != (hit ? state.iterations() : 0)) state.SkipWithError("wrong answer");
  report(state, m.sorted_bytes);
}
BENCHMARK(BM_SortedVectorSearch)->Arg(1)->Arg(0)->ArgName("hit");

// The candidate's key: the reused per-thread context, and the one-shot digest beside it.
void BM_CandidateKey(benchmark::State& state) {
  const std::string name = "shop.example.com";  // 16 bytes
  for (auto _ : state) benchmark::DoNotOptimize(WebsiteLists::key(name));
}
BENCHMARK(BM_CandidateKey);

void BM_CandidateOneShotSha256(benchmark::State& state) {
  const std::string name = "shop.example.com";
  for (auto _ : state) benchmark::DoNotOptimize(tavmin::base::Sha256(name));
}
BENCHMARK(BM_CandidateOneShotSha256);

// The whole membership query for a name of four labels, four candidates, not listed at any level.
void BM_ContainsFourLabels(benchmark::State& state) {
  Million& m = million();
  const WebsiteLists::Section section = m.lists->section(WebsiteCategory::adult);
  const std::string name = "cdn.images.nothere.example";
  for (auto _ : state) benchmark::DoNotOptimize(m.lists->contains(section, name));
}
BENCHMARK(BM_ContainsFourLabels);

// open of a file at the size limit: 24 MiB, 3,145,600 names in two sections. The file stays in the
// page cache between iterations, so the figure leaves the disk out.
void BM_Open24MiB(benchmark::State& state) {
  static tavmin::testing::TempDir dir;
  static std::string path, digest;
  static size_t size = 0;
  if (path.empty()) {
    // 12 + header + 8 per name: the header of this build takes a few hundred bytes.
    WebsiteListsBuild build = buildOf((WebsiteLists::maxFile - 1024) / 8 - 1);
    std::vector<uint8_t> file = *tavmin::extension::buildWebsiteLists(build);
    size = file.size();
    path = dir.Join("website-lists.bin");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    digest = tavmin::base::Sha256Hex(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  }
  for (auto _ : state) {
    auto r = WebsiteLists::open(path, digest);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->sequence());
  }
  state.counters["file_bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Open24MiB)->Unit(benchmark::kMillisecond);

}  // namespace
