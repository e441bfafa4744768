// `tavmin doctor` as root runs it, from exec to exit, and the doctor's journal-size probe.
//
// "daemon answering": a local control server on the state directory's control socket answers
// "doctor" with a complete report (and "status", which the update check asks, with a refusal);
// the controller origin is a loopback port bound without listening, so the TLS check is refused at
// once. The fake root has no installed product, so the platform checks run over missing files and
// the command exits 1 for the package checks. "version" is the floor of any invocation.
//
// "journal size": the length of the realistic record's disk form as the probe counts it (the
// canonical encoding, member by member, without the indented text), beside encoding and indenting
// the whole disk form, as writing it would.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/child_run.h"
#include "bench/realistic_engine.h"
#include "cli/doctor.h"
#include "localcontrol/server.h"
#include "testing/fake_root.h"
#include "testing/pki/test_pki.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"

namespace {

using namespace tavmin;
namespace lc = tavmin::localcontrol;

constexpr const char* kExe = "/opt/tavmin/tavmind";

std::string Report() {
  std::string data = R"({"checks":[)";
  for (size_t i = 0; i < core::DoctorIDs.size(); ++i) {
    if (i > 0) data += ',';
    data += R"({"id":")" + std::string(core::DoctorIDs[i]) + R"(","status":"pass","code":null,"recovery_command":null})";
  }
  return data + "]}";
}

struct Rig {
  testing::FakeRoot root;
  std::string state = root.Path("/Library/Application Support/Quorvane/Tavmin");
  std::string exe = root.Path(kExe);
  std::unique_ptr<lc::Server> server;
  base::Context ctx;
  base::CancelFunc cancel;
  std::jthread runner;
  int refusing = -1;  // bound, never listening: every connect is refused
  std::string origin;
  // The TLS check needs an issuer pin, which this build does not carry.
  testing::TestPki pki;
  std::string trust = root.Path("/trust.pem");
  std::string client_trust = "TAVMIN_CLIENT_CA_FILE=" + trust;
  std::string server_trust = "TAVMIN_SERVER_CA_FILE=" + trust;

  Rig() {
    root.Install(TAVMIND, kExe, 0755);
    testing::WriteFileOrDie(trust, pki.client_ca_pem());
    ::chmod(trust.c_str(), 0644);
    refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(refusing, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::getsockname(refusing, reinterpret_cast<sockaddr*>(&a), &len);
    origin = "TAVMIN_CONTROLLER_URL=https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Rig() {
    cancel();
    if (runner.joinable()) runner.join();
    if (server) server->Close();
    ::close(refusing);
  }

  bool Serve() {
    std::filesystem::create_directories(state);
    ::chmod(state.c_str(), 0700);
    auto s = lc::NewServer(state, [report = Report()](const base::Context&, const lc::Actor&, const lc::Request& r) {
      lc::Response answer;
      if (r.operation == lc::kDoctor) {
        answer.status = lc::kCompleted;
        answer.data.text = report;
      } else {
        answer = lc::Failed(lc::kUnsupportedCapability);
      }
      return answer;
    });
    if (!s.ok()) return false;
    server = std::move(*s);
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    runner = std::jthread([this] { static_cast<void>(server->Run(ctx)); });
    return true;
  }

  // One run; its exit status, or -1 when it could not be started. The child's user and system time
  // are added to *cpu_us.
  int RunOnce(const char* command, double* cpu_us) const {
    return bench::RunChild(exe, {"tavmin", command, "--json"},
                           {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "TAVMIN_STATE_DIR=" + state, origin,
                            client_trust, server_trust},
                           cpu_us)
        .exit_code;
  }
};

using bench::NeedsRoot;
using bench::ReportChildCPU;
constexpr const char* kNeedsRoot = "needs root: the fake root and the socket folders are root's";

void BM_DoctorDaemonAnswering(benchmark::State& state) {
  if (!NeedsRoot(state, kNeedsRoot)) return;
  Rig rig;
  if (!rig.Serve()) {
    state.SkipWithError("the control socket could not be served");
    return;
  }
  double cpu_us = 0;
  for (auto _ : state) {
    // The package checks of the empty fake root fail: exit 1 is the command's answer.
    if (rig.RunOnce("doctor", &cpu_us) != 1) state.SkipWithError("doctor did not answer");
  }
  ReportChildCPU(state, cpu_us);
}

void BM_Version(benchmark::State& state) {
  if (!NeedsRoot(state, kNeedsRoot)) return;
  Rig rig;
  double cpu_us = 0;
  for (auto _ : state) {
    if (rig.RunOnce("version", &cpu_us) != 0) state.SkipWithError("version failed");
  }
  ReportChildCPU(state, cpu_us);
}

core::Capsule Realistic() {
  const core::Capsule enrolled = testing::EnrolledCapsule("Europe/Berlin");
  core::Capsule record = bench::RealisticRecord();
  record.store_incarnation = enrolled.store_incarnation;
  record.enrollment = enrolled.enrollment;
  return record;
}

void BM_JournalSize(benchmark::State& state) {
  const core::Capsule record = Realistic();
  int64_t size = 0;
  for (auto _ : state) {
    base::Result<int64_t> n = cli::journalSize(record);
    size = n.value_or(-1);
    benchmark::DoNotOptimize(size);
  }
  state.counters["record_bytes"] = static_cast<double>(size);
}

void BM_JournalSizeByDiskForm(benchmark::State& state) {
  const core::Capsule record = Realistic();
  size_t size = 0;
  for (auto _ : state) {
    base::Result<std::string> body = core::EncodeCapsule(record);
    size = body.ok() ? core::IndentCapsule(*body).size() : 0;
    benchmark::DoNotOptimize(size);
  }
  state.counters["record_bytes"] = static_cast<double>(size);
}

BENCHMARK(BM_DoctorDaemonAnswering)->UseRealTime()->Iterations(100)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Version)->UseRealTime()->Iterations(100)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JournalSizeByDiskForm)->Unit(benchmark::kMicrosecond);

}  // namespace
