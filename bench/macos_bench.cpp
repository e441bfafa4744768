// The privileged gate's cached path and an uncached signature verification, next to OpenSSL's raw
// SHA-256 over the same number of bytes in memory.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <random>
#include <string>

#include "macos/trust.h"
#include "sim/codesign.h"
#include "testing/fake_root.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace {

namespace macos = tavmin::macos;
namespace codesign = tavmin::sim::codesign;

constexpr size_t kBig = 64 << 20;

// A cache that holds a watch over the installed daemon and bundle of a root, as the gate's does
// after its first verification.
void BM_CachedSignatureCheck(benchmark::State& state) {
  tavmin::testing::FakeRoot root;
  tavmin::testing::Signer signer;
  tavmin::testing::InstallProduct(root, signer, "/proc/self/exe", "/proc/self/exe");
  const std::string core = root.Path(macos::kInstalledDaemon);
  const std::string bundle = root.Path(macos::kInstalledBundle);
  macos::signatureCache cache;
  int verifications = 0;
  auto verify = [&] {
    ++verifications;
    return tavmin::base::Error();
  };
  (void)cache.check(core, bundle, verify);
  for (auto _ : state) {
    auto err = cache.check(core, bundle, verify);
    benchmark::DoNotOptimize(err);
  }
  if (verifications != 1) state.SkipWithError("the verdict was not cached");
}
BENCHMARK(BM_CachedSignatureCheck);

// The other steps of the gate before the cache: the ids and the running executable.
void BM_GateSteps(benchmark::State& state) {
  for (auto _ : state) {
    bool installed = ::getuid() == 0 && ::geteuid() == 0 && macos::runningInstalledCore();
    benchmark::DoNotOptimize(installed);
  }
}
BENCHMARK(BM_GateSteps);

void BM_VerifyUncached(benchmark::State& state) {
  tavmin::testing::TempDir dir;
  const std::string path = dir.Join("big");
  std::string bytes(kBig, '\0');
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const uint64_t v = rng();
    bytes.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
  }
  tavmin::testing::WriteFileOrDie(path, bytes);
  codesign::SignOptions options;
  options.identifier = "com.example.big";
  if (codesign::Sign(path, options)) state.SkipWithError("sign");
  const codesign::StaticCode code{path, ""};
  for (auto _ : state) {
    auto err = codesign::CheckValidity(code, nullptr);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBig));
}
BENCHMARK(BM_VerifyUncached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSha256(benchmark::State& state) {
  std::string bytes(kBig, 'x');
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBig));
}
BENCHMARK(BM_RawSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
