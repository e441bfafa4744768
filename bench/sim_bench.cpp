// Starting and reaping a child through the one child runner, next to posix_spawn and waitpid; and
// the token of a Unix socket's peer, next to the bare SO_PEERCRED read it starts from; the search
// for the holders of a connection's peer end.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/process.h"
#include "sim/process_events.h"
#include "sim/subprocess.h"

extern char** environ;

namespace {

void RunChild(benchmark::State& state, const char* path) {
  tavmin::sim::Command c;
  c.path = path;
  for (auto _ : state) {
    auto out = tavmin::sim::Run({}, c);
    if (!out.ok() || !out->status.Success()) state.SkipWithError("child failed");
  }
}

void SpawnChild(benchmark::State& state, const char* path) {
  char* argv[] = {const_cast<char*>(path), nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), const_cast<char*>("LANG=C"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, envp) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

void BM_RunStaticChild(benchmark::State& state) { RunChild(state, TRIVIAL_CHILD); }
void BM_PosixSpawnStaticChild(benchmark::State& state) { SpawnChild(state, TRIVIAL_CHILD); }
void BM_RunBinTrue(benchmark::State& state) { RunChild(state, "/bin/true"); }
void BM_PosixSpawnBinTrue(benchmark::State& state) { SpawnChild(state, "/bin/true"); }
BENCHMARK(BM_RunStaticChild)->UseRealTime();
BENCHMARK(BM_PosixSpawnStaticChild)->UseRealTime();
BENCHMARK(BM_RunBinTrue)->UseRealTime();
BENCHMARK(BM_PosixSpawnBinTrue)->UseRealTime();

// A connection of this process to itself: the peer is alive for the whole run, so every iteration
// reads the same records.
struct Connection {
  int listener = -1, client = -1, server = -1;
  std::string path;
  Connection() {
    path = "/tmp/tvb." + std::to_string(getpid()) + ".sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener, 1);
    client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~Connection() {
    close(server);
    close(client);
    close(listener);
    unlink(path.c_str());
  }
};

void BM_PeerToken(benchmark::State& state) {
  Connection conn;
  for (auto _ : state) {
    auto token = tavmin::sim::PeerTokenOf(conn.server);
    if (!token.ok()) state.SkipWithError(token.error().Message().c_str());
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_PeerToken);

void BM_PeerCredOnly(benchmark::State& state) {
  Connection conn;
  for (auto _ : state) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    getsockopt(conn.server, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    benchmark::DoNotOptimize(cred);
  }
}
BENCHMARK(BM_PeerCredOnly);

// The search for the holders of a connection's peer end that the code check of a local peer makes:
// every process's descriptor table on the machine (as root), so the figure follows the machine's
// processes and descriptors, shown in the counters as read once before the run.
void BM_PeerEndHolders(benchmark::State& state) {
  Connection conn;
  for (auto _ : state) {
    auto holders = tavmin::sim::PeerEndHolders(conn.client);
    if (!holders.ok()) {
      state.SkipWithError(holders.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(holders);
  }
  long processes = 0, kernel = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ++processes;
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path() / "exe", ec).empty()) ++kernel;
  }
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["no_image"] = static_cast<double>(kernel);
}
BENCHMARK(BM_PeerEndHolders)->UseRealTime();

// The listing of an account's processes that the enforcement host asks for every second: a full
// listing of /proc (one status call per process of the machine), against the set kept from the
// kernel's process events, which reads only what happened since the last call (as root; without
// the connector the set lists /proc too, as the "watching" counter shows). The account is root's,
// so the listing is not empty; the machine's own starts and exits are the events read.
void BM_PidsOfUidListing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tavmin::sim::PidsOfUid(0));
}
BENCHMARK(BM_PidsOfUidListing);

void BM_PidsOfUidFromEvents(benchmark::State& state) {
  tavmin::sim::UidProcesses watched(0);
  benchmark::DoNotOptimize(watched.Pids());
  for (auto _ : state) benchmark::DoNotOptimize(watched.Pids());
  state.counters["watching"] = watched.Watching() ? 1 : 0;
}
BENCHMARK(BM_PidsOfUidFromEvents);

}  // namespace
