/*
 * Drives the meter with a fake clock and hand-made observer events, and checks the clock-jump
 * test, the presence reading and the time zone link. The meter tests share a fixture whose tick()
 * advances the clock, sends a heartbeat and takes a sample, so a test departs from the steady
 * state by doing one of these steps itself. Samples build on each other: the first only sets the
 * start of the second, and an expectation depends on the ticks before it.
 */
#include "macagent/meter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "macagent/host_deps.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tavmin::macagent {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

// A stream that reports the account on the console and unlocked, starting at continuous ms c.
struct Stream {
  // Incremented before use, so the first event of a stream has number 1.
  uint64_t sequence = 0;
  macos::ObservationEvent next(std::string kind, uint64_t continuous) {
    macos::ObservationEvent e;
    e.sequence = ++sequence;
    e.kind = std::move(kind);
    e.continuous_ms = continuous;
    return e;
  }
  macos::ObservationEvent started(uint64_t continuous) {
    auto e = next("started", continuous);
    e.console = true;
    e.locked = false;
    return e;
  }
};

// Nanoseconds to the milliseconds that events and the meter use.
uint64_t ms(const FakeClock& clock) { return static_cast<uint64_t>(clock.Monotonic().count() / 1'000'000); }

// One sample a second after the stream started, with the heartbeat refreshed each second.
struct Fixture {
  FakeClock clock;
  Meter meter;
  Stream stream;
  // The started event marks a change, and the first sample consumes it.
  Fixture() { meter.event(stream.started(ms(clock))); }
  core::Observation tick(nanoseconds idle = 0s, bool saver = false) {
    clock.Advance(1s);
    // The heartbeat comes before the sample and at the same reading, so its age is 0 in a normal
    // tick.
    meter.event(stream.next("heartbeat", ms(clock)));
    return meter.sample(clock.Now(), ms(clock), idle, saver);
  }
};

TEST(Meter, TheFirstSampleIsNotKnownAndTheNextOneIs) {
  Fixture f;
  core::Observation first = f.tick();
  EXPECT_FALSE(first.known);
  // There is no previous sample to start from, though the session already counts as active: that
  // needs only the console and a fresh heartbeat.
  EXPECT_TRUE(first.start.IsZero());
  EXPECT_TRUE(first.session_active);
  EXPECT_TRUE(first.foreground && first.unlocked && first.awake && first.selected);

  base::Time before = f.clock.Now();
  // The last input lies 2 s back, before the interval's start, yet the start stays at the previous
  // sample because there was no long idle time to return from.
  core::Observation second = f.tick(2s);
  EXPECT_TRUE(second.known);
  EXPECT_EQ(second.start, before);
  EXPECT_EQ(second.end, f.clock.Now());
  EXPECT_EQ(second.last_input, f.clock.Now().Add(-2s));
}

TEST(Meter, ChangesAndStaleHeartbeatsAreNotKnown) {
  Fixture f;
  f.tick();
  // A lock between samples: that sample is not metered, the next one is.
  f.clock.Advance(1s);
  f.meter.event(f.stream.next("lock", ms(f.clock)));
  core::Observation locked = f.meter.sample(f.clock.Now(), ms(f.clock), 0s, false);
  EXPECT_FALSE(locked.known);
  EXPECT_FALSE(locked.unlocked);
  // The account is still locked here; known says that the interval is uniform, not that it was
  // use.
  EXPECT_TRUE(f.tick().known);

  // Heartbeat 5 s old is still fresh; 5.001 s is not.
  uint64_t beat = ms(f.clock);
  EXPECT_TRUE(f.meter.fresh(beat + 5000));
  EXPECT_FALSE(f.meter.fresh(beat + 5001));
  // A reading before the heartbeat is refused instead of wrapping to a huge age.
  EXPECT_FALSE(f.meter.fresh(beat - 1));
  // No event is sent, so the heartbeat is 6 s old. The gap between samples is over 5 s too, which
  // alone would make the sample unknown; the inactive session is what shows the stale heartbeat.
  f.clock.Advance(6s);
  core::Observation stale = f.meter.sample(f.clock.Now(), ms(f.clock), 0s, false);
  EXPECT_FALSE(stale.known);
  EXPECT_FALSE(stale.session_active);

  // A restarted stream: the meter starts over and its first sample is not known.
  f.meter.lost();
  // The new stream counts from 1 again, in step with the tracker that lost() has reset.
  f.stream = Stream{};
  f.meter.event(f.stream.started(ms(f.clock)));
  core::Observation restarted = f.tick();
  EXPECT_FALSE(restarted.known);
  EXPECT_TRUE(restarted.start.IsZero());
  EXPECT_TRUE(f.tick().known);
}

