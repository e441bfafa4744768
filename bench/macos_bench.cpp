// The privileged gate's cached path and an uncached signature verification, next to OpenSSL's raw
// SHA-256 over the same number of bytes in memory; the peer check of one socket connection and its
// parts; the publication of a website policy; the daemon's once-a-second graphical-session probe.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/console_users.h"
#include "macos/network_filter.h"
#include "macos/observer.h"
#include "macos/session_channel.h"
#include "macos/trust.h"
#include "sim/codesign.h"
#include "sim/console.h"
#include "sim/process.h"
#include "sim/subprocess.h"
#include "testing/fake_clock.h"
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
  const size_t size = static_cast<size_t>(state.range(0));
  std::string bytes(size, 'x');
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_RawSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(kBig);

constexpr size_t kPeerExecutable = 4 << 20;
// Processes on the machine while a connection is admitted: each one's descriptor table is searched
// for the peer's end.
constexpr size_t kMachineProcesses = 200;

size_t CountProcesses() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    n += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos ? 1 : 0;
  }
  return n;
}

// Sleeping processes that bring the machine to kMachineProcesses while they live.
class Crowd {
 public:
  Crowd() {
    for (size_t have = CountProcesses(); have < kMachineProcesses; ++have) {
      tavmin::sim::Command c;
      c.path = "/bin/sleep";
      c.args = {"3600"};
      auto p = tavmin::sim::Subprocess::Start(c);
      if (!p.ok()) break;
      sleepers_.push_back(std::move(*p));
    }
  }
  size_t processes() const { return CountProcesses(); }

 private:
  std::vector<tavmin::sim::Subprocess> sleepers_;  // killed and reaped when they go
};

