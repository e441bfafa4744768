// `tavmin version` as a user or script runs it: exec of the real program, its whole start (the
// dynamic loader, static initialisers, the signal thread, the hook table, the settings check), the
// result written to a pipe that is read to its end, and the exit reaped. Next to it the same for
// /bin/true and for a static program that only exits, which bound what any program costs here.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Starts path with args, reads its standard output to the end and waits for it; the bytes read.
size_t RunOnce(benchmark::State& state, const char* path, const char* arg) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) state.SkipWithError("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>("tavmin"), const_cast<char*>(arg), nullptr};
  if (arg == nullptr) argv[1] = nullptr;
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin:/usr/sbin:/sbin"), const_cast<char*>("LANG=C"), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path, &actions, nullptr, argv, envp) != 0) state.SkipWithError("spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(p[1]);
  size_t total = 0;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) total += static_cast<size_t>(n);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("exit status");
  return total;
}

void BM_TavminVersion(benchmark::State& state) {
  for (auto _ : state) {
    if (RunOnce(state, TAVMIND, "version") != std::string("Tavmin 2026.12.1-beta.2\n").size()) {
      state.SkipWithError("unexpected output");
    }
  }
}

void BM_BinTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RunOnce(state, "/bin/true", nullptr));
}

void BM_StaticChild(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RunOnce(state, TRIVIAL_CHILD, nullptr));
}
BENCHMARK(BM_StaticChild)->UseRealTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_TavminVersion)->UseRealTime()->Iterations(200)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BinTrue)->UseRealTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
