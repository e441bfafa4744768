// The content filter's per-flow callbacks of TavminNetworkFilter, called directly on a provider
// the harness started (so no harness cost is in any figure), in a state that stays the same however
// many iterations run.
//
// The policy is decoded as the poll decodes it: 128 member blocks (all wildcards, through the
// index), both categories, both list sections at 1,000,000 names each, loaded from the bundle as
// the provider loads it. Flows cycle through 65,536 outbound TCP flows to an address on port 443,
// each with the platform's host name, one of 65,536 three-label names no rule lists, so every step
// runs and the list searches land all over both sections; each flow is new to the flow cache,
// which is full (4,096 flows), so remembering a name forgets the oldest.
//
// - handleNewFlow: owner, policy under the lock, engine, the new-flow rule (its host name judged).
// - the first chunk: handleOutboundDataFromFlow at offset 0 with the browser's 517-byte ClientHello
//   for the flow's name: the new-flow rule again, the parse, then the re-check under the lock (the
//   host name judged, the server name equal to it and not judged again, the name remembered).
// - a later chunk: handleInboundDataFromFlow of a flow with a remembered name: the whole call is
//   the re-check under the lock (the host name and the remembered name, equal, judged once).
// - the list hashes of those judgements alone (one SHA-256 per label), to subtract.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "list_keys.h"
#include "extension/provider/provider.h"
#include "extension/website_lists_writer.h"
#include "sim/ne/harness.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "testing/wire_builder.h"

namespace {

using namespace tavmin;
using namespace tavmin::extension;
namespace ne = sim::ne;

constexpr size_t kListNames = 1'000'000;
constexpr size_t kMemberBlocks = 128;
constexpr size_t kFlows = 1 << 16;
constexpr uint32_t kUID = 4501;

std::string Hex(const std::vector<uint8_t>& data) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

struct Setup {
  testing::TempDir dir;
  testing::FakeClock clock;
  std::unique_ptr<ne::FilterHarness> harness;
  std::vector<std::shared_ptr<ne::SocketFlow>> flows;
  std::vector<std::string> hellos;
  std::vector<std::string> names;

  Setup() {
    WebsiteListsBuild b;
    b.sequence = 1;
    b.built_at = "2026-01-01T00:00:00Z";
    b.sources = {
        {"bench", "https://lists.example/bench", std::string(40, '0'), std::string(64, '0'), "adult", {"MIT"}}};
    for (size_t i = 0; i < kListNames; ++i) {
      b.adult.push_back("adult" + std::to_string(i * 7919 % 10'000'019) + ".example.com");
      b.gambling.push_back("bet" + std::to_string(i * 7919 % 10'000'019) + ".example.net");
    }
    const std::vector<uint8_t> file = *buildWebsiteLists(b);
    const std::string contents = dir.Join("Contents");
    ::mkdir(contents.c_str(), 0755);
    ::mkdir((contents + "/Resources").c_str(), 0755);
    testing::WriteFileOrDie(contents + "/Resources/website-lists.bin", std::string(file.begin(), file.end()));
    testing::WriteFileOrDie(contents + "/Info.plist", "<plist><dict><key>TavminWebsiteListsSHA256</key><string>" +
                                                          Hex(file) + "</string></dict></plist>\n");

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
    auto policy = std::make_shared<const FilterPolicy>(std::move(*decoded));

    ne::FilterHarness::Options options;
    options.environment = ne::Environment{ne::Clocks(clock), ne::Bundle::AtContents(contents)};
    options.record = false;
    TavminNetworkFilter::Options filter_options;
    filter_options.peer = [](int, std::string_view, bool) { return 0; };
    filter_options.account = [](const FilterPolicy&) { return true; };
    harness = std::make_unique<ne::FilterHarness>(
        [filter_options](const ne::Environment& env) {
          return std::make_shared<TavminNetworkFilter>(env, filter_options);
        },
        std::move(options));
    if (harness->start()) std::abort();
    filter().worker().sync([] {});
    if (filter().lists() == nullptr) std::abort();
    const auto at = clock.Monotonic();
    filter().withLocked([&](FilterState& s, FlowCache&, bool) { s.receive(policy, true, at); });

    std::array<uint32_t, 8> words{kUID, kUID, 20, kUID, 20, 4242, 1, 1};
    std::string token(32, '\0');
    std::memcpy(token.data(), words.data(), 32);
    for (size_t i = 0; i < kFlows; ++i) {
      names.push_back("www.nothere" + std::to_string(i * 40503 % 65536) + ".example");
      auto f = std::make_shared<ne::SocketFlow>();
      const uint64_t a = (i + 1) * 0x9E3779B97F4A7C15ull, c = (i ^ 0x5DEECE66Dull) * 0xC2B2AE3D27D4EB4Full;
      std::memcpy(f->identifier.data(), &a, 8);
      std::memcpy(f->identifier.data() + 8, &c, 8);
      f->remoteFlowEndpoint =
          ne::Endpoint{ne::Endpoint::Kind::kHostPort, {ne::Host::Kind::kIPv4, "\xc0\x00\x02\x07"}, 443};
      f->remoteHostname = names.back();
      f->sourceAppAuditToken = f->sourceProcessAuditToken = token;
      flows.push_back(std::move(f));
      const auto hello = testing::wire::records(testing::wire::ClientHello::typical(names.back()).handshake());
      hellos.emplace_back(hello.begin(), hello.end());
    }
  }

