// The full contract decode of a large, realistic sync request (strict JSON check, integer rule,
// schema validation, binding into the record) beside a plain nlohmann::json parse of the same
// bytes, which does none of the checks; the same for a sync response and a desired state with
// every list at its maximum, each also written (our encoding re-checks what it wrote; nlohmann's
// dump checks nothing).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "wire/codec.h"
#include "wire/sync_request.h"
#include "wire/sync_response.h"
#include "testing/sync_fixtures.h"

namespace {

using namespace tavmin;

// Formats n as twelve zero-padded hex digits at the end of a fixed prefix, so different numbers
// give different ids: Id(10) ends in 00000000000a. The text is 36 characters, which fits buf with
// its terminator.
std::string Id(unsigned n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "01890a5d-ac96-774b-bcce-%012x", n);
  return buf;
}

// Turns a minute count into a time on one fixed day. The seconds are derived as minute * 7 % 60 so
// that they vary too: At(500) is 08:20:20.25. Hours wrap at 24, so At(1440) would equal At(0); the
// callers here stay below that, which keeps a larger argument a later time.
std::string At(unsigned minute) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-11-20T%02u:%02u:%02u.25Z", (minute / 60) % 24, minute % 60,
                (minute * 7) % 60);
  return buf;
}

// A request near the size bound: full queues of usage, lease and time requests, a full
// inventory and the most detections a status carries.
wire::SyncRequest LargeRequest() {
  wire::SyncRequest r;
  // One counter feeds the ids, so each Id(n++) is new. It ends at 345, well clear of the fixed
  // 9000 and 9001 that stand for the same member and assignment throughout the request.
  unsigned n = 1;
  r.group_id = Id(n++);
  r.device_id = Id(n++);
  r.enrollment_id = Id(n++);
  r.controller_epoch = Id(n++);
  r.request_id = Id(n++);
  r.request_sequence = 123456;
  r.store_incarnation = Id(n++);
  r.sent_at = At(500);
  auto& s = r.status;
  s.observed_at = At(500);
  s.health = "healthy";
  // The last two times lie one minute either side of observed_at, At(500).
  s.clock = {"trusted", "5b1e2a9c-3d4f-4a6b-8c7d-9e0f1a2b3c4d", 987654321, At(499), At(501)};
  s.applied_revision = 40;
  s.failed_revision = 0;
  // This account id is the one that the usage days, lease requests and time requests below repeat.
  s.account = {Id(n++), 3, true};
  s.enforcement = {"verified", At(490), std::nullopt};
  s.applications = {"healthy", "active", std::nullopt, At(495)};
  s.usage_sample_at = At(500);
  s.journal_bytes = 65536;
  s.websites = {"healthy", "active", std::nullopt, At(495)};
  for (unsigned i = 0; i < 128; ++i) {
    s.detections.push_back({"tamper_detected", "clock_changed", At(i), false});
  }
  s.active_conditions = {"extra_admin"};
  s.extra_admins = {{"A1B2C3D4-0000-1111-2222-333344445555", "Second Admin"}};

  wire::Inventory inv;
  inv.revision = 9;
  // The two raw literals are joined into one string, so the generated_uid runs on across the break
  // without a gap.
  inv.accounts.push_back({Id(n++),
                          {R"({"platform":"macos","generated_uid":"0E1F2A3B-4C5D-4E6F-8A9B-)"
                           R"(0C1D2E3F4A5B","uid":502,"record_name":"kid"})"},
                          3, "standard", "Kid", "available"});
  for (unsigned i = 0; i < 512; ++i) {
    std::string id = "com.example.application" + std::to_string(i);
    inv.applications.push_back({id, "Application " + std::to_string(i), id,
                                "/Applications/Application " + std::to_string(i) + ".app",
                                "Example Software Ltd"});
  }
  r.inventory = inv;

  // 80 batches of two days come to 160 days, with 3,840 hour entries and 1,920 intervals between
  // them.
  for (unsigned b = 0; b < 80; ++b) {
    wire::UsageBatch batch;
    batch.sample_at = At(b * 10);
    for (unsigned d = 0; d < 2; ++d) {
      wire::UsageDay day;
      day.account_id = s.account.account_id;
      day.member_id = Id(9000);
      day.assignment_id = Id(9001);
      day.identity_revision = 3;
      day.local_date = d == 0 ? "2026-11-19" : "2026-11-20";
      day.reported_ms = 3600000;
      day.covered_ms = 7200000;
      day.quality = "complete";
      for (unsigned h = 0; h < 24; ++h) {
        // 24 hours of 150,000 add up to 3,600,000, the day's reported_ms. Change one and the other
        // has to follow.
        day.hours.push_back({h, 150000, 3600000, 0, "complete", 0});
      }
      for (unsigned i = 0; i < 12; ++i) {
        // Each interval starts on an even minute and ends on the next odd one, so neighbours
        // neither touch nor overlap: i = 1 runs from 00:02:14 to 00:03:21. The flag is true for i
        // = 0, 3, 6 and 9.
        day.intervals.push_back({At(i * 2), At(i * 2 + 1), i % 3 == 0});
      }
      batch.days.push_back(std::move(day));
    }
    batch.settlements.push_back({Id(n++), At(b), 60000});
    r.usage_batches.push_back(std::move(batch));
  }
  for (unsigned i = 0; i < 128; ++i) {
    r.lease_requests.push_back(
        {Id(n++), s.account.account_id, Id(9000), Id(9001), 3, "2026-11-20", std::nullopt});
    r.time_requests.push_back({Id(n++), s.account.account_id, Id(9000), Id(9001), 3, At(i),
                               900000, "Please, I need to finish my homework."});
  }
  return r;
}

