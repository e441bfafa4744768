// The installed daemon idle without state: what it costs to keep running with nothing set up.
//
// The built tavmind and the desktop application are copied and signed into a fake root as the
// installed product, and the daemon is started as launchd starts it (one argument, "tavmind"). Once
// its status socket answers "pairing_status" with {"needs_setup":true} (the engine task has ended
// and only the status socket serves), the program waits a settling period, then reads the
// process's CPU time (every thread, user and system) and resident memory over the measuring
// window, sends SIGTERM and times the stop.
//
//   bench_daemon_idle [SECONDS]     (as root; 60 s by default)
//
// Not a Google Benchmark: the figure is a rate over wall time, not the cost of an operation.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "localcontrol/client.h"
#include "localcontrol/endpoint.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/signer.h"

namespace {

using namespace tavmin;
using Clock = std::chrono::steady_clock;

// The time every live thread has run on a CPU, in nanoseconds (the first field of each thread's
// schedstat: exact, where utime and stime count whole clock ticks). A thread that ended within the
// window is left out; none does while the daemon is idle.
long long CpuNanoseconds(pid_t pid) {
  long long total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream in(task.path() / "schedstat");
    long long ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// A "Name: value kB" line of /proc/PID/status, in KiB; for Threads the count.
long long Status(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
  }
  return -1;
}

std::string PairingStatus(const std::string& state) {
  auto request = localcontrol::newRequest("pairing_status");
  if (!request.ok()) return {};
  auto response = localcontrol::exchange(base::Context::Background(), *request, [&](const base::Context& ctx) {
    return localcontrol::dialStatus(ctx, state);
  });
  return response.ok() ? response->status + " " + response->data.text : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_daemon_idle: run as root (the daemon's sockets and gates are root's)\n");
    return 2;
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  testing::FakeRoot root;
  testing::Signer signer;
  signer.InstallAnchor(root);
  testing::InstallProduct(root, signer, TAVMIND, TAVMIN_APP);
  const std::string state = root.Path("/Library/Application Support/Quorvane/Tavmin");

  sim::Command command;
  command.path = root.Path(sim::kInstalledDaemon);
  command.argv0 = "tavmind";
  command.fds[1] = sim::Descriptor::Null();
  command.on_deadline = sim::DeadlineAction::kTerminate;
  auto daemon = sim::Subprocess::Start(command);
  if (!daemon.ok()) {
    std::fprintf(stderr, "start: %s\n", daemon.error().Message().c_str());
    return 1;
  }
  const pid_t pid = daemon->pid();
  const auto started = Clock::now();
  while (PairingStatus(state) != R"(completed {"needs_setup":true})") {
    if (Clock::now() - started > std::chrono::seconds(60)) {
      std::fprintf(stderr, "the daemon never became idle\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // settling: the answers above cost CPU too

  const long long cpu0 = CpuNanoseconds(pid);
  const auto t0 = Clock::now();
  long long rss_max = 0;
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_max = std::max(rss_max, Status(pid, "VmRSS"));
  }
  const long long cpu1 = CpuNanoseconds(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = static_cast<double>(cpu1 - cpu0) / 1e9;

  std::printf("idle after start        %.1f ms\n", ready_ms);
  std::printf("cpu until idle          %.3f ms (start, trust checks, the answers that found it idle)\n",
              static_cast<double>(cpu0) / 1e6);
  std::printf("window                  %.1f s\n", wall);
  std::printf("cpu                     %.6f s (%.5f %% of one core)\n", cpu, 100.0 * cpu / wall);
  std::printf("rss                     %lld KiB now (%lld anonymous, %lld file-backed), %lld KiB max sampled, "
              "%lld KiB peak\n",
              Status(pid, "VmRSS"), Status(pid, "RssAnon"), Status(pid, "RssFile"), rss_max, Status(pid, "VmHWM"));
  std::printf("threads                 %lld\n", Status(pid, "Threads"));

  const auto stopping = Clock::now();
  (void)daemon->Signal(SIGTERM);
  auto outcome = daemon->Wait(base::Context::Background());
  const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - stopping).count();
  std::printf("SIGTERM to exit         %.1f ms, exit %d\n", stop_ms,
              outcome.ok() ? outcome->status.value : -1);
  return 0;
}
