// Our strict reader and canonical writer against nlohmann::json on the same body of about 1 MiB,
// shaped like a sync request: arrays of objects with ids, instants, integers and strings.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "strictjson/strictjson.h"

namespace {

using namespace tavmin;

struct Span {
  std::string span_id;
  base::Time start;
  base::Time end;
  int64_t seconds = 0;
  std::string application;
  std::string title;
  // Marshal and UnmarshalRecord both work from this table, which ties each JSON key to its member,
  // so a member without an entry here never reaches the document.
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("span_id", &Span::span_id), strictjson::Field("start", &Span::start),
                      strictjson::Field("end", &Span::end), strictjson::Field("seconds", &Span::seconds),
                      strictjson::Field("application", &Span::application),
                      strictjson::Field("title", &Span::title, strictjson::kOmitEmpty)};
  }
};

struct Batch {
  std::string batch_id;
  std::string date;
  int64_t sequence = 0;
  std::vector<Span> spans;
  std::map<std::string, int64_t> hours;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("batch_id", &Batch::batch_id), strictjson::Field("date", &Batch::date),
                      strictjson::Field("sequence", &Batch::sequence), strictjson::Field("spans", &Batch::spans),
                      strictjson::Field("hours", &Batch::hours)};
  }
};

struct Body {
  std::string request_id;
  int64_t request_sequence = 0;
  base::Time sent_at;
  std::vector<Batch> usage_batches;
  // The batches nest through their own tables: Body lists Batch, which lists Span, so one call on
  // a Body covers the whole tree.
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("request_id", &Body::request_id),
                      strictjson::Field("request_sequence", &Body::request_sequence),
                      strictjson::Field("sent_at", &Body::sent_at),
                      strictjson::Field("usage_batches", &Body::usage_batches)};
  }
};

// The same n gives the same id, which keeps the document identical from run to run. Id(1) is
// "01900001-0000-7001-8007-00009e3779b1": 36 characters, so the buffer has room for the
// terminator. The last group stays at 12 digits while n is below about 106,000.
std::string Id(uint64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0190%04x-%04x-7%03x-8%03x-%012llx", static_cast<unsigned>(n & 0xFFFF),
                static_cast<unsigned>((n >> 3) & 0xFFFF), static_cast<unsigned>(n & 0xFFF),
                static_cast<unsigned>((n * 7) & 0xFFF), static_cast<unsigned long long>(n * 2654435761u));
  return buf;
}

// Megabyte buffers freed at the end of each iteration would otherwise go back to the kernel and be
// faulted in again by the next one; on a virtual machine those page faults outweigh the work
// measured, for both libraries alike. Keep freed memory in the process.
const bool kKeepHeap = [] {
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  return true;
}();

// Built on the first call and shared by reference afterwards. The benchmarks call it before their
// timed loops, so building it is not measured.
const std::string& Document() {
  static const std::string doc = [] {
    Body body;
    body.request_id = Id(1);
    body.request_sequence = 4711;
    // These seconds are 2026-03-29 00:30 UTC, the same day as the batches' date.
    body.sent_at = base::Time::Unix(1'774'744'200, 123'000'000);
    uint64_t n = 2;
    // A rough allowance for the fields around the batches.
    size_t size = 200;
    for (;;) {
      Batch b;
      b.batch_id = Id(n++);
      b.date = "2026-03-29";
      // n has already moved past the batch's id: the first batch has id 2 and sequence 3, and each
      // later sequence is 21 higher, for one batch id and 20 span ids.
      b.sequence = static_cast<int64_t>(n);
      for (int i = 0; i < 20; ++i) {
        Span s;
        s.span_id = Id(n++);
        // Successive spans start 60 seconds apart and last 45, so they do not overlap. The first
        // has n at 4 here and starts 240 seconds after the base.
        s.start = base::Time::Unix(1'774'744'200 + static_cast<int64_t>(n) * 60, static_cast<int64_t>(n % 7) * 1000);
        s.end = s.start.Add(std::chrono::seconds(45));
        s.seconds = 45;
        s.application = "com.example.editor" + std::to_string(n % 13);
        if (n % 3 == 0) s.title = "Report \"Q" + std::to_string(n % 4) + "\" <draft> & notes";
        b.spans.push_back(std::move(s));
      }
      // Eight entries, "0" to "21", which the map orders as text: "12" comes before "3".
      for (int h = 0; h < 24; h += 3) b.hours[std::to_string(h)] = h * 60;
      // The extra byte is the comma between batches.
      size += strictjson::Marshal(b).size() + 1;
      // Checked before the batch is added, so the one that would cross the limit is dropped.
      if (size > 1'000'000) break;
      body.usage_batches.push_back(std::move(b));
    }
    return strictjson::Marshal(body);
  }();
  return doc;
}

// The result dies inside the loop, so freeing the tree is timed along with parsing.
void BM_StrictDecode(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto v = strictjson::Decode(doc);
    if (!v.ok()) state.SkipWithError(v.error().Message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictDecode)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_WriteValue(benchmark::State& state) {
  // Decoded once ahead of the loop, leaving only the writing to be timed.
  const strictjson::Value v = *strictjson::Decode(Document());
  size_t size = 0;
  for (auto _ : state) {
    std::string out = strictjson::WriteValue(v);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts the bytes written, not those of the source document.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteValue)->Unit(benchmark::kMillisecond);

void BM_MarshalRecord(benchmark::State& state) {
  Body body;
  // The typed record is filled from the shared document first; on an error the benchmark stops
  // before timing anything.
  if (base::Error err = strictjson::UnmarshalRecord(Document(), body)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  size_t size = 0;
  for (auto _ : state) {
    std::string out = strictjson::Marshal(body);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_MarshalRecord)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json j = nlohmann::json::parse(Document());
  size_t size = 0;
  for (auto _ : state) {
    // Without arguments dump writes compact JSON, with no indentation.
    std::string out = j.dump();
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

void BM_UnmarshalRecord(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    // A fresh record each time, so no iteration profits from strings and vectors already allocated
    // by the last.
    Body body;
    base::Error err = strictjson::UnmarshalRecord(doc, body);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_UnmarshalRecord)->Unit(benchmark::kMillisecond);

}  // namespace
