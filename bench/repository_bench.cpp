// The state repository's commit on a record of about 4 MiB on disk: a change that is written at
// once (copy, encode, indent, decode, atomic write with both flushes), a clock-only change held
// back by the one-minute rule (copy, encode, progress test, decode, no write), and an unchanged
// commit, and the unchanged commits and storage upkeep of one engine step in and outside a pass. Beside them, the plain write of the same bytes without flushes or rename, the floor of
// any file-backed store. Each runs in the tests' temporary folder (disk:0) and in a folder beside
// the executable (disk:1), which may lie on different file systems. Last, a reader's look at the
// record, a copy (Snapshot) or the committed record itself (Current).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/repository.h"
#include "base/pass.h"
#include "bench/realistic_engine.h"
#include "testing/fake_clock.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"

namespace {

using namespace tavmin;

core::Capsule LargeRecord() {
  core::Capsule c;
  c.origin = "https://controller.example.invalid";
  c.store_incarnation = "01890a5d-ac96-7010-8000-000000000010";
  c.selected_login = "robin";
  c.lease_history.emplace();
  // Retained grants: many small members, the shape that dominates a large record.
  for (int i = 0; i < 36'000; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "01890a5d-ac96-7010-8000-%012d", i);
    c.lease_history.edit()[id] = core::LeaseRetention{id, base::Time::Unix(1'767'000'000 + i)};
  }
  return c;
}

// The enrolled daemon's record: the realistic engine record of bench/realistic_engine.h, paired
// (the enrollment) and holding its key material, PEM texts of a paired computer's sizes.
core::Capsule DaemonRecord() {
  const core::Capsule enrolled = testing::EnrolledCapsule("Europe/Berlin");
  core::Capsule c = bench::RealisticRecord();
  c.store_incarnation = enrolled.store_incarnation;
  c.enrollment = enrolled.enrollment;
  c.last_group_id = enrolled.last_group_id;
  auto pem = [](const char* label, size_t body) {
    std::string text = std::string("-----BEGIN ") + label + "-----\n";
    for (size_t i = 0; i < body; i += 64) text += std::string(64, 'Q') + "\n";
    return text + "-----END " + label + "-----\n";
  };
  c.server_ca_pem = pem("CERTIFICATE", 560);
  c.client_ca_pem = pem("CERTIFICATE", 560);
  c.key_pem = pem("PRIVATE KEY", 192);
  c.certificate_chain_pem = pem("CERTIFICATE", 1152);
  c.enrollment.certificate_chain_pem = c.certificate_chain_pem;
  c.selected_identity.text = R"({"platform":"macos","uid":501,"record_name":"robin"})";
  c.native_verified_at = bench::kStart;
  return c;
}

struct Fixture {
  explicit Fixture(bool on_disk, core::Capsule initial = LargeRecord()) {
    if (on_disk) {
      root = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "repository_bench_state";
      std::filesystem::remove_all(root);
      ::mkdir(root.c_str(), 0700);
    } else {
      temp = std::make_unique<testing::TempDir>();
      root = temp->path();
    }
    dir = (root / "state").string();
    record = std::move(initial);
    if (base::Error err = agent::InitializeCore(dir, record)) {
      std::fprintf(stderr, "InitializeCore: %s\n", err.Message().c_str());
      std::abort();
    }
    auto opened = agent::OpenCore(dir, clock);
    if (!opened.ok()) std::abort();
    repo = std::move(opened).value();
  }
  ~Fixture() {
    repo.reset();
    if (!temp) std::filesystem::remove_all(root);
  }
  std::unique_ptr<testing::TempDir> temp;
  std::filesystem::path root;
  std::string dir;
  core::Capsule record;
  testing::FakeClock clock;
  std::unique_ptr<agent::CoreRepository> repo;
};

void BM_CommitWritten(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  int64_t n = 0;
  for (auto _ : state) {
    base::Error err = f.repo->Commit(base::Context(), [&](core::Capsule& c) {
      c.request_sequence = ++n;
      return base::Error();
    });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * f.repo->JournalBytes());
  state.counters["disk_bytes"] = static_cast<double>(f.repo->JournalBytes());
}
BENCHMARK(BM_CommitWritten)->Arg(0)->Arg(1)->ArgName("disk")->Unit(benchmark::kMillisecond);

void BM_CommitHeldBackProgress(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  int64_t n = 0;
  for (auto _ : state) {
    base::Error err = f.repo->Commit(base::Context(), [&](core::Capsule& c) {
      c.session.policy_time = base::Time::Unix(1'767'000'000 + ++n);
      return base::Error();
    });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * f.repo->JournalBytes());
}
BENCHMARK(BM_CommitHeldBackProgress)->Arg(0)->Arg(1)->ArgName("disk")->Unit(benchmark::kMicrosecond);

void BM_CommitUnchanged(benchmark::State& state) {
  Fixture f(false);
  for (auto _ : state) {
    base::Error err = f.repo->Commit(base::Context(), [](core::Capsule&) { return base::Error(); });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * f.repo->JournalBytes());
}
BENCHMARK(BM_CommitUnchanged)->Unit(benchmark::kMicrosecond);

// What the engine's pass each second asks of the repository beside its written commit: the
// storage upkeep (the reserve looked for) and four commits that change nothing (the written record
// looked at), outside a pass (pass:0, each looks) and in one pass (pass:1, the first look answers
// the rest; base/pass.h). One iteration is one such second.
void BM_UnchangedCommitsOfAStep(benchmark::State& state) {
  Fixture f(false);
  const bool in_pass = state.range(0) != 0;
  if (base::Error err = f.repo->Maintain(base::Context())) return state.SkipWithError(err.Message().c_str());
  for (auto _ : state) {
    std::optional<base::Pass> pass;
    if (in_pass) pass.emplace();
    base::Error err = f.repo->Maintain(base::Context());
    for (int i = 0; i < 4 && !err; ++i) {
      err = f.repo->Commit(base::Context(), [](core::Capsule&) { return base::Error(); });
    }
    if (err) return state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_UnchangedCommitsOfAStep)->Arg(0)->Arg(1)->ArgName("pass")->Unit(benchmark::kMicrosecond);

// A reader's look at the record: a copy to change (Snapshot) or the committed record itself
// (Current), on the large record above (daemon:0) and on the enrolled daemon's (daemon:1).
void BM_Snapshot(benchmark::State& state) {
  Fixture f(false, state.range(0) != 0 ? DaemonRecord() : LargeRecord());
  for (auto _ : state) benchmark::DoNotOptimize(f.repo->Snapshot());
}
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(1)->ArgName("daemon")->Unit(benchmark::kNanosecond);

void BM_Current(benchmark::State& state) {
  Fixture f(false, state.range(0) != 0 ? DaemonRecord() : LargeRecord());
  for (auto _ : state) benchmark::DoNotOptimize(f.repo->Current());
}
BENCHMARK(BM_Current)->Arg(0)->Arg(1)->ArgName("daemon")->Unit(benchmark::kNanosecond);

// The floor: the same bytes written in place, unflushed.
void BM_PlainWrite(benchmark::State& state) {
  Fixture f(state.range(0) != 0);
  base::Result<std::string> body = core::EncodeCapsule(f.record);
  const std::string disk = core::IndentCapsule(*body);
  const std::string path = (f.root / "plain.json").string();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, disk.data(), disk.size()) != static_cast<ssize_t>(disk.size())) {
      state.SkipWithError("write");
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(disk.size()));
}
BENCHMARK(BM_PlainWrite)->Arg(0)->Arg(1)->ArgName("disk")->Unit(benchmark::kMillisecond);

}  // namespace
