/*
 * Drives the runtime through fake time. A step moves the fake clock, the platform's sample is
 * built from that same clock, and the runtime commits through UsageFull into the memory
 * repository, where Batches and LastSampleAt read the outcome. Change writes to the memory
 * repository directly, so a test can still edit the record while usage commits are refused. Step
 * and Must work on the calling thread; Running gives Run a thread of its own.
 */
#include "testing/runtime_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <tuple>
#include <utility>

#include "core/engine/detections.h"
#include "strictjson/record.h"
#include "testing/sync_fixtures.h"

namespace tavmin::testing {

using std::chrono::milliseconds;
using std::chrono::seconds;

core::IdentityFact StandardIdentity() {
  core::IdentityFact fact;
  fact.native.text = kRigNative;
  fact.revision = 1;
  fact.protection = std::string(core::kProtectionStandard);
  fact.available = true;
  return fact;
}

core::Capsule ManagedCapsule(int64_t daily_ms) {
  core::Capsule s = EnrolledCapsule("Europe/Berlin");
  s.desired_state.edit().daily_ms = wire::DailyBudgets(7, daily_ms);
  s.selected_login = kRigLogin;
  s.selected_identity.text = kRigNative;
  return s;
}

// Milliseconds are cut, not rounded: 7,900,000 ns gives ".007Z". The whole seconds are formatted
// alone and lose their last character, so that the fraction can go in before the closing Z.
std::string ServerText(const base::Time& t) {
  std::string text = base::Time::Unix(t.UnixSeconds()).UTC().Format();
  text.pop_back();
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", t.Nanosecond() / 1'000'000);
  return text + frac;
}

// With end at 09:00:00 and a lag of 10 s, start is 08:59:59 and last_input 08:59:50.
core::Observation AtTheScreen(const base::Time& end, base::nanoseconds lag) {
  core::Observation o;
  o.session_active = true;
  o.end = end.StripMonotonic();
  o.start = o.end.Add(-seconds(1));
  o.last_input = o.end.Add(-lag);
  o.selected = o.foreground = o.unlocked = o.awake = o.known = true;
  return o;
}

// While full, the change is applied first and then judged by comparing the serialised accounting
// and batches from before and after. Any difference returns the journal-full error from inside the
// inner commit; an error from the change itself comes first.
base::Error UsageFull::Commit(const base::Context& ctx, const core::Change& change) {
  if (!full) return inner_.Commit(ctx, change);
  return inner_.Commit(ctx, [&](core::Capsule& s) -> base::Error {
    const std::string accounting = strictjson::Marshal(s.accounting);
    const std::string batches = strictjson::Marshal(s.usage_batches);
    if (base::Error err = change(s)) return err;
    if (strictjson::Marshal(s.accounting) != accounting || strictjson::Marshal(s.usage_batches) != batches) {
      return core::ErrJournalFull();
    }
    return {};
  });
}

RuntimeRig::RuntimeRig(const core::Capsule& initial) : RuntimeRig(initial, At("2026-11-20T09:00:00Z")) {}

RuntimeRig::RuntimeRig(const core::Capsule& initial, base::Time start) : clock(start, seconds(1000)), repo(initial) {
  rt = std::move(core::NewRuntime(usage, platform, clock)).value();
  // This callback and the sample callback capture this, so the rig must stay at one address.
  rt->BootClock = [this] { return clock::BootReading{"boot-1", clock.Monotonic()}; };
  platform.SetIdentity(kRigLogin, StandardIdentity());
  platform.OnSample([this](const base::Context&) -> base::Result<core::Observation> {
    return AtTheScreen(clock.Now());
  });
  Trust();
}

// A failed ASSERT_TRUE leaves here before the anchor is set. The anchor takes the same boot name
// and monotonic source as BootClock, so both describe one boot.
void RuntimeRig::Trust() {
  const base::Time now = clock.Now();
  ASSERT_TRUE(rt->Clock.Observe(ServerText(now), now, now, false).ok());
  rt->Clock.AnchorProtection(now, "boot-1", clock.Monotonic());
}

core::Runtime::Stepped RuntimeRig::Step(base::nanoseconds advance) {
  clock.Advance(advance);
  return rt->Step(base::Context::Background());
}

core::SessionDecision RuntimeRig::Must(base::nanoseconds advance) {
  core::Runtime::Stepped stepped = Step(advance);
  EXPECT_TRUE(stepped.err.ok()) << stepped.err.Message();
  return stepped.decision;
}

base::Error RuntimeRig::Change(const std::function<void(core::Capsule&)>& change) {
  return repo.Commit(base::Context::Background(), [&](core::Capsule& s) {
    change(s);
    return base::Error();
  });
}

size_t RuntimeRig::Batches() const {
  const core::Capsule s = repo.Snapshot();
  return s.usage_batches ? s.usage_batches->size() : 0;
}

std::string RuntimeRig::LastSampleAt() const {
  const core::Capsule s = repo.Snapshot();
  return s.usage_batches && !s.usage_batches->empty() ? s.usage_batches->back().sample_at : std::string();
}

Running::Running(RuntimeRig& r) : rig(r) {
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  thread = std::thread([this] {
    result = rig.rt->Run(ctx);
    done = true;
  });
  // Run arms its tick before anything else, unless the controller task ends it first; then no
  // timer may ever be seen pending.
  while (rig.clock.PendingTimers() == 0 && !done) std::this_thread::sleep_for(milliseconds(1));
}

// Cancelling comes first, or the join could wait on a loop that nobody ends. After Join the thread
// is no longer joinable and is skipped.
Running::~Running() {
  cancel();
  if (thread.joinable()) thread.join();
}

bool Running::Tick() {
  // Read before the clock moves; otherwise a quick step would already be counted and the wait
  // would run out. That wait is 2000 rounds of 5 ms, about ten real seconds, and ends early once
  // Run has returned.
  const int before = rig.platform.Calls("Sample");
  rig.clock.Advance(seconds(1));
  for (int i = 0; i < 2000 && rig.platform.Calls("Sample") == before && !done; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  return rig.platform.Calls("Sample") > before;
}

// Does not cancel, so Run must be ending for another reason. result is a plain field, readable
// here because the join comes first.
base::Error Running::Join() {
  thread.join();
  return result;
}

}  // namespace tavmin::testing
