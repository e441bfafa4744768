// The engine task is started again whenever the desktop sets the computer up or activates the
// runtime, so a restart must go unnoticed: from runCore's entry to the first tick of the engine,
// and from the cancellation to its return. Both are measured on the realistic record of
// bench/realistic_engine.h in the real file-backed repository, with the fake platform through the
// platform hook, channels that only record, a controller task that waits, and a fake clock, which
// moves the tick's one-second period at once (that second is left out of the figure). The record
// is put back after every run, so no run starts from what an earlier one wrote. Beside them, the
// floor: opening and closing the repository alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/repository.h"
#include "bench/realistic_engine.h"
#include "cli/writer.h"
#include "daemon/engine.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"

namespace {

using namespace tavmin;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// A channel that serves until its context ends.
class IdleServer final : public daemon::coreStatusServer {
 public:
  base::Error Run(const base::Context& ctx) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    return ctx.Err();
  }
  void Close() override {}
};

class IdleSession final : public macos::Closer {
 public:
  base::Error Close() override { return {}; }
};

// Set by the test thread, awaited by the other.
class Latch {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

struct EngineRig {
  EngineRig() {
    const core::Capsule enrolled = testing::EnrolledCapsule("Europe/Berlin");
    core::Capsule record = bench::RealisticRecord();
    record.store_incarnation = enrolled.store_incarnation;
    record.enrollment = enrolled.enrollment;
    record.selected_login = "robin";
    record.selected_identity.text = R"({"platform":"macos","uid":4501,"record_name":"robin"})";
    record.native_verified_at = bench::kStart;
    if (agent::InitializeCore(dir, record)) std::abort();
    capsule = testing::ReadFileOrDie(dir + "/capsule.json");

    cli_hooks.newCorePlatform = [this](const base::Context&, core::Repository&, std::string_view)
        -> base::Result<std::pair<std::shared_ptr<core::Platform>, std::function<void()>>> {
      return std::pair<std::shared_ptr<core::Platform>, std::function<void()>>(platform, [] {});
    };
    cli_hooks.unifiedLog = [](std::string_view) { return base::Error(); };
    platform->OnSample([this](const base::Context&) -> base::Result<core::Observation> {
      ticked_at = steady::now();
      if (ticked) ticked->Set();
      return base::Error(base::New("no sample"));
    });
    hooks.installed = std::string();
    hooks.newRuntime = [this](core::Repository& repo, core::Platform& p,
                              base::Clock& clk) -> base::Result<std::unique_ptr<core::Runtime>> {
      auto rt = core::NewRuntime(repo, p, clk);
      if (rt.ok()) {
        (*rt)->Controller = [this](const base::Context& ctx) {
          running->Set();
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          cv.wait(lock, ctx.StopToken(), [] { return false; });
          return ctx.Err();
        };
      }
      return rt;
    };
    openers.listenSession = [](const core::Capsule&, macos::SessionServe) {
      return base::Result<std::unique_ptr<macos::Closer>>(std::make_unique<IdleSession>());
    };
    openers.listenStatus = [](std::string_view, localcontrol::Handler) {
      return base::Result<std::unique_ptr<daemon::coreStatusServer>>(std::make_unique<IdleServer>());
    };
    openers.listenPublic = openers.listenStatus;
  }

  struct Timing {
    steady::duration to_first_tick;
    steady::duration teardown;
  };

  // One engine run: started, ticked once, cancelled.
  Timing Once() {
    testing::WriteFileOrDie(dir + "/capsule.json", capsule);
    testing::FakeClock clock(bench::kStart, seconds(5000));
    hooks.clock = &clock;
    Latch is_running, has_ticked;
    running = &is_running;
    ticked = &has_ticked;

    cli::cli c;
    c.o.json = true;
    c.o.out = std::make_shared<cli::DiscardWriter>();
    c.o.err = c.o.out;
    c.o.clock = &clock;
    c.hooks = &cli_hooks;
    c.state = dir;

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    steady::time_point entered, returned;
    std::thread task([&, task_ctx = ctx] {
      entered = steady::now();
      if (daemon::runCore(c, task_ctx, openers, hooks) != 0) std::abort();
      returned = steady::now();
    });
    is_running.Wait();
    clock.AwaitTimers(1);  // the tick
    clock.Advance(seconds(1));
    has_ticked.Wait();
    const steady::time_point stopping = steady::now();
    cancel();
    task.join();
    ticked = nullptr;
    running = nullptr;
    hooks.clock = nullptr;
    return {ticked_at - entered, returned - stopping};
  }

  testing::TempDir temp;
  const std::string dir = temp.path() + "/state";
  std::string capsule;
  std::shared_ptr<testing::FakePlatform> platform = std::make_shared<testing::FakePlatform>();
  cli::CliHooks cli_hooks;
  daemon::coreHooks hooks;
  daemon::coreOpeners openers;
  Latch* running = nullptr;
  Latch* ticked = nullptr;
  steady::time_point ticked_at;
};

double Seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_EntryToFirstTick(benchmark::State& state) {
  EngineRig rig;
  for (auto _ : state) state.SetIterationTime(Seconds(rig.Once().to_first_tick));
}
BENCHMARK(BM_EntryToFirstTick)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Teardown(benchmark::State& state) {
  EngineRig rig;
  for (auto _ : state) state.SetIterationTime(Seconds(rig.Once().teardown));
}
BENCHMARK(BM_Teardown)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor of both: the repository opened (its lock taken, the record read and checked) and
// closed again.
void BM_RepositoryOpenClose(benchmark::State& state) {
  EngineRig rig;
  testing::FakeClock clock(bench::kStart, seconds(5000));
  for (auto _ : state) {
    agent::OpenResult opened = agent::OpenCoreForRecovery(rig.dir, clock);
    if (opened.error) std::abort();
    opened.repository->Close();
    opened.release();
  }
}
BENCHMARK(BM_RepositoryOpenClose)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