// A peer connected from a 4 MiB signed executable (the test driver, padded) at the path its code is
// installed at, as the extension and the session agent connect: root's process, signed by the
// daemon's team with the hardened runtime.
class SignedPeer {
 public:
  SignedPeer(const std::string& identifier, std::string_view installed, size_t size = kPeerExecutable) {
    signer_.InstallAnchor(root_);
    tavmin::testing::InstallProduct(root_, signer_, TAVMIN_TESTDRIVER, TAVMIN_TESTDRIVER);
    own_ = *codesign::StaticCodeForPath(root_.Path(macos::kInstalledDaemon));
    program_ = root_.Path(installed);
    std::ifstream in(TAVMIN_TESTDRIVER, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < size) bytes.resize(size, '\0');
    tavmin::testing::TempDir padded;
    tavmin::testing::WriteFileOrDie(padded.Join("peer"), bytes);
    root_.Install(padded.Join("peer"), installed, 0755);
    signer_.Sign(program_, identifier, std::string(macos::kTeamIdentifier));

    const std::string path = root_.Path("/private/tmp/peer.sock");
    listener_ = tavmin::base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct ::sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ::bind(listener_.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr);
    ::listen(listener_.get(), 1);
    tavmin::sim::Command c;
    c.path = program_;
    c.args = {"connect", path};
    auto p = tavmin::sim::Subprocess::Start(c);
    if (p.ok()) child_.emplace(std::move(*p));
    conn_ = tavmin::base::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  ~SignedPeer() {
    conn_.reset();
    if (child_) (void)child_->Wait({});
  }
  int connection() const { return conn_.get(); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const codesign::StaticCode& own() const { return own_; }
  codesign::StaticCode code() const { return {program_, ""}; }

 private:
  tavmin::testing::FakeRoot root_;
  tavmin::testing::Signer signer_;
  codesign::StaticCode own_;
  std::string program_;
  tavmin::base::UniqueFd listener_, conn_;
  std::optional<tavmin::sim::Subprocess> child_;
};

// Everything the policy server asks of a connection before it reads a byte, with the peer's
// signature verdict kept from the first iteration on.
void BM_NetworkPeerCheck(benchmark::State& state) {
  Crowd crowd;
  SignedPeer peer{std::string(macos::kNetworkExtensionIdentifier), tavmin::sim::kNetworkExtensionExecutable};
  for (auto _ : state) {
    if (macos::tavmin_network_peer(peer.connection(), macos::kNetworkExtensionIdentifier, true, &peer.own()) != 1) {
      state.SkipWithError("the peer was not trusted");
    }
  }
  state.SetLabel(std::to_string(crowd.processes()) + " processes");
}
BENCHMARK(BM_NetworkPeerCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SessionPeerCheck(benchmark::State& state) {
  Crowd crowd;
  SignedPeer peer{std::string(macos::kApplicationIdentifier), macos::kInstalledHelper};
  for (auto _ : state) {
    if (macos::tavmin_session_peer_trusted(peer.connection(), 0, &peer.own()) != 1) {
      state.SkipWithError("the peer was not trusted");
    }
  }
  state.SetLabel(std::to_string(crowd.processes()) + " processes");
}
BENCHMARK(BM_SessionPeerCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Of the check, the search of every process's descriptors for the peer's end.
void BM_PeerEndHolders(benchmark::State& state) {
  Crowd crowd;
  SignedPeer peer{std::string(macos::kApplicationIdentifier), macos::kInstalledHelper};
  for (auto _ : state) {
    auto holders = tavmin::sim::PeerEndHolders(peer.connection());
    if (!holders.ok() || holders->size() != 1) state.SkipWithError("holders");
  }
  state.SetLabel(std::to_string(crowd.processes()) + " processes");
}
BENCHMARK(BM_PeerEndHolders)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Of the check, the peer's mappings read and their files judged.
void BM_RunsOnlyOwnCode(benchmark::State& state) {
  SignedPeer peer{std::string(macos::kApplicationIdentifier), macos::kInstalledHelper};
  struct ::stat st {};
  ::stat(("/proc/" + std::to_string(peer.pid()) + "/exe").c_str(), &st);
  for (auto _ : state) {
    if (tavmin::sim::RunsOnlyOwnCode(peer.pid(), st.st_dev, st.st_ino)) state.SkipWithError("foreign code");
  }
}
BENCHMARK(BM_RunsOnlyOwnCode)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What a verdict that is not kept costs: the strict validation of the peer's executable against
// its requirement.
void BM_PeerCodeValidity(benchmark::State& state) {
  SignedPeer peer{std::string(macos::kNetworkExtensionIdentifier), tavmin::sim::kNetworkExtensionExecutable,
                  static_cast<size_t>(state.range(0))};
  const auto requirement = *codesign::CompileRequirement(macos::RequirementFor(macos::kNetworkExtensionIdentifier));
  const codesign::StaticCode code = peer.code();
  for (auto _ : state) {
    if (codesign::CheckValidity(code, &requirement)) state.SkipWithError("invalid");
  }
}
// 0: the driver as built, unpadded, for the part that does not grow with the executable.
BENCHMARK(BM_PeerCodeValidity)->Unit(benchmark::kMicrosecond)->UseRealTime()->Arg(kPeerExecutable)->Arg(0);

BENCHMARK(BM_RawSha256)->Name("BM_RawSha256/4MiB")->Unit(benchmark::kMicrosecond)->UseRealTime()->Arg(kPeerExecutable);

// A server without a socket on a clock that stands still: once switched on, a publication is the
// record's fingerprint and the comparison under the lock (and a flush request when it changed).
struct Publisher {
  tavmin::testing::FakeClock clock;
  std::shared_ptr<macos::NetworkFilter> filter;
  const macos::NetworkAccount account{"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3", 501, "robin"};

  Publisher() {
    filter = *macos::openNetworkFilter(macos::NetworkFilter::Options{
        .configure = [](const tavmin::base::Context&, bool) { return tavmin::base::Error(); },
        .changed = [] {},
        .logger = tavmin::logfmt::Logger(
            tavmin::logfmt::Handler([](std::string_view) { return tavmin::base::Error(); }, tavmin::logfmt::Level::kWarn)),
        .clock = &clock,
        .flush = [](const tavmin::base::Context&) { return tavmin::base::Error(); },
        .own_code = std::nullopt,
        .listen = false});
  }
  ~Publisher() { filter->Close(); }
};

std::vector<std::string> Domains(size_t n, const std::string& suffix) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("*.blocked-site-" + std::to_string(i) + suffix);
  return out;
}

void BM_PublishSame(benchmark::State& state) {
  Publisher p;
  const auto domains = Domains(static_cast<size_t>(state.range(0)), ".example.com");
  const std::vector<std::string> categories{"gambling", "adult"};
  (void)p.filter->Publish({}, p.account, domains, categories);
  for (auto _ : state) {
    if (p.filter->Publish({}, p.account, domains, categories)) state.SkipWithError("publish");
  }
}
BENCHMARK(BM_PublishSame)->Arg(128);

void BM_PublishChanged(benchmark::State& state) {
  Publisher p;
  const auto a = Domains(static_cast<size_t>(state.range(0)), ".example.com");
  const auto b = Domains(static_cast<size_t>(state.range(0)), ".example.org");
  const std::vector<std::string> categories{"gambling", "adult"};
  bool flip = false;
  for (auto _ : state) {
    if (p.filter->Publish({}, p.account, flip ? a : b, categories)) state.SkipWithError("publish");
    flip = !flip;
  }
}
BENCHMARK(BM_PublishChanged)->Arg(128);

// The floor under a publication: OpenSSL's SHA-256 of the same record bytes.
void BM_PolicyDigestOnly(benchmark::State& state) {
  const macos::networkPolicy policy{{"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3", 501, "robin"},
                                    Domains(static_cast<size_t>(state.range(0)), ".example.com"),
                                    {"adult", "gambling"},
                                    ""};
  const std::string bytes = *macos::encodePolicy(policy);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
}
BENCHMARK(BM_PolicyDigestOnly)->Arg(128);

}  // namespace

namespace {

// The daemon's once-a-second graphical-session probe of an account: the console list (unchanged
// since its last change settled) and whether one of the account's processes runs the screen
// sharing agent, with state.range(0) processes of the account running (none of them the agent).
void BM_GraphicalSessions(benchmark::State& state) {
  constexpr uint32_t kAccount = 4521;
  tavmin::testing::FakeRoot root;
  tavmin::testing::WriteFileOrDie(tavmin::sim::Path(tavmin::sim::console::kConsoleDir) + "/IOConsoleUsers.json",
                                  tavmin::bench::ConsoleUsersJSON(kAccount, kAccount + 1));
  std::vector<tavmin::sim::Subprocess> children;
  if (::geteuid() == 0) {
    for (int64_t i = 0; i < state.range(0); ++i) {
      tavmin::sim::Command c;
      c.path = "/bin/sleep";
      c.args = {"600"};
      c.uid = kAccount;
      c.gid = kAccount;
      auto child = tavmin::sim::Subprocess::Start(c);
      if (!child.ok()) {
        state.SkipWithError("start");
        return;
      }
      children.push_back(std::move(*child));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the list's last change settles
  if (!macos::GraphicalSessions(kAccount).ok()) state.SkipWithError("probe");
  for (auto _ : state) benchmark::DoNotOptimize(macos::GraphicalSessions(kAccount));
  state.counters["processes"] = static_cast<double>(tavmin::sim::PidsOfUid(kAccount)->size());
  for (auto& c : children) (void)c.Signal(SIGKILL);
  for (auto& c : children) (void)c.Wait(tavmin::base::Context::Background());
}
BENCHMARK(BM_GraphicalSessions)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(20);

}  // namespace
