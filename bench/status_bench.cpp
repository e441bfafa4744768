// `tavmin status` as an administrator runs it, from exec to exit: the program's whole start, the
// command, its result written to a pipe that is read to its end, and the exit reaped.
//
// "daemon answering": a local control server on the state directory's control socket answers a
// 1 KB status summary (the command runs as root, so the control socket is asked and answers).
// "direct read": no daemon; both sockets are missing, the pairing-status question finds no one,
// and the realistic enrolled record of bench/realistic_engine.h is read for its service work, then
// opened under the state lock, snapshotted and summarised. "version" is the same harness around
// `tavmin version`, the floor of any invocation of this program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agent/repository.h"
#include "bench/child_run.h"
#include "bench/realistic_engine.h"
#include "localcontrol/server.h"
#include "testing/fake_root.h"
#include "testing/sync_fixtures.h"

namespace {

using namespace tavmin;
namespace lc = tavmin::localcontrol;

constexpr std::string_view kSummary =
    R"({"protocol_version":"1.0","enrolled":true,"account_id":"0b8f6c1e-5a43-4d2b-9a77-3c1f2e8d4b60",)"
    R"("applied_revision":42,"failed_revision":0,"failure_code":null,"recovery_code":"",)"
    R"("native_enforcement":"verified","native_code":null,"native_as_of":"2026-01-05T09:00:30Z",)"
    R"("protection_off_until":"2026-01-05T17:05:00+01:00",)"
    R"("native":{"enforcement":"verified","websites":"active","applications":"active",)"
    R"("session":{"login":"tvmtest1","uid":4501,"console":true,"locked":false}},)"
    R"("update":{"state":"idle","version":"","code":"","checked_at":"2026-01-05T08:00:00Z","started_at":null},)"
    R"("session":{"remaining_ms":3540000,"used_ms":1860000,"allowance_ms":5400000,"state":"allowed",)"
    R"("warning_minutes":[15,5,1],"downtime":[{"from":"21:00","to":"07:00","days":["mon","tue","wed","thu","fri"]}],)"
    R"("lease":{"granted_ms":0,"expires_at":null},"detections":[],"pending_requests":0,"day":"2026-01-05",)"
    R"("zone":"Europe/Berlin"}})";

constexpr const char* kExe = "/opt/tavmin/tavmind";

struct Rig {
  testing::FakeRoot root;
  std::string state = root.Path("/Library/Application Support/Quorvane/Tavmin");
  std::string exe = root.Path(kExe);
  std::unique_ptr<lc::Server> server;
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread runner;

  Rig() { root.Install(TAVMIND, kExe, 0755); }
  ~Rig() {
    cancel();
    if (runner.joinable()) runner.join();
    if (server) server->Close();
  }

  bool Serve() {
    std::filesystem::create_directories(state);
    ::chmod(state.c_str(), 0700);
    auto s = lc::NewServer(state, [](const base::Context&, const lc::Actor&, const lc::Request&) {
      lc::Response r;
      r.status = lc::kCompleted;
      r.data.text = std::string(kSummary);
      return r;
    });
    if (!s.ok()) return false;
    server = std::move(*s);
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    runner = std::jthread([this] { static_cast<void>(server->Run(ctx)); });
    return true;
  }

  // The enrolled realistic record; its size on disk.
  int64_t Store() {
    const core::Capsule enrolled = testing::EnrolledCapsule("Europe/Berlin");
    core::Capsule record = bench::RealisticRecord();
    record.store_incarnation = enrolled.store_incarnation;
    record.enrollment = enrolled.enrollment;
    record.native_verified_at = bench::kStart;
    std::filesystem::create_directories(std::filesystem::path(state).parent_path());
    if (agent::InitializeCore(state, record)) return -1;
    struct stat st {};
    if (::stat((state + "/capsule.json").c_str(), &st) != 0) return -1;
    return st.st_size;
  }

  // One run; the bytes of standard output, or -1 when it did not exit 0. The child's user and
  // system time are added to *cpu_us.
  int64_t RunOnce(const char* command, double* cpu_us) const {
    const bench::ChildRun run = bench::RunChild(
        exe, {"tavmin", command}, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "TAVMIN_STATE_DIR=" + state}, cpu_us);
    return run.exit_code == 0 ? run.out_bytes : -1;
  }
};

using bench::NeedsRoot;
using bench::ReportChildCPU;
constexpr const char* kNeedsRoot = "needs root: the fake root and the socket folders are root's";

void BM_StatusDaemonAnswering(benchmark::State& state) {
  if (!NeedsRoot(state, kNeedsRoot)) return;
  Rig rig;
  if (!rig.Serve()) {
    state.SkipWithError("the control socket could not be served");
    return;
  }
  double cpu_us = 0;
  for (auto _ : state) {
    if (rig.RunOnce("status", &cpu_us) <= 0) state.SkipWithError("status failed");
  }
  ReportChildCPU(state, cpu_us);
}

void BM_StatusDirectRead(benchmark::State& state) {
  if (!NeedsRoot(state, kNeedsRoot)) return;
  Rig rig;
  const int64_t size = rig.Store();
  if (size < 0) {
    state.SkipWithError("the state could not be stored");
    return;
  }
  double cpu_us = 0;
  for (auto _ : state) {
    if (rig.RunOnce("status", &cpu_us) <= 0) state.SkipWithError("status failed");
  }
  ReportChildCPU(state, cpu_us);
  state.counters["record_bytes"] = static_cast<double>(size);
}

void BM_Version(benchmark::State& state) {
  if (!NeedsRoot(state, kNeedsRoot)) return;
  Rig rig;
  double cpu_us = 0;
  for (auto _ : state) {
    if (rig.RunOnce("version", &cpu_us) <= 0) state.SkipWithError("version failed");
  }
  ReportChildCPU(state, cpu_us);
}

BENCHMARK(BM_StatusDaemonAnswering)->UseRealTime()->Iterations(100)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusDirectRead)->UseRealTime()->Iterations(100)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Version)->UseRealTime()->Iterations(100)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace
