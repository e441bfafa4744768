// A 100 MiB package downloaded from the loopback test origin, hashed and written as it arrives
// (update::Download: TLS, the size bound, SHA-256, the write, the final flush and rename), with
// the process's resident memory before and after. Beside it the floors of that path: plain
// libcurl receiving the same answer and dropping it, and SHA-256 of the same bytes in memory.
// The origin runs in this process on its own threads and sends the body in 1 MiB chunks.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "base/bytes.h"
#include "testing/controller/controller.h"
#include "testing/pki/test_pki.h"
#include "update/fetch.h"

namespace {

using namespace tavmin;

constexpr size_t kSize = size_t{100} << 20;
constexpr size_t kChunk = size_t{1} << 20;
constexpr const char* kPath = "/desktop/2026.12.3/tavmin-2026.12.3.pkg";

struct World {
  testing::TestPki pki;
  testing::TestController controller{pki};
  std::shared_ptr<const std::string> body;
  std::string digest;

  World() {
    auto bytes = std::make_shared<std::string>(kSize, '\0');
    std::mt19937_64 rng(61);
    for (size_t i = 0; i + 8 <= kSize; i += 8) {
      const uint64_t v = rng();
      std::memcpy(bytes->data() + i, &v, 8);
    }
    body = bytes;
    digest = base::Sha256Hex(*body);
    if (controller.Start()) std::abort();
    controller.Route("GET", kPath, [b = body](const testing::RecordedRequest&) {
      auto offset = std::make_shared<size_t>(0);
      return testing::Action::Live(200, "application/octet-stream", [b, offset](std::string& out) {
        if (*offset >= b->size()) return false;
        const size_t n = std::min(kChunk, b->size() - *offset);
        out.assign(b->data() + *offset, n);
        *offset += n;
        return true;
      });
    });
  }
  std::string url() const { return controller.origin() + kPath; }
};

World& TheWorld() {
  static World* w = new World();
  return *w;
}

int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

// A fresh directory under parent, removed afterwards.
struct Dir {
  std::string path;
  explicit Dir(const std::string& parent) {
    std::string tmpl = parent + "/tavmin-update-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

void Download(benchmark::State& state, const std::string& parent) {
  World& w = TheWorld();
  Dir dir(parent);
  const update::Client client(w.pki.server_ca_pem());
  const update::FileRecord file{"", w.url(), static_cast<int64_t>(kSize), w.digest};
  const base::Context bg;
  if (!update::Download(bg, client, dir.path, file).ok()) std::abort();  // warm: buffers and pools in place
  const int64_t before = ResidentBytes();
  for (auto _ : state) {
    auto path = update::Download(bg, client, dir.path, file);
    if (!path.ok()) state.SkipWithError(path.error().Message().c_str());
  }
  state.counters["rss_growth_KiB"] = static_cast<double>(ResidentBytes() - before) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

// The file on tmpfs: the flush costs nothing, so this is the pipeline itself.
void BM_DownloadToMemoryFileSystem(benchmark::State& state) { Download(state, "/dev/shm"); }
BENCHMARK(BM_DownloadToMemoryFileSystem)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The file on the disk of the working directory, flushed before it is renamed.
void BM_DownloadToDisk(benchmark::State& state) { Download(state, std::filesystem::current_path().string()); }
BENCHMARK(BM_DownloadToDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

size_t Drop(char*, size_t size, size_t n, void*) { return size * n; }

void BM_PlainLibcurlDropping(benchmark::State& state) {
  World& w = TheWorld();
  const std::string ca = w.pki.server_ca_pem();
  const std::string url = w.url();
  for (auto _ : state) {
    CURL* e = curl_easy_init();
    curl_blob ca_blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca_blob);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Drop);
    if (curl_easy_perform(e) != CURLE_OK) state.SkipWithError("transfer failed");
    curl_easy_cleanup(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_PlainLibcurlDropping)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Sha256InMemory(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) {
    unsigned char out[32];
    unsigned int len = 0;
    EVP_Digest(w.body->data(), w.body->size(), out, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_Sha256InMemory)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