TEST(Meter, DelayedLossAndDirectoryEventsMarkAChange) {
  for (std::string kind : {"heartbeat", "loss", "directory_changed"}) {
    SCOPED_TRACE(kind);
    Fixture f;
    f.tick();
    f.clock.Advance(1s);
    macos::ObservationEvent e = f.stream.next(kind, ms(f.clock));
    // A plain heartbeat changes nothing, so the delay alone has to mark the change. The other two
    // kinds mark it without a delay.
    e.delayed = kind == "heartbeat";
    f.meter.event(e);
    EXPECT_FALSE(f.meter.sample(f.clock.Now(), ms(f.clock), 0s, false).known);
  }
}

TEST(Meter, ScreenSaverAndNegativeIdle) {
  Fixture f;
  f.tick();
  core::Observation on = f.tick(0s, true);
  EXPECT_FALSE(on.known);  // the saver just started
  EXPECT_FALSE(on.unlocked);
  // The saver state equals the previous one, so the interval is known again, but as locked time.
  core::Observation still = f.tick(0s, true);
  EXPECT_TRUE(still.known);
  EXPECT_FALSE(still.unlocked);
  EXPECT_TRUE(still.foreground);
  EXPECT_FALSE(f.tick(0s, false).known);  // and stopped
  EXPECT_FALSE(f.tick(-1s).known);
}

TEST(Meter, BackFromTenMinutesIdleStartsAtTheLastInput) {
  Fixture f;
  f.tick();
  // Leaves 600 s as the previous idle time, above the 300 s from which a return is treated
  // specially.
  f.tick(600s);
  // The interval would be 1 s long; it shrinks to the 0.4 s since the last input.
  core::Observation back = f.tick(400ms);
  EXPECT_EQ(back.start, f.clock.Now().Add(-400ms));
  EXPECT_EQ(back.last_input, back.start);
  // Staying below the threshold keeps the usual start.
  base::Time before = f.clock.Now();
  // The previous idle time is now 400 ms, so this is no return and the start is the previous
  // sample.
  EXPECT_EQ(f.tick(1s).start, before);
}

