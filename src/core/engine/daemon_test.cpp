/*
 * Runs the decision engine against an in-memory record, facts scripted by the test and a clock
 * that moves when a test advances it, so minutes of enforcement pass at once and repeatably. The
 * Engine fixture joins these parts: a tick advances the clock, takes the decision lock and judges
 * the record under the facts, and the test then looks at the decision, the holds in the record,
 * the log lines and the count of wakes. The meter and the platform have no part here, so a test
 * adds used time, reports a submitted lock and sets the screen locked itself. Session agents are
 * played through subscriptions, whose reminders count as delivered once the callback that came
 * with them is run. The first tick of an engine is a gap and counts no time, which is why many
 * loops follow one uncounted tick.
 */
#include "core/engine/daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/holds.h"
#include "core/engine/status.h"
#include "core/engine/subscriptions.h"
#include "testing/fake_clock.h"
#include "testing/memory_repository.h"

namespace tavmin::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr char kMember[] = "01890a5d-ac96-7010-8000-000000000001";
// Record files the used time and the lease under this date and Use adds to it, so it must stay the
// day on which the fixture's clock starts.
constexpr char kDate[] = "2026-01-05";  // the fake clock's first day, a Monday in Berlin too

// For literals that are known to parse: the result is unwrapped without a check.
base::Time T(std::string_view text) { return base::Time::Parse(text).value(); }

// Covers both edges of each limit: 30 s still counts and 31 s is a gap, clocks 2 s apart are
// accepted and 2.5 s apart are not. A step that counts is the smaller of the two clocks' moves and
// at most 5 s.
TEST(TickOf, GapsAndCappedSteps) {
  const base::Time start = T("2026-03-02T12:00:00Z").WithMonotonic(int64_t{1000} * 1'000'000'000);
  // Moves the wall and the monotonic reading separately, so that a case can make them disagree:
  // at(3 s, 500 ms) leaves them 2.5 s apart. The monotonic part is stripped first and then set
  // outright, so it carries exactly the offset given.
  auto at = [&](nanoseconds wall, nanoseconds mono) {
    return start.StripMonotonic().Add(wall).WithMonotonic(*start.Monotonic() + mono.count());
  };
  struct Case {
    const char* name;
    base::Time previous;
    base::Time local;
    Tick want;
  } cases[] = {
      {"first tick", base::Time(), start, {nanoseconds{0}, true}},
      {"one second", start, at(seconds(1), seconds(1)), {seconds(1), false}},
      {"seven seconds are capped", start, at(seconds(7), seconds(7)), {seconds(5), false}},
      {"thirty seconds still count", start, at(seconds(30), seconds(30)), {seconds(5), false}},
      {"thirty-one seconds", start, at(seconds(31), seconds(31)), {nanoseconds{0}, true}},
      {"clocks 2.5 s apart", start, at(seconds(3), milliseconds(500)), {nanoseconds{0}, true}},
      {"clocks 2 s apart take the smaller", start, at(seconds(3), seconds(1)), {seconds(1), false}},
      {"wall clock moved back", start, at(-seconds(1), seconds(1)), {nanoseconds{0}, true}},
      {"monotonic clock moved back", start, at(seconds(1), -seconds(1)), {nanoseconds{0}, true}},
      {"no monotonic readings", start.StripMonotonic(), start.StripMonotonic().Add(seconds(2)), {seconds(2), false}},
  };
  for (const Case& c : cases) {
    const Tick got = TickOf(c.previous, c.local);
    EXPECT_EQ(got.dt, c.want.dt) << c.name;
    EXPECT_EQ(got.gap, c.want.gap) << c.name;
  }
}

// With a cap of 2 s, the observation at 4 s comes 3 s after the last one but adds only 2 s, giving
// 3 s in all. In the second case the step at 30 s is not applicable: it leaves the total at 1 s
// but becomes the last observation, so the step at 31 s adds 1 s and not the capped 2 s.
TEST(AbsenceClock, Totals) {
  const base::Time t0 = T("2026-03-02T12:00:00Z");
  // One observation, at an offset from t0, with the total that Observe must return for it.
  struct Step {
    nanoseconds at;
    bool applicable;
    bool missing;
    nanoseconds total;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"capped additions",
       {{seconds(0), true, true, seconds(0)},
        {seconds(1), true, true, seconds(1)},
        {seconds(4), true, true, seconds(3)},
        {seconds(6), true, true, seconds(5)},
        {seconds(7), true, false, seconds(0)}}},
      {"not applicable keeps the total and moves the last observation",
       {{seconds(0), true, true, seconds(0)},
        {seconds(1), true, true, seconds(1)},
        {seconds(30), false, true, seconds(1)},
        {seconds(31), true, true, seconds(2)}}},
      {"a clock moved back adds nothing",
       {{seconds(10), true, true, seconds(0)}, {seconds(5), true, true, seconds(0)}}},
  };
  for (const Case& c : cases) {
    AbsenceClock clock;
    // Window stays zero here, which is why Recent must give zero below whatever was added.
    clock.Cap = seconds(2);
    for (const Step& step : c.steps) {
      EXPECT_EQ(clock.Observe(t0.Add(step.at), step.applicable, step.missing), step.total)
          << c.name << " at " << step.at.count();
    }
    clock.Reset();
    EXPECT_EQ(clock.Total(), nanoseconds{0}) << c.name;
    EXPECT_EQ(clock.Recent(t0.Add(minutes(1))), nanoseconds{0}) << c.name << ": no window, no recent absence";
  }

  // With a window only the additions of its last stretch are recent; the total is unchanged by it.
  AbsenceClock windowed;
  windowed.Cap = seconds(2);
  windowed.Window = seconds(10);
  // The observation at 0 s has nothing before it and adds nothing; the other 20 add 1 s each.
  for (int s = 0; s <= 20; ++s) windowed.Observe(t0.Add(seconds(s)), true, true);
  EXPECT_EQ(windowed.Total(), seconds(20));
  // The additions made at 11 s to 20 s count, ten of them; the one made at 10 s is exactly one
  // window old and has dropped out.
  EXPECT_EQ(windowed.Recent(t0.Add(seconds(20))), seconds(10));
  EXPECT_EQ(windowed.Recent(t0.Add(seconds(40))), seconds(0));
  // Reset keeps the last observation, at 20 s, so the next one at 21 s adds 1 s at once instead of
  // starting over with nothing.
  windowed.Reset();
  EXPECT_EQ(windowed.Observe(t0.Add(seconds(21)), true, true), seconds(1));
}

