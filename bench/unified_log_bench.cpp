// A daemon log line through the unified-log writer: the type test, the record (time, process, pid,
// type, the line escaped) and one O_APPEND write to the store. Beside it, spdlog's file sink
// writing and flushing the same line, and a bare write(2) of the record's bytes, the floor.
//
// The store is emptied every few thousand lines outside the timed part, so the file does not grow
// with the iteration count.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon/unified_log.h"
#include "sim/root.h"
#include "sim/ulog.h"

#ifdef TAVMIN_BENCH_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

// A warning of the engine as the daemon writes it.
constexpr std::string_view kLine =
    R"({"timestamp":"2026-12-16T19:42:07.123456789Z","level":"warn","message":"Native enforcement did not verify",)"
    R"("event":"session.enforcement","service":"tavmind","error_code":"native_denial_unverified",)"
    R"("account_id":"0190b2d4-5c1e-7a7e-9a52-3b1f0c6d8e21","attempt":3})"
    "\n";
constexpr int kEmptyEvery = 4096;

struct Root {
  Root() {
    char dir[] = "/var/tmp/tavmin-bench-XXXXXX";
    path = ::mkdtemp(dir);
    scope = std::make_unique<tavmin::sim::ScopedRoot>(path);
    store = tavmin::sim::Path(tavmin::sim::kUnifiedLog);
  }
  ~Root() {
    scope.reset();
    std::filesystem::remove_all(path);
  }
  std::string path, store;
  std::unique_ptr<tavmin::sim::ScopedRoot> scope;
};

void EmptyEvery(benchmark::State& state, int64_t i, const std::string& file) {
  if (i % kEmptyEvery != 0) return;
  state.PauseTiming();
  (void)::truncate(file.c_str(), 0);
  state.ResumeTiming();
}

void UnifiedLogLine(benchmark::State& state) {
  Root root;
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavmin::daemon::unifiedLog(kLine));
    EmptyEvery(state, ++i, root.store);
  }
}
BENCHMARK(UnifiedLogLine);

#ifdef TAVMIN_BENCH_SPDLOG
void SpdlogFileLine(benchmark::State& state) {
  Root root;
  const std::string file = root.path + "/spdlog.log";
  auto logger = spdlog::basic_logger_mt("bench", file);
  logger->set_pattern("%v");
  logger->flush_on(spdlog::level::trace);
  const std::string_view message = kLine.substr(0, kLine.size() - 1);
  int64_t i = 0;
  for (auto _ : state) {
    logger->warn(message);
    EmptyEvery(state, ++i, file);
  }
  spdlog::drop("bench");
}
BENCHMARK(SpdlogFileLine);
#endif

void BareAppend(benchmark::State& state) {
  Root root;
  const std::string file = root.path + "/bare.jsonl";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  tavmin::sim::LogRecord r;
  r.process = "tavmind";
  r.pid = 1234;
  r.line = std::string(kLine.substr(0, kLine.size() - 1));
  const std::string record = tavmin::sim::EncodeLogRecord(r) + "\n";
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
    EmptyEvery(state, ++i, file);
  }
  ::close(fd);
}
BENCHMARK(BareAppend);

}  // namespace
