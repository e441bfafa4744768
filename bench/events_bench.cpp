// ReadEvents over an in-memory body handed out in 16 KiB reads, as a socket would: a mebibyte of
// keep-alive frames (a comment line and an empty line), and a stream of "changed" events, each
// decoded through the contract codec. Beside them, the floor: splitting the same bytes into lines
// with memchr and nothing else. The figures leave out TLS and the socket reads themselves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/sync/events.h"

namespace {

using namespace tavmin;

constexpr char kEpoch[] = "01890a5d-ac96-7000-8000-000000000004";

std::string KeepAlives() {
  std::string body;
  while (body.size() < (1 << 20)) body += ": keep-alive\n\n";
  return body;
}

std::string Events(int n) {
  std::string body;
  for (int i = 0; i < n; ++i) {
    body += "event: changed\ndata: {\"protocol_version\":\"1.0\",\"controller_epoch\":\"";
    body += kEpoch;
    body += "\",\"kind\":\"state\",\"state_revision\":" + std::to_string(i + 1) + "}\n\n";
  }
  return body;
}

core::ByteSource Source(const std::string& body, size_t& offset) {
  return [&body, &offset](char* buf, size_t n) -> base::Result<size_t> {
    const size_t take = std::min({n, size_t{16384}, body.size() - offset});
    std::memcpy(buf, body.data() + offset, take);
    offset += take;
    return take;
  };
}

void BM_ReadEventsKeepAlive(benchmark::State& state) {
  const std::string body = KeepAlives();
  int64_t lines = 0;
  for (auto _ : state) {
    size_t offset = 0;
    base::Error err = core::ReadEvents(Source(body, offset), kEpoch, [&] { ++lines; }, {});
    if (err.Message() != "event stream ended") std::abort();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  benchmark::DoNotOptimize(lines);
}
BENCHMARK(BM_ReadEventsKeepAlive)->Unit(benchmark::kMicrosecond);

void BM_ReadEventsChanged(benchmark::State& state) {
  constexpr int kEvents = 1000;
  const std::string body = Events(kEvents);
  int64_t hints = 0;
  for (auto _ : state) {
    size_t offset = 0;
    base::Error err = core::ReadEvents(Source(body, offset), kEpoch, {}, [&](const wire::AgentEvent&) { ++hints; });
    if (err.Message() != "event stream ended") std::abort();
  }
  if (hints != state.iterations() * kEvents) std::abort();
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ReadEventsChanged)->Unit(benchmark::kMicrosecond);

// The floor: the same keep-alive bytes split into lines, nothing else.
void BM_MemchrLines(benchmark::State& state) {
  const std::string body = KeepAlives();
  for (auto _ : state) {
    size_t lines = 0;
    const char* p = body.data();
    const char* end = p + body.size();
    while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
      ++lines;
      p = lf + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_MemchrLines)->Unit(benchmark::kMicrosecond);

}  // namespace
