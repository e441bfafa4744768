// A warm pooled Sync: 10 KB posted, a 10 KB SyncResponse answered, on one kept-alive TLS 1.3
// connection to the loopback test controller, with the contract check of the answer and its
// re-encoding. Beside it, plain libcurl posting the same bytes on a kept connection with no
// checks: the floor that our transport adds its work to. The controller runs in this process on
// its own threads, so its parsing and writing are part of both figures.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/engine/capsule.h"
#include "core/sync/transport.h"
#include "testing/controller/controller.h"
#include "testing/pki/test_pki.h"

namespace {

using namespace tavmin;

std::string Answer10K() {
  std::ifstream in(std::string(TAVMIN_BENCH_SOURCE_DIR) + "/src/wire/testdata/sync_response_full.json");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Padding after the value keeps the document valid at the size under test.
  if (body.size() < 10240) body.append(10240 - body.size(), ' ');
  return body;
}

struct World {
  testing::TestPki pki;
  testing::TestController controller{pki};
  core::Capsule capsule;
  std::string request = std::string(10240, ' ');

  World() {
    request.front() = '{';
    request.back() = '}';
    if (controller.Start()) std::abort();
    const std::string answer = Answer10K();
    controller.Route("POST", "/agent/sync",
                     [answer](const testing::RecordedRequest&) { return testing::Action::Json(200, answer); });
    auto now = base::SystemClock().Now();
    auto cred = pki.ReadyCredential(now.Add(-std::chrono::hours(1)), now.Add(std::chrono::hours(24)));
    capsule.origin = controller.origin();
    capsule.server_ca_pem = pki.server_ca_pem();
    capsule.key_pem = cred.key_pem;
    capsule.certificate_chain_pem = cred.chain_pem;
  }
};

void BM_PooledSync(benchmark::State& state) {
  World w;
  core::transportCache cache;
  auto http = cache.get(w.capsule);
  if (!http.ok()) std::abort();
  const base::Context bg;
  if (!http->Sync(bg, w.request).ok()) std::abort();  // warm: connection and TLS session up
  for (auto _ : state) {
    auto r = http->Sync(bg, w.request);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  if (w.controller.tcp_connections() != 1) state.SkipWithError("connection not reused");
}
BENCHMARK(BM_PooledSync)->Unit(benchmark::kMicrosecond);

size_t Sink(char*, size_t size, size_t n, void*) { return size * n; }

void BM_PlainLibcurl(benchmark::State& state) {
  World w;
  const std::string ca = w.pki.server_ca_pem();
  CURL* e = curl_easy_init();
  curl_blob ca_blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
  curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca_blob);
  std::string url = w.controller.origin() + "/agent/sync";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, w.request.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(w.request.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Sink);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(e);
  for (auto _ : state) {
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("transfer failed");
  }
  curl_easy_cleanup(e);
}
BENCHMARK(BM_PlainLibcurl)->Unit(benchmark::kMicrosecond);

}  // namespace
