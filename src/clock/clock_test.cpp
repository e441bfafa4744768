/*
 * Feeds chosen server texts and local times to the clock and checks which samples it accepts,
 * which interval or error it then gives, and what survives a refusal. Most tests start from
 * Sampled, which holds one accepted sample, then move the fake clock and call Observe, Bounds or
 * ProtectionTime. Each table case builds its own Sampled, so a sample dropped in one case cannot
 * affect the next. The last test also reads the boot identifier of the machine it runs on.
 */
#include "clock/clock.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/fake_clock.h"

namespace tavmin::clock {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakeClock;

// The server time every fixture sample carries, and its text form.
const Time kServer = Time::Unix(1767603600, 100'000'000);  // 2026-01-05T09:00:00.100Z
// Has to name the same instant as kServer, because expected bounds are built from kServer while
// the clock is fed this text.
constexpr const char* kServerText = "2026-01-05T09:00:00.100Z";

// The fixed server-time form of t.
std::string ServerText(const Time& t) {
  // Inverts the day count in DaysFromCivil, again with years that begin in March. For kServer the
  // day is 20458, so z is 739926, era 5, yoe 25 and doy 310; mp 10 then gives January 5, and the
  // year goes up by one to 2026.
  int64_t z = t.UnixSeconds() / 86400 + 719468;
  const int64_t secs = t.UnixSeconds() % 86400;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  char buf[96];
  // The fraction is cut to whole milliseconds, the finest the fixed form can carry.
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03dZ", (long long)year,
                (long long)month, (long long)day, (long long)(secs / 3600), (long long)(secs / 60 % 60),
                (long long)(secs % 60), t.Nanosecond() / 1'000'000);
  return buf;
}

// A clock with one accepted sample: sent at the fake clock's start, answered 200 ms later.
struct Sampled {
  FakeClock fake;
  Clock clock;
  Time sent;
  Time received;

  // A constructor cannot use ASSERT_TRUE, which returns from its function, so a failed setup is
  // recorded and the test goes on.
  Sampled() {
    sent = fake.Now();
    fake.Advance(milliseconds(200));
    received = fake.Now();
    EXPECT_TRUE(clock.Observe(kServerText, sent, received, false).ok());
  }
};

TEST(ClockObserve, RefusesOutOfRangeSamples) {
  struct Case {
    const char* name;
    std::string server;
    nanoseconds rtt;
    bool ok;
  };
  // The limits come in pairs, one value just inside and one just outside. The leap day in 2028 has
  // a valid form but contradicts the 2026 sample, so it ends in ErrDiscontinuity, which still
  // counts as ok here.
  const Case cases[] = {
      {"round trip of exactly 30 s", kServerText, seconds(30), true},
      {"round trip of zero", kServerText, nanoseconds(0), true},
      {"round trip 1 ns over 30 s", kServerText, seconds(30) + nanoseconds(1), false},
      {"negative round trip", kServerText, nanoseconds(-1), false},
      {"year 0", "0000-01-01T00:00:00.000Z", milliseconds(10), false},
      {"leap day", "2028-02-29T23:59:59.999Z", milliseconds(10), true},
      {"no leap day", "2026-02-29T00:00:00.000Z", milliseconds(10), false},
      {"no fraction", "2026-01-05T09:00:00Z", milliseconds(10), false},
      {"short fraction", "2026-01-05T09:00:00.1Z", milliseconds(10), false},
      {"long fraction", "2026-01-05T09:00:00.1000Z", milliseconds(10), false},
      {"offset instead of Z", "2026-01-05T09:00:00.100+00:00", milliseconds(10), false},
      {"hour 24", "2026-01-05T24:00:00.000Z", milliseconds(10), false},
      {"second 60", "2026-01-05T23:59:60.000Z", milliseconds(10), false},
      {"month 13", "2026-13-05T09:00:00.000Z", milliseconds(10), false},
      {"lower-case t", "2026-01-05t09:00:00.100Z", milliseconds(10), false},
      {"sign in a field", "2026-01-+5T09:00:00.100Z", milliseconds(10), false},
      {"empty", "", milliseconds(10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from a trusted clock so a refused sample visibly drops the trust.
    Sampled s;
    // The second sync is sent at the moment the first was answered. With a round trip of zero,
    // received equals the stored reception, and an elapsed time of 0 is still in range.
    const Time sent = s.fake.Now();
    const Time received = sent.Add(c.rtt);
    base::Error err = s.clock.Observe(c.server, sent, received, false);
    if (c.ok) {
      // Accepted as a new chain where it does not continue the old one; what matters is that
      // the form and the round trip were not the reason for a refusal.
      EXPECT_FALSE(base::Is(err, ErrUncertain())) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, ErrUncertain())) << err.Message();
      EXPECT_TRUE(base::Is(s.clock.Bounds(received).error(), ErrUncertain()));
    }
  }
}

