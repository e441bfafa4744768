// The engine while only the wall clock is stepped and the monotonic clock runs on.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "core/engine/status.h"
#include "core/sync/runtime.h"
#include "testing/runtime_rig.h"
#include "testing/sync_fixtures.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::At;

constexpr char kDate[] = "2026-11-20";

Capsule FiveMinuteDay(const base::Time& now) {
  Capsule s = testing::ManagedCapsule(300'000);
  s.lease_grants = std::vector<wire::Credit>{
      wire::Credit{"01890a5d-ac96-7010-8000-0000000000c1", kDate, 300'000, instant(now.Add(std::chrono::minutes(20)))}};
  return s;
}

int64_t Counted(const Capsule& s) {
  if (!s.accounting.days) return 0;
  auto it = s.accounting.days->find(kDate);
  return it == s.accounting.days->end() ? 0 : it->second.reported_ms;
}

TEST(WallStep, Explore) {
  const base::Time start = At("2026-11-20T09:00:00Z");
  testing::RuntimeRig rig(FiveMinuteDay(start), start);
  const nanoseconds mono0 = rig.clock.Monotonic();
  auto truth = [&] { return start.Add(rig.clock.Monotonic() - mono0); };
  auto show = [&](const char* what, int i, const Runtime::Stepped& st) {
    const Capsule s = rig.repo.Snapshot();
    std::cerr << what << " " << i << " err=" << st.err.Message() << " state=" << st.decision.status.state
              << " remaining=" << (st.decision.status.remaining_ms ? *st.decision.status.remaining_ms : -1)
              << " verdict=" << st.decision.verdict << " lock=" << st.decision.lock
              << " counted=" << Counted(s) << " untrusted=" << s.session.untrusted_decision
              << " no_credit=" << s.session.no_credit.count() / 1000000 << "\n";
  };
  for (int i = 0; i < 20; ++i) show("before", i, rig.Step());
  rig.clock.SetWall(truth().Add(hours(24 * 100)));
  for (int i = 0; i < 60; ++i) show("ahead", i, rig.Step());
  rig.clock.SetWall(truth());
  for (int i = 0; i < 30; ++i) show("back", i, rig.Step());
  ASSERT_TRUE(rig.rt->Clock.Observe(testing::ServerText(truth()), rig.clock.Now(), rig.clock.Now(), false).ok());
  for (int i = 0; i < 300; ++i) show("synced", i, rig.Step());
}

}  // namespace
}  // namespace tavmin::core