  TavminNetworkFilter& filter() { return static_cast<TavminNetworkFilter&>(harness->provider()); }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::span<const uint8_t> Span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void BM_HandleNewFlowNamedTCP(benchmark::State& state) {
  Setup& s = setup();
  TavminNetworkFilter& filter = s.filter();
  const ne::NewFlowVerdict want = ne::NewFlowVerdict::filterData(true, 65536, true, 16384);
  size_t i = 0, wrong = 0;
  for (auto _ : state) {
    wrong += filter.handleNewFlow(s.flows[i]) == want ? 0 : 1;
    i = (i + 1) & (kFlows - 1);
  }
  if (wrong != 0) state.SkipWithError("wrong verdict");
  state.counters["list_hashes"] = 3;  // three labels, judged once
}
BENCHMARK(BM_HandleNewFlowNamedTCP);

void BM_FirstChunkClientHello(benchmark::State& state) {
  Setup& s = setup();
  TavminNetworkFilter& filter = s.filter();
  if (s.hellos[0].size() != 517) state.SkipWithError("not a 517-byte hello");
  const ne::DataVerdict want = ne::DataVerdict::passPeek(517, 65536);
  size_t i = 0, wrong = 0;
  for (auto _ : state) {
    wrong += filter.handleOutboundDataFromFlow(s.flows[i], 0, Span(s.hellos[i])) == want ? 0 : 1;
    i = (i + 1) & (kFlows - 1);
  }
  if (wrong != 0) state.SkipWithError("wrong verdict");
  if (filter.heldCount() != 0) state.SkipWithError("held");
  // Three at the new-flow rule, three for the host name in the re-check; the server name equals it.
  state.counters["list_hashes"] = 6;
}
BENCHMARK(BM_FirstChunkClientHello);

// The whole call runs under the lock: the hold time of a re-check without first bytes.
void BM_LaterChunkUnderLock(benchmark::State& state) {
  Setup& s = setup();
  TavminNetworkFilter& filter = s.filter();
  // The ring keeps the last 4,096 flows' names.
  for (size_t k = 0; k < 4096; ++k) (void)filter.handleOutboundDataFromFlow(s.flows[k], 0, Span(s.hellos[k]));
  const std::string chunk(1460, 'r');
  const ne::DataVerdict want = ne::DataVerdict::passPeek(1460, 65536);
  size_t i = 0, wrong = 0;
  for (auto _ : state) {
    wrong += filter.handleInboundDataFromFlow(s.flows[i], 0, Span(chunk)) == want ? 0 : 1;
    i = (i + 1) & 4095;
  }
  if (wrong != 0) state.SkipWithError("wrong verdict");
  state.counters["list_hashes"] = 3;
}
BENCHMARK(BM_LaterChunkUnderLock);

// The three keys of one judgement of a flow's name, alone.
void BM_ListHashesOfOneJudgement(benchmark::State& state) {
  Setup& s = setup();
  size_t i = 0;
  for (auto _ : state) {
    tavmin::bench::hashCandidates(s.names[i]);
    i = (i + 1) & (kFlows - 1);
  }
  state.counters["list_hashes"] = 3;
}
BENCHMARK(BM_ListHashesOfOneJudgement);

// The parse of the same hellos alone.
void BM_ParseClientHello(benchmark::State& state) {
  Setup& s = setup();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Wire::start(Span(s.hellos[i])));
    i = (i + 1) & (kFlows - 1);
  }
}
BENCHMARK(BM_ParseClientHello);

}  // namespace