TEST(ClockBounds, UntrustedUntilFirstSample) {
  // A new process (after a restart or a reboot) knows nothing until its first sync.
  FakeClock fake;
  Clock clock;
  EXPECT_TRUE(base::Is(clock.Bounds(fake.Now()).error(), ErrUncertain()));
  // With no accepted sample the anchor is ignored, so the stored boot stays empty and "boot-a"
  // cannot match it.
  clock.AnchorProtection(fake.Now(), "boot-a", fake.Monotonic());
  EXPECT_TRUE(base::Is(clock.ProtectionTime(fake.Now(), "boot-a", fake.Monotonic()).error(), ErrUncertain()));
}

TEST(ClockObserve, ReplayedAnswerChangesNothing) {
  Sampled s;
  s.fake.Advance(seconds(5));
  // This text would not parse, so success shows that the replay flag is looked at first.
  EXPECT_TRUE(s.clock.Observe("garbage", s.fake.Now(), s.fake.Now(), true).ok());
  auto b = s.clock.Bounds(s.fake.Now());
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_TRUE(b->TrustedSince == s.received);
}

TEST(ClockBounds, ProjectsTheSampleWithDrift) {
  Sampled s;
  s.fake.Advance(seconds(10));
  auto b = s.clock.Bounds(s.fake.Now());
  ASSERT_TRUE(b.ok()) << b.error().Message();
  // 10,000 ms x 100 ppm = 1 ms of drift on each side; 1 ms of rounding; 200 ms of round trip.
  EXPECT_TRUE(b->Earliest.Equal(kServer.Add(seconds(10) - milliseconds(2)))) << b->Earliest.UnixNanos();
  EXPECT_TRUE(b->Latest.Equal(kServer.Add(seconds(10) + milliseconds(202)))) << b->Latest.UnixNanos();
  EXPECT_TRUE(b->TrustedSince == s.received);
  EXPECT_EQ(b->Earliest.Offset(), 0);
}