// The limit applies to the difference of the two advances: wall 6000 against 1000 is 5000 and
// allowed, 6001 is not, and -4001 gives -5001, a jump backwards. A continuous advance of 5000 is
// still judged, 6000 is not.
TEST(ClockJump, JudgesOnlyShortContinuousAdvances) {
  const base::Time t0 = base::Time::Unix(1'767'600'000);
  struct Case {
    const char* name;
    int64_t wallMS;
    uint64_t continuousMS;
    bool jump;
  };
  const std::vector<Case> cases = {
      {"in step", 1000, 1000, false},
      {"4 s ahead", 5000, 1000, false},
      {"5 s ahead", 6000, 1000, false},
      {"5.001 s ahead", 6001, 1000, true},
      {"5.001 s behind", -4001, 1000, true},
      {"2 minutes ahead", 121000, 1000, true},
      {"stalled 6 s, wall 10 minutes", 600000, 6000, false},
      {"continuous 5 s, wall 10 minutes", 600000, 5000, true},
      {"no continuous advance", 10000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clockJump(t0, t0.AddMillis(c.wallMS), 50'000, 50'000 + c.continuousMS), c.jump);
  }
  EXPECT_FALSE(clockJump(base::Time(), t0, 50'000, 51'000));       // no previous sample
  // Ten minutes of wall time would be a jump if a continuous clock that went back were judged at
  // all.
  EXPECT_FALSE(clockJump(t0, t0.AddMillis(600000), 50'000, 49'000));  // continuous went back
  // The monotonic reading a wall time carries plays no part.
  EXPECT_TRUE(clockJump(t0.WithMonotonic(1'000'000'000), t0.AddMillis(121000).WithMonotonic(2'000'000'000), 1000,
                        2000));
}

TEST(Presence, FromTheGraphicalFacts) {
  struct Case {
    const char* name;
    base::Result<macos::Graphical> facts;
    bool fresh;
    std::string remote;
    bool known;
    bool remoteFlag;
    core::Presence presence;
  };
  const base::Error broken = base::New("broken");
  using G = macos::Graphical;
  using P = core::Presence;
  std::vector<Case> cases;
  cases.push_back({"unreadable", broken, true, "unknown", false, false, P::kUnknown});
  cases.push_back({"off console, sharing", G{false, true, true}, true, "unmeasured", false, false, P::kUnknown});
  // Presence follows the console, while the session elsewhere still makes the sample unknown.
  cases.push_back({"on and off console, sharing", G{true, true, true}, true, "unmeasured", false, false, P::kPresent});
  cases.push_back({"off console only", G{false, true, false}, true, "none", true, false, P::kAbsent});
  cases.push_back({"sharing on the console", G{true, false, true}, true, "screen_sharing", true, true, P::kPresent});
  cases.push_back({"sharing, not on the console", G{false, false, true}, true, "screen_sharing", true, true,
                   P::kAbsent});
  cases.push_back({"on the console", G{true, false, false}, true, "none", true, false, P::kPresent});
  cases.push_back({"nowhere", G{false, false, false}, true, "none", true, false, P::kAbsent});
  // Only the presence is lost here: this reading leaves known alone when the facts are readable
  // and nobody shares off the console.
  cases.push_back({"on the console, stale heartbeat", G{true, false, false}, false, "none", true, false,
                   P::kUnknown});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.tick();
    core::Observation o = f.tick();
    // Has to hold first, or a false known below would not show that the reading cleared it.
    ASSERT_TRUE(o.known);
    // The 6 s are added only to the reading passed on, which makes the heartbeat stale without
    // disturbing the sample already taken.
    uint64_t now = ms(f.clock) + (c.fresh ? 0 : 6000);
    EXPECT_EQ(applyGraphical(c.facts, f.meter, now, o), c.remote);
    EXPECT_EQ(o.known, c.known);
    EXPECT_EQ(o.remote, c.remoteFlag);
    EXPECT_EQ(o.presence, c.presence);
  }

  // Locked on the console is absent; an unstarted tracker is unknown.
  Fixture f;
  f.clock.Advance(1s);
  f.meter.event(f.stream.next("lock", ms(f.clock)));
  core::Observation o;
  applyGraphical(macos::Graphical{true, false, false}, f.meter, ms(f.clock), o);
  // The tracker knows the state and the heartbeat is fresh, so this is a definite absence.
  EXPECT_EQ(o.presence, core::Presence::kAbsent);
  // Its heartbeat is 0, so it is never fresh. The observation is reused, and the earlier absence
  // has to be overwritten.
  Meter empty;
  applyGraphical(macos::Graphical{true, false, false}, empty, ms(f.clock), o);
  EXPECT_EQ(o.presence, core::Presence::kUnknown);
}

TEST(HostDeps, TheZoneLinkIsItsTargetOrEmpty) {
  testing::TempDir dir;
  const std::string zone = "/var/db/timezone/zoneinfo/Europe/Vienna";
  // The link stores its target as text, so the zone file need not exist where the test runs.
  ASSERT_EQ(::symlink(zone.c_str(), dir.Join("localtime").c_str()), 0);
  EXPECT_EQ(readZoneLink(dir.Join("localtime")), zone);
  EXPECT_EQ(readZoneLink(dir.Join("missing")), "");
  EXPECT_EQ(readZoneLink(dir.path()), "");  // not a link
}

}  // namespace
}  // namespace tavmin::macagent
