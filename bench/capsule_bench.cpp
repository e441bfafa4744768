// Every engine step commits the state record: the repository encodes it, compares the bytes and
// asks whether the change was clock progress only; opening reads the stored form back. This
// measures those steps on a record of a few MiB (a week of hourly accounting with spans, a full
// journal of usage batches and detections), beside nlohmann::json parsing and writing the same
// bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/engine/capsule.h"
#include "core/engine/progress.h"

namespace {

using namespace tavmin;
using std::chrono::minutes;
using std::chrono::seconds;

// Aborts when encoding fails, so no benchmark reports a time for an error path.
std::string MustEncode(const core::Capsule& c) {
  base::Result<std::string> body = core::EncodeCapsule(c);
  if (!body.ok()) std::abort();
  return *body;
}

// Fixed values make the record the same in each run. It holds 8 days of 24 hours with 45 spans
// each (20 used, 20 covered, 5 remote), 8640 spans in all, then 300 batches of two days and 128
// detections.
core::Capsule LargeRecord() {
  core::Capsule c;
  c.origin = "https://controller.example.invalid";
  c.store_incarnation = "01890a5d-ac96-7010-8000-000000000010";
  c.selected_login = "robin";
  c.selected_identity.text = R"({"platform":"macos","uid":501,"short_name":"robin"})";
  c.session.policy_time = base::Time::Unix(1'763'625'600).In(3600);
  c.accounting.days.emplace();
  for (int d = 0; d < 8; ++d) {
    // Days are a fixed 86,400 seconds apart at a constant offset of one hour, so no clock change
    // can make a day of 23 or 25 hours.
    base::Time midnight = base::Time::Unix(1'763'000'000 + d * 86'400).In(3600);
    char date[16];
    // The eight dates run from 2026-11-12 to 2026-11-19. The same text serves as the day's own
    // date and as its key in the map.
    std::snprintf(date, sizeof date, "2026-11-%02d", 12 + d);
    core::DayTotal day;
    day.date = date;
    day.hours.emplace();
    for (int h = 0; h < 24; ++h) {
      core::HourTotal hour;
      hour.hour_ordinal = h;
      hour.starts_at = midnight.Add(std::chrono::hours(h));
      hour.ends_at = hour.starts_at.Add(std::chrono::hours(1));
      hour.quality = "partial";
      std::vector<core::Span> spans;
      for (int s = 0; s < 20; ++s) {
        base::Time from = hour.starts_at.Add(minutes(3 * s));
        // Spans start three minutes apart and last about 90 seconds, so they never touch. Span 19
        // starts at minute 57 and lasts 90.023456773 seconds, still inside the hour. The odd
        // nanoseconds give the times after span 0 fractional digits to write and parse.
        spans.push_back({from, from.Add(seconds(90) + std::chrono::nanoseconds(s * 1'234'567))});
      }
      hour.used = spans;
      hour.covered = spans;
      hour.remote = std::vector<core::Span>(spans.begin(), spans.begin() + 5);
      // Present but empty, as against a member that was never emplaced.
      hour.uncharged.emplace();
      // Twenty spans of 90 seconds make 1800 seconds, or 1,800,000 ms. The added nanoseconds are
      // left out.
      hour.reported_ms = hour.covered_ms = 1'800'000;
      day.hours.edit().push_back(std::move(hour));
    }
    c.accounting.days.edit()[date] = std::move(day);
  }
  c.usage_batches.emplace();
  for (int b = 0; b < 300; ++b) {
    wire::UsageBatch batch;
    batch.sample_at = "2026-11-20T08:15:00.123456789Z";
    for (int d = 0; d < 2; ++d) {
      wire::UsageDay day;
      day.account_id = "01890a5d-ac96-774b-bcce-b302099a8060";
      day.member_id = "01890a5d-ac96-774b-bcce-b302099a8061";
      day.assignment_id = "01890a5d-ac96-774b-bcce-b302099a8062";
      day.local_date = "2026-11-20";
      day.quality = "partial";
      day.reported_ms = 1'800'000;
      batch.days.push_back(day);
    }
    c.usage_batches.edit().push_back(std::move(batch));
  }
  c.detections.emplace();
  for (int i = 0; i < 128; ++i) {
    c.detections.edit().push_back({"tamper_detected", "clock_changed", "2026-11-20T07:00:00Z", false});
  }
  return c;
}

// Built on the first call and then shared by the benchmarks, so it is handed out as const. A
// benchmark that needs a changed record takes a copy.
const core::Capsule& Record() {
  static const core::Capsule record = LargeRecord();
  return record;
}

// The indented stored form of the shared record. The decoder and nlohmann::json both read these
// bytes, so their rates can be compared directly.
const std::string& DiskForm() {
  static const std::string disk = core::IndentCapsule(MustEncode(Record()));
  return disk;
}

void BM_EncodeCapsule(benchmark::State& state) {
  (void)Record();  // built outside the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(MustEncode(Record()));
  // The rate counts the compact encoded bytes, whose length comes from one more encoding after the
  // timed loop.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MustEncode(Record()).size()));
}
BENCHMARK(BM_EncodeCapsule)->Unit(benchmark::kMillisecond);

// What every commit of the engine's step pays for the members it left alone: the encoding of an
// enrolled record against the body of the same record, which stands for each unchanged member's
// piece (the enrollment with its certificate chain, the controller's usage figures).
void BM_EncodeUnchangedEnrolled(benchmark::State& state) {
  core::Capsule c;
  c.origin = "https://controller.example.invalid";
  c.enrollment.group_id = "01890a5d-ac96-774b-bcce-b302099a8063";
  c.enrollment.account_id = "01890a5d-ac96-774b-bcce-b302099a8060";
  c.enrollment.timezone = "Europe/Berlin";
  std::string pem;
  for (int cert = 0; cert < 2; ++cert) {
    pem += "-----BEGIN CERTIFICATE-----\n";
    // Filler shaped like a certificate: 14 lines of 64 equal letters, from A to N. With its
    // markers a block is 964 bytes, so the chain is 1928. Its line breaks must be escaped in JSON,
    // as those of a real chain would be.
    for (int line = 0; line < 14; ++line) pem += std::string(64, static_cast<char>('A' + line)) + "\n";
    pem += "-----END CERTIFICATE-----\n";
  }
  c.enrollment.certificate_chain_pem = pem;
  c.certificate_chain_pem = pem;
  c.usage_summary.local_date = "2026-11-20";
  c.usage_summary.as_of = "2026-11-20T08:15:00Z";
  for (int d = 0; d < 5; ++d) c.usage_summary.budget_days.push_back({"2026-11-1" + std::to_string(6 + d), 3'600'000, 1'800'000});
  // The first encoding has no predecessor, hence the two null pointers. Its result is the body
  // that the loop offers for reuse.
  base::Result<core::CapsuleBody> body = core::CapsuleBody::Encode(c, nullptr, nullptr);
  if (!body.ok()) std::abort();
  for (auto _ : state) {
    // The earlier body is passed together with the record it was encoded from. Here that record is
    // also the one being encoded, so no member differs.
    base::Result<core::CapsuleBody> again = core::CapsuleBody::Encode(c, &*body, &c);
    // Reuse must give the same result as the full encoding. This comparison runs inside the loop
    // and is part of the measured time.
    if (!again.ok() || !(*again == *body)) std::abort();
  }
}
BENCHMARK(BM_EncodeUnchangedEnrolled)->Unit(benchmark::kMicrosecond);

void BM_IndentCapsule(benchmark::State& state) {
  const std::string body = MustEncode(Record());
  for (auto _ : state) benchmark::DoNotOptimize(core::IndentCapsule(body));
  // Counts the compact input and not the longer indented output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_IndentCapsule)->Unit(benchmark::kMillisecond);

void BM_DecodeCapsule(benchmark::State& state) {
  for (auto _ : state) {
    base::Result<core::Capsule> c = core::DecodeCapsule(DiskForm());
    if (!c.ok()) std::abort();
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DiskForm().size()));
}
BENCHMARK(BM_DecodeCapsule)->Unit(benchmark::kMillisecond);

// The copy dies at the end of each round, so the time covers destroying it as well as making it.
void BM_SnapshotCopy(benchmark::State& state) {
  for (auto _ : state) {
    core::Capsule copy = Record();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SnapshotCopy)->Unit(benchmark::kMillisecond);

void BM_ProgressOnly(benchmark::State& state) {
  // The shared record stays as the earlier state, and only this copy moves on: one second of
  // policy time and a no_credit of ten seconds. The expected answer is false, so a true aborts the
  // run.
  core::Capsule next = Record();
  next.session.policy_time = next.session.policy_time.Add(seconds(1));
  next.session.no_credit = seconds(10);
  for (auto _ : state) {
    if (core::ProgressOnly(Record(), next)) std::abort();  // no_credit crossed a step
  }
}
BENCHMARK(BM_ProgressOnly)->Unit(benchmark::kMillisecond);

// The generic tree is also freed within each round, so its release is part of the time.
void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(DiskForm()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DiskForm().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  // Parsed once outside the loop, so only writing is timed. Without an argument dump writes
  // compact text, which makes BM_EncodeCapsule the one to compare with, and the rate uses the
  // length of dump's own output.
  const nlohmann::json tree = nlohmann::json::parse(DiskForm());
  for (auto _ : state) benchmark::DoNotOptimize(tree.dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tree.dump().size()));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
