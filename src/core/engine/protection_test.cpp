/*
 * Exercises the pause from the announced instant to the policy and the reported deadline. Most
 * tests fill SessionFacts by hand and call protectionWindow directly, with a fake clock where wall
 * and monotonic time have to move apart. The tests of protectionFacts and of the reported deadline
 * use a real trusted clock, which must observe a server time and be anchored before it is asked
 * for a protection time. Expected instants are offsets from one fixed start, and many cases sit
 * exactly on a boundary or one nanosecond beside it.
 */
#include "core/engine/protection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "testing/fake_clock.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The fake clock's start, 2026-01-05T09:00:00Z.
const base::Time kStart = base::Time::Unix(1767603600);

// Brings an instant to UTC without its monotonic part before formatting, so that the same instant
// gives the same text and can be compared with the announced one as a string.
std::string Text(const base::Time& t) { return t.UTC().StripMonotonic().Format(); }

// Stands in for a comparison of whole records: two records count as equal here when they encode to
// the same text. A failed encoding is reported and yields an empty string.
std::string Body(const Capsule& c) {
  base::Result<std::string> body = EncodeCapsule(c);
  EXPECT_TRUE(body.ok()) << body.error().Message();
  return body.ok() ? *body : std::string();
}

// The budgets, downtime and website lists are set only in the resume rules and left at their
// defaults in the desired state itself, so a test can tell from one field which of the two is in
// force.
wire::DesiredState Paused(const base::Time& until) {
  wire::DesiredState desired;
  desired.revision = 7;
  desired.timezone = "Europe/Berlin";
  desired.protection_off_until = Text(until);
  wire::ProtectionResumeRules rules;
  rules.daily_ms[0] = 3'600'000;
  rules.weekly_ms = 7 * 3'600'000;
  rules.downtime = {wire::Downtime{.weekday = 1, .start_minute = 1200, .end_minute = 1380}};
  rules.website_blocks = {"example.com"};
  rules.website_categories = {"gambling"};
  wire::AppRule games;
  games.id = "r1";
  games.category = "games";
  games.mode = "blocked";
  rules.application_rules.member = {games};
  rules.account_limits.weekly_ms = 1000;
  desired.protection_resume_rules = rules;
  return desired;
}

// The pause is announced and its revision applied, but no window has been computed, so it is not
// in force until a test runs protectionWindow or sets the session field itself. The applied
// revision must match the 7 in Paused, or the state would not count as applied.
Capsule WithPause(const base::Time& until) {
  Capsule capsule;
  capsule.desired_state = Paused(until);
  capsule.applied_revision = 7;
  return capsule;
}

// Facts as the runtime fills them: local wall clock, and the protection fields when known.
SessionFacts Facts(const base::Time& local, const base::Time& trusted = {}, std::string boot = {},
                   nanoseconds age = {}) {
  // The defaults describe a daemon that knows nothing but the local time: a zero trusted time
  // makes the window rely on the stored anchor, and an empty boot keeps it from writing one.
  SessionFacts facts;
  facts.local_now = local;
  facts.protection_time = trusted;
  facts.protection_boot = std::move(boot);
  facts.protection_age = age;
  return facts;
}

// Both helpers look only at what the last window stored, not at the present time, so they do not
// notice a pause that has run out since.
bool InForce(const Capsule& c, const base::Time& until) { return c.session.protection_active_until.Equal(until); }
bool Ended(const Capsule& c, const base::Time& until) { return c.session.protection_resumed_until.Equal(until); }

