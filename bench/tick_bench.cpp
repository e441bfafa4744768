// The decision tick runs once a second for the life of the daemon. This measures one tick on a
// realistic record (seven daily budgets, a weekly budget, account limits, downtime rules, blocks,
// 20 extra credits, four days of hourly accounting, leases and a time request result) with a
// present user and a connected session agent, against four repositories: "bare" commits by
// copying the record and applying the change; "encoding" is the test repository, which encodes
// and decodes the whole record on every commit; "disk" is the real CoreRepository on a temporary
// directory, its clock moving one second per tick, so that its once-a-minute write of clock
// progress is part of the figure; "counted" is the same repository with a writer double that counts
// the writes and drops them, so that the tick's CPU is seen without the file-system calls. An
// allowed session and a denied one (a block in force) are measured apart, and every 600 ticks the
// state is set back (outside the timing), so a figure does not depend on how many iterations the
// library chose. "large" adds 36,000 retained lease grants
// (cold data, about 5.6 MB on disk) to the record.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/repository.h"
#include "bench/realistic_engine.h"
#include "core/engine/accounting.h"
#include "calendar/calendar.h"
#include "core/engine/daemon.h"
#include "core/engine/metering.h"
#include "core/engine/subscriptions.h"
#include "store/store.h"
#include "testing/fake_clock.h"
#include "testing/memory_repository.h"
#include "testing/temp_dir.h"
#include "wire/codec.h"

