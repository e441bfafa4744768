// One parse of a flow's first bytes, warm (the same buffer every iteration, as at a held flow's
// re-delivery): a 517-byte ClientHello in one record, a 300-byte HTTP GET head and a 40-byte DNS
// query, each including the normalised name it answers; a 16 KiB ClientHello over five records
// (gathered into one buffer); the re-parse of a held flow that still needs its last bytes; and the
// DNS query through ldns's packet decode (the whole packet into its structures, then freed).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "extension/wire.h"
#include "testing/wire_builder.h"

#ifdef TAVMIN_BENCH_LDNS
#include <ldns/ldns.h>
#endif

namespace {

using tavmin::extension::Wire;
using namespace tavmin::testing::wire;

const Bytes& typicalHello() {
  static const Bytes b = records(ClientHello::typical("www.example.com").handshake());
  return b;
}

const Bytes& largeHello() {
  static const Bytes b = [] {
    ClientHello h = ClientHello::typical("www.example.com");
    h.pad_to = 16000;
    return records(h.handshake(), 4000);
  }();
  return b;
}

void run(benchmark::State& state, const Bytes& data, const Wire::Start& want) {
  if (Wire::start(data) != want) {
    state.SkipWithError("unexpected answer");
    return;
  }
  for (auto _ : state) {
    Wire::Start s = Wire::start(data);
    benchmark::DoNotOptimize(s);
  }
  state.counters["bytes"] = static_cast<double>(data.size());
}

void BM_StartTls517(benchmark::State& state) { run(state, typicalHello(), Wire::Start::tls("www.example.com")); }
BENCHMARK(BM_StartTls517);

void BM_StartHttpGet300(benchmark::State& state) {
  static const Bytes b = HttpHead::typical("www.example.com").bytes();
  run(state, b, Wire::Start::http("www.example.com"));
}
BENCHMARK(BM_StartHttpGet300);

void BM_StartTls16KiBFiveRecords(benchmark::State& state) {
  run(state, largeHello(), Wire::Start::tls("www.example.com"));
}
BENCHMARK(BM_StartTls16KiBFiveRecords);

// A held flow: the 16 KiB ClientHello without the last 100 bytes of its last record, answered
// more(...) at every re-delivery.
void BM_StartHeldTls16KiB(benchmark::State& state) {
  static const Bytes b = first(largeHello(), largeHello().size() - 100);
  run(state, b, Wire::Start::more(largeHello().size()));
}
BENCHMARK(BM_StartHeldTls16KiB);

// A held request head: the 300-byte GET before its empty line.
void BM_StartHeldHttpGet(benchmark::State& state) {
  static const Bytes b = [] {
    HttpHead h = HttpHead::typical("www.example.com");
    h.end = false;
    return h.bytes();
  }();
  run(state, b, Wire::Start::more(2 * b.size()));
}
BENCHMARK(BM_StartHeldHttpGet);

const Bytes& query40() {
  static const Bytes b = DnsQuery{}.bytes();
  return b;
}

void BM_Question40(benchmark::State& state) {
  const Bytes& b = query40();
  if (Wire::question(b) != Wire::Question{"static.cdn.example.com", 1}) {
    state.SkipWithError("unexpected answer");
    return;
  }
  for (auto _ : state) {
    auto q = Wire::question(b);
    benchmark::DoNotOptimize(q);
  }
  state.counters["bytes"] = static_cast<double>(b.size());
}
BENCHMARK(BM_Question40);

#ifdef TAVMIN_BENCH_LDNS
// ldns's decode of the same datagram, then the question's type and owner name read from it. The
// name stays in ldns's wire-form structure (no text made of it, no case folding).
void BM_LdnsWire2Pkt40(benchmark::State& state) {
  const Bytes& b = query40();
  for (auto _ : state) {
    ldns_pkt* pkt = nullptr;
    if (ldns_wire2pkt(&pkt, b.data(), b.size()) != LDNS_STATUS_OK) {
      state.SkipWithError("ldns refused the query");
      break;
    }
    const ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_question(pkt), 0);
    benchmark::DoNotOptimize(ldns_rr_get_type(rr));
    benchmark::DoNotOptimize(ldns_rr_owner(rr));
    ldns_pkt_free(pkt);
  }
  state.counters["bytes"] = static_cast<double>(b.size());
}
BENCHMARK(BM_LdnsWire2Pkt40);
#endif

}  // namespace
