// The flow hook on real traffic, as root in a network namespace of this process's own (its main
// thread enters one at the first benchmark; the threads started later share it), over loopback:
// - a 100 MB transfer on a new connection, its client a socket of uid 4501, without the hook and
//   with it (every packet of the inspected flow through the queue, the harness and the provider);
// - the round trip of 64 bytes each way on a connection kept open, without and with the hook;
// - connections per second without and with the hook: connect, a 100-byte request, a 2-byte
//   answer, the server closing first.
// The provider inspects every TCP flow as the filter does under a policy, minus the name
// judgement (measured by bench_filter_flow): filter-data both ways, then every chunk passed with
// 65,536 more peeked. Rows without the hook run before the hook is installed. Skipped (with the
// reason) when not root or when the hook cannot be set up.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "sim/ne/flowhook.h"
#include "sim/ne/harness.h"

namespace {

namespace ne = tavmin::sim::ne;
using tavmin::base::UniqueFd;

constexpr uid_t kAccount = 4501;
constexpr uint16_t kQueue = 4343;
constexpr size_t kTransfer = 100u << 20;

class Inspecting final : public ne::FilterDataProvider {
 public:
  using FilterDataProvider::FilterDataProvider;
  void startFilter(ne::ErrorCompletion done) override { done(std::nullopt); }
  void stopFilter(ne::StopReason, std::function<void()> done) override { done(); }
  ne::NewFlowVerdict handleNewFlow(const ne::FlowRef& flow) override {
    ++flows;
    const ne::SocketFlow* s = flow->socketFlow();
    if (s == nullptr || s->socketProtocol != 6) return ne::NewFlowVerdict::allow();
    return ne::NewFlowVerdict::filterData(true, 65536, true, 16384);
  }
  ne::DataVerdict handleInboundDataFromFlow(const ne::FlowRef&, uint64_t, std::span<const uint8_t> b) override {
    return ne::DataVerdict::passPeek(b.size(), 65536);
  }
  ne::DataVerdict handleOutboundDataFromFlow(const ne::FlowRef&, uint64_t, std::span<const uint8_t> b) override {
    return ne::DataVerdict::passPeek(b.size(), 65536);
  }
  ne::DataVerdict handleInboundDataCompleteForFlow(const ne::FlowRef&) override { return ne::DataVerdict::allow(); }
  ne::DataVerdict handleOutboundDataCompleteForFlow(const ne::FlowRef&) override { return ne::DataVerdict::allow(); }
  static inline std::atomic<uint64_t> flows{0};
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket of the account: its owner is the creating thread's file-system uid.
UniqueFd AccountSocket() {
  ::syscall(SYS_setfsuid, kAccount);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::syscall(SYS_setfsuid, 0);
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool Connect(int fd, uint16_t port) {
  const sockaddr_in a = Loopback(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool ReadExactly(int fd, char* buf, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, buf, n, 0);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A server thread per mode: sink (reads to the end, then answers one byte), echo (64 bytes back
// for every 64), answer (reads 100 bytes, answers 2, closes).
class Server {
 public:
  enum class Mode { kSink, kEcho, kAnswer };
  Server(uint16_t port, Mode mode) : mode_(mode) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    (void)::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = Loopback(port);
    ok_ = ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(listener_.get(), 1024) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  void run() {
    std::vector<char> buf(1 << 16);
    for (;;) {
      UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.get() < 0) return;
      const int one = 1;
      (void)::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      switch (mode_) {
        case Mode::kSink: {
          size_t got = 0;
          for (ssize_t n; got < kTransfer && (n = ::recv(c.get(), buf.data(), buf.size(), 0)) > 0;) {
            got += static_cast<size_t>(n);
          }
          (void)WriteAll(c.get(), "k", 1);
          break;
        }
        case Mode::kEcho:
          while (ReadExactly(c.get(), buf.data(), 64) && WriteAll(c.get(), buf.data(), 64)) {
          }
          break;
        case Mode::kAnswer:
          if (ReadExactly(c.get(), buf.data(), 100)) (void)WriteAll(c.get(), "ok", 2);
          break;
      }
    }
  }

  Mode mode_;
  UniqueFd listener_;
  bool ok_ = false;
  std::thread thread_;
};

// The namespace, entered once; the hook, installed once and kept to the end.
struct World {
  std::string failure;
  std::unique_ptr<ne::FilterHarness> harness;
  std::jthread hook;
  bool hooked = false;

  World() {
    if (::geteuid() != 0) {
      failure = "needs root";
      return;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, "lo", 3);
    if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) failure = "no loopback";
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) failure = "loopback stays down";
  }

  // The hook's first flow shows it reads the queue.
  bool install() {
    if (hooked) return true;
    if (!failure.empty()) return false;
    ne::FilterHarness::Options options;
    options.record = false;
    options.eager = true;
    harness = std::make_unique<ne::FilterHarness>(
        [](const ne::Environment& env) { return std::make_shared<Inspecting>(env); }, std::move(options));
    harness->start();
    ne::FilterHarness* h = harness.get();
    hook = std::jthread([h](std::stop_token stop) { ne::NetfilterFlowHook({kQueue})(*h, stop); });
    Server probe(9000, Server::Mode::kAnswer);
    for (int i = 0; i < 100 && Inspecting::flows == 0; ++i) {
      UniqueFd c = AccountSocket();
      if (Connect(c.get(), 9000)) (void)WriteAll(c.get(), std::string(100, 'x').data(), 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (Inspecting::flows == 0) {
      failure = "the hook did not come up (see its line on standard error)";
      return false;
    }
    hooked = true;
    return true;
  }
};

World& TheWorld() {
  static World w;
  return w;
}

bool Ready(benchmark::State& state, bool hook) {
  World& w = TheWorld();
  if (!w.failure.empty() || (hook && !w.install())) {
    state.SkipWithError(w.failure.c_str());
    return false;
  }
  return true;
}

void BM_Transfer100MB(benchmark::State& state) {
  const bool hook = state.range(0) != 0;
  if (!Ready(state, hook)) return;
  Server server(hook ? 9101 : 9100, Server::Mode::kSink);
  const std::vector<char> chunk(1 << 16, 'x');
  for (auto _ : state) {
    UniqueFd c = AccountSocket();
    if (!Connect(c.get(), hook ? 9101 : 9100)) {
      state.SkipWithError("connect");
      return;
    }
    for (size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
      if (!WriteAll(c.get(), chunk.data(), chunk.size())) {
        state.SkipWithError("send");
        return;
      }
    }
    char k;
    if (!ReadExactly(c.get(), &k, 1)) {
      state.SkipWithError("answer");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

void BM_RoundTrip64(benchmark::State& state) {
  const bool hook = state.range(0) != 0;
  if (!Ready(state, hook)) return;
  Server server(hook ? 9201 : 9200, Server::Mode::kEcho);
  UniqueFd c = AccountSocket();
  if (!Connect(c.get(), hook ? 9201 : 9200)) {
    state.SkipWithError("connect");
    return;
  }
  char buf[64] = {};
  for (auto _ : state) {
    if (!WriteAll(c.get(), buf, 64) || !ReadExactly(c.get(), buf, 64)) {
      state.SkipWithError("round trip");
      return;
    }
  }
}

void BM_Connection(benchmark::State& state) {
  const bool hook = state.range(0) != 0;
  if (!Ready(state, hook)) return;
  Server server(hook ? 9301 : 9300, Server::Mode::kAnswer);
  const std::string request(100, 'r');
  for (auto _ : state) {
    UniqueFd c = AccountSocket();
    char answer[2];
    if (!Connect(c.get(), hook ? 9301 : 9300) || !WriteAll(c.get(), request.data(), request.size()) ||
        !ReadExactly(c.get(), answer, 2)) {
      state.SkipWithError("connection");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Every row without the hook first: once installed, it stays.
BENCHMARK(BM_Transfer100MB)->ArgName("hook")->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip64)->ArgName("hook")->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Connection)->ArgName("hook")->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transfer100MB)->ArgName("hook")->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip64)->ArgName("hook")->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Connection)->ArgName("hook")->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