// Encoded once, on the first call, and kept for the whole run, so the request benchmarks all work
// on identical bytes. Callers fetch it before their timed loop, which keeps building and encoding
// out of the figures.
const std::string& Body() {
  static const std::string body = [] {
    auto bytes = wire::Encode("SyncRequest", LargeRequest());
    if (!bytes.ok()) {
      // There is no benchmark state here to report to, and without a body nothing could be
      // measured, so a request that breaks the contract ends the program with the reason.
      std::fprintf(stderr, "bench request refused: %s\n", bytes.error().Message().c_str());
      std::abort();
    }
    return *bytes;
  }();
  return body;
}

void BM_WireDecodeSyncRequest(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    // A new record each time: its allocations and its destruction belong to the measured cost, as
    // they do for the json value in BM_NlohmannParse.
    wire::SyncRequest req;
    base::Error err = wire::Decode("SyncRequest", body, req);
    // A refused body may return early, and its time would then pass for a fast decode.
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_WireDecodeSyncRequest)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_WireEncodeSyncRequest(benchmark::State& state) {
  wire::SyncRequest req;
  // The record to write is obtained by decoding the shared body once, outside the timing; the loop
  // then encodes the same unchanged record again and again.
  if (wire::Decode("SyncRequest", Body(), req)) std::abort();
  for (auto _ : state) {
    auto bytes = wire::Encode("SyncRequest", req);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_WireEncodeSyncRequest)->Unit(benchmark::kMillisecond);


// A desired state with every list at the contract's maximum: 128 downtime rules, blocks, extra
// credits and website blocks, full application rules.
wire::DesiredState FullPolicy() {
  // The fixture supplies the fields not set below. The loops append, so anything its lists already
  // hold counts towards the maximum as well.
  wire::DesiredState policy = *testing::EnrolledCapsule().desired_state;
  unsigned n = 20'000;
  // Seven rules share each start, one for each first value 0 to 6, and the next seven start 60
  // later. Each spans 30, so rules with the same first value never overlap. The last, i = 127, is
  // {1, 1140, 1170}.
  for (unsigned i = 0; i < 128; ++i) policy.downtime.push_back({i % 7, 60 + (i / 7) * 60, 90 + (i / 7) * 60});
  for (unsigned i = 0; i < 128; ++i) {
    // Odd entries get an end 600 minutes after their start, even ones none, so both forms of the
    // optional field are covered. i = 1 runs from 00:01:07 to 10:01:07. The explicit optional
    // gives both branches of the conditional a common type.
    policy.blocks.push_back({Id(n++), At(i), i % 2 ? std::optional<std::string>(At(i + 600)) : std::nullopt});
    policy.extra.push_back({Id(n++), "2026-11-20", 600'000, At(i + 700)});
    policy.website_blocks.push_back("site" + std::to_string(i) + ".example.com");
  }
  // Both lists get 64 rules with the same native ids and alternating modes, while n runs on, so
  // rule and application ids differ between them.
  for (auto* rules : {&policy.application_rules.member, &policy.application_rules.account}) {
    for (unsigned i = 0; i < 64; ++i) {
      wire::AppRule rule;
      rule.id = Id(n++);
      rule.application_id = Id(n++);
      rule.mode = i % 2 ? "blocked" : "always_allowed";
      rule.native_id = "com.example.application" + std::to_string(i);
      rule.platform = "macos";
      rules->push_back(std::move(rule));
    }
  }
  return policy;
}

// An answer near the size bound: the full policy, 128 leases, lease results and time request
// results.
wire::SyncResponse FullResponse() {
  wire::SyncResponse r;
  r.group_id = testing::TestID(testing::kGroup);
  r.device_id = testing::TestID(testing::kDevice);
  r.enrollment_id = testing::TestID(testing::kEnrollment);
  r.controller_epoch = testing::TestID(testing::kEpoch);
  r.request_id = Id(1);
  r.request_sequence = 12;
  r.server_time = At(500);
  r.desired_state = FullPolicy();
  // Starts far above the ids FullPolicy hands out, 20,000 to 20,511, so the two sets cannot
  // collide within one response.
  unsigned n = 40'000;
  for (unsigned i = 0; i < 128; ++i) {
    // Named because two records need it: the lease itself and the granted result that refers to
    // it. They also carry the same amount and the same time.
    const std::string lease = Id(n++);
    r.leases.push_back({lease, "2026-11-20", 900'000, At(i + 600)});
    r.lease_results.push_back({Id(n++), "granted", std::nullopt, lease, 900'000, At(i + 600)});
    wire::TimeRequestResult result;
    result.request_id = Id(n++);
    result.status = "declined";
    result.requested_ms = 900'000;
    result.answered_at = At(i);
    // Ten minute steps after the answer: for i = 5, answered at 00:05:35 and retry after 00:15:45.
    result.retry_after = At(i + 10);
    r.time_request_results.push_back(std::move(result));
  }
  r.usage_summary.local_date = "2026-11-20";
  r.usage_summary.as_of = At(500);
  r.next_poll_after_ms = 60'000;
  return r;
}

// The static body belongs to the instantiation, so there is one per T, whatever kind and make are
// passed. The first call decides its content; a second maker returning the same T would silently
// get the first one's bytes. Each record type therefore needs a single maker here.
template <class T>
const std::string& BodyOf(const char* kind, T (*make)()) {
  static const std::string body = [&] {
    auto bytes = wire::Encode(kind, make());
    if (!bytes.ok()) {
      std::fprintf(stderr, "bench %s refused: %s\n", kind, bytes.error().Message().c_str());
      std::abort();
    }
    return *bytes;
  }();
  return body;
}

const std::string& ResponseBody() { return BodyOf("SyncResponse", &FullResponse); }
const std::string& PolicyBody() { return BodyOf("DesiredState", &FullPolicy); }

// kind is plain text that the compiler cannot check against T, so the wrappers below must pair
// them correctly. The body comes as a function, not a string, so that it is built when the
// benchmark runs and not while benchmarks are being registered.
template <class T>
void BM_WireDecode(benchmark::State& state, const char* kind, const std::string& (*body_of)()) {
  const std::string& body = body_of();
  for (auto _ : state) {
    T record;
    base::Error err = wire::Decode(kind, body, record);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_NlohmannParseOf(benchmark::State& state, const std::string& (*body_of)()) {
  const std::string& body = body_of();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

template <class T>
void BM_WireEncode(benchmark::State& state, const char* kind, const std::string& (*body_of)()) {
  T record;
  if (wire::Decode(kind, body_of(), record)) std::abort();
  for (auto _ : state) {
    auto bytes = wire::Encode(kind, record);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_of().size()));
}

// nlohmann's dump of the parsed value: the plain write, without any check.
void BM_NlohmannDumpOf(benchmark::State& state, const std::string& (*body_of)()) {
  // Parsed before the loop, so only the writing is timed.
  const auto j = nlohmann::json::parse(body_of());
  for (auto _ : state) {
    auto text = j.dump();
    benchmark::DoNotOptimize(text);
  }
  // Counted against the encoded body, as in BM_WireEncode, so that the two rates share one base.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_of().size()));
}

// BENCHMARK registers a function that takes only the state, so this and the three wrappers below
// bind the type, kind and body, and give each case a readable name.
void BM_WireDecodeSyncResponse(benchmark::State& state) {
  BM_WireDecode<wire::SyncResponse>(state, "SyncResponse", &ResponseBody);
}
void BM_WireEncodeSyncResponse(benchmark::State& state) {
  BM_WireEncode<wire::SyncResponse>(state, "SyncResponse", &ResponseBody);
}
void BM_WireDecodeDesiredState(benchmark::State& state) {
  BM_WireDecode<wire::DesiredState>(state, "DesiredState", &PolicyBody);
}
void BM_WireEncodeDesiredState(benchmark::State& state) {
  BM_WireEncode<wire::DesiredState>(state, "DesiredState", &PolicyBody);
}
BENCHMARK(BM_WireDecodeSyncResponse)->Unit(benchmark::kMicrosecond);
// The second argument becomes the suffix of the reported name, BM_NlohmannParseOf/SyncResponse,
// and the rest is passed on after the state. Each plain parse or dump is registered right after
// the checked counterpart it is compared with.
BENCHMARK_CAPTURE(BM_NlohmannParseOf, SyncResponse, &ResponseBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WireEncodeSyncResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NlohmannDumpOf, SyncResponse, &ResponseBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WireDecodeDesiredState)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NlohmannParseOf, DesiredState, &PolicyBody)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WireEncodeDesiredState)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NlohmannDumpOf, DesiredState, &PolicyBody)->Unit(benchmark::kMicrosecond);

}  // namespace