TEST(ClockBounds, AfterGapsStepsAndReboots) {
  struct Case {
    const char* name;
    std::function<void(FakeClock&)> move;
    const base::Error* want;  // null for bounds
    // What a second reading, one second of steady time later, answers.
    const base::Error* then;
  };
  const base::Error* ok = nullptr;
  // At exactly 1 h the age equals MaxAge and passes, and one second later it is too old. After a
  // wall jump the first reading reports the discontinuity and drops the sample, so the second
  // finds none and answers uncertain. A difference of exactly 2 s is still allowed.
  const Case cases[] = {
      {"machine slept 30 min", [](FakeClock& f) { f.Advance(minutes(30)); }, ok, ok},
      {"exactly 1 h after reception", [](FakeClock& f) { f.Advance(hours(1)); }, ok, &ErrUncertain()},
      {"1 h and 1 ns after reception", [](FakeClock& f) { f.Advance(hours(1) + nanoseconds(1)); }, &ErrUncertain(), &ErrUncertain()},
      {"wall set forward 5 s", [](FakeClock& f) { f.SetWall(f.Now().Add(seconds(5))); }, &ErrDiscontinuity(), &ErrUncertain()},
      {"wall set back 1 h", [](FakeClock& f) { f.Advance(minutes(2)); f.SetWall(f.Now().Add(-hours(1))); }, &ErrDiscontinuity(), &ErrUncertain()},
      {"wall off by exactly 2 s", [](FakeClock& f) { f.Advance(seconds(10)); f.SetWall(f.Now().Add(seconds(2))); }, ok, ok},
      {"wall off by 2 s and 1 ns", [](FakeClock& f) { f.Advance(seconds(10)); f.SetWall(f.Now().Add(seconds(2) + nanoseconds(1))); }, &ErrDiscontinuity(), &ErrUncertain()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sampled s;
    c.move(s.fake);
    auto b = s.clock.Bounds(s.fake.Now());
    if (c.want == nullptr) {
      ASSERT_TRUE(b.ok()) << b.error().Message();
      // Sub goes by the monotonic readings, so the wall clock's 2 s shift does not move the
      // expected time.
      const nanoseconds elapsed = s.fake.Now().Sub(s.received);
      EXPECT_FALSE(b->Latest.Before(kServer.Add(elapsed)));
      EXPECT_FALSE(b->Earliest.After(kServer.Add(elapsed)));
    } else {
      ASSERT_FALSE(b.ok());
      EXPECT_TRUE(base::Is(b.error(), *c.want)) << b.error().Message();
    }
    s.fake.Advance(seconds(1));
    auto next = s.clock.Bounds(s.fake.Now());
    if (c.then == nullptr) {
      EXPECT_TRUE(next.ok()) << next.error().Message();
    } else {
      ASSERT_FALSE(next.ok());
      EXPECT_TRUE(base::Is(next.error(), *c.then)) << next.error().Message();
    }
  }
}

TEST(ClockBounds, ReadingsNeverGoBack) {
  Sampled s;
  const Time early = s.fake.Now().Add(seconds(1));
  s.fake.Advance(seconds(20));
  auto first = s.clock.Bounds(s.fake.Now());
  ASSERT_TRUE(first.ok());
  // An older reading, and one from before the answer arrived, are raised to the last reading.
  for (const Time& now : {early, s.sent}) {
    // The two readings meet different limits in Bounds: early lies after the reception and is
    // raised only to the last reading, while sent is raised to the reception first.
    auto again = s.clock.Bounds(now);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_FALSE(again->Earliest.Before(first->Earliest));
    EXPECT_TRUE(again->Latest.Equal(first->Latest));
  }
}

TEST(ClockObserve, NewSampleAgainstWhatIsKnown) {
  struct Case {
    const char* name;
    nanoseconds gap;          // steady time from the first answer to the second sync's send
    nanoseconds server_skew;  // second server time minus the first projected to it
    const base::Error* want;
    bool chain_kept;
  };
  // After 10 min the old sample puts Latest near kServer plus 600.36 s, while a server 5 s ahead
  // starts at 604.999 s, so the intervals do not meet. After 2 h the old sample is past MaxAge and
  // is not compared, so even a day's jump ahead just starts a new chain.
  const Case cases[] = {
      {"agrees, 10 min later", minutes(10), milliseconds(50), nullptr, true},
      {"ahead by 5 s, 10 min later", minutes(10), seconds(5), &ErrDiscontinuity(), false},
      {"behind by 5 s, 10 min later", minutes(10), -seconds(5), &ErrDiscontinuity(), false},
      {"agrees, 2 h later", hours(2), milliseconds(50), nullptr, false},
      {"ahead by 1 day, 2 h later", hours(2), hours(24), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sampled s;
    s.fake.Advance(c.gap);
    const Time sent = s.fake.Now();
    s.fake.Advance(milliseconds(100));
    const Time received = s.fake.Now();
    const Time server = kServer.Add(sent.Sub(s.received)).Add(c.server_skew);
    base::Error err = s.clock.Observe(ServerText(server), sent, received, false);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
      // The contradiction costs the clock its old sample too, so nothing is left to project.
      EXPECT_TRUE(base::Is(s.clock.Bounds(received).error(), ErrUncertain()));
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.Message();
    auto b = s.clock.Bounds(received);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    // A kept chain still dates from the first reception; a new one starts at this reception.
    EXPECT_TRUE(b->TrustedSince == (c.chain_kept ? s.received : received));
  }
}

TEST(ClockObserve, SampleBelowAnIssuedLowerBoundIsRefused) {
  Sampled s;
  // Still inside MaxAge, so the reading succeeds and raises the floor to kServer plus 59 min less
  // 355 ms: 354 ms of drift and 1 ms of rounding.
  s.fake.Advance(minutes(59));
  auto b = s.clock.Bounds(s.fake.Now());
  ASSERT_TRUE(b.ok());
  // Two hours on, a server claims a time before what was already vouched for.
  s.fake.Advance(hours(1));
  const Time sent = s.fake.Now();
  // The first sample is now 119 min old and is not compared. The floor alone refuses this one,
  // which reaches only 101 ms past kServer.
  base::Error err = s.clock.Observe(kServerText, sent, sent.Add(milliseconds(100)), false);
  EXPECT_TRUE(base::Is(err, ErrDiscontinuity())) << err.Message();
  // Refused, the clock has no interval, but the floor that refused the sample stays.
  EXPECT_FALSE(s.clock.Bounds(s.fake.Now()).ok());
  EXPECT_TRUE(s.clock.Floor().Equal(b->Earliest));
}

TEST(ClockBounds, TheFloorIsTheHighestLowerBoundHandedOut) {
  Clock clock;
  EXPECT_TRUE(clock.Floor().IsZero());
  Sampled s;
  EXPECT_TRUE(s.clock.Floor().Equal(kServer)) << "the accepted sample's server time";
  // The lower bound becomes kServer plus 10 min less 61 ms, which is above the server time, so the
  // floor has to move.
  s.fake.Advance(minutes(10));
  auto b = s.clock.Bounds(s.fake.Now());
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(s.clock.Floor().Equal(b->Earliest));
  s.clock.Invalidate();
  EXPECT_TRUE(s.clock.Floor().Equal(b->Earliest)) << "dropping the sample keeps what was vouched for";
}

TEST(ClockProtection, AnchorLivesOnTheSameBootOnly) {
  struct Case {
    const char* name;
    nanoseconds later;
    std::string boot;
    bool reboot;  // monotonic time restarts from near zero
    bool ok;
  };
  // 23 h is far past the sample's MaxAge of 1 h but within the 24 h allowed to an anchor, and
  // exactly 24 h still passes.
  const Case cases[] = {
      {"same boot, 10 s", seconds(10), "boot-a", false, true},
      {"same boot, 23 h (sample itself too old)", hours(23), "boot-a", false, true},
      {"same boot, exactly 24 h", hours(24), "boot-a", false, true},
      {"same boot, 24 h and 1 ms", hours(24) + milliseconds(1), "boot-a", false, false},
      {"rebooted", seconds(10), "boot-b", true, false},
      {"rebooted, identifier misread as the old one", seconds(10), "boot-a", true, false},
      {"no boot identifier", seconds(10), "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sampled s;
    const BootReading at = BootTime(s.fake, [] { return base::Result<std::string>("boot-a"); });
    s.clock.AnchorProtection(s.received, at.boot, at.age);
    s.fake.Advance(c.later);
    // Only the monotonic clock restarts. The new age is then below the anchored one, so the
    // misread identifier matches and the negative elapsed time is what refuses it.
    if (c.reboot) s.fake.SetMonotonic(seconds(2));
    const BootReading now = BootTime(s.fake, [&] { return base::Result<std::string>(c.boot); });
    auto t = s.clock.ProtectionTime(s.fake.Now(), now.boot, now.age);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(t.error(), ErrUncertain()));
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.error().Message();
    // The clock's own drift rule at 100 ppm: 10 s gives 1 ms, and 23 h gives 8.28 s.
    const nanoseconds drift(c.later.count() / 1'000'000 * 100);
    // The 201 ms are the fixture's 200 ms round trip and 1 ms of rounding.
    EXPECT_TRUE(t->Equal(kServer.Add(c.later + drift + milliseconds(201))));
  }
}

TEST(ClockProtection, AnchorNeedsTheSampleJustAccepted) {
  struct Case {
    const char* name;
    std::function<void(Sampled&)> act;
  };
  const Case cases[] = {
      {"anchored to another reception",
       [](Sampled& s) { s.clock.AnchorProtection(s.received.Add(nanoseconds(1)), "boot-a", seconds(50)); }},
      {"anchor dropped by the next observation",
       [](Sampled& s) {
         s.clock.AnchorProtection(s.received, "boot-a", seconds(50));
         (void)s.clock.Observe("bad", s.received, s.received, false);
       }},
      {"anchor dropped by Invalidate",
       [](Sampled& s) {
         s.clock.AnchorProtection(s.received, "boot-a", seconds(50));
         s.clock.Invalidate();
       }},
      {"anchored while untrusted",
       [](Sampled& s) {
         s.clock.Invalidate();
         // The reception matches the sample's, yet the anchor is not taken because the clock holds
         // no valid sample.
         s.clock.AnchorProtection(s.received, "boot-a", seconds(50));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sampled s;
    c.act(s);
    // Boot and age equal those passed to AnchorProtection, so elapsed time would be zero and only
    // a missing anchor explains the refusal.
    EXPECT_TRUE(base::Is(s.clock.ProtectionTime(s.received, "boot-a", seconds(50)).error(), ErrUncertain()));
  }
}

TEST(ClockBootTime, ReadsIdentifierAndContinuousClock) {
  FakeClock fake;
  const BootReading ok = BootTime(fake, [] { return base::Result<std::string>("b-1"); });
  EXPECT_EQ(ok.boot, "b-1");
  EXPECT_EQ(ok.age, fake.Monotonic());
  const BootReading failed = BootTime(fake, [] { return base::Result<std::string>(base::New("x")); });
  EXPECT_EQ(failed.boot, "");
  // With no identifier the fake clock's age is not passed on.
  EXPECT_EQ(failed.age, nanoseconds(0));

  auto id = ReadBootID();
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // The kernel gives a UUID, 36 characters as text; a trailing newline left in place would make it
  // 37.
  EXPECT_EQ(id->size(), 36u);
}

}  // namespace
}  // namespace tavmin::clock