// Facts a test scripts tick by tick.
class ScriptedFacts final : public FactSource {
 public:
  explicit ScriptedFacts(testing::FakeClock& clock) : clock_(clock) {}

  // Builds a new answer from the script at each read and stamps it with the fake clock, so the
  // facts are as old as the read. Only local_now and presence_at carry the monotonic reading; now
  // is the bare wall time. With fail set the read gives that error and no facts.
  base::Result<core::SessionFacts> SessionFacts(const base::Context&) override {
    if (fail) return fail;
    core::SessionFacts facts = script;
    const base::Time now = clock_.Now().WithMonotonic(clock_.Monotonic().count());
    facts.local_now = now;
    facts.now = now.StripMonotonic();
    facts.local_evidence = facts.now;
    if (!stale) facts.presence_at = now;
    // Overwrites whatever presence the script holds, so a test has to set the presence member and
    // not script.presence.
    facts.presence = presence;
    return facts;
  }

  // The starting point is a session that nothing restricts by itself: clock and facts trusted,
  // connected and healthy. A test changes single fields to bring in one condition at a time.
  core::SessionFacts script = [] {
    core::SessionFacts facts;
    facts.trusted = true;
    facts.clock_trusted = true;
    facts.connected = true;
    facts.native_health = "healthy";
    return facts;
  }();
  Presence presence = Presence::kPresent;
  // Leaves presence_at as the script has it, unset by default, so the engine gets a presence value
  // without a fresh time for it.
  bool stale = false;
  base::Error fail;

 private:
  testing::FakeClock& clock_;
};

// Gives each day's budget the same value, so the result does not depend on the weekday. Revision 7
// is the one that Record marks as applied.
wire::DesiredState Policy(int64_t daily_ms) {
  wire::DesiredState policy;
  policy.state_id = "01890a5d-ac96-7010-8000-0000000000aa";
  policy.revision = 7;
  policy.timezone = "Europe/Berlin";
  policy.account.member_id = kMember;
  for (auto& budget : policy.daily_ms) budget = daily_ms;
  return policy;
}

// A record with used_ms of the day's daily_ms already spent, both in milliseconds:
// Record(3'600'000, 3'600'000) starts with its hour used up, Record(3'600'000, 0) with all of it
// left.
Capsule Record(int64_t daily_ms, int64_t used_ms) {
  Capsule capsule;
  capsule.selected_login = "robin";
  capsule.desired_state = Policy(daily_ms);
  capsule.applied_revision = 7;
  capsule.accounting.days.emplace();
  DayTotal day;
  day.date = kDate;
  day.reported_ms = used_ms;
  capsule.accounting.days.edit()[kDate] = day;
  // A lease for the whole day, so that only the budget limits the session.
  wire::Credit lease;
  lease.id = "01890a5d-ac96-7010-8000-0000000000bb";
  lease.local_date = kDate;
  lease.granted_ms = 24 * 3'600'000;
  lease.expires_at = "2026-01-06T00:00:00Z";
  capsule.lease_grants = std::vector<wire::Credit>{lease};
  return capsule;
}

class Engine {
 public:
  explicit Engine(const Capsule& initial) : repo(initial), facts(clock), daemon(repo, facts) {
    // Logs from debug level up and keeps each line, so that Count can tell how often an event was
    // written.
    daemon.logger.emplace(logfmt::Handler(
                              [this](std::string_view line) {
                                lines.emplace_back(line);
                                return base::Error();
                              },
                              logfmt::Level::kDebug),
                          clock);
    daemon.wake = [this] { ++wakes; };
  }

  // Advances the clock before judging, so the step is what the tick measures. The decision lock is
  // taken and released in here; a test that still holds a guard from Lock must not call this,
  // since the mutex is not recursive.
  Daemon::Decided Tick(nanoseconds advance = seconds(1)) {
    clock.Advance(advance);
    DecisionLock held = daemon.Lock();
    return daemon.tick(held, base::Context::Background());
  }
  // One tick that must succeed.
  SessionDecision Must(nanoseconds advance = seconds(1)) {
    // A failed tick is recorded as a test failure but the test goes on, because a function that
    // returns a value cannot use a fatal assertion.
    Daemon::Decided decided = Tick(advance);
    EXPECT_TRUE(decided.err.ok()) << decided.err.Message();
    return decided.decision;
  }
  // Looks in the stored record and not in the daemon, so it proves that the hold was committed.
  bool Held(std::string_view source) const {
    return HoldSince(repo.Snapshot(), kHoldNotApplied, source).has_value();
  }
  // Adds the use of the last step, as the meter would.
  void Use(nanoseconds d) {
    // Durations are cut to whole milliseconds, the unit of the record: 5 s adds 5000. The
    // assertion leaves only this function, not the calling test.
    ASSERT_TRUE(repo.Commit(base::Context::Background(), [&](Capsule& state) -> base::Error {
                      state.accounting.days.edit()[kDate].reported_ms += std::chrono::duration_cast<milliseconds>(d).count();
                      return {};
                    }).ok());
  }
  // Counts lines, not occurrences: a line that holds the text twice counts once.
  int Count(std::string_view text) const {
    int n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }

  testing::FakeClock clock{T("2026-01-05T09:00:00Z"), seconds(1000)};
  testing::MemoryRepository repo;
  ScriptedFacts facts;
  // Declared after repo and facts, to which it keeps references. Members are destroyed in reverse
  // order, so both outlive the daemon, as its constructor requires.
  Daemon daemon;
  std::vector<std::string> lines;
  int wakes = 0;
};

TEST(DaemonTick, FailuresGiveAnEmptyDecisionAndAreLoggedOnce) {
  Engine engine(Record(3'600'000, 0));
  engine.facts.fail = base::New("no facts");
  // Three failing ticks share one reason, and only a change of reason is logged, so a single line
  // is expected below.
  for (int i = 0; i < 3; ++i) {
    Daemon::Decided decided = engine.Tick();
    EXPECT_FALSE(decided.err.ok());
    EXPECT_TRUE(decided.decision.status.state.empty());
  }
  EXPECT_EQ(engine.Count("\"unknown_reason\":\"facts_failed\""), 1);

  engine.facts.fail = {};
  // The facts can be read again, so this tick gets as far as its commit and fails there. The
  // reason changes, which gives a new log line.
  engine.repo.FailNextWrite(base::New("disk gone"));
  Daemon::Decided decided = engine.Tick();
  EXPECT_FALSE(decided.err.ok());
  EXPECT_EQ(engine.Count("\"unknown_reason\":\"state_commit_failed\""), 1);

  // A repository that latched its failure keeps failing; a fresh one recovers and reports the
  // known status with an empty reason.
  Engine healthy(Record(3'600'000, 0));
  // Fails once on purpose: the good tick that follows is then a change back to an empty reason,
  // and that change is what gets logged.
  healthy.facts.fail = base::New("no facts");
  (void)healthy.Tick();
  healthy.facts.fail = {};
  EXPECT_EQ(healthy.Must().status.state, "limited");
  EXPECT_EQ(healthy.Count("\"unknown_reason\":\"\""), 1);

  // Nothing managed yet: the status is unknown for want of a policy, and nothing is denied.
  Engine unmanaged(Capsule{});
  const SessionDecision none = unmanaged.Must();
  EXPECT_EQ(none.status.state, "unknown");
  EXPECT_EQ(none.entry, Entry::kKeep);
  EXPECT_FALSE(none.lock);
  EXPECT_EQ(unmanaged.Count("\"unknown_reason\":\"policy_unavailable\""), 1);
}

TEST(DaemonTick, UnknownPresenceOpensTheHoldOnlyAfterFiveMinutes) {
  struct Case {
    const char* name;
    Presence presence;
    bool stale;
    int64_t daily_ms;
    bool opens;
  } cases[] = {
      {"unknown presence under a limit", Presence::kUnknown, false, 3'600'000, true},
      {"stale presence under a limit", Presence::kPresent, true, 3'600'000, true},
      {"unknown presence without any limit", Presence::kUnknown, false, 0, false},
  };
  for (const Case& c : cases) {
    Capsule record = Record(c.daily_ms, 0);
    // Zero in the table stands for no limit, so the budgets are emptied here and not left at 0.
    // Without a limit, presence decides nothing and its absence must open no hold.
    if (c.daily_ms == 0) {
      for (auto& budget : record.desired_state.edit().daily_ms) budget.reset();
    }
    Engine engine(record);
    engine.facts.presence = c.presence;
    engine.facts.stale = c.stale;
    engine.Must();  // the first tick is a gap and counts nothing
    // Sixty steps of 5 s make exactly 300 s. Five seconds is the most that one tick counts, so
    // longer steps would cover the clock time but fall short in the engine's count. The next step
    // brings 305 s and crosses the limit.
    for (int s = 5; s <= 300; s += 5) engine.Must(seconds(5));
    EXPECT_FALSE(engine.Held(kPresenceSource)) << c.name << ": exactly 300 s opens nothing";
    engine.Must(seconds(5));
    EXPECT_EQ(engine.Held(kPresenceSource), c.opens) << c.name;
    // An absent user is as good as a present one here: what releases the hold is that presence is
    // known and fresh.
    engine.facts.presence = Presence::kAbsent;
    engine.facts.stale = false;
    engine.Must();
    EXPECT_FALSE(engine.Held(kPresenceSource)) << c.name << ": a known presence releases it";
  }
}

// Ticks a used-up budget with a present user until the grace minute has run out and the decision
// locks; returns that decision.
SessionDecision RunIntoLock(Engine& engine) {
  // This first tick is the uncounted gap. The loop then has up to 120 steps of 1 s, twice the
  // grace minute, so an engine that never locks fails the check below instead of looping forever.
  // Nothing is submitted here; the caller decides what becomes of the lock.
  SessionDecision decision = engine.Must();
  for (int s = 0; s < 120 && !decision.lock; ++s) decision = engine.Must();
  EXPECT_TRUE(decision.lock);
  EXPECT_EQ(decision.entry, Entry::kDeny);
  return decision;
}

