// A "status" exchange as the command-line tool makes it: CallStatus finds the state directory's
// status socket (a stat and a SHA-256 of the path), makes a request id from the random source,
// connects, checks the server's uid, writes the request and reads the reply; the server accepts,
// starts the connection's task, reads the peer's uid, reads and checks the request, calls the
// handler (a fixed status summary of 1 KB, as the engine's is) and writes the reply. The client
// runs as root, so the user database is not read for its administrator test. "bare round trip" is
// the kernel's floor beside it: connect, one line out, one line back on a server that answers
// inline, without a thread, a peer check or JSON.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "localcontrol/client.h"
#include "localcontrol/server.h"
#include "testing/fake_root.h"

namespace {

using namespace tavmin;
namespace lc = tavmin::localcontrol;

constexpr std::string_view kSummary =
    R"({"protocol_version":"1.0","enrolled":true,"account_id":"0b8f6c1e-5a43-4d2b-9a77-3c1f2e8d4b60",)"
    R"("applied_revision":"rev-000000000000000000000000000042","failed_revision":"","failure_code":"",)"
    R"("recovery_code":"","native_enforcement":"verified","native_code":"","native_as_of":"2026-01-05T09:00:30Z",)"
    R"("removed_at":null,"native":{"enforcement":"verified","websites":"active","applications":"active",)"
    R"("session":{"login":"tvmtest1","uid":4501,"console":true,"locked":false}},)"
    R"("update":{"state":"idle","version":"","code":"","checked_at":"2026-01-05T08:00:00Z","started_at":null},)"
    R"("session":{"remaining_ms":3540000,"used_ms":1860000,"allowance_ms":5400000,"state":"allowed",)"
    R"("warning_minutes":[15,5,1],"downtime":[{"from":"21:00","to":"07:00","days":["mon","tue","wed","thu","fri"]}],)"
    R"("protection_off_until":null,"lease":{"granted_ms":0,"expires_at":null},)"
    R"("detections":[],"pending_requests":0,"day":"2026-01-05","zone":"Europe/Berlin"}})";

struct Daemon {
  testing::FakeRoot root;
  std::string state;
  std::unique_ptr<lc::Server> server;
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread runner;

  Daemon() {
    state = root.Path("/Library/Application Support/Quorvane/Tavmin");
    std::filesystem::create_directories(state);
    ::chmod(state.c_str(), 0700);
    auto s = lc::NewStatusServer(state, [](const base::Context&, const lc::Actor&, const lc::Request&) {
      lc::Response r;
      r.status = lc::kCompleted;
      r.data.text = std::string(kSummary);
      return r;
    });
    if (!s.ok()) return;
    server = std::move(*s);
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    runner = std::jthread([this] { static_cast<void>(server->Run(ctx)); });
  }
  ~Daemon() {
    cancel();
    if (runner.joinable()) runner.join();
    if (server) server->Close();
  }
};

// Made by the first benchmark thread, kept for every run after it, removed at exit.
std::unique_ptr<Daemon> daemon_holder;
std::atomic<Daemon*> daemon_for_bench{nullptr};

void BM_StatusExchange(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: the status socket's folder is root's");
    return;
  }
  if (state.thread_index() == 0 && daemon_for_bench == nullptr) {
    daemon_holder = std::make_unique<Daemon>();
    daemon_for_bench = daemon_holder.get();
  }
  // Every thread waits for the daemon the first thread made.
  while (daemon_for_bench == nullptr) std::this_thread::yield();
  if (!daemon_for_bench.load()->server) {
    state.SkipWithError("the status socket could not be served");
    return;
  }
  int64_t failed = 0;
  for (auto _ : state) {
    auto r = lc::CallStatus({}, daemon_for_bench.load()->state);
    if (!r.ok()) ++failed;
    benchmark::DoNotOptimize(r);
  }
  // The share of exchanges that got no answer: with eight clients at once a client that asks again
  // the moment it has its answer can find all eight slots still taken and is closed.
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StatusExchange)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StatusExchange)->UseRealTime()->Threads(8)->Repetitions(5)->ReportAggregatesOnly(true);

// A plain listener that answers each connection inline with one fixed line.
struct BareServer {
  std::string path = "/run/tvmbench.sock";
  int listener = -1;
  std::atomic<bool> stop{false};
  std::jthread loop;
  BareServer() {
    ::unlink(path.c_str());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct ::sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ::bind(listener, reinterpret_cast<struct ::sockaddr*>(&addr), sizeof addr);
    ::listen(listener, SOMAXCONN);
    loop = std::jthread([this] {
      const std::string reply = std::string(kSummary) + "\n";
      char buf[4096];
      while (!stop) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (::read(c, buf, sizeof buf) > 0) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~BareServer() {
    stop = true;
    ::shutdown(listener, SHUT_RDWR);
    loop.join();
    ::close(listener);
    ::unlink(path.c_str());
  }
};

void BM_BareRoundTrip(benchmark::State& state) {
  BareServer server;
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, server.path.data(), server.path.size());
  const std::string line = R"({"version":"1.0","request_id":"00112233445566778899aabbccddeeff","operation":"status"})" "\n";
  char buf[4096];
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<struct ::sockaddr*>(&addr), sizeof addr);
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }
}
BENCHMARK(BM_BareRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
