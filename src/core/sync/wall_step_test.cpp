// The engine while only the wall clock is stepped and the monotonic clock runs on: the managed
// user is at the screen throughout on a five-minute day, with a lease for all of it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/status.h"
#include "core/sync/runtime.h"
#include "testing/runtime_rig.h"
#include "testing/sync_fixtures.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testing::At;

constexpr char kDate[] = "2026-11-20";
constexpr int64_t kDayMS = 300'000;

Capsule FiveMinuteDay(const base::Time& now) {
  Capsule s = testing::ManagedCapsule(kDayMS);
  s.lease_grants = std::vector<wire::Credit>{
      wire::Credit{"01890a5d-ac96-7010-8000-0000000000c1", kDate, kDayMS, instant(now.Add(minutes(20)))}};
  return s;
}

int64_t Counted(const Capsule& s) {
  if (!s.accounting.days) return 0;
  auto it = s.accounting.days->find(kDate);
  return it == s.accounting.days->end() ? 0 : it->second.reported_ms;
}

struct Outcome {
  int locked_after = 0;  // the second of the first screen lock; 0: none within the limit
  bool denied = false;   // entry was denied with it
};

// Steps the engine second by second with the wall clock off by `off` from second `from` for
// `lasting` seconds, and trusted time back `resync` seconds after the wall clock is right again,
// as the next sync brings it. On every step the countdown must not rise and the day's count must
// grow (after a restart, from the first sync on: before it the record's last decision is all the
// daemon knows of the time).
Outcome Drive(nanoseconds off, int from, int lasting, int resync, const Capsule* restart_from = nullptr) {
  const base::Time start = At("2026-11-20T09:00:00Z");
  testing::RuntimeRig rig(restart_from ? *restart_from : FiveMinuteDay(start), start);
  const nanoseconds mono0 = rig.clock.Monotonic();
  auto truth = [&] { return start.Add(rig.clock.Monotonic() - mono0); };
  if (restart_from != nullptr) rig.rt->Clock.Invalidate();  // a new daemon has no trusted time yet

  Outcome out;
  std::optional<int64_t> remaining;
  int64_t counted = Counted(rig.repo.Snapshot());
  for (int second = 1; second <= 480; ++second) {
    if (second == from) rig.clock.SetWall(truth().Add(off));
    if (second == from + lasting) rig.clock.SetWall(truth());
    if (second == from + lasting + resync) rig.Trust();
    const Runtime::Stepped step = rig.Step();
    EXPECT_TRUE(step.err.ok()) << second << ": " << step.err.Message();
    const wire::SessionStatus& status = step.decision.status;
    if (status.remaining_ms && (restart_from == nullptr || second > from + lasting + resync)) {
      if (remaining) {
        EXPECT_LE(*status.remaining_ms, *remaining) << "the countdown rose at second " << second;
      }
      if (remaining && *remaining > 0) {
        EXPECT_LT(*status.remaining_ms, *remaining) << "the countdown stood still at second " << second;
      }
      remaining = status.remaining_ms;
    }
    const int64_t now_counted = Counted(rig.repo.Snapshot());
    if (second > 1 && (restart_from == nullptr || second > from + lasting + resync)) {
      EXPECT_GT(now_counted, counted) << "nothing counted at second " << second;
    }
    counted = now_counted;
    if (rig.platform.Calls("LockSubmit") > 0) {
      out.locked_after = second;
      out.denied = step.decision.entry == Entry::kDeny;
      break;
    }
  }
  return out;
}

TEST(WallStep, TheCountGoesOnAndTheLockComesByCountedTime) {
  // Without a step the lock comes when the five minutes are used up; every step below must give
  // the same within a few seconds.
  const Outcome steady = Drive(nanoseconds(0), 1000, 0, 0);
  ASSERT_GE(steady.locked_after, 295);
  ASSERT_LE(steady.locked_after, 330);
  EXPECT_TRUE(steady.denied);
  struct Case {
    const char* name;
    nanoseconds off;
    int lasting;
  } cases[] = {
      {"100 days ahead for a minute", hours(24 * 100), 60},
      {"366 days ahead for 75 s", hours(24 * 366), 75},
      {"an hour ahead", hours(1), 60},
      {"a day back", -hours(24), 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome stepped = Drive(c.off, 20, c.lasting, 30);
    EXPECT_GE(stepped.locked_after, steady.locked_after - 2);
    EXPECT_LE(stepped.locked_after, steady.locked_after + 12);
    EXPECT_TRUE(stepped.denied);
  }
}

TEST(WallStep, ARestartAfterTheStepStillCountsAndLocks) {
  // The record a daemon left while the wall clock was a year ahead: its retry instant lies there
  // and its last decision was untrusted. The new daemon counts from its first sync on.
  const base::Time start = At("2026-11-20T09:00:00Z");
  Capsule s = FiveMinuteDay(start);
  s.retry_at = start.Add(hours(24 * 366));
  s.session.policy_time = start.Add(hours(24 * 366));
  s.session.untrusted_decision = true;
  const Outcome restarted = Drive(nanoseconds(0), 1, 0, 20, &s);
  EXPECT_GE(restarted.locked_after, 295);
  EXPECT_LE(restarted.locked_after, 330);
  EXPECT_TRUE(restarted.denied);
}

}  // namespace
}  // namespace tavmin::core