// Follows one verdict through a lock that fails twice, then takes, is undone by the user, is
// dropped for an absent user and ends with the verdict. The steps build on each other's failure
// count and pending lock, so their order matters.
TEST(DaemonTick, ScreenLockLifecycle) {
  Engine engine(Record(3'600'000, 3'600'000));
  const SessionDecision locking = RunIntoLock(engine);
  EXPECT_EQ(locking.verdict, "exhausted");
  auto submit = [&] {
    // Reports the lock as the runtime would after submitting it. The guard ends with the lambda,
    // so the next tick can take the lock again.
    DecisionLock held = engine.daemon.Lock();
    engine.daemon.lockSubmitted(held, locking.key);
  };

  // Three fresh sightings of an unlocked screen with the user present make one failure.
  submit();
  for (int i = 1; i <= 3; ++i) {
    const SessionDecision d = engine.Must();
    EXPECT_FALSE(d.lock) << "no new lock while one is pending, sighting " << i;
    EXPECT_EQ(d.entry, Entry::kDeny);
  }
  EXPECT_FALSE(engine.Held(kLockSource)) << "one failure opens no hold";
  // The retry waits 2 s after the failure.
  EXPECT_FALSE(engine.Must().lock);
  // The failure was counted at the third sighting; the tick 1 s later is still held back and this
  // one, 2 s later, is due.
  EXPECT_TRUE(engine.Must().lock) << "retry 2 s after the failure";

  // The second failure opens the hold.
  submit();
  for (int i = 0; i < 3; ++i) engine.Must();
  EXPECT_TRUE(engine.Held(kLockSource));

  // Stale facts neither count sightings nor clear a pending lock.
  submit();
  engine.facts.stale = true;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(engine.Must().lock);
  engine.facts.stale = false;

  // The lock is seen taking effect: failures forgotten, hold released.
  engine.facts.script.locked = true;
  // One fresh sighting of the locked screen is enough to release the hold. The verdict still
  // stands, so entry stays denied.
  SessionDecision seen = engine.Must();
  EXPECT_FALSE(engine.Held(kLockSource));
  EXPECT_EQ(seen.entry, Entry::kDeny);

  // The user is back at an unlocked screen under the same verdict: the lock did not hold, so the
  // decision locks again at once and the hold opens.
  engine.facts.script.locked = false;
  // No lock was submitted for this one: it comes from the lock that was seen to take. One return
  // of the user opens the hold here, while a lock that never took needs two failures.
  const SessionDecision again = engine.Must();
  EXPECT_TRUE(again.lock);
  EXPECT_EQ(again.entry, Entry::kDeny);
  EXPECT_TRUE(engine.Held(kLockSource));
  {
    base::Result<SessionDecision> current = engine.daemon.Decision(base::Context::Background());
    ASSERT_TRUE(current.ok());
    EXPECT_TRUE(current->lock) << "the decision view repeats the lock too";
  }

  // An absent user drops a pending lock without counting a failure.
  submit();
  engine.facts.presence = Presence::kAbsent;
  engine.Must();
  engine.facts.presence = Presence::kPresent;
  // A lock on the very next tick shows that no failure was counted, since a failure 1 s ago would
  // hold the retry back for at least 2 s.
  EXPECT_TRUE(engine.Must().lock);

  // The verdict ends (more time granted): all lock state goes, and the hold with it.
  ASSERT_TRUE(engine.repo.Commit(base::Context::Background(), [](Capsule& state) -> base::Error {
                  // Two hours of budget against one hour used leaves an hour, so the verdict ends.
                  for (auto& budget : state.desired_state.edit().daily_ms) budget = 7'200'000;
                  return {};
                }).ok());
  const SessionDecision open = engine.Must();
  EXPECT_TRUE(open.verdict.empty());
  EXPECT_EQ(open.entry, Entry::kAllow);
  EXPECT_FALSE(open.lock);
  EXPECT_FALSE(engine.Held(kLockSource));
}

TEST(DaemonTick, ProtectedIdentityIsNeverDeniedOrLocked) {
  struct Case {
    const char* name;
    int64_t used_ms;
  } cases[] = {{"budget left", 0}, {"budget used up", 3'600'000}};
  for (const Case& c : cases) {
    Engine engine(Record(3'600'000, c.used_ms));
    engine.facts.script.identity_protected = true;
    // Two hundred seconds run well past the grace minute, after which an ordinary session with a
    // used-up budget is denied and locked. Even with budget left the entry is kKeep and not
    // kAllow: the engine leaves a protected identity alone either way.
    for (int s = 0; s < 200; ++s) {
      const SessionDecision d = engine.Must();
      ASSERT_EQ(d.entry, Entry::kKeep) << c.name << " at " << s;
      ASSERT_FALSE(d.lock) << c.name << " at " << s;
    }
    base::Result<SessionDecision> view = engine.daemon.Decision(base::Context::Background());
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->entry, Entry::kKeep) << c.name;
    EXPECT_FALSE(view->lock) << c.name;
  }
}

TEST(DaemonTick, EnforcementIsLoggedOncePerChange) {
  Engine engine(Record(3'600'000, 3'600'000));
  const SessionDecision locking = RunIntoLock(engine);
  // Nothing has been submitted yet, so these ticks repeat the decision to lock and must add no
  // line.
  for (int i = 0; i < 5; ++i) engine.Must();
  {
    DecisionLock held = engine.daemon.Lock();
    engine.daemon.lockSubmitted(held, locking.key);
  }
  // Two sightings of the unlocked screen: pending, not yet failed.
  for (int i = 0; i < 2; ++i) engine.Must();
  // The grace minute holds, then the lock, then the denial while the lock is pending: each once.
  EXPECT_EQ(engine.Count("\"action\":\"hold\""), 1);
  EXPECT_EQ(engine.Count("\"action\":\"lock\""), 1);
  EXPECT_EQ(engine.Count("\"action\":\"lock_pending\""), 1);
  // One line for each of the three actions; a line repeated for an unchanged decision would push
  // the count above 3.
  EXPECT_EQ(engine.Count("\"event\":\"session.enforcement\""), 3);
  EXPECT_EQ(engine.Count("\"reason\":\"allowance\""), 3);
}

// A warning counts as unconfirmed only while someone is there to confirm it: without a subscriber
// the 15 s pass and no hold opens.
TEST(DaemonTick, UnconfirmedWarningIsReportedOnlyWithASilentSubscriber) {
  enum class Agent { kNone, kSilent, kConfirming };
  struct Case {
    const char* name;
    Agent agent;
    bool reported;
  } cases[] = {
      {"no session connected", Agent::kNone, false},
      {"a session that never confirms", Agent::kSilent, true},
      {"a session that confirms", Agent::kConfirming, false},
  };
  for (const Case& c : cases) {
    Engine engine(Record(3'600'000, 3'600'000));
    std::unique_ptr<SessionSubscription> agent;
    if (c.agent != Agent::kNone) agent = engine.daemon.SubscribeSession();
    SessionDecision d = engine.Must();
    ASSERT_EQ(d.status.phase, "grace") << c.name;
    ASSERT_TRUE(d.status.warning_period) << c.name;
    if (agent) {
      // Sends the warning with its period to the agent. A confirmation counts only for the period
      // last sent, so this has to come before WarningShown.
      ASSERT_TRUE(agent->Update(base::Context::Background()).ok());
      if (c.agent == Agent::kConfirming) {
        wire::SessionWarningShownMessage shown;
        shown.payload.warning_period = *d.status.warning_period;
        ASSERT_TRUE(agent->WarningShown(base::Context::Background(), shown).ok());
      }
    }
    // The first tick has nothing before it to count against; 14 counting ticks fall short.
    for (int s = 0; s < 14; ++s) engine.Must();
    EXPECT_FALSE(engine.Held(kNoticeSource)) << c.name << ": 14 s";
    engine.Must();
    // The fifteenth counted second opens the hold, records the period in the session record and
    // wakes the sync loop.
    EXPECT_EQ(engine.Held(kNoticeSource), c.reported) << c.name << ": 15 s";
    EXPECT_EQ(engine.repo.Snapshot().session.warning_report, c.reported ? *d.status.warning_period : "")
        << c.name;
    EXPECT_EQ(engine.wakes > 0, c.reported) << c.name;
  }
}

// A simulated day: a 30 minute budget used second by second, the reminders at 10, 5 and 1 minutes
// and at the start of the grace minute, the denial and lock at its end, and a granted extra
// reopening the session. Every decision is checked against the rule that a standing verdict is
// never allowed and no verdict is never denied.
TEST(DaemonTick, SimulatedDay) {
  Engine engine(Record(30 * 60'000, 0));
  std::unique_ptr<SessionSubscription> agent = engine.daemon.SubscribeSession();
  std::vector<int64_t> reminders;
  int locks = 0;
  SessionDecision last;
  auto step = [&](int s) {
    // Steps of 5 s are the longest that a tick counts in full, so the grace minute still takes its
    // full minute of clock time.
    const SessionDecision d = engine.Must(seconds(5));
    if (d.verdict.empty()) {
      ASSERT_EQ(d.entry, Entry::kAllow) << "second " << s;
      ASSERT_FALSE(d.lock) << "second " << s;
    } else {
      // Checks for not allowed instead of denied, because during the grace minute the verdict
      // already stands while the session is only held.
      ASSERT_NE(d.entry, Entry::kAllow) << "second " << s;
    }
    if (d.lock) {
      ++locks;
      // Plays the runtime and the platform: the lock is reported as submitted and the screen shows
      // as locked from the next tick on.
      DecisionLock held = engine.daemon.Lock();
      engine.daemon.lockSubmitted(held, d.key);
      engine.facts.script.locked = true;  // the platform locks the screen
    }
    base::Result<SessionSubscription::Next> next = agent->Update(base::Context::Background());
    ASSERT_TRUE(next.ok());
    if (next->message.warning_minutes) {
      reminders.push_back(*next->message.warning_minutes);
      ASSERT_TRUE(next->delivered);
      // Running the callback tells the engine that the agent got the reminder, which records it.
      ASSERT_TRUE(next->delivered(base::Context::Background()).ok());
    }
    // Time is used only while the session is open and unlocked. It is added after the tick, so the
    // next one sees it; 360 steps of 5 s use up the 30 minutes.
    if (d.verdict.empty() && !engine.facts.script.locked) engine.Use(seconds(5));
    last = d;
  };
  // Forty minutes leave room for the 30 minute budget and the grace minute; the loop normally ends
  // at the first lock.
  for (int s = 0; s < 40 * 60 && locks == 0; s += 5) {
    step(s);
    // A fatal assertion inside the lambda leaves only the lambda, so the loop has to look for it
    // and stop the test itself.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The closing 0 announces the start of the grace minute.
  EXPECT_EQ(reminders, (std::vector<int64_t>{10, 5, 1, 0}));
  EXPECT_EQ(locks, 1);
  EXPECT_EQ(last.verdict, "exhausted");
  EXPECT_EQ(last.entry, Entry::kDeny);

  // Locked and away for an hour: denied throughout, no new lock.
  engine.facts.presence = Presence::kAbsent;
  // Steps of 30 s are the longest that are not yet a gap, so the hour passes in 120 ordinary
  // ticks.
  for (int s = 0; s < 3600; s += 30) {
    const SessionDecision d = engine.Must(seconds(30));
    ASSERT_EQ(d.entry, Entry::kDeny);
    ASSERT_FALSE(d.lock);
  }

  // Ten more minutes granted for today: the session opens again.
  ASSERT_TRUE(engine.repo.Commit(base::Context::Background(), [](Capsule& state) -> base::Error {
                  wire::Credit credit;
                  credit.id = "01890a5d-ac96-7010-8000-0000000000cc";
                  credit.local_date = kDate;
                  // All 30 minutes are used, so the extra leaves ten.
                  credit.granted_ms = 10 * 60'000;
                  credit.expires_at = "2026-01-06T00:00:00Z";
                  state.desired_state.edit().extra.push_back(credit);
                  state.desired_state.edit().revision = 8;
                  return {};
                }).ok());
  engine.facts.presence = Presence::kPresent;
  engine.facts.script.locked = false;
  // A present user at an unlocked screen would bring the lock back under the old verdict. With the
  // extra the verdict is gone, and neither the lock nor its hold may return.
  const SessionDecision reopened = engine.Must();
  EXPECT_TRUE(reopened.verdict.empty());
  EXPECT_EQ(reopened.entry, Entry::kAllow);
  EXPECT_FALSE(reopened.lock);
  EXPECT_EQ(reopened.revision, 8u);
  EXPECT_FALSE(engine.Held(kLockSource));
  EXPECT_FALSE(engine.Held(kPresenceSource));
}


constexpr int64_t kHour = 3'600'000;

// Asks for one update and gives the reminder in it, if there is one. Without the second argument
// delivery is confirmed at once; with it the callback goes to the caller unrun, so that a test can
// confirm late or not at all. A failed update also gives none, but is recorded as a failure.
std::optional<int64_t> Minutes(SessionSubscription& agent, DeliveredFunc* delivered = nullptr) {
  base::Result<SessionSubscription::Next> next = agent.Update(base::Context::Background());
  EXPECT_TRUE(next.ok());
  if (!next.ok()) return std::nullopt;
  // A reminder and its callback come together or not at all.
  EXPECT_EQ(next->message.warning_minutes.has_value(), static_cast<bool>(next->delivered));
  if (delivered != nullptr) {
    *delivered = next->delivered;
  } else if (next->delivered) {
    EXPECT_TRUE(next->delivered(base::Context::Background()).ok());
  }
  return next->message.warning_minutes;
}

TEST(Subscriptions, EachAgentGetsAReminderOnceAndTheRecordIsWrittenOnce) {
  Engine engine(Record(kHour, kHour - 270'000));  // 4.5 minutes left
  std::unique_ptr<SessionSubscription> first = engine.daemon.SubscribeSession();
  std::unique_ptr<SessionSubscription> second = engine.daemon.SubscribeSession();
  engine.Must();
  const int writes = engine.repo.Writes();
  EXPECT_EQ(Minutes(*first), 5);
  EXPECT_EQ(engine.repo.Snapshot().session.warning, 5);
  // The record already holds level 5 from the first agent, yet the second was connected when the
  // reminder fell due and still gets its own.
  EXPECT_EQ(Minutes(*second), 5);
  EXPECT_EQ(engine.repo.Writes(), writes + 1) << "the second delivery writes nothing";
  for (int i = 0; i < 3; ++i) {
    engine.Must();
    EXPECT_EQ(Minutes(*first), std::nullopt);
    EXPECT_EQ(Minutes(*second), std::nullopt);
  }
  // An agent connecting after the delivery is not reminded again, nor after a restart of the
  // engine, since the record remembers the level.
  std::unique_ptr<SessionSubscription> late = engine.daemon.SubscribeSession();
  EXPECT_EQ(Minutes(*late), std::nullopt);
  Engine restarted(engine.repo.Snapshot());
  // The new fixture starts at 09:00:00 again, so its clock is brought up to the first engine's, 4
  // s later after four ticks.
  restarted.clock.Advance(engine.clock.Now().Sub(restarted.clock.Now()));
  std::unique_ptr<SessionSubscription> again = restarted.daemon.SubscribeSession();
  restarted.Must();
  EXPECT_EQ(Minutes(*again), std::nullopt);
}

TEST(Subscriptions, AnAgentConnectingBeforeDeliveryGetsTheReminder) {
  Engine engine(Record(kHour, kHour - 540'000));  // 9 minutes left
  engine.Must();  // no agent yet: the reminder waits
  std::unique_ptr<SessionSubscription> agent = engine.daemon.SubscribeSession();
  EXPECT_EQ(Minutes(*agent), 10);
}

TEST(Subscriptions, AReplacedReminderIsNotRecorded) {
  Engine engine(Record(kHour, kHour - 540'000));
  std::unique_ptr<SessionSubscription> agent = engine.daemon.SubscribeSession();
  engine.Must();
  DeliveredFunc stale;
  // The callback is kept back, so the reminder has been handed over but not confirmed.
  EXPECT_EQ(Minutes(*agent, &stale), 10);
  ASSERT_TRUE(stale);
  // Nine minutes less 4.5 leaves 4.5, so the next tick replaces the 10 minute reminder with the 5
  // minute one before the first is confirmed.
  engine.Use(std::chrono::milliseconds(270'000));  // now 4.5 minutes left
  engine.Must();
  ASSERT_TRUE(stale(base::Context::Background()).ok());
  EXPECT_EQ(engine.repo.Snapshot().session.warning, 0) << "the replaced reminder left no trace";
  EXPECT_EQ(Minutes(*agent), 5);
  EXPECT_EQ(engine.repo.Snapshot().session.warning, 5);

  // A connection that ended before it called back: the delivery does nothing.
  engine.Use(std::chrono::milliseconds(180'000));  // 90 s left
  engine.Must();
  DeliveredFunc orphan;
  // Level 1 is already due with 90 s left.
  EXPECT_EQ(Minutes(*agent, &orphan), 1);
  agent.reset();
  // The callback outlives its subscription and has to cope with that: it succeeds without writing,
  // and the record stays at level 5.
  ASSERT_TRUE(orphan(base::Context::Background()).ok());
  EXPECT_EQ(engine.repo.Snapshot().session.warning, 5);
}

TEST(Subscriptions, NoReminderWhileTheStateIsUnknown) {
  Engine engine(Record(kHour, kHour - 270'000));
  std::unique_ptr<SessionSubscription> agent = engine.daemon.SubscribeSession();
  engine.Must();
  // Set after the tick, when the reminder is already due. Update judges the facts afresh, so it
  // sees the change without another tick and withholds the reminder instead of losing it.
  engine.facts.script.identity_invalid = true;
  base::Result<SessionSubscription::Next> next = agent->Update(base::Context::Background());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->message.payload.state, "unknown");
  EXPECT_FALSE(next->message.warning_minutes);
  engine.facts.script.identity_invalid = false;
  EXPECT_EQ(Minutes(*agent), 5) << "sent once the state is known again";
}

TEST(Subscriptions, OnlyTheGraceWarningLastSentCanBeConfirmed) {
  struct Case {
    const char* name;
    bool right_period;
    bool reported;
  } cases[] = {
      {"another period is ignored", false, true},
      {"the period last sent counts", true, false},
  };
  for (const Case& c : cases) {
    Engine engine(Record(kHour, kHour));
    std::unique_ptr<SessionSubscription> agent = engine.daemon.SubscribeSession();
    // Before the grace period nothing has been sent, so an acknowledgement is ignored.
    wire::SessionWarningShownMessage early;
    early.payload.warning_period = "anything";
    EXPECT_TRUE(agent->WarningShown(base::Context::Background(), early).ok());
    const SessionDecision d = engine.Must();
    ASSERT_EQ(d.status.phase, "grace");
    // The decision marks the grace period with the threshold -1; the message to the agent carries
    // 0.
    ASSERT_EQ(Minutes(*agent), 0) << "the start of the grace period is announced as 0";
    wire::SessionWarningShownMessage shown;
    shown.payload.warning_period = c.right_period ? *d.status.warning_period : "other";
    // A confirmation for another period is no error to the agent, it just does not count.
    EXPECT_TRUE(agent->WarningShown(base::Context::Background(), shown).ok());
    // One second more than the 15 after which an unconfirmed warning is reported.
    for (int s = 0; s < 16; ++s) engine.Must();
    EXPECT_EQ(engine.Held(kNoticeSource), c.reported) << c.name;
  }
}

TEST(Subscriptions, RequestTimeQueuesAgainstTheViewAndWakes) {
  Engine engine(Record(kHour, 0));
  std::unique_ptr<SessionSubscription> agent = engine.daemon.SubscribeSession();
  wire::SessionRequestTimeMessage request;
  request.payload.request_id = "01890a5d-ac96-7010-8000-0000000000dd";

  EXPECT_TRUE(base::Is(agent->RequestTime(base::Context::Background(), request), ErrTimeRequestsUnavailable()));

  int queued = 0;
  std::string state;
  base::Time at;
  base::Error refuse;
  engine.daemon.enqueue_time = [&](const base::Context&, const wire::SessionRequestTimeMessage& got,
                                   const wire::SessionStatus& status, const base::Time& evaluated_at) {
    // Lets the test turn the queue's refusal on and off without binding it again.
    if (refuse) return refuse;
    ++queued;
    EXPECT_EQ(got.payload.request_id, request.payload.request_id);
    state = status.state;
    at = evaluated_at;
    return base::Error();
  };
  engine.clock.Advance(seconds(3));
  ASSERT_TRUE(agent->RequestTime(base::Context::Background(), request).ok());
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(state, "limited");
  // No tick has run in this test, so the instant can only come from a judgement made for the
  // request itself.
  EXPECT_TRUE(at.Equal(engine.clock.Now()));
  EXPECT_EQ(engine.wakes, 1);

  refuse = base::New("queue full");
  EXPECT_FALSE(agent->RequestTime(base::Context::Background(), request).ok());
  EXPECT_EQ(engine.wakes, 1) << "no wake for a request that was not queued";
  refuse = {};
  engine.facts.fail = base::New("no facts");
  EXPECT_FALSE(agent->RequestTime(base::Context::Background(), request).ok());
  // The status is judged before the queue is called, so a failed fact read ends the request there.
  EXPECT_EQ(queued, 1) << "nothing is queued without a view";
  EXPECT_TRUE(agent->LogoutReady(base::Context::Background()).ok());
}


TEST(DaemonView, ChangesNothingAndHidesAPauseNotAppliedNatively) {
  Engine engine(Record(kHour, 0));
  engine.Must();
  const std::string body = engine.repo.Body();
  for (int i = 0; i < 5; ++i) {
    engine.clock.Advance(seconds(1));
    // The clock moves by 1 s before each view, so a view that counted time would change the stored
    // body.
    ASSERT_TRUE(engine.daemon.Decision(base::Context::Background()).ok());
    ASSERT_TRUE(engine.daemon.Status(base::Context::Background()).ok());
  }
  EXPECT_EQ(engine.repo.Body(), body) << "a view accrues nothing";

  struct Case {
    const char* name;
    wire::Counter applied;
    bool shown;
  } cases[] = {{"applied", 7, true}, {"not applied natively", 6, false}};
  for (const Case& c : cases) {
    Capsule record = Record(kHour, 0);
    // The policy has revision 7; with 6 applied, the pause is known to the engine but not yet in
    // force on the platform.
    record.applied_revision = c.applied;
    record.desired_state.edit().protection_off_until = instant(T("2026-01-05T12:00:00Z"));
    record.desired_state.edit().protection_resume_rules.emplace();
    Engine paused(record);
    paused.facts.script.protection_time = T("2026-01-05T09:00:00Z");
    paused.Must();
    base::Result<SessionDecision> decision = paused.daemon.Decision(base::Context::Background());
    ASSERT_TRUE(decision.ok());
    ASSERT_TRUE(decision->status.protection_off_until) << c.name << ": the engine's own view keeps the pause";
    base::Result<wire::SessionStatus> status = paused.daemon.Status(base::Context::Background());
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->protection_off_until.has_value(), c.shown) << c.name;
    // An agent must not be told of a pause that does not hold yet, so the status falls back to
    // unknown and stale and offers no request for more time.
    if (!c.shown) {
      EXPECT_EQ(status->state, "unknown") << c.name;
      EXPECT_FALSE(status->ask.allowed) << c.name;
      EXPECT_EQ(status->ask.reason_code, "unknown") << c.name;
      EXPECT_EQ(status->health.health, "unknown") << c.name;
      EXPECT_TRUE(status->health.stale) << c.name;
    }
  }
}


TEST(DaemonTick, LockRetryBacksOffToTenSeconds) {
  Engine engine(Record(kHour, 0));
  const SessionFacts facts;
  const base::Time local = T("2026-01-05T09:00:00Z");
  const nanoseconds want[] = {seconds(2), seconds(4), seconds(8), seconds(10), seconds(10)};
  // Held for the whole test, which calls the lock functions directly and never ticks.
  DecisionLock held = engine.daemon.Lock();
  for (size_t i = 0; i < std::size(want); ++i) {
    // Each failure is reported at the same instant, so only the number of failures changes the
    // wait: 2, 4 and 8 s, then 10 s where doubling would give 16.
    engine.daemon.lockFailedAt(held, local);
    SessionDecision early;
    early.lock = true;
    // Probed 1 ns before the retry time and again exactly at it. lockOverride is const, so the
    // early probe cannot affect the later one.
    engine.daemon.lockOverride(held, early, facts, local.Add(want[i] - nanoseconds{1}));
    EXPECT_FALSE(early.lock) << "failure " << i + 1;
    SessionDecision due;
    due.lock = true;
    engine.daemon.lockOverride(held, due, facts, local.Add(want[i]));
    EXPECT_TRUE(due.lock) << "failure " << i + 1;
  }
}

TEST(DaemonTick, LockRetryIsTimedOnTheMonotonicClock) {
  struct Case {
    const char* name;
    nanoseconds wall;  // the wall clock's move since the failure
    nanoseconds mono;  // the monotonic clock's move since the failure
    bool lock;
  } cases[] = {
      {"2 s later, wall clock set back an hour", seconds(2) - std::chrono::hours(1), seconds(2), true},
      {"2 s later, wall clock set forward an hour", seconds(2) + std::chrono::hours(1), seconds(2), true},
      {"1 s later, wall clock set forward an hour", std::chrono::hours(1), seconds(1), false},
      {"1 s later, wall clock set back an hour", seconds(1) - std::chrono::hours(1), seconds(1), false},
  };
  for (const Case& c : cases) {
    Engine engine(Record(kHour, 0));
    const SessionFacts facts;
    const base::Time failed = T("2026-01-05T09:00:00Z").WithMonotonic(1'000'000'000'000);
    DecisionLock held = engine.daemon.Lock();
    engine.daemon.lockFailedAt(held, failed);
    // In the first case the wall clock reads 3598 s before the failure while the monotonic clock
    // is 2 s past it, and the lock is due. Judged by the wall clock, the retry would wait about
    // another hour.
    const base::Time local = failed.StripMonotonic().Add(c.wall).WithMonotonic(*failed.Monotonic() + c.mono.count());
    SessionDecision decision;
    decision.lock = true;
    engine.daemon.lockOverride(held, decision, facts, local);
    EXPECT_EQ(decision.lock, c.lock) << c.name;
  }
}

}  // namespace
}  // namespace tavmin::core