TEST(ProtectionWindow, DecidesFromBothClocks) {
  const base::Time until = kStart.Add(hours(1));
  // This anchor is from boot b-0 at age 100 s, while most cases run on b-1, where it cannot vouch
  // for anything. It shows whether the window drops, keeps or replaces an anchor.
  const protectionAnchor old{.until = until, .at = kStart, .wall = kStart, .age = seconds(100), .boot = "b-0"};
  struct Case {
    const char* name;
    SessionFacts facts;
    std::string recovery_code;
    bool package_recovery = false;
    bool had_anchor = false;
    bool in_force;
    bool ended;
    // kKept expects the anchor to be exactly as it was before the call; kNew expects one built
    // from the facts of this call.
    enum { kNone, kKept, kNew } anchor;
  };
  // The last case is on boot b-0 with age 110 s and the local clock 10 s on, so the old anchor
  // agrees on 10 s elapsed and is left alone although a fresh trusted time is at hand. In the case
  // without trusted time the boot is empty and the anchor does not match, so the pause is neither
  // in force nor ended.
  const Case cases[] = {
      {"both clocks before the end", Facts(kStart, kStart.Add(minutes(5)), "b-1", seconds(500)), "", false, false,
       true, false, Case::kNew},
      {"ahead locally, behind on trusted time", Facts(kStart, until.Add(seconds(1)), "b-1", seconds(500)), "",
       false, true, false, true, Case::kNone},
      {"local clock reached the end", Facts(until, kStart, "b-1", seconds(500)), "", false, true, false, true,
       Case::kNone},
      {"trusted time exactly at the end", Facts(kStart, until, "b-1", seconds(500)), "", false, false, false, true,
       Case::kNone},
      {"one nanosecond before the end", Facts(until.Add(-nanoseconds(1)), until.Add(-nanoseconds(1)), "b-1",
                                              seconds(500)),
       "", false, false, true, false, Case::kNew},
      {"no trusted time: announced only", Facts(kStart), "", false, true, false, false, Case::kKept},
      {"recovery code keeps protection on", Facts(kStart, kStart, "b-1", seconds(500)), "enrollment_revoked", false,
       true, false, false, Case::kKept},
      {"package recovery keeps protection on", Facts(kStart, kStart, "b-1", seconds(500)), "", true, true, false,
       false, Case::kKept},
      {"trusted time without a boot: no anchor", Facts(kStart, kStart), "", false, false, true, false, Case::kNone},
      {"a fresh trusted time keeps a matching anchor", Facts(kStart.Add(seconds(10)), kStart, "b-0", seconds(110)),
       "", false, true, true, false, Case::kKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule capsule = WithPause(until);
    capsule.recovery_code = c.recovery_code;
    capsule.session.protection_active_until = kStart;  // a stale value is always recomputed
    if (c.had_anchor) capsule.session.protection_anchor = old;
    SessionFacts facts = c.facts;
    facts.package_recovery = c.package_recovery;
    protectionWindow(capsule, facts);

    EXPECT_EQ(InForce(capsule, until), c.in_force);
    if (!c.in_force) {
      EXPECT_TRUE(capsule.session.protection_active_until.IsZero());
    }
    EXPECT_EQ(Ended(capsule, until), c.ended);
    switch (c.anchor) {
      case Case::kNone: EXPECT_FALSE(capsule.session.protection_anchor); break;
      case Case::kKept:
        EXPECT_EQ(capsule.session.protection_anchor, c.had_anchor ? std::optional(old) : std::nullopt);
        break;
      case Case::kNew:
        // Stops the test here when there is no anchor, as the checks below dereference it.
        ASSERT_TRUE(capsule.session.protection_anchor);
        EXPECT_TRUE(capsule.session.protection_anchor->until.Equal(until));
        EXPECT_TRUE(capsule.session.protection_anchor->at.Equal(facts.protection_time));
        EXPECT_TRUE(capsule.session.protection_anchor->wall == facts.local_now.StripMonotonic());
        EXPECT_EQ(capsule.session.protection_anchor->age, facts.protection_age);
        EXPECT_EQ(capsule.session.protection_anchor->boot, facts.protection_boot);
        break;
    }
  }
}

TEST(ProtectionWindow, NoAnnouncedPauseDropsTheAnchor) {
  const base::Time until = kStart.Add(hours(1));
  Capsule without_field = WithPause(until);
  without_field.desired_state.edit().protection_off_until.reset();
  // A record without any desired state must behave like one whose desired state announces no
  // pause.
  Capsule without_state;
  for (Capsule* capsule : {&without_field, &without_state}) {
    capsule->session.protection_anchor = protectionAnchor{.until = until, .at = kStart, .wall = kStart, .age = {}, .boot = "b"};
    capsule->session.protection_active_until = until;
    // Boot and both clocks would support the pause, so it is the lack of an announcement alone
    // that clears the session fields.
    protectionWindow(*capsule, Facts(kStart, kStart, "b", seconds(1)));
    EXPECT_FALSE(capsule->session.protection_anchor);
    EXPECT_TRUE(capsule->session.protection_active_until.IsZero());
  }
}

// An ended pause never returns for the same end instant, whatever the clocks do; a new end from
// the controller is a new pause.
TEST(ProtectionWindow, EndedPauseStaysEnded) {
  testing::FakeClock clock(kStart, hours(2));
  const base::Time until = kStart.Add(minutes(30));
  Capsule capsule = WithPause(until);
  // Wall and monotonic time come from the fake clock, while the trusted time is passed in, so the
  // test can move the three independently.
  const auto tick = [&](const base::Time& trusted) {
    protectionWindow(capsule, Facts(clock.Now(), trusted, "b-1", clock.Monotonic()));
  };
  tick(clock.Now());
  ASSERT_TRUE(InForce(capsule, until));

  // The local clock now stands exactly at the end, which already counts as ended because a pause
  // needs both clocks strictly before it.
  clock.Advance(minutes(30));
  tick(clock.Now());
  EXPECT_TRUE(Ended(capsule, until));
  EXPECT_FALSE(InForce(capsule, until));

  clock.SetWall(kStart);  // the user sets the clock back
  tick(kStart);           // and even a trusted time before the end does not bring it back
  EXPECT_FALSE(InForce(capsule, until));
  // The window returns for an ended pause before it reaches the anchoring, so no new anchor
  // appears either.
  EXPECT_FALSE(capsule.session.protection_anchor);

  // The wall clock was set back to 09:00, so the new end is 10:00. It differs from the remembered
  // end of 09:30, and that alone makes it a new pause.
  const base::Time next = clock.Now().Add(hours(1));
  capsule.desired_state.edit().protection_off_until = Text(next);
  tick(clock.Now());
  EXPECT_TRUE(InForce(capsule, next));
}

// A restart of the daemon loses the trusted clock's protection anchor; the anchor in the record
// carries the pause on the same boot while wall and monotonic time agree.
TEST(ProtectionWindow, AnchorAcrossRestart) {
  // The end is far beyond the longest case of 24 hours, so a pause that drops out of force does so
  // because of its anchor and not because its time came.
  const base::Time until = kStart.Add(hours(48));
  struct Case {
    const char* name;
    nanoseconds monotonic;  // monotonic time that passes
    nanoseconds wall_shift;  // how far the wall clock is moved beyond that
    bool reboot;
    bool in_force;
  };
  // Both limits are inclusive: a shift of 2 s and an absence of exactly 24 h still pass, while 3 s
  // or one more nanosecond void the anchor.
  const Case cases[] = {
      {"3 hours on the same boot", hours(3), {}, false, true},
      {"wall clock moved 2 s", hours(3), seconds(2), false, true},
      {"wall clock moved back 2 s", hours(3), -seconds(2), false, true},
      {"wall clock moved 3 s", hours(3), seconds(3), false, false},
      {"wall clock moved back 3 s", hours(3), -seconds(3), false, false},
      {"24 h exactly", hours(24), {}, false, true},
      {"more than 24 h", hours(24) + nanoseconds(1), {}, false, false},
      {"after a reboot", hours(3), {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock(kStart, hours(1));
    // An estimate built from the local wall clock instead of the anchored instant would be 40 s
    // off and fail the comparison below.
    const base::Time trusted = kStart.Add(seconds(40));  // the server is 40 s ahead
    Capsule capsule = WithPause(until);
    protectionWindow(capsule, Facts(clock.Now(), trusted, "boot-a", clock.Monotonic()));
    ASSERT_TRUE(capsule.session.protection_anchor);

    // Restart: the trusted clock knows nothing, only the record's anchor remains.
    clock.Advance(c.monotonic);
    // Advance moves wall and monotonic time together, so the shift comes on top: 3 h with a 2 s
    // shift gives 3 h of monotonic time against 3 h 0 min 2 s of wall time.
    clock.SetWall(clock.Now().StripMonotonic().Add(c.wall_shift));
    std::string boot = "boot-a";
    if (c.reboot) {
      // Monotonic time starts over at a reboot, so the present age of 30 s is also below the
      // anchored age of one hour.
      clock.SetMonotonic(seconds(30));
      boot = "boot-b";
    }
    // The trusted time is left at zero, so the stored anchor is the only possible source of one.
    const SessionFacts facts = Facts(clock.Now(), {}, boot, clock.Monotonic());
    // The window reveals only its verdict, so the estimate is computed separately to check the
    // instant itself.
    const base::Time estimated = estimate(capsule.session.protection_anchor, until, facts);
    protectionWindow(capsule, facts);
    EXPECT_EQ(InForce(capsule, until), c.in_force);
    EXPECT_FALSE(Ended(capsule, until));  // a void anchor switches protection on, it ends nothing
    if (c.in_force) {
      // The shift of the wall clock is not part of the expected instant, because within the
      // tolerance it has no influence on the estimate.
      EXPECT_TRUE(estimated.Equal(trusted.Add(c.monotonic)));
    } else {
      EXPECT_TRUE(estimated.IsZero());
      // Trusted time returns: the pause is in force again and anchored anew.
      protectionWindow(capsule, Facts(clock.Now(), trusted.Add(hours(1)), boot, clock.Monotonic()));
      EXPECT_TRUE(InForce(capsule, until));
      ASSERT_TRUE(capsule.session.protection_anchor);
      // The old anchor no longer vouches, so it is replaced by one that carries the present boot,
      // also when that boot is a new one.
      EXPECT_EQ(capsule.session.protection_anchor->boot, boot);
    }
  }
}

TEST(ProtectionWindow, AnchorEstimateReachesTheEnd) {
  // Offline on the same boot: the estimate carries trusted time forward on the monotonic clock
  // and ends the pause on time although the local clock was never moved past the end.
  testing::FakeClock clock(kStart, hours(1));
  const base::Time until = kStart.Add(hours(1));
  Capsule capsule = WithPause(until);
  // The anchor pairs local 09:00 with trusted 09:01. With the end at 10:00, 59 minutes of
  // monotonic time remain.
  protectionWindow(capsule, Facts(clock.Now(), kStart.Add(minutes(1)), "b", clock.Monotonic()));
  // One nanosecond short of those 59 minutes the estimate still lies before the end.
  clock.Advance(minutes(59) - nanoseconds(1));
  protectionWindow(capsule, Facts(clock.Now(), {}, "b", clock.Monotonic()));
  EXPECT_TRUE(InForce(capsule, until));
  // The estimate is now exactly 10:00 while the local clock shows 09:59, so the trusted side alone
  // ends the pause.
  clock.Advance(nanoseconds(1));
  protectionWindow(capsule, Facts(clock.Now(), {}, "b", clock.Monotonic()));
  EXPECT_TRUE(Ended(capsule, until));  // trusted time is a minute ahead of the local clock
  EXPECT_TRUE(clock.Now().Before(until));
}

TEST(ProtectionEstimate, RefusesForeignAnchors) {
  const base::Time until = kStart.Add(hours(1));
  const protectionAnchor anchor{.until = until, .at = kStart, .wall = kStart, .age = hours(2), .boot = "b"};
  // Monotonic and wall time have both moved 5 s since anchoring, so the anchor is valid; each
  // check after the first spoils one input.
  const SessionFacts facts = Facts(kStart.Add(seconds(5)), {}, "b", hours(2) + seconds(5));
  EXPECT_TRUE(estimate(anchor, until, facts).Equal(kStart.Add(seconds(5))));
  EXPECT_TRUE(estimate(std::nullopt, until, facts).IsZero());
  EXPECT_TRUE(estimate(anchor, until.Add(seconds(1)), facts).IsZero());  // another pause
  protectionAnchor backwards = anchor;
  // 2 h 5 s now against 3 h at anchoring gives a negative elapsed time.
  backwards.age = hours(3);  // monotonic time went back
  EXPECT_TRUE(estimate(backwards, until, facts).IsZero());
  protectionAnchor damaged = anchor;
  // Subtracting this age would overflow a plain 64-bit difference; the saturated result lies above
  // 24 h and is refused.
  damaged.age = nanoseconds(std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(estimate(damaged, until, facts).IsZero());
  // The age is restored so that only the wall time is damaged in the last check.
  damaged.age = anchor.age;
  // With 5 s elapsed the wall difference would have to lie between 3 s and 7 s.
  damaged.wall = base::Time();  // year 1: the wall difference saturates
  EXPECT_TRUE(estimate(damaged, until, facts).IsZero());
}

TEST(ProtectionFacts, ReadsBootAndTrustedClock) {
  testing::FakeClock fake(kStart, hours(1));
  clock::Clock trusted;
  const base::Time sent = fake.Now();
  fake.Advance(std::chrono::milliseconds(200));
  // The server's answer says 09:10 while the local clock stands just past 09:00, so a result taken
  // from local time would be easy to spot. The answer took 200 ms, which leaves a small
  // uncertainty in the trusted time.
  ASSERT_TRUE(trusted.Observe("2026-01-05T09:10:00.000Z", sent, fake.Now(), false).ok());
  // Ties the observed time to a boot and a monotonic age; the queries below depend on this having
  // been done.
  trusted.AnchorProtection(fake.Now(), "boot-a", fake.Monotonic());
  fake.Advance(minutes(5));
  // Reads the fake clock at each call, so the age follows later advances.
  const BootClock boot = [&] { return clock::BootReading{.boot = "boot-a", .age = fake.Monotonic()}; };
  const BootClock rebooted = [&] { return clock::BootReading{.boot = "boot-b", .age = seconds(3)}; };

  const Capsule paused = WithPause(kStart.Add(hours(1)));
  SessionFacts facts = Facts(fake.Now());
  protectionFacts(paused, facts, boot, trusted);
  EXPECT_EQ(facts.protection_boot, "boot-a");
  EXPECT_EQ(facts.protection_age, fake.Monotonic());
  // The server's time carried forward five minutes, never earlier than it can really be.
  EXPECT_FALSE(facts.protection_time.Before(base::Time::Unix(1767604200 + 300)));
  // 1767604200 is 09:10:00, so the trusted time must fall within the second that begins at
  // 09:15:00. That width leaves room for the 200 ms the answer took.
  EXPECT_TRUE(facts.protection_time.Before(base::Time::Unix(1767604200 + 301)));

  // The trusted time is filled in beforehand, so finding zero afterwards proves that the refusal
  // overwrote it instead of leaving an old value standing.
  facts = Facts(fake.Now(), kStart);
  protectionFacts(paused, facts, rebooted, trusted);
  EXPECT_EQ(facts.protection_boot, "boot-b");
  EXPECT_TRUE(facts.protection_time.IsZero());  // the clock refuses another boot

  Capsule unpaused = paused;
  unpaused.desired_state.edit().protection_off_until.reset();
  // Either condition alone must leave the facts alone: no announced pause with a working boot
  // clock, or an announced pause with an empty function. The prefilled trusted time serves as the
  // marker that nothing was written.
  for (const auto& [capsule, clock_fn] : {std::pair<const Capsule*, BootClock>{&unpaused, boot},
                                          std::pair<const Capsule*, BootClock>{&paused, BootClock()}}) {
    facts = Facts(fake.Now(), kStart);
    protectionFacts(*capsule, facts, clock_fn, trusted);
    EXPECT_TRUE(facts.protection_time == kStart);
    EXPECT_EQ(facts.protection_boot, "");
  }
}

TEST(ProtectionOffAt, ReadsTheLastWindow) {
  const base::Time until = kStart.Add(hours(1));
  Capsule capsule = WithPause(until);
  // The active end is still zero, and no instant lies before zero.
  EXPECT_FALSE(protectionOffAt(capsule, kStart));  // no window computed yet
  capsule.session.protection_active_until = until;
  EXPECT_EQ(protectionOffAt(capsule, kStart), Text(until));
  EXPECT_EQ(protectionOffAt(capsule, until.Add(-nanoseconds(1))), Text(until));
  EXPECT_FALSE(protectionOffAt(capsule, until));  // ends exactly at its end
  // Such a mismatch arises when the controller announces another end after the last window; the
  // pause must wait for the next window.
  capsule.session.protection_active_until = until.Add(seconds(1));  // the window of another end
  EXPECT_FALSE(protectionOffAt(capsule, kStart));
  // Text that does not parse reads as the zero instant and so equals the zero active end. The
  // requirement that now lie strictly before it still rejects the pause, even with now at zero.
  capsule.desired_state.edit().protection_off_until = "not an instant";
  capsule.session.protection_active_until = base::Time();
  EXPECT_FALSE(protectionOffAt(capsule, base::Time()));
}

TEST(EffectivePolicy, ResumeRulesWheneverNoPauseIsInForce) {
  const base::Time until = kStart.Add(hours(1));
  Capsule capsule = WithPause(until);
  // Without a desired state there is no policy at all, not an empty one.
  EXPECT_FALSE(EffectivePolicy(Capsule(), kStart));

  // Announced but not in force (no trusted time yet): the resume rules apply.
  Shared<wire::DesiredState> policy = EffectivePolicy(capsule, kStart);
  ASSERT_TRUE(policy);
  EXPECT_FALSE(policy->protection_off_until);
  EXPECT_FALSE(policy->protection_resume_rules);
  EXPECT_EQ(policy->daily_ms[0], 3'600'000);
  EXPECT_EQ(policy->weekly_ms, 7 * 3'600'000);
  EXPECT_EQ(policy->downtime.size(), 1u);
  EXPECT_EQ(policy->website_blocks, std::vector<std::string>{"example.com"});
  EXPECT_EQ(policy->website_categories, std::vector<std::string>{"gambling"});
  ASSERT_EQ(policy->application_rules.member.size(), 1u);
  EXPECT_EQ(policy->account_limits.weekly_ms, 1000);
  EXPECT_EQ(policy->timezone, "Europe/Berlin");  // what the resume rules do not carry stays
  EXPECT_EQ(policy->revision, 7);

  // In force: the desired state unchanged.
  protectionWindow(capsule, Facts(kStart, kStart, "b", seconds(5)));
  policy = EffectivePolicy(capsule, kStart);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->protection_off_until, Text(until));
  EXPECT_TRUE(policy->protection_resume_rules);
  // The desired state has no daily budget of its own, so an empty one shows that the resume rules
  // were not applied.
  EXPECT_FALSE(policy->daily_ms[0]);

  // At the end instant the resume rules take over, before any tick has run.
  policy = EffectivePolicy(capsule, until);
  ASSERT_TRUE(policy);
  EXPECT_FALSE(policy->protection_off_until);
  EXPECT_EQ(policy->daily_ms[0], 3'600'000);

  // Without resume rules the view is the desired state itself.
  wire::DesiredState plain;
  plain.revision = 3;
  EXPECT_EQ(resumeProtection(plain).revision, 3);
  // The session keeps the active end of the earlier pause, but the new state announces none, so
  // that leftover has no effect.
  capsule.desired_state = plain;
  ASSERT_TRUE(EffectivePolicy(capsule, kStart));
}

TEST(LocalProtectionDeadline, ProjectsTrustedEndOntoTheLocalClock) {
  const base::Time local = kStart;
  struct Case {
    const char* name;
    base::Time until;
    base::Time trusted;
    base::Time want;
  };
  // In the second case 30 minutes of trusted time remain, so the local deadline is 09:30 although
  // the end is 09:40. In the last one the end passed 5 minutes ago on trusted time, so the
  // deadline lies 5 minutes before the local instant.
  const Case cases[] = {
      {"no trusted time", kStart.Add(hours(1)), base::Time(), kStart.Add(hours(1))},
      {"trusted 10 min ahead, end 30 min after it", kStart.Add(minutes(40)), kStart.Add(minutes(10)),
       kStart.Add(minutes(30))},
      {"trusted behind local: never later than the end", kStart.Add(minutes(20)), kStart.Add(-minutes(10)),
       kStart.Add(minutes(20))},
      {"end already behind trusted time", kStart.Add(minutes(5)), kStart.Add(minutes(10)),
       kStart.Add(-minutes(5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The local instant carries a monotonic reading, to show that the result depends on its wall
    // time alone.
    EXPECT_TRUE(localProtectionDeadline(c.until, local.WithMonotonic(5), c.trusted).Equal(c.want));
  }
}

TEST(ReportedProtectionDeadline, OnlyForAnAppliedPauseInForce) {
  testing::FakeClock fake(kStart, hours(1));
  clock::Clock trusted;
  const base::Time sent = fake.Now();
  // Sent and received are the same instant and the server agrees with the local clock, so the
  // trusted time starts level with it.
  ASSERT_TRUE(trusted.Observe("2026-01-05T09:00:00.000Z", sent, fake.Now(), false).ok());
  trusted.AnchorProtection(fake.Now(), "b", fake.Monotonic());
  const BootClock boot = [&] { return clock::BootReading{.boot = "b", .age = fake.Monotonic()}; };

  const base::Time until = kStart.Add(hours(1));
  Capsule capsule = WithPause(until);
  // The report requires a recorded window that already holds the pause, so one is computed before
  // any case runs.
  protectionWindow(capsule, Facts(kStart, kStart, "b", fake.Monotonic()));
  ASSERT_TRUE(InForce(capsule, until));
  const Capsule before = capsule;

  struct Case {
    const char* name;
    void (*edit)(Capsule&);
    bool package_recovery;
    bool reported;
  };
  // The second and third cases fail because the desired state does not count as applied. In the
  // last two the recorded window still holds the pause, and only the window recomputed with the
  // recovery condition refuses it.
  const Case cases[] = {
      {"applied and in force", [](Capsule&) {}, false, true},
      {"revision not yet applied", [](Capsule& c) { c.applied_revision = 6; }, false, false},
      {"enforcement code set", [](Capsule& c) { c.enforcement_code = "native_failed"; }, false, false},
      {"package recovery on the fresh facts", [](Capsule&) {}, true, false},
      {"recovery code on the record", [](Capsule& c) { c.recovery_code = "enrollment_revoked"; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule edited = capsule;
    c.edit(edited);
    // Taken after the edit, so the comparison at the end of the loop shows only what the call
    // itself did to the record.
    const Capsule unchanged = edited;
    std::optional<wire::Instant> got = reportedProtectionDeadline(edited, fake.Now(), c.package_recovery, boot, trusted);
    EXPECT_EQ(got.has_value(), c.reported);
    if (got) {
      EXPECT_EQ(*got, Text(until));
    }
    EXPECT_TRUE(Body(edited) == Body(unchanged));
  }
  // Once the trusted clock is past the end, nothing is reported even before the next tick.
  fake.Advance(hours(1));
  // The local instant passed in is still a minute short of the end, so the recorded window alone
  // would report the pause; the fresh facts withhold it.
  EXPECT_FALSE(reportedProtectionDeadline(before, kStart.Add(minutes(59)), false, boot, trusted));
}

}  // namespace
}  // namespace tavmin::core