namespace {

using namespace tavmin;

using bench::BareRepository;
using bench::kStart;
using bench::RealisticRecord;

// A present user at an unlocked screen, one second further on every call; the repository's clock
// (when it has one) moves with it.
class SteppingFacts final : public core::FactSource {
 public:
  explicit SteppingFacts(testing::FakeClock* clock) : clock_(clock) {}
  base::Result<core::SessionFacts> SessionFacts(const base::Context&) override {
    ++ticks_;
    if (clock_ != nullptr) clock_->Advance(std::chrono::seconds(1));
    const base::Time now = kStart.Add(std::chrono::seconds(ticks_));
    core::SessionFacts facts;
    facts.now = now;
    facts.local_now = now.WithMonotonic(ticks_ * int64_t{1'000'000'000});
    facts.presence = core::Presence::kPresent;
    facts.presence_at = facts.local_now;
    facts.clock_trusted = facts.trusted = facts.connected = true;
    facts.local_evidence = now;
    facts.native_health = "healthy";
    facts.websites = {"healthy", "active", std::nullopt, std::nullopt};
    return facts;
  }

 private:
  testing::FakeClock* clock_;
  int64_t ticks_ = 0;
};

// kCounted is the real CoreRepository with a writer double that counts its writes and drops them:
// everything of the tick but the file-system calls (the disk form is still made, whole).
enum class Store { kBare, kEncoding, kDisk, kCounted };

// Everything one run of ticks needs, made afresh whenever the state is set back.
struct TickRig {
  TickRig(Store store, bool denied, bool large) {
    core::Capsule record = RealisticRecord(denied, large);
    switch (store) {
      case Store::kBare:
        repository = std::make_unique<BareRepository>(std::move(record));
        break;
      case Store::kEncoding:
        repository = std::make_unique<testing::MemoryRepository>(std::move(record));
        break;
      case Store::kDisk:
      case Store::kCounted: {
        temp = std::make_unique<testing::TempDir>();
        const std::string dir = temp->Join("state");
        if (agent::InitializeCore(dir, record)) std::abort();
        agent::CapsuleWriter writer;
        if (store == Store::kCounted) {
          writer = [this](const std::string&, std::string_view) {
            ++counted_writes;
            return base::Error();
          };
        }
        auto opened = agent::OpenCore(dir, clock, writer);
        if (!opened.ok()) std::abort();
        repository = std::move(opened).value();
        break;
      }
    }
    facts = std::make_unique<SteppingFacts>(store == Store::kDisk || store == Store::kCounted ? &clock : nullptr);
    daemon = std::make_unique<core::Daemon>(*repository, *facts);
    agent = daemon->SubscribeSession();
  }
  ~TickRig() {
    agent.reset();
    daemon.reset();
    repository.reset();
  }

  testing::FakeClock clock;
  int64_t counted_writes = 0;
  std::unique_ptr<testing::TempDir> temp;
  std::unique_ptr<core::Repository> repository;
  std::unique_ptr<SteppingFacts> facts;
  std::unique_ptr<core::Daemon> daemon;
  std::unique_ptr<core::SessionSubscription> agent;
};

// Ticks spent on one state before it is set back: ten minutes, well inside the leases and the
// block, so every measured tick decides the same way.
constexpr int64_t kTicksPerRun = 600;

void BM_Tick(benchmark::State& state, Store store, bool denied, bool large) {
  // The repository's own streamed write is measured; its renames are counted on the way.
  int64_t writes = 0;
  store::detail::ScopedFaultHook count_writes([&writes](store::detail::WriteStep step, int) {
    if (step == store::detail::WriteStep::kRename) ++writes;
    return base::Error();
  });
  auto rig = std::make_unique<TickRig>(store, denied, large);
  writes = 0;  // the record's creation
  const base::Context ctx = base::Context::Background();
  int64_t ticks = 0;
  std::string verdict;
  for (auto _ : state) {
    if (++ticks % kTicksPerRun == 0) {
      state.PauseTiming();
      // Not the closing write of a deferred record, nor the next creation.
      const int64_t counted = writes + rig->counted_writes;
      rig.reset();
      rig = std::make_unique<TickRig>(store, denied, large);
      writes = counted;
      state.ResumeTiming();
    }
    core::DecisionLock held = rig->daemon->Lock();
    core::Daemon::Decided decided = rig->daemon->tick(held, ctx);
    if (decided.err) std::abort();
    if (ticks > 1 && decided.decision.verdict != verdict) std::abort();  // the state drifted
    verdict = decided.decision.verdict;
    benchmark::DoNotOptimize(decided);
  }
  state.counters["writes_per_tick"] =
      static_cast<double>(writes + rig->counted_writes) / static_cast<double>(ticks);
}
BENCHMARK_CAPTURE(BM_Tick, bare_allowed, Store::kBare, false, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Tick, bare_denied, Store::kBare, true, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Tick, encoding_allowed, Store::kEncoding, false, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Tick, encoding_denied, Store::kEncoding, true, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Tick, disk_allowed, Store::kDisk, false, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Tick, disk_denied, Store::kDisk, true, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Tick, disk_allowed_large, Store::kDisk, false, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Tick, disk_denied_large, Store::kDisk, true, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Tick, counted_allowed, Store::kCounted, false, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Tick, counted_allowed_large, Store::kCounted, false, true)->Unit(benchmark::kMicrosecond);

// A record with every accounting day retention keeps: today and the seven days before it with
// their hours (three stretches of use in every hour from 08:00 to 22:00 on the earlier ones) and
// 81 accepted days before them without hours.
core::Capsule FullAccountingRecord() {
  core::Capsule record = RealisticRecord();
  const calendar::Zone zone = calendar::Location("Europe/Berlin").value();
  const calendar::Date today = calendar::LocalDate(zone, kStart);
  auto& days = record.accounting.days.edit();
  days.clear();
  for (int back = 88; back >= 0; --back) {
    const calendar::Date date = calendar::AddDays(today, -back);
    const base::Time midnight = calendar::Midnight(zone, date);
    if (back > 7) {
      core::DayTotal day;
      day.date = date.String();
      day.accepted = true;
      day.reported_ms = day.covered_ms = 3'600'000;
      days[day.date] = day;
      continue;
    }
    core::Observation o;
    o.selected = o.foreground = o.unlocked = o.awake = o.known = true;
    for (int hour = 8; hour < (back == 0 ? 15 : 22); ++hour) {
      for (int stretch = 0; stretch < 3; ++stretch) {
        o.start = midnight.Add(std::chrono::hours(hour) + std::chrono::minutes(20 * stretch));
        o.end = o.start.Add(std::chrono::minutes(10));
        o.last_input = o.start;
        if (core::Observe(record.accounting, &zone, o)) std::abort();
      }
    }
  }
  return record;
}

// One metering commit of one second (core::Observe, as the runtime's step makes it each second)
// with the real CoreRepository, its clock moving with the samples. In use, the day's use grows and
// every commit is written; away (the last input long past), only the coverage grows, which is
// clock progress and reaches the disk once a minute. "counted": the repository's writer is a
// double that makes the disk form and drops it, so the commit's own CPU is seen without the
// flushed write's system calls.
void BM_MeterCommit(benchmark::State& state, bool in_use, bool full, bool counted) {
  int64_t writes = 0;
  store::detail::ScopedFaultHook count_writes([&writes](store::detail::WriteStep step, int) {
    if (step == store::detail::WriteStep::kRename) ++writes;
    return base::Error();
  });
  const core::Capsule record = full ? FullAccountingRecord() : RealisticRecord();
  struct Rig {
    testing::FakeClock clock;
    testing::TempDir temp;
    std::unique_ptr<agent::CoreRepository> repository;
  };
  auto make = [&] {
    auto rig = std::make_unique<Rig>();
    const std::string dir = rig->temp.Join("state");
    if (agent::InitializeCore(dir, record)) std::abort();
    agent::CapsuleWriter writer;
    if (counted) {
      writer = [&writes](const std::string&, std::string_view data) {
        benchmark::DoNotOptimize(data.data());
        ++writes;
        return base::Error();
      };
    }
    auto opened = agent::OpenCore(dir, rig->clock, writer);
    if (!opened.ok()) std::abort();
    rig->repository = std::move(opened).value();
    return rig;
  };
  auto rig = make();
  writes = 0;
  const base::Context ctx = base::Context::Background();
  core::Observation o;
  o.selected = o.foreground = o.unlocked = o.awake = o.known = true;
  int64_t ticks = 0;
  for (auto _ : state) {
    if (++ticks % kTicksPerRun == 0) {
      state.PauseTiming();
      const int64_t counted = writes;
      rig.reset();
      rig = make();
      writes = counted;
      state.ResumeTiming();
    }
    const int64_t second = ticks % kTicksPerRun;
    rig->clock.Advance(std::chrono::seconds(1));
    o.start = kStart.Add(std::chrono::seconds(second));
    o.end = o.start.Add(std::chrono::seconds(1));
    o.last_input = in_use ? o.start : kStart.Add(-std::chrono::hours(1));
    if (base::Error err = core::Observe(ctx, *rig->repository, o)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["writes_per_commit"] = static_cast<double>(writes) / static_cast<double>(ticks);
  state.counters["disk_kb"] = static_cast<double>(rig->repository->JournalBytes()) / 1024.0;
}
BENCHMARK_CAPTURE(BM_MeterCommit, realistic_in_use, true, false, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MeterCommit, realistic_away, false, false, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MeterCommit, full_accounting_in_use, true, true, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MeterCommit, full_accounting_away, false, true, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MeterCommit, realistic_in_use_counted, true, false, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MeterCommit, full_accounting_in_use_counted, true, true, true)->Unit(benchmark::kMicrosecond);

// Peak memory of a daemon process that opens the large record and ticks for ten minutes, measured
// in a child process of its own so that nothing the benchmark built beforehand counts. The record
// is written by another child first.
void BM_TickPeakMemory(benchmark::State& state) {
  testing::TempDir temp;
  const std::string dir = temp.Join("state");
  pid_t writer = ::fork();
  if (writer == 0) _exit(agent::InitializeCore(dir, RealisticRecord(false, true)) ? 1 : 0);
  int status = 0;
  if (::waitpid(writer, &status, 0) != writer || status != 0) std::abort();
  struct ::stat st {};
  if (::stat((dir + "/capsule.json").c_str(), &st) != 0) std::abort();
  // What a child holds before it reads anything: the pages it shares with this process.
  auto peak_of = [](auto body) {
    pid_t child = ::fork();
    if (child == 0) _exit(body());
    int status = 0;
    struct ::rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child || status != 0) std::abort();
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
  };
  state.counters["baseline_rss_mb"] = peak_of([] { return 0; });
  // The same with the contract codec's compiled schema and the policy's zone, which every daemon
  // holds whatever its record.
  state.counters["codec_rss_mb"] = peak_of([] {
    wire::UsageBatch batch;
    batch.sample_at = "2026-11-19T15:42:17Z";
    return wire::Encode("UsageBatch", batch).ok() && calendar::Location("Europe/Berlin").ok() ? 0 : 1;
  });
  state.counters["open_rss_mb"] = peak_of([&] {
    testing::FakeClock clock;
    return agent::OpenCore(dir, clock).ok() ? 0 : 1;
  });
  for (auto _ : state) {
    pid_t child = ::fork();
    if (child == 0) {
      testing::FakeClock clock;
      auto opened = agent::OpenCore(dir, clock);
      if (!opened.ok()) _exit(1);
      SteppingFacts facts(&clock);
      core::Daemon daemon(**opened, facts);
      auto agent = daemon.SubscribeSession();
      for (int i = 0; i < 600; ++i) {
        core::DecisionLock held = daemon.Lock();
        if (daemon.tick(held, base::Context::Background()).err) _exit(2);
      }
      _exit(0);
    }
    struct ::rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child || status != 0) std::abort();
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
  state.counters["file_mb"] = static_cast<double>(st.st_size) / 1'048'576.0;
}
BENCHMARK(BM_TickPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
