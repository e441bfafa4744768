// `tavmin service status` as an administrator runs it, from exec to exit: the program's whole
// start, the command (the launchd job printed through one launchctl child, the installed
// definition read and compared with the built-in bytes, the command-line link examined), its result
// written to a pipe that is read to its end, and the exit reaped. launchctl is the stand-in tool of
// this build, with the daemon's job loaded in its state.
//
// Beside it: the same launchctl "print" alone, which the command waits for, and `tavmin version`,
// the floor of any invocation of this program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/child_run.h"
#include "macos/launchd.h"
#include "sim/simtool.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace {

using namespace tavmin;

constexpr const char* kExe = "/opt/tavmin/tavmind";

struct Rig {
  testing::FakeRoot root;
  std::string exe = root.Path(kExe);
  std::string launchctl = root.Path(macos::kLaunchctlPath);
  std::string calls = sim::simtool::TraceDir(root.path(), "launchctl") + "/calls.jsonl";

  Rig() {
    root.Install(TAVMIND, kExe, 0755);
    root.InstallTool("launchctl");
    root.SetToolState("launchctl", R"({"jobs":{"system/com.quorvane.tavmind":{"state":"running"}}})");
    const std::string definition = root.Path(macos::kDaemonDefinitionPath);
    std::filesystem::create_directories(std::filesystem::path(definition).parent_path());
    testing::WriteFileOrDie(definition, std::string(macos::DaemonDefinition()));
    ::chmod(definition.c_str(), 0644);
  }

  // One run of path with args; the bytes of standard output, or -1 when it did not exit 0. The
  // child's user and system time are added to *cpu_us.
  int64_t RunOnce(const std::string& path, std::vector<std::string> args, double* cpu_us) const {
    const bench::ChildRun run =
        bench::RunChild(path, std::move(args), {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"}, cpu_us);
    return run.exit_code == 0 ? run.out_bytes : -1;
  }

  // The stand-in tool appends each call to its record; emptied outside the timing so that every
  // iteration finds the same files.
  void Reset(benchmark::State& state) const {
    state.PauseTiming();
    ::truncate(calls.c_str(), 0);
    state.ResumeTiming();
  }
};

using bench::NeedsRoot;
using bench::ReportChildCPU;
constexpr const char* kNeedsRoot = "needs root: the fake root and its launchd folders are root's";

void BM_ServiceStatus(benchmark::State& state) {
  if (!NeedsRoot(state, kNeedsRoot)) return;
  Rig rig;
  const std::string want = "Service com.quorvane.tavmind: loaded yes, definition current yes\nCLI link: skipped\n";
  double cpu_us = 0;
  for (auto _ : state) {
    rig.Reset(state);
    if (rig.RunOnce(rig.exe, {"tavmin", "service", "status"}, &cpu_us) != static_cast<int64_t>(want.size())) {
      state.SkipWithError("service status failed");
    }
  }
  ReportChildCPU(state, cpu_us);
}

void BM_LaunchctlPrint(benchmark::State& state) {
  if (!NeedsRoot(state, kNeedsRoot)) return;
  Rig rig;
  double cpu_us = 0;
  for (auto _ : state) {
    rig.Reset(state);
    if (rig.RunOnce(rig.launchctl, {"launchctl", "print", "system/com.quorvane.tavmind"}, &cpu_us) <= 0) {
      state.SkipWithError("launchctl print failed");
    }
  }
  ReportChildCPU(state, cpu_us);
}

void BM_Version(benchmark::State& state) {
  if (!NeedsRoot(state, kNeedsRoot)) return;
  Rig rig;
  double cpu_us = 0;
  for (auto _ : state) {
    if (rig.RunOnce(rig.exe, {"tavmin", "version"}, &cpu_us) <= 0) state.SkipWithError("version failed");
  }
  ReportChildCPU(state, cpu_us);
}

BENCHMARK(BM_ServiceStatus)->UseRealTime()->Iterations(100)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchctlPrint)->UseRealTime()->Iterations(100)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Version)->UseRealTime()->Iterations(100)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace
