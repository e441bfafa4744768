// Runs a built program once the way the command-line benchmarks time it: standard output on a pipe
// read to its end, standard error to /dev/null, the child reaped with wait4 so that its own CPU time
// (its reaped children included) can be reported beside the wall time.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavmin::bench {

struct ChildRun {
  int64_t out_bytes = 0;
  int exit_code = -1;  // -1: not started, or ended by a signal
};

// The child's user and system time are added to *cpu_us.
inline ChildRun RunChild(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
                         double* cpu_us) {
  ChildRun run;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(p[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) run.out_bytes += n;
  ::close(p[0]);
  if (spawned != 0) return run;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  *cpu_us += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

// The child's own time per run: Google Benchmark's CPU column counts this process only.
inline void ReportChildCPU(benchmark::State& state, double cpu_us) {
  state.counters["child_cpu_us"] = benchmark::Counter(cpu_us, benchmark::Counter::kAvgIterations);
}

inline bool NeedsRoot(benchmark::State& state, const char* why) {
  if (::geteuid() == 0) return true;
  state.SkipWithError(why);
  return false;
}

}  // namespace tavmin::bench
