#include "testing/crashcheck/workloads.h"

#include <sys/stat.h>

#include <cerrno>

#include <chrono>
#include <string>

#include "agent/repository.h"
#include "agent/startover.h"
#include "agent/test_support.h"
#include "base/context.h"
#include "bench/realistic_engine.h"
#include "core/engine/capsule.h"
#include "testing/fake_clock.h"

namespace tavmin::crashcheck {
namespace {

constexpr const char* kAbsent = "absent";

std::string KeyOf(const core::Capsule& c) {
  base::Result<std::string> body = core::EncodeCapsule(c);
  return body.ok() ? *body : "unencodable: " + body.error().Message();
}

std::string Refusal(const base::Error& err) {
  if (base::Is(err, agent::ErrRecovery)) return "refused: recovery";
  if (base::IsErrno(err, ENOENT)) return "refused: missing file";
  return "refused: " + err.Message();
}

base::Error Written(agent::CoreRepository& repo, int64_t n) {
  return repo.Commit(base::Context(), [n](core::Capsule& c) {
    c.request_sequence = n;
    c.sync_rejection = "rejection " + std::to_string(n);
    return base::Error();
  });
}

base::Error Progress(agent::CoreRepository& repo, int64_t seconds) {
  return repo.Commit(base::Context(), [seconds](core::Capsule& c) {
    c.session.policy_time = bench::kStart.Add(std::chrono::seconds(seconds));
    return base::Error();
  });
}

// Opens a state directory, reads it and commits once more.
Reading OpenState(const std::string& dir) {
  struct ::stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {kAbsent, {}};
  testing::FakeClock clock;
  auto opened = agent::OpenCore(dir, clock);
  if (!opened.ok()) return {Refusal(opened.error()), {}};
  Reading r{KeyOf((*opened)->Snapshot()), {}};
  if (base::Error err = Written(**opened, 1'000'000)) r.next = err.Message();
  return r;
}

// The record's commits: written at once, clock progress held back and carried by the next
// written commit, progress written once the minute has passed, and progress written by Close.
Workload Repository() {
  Workload w;
  w.name = "repository";
  w.setup = [](const std::string& scratch) {
    if (base::Error err = agent::InitializeCore(scratch + "/state", bench::RealisticRecord())) std::abort();
  };
  w.run = [](const std::string& scratch, Log& log) {
    testing::FakeClock clock;
    auto opened = agent::OpenCore(scratch + "/state", clock);
    if (!opened.ok()) std::abort();
    agent::CoreRepository& repo = **opened;
    log.Acknowledge(KeyOf(repo.Snapshot()), 0);
    auto step = [&](const std::function<base::Error()>& commit, bool durable) {
      size_t begin = log.Point();
      if (base::Error err = commit()) std::abort();
      log.Acknowledge(KeyOf(repo.Snapshot()), begin, durable);
    };
    step([&] { return Written(repo, 1); }, true);
    step([&] { return Progress(repo, 10); }, false);
    step([&] { return Progress(repo, 20); }, false);
    step([&] { return Written(repo, 2); }, true);
    clock.Advance(std::chrono::minutes(2));
    step([&] { return Progress(repo, 200); }, true);
    step([&] { return Progress(repo, 210); }, false);
    step([&] { return Written(repo, 3); }, true);
    step([&] { return Progress(repo, 220); }, false);
    size_t begin = log.Point();
    repo.Close();
    log.Acknowledge(KeyOf(repo.Snapshot()), begin, true);
  };
  w.judge = [](const std::string& disk) { return OpenState(disk + "/state"); };
  return w;
}

// A new state directory: the record, the lock and the identity, then the parent flushed. Until
// it returns the directory may be missing or refused; afterwards it must open.
Workload Identity() {
  Workload w;
  w.name = "identity";
  w.run = [](const std::string& scratch, Log& log) {
    log.Acknowledge(kAbsent, 0);
    // Until it returns, a directory without all of its files is what the reading rules refuse.
    log.Acknowledge("refused: recovery", 0, false);
    log.Acknowledge("refused: missing file", 0, false);
    core::Capsule initial = bench::RealisticRecord();
    size_t begin = log.Point();
    if (base::Error err = agent::InitializeCore(scratch + "/state", initial)) std::abort();
    auto record = agent::readCoreCapsule(scratch + "/state");
    if (!record.ok()) std::abort();
    log.Acknowledge(KeyOf(*record), begin);
  };
  w.judge = [](const std::string& disk) { return OpenState(disk + "/state"); };
  return w;
}

std::string TargetKey(const std::string& installed) {
  core::Capsule target = agent::RecoveryTarget(installed);
  if (target.selected_login.empty()) return "no target";
  return "target " + target.selected_login + " " + target.selected_identity.text + " " +
         target.enrollment.enrollment_id + (agent::RecoveryWebsiteFilter(installed) ? " filter" : "");
}

// The recovery target beside a state directory: saved, replaced, cleared, saved again.
Workload RecoveryTarget() {
  Workload w;
  w.name = "recovery target";
  w.setup = [](const std::string& scratch) {
    if (base::Error err = agent::InitializeCore(scratch + "/installed", agent::testsupport::Record())) std::abort();
  };
  w.run = [](const std::string& scratch, Log& log) {
    const std::string installed = scratch + "/installed";
    log.Acknowledge(TargetKey(installed), 0);
    auto step = [&](const std::function<base::Error()>& change) {
      size_t begin = log.Point();
      if (base::Error err = change()) std::abort();
      log.Acknowledge(TargetKey(installed), begin);
    };
    core::Capsule first = agent::testsupport::Record();
    core::Capsule second = first;
    second.selected_login = "sasha";
    step([&] { return agent::SaveRecoveryTarget(installed, first, true); });
    step([&] { return agent::SaveRecoveryTarget(installed, second, false); });
    step([&] { return agent::ClearRecoveryTarget(installed); });
    step([&] { return agent::SaveRecoveryTarget(installed, first, false); });
  };
  w.judge = [](const std::string& disk) {
    const std::string installed = disk + "/installed";
    Reading r{TargetKey(installed), {}};
    core::Capsule next = agent::testsupport::Record();
    next.selected_login = "kim";
    if (base::Error err = agent::SaveRecoveryTarget(installed, next, true)) r.next = err.Message();
    return r;
  };
  return w;
}

}  // namespace

std::vector<Workload> Workloads() { return {Repository(), Identity(), RecoveryTarget()}; }

}  // namespace tavmin::crashcheck
