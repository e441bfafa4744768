#pragma once
// A runtime on a fake clock over the memory repository and the fake platform, as the runtime's
// own tests and the end-to-end controller scenario drive it: the boot clock follows the fake
// clock, the login robin has a standard identity, and the trusted clock can be fed at once.
// Running runs Run on its own thread, ticking as the test advances the clock.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/time.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "core/sync/runtime.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"

namespace tavmin::testing {

inline constexpr char kRigLogin[] = "robin";
inline constexpr char kRigNative[] = R"({"uid":501})";

// The identity fact of a standard account with kRigNative as its native record.
core::IdentityFact StandardIdentity();

// An enrolled record managing robin with daily_ms a day.
core::Capsule ManagedCapsule(int64_t daily_ms = 3'600'000);

// The server-time text the trusted clock reads: UTC with exactly three fraction digits.
std::string ServerText(const base::Time& t);

// A sample of the last second with the managed user at the unlocked screen, last input lag ago.
core::Observation AtTheScreen(const base::Time& end, base::nanoseconds lag = std::chrono::seconds(10));

// The repository as the runtime sees it: the memory repository, unless a test fills it up for
// usage, when every commit that would add to the accounting or the usage queue is refused as a
// full journal (the decision's own bookkeeping still fits).
class UsageFull final : public core::Repository {
 public:
  explicit UsageFull(MemoryRepository& inner) : inner_(inner) {}
  base::Error Commit(const base::Context& ctx, const core::Change& change) override;
  core::Capsule Snapshot() const override { return inner_.Snapshot(); }
  core::StorageKeeper* AsStorageKeeper() override { return inner_.AsStorageKeeper(); }

  std::atomic<bool> full = false;

 private:
  MemoryRepository& inner_;
};

struct RuntimeRig {
  // The default start is 2026-11-20T09:00:00Z.
  explicit RuntimeRig(const core::Capsule& initial = ManagedCapsule());
  RuntimeRig(const core::Capsule& initial, base::Time start);

  // Feeds the trusted clock and the protection anchor with the fake clock's now.
  void Trust();
  // Advances the clock and runs one step.
  core::Runtime::Stepped Step(base::nanoseconds advance = std::chrono::seconds(1));
  // A step that must succeed.
  core::SessionDecision Must(base::nanoseconds advance = std::chrono::seconds(1));
  base::Error Change(const std::function<void(core::Capsule&)>& change);
  size_t Batches() const;
  std::string LastSampleAt() const;

  FakeClock clock;
  MemoryRepository repo;
  UsageFull usage{repo};
  FakePlatform platform;
  std::unique_ptr<core::Runtime> rt;
};

// Runs Run on its own thread; ticks are driven by advancing the fake clock.
struct Running {
  explicit Running(RuntimeRig& r);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // Advances one second and waits until the step it starts has sampled.
  bool Tick();
  base::Error Join();

  RuntimeRig& rig;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
  std::atomic<bool> done = false;
  base::Error result;
};

}  // namespace tavmin::testing
