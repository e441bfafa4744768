/*
 * Checks metering from one sample up to queued batches, settlements, protection windows,
 * quiescing, overflow and the lease view. Most tests walk a table of cases: each builds a fresh
 * record with Enrolled or WithDays, puts it in an in-memory repository, runs one function and
 * compares a new snapshot with the expected numbers. Two wrapper repositories replace the plain
 * one where a commit has to fail or the record has to change between commits. Instants are fixed
 * texts around 2026-03-10, mostly in UTC, so dates and hour indexes can be read straight from
 * them.
 */
#include "core/engine/metering.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/engine/accounting.h"
#include "core/engine/active_lease.h"
#include "core/engine/overflow.h"
#include "failure/failure.h"
#include "testing/memory_repository.h"
#include "wire/codec.h"
#include "wire/testing_fixtures.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kAccount = "01890a5d-ac96-774b-bcce-b302099a8060";
constexpr const char* kMember = "01890a5d-ac96-774b-bcce-b302099a8061";
constexpr const char* kAssignment = "01890a5d-ac96-774b-bcce-b302099a8062";
// Differs from the enrolled assignment, so a row shows which of the two it was attributed to.
constexpr const char* kOtherAssignment = "01890a5d-ac96-774b-bcce-b302099a8063";
constexpr const char* kLease = "01890a5d-ac96-774b-bcce-b302099a80a1";
// Sorts after kLease, which the tie on equal expiry in the lease view depends on.
constexpr const char* kLease2 = "01890a5d-ac96-774b-bcce-b302099a80a2";
constexpr const char* kTransition = "01890a5d-ac96-774b-bcce-b302099a80b1";

// A bad text is reported as a failure and gives the zero time. ASSERT cannot be used here, because
// it needs a function returning void.
base::Time At(std::string_view rfc3339) {
  base::Result<base::Time> t = base::Time::Parse(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : base::Time();
}

calendar::Zone ZoneOf(const std::string& name) {
  auto zone = calendar::LoadSystemZone(name);
  EXPECT_TRUE(zone.ok()) << name;
  return zone.ok() ? *zone : calendar::Zone();
}

// A piece with the screen in use throughout and the last input at its end; tests change single
// fields for other kinds of use.
Observation Used(base::Time start, base::Time end) {
  Observation o;
  o.start = start;
  o.end = end;
  o.last_input = end;
  o.selected = o.foreground = o.unlocked = o.awake = o.known = true;
  return o;
}

wire::Credit Grant(const std::string& id, const std::string& date, int64_t granted_ms, const std::string& expires) {
  return wire::Credit{id, date, granted_ms, expires};
}

// An enrolled record with a policy in zone.
Capsule Enrolled(const std::string& zone = "UTC") {
  Capsule c;
  c.enrollment.account_id = kAccount;
  c.enrollment.member_id = kMember;
  c.enrollment.assignment_id = kAssignment;
  c.enrollment.identity_revision = 3;
  // Metering, queueing and settling need a policy, so the default record has one; tests that want
  // none reset it.
  c.desired_state.emplace();
  c.desired_state.edit().timezone = zone;
  return c;
}

// A copy, so that it may be taken from a snapshot that is gone by the next statement.
DayTotal DayOf(const Capsule& c, const std::string& date) {
  // A missing day reads as all zeros, so a case that records nothing can be compared with 0.
  if (!c.accounting.days) return {};
  auto it = c.accounting.days->find(date);
  return it == c.accounting.days->end() ? DayTotal{} : it->second;
}

// A repository whose next commits fail with scripted errors before reaching the record.
class ScriptedRepository final : public Repository {
 public:
  explicit ScriptedRepository(const Capsule& initial) : inner_(initial) {}
  base::Error Commit(const base::Context& ctx, const Change& change) override {
    // Counts refused commits too.
    ++commits;
    if (!script.empty()) {
      base::Error next = script.front();
      script.pop_front();
      // Returned before the inner repository is called, so the change callback does not run and
      // the record stays as it was.
      if (next) return next;
    }
    return inner_.Commit(ctx, change);
  }
  Capsule Snapshot() const override { return inner_.Snapshot(); }

  std::deque<base::Error> script;  // an empty error lets the commit through
  int commits = 0;

 private:
  testing::MemoryRepository inner_;
};

const base::Context kCtx;

// ---- Metering a sample.

struct MeterFixture {
  testing::MemoryRepository repo{Enrolled()};
  Meter meter;
  base::Time local0 = At("2026-03-10T10:00:00Z");
  // Trust was established an hour before local0, so samples from local0 on are trusted from their
  // first instant.
  clock::Bounds bounds{At("2026-03-10T10:00:00Z"), At("2026-03-10T10:00:10Z"), At("2026-03-10T09:00:00Z")};

  base::Error Run(const Observation& o, const base::Time& local, nanoseconds offset, bool trusted = true,
                    bool in_use = true) {
    clock::Bounds b = bounds;
    // The meter takes Latest minus local as its offset, so this gives it exactly the offset asked
    // for.
    b.Latest = local.Add(offset);
    return meter.meterObservation(kCtx, repo, repo.Snapshot(), o, b, trusted, local, in_use);
  }
};

// Runs two one-second samples with different offsets and reads the chosen offset from the meter,
// and its effect from the covered time of the day.
TEST(MeterTest, OffsetOfAContinuingSample) {
  struct Case {
    const char* name;
    // Added to p for the second sample; the first always uses p.
    nanoseconds change;  // of the second sample's offset
    bool continues;
    nanoseconds want_offset;
    int64_t covered_ms;  // both samples together, on trusted time
  };
  const nanoseconds p = seconds(10);
  // A smaller offset moves the second sample back over the first, and time covered twice counts
  // once: 0.4 s less leaves 1,600 ms, a full second less leaves 1,000 ms. A larger one, or the
  // previous one kept, leaves both seconds whole.
  const Case cases[] = {
      {"0.4 s larger keeps the previous", milliseconds(400), true, p, 2'000},
      {"0.4 s smaller takes the new", -milliseconds(400), true, p - milliseconds(400), 1'600},
      {"1 s larger takes the new", seconds(1), true, p + seconds(1), 2'000},
      {"1 s smaller takes the new", -seconds(1), true, p - seconds(1), 1'000},
      {"not continuing takes the new", milliseconds(400), false, p + milliseconds(400), 2'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeterFixture f;
    const base::Time t0 = f.local0;
    ASSERT_TRUE(f.Run(Used(t0, t0.Add(seconds(1))), t0.Add(seconds(1)), p).ok());
    EXPECT_TRUE(f.meter.sampleEnd().Equal(t0.Add(seconds(1))));
    // One nanosecond of gap is enough to make the sample a new one, since continuing needs the
    // exact remembered end.
    const base::Time start = c.continues ? t0.Add(seconds(1)) : t0.Add(seconds(1) + nanoseconds(1));
    const base::Time end = start.Add(seconds(1));
    ASSERT_TRUE(f.Run(Used(start, end), end, p + c.change).ok());
    EXPECT_EQ(f.meter.sampleOffset(), c.want_offset);
    EXPECT_TRUE(f.meter.sampleEnd().Equal(end));
    const int64_t covered = DayOf(f.repo.Snapshot(), "2026-03-10").covered_ms;
    // The one-nanosecond gap may cost a millisecond in rounding, hence the tolerance.
    EXPECT_NEAR(covered, c.covered_ms, 1);
  }
}

// Shows that the limit of one hour is inclusive and that it applies to samples begun after trust,
// with the refused case leaving both the record and the meter untouched.
TEST(MeterTest, LongSamples) {
  struct Case {
    const char* name;
    nanoseconds length;
    nanoseconds trust_after_start;  // TrustedSince relative to the sample's start
    bool ok;
    int64_t covered_ms;
  };
  // In the last case the sample runs from 10:00 to 12:00 and trust starts at 11:30, so 30 minutes
  // or 1,800,000 ms are recorded.
  const Case cases[] = {
      {"exactly one hour", hours(1), -hours(1), true, 3'600'000},
      {"one hour and 1 ns after trust", hours(1) + nanoseconds(1), -hours(1), false, 0},
      {"long, begun before trust", hours(2), minutes(90), true, 1'800'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeterFixture f;
    const base::Time start = f.local0;
    // A first short sample gives the meter a remembered end, so that the refused case can show it
    // is kept.
    ASSERT_TRUE(f.Run(Used(start.Add(-seconds(1)), start), start, seconds(0)).ok());
    const Capsule before = f.repo.Snapshot();
    f.bounds.TrustedSince = start.Add(c.trust_after_start);
    const base::Time end = start.Add(c.length);
    // Not in use, so the stretch before trust is passed over without an attempt to spend a lease.
    base::Error err = f.Run(Used(start, end), end, seconds(0), true, false);
    if (c.ok) {
      ASSERT_TRUE(err.ok()) << err.Message();
      // The difference takes out the one second recorded by the first sample.
      EXPECT_EQ(DayOf(f.repo.Snapshot(), "2026-03-10").covered_ms - DayOf(before, "2026-03-10").covered_ms,
                c.covered_ms);
    } else {
      EXPECT_TRUE(failure::Is(err, failure::Code("invalid_observation_interval"))) << err.Message();
      // Compares the whole stored body, by putting the earlier snapshot in a repository of its
      // own, and so would notice a change in a field not named here.
      EXPECT_EQ(f.repo.Body(), testing::MemoryRepository(before).Body());
      EXPECT_TRUE(f.meter.sampleEnd().Equal(start));  // remembered end kept
    }
  }
}

// A sample from 09:55 to 10:05 with trust beginning at 10:00 is split there. Run in use and idle,
// it shows that input matters to the untrusted half while the trusted half is recorded both times.
TEST(MeterTest, SampleCrossingTheStartOfTrust) {
  for (bool in_use : {true, false}) {
    SCOPED_TRACE(in_use ? "in use" : "idle");
    Capsule c = Enrolled();
    // The grant of 900,000 ms has room for both halves of 300,000, so no cap hides a wrong charge.
    c.lease_grants = std::vector<wire::Credit>{Grant(kLease, "2026-03-10", 900'000, "2026-03-10T12:00:00Z")};
    testing::MemoryRepository repo(c);
    Meter meter;
    const base::Time trust = At("2026-03-10T10:00:00Z");
    const base::Time end = trust.Add(minutes(5));
    // Latest lies 30 s after local time, which is the shift expected of the recorded half.
    const clock::Bounds bounds{end, end.Add(seconds(30)), trust};
    ASSERT_TRUE(meter.meterObservation(kCtx, repo, repo.Snapshot(), Used(trust.Add(-minutes(5)), end), bounds, true,
                                       end, in_use)
                    .ok());
    const Capsule after = repo.Snapshot();
    // The untrusted five minutes only spend the lease; the trusted five are recorded, 30 s later.
    EXPECT_EQ(after.untrusted_lease_use.count(kLease), in_use ? 1U : 0U);
    if (in_use) {
      EXPECT_EQ(after.untrusted_lease_use.at(kLease), minutes(5));
    }
    const DayTotal day = DayOf(after, "2026-03-10");
    // Untrusted use is counted as covered but unbucketed, so the difference is the part recorded
    // on trusted time.
    EXPECT_EQ(day.covered_ms - day.unbucketed_ms, 300'000);
    EXPECT_EQ(day.unbucketed_ms, in_use ? 300'000 : 0);
    // Hours are indexed from the start of the local day; in UTC index 10 is the hour from 10:00.
    const std::vector<Span>& covered = *(*day.hours)[10].covered;
    ASSERT_EQ(covered.size(), 1U);
    EXPECT_TRUE(covered[0].start.Equal(trust.Add(seconds(30))));
    // Trusted use is charged to the lease on top of the untrusted spending.
    EXPECT_EQ(leaseSpentMS(after, kLease), in_use ? 600'000 : 300'000);
  }
}

// With no trusted bounds, use inside a protection window is still recorded, placed by the offset
// the window carries.
TEST(MeterTest, ProtectionWindowOnAnUntrustedClock) {
  struct Case {
    const char* name;
    nanoseconds length;
    int64_t covered_ms;
  };
  const Case cases[] = {
      {"ten minutes inside the window", minutes(10), 600'000},
      {"over an hour is dropped", hours(1) + seconds(1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule record = Enrolled();
    const base::Time w0 = At("2026-03-10T09:00:00Z");
    // The window is three hours wide, so both samples lie wholly inside it and the length alone
    // decides the outcome.
    record.session.protection_usage = {protectionUseWindow{w0, w0.Add(hours(3)), minutes(7)}};
    testing::MemoryRepository repo(record);
    Meter meter;
    const base::Time start = w0.Add(minutes(30));
    // Empty bounds with trusted false: the meter must not need a value from them.
    ASSERT_TRUE(meter.meterObservation(kCtx, repo, repo.Snapshot(), Used(start, start.Add(c.length)), clock::Bounds{},
                                       false, start.Add(c.length), true)
                    .ok());
    const DayTotal day = DayOf(repo.Snapshot(), "2026-03-10");
    EXPECT_EQ(day.covered_ms, c.covered_ms);
    EXPECT_EQ(day.uncharged_ms, c.covered_ms);
    EXPECT_EQ(day.reported_ms, c.covered_ms);
    if (c.covered_ms > 0) {
      // A start at 09:30 moves by the window's seven minutes to 09:37, which is still in hour 9.
      EXPECT_TRUE((*day.hours)[9].covered->front().start.Equal(start.Add(minutes(7))));
    }
    // Even a recorded sample is not remembered when the clock was untrusted.
    EXPECT_TRUE(meter.sampleEnd().IsZero());
  }
}

// The cuts fall at minutes 2, 4, 6 and 7. The two windows hold two minutes and one, so 180,000 of
// the 600,000 ms are uncharged and no time is lost at the cuts.
TEST(MeterTest, SampleCutAtWindowsOnATrustedClock) {
  Capsule record = Enrolled();
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  record.session.protection_usage = {protectionUseWindow{t0.Add(minutes(2)), t0.Add(minutes(4)), seconds(0)},
                                     protectionUseWindow{t0.Add(minutes(6)), t0.Add(minutes(7)), seconds(0)}};
  testing::MemoryRepository repo(record);
  Meter meter;
  const base::Time end = t0.Add(minutes(10));
  ASSERT_TRUE(meter.meterObservation(kCtx, repo, repo.Snapshot(), Used(t0, end),
                                     clock::Bounds{end, end, t0.Add(-hours(1))}, true, end, true)
                  .ok());
  const DayTotal day = DayOf(repo.Snapshot(), "2026-03-10");
  EXPECT_EQ(day.covered_ms, 600'000);
  EXPECT_EQ(day.reported_ms, 600'000);
  EXPECT_EQ(day.uncharged_ms, 180'000);
}

// The first commit is the accounting of the piece and the second the overflow record, so the
// length of the script decides which of them fails.
TEST(MeterTest, JournalFullKeepsTheSpanAsOverflow) {
  const base::Error refused = base::New("disk on fire");
  struct Case {
    const char* name;
    std::vector<base::Error> script;
    bool durable;  // the overflow commit went through
  };
  const Case cases[] = {
      {"overflow recorded", {ErrJournalFull()}, true},
      {"overflow lost too", {ErrJournalFull(), refused}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRepository repo(Enrolled());
    repo.script.assign(c.script.begin(), c.script.end());
    Meter meter;
    const base::Time t0 = At("2026-03-10T10:00:00Z");
    const base::Time end = t0.Add(seconds(1));
    // Latest runs five seconds ahead, which makes it visible that the overflow span is on trusted
    // time.
    base::Error err = meter.meterObservation(kCtx, repo, repo.Snapshot(), Used(t0, end),
                                             clock::Bounds{end, end.Add(seconds(5)), t0.Add(-hours(1))}, true, end, true);
    const Capsule after = repo.Snapshot();
    // The refused piece must not leave a day behind, whether the table is absent or empty.
    EXPECT_FALSE(after.accounting.days && !after.accounting.days->empty());
    if (c.durable) {
      EXPECT_TRUE(base::Is(err, ErrJournalFull())) << err.Message();
      ASSERT_TRUE(after.overflow.has_value());
      // Both ends are shifted by the five seconds; local instants here would mean the span was
      // kept before placing it.
      EXPECT_TRUE(after.overflow->start.Equal(t0.Add(seconds(5))));
      EXPECT_TRUE(after.overflow->end.Equal(end.Add(seconds(5))));
    } else {
      // Both the outer error and its cause can be matched, and the message joins them in that
      // order.
      EXPECT_TRUE(base::Is(err, ErrOverflowDurability()));
      EXPECT_TRUE(base::Is(err, refused));
      EXPECT_EQ(err.Message(), "overflow coverage durability failed: disk on fire");
      EXPECT_FALSE(after.overflow.has_value());
    }
  }
}

// ---- The accounting commit.

TEST(ObserveCommitTest, PolicyAndAssignmentTransfer) {
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  // Takes the record by value, so each case gets its own copy with a transfer due at 10:05.
  auto pending = [&](Capsule c) {
    c.assignment_transition = wire::AssignmentTransition{kTransition, "2026-03-10T10:05:00Z", {}, {}, "pending"};
    return c;
  };
  struct Case {
    const char* name;
    Capsule record;
    Observation piece;
    std::string error;  // failure code, empty for success
    int64_t covered_ms;
  };
  Capsule no_policy = Enrolled();
  no_policy.desired_state.reset();
  // A name the time zone database does not have, so the commit fails at the zone lookup.
  Capsule bad_zone = Enrolled("Mars/Olympus_Mons");
  Capsule activated = pending(Enrolled());
  // The same transfer at the same instant, but with a status other than pending, must not cut the
  // piece.
  activated.assignment_transition->status = "activated";
  // The straddling piece runs from 10:03 to 10:08 and is cut at 10:05, leaving 120,000 ms. The
  // piece starting at 10:05 is dropped whole while the transfer is pending and kept whole, 180,000
  // ms, once it is not.
  const Case cases[] = {
      {"no policy", no_policy, Used(t0, t0.Add(minutes(1))), "policy_unavailable", 0},
      {"unknown zone", bad_zone, Used(t0, t0.Add(minutes(1))), "zone", 0},
      {"before the transfer", pending(Enrolled()), Used(t0, t0.Add(minutes(1))), "", 60'000},
      {"straddling the transfer", pending(Enrolled()), Used(t0.Add(minutes(3)), t0.Add(minutes(8))), "", 120'000},
      {"from the transfer on", pending(Enrolled()), Used(t0.Add(minutes(5)), t0.Add(minutes(8))), "", 0},
      {"transfer no longer pending", activated, Used(t0.Add(minutes(5)), t0.Add(minutes(8))), "", 180'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryRepository repo(c.record);
    base::Error err = Observe(kCtx, repo, c.piece);
    // "zone" is a marker of this table, not a failure code; the zone error is matched by its own
    // sentinel.
    if (c.error == "zone") {
      EXPECT_TRUE(base::Is(err, calendar::ErrTimezone())) << err.Message();
    } else if (!c.error.empty()) {
      EXPECT_TRUE(failure::Is(err, failure::Code(c.error))) << err.Message();
    } else {
      EXPECT_TRUE(err.ok()) << err.Message();
    }
    // Also read after failures, where the day must still be empty.
    EXPECT_EQ(DayOf(repo.Snapshot(), "2026-03-10").covered_ms, c.covered_ms);
  }
}

// Each case meters the same ten minutes, 600,000 ms of use, and varies the lease around it.
TEST(ObserveCommitTest, ChargesTheActiveLease) {
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  struct Case {
    const char* name;
    int64_t granted_ms, spent_ms;
    const char* expires;
    bool closed;
    bool used_before;  // the same ten minutes were already used
    int64_t want_spent_ms;
  };
  // With 500,000 of 900,000 spent the charge stops at 400,000. A piece ending exactly at expiry is
  // charged in full, while one ending a minute after is not charged even for the part before it.
  const Case cases[] = {
      {"charged by the growth", 900'000, 0, "2026-03-10T11:00:00Z", false, false, 600'000},
      {"capped at the rest of the grant", 900'000, 500'000, "2026-03-10T11:00:00Z", false, false, 900'000},
      {"nothing left", 900'000, 900'000, "2026-03-10T11:00:00Z", false, false, 900'000},
      {"piece ends after expiry", 900'000, 0, "2026-03-10T10:09:00Z", false, false, 0},
      {"piece ends at expiry", 900'000, 0, "2026-03-10T10:10:00Z", false, false, 600'000},
      {"closed lease", 900'000, 0, "2026-03-10T11:00:00Z", true, false, 0},
      {"no growth", 900'000, 0, "2026-03-10T11:00:00Z", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule record = Enrolled();
    record.lease_grants = std::vector<wire::Credit>{Grant(kLease, "2026-03-10", c.granted_ms, c.expires)};
    // Left out when zero, so those cases start without the table and make the commit create it.
    if (c.spent_ms > 0) record.lease_spent = Table<int64_t>{{kLease, c.spent_ms}};
    if (c.closed) record.lease_closed = Table<bool>{{kLease, true}};
    if (c.used_before) {
      auto zone = ZoneOf("UTC");
      // Records the same ten minutes beforehand, directly in the accounting, so the commit sees no
      // growth.
      ASSERT_TRUE(Observe(record.accounting, &zone, Used(t0, t0.Add(minutes(10)))).ok());
    }
    testing::MemoryRepository repo(record);
    ASSERT_TRUE(Observe(kCtx, repo, Used(t0, t0.Add(minutes(10)))).ok());
    const Capsule after = repo.Snapshot();
    // A lease that was never charged may have no table or no entry; both read as 0.
    const int64_t spent = after.lease_spent && after.lease_spent->contains(kLease) ? after.lease_spent->at(kLease) : 0;
    EXPECT_EQ(spent, c.want_spent_ms);
  }
}

// ---- Untrusted lease spending.

TEST(SpendUntrustedLeaseTest, SpendsUpToTheUntrustedAllowance) {
  // Both ends of each stretch are well before the expiry at 12:00, so the allowance is the limit
  // that matters here.
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  struct Case {
    const char* name;
    // Untrusted use already on the lease before the call.
    nanoseconds prior;
    nanoseconds spend;
    nanoseconds want_use;
    int64_t want_day_ms;  // added to the day, unbucketed
  };
  // Two halves of 500,000 ns make one millisecond for the day, although neither alone adds
  // anything; the lease keeps the exact nanoseconds. At the cap the use stays at 400,000 ms and
  // the day gets nothing more.
  const Case cases[] = {
      // 600,000 granted, 200,000 charged from trusted accounting: 400,000 may be used untrusted.
      {"capped whatever the time", nanoseconds(0), hours(1), milliseconds(400'000), 400'000},
      {"below the cap", nanoseconds(0), minutes(2), minutes(2), 120'000},
      {"already at the cap", milliseconds(400'000), minutes(2), milliseconds(400'000), 0},
      {"half a millisecond adds nothing", nanoseconds(0), nanoseconds(500'000), nanoseconds(500'000), 0},
      {"the second half crosses one", nanoseconds(500'000), nanoseconds(500'000), milliseconds(1), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule record = Enrolled();
    record.lease_grants = std::vector<wire::Credit>{Grant(kLease, "2026-03-10", 600'000, "2026-03-10T12:00:00Z")};
    record.lease_spent = Table<int64_t>{{kLease, 200'000}};
    // With no prior use the entry stays absent, which the function must read as zero.
    if (c.prior > nanoseconds(0)) record.untrusted_lease_use[kLease] = c.prior;
    testing::MemoryRepository repo(record);
    ASSERT_TRUE(spendUntrustedLease(kCtx, repo, repo.Snapshot(), t0, t0.Add(c.spend)).ok());
    const Capsule after = repo.Snapshot();
    EXPECT_EQ(after.untrusted_lease_use.at(kLease), c.want_use);
    const DayTotal day = DayOf(after, "2026-03-10");
    EXPECT_EQ(day.unbucketed_ms, c.want_day_ms);
    EXPECT_EQ(day.reported_ms, c.want_day_ms);
    EXPECT_EQ(day.covered_ms, c.want_day_ms);
    // When no whole millisecond was crossed no day is created, so there is nothing to look at.
    if (c.want_day_ms > 0) {
      ASSERT_TRUE(day.hours.has_value());
      // The day is created by the spending itself and must still get its full set of hours; a UTC
      // day has 24.
      EXPECT_EQ(day.hours->size(), 24U);
      // Unbucketed time belongs to no hour and no interval.
      for (const HourTotal& h : *day.hours) EXPECT_EQ(h.reported_ms, 0);
      EXPECT_TRUE(usageIntervals(day).empty());
      // A day whose every covered millisecond is unbucketed has no hour to vouch for it.
      EXPECT_EQ(usageRow(after, "2026-03-10", t0).quality, "unknown");
    }
  }
}

// Uses separate edits for the snapshot and the stored record, to tell the decision taken before
// the commit from the check repeated inside it.
TEST(SpendUntrustedLeaseTest, SpendsNothingWhenTheLeaseIsNotSpendable) {
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  struct Case {
    const char* name;
    std::function<void(Capsule&)> snapshot_edit;  // the record the caller decided on
    std::function<void(Capsule&)> record_edit;    // the record inside the commit
    nanoseconds want_use;
  };
  // The added lease expires an hour later and so becomes the active one in the record, and the ids
  // no longer match. With a policy time of 11:59:30 just 30 s of the minute remain before expiry;
  // on the next day the lease is not found.
  const Case cases[] = {
      {"plain", {}, {}, minutes(1)},
      {"quiesced", {}, [](Capsule& c) { c.assignment_quiesced = true; }, nanoseconds(0)},
      {"closed since the snapshot", {}, [](Capsule& c) { c.lease_closed = Table<bool>{{kLease, true}}; },
       nanoseconds(0)},
      {"other lease since the snapshot", {},
       [](Capsule& c) { c.lease_grants.edit().push_back(Grant(kLease2, "2026-03-10", 600'000, "2026-03-10T13:00:00Z")); },
       nanoseconds(0)},
      // Untrusted time is dated at the last decision when the clock shows earlier.
      {"policy time on the next day", [](Capsule& c) { c.session.policy_time = At("2026-03-11T00:30:00Z"); }, {},
       nanoseconds(0)},
      {"policy time near expiry", [](Capsule& c) { c.session.policy_time = At("2026-03-10T11:59:30Z"); }, {},
       seconds(30)},
      {"expired", [](Capsule& c) { c.session.policy_time = At("2026-03-10T12:00:00Z"); }, {}, nanoseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule record = Enrolled();
    record.lease_grants = std::vector<wire::Credit>{Grant(kLease, "2026-03-10", 600'000, "2026-03-10T12:00:00Z")};
    // Copied before the edits, so each edit reaches one side only.
    Capsule snapshot = record;
    // An empty std::function tests false; calling it would throw.
    if (c.snapshot_edit) c.snapshot_edit(snapshot);
    if (c.record_edit) c.record_edit(record);
    testing::MemoryRepository repo(record);
    ASSERT_TRUE(spendUntrustedLease(kCtx, repo, snapshot, t0, t0.Add(minutes(1))).ok());
    const Capsule after = repo.Snapshot();
    // A lease that was not spent has no entry, which counts as zero.
    const nanoseconds use =
        after.untrusted_lease_use.contains(kLease) ? after.untrusted_lease_use.at(kLease) : nanoseconds(0);
    EXPECT_EQ(use, c.want_use);
  }
}

// ---- Usage rows and intervals.

TEST(UsageIntervalsTest, RoundsMergesAndBounds) {
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  // Builds instants from nanoseconds after 10:00:00, so the rounding cases can be written as plain
  // numbers.
  auto ns = [&](int64_t n) { return t0.Add(nanoseconds(n)); };
  struct Case {
    const char* name;
    std::vector<Span> used;
    std::vector<Span> uncharged;
    std::vector<wire::Interval> want;
  };
  // From 1 ns to 5,999,999 ns rounds inwards to 1 ms and 5 ms. From 1 ns to 1,999,999 ns both ends
  // meet at 1 ms, and the empty interval is dropped. When the uncharged span begins with the used
  // one, no empty charged interval comes before it.
  const Case cases[] = {
      {"rounded inwards",
       {{ns(1), ns(5'999'999)}},
       {},
       {{"2026-03-10T10:00:00.001Z", "2026-03-10T10:00:00.005Z", false}}},
      {"under a millisecond after rounding", {{ns(1), ns(1'999'999)}}, {}, {}},
      {"uncharged inside",
       {{ns(0), ns(10'000'000)}},
       {{ns(3'000'000), ns(4'000'000)}},
       {{"2026-03-10T10:00:00Z", "2026-03-10T10:00:00.003Z", false},
        {"2026-03-10T10:00:00.003Z", "2026-03-10T10:00:00.004Z", true},
        {"2026-03-10T10:00:00.004Z", "2026-03-10T10:00:00.01Z", false}}},
      {"uncharged at the start",
       {{ns(0), ns(10'000'000)}},
       {{ns(0), ns(4'000'000)}},
       {{"2026-03-10T10:00:00Z", "2026-03-10T10:00:00.004Z", true},
        {"2026-03-10T10:00:00.004Z", "2026-03-10T10:00:00.01Z", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DayTotal day;
    // One bare hour is enough, since usageIntervals reads nothing but the used and uncharged
    // spans.
    day.hours = std::vector<HourTotal>(1);
    day.hours.edit()[0].used = c.used;
    // Left absent in the cases without uncharged time, which exercises the missing list as well.
    if (!c.uncharged.empty()) day.hours.edit()[0].uncharged = c.uncharged;
    const std::vector<wire::Interval> got = usageIntervals(day);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.want[i].start) << i;
      EXPECT_EQ(got[i].end, c.want[i].end) << i;
      EXPECT_EQ(got[i].uncharged, c.want[i].uncharged) << i;
    }
  }
}

// The shared boundary is a whole millisecond, so rounding moves neither side of it and the two
// texts match. The outer ends still round inwards, from 59.9975 s to 59.998 s and from 3.4 ms to 3
// ms.
TEST(UsageIntervalsTest, SpansOfAdjacentHoursFormOneInterval) {
  const base::Time hour = At("2026-03-10T11:00:00Z");
  DayTotal day;
  day.hours = std::vector<HourTotal>(2);
  day.hours.edit()[0].used = std::vector<Span>{{hour.Add(-nanoseconds(2'500'000)), hour}};
  day.hours.edit()[1].used = std::vector<Span>{{hour, hour.Add(nanoseconds(3'400'000))}};
  const std::vector<wire::Interval> got = usageIntervals(day);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].start, "2026-03-10T10:59:59.998Z");
  EXPECT_EQ(got[0].end, "2026-03-10T11:00:00.003Z");
}

// Uses 300 separate spans over two hours, so that the limit is reached within the second hour.
TEST(UsageIntervalsTest, KeepsAtMost256AndExtendsTheLast) {
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  DayTotal day;
  day.hours = std::vector<HourTotal>(2);
  std::vector<Span> first, second;
  // One second of use and one of pause: the gaps keep the spans from joining.
  for (int i = 0; i < 200; ++i) first.push_back({t0.Add(seconds(2 * i)), t0.Add(seconds(2 * i + 1))});
  for (int i = 0; i < 100; ++i) second.push_back({t0.Add(hours(1) + seconds(2 * i)), t0.Add(hours(1) + seconds(2 * i + 1))});
  day.hours.edit()[0].used = first;
  day.hours.edit()[1].used = second;
  std::vector<wire::Interval> got = usageIntervals(day);
  ASSERT_EQ(got.size(), 256U);
  // The first hour gives 200 intervals, so the 256th is index 55 of the second hour and starts 110
  // s into it.
  EXPECT_EQ(got.back().start, "2026-03-10T11:01:50Z");  // the 256th; the 257th and later dropped

  // A span that touches the last kept interval still extends it when the list is full.
  day.hours.edit()[1].used->at(55).end = (*day.hours)[1].used->at(56).start;
  got = usageIntervals(day);
  ASSERT_EQ(got.size(), 256U);
  // Index 55 now ends at 112 s, where index 56 begins, so the last interval runs on to 113 s.
  // Index 57 starts at 114 s, does not touch, and is dropped.
  EXPECT_EQ(got.back().end, "2026-03-10T11:01:53Z");
}

// Records 30 charged minutes, ten uncharged remote ones directly after, and ten more at 13:00,
// then reads the row at 12:30.
TEST(UsageRowTest, RowOfADate) {
  const calendar::Zone zone = ZoneOf("UTC");
  Capsule record = Enrolled();
  Observation free = Used(At("2026-03-10T10:30:00Z"), At("2026-03-10T10:40:00Z"));
  // Uncharged and remote at once, so the same ten minutes must show in both totals of the row.
  free.uncharged = true;
  free.remote = true;
  ASSERT_TRUE(Observe(record.accounting, &zone, Used(At("2026-03-10T10:00:00Z"), At("2026-03-10T10:30:00Z"))).ok());
  ASSERT_TRUE(Observe(record.accounting, &zone, free).ok());
  ASSERT_TRUE(Observe(record.accounting, &zone, Used(At("2026-03-10T13:00:00Z"), At("2026-03-10T13:10:00Z"))).ok());

  wire::UsageDay row = usageRow(record, "2026-03-10", At("2026-03-10T12:30:00Z"));
  EXPECT_EQ(row.account_id, kAccount);
  EXPECT_EQ(row.assignment_id, kAssignment);
  EXPECT_EQ(row.identity_revision, 3);
  EXPECT_EQ(row.local_date, "2026-03-10");
  // 30, 10 and 10 minutes make 3,000,000 ms; uncharged time is part of the reported total.
  EXPECT_EQ(row.reported_ms, 3'000'000);
  EXPECT_EQ(row.covered_ms, 3'000'000);
  EXPECT_EQ(row.uncharged_ms, 600'000);
  EXPECT_EQ(row.remote_ms, 600'000);
  EXPECT_EQ(row.quality, "partial");
  // Hours begun before now, and a later one that already holds time.
  std::vector<int64_t> ordinals;
  for (const wire::Hour& h : row.hours) ordinals.push_back(h.hour_ordinal);
  // Hours 0 to 12 have begun by 12:30. Hour 13 starts after that but holds ten minutes already;
  // hour 14 does neither and is left out.
  EXPECT_EQ(ordinals, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(row.hours[10].quality, "partial");
  EXPECT_EQ(row.hours[10].uncharged_ms, 600'000);
  EXPECT_EQ(row.hours[0].quality, "unknown");
  // The first two stretches touch at 10:30 but differ in being charged, so they stay apart.
  ASSERT_EQ(row.intervals.size(), 3U);
  EXPECT_TRUE(row.intervals[1].uncharged);
  // The row must also pass the wire contract, not just hold the expected values.
  EXPECT_TRUE(wire::Encode("UsageDay", row).ok());

  // A date observed before an assignment transfer keeps the identities of that time.
  record.accounting_attribution =
      Table<accountingAttribution>{{"2026-03-10", accountingAttribution{kAccount, kMember, kOtherAssignment, 2}}};
  row = usageRow(record, "2026-03-10", At("2026-03-10T12:30:00Z"));
  EXPECT_EQ(row.assignment_id, kOtherAssignment);
  EXPECT_EQ(row.identity_revision, 2);
}

// The newest coverage ends at 10:30, so a report made at 10:00 is dated 10:30 and one made at
// 11:00 keeps its own time.
TEST(ReportSampleTest, LaterOfNowAndCoverage) {
  const calendar::Zone zone = ZoneOf("UTC");
  Capsule record = Enrolled();
  ASSERT_TRUE(Observe(record.accounting, &zone, Used(At("2026-03-10T10:00:00Z"), At("2026-03-10T10:30:00Z"))).ok());
  // Coverage on an older day, recorded last, must not pull the result back.
  ASSERT_TRUE(Observe(record.accounting, &zone, Used(At("2026-03-09T10:00:00Z"), At("2026-03-09T10:30:00Z"))).ok());
  EXPECT_TRUE(reportSample(record, At("2026-03-10T10:00:00Z")).Equal(At("2026-03-10T10:30:00Z")));
  EXPECT_TRUE(reportSample(record, At("2026-03-10T11:00:00Z")).Equal(At("2026-03-10T11:00:00Z")));
}

// ---- Queueing usage.

// A record with unaccepted use on each of the days from 2026-03-02 on.
Capsule WithDays(int days) {
  Capsule record = Enrolled();
  const calendar::Zone zone = ZoneOf("UTC");
  for (int i = 0; i < days; ++i) {
    // Steps of 24 hours give one date after another, because a UTC day has no clock change.
    const base::Time t = At("2026-03-02T10:00:00Z").Add(hours(24 * i));
    EXPECT_TRUE(Observe(record.accounting, &zone, Used(t, t.Add(minutes(1)))).ok());
  }
  return record;
}

// Keeps the order of the rows, so comparing the result checks the order as well as the choice.
std::vector<std::string> DatesOf(const wire::UsageBatch& batch) {
  std::vector<std::string> dates;
  for (const wire::UsageDay& d : batch.days) dates.push_back(d.local_date);
  return dates;
}

// Each case queues into an empty queue at noon on 2026-03-10, so the single batch shows exactly
// which days were chosen.
TEST(QueueUsageTest, ChoosesTheDays) {
  struct Case {
    const char* name;
    int days;
    std::function<void(Capsule&)> edit;
    std::vector<std::string> want;
  };
  // Nine days from 03-02 fill the eight places oldest first, and 03-10 waits. With eight measured
  // days there is no place left for the overflow row of 03-10; with two, both overflow dates are
  // added behind them.
  const Case cases[] = {
      {"nine unaccepted days give the eight oldest", 9, {},
       {"2026-03-02", "2026-03-03", "2026-03-04", "2026-03-05", "2026-03-06", "2026-03-07", "2026-03-08",
        "2026-03-09"}},
      {"accepted days before the cutoff are left out", 9,
       [](Capsule& c) {
         // Makes age the one thing that decides, since an unaccepted day is sent however old it
         // is.
         for (auto& [date, day] : c.accounting.days.edit()) day.accepted = true;
       },
       // now is 2026-03-10 12:00: the cutoff is 2026-03-03.
       {"2026-03-03", "2026-03-04", "2026-03-05", "2026-03-06", "2026-03-07", "2026-03-08", "2026-03-09",
        "2026-03-10"}},
      {"a compacted day counts but gives no row", 3, [](Capsule& c) { c.accounting.days.edit().at("2026-03-02").hours.reset(); },
       {"2026-03-03", "2026-03-04"}},
      // The overflow span touches 03-09 and 03-10; 03-09 already has a measured row.
      {"overflow rows fill up to eight", 8,
       [](Capsule& c) {
         c.overflow = Span{At("2026-03-09T23:00:00Z"), At("2026-03-10T01:00:00Z")};
       },
       {"2026-03-02", "2026-03-03", "2026-03-04", "2026-03-05", "2026-03-06", "2026-03-07", "2026-03-08",
        "2026-03-09"}},
      {"overflow row after measured ones", 2,
       [](Capsule& c) {
         c.overflow = Span{At("2026-03-09T23:00:00Z"), At("2026-03-10T01:00:00Z")};
       },
       {"2026-03-02", "2026-03-03", "2026-03-09", "2026-03-10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule record = WithDays(c.days);
    if (c.edit) c.edit(record);
    testing::MemoryRepository repo(record);
    ASSERT_TRUE(QueueUsage(kCtx, repo, At("2026-03-10T12:00:00Z")).ok());
    const Capsule after = repo.Snapshot();
    ASSERT_TRUE(after.usage_batches && after.usage_batches->size() == 1U);
    const wire::UsageBatch& batch = after.usage_batches->front();
    EXPECT_EQ(DatesOf(batch), c.want);
    EXPECT_EQ(batch.sample_at, "2026-03-10T12:00:00Z");
    EXPECT_FALSE(batch.resolution_ms.has_value());
    for (const wire::UsageDay& d : batch.days) {
      // Zero reported time marks an overflow row here, because each measured day has a minute of
      // use.
      if (d.reported_ms == 0) {
        EXPECT_EQ(d.quality, "unknown");
        EXPECT_EQ(d.hours.size(), 24U);
        EXPECT_TRUE(d.intervals.empty());
      }
    }
  }
}

// Follows one queue through five calls: refreshed while unsent, then extended once the batch is in
// flight, then extended again behind a settlement, and left alone when the pending body cannot be
// read.
TEST(QueueUsageTest, RefreshesTheLastUnsentBatch) {
  const calendar::Zone zone = ZoneOf("UTC");
  Capsule record = WithDays(2);
  testing::MemoryRepository repo(record);
  ASSERT_TRUE(QueueUsage(kCtx, repo, At("2026-03-10T12:00:00Z")).ok());
  // More use on a queued day and on a new one: the unsent batch is replaced, merged.
  ASSERT_TRUE(repo.Commit(kCtx, [&](Capsule& c) {
    // A second minute on a date already queued, so the refreshed row must show 120,000 ms and not
    // a second row.
    EXPECT_TRUE(Observe(c.accounting, &zone, Used(At("2026-03-03T11:00:00Z"), At("2026-03-03T11:01:00Z"))).ok());
    return Observe(c.accounting, &zone, Used(At("2026-03-10T11:00:00Z"), At("2026-03-10T11:01:00Z")));
  }).ok());
  ASSERT_TRUE(QueueUsage(kCtx, repo, At("2026-03-10T12:01:00Z")).ok());
  Capsule after = repo.Snapshot();
  ASSERT_EQ(after.usage_batches->size(), 1U);
  // None of the days is accepted yet, so the new batch holds all three dates and replaces the old
  // rows.
  EXPECT_EQ(DatesOf(after.usage_batches->back()), (std::vector<std::string>{"2026-03-02", "2026-03-03", "2026-03-10"}));
  EXPECT_EQ(after.usage_batches->back().days[1].reported_ms, 120'000);
  EXPECT_EQ(after.usage_batches->back().sample_at, "2026-03-10T12:01:00Z");

  // Once the batch is in flight (the pending request carries one batch), the next one is new.
  const std::string body = wire::testkit::ReadTestdata("sync_request_full.json");
  ASSERT_TRUE(repo.Commit(kCtx, [&](Capsule& c) {
    c.pending.emplace();
    // The queue holds one batch and the request carries one, so no queued batch is left that may
    // be changed.
    c.pending.edit().body.assign(body.begin(), body.end());
    return base::Error();
  }).ok());
  ASSERT_TRUE(QueueUsage(kCtx, repo, At("2026-03-10T12:02:00Z")).ok());
  after = repo.Snapshot();
  ASSERT_EQ(after.usage_batches->size(), 2U);

  // A batch with a settlement is never refreshed.
  ASSERT_TRUE(repo.Commit(kCtx, [&](Capsule& c) {
    c.lease_grants = std::vector<wire::Credit>{Grant(kLease, "2026-03-10", 600'000, "2026-03-10T13:00:00Z")};
    return closeLeaseState(c, kLease, "2026-03-10", At("2026-03-10T12:03:00Z"));
  }).ok());
  ASSERT_TRUE(QueueUsage(kCtx, repo, At("2026-03-10T12:04:00Z")).ok());
  after = repo.Snapshot();
  // The order is the batch in flight, the one behind it, the settlement, and the new one that
  // could not be merged into the settlement.
  ASSERT_EQ(after.usage_batches->size(), 4U);
  EXPECT_EQ(after.usage_batches->at(2).settlements.size(), 1U);

  // A pending body that does not decode queues nothing.
  ASSERT_TRUE(repo.Commit(kCtx, [&](Capsule& c) {
    c.pending.edit().body = {'{', '}'};
    return base::Error();
  }).ok());
  EXPECT_FALSE(QueueUsage(kCtx, repo, At("2026-03-10T12:05:00Z")).ok());
  EXPECT_EQ(repo.Snapshot().usage_batches->size(), 4U);
}

// Makes the old and the new batch differ by one day at each end, so that their union has nine
// dates.
TEST(QueueUsageTest, MergeBeyondEightDaysAppends) {
  Capsule record = WithDays(9);
  // Accepts 03-02 to 03-05. Of these just 03-02 lies before the cutoff of 03-03, which leaves
  // eight days for the first batch.
  for (auto& [date, day] : record.accounting.days.edit()) day.accepted = date < "2026-03-06";
  testing::MemoryRepository repo(record);
  ASSERT_TRUE(QueueUsage(kCtx, repo, At("2026-03-10T12:00:00Z")).ok());  // 03-03 .. 03-10
  ASSERT_TRUE(repo.Commit(kCtx, [](Capsule& c) {
    // Unaccepted again, 03-02 is chosen first and pushes 03-10 out of the second batch.
    c.accounting.days.edit().at("2026-03-02").accepted = false;
    return base::Error();
  }).ok());
  ASSERT_TRUE(QueueUsage(kCtx, repo, At("2026-03-10T12:00:00Z")).ok());  // 03-02 .. 03-09 + 03-10 = nine
  EXPECT_EQ(repo.Snapshot().usage_batches->size(), 2U);
}

// Queueing reports the missing policy as an error, even though there is use to send.
TEST(QueueUsageTest, NeedsAPolicy) {
  Capsule record = WithDays(1);
  record.desired_state.reset();
  testing::MemoryRepository repo(record);
  EXPECT_TRUE(failure::Is(QueueUsage(kCtx, repo, At("2026-03-10T12:00:00Z")), failure::Code("policy_unavailable")));
}

// ---- Settling leases.

TEST(CloseLeaseTest, SettlesOnce) {
  struct Case {
    const char* name;
    std::function<void(Capsule&)> edit;
    int64_t want_spent_ms;
  };
  // Recorded use adds the charged 100,000 ms to the untrusted 50,000.999999 ms, whose fraction is
  // cut off: 150,000. A history entry alone is proof that nothing was used, so that lease settles
  // at 0 and not at its whole grant.
  const Case cases[] = {
      {"no recorded use settles the whole grant", {}, 600'000},
      {"recorded use", [](Capsule& c) {
         c.lease_spent = Table<int64_t>{{kLease, 100'000}};
         c.untrusted_lease_use[kLease] = nanoseconds(50'000'999'999);
       },
       150'000},
      {"known to the controller but unused",
       [](Capsule& c) { c.lease_history = Table<LeaseRetention>{{kLease, LeaseRetention{}}}; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule record = Enrolled();
    record.lease_grants = std::vector<wire::Credit>{Grant(kLease, "2026-03-10", 600'000, "2026-03-10T13:00:00Z")};
    if (c.edit) c.edit(record);
    testing::MemoryRepository repo(record);
    const base::Time now = At("2026-03-10T12:00:00Z");
    ASSERT_TRUE(CloseLease(kCtx, repo, kLease, now).ok());
    // The second close comes a second later. It must succeed and add nothing, and the batch keeps
    // the first closing time.
    ASSERT_TRUE(CloseLease(kCtx, repo, kLease, now.Add(seconds(1))).ok());
    const Capsule after = repo.Snapshot();
    ASSERT_EQ(after.usage_batches->size(), 1U);
    const wire::UsageBatch& batch = after.usage_batches->front();
    ASSERT_EQ(batch.settlements.size(), 1U);
    EXPECT_EQ(batch.settlements[0].lease_id, kLease);
    EXPECT_EQ(batch.settlements[0].closed_at, "2026-03-10T12:00:00Z");
    EXPECT_EQ(batch.settlements[0].spent_ms, c.want_spent_ms);
    // The settlement travels with a row for the grant's date, although no use was recorded on it.
    EXPECT_EQ(DatesOf(batch), std::vector<std::string>{"2026-03-10"});
    EXPECT_TRUE(after.lease_closed->at(kLease));
    // A closed lease is no longer the active one.
    EXPECT_FALSE(activeLease(after, "2026-03-10").has_value());
  }
}

// Covers both ways a close can fail, and checks that the lease can still be settled later.
TEST(CloseLeaseTest, RefusesUnknownLeasesAndBadBatches) {
  Capsule record = Enrolled();
  record.lease_grants = std::vector<wire::Credit>{Grant(kLease, "2026-03-10", 600'000, "2026-03-10T13:00:00Z")};
  Capsule no_policy = record;
  // The lease is listed, but without a policy it counts as unknown.
  no_policy.desired_state.reset();
  Capsule overspent = record;
  overspent.lease_spent = Table<int64_t>{{kLease, 900'001}};  // beyond what a settlement may carry
  struct Case {
    const char* name;
    Capsule record;
    const char* lease;
    bool unknown;
  };
  const Case cases[] = {
      {"not listed", record, kLease2, true},
      {"no policy", no_policy, kLease, true},
      {"settlement out of range", overspent, kLease, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryRepository repo(c.record);
    base::Error err = CloseLease(kCtx, repo, c.lease, At("2026-03-10T12:00:00Z"));
    ASSERT_FALSE(err.ok());
    // The out-of-range settlement must fail with another error, so that the two causes stay apart.
    EXPECT_EQ(base::Is(err, ErrUnknownLease()), c.unknown) << err.Message();
    const Capsule after = repo.Snapshot();
    // Neither table may even be created: the batch is checked before the first change.
    EXPECT_FALSE(after.usage_batches.has_value());
    EXPECT_FALSE(after.lease_closed.has_value());
  }
}

// ---- Protection-use windows.

TEST(MarkProtectionUseTest, KeepsTheWindows) {
  const base::Time now = At("2026-03-10T10:00:00Z");
  const base::Time trusted = now.Add(minutes(10));  // trusted time runs ten minutes ahead
  // Given on trusted time: 10:40 there is 10:30 on the local clock, which is why the windows below
  // end 30 minutes after now.
  const base::Time pause_end = trusted.Add(minutes(30));
  // Builds a window around now with the ten-minute offset that the call itself computes, so old
  // and new windows can be compared whole.
  auto w = [&](nanoseconds from, nanoseconds to) {
    return protectionUseWindow{now.Add(from), now.Add(to), minutes(10)};
  };
  struct Case {
    const char* name;
    std::vector<protectionUseWindow> windows;
    base::Time trusted;
    std::optional<base::Time> pause_end;
    std::vector<protectionUseWindow> want;
  };
  // Without a pause the open window is cut at now, not removed, since its past part still applies
  // to samples. The window that ended exactly 60 minutes ago stays, because dropping needs more
  // than an hour.
  const Case cases[] = {
      {"opens up to the local deadline", {}, trusted, pause_end, {w(minutes(0), minutes(30))}},
      {"no trusted time opens nothing", {}, base::Time(), pause_end, {}},
      {"no pause opens nothing", {}, trusted, std::nullopt, {}},
      {"extends the open window", {w(-minutes(5), minutes(1))}, trusted, pause_end, {w(-minutes(5), minutes(30))}},
      {"cuts the open window back when protection is on", {w(-minutes(5), minutes(20))}, trusted, std::nullopt,
       {w(-minutes(5), minutes(0))}},
      {"an ended window stays; a new one opens", {w(-minutes(20), -minutes(10))}, trusted, pause_end,
       {w(-minutes(20), -minutes(10)), w(minutes(0), minutes(30))}},
      {"windows ended over an hour ago are dropped",
       {w(-hours(3), -hours(2)), w(-minutes(61), -minutes(60)), w(-minutes(20), -minutes(10))}, trusted, std::nullopt,
       {w(-minutes(61), -minutes(60)), w(-minutes(20), -minutes(10))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionClock clock;
    clock.protection_usage = c.windows;
    markProtectionUse(clock, now, c.trusted, c.pause_end);
    // Compares the stored offsets too, not just the ends.
    EXPECT_EQ(clock.protection_usage, c.want);
  }
}

// ---- Quiescing an assignment.

TEST(QuiesceAssignmentTest, QueuesSettlesAndCloses) {
  // One day of use gives the first step something to queue.
  Capsule record = WithDays(1);
  record.assignment_transition = wire::AssignmentTransition{kTransition, "2026-03-10T12:00:00Z", {}, {}, "pending"};
  record.lease_grants = std::vector<wire::Credit>{Grant(kLease, "2026-03-10", 600'000, "2026-03-10T13:00:00Z"),
                                                  Grant(kLease2, "2026-03-10", 600'000, "2026-03-10T13:00:00Z")};
  // Already closed, so a single settlement is expected although two leases are listed.
  record.lease_closed = Table<bool>{{kLease2, true}};
  testing::MemoryRepository repo(record);
  int unlisted_calls = 0;
  base::Error unlisted_error;
  CloseUnlistedLeaseSpending close_unlisted = [&](Capsule&, const base::Time& now) {
    ++unlisted_calls;
    EXPECT_TRUE(now.Equal(At("2026-03-10T12:00:00Z")));
    // The lambda holds unlisted_error by reference, so the test switches the step between failing
    // and working without building a new callback.
    return unlisted_error;
  };

  // Before the transfer takes effect nothing happens.
  ASSERT_TRUE(QuiesceAssignment(kCtx, repo, At("2026-03-10T11:59:59Z"), close_unlisted).ok());
  EXPECT_FALSE(repo.Snapshot().usage_batches.has_value());

  // A failing last step leaves the assignment unquiesced; the queued usage and settlement stay.
  unlisted_error = base::New("lease ledger failed");
  EXPECT_TRUE(base::Is(QuiesceAssignment(kCtx, repo, At("2026-03-10T12:00:00Z"), close_unlisted), unlisted_error));
  Capsule after = repo.Snapshot();
  EXPECT_FALSE(after.assignment_quiesced);
  ASSERT_EQ(after.usage_batches->size(), 2U);  // the usage batch and the settlement of kLease
  EXPECT_TRUE(after.usage_batches->at(0).settlements.empty());
  ASSERT_EQ(after.usage_batches->at(1).settlements.size(), 1U);
  EXPECT_EQ(after.usage_batches->at(1).settlements[0].lease_id, kLease);

  // The next tick repeats the remaining steps: usage is queued again only while unquiesced.
  unlisted_error = base::Error();
  ASSERT_TRUE(QuiesceAssignment(kCtx, repo, At("2026-03-10T12:00:00Z"), close_unlisted).ok());
  after = repo.Snapshot();
  EXPECT_TRUE(after.assignment_quiesced);
  // The usage batch is appended because the last one carries a settlement. kLease was closed in
  // the failed round and is not settled a second time.
  EXPECT_EQ(after.usage_batches->size(), 3U);
  ASSERT_TRUE(QuiesceAssignment(kCtx, repo, At("2026-03-10T12:00:00Z"), close_unlisted).ok());
  EXPECT_EQ(repo.Snapshot().usage_batches->size(), 3U);
  // One call from the failed round, one from the successful round and one after quiescing; the
  // call before the transfer made none.
  EXPECT_EQ(unlisted_calls, 3);
}

// An empty callback has to be refused up front, before usage is queued or a lease settled.
TEST(QuiesceAssignmentTest, RefusedWithoutTheUnlistedLeaseClose) {
  Capsule record = WithDays(1);
  record.assignment_transition = wire::AssignmentTransition{kTransition, "2026-03-10T12:00:00Z", {}, {}, "pending"};
  record.lease_grants = std::vector<wire::Credit>{Grant(kLease, "2026-03-10", 600'000, "2026-03-10T13:00:00Z")};
  testing::MemoryRepository repo(record);
  // The encoded record is kept whole, so that a change in a single field would show.
  const std::string before = *EncodeCapsule(repo.Snapshot());
  base::Error err = QuiesceAssignment(kCtx, repo, At("2026-03-10T12:00:00Z"), CloseUnlistedLeaseSpending());
  EXPECT_TRUE(base::Is(err, ErrQuiesceWithoutLeaseClose())) << err.Message();
  EXPECT_EQ(*EncodeCapsule(repo.Snapshot()), before) << "nothing queued, settled or marked";
}

TEST(QuiesceAssignmentTest, RechecksTheTransitionInTheLastCommit) {
  Capsule record = WithDays(1);
  record.assignment_transition = wire::AssignmentTransition{kTransition, "2026-03-10T12:00:00Z", {}, {}, "pending"};
  // Holds no leases, so the commits counted below come from the steps around them.
  testing::MemoryRepository repo(record);
  // The transfer is replaced while the first steps run (the controller's answer arrived).
  CloseUnlistedLeaseSpending close_unlisted = [](Capsule&, const base::Time&) { return base::Error(); };
  int commits = 0;
  // Counts the commits passing through and changes the record just before the second one, as
  // another writer could.
  class Racing final : public Repository {
   public:
    Racing(testing::MemoryRepository& inner, int& commits) : inner_(inner), commits_(commits) {}
    base::Error Commit(const base::Context& ctx, const Change& change) override {
      // The extra commit goes straight to the inner repository and is not counted itself.
      if (++commits_ == 2) {
        EXPECT_TRUE(inner_.Commit(ctx, [](Capsule& c) {
          // A new id makes it a different transfer, although the status and instant are the same.
          c.assignment_transition->id = "01890a5d-ac96-774b-bcce-b302099a80b2";
          return base::Error();
        }).ok());
      }
      return inner_.Commit(ctx, change);
    }
    Capsule Snapshot() const override { return inner_.Snapshot(); }

   private:
    testing::MemoryRepository& inner_;
    // Both references point at locals declared before this object, so they outlive it.
    int& commits_;
  } racing(repo, commits);
  ASSERT_TRUE(QuiesceAssignment(kCtx, racing, At("2026-03-10T12:00:00Z"), close_unlisted).ok());
  // The call succeeds, but the replaced transfer must not leave the assignment marked as quiesced.
  EXPECT_FALSE(repo.Snapshot().assignment_quiesced);
}

// ---- Overflow.

TEST(OverflowTest, RecordOverflowWidens) {
  // Three spans are recorded into one. The second stretches the end and takes in the gap between,
  // and the third lies inside and changes nothing, which leaves 10:00 to 10:06.
  testing::MemoryRepository repo(Enrolled());
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  ASSERT_TRUE(RecordOverflow(kCtx, repo, t0, t0.Add(seconds(1))).ok());
  ASSERT_TRUE(RecordOverflow(kCtx, repo, t0.Add(minutes(5)), t0.Add(minutes(6))).ok());
  ASSERT_TRUE(RecordOverflow(kCtx, repo, t0.Add(minutes(1)), t0.Add(minutes(2))).ok());
  EXPECT_EQ(repo.Snapshot().overflow, (Span{t0, t0.Add(minutes(6))}));
}

TEST(OverflowTest, OverflowDays) {
  // A zone away from UTC shows that dates are cut at local midnight; 23:00 to 01:00 in Berlin
  // would be a single date in UTC.
  const calendar::Zone zone = ZoneOf("Europe/Berlin");
  const base::Time now = At("2026-03-11T12:00:00+01:00");
  auto measured = [](const std::string& date) {
    // One reported millisecond marks the row as measured, so the checks below can tell it from the
    // zero rows of the overflow.
    wire::UsageDay d;
    d.local_date = date;
    d.reported_ms = 1;
    return d;
  };
  struct Case {
    const char* name;
    std::optional<Span> overflow;
    std::vector<wire::UsageDay> batch;
    std::vector<std::string> want;
  };
  std::vector<wire::UsageDay> eight;
  // Eight rows fill a batch, and their dates differ from those of the overflow.
  for (int i = 0; i < 8; ++i) eight.push_back(measured("2026-03-0" + std::to_string(i + 1)));
  // With now on 03-11, 03-04 is the oldest date that still gets a row. A span ending at midnight
  // does not touch the day that begins there. A measured row keeps its place, and overflow adds
  // only the dates missing beside it.
  const Case cases[] = {
      {"none", std::nullopt, {}, {}},
      {"23:00 to 01:00 touches two dates", Span{At("2026-03-09T23:00:00+01:00"), At("2026-03-10T01:00:00+01:00")}, {},
       {"2026-03-09", "2026-03-10"}},
      {"ends at the day's start", Span{At("2026-03-09T23:00:00+01:00"), At("2026-03-10T00:00:00+01:00")}, {},
       {"2026-03-09"}},
      {"wholly eight days back", Span{At("2026-03-03T10:00:00+01:00"), At("2026-03-03T11:00:00+01:00")}, {}, {}},
      {"seven days back", Span{At("2026-03-04T10:00:00+01:00"), At("2026-03-04T11:00:00+01:00")}, {}, {"2026-03-04"}},
      {"measured row kept", Span{At("2026-03-09T23:00:00+01:00"), At("2026-03-10T01:00:00+01:00")},
       {measured("2026-03-10")}, {"2026-03-10", "2026-03-09"}},
      {"batch full", Span{At("2026-03-09T23:00:00+01:00"), At("2026-03-10T01:00:00+01:00")}, eight,
       {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04", "2026-03-05", "2026-03-06", "2026-03-07",
        "2026-03-08"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule record = Enrolled("Europe/Berlin");
    record.overflow = c.overflow;
    wire::UsageBatch batch;
    batch.days = c.batch;
    overflowDays(record, batch, now, zone);
    EXPECT_EQ(DatesOf(batch), c.want);
    for (const wire::UsageDay& d : batch.days) {
      if (d.reported_ms != 0) continue;
      EXPECT_EQ(d.quality, "unknown");
      EXPECT_EQ(d.account_id, kAccount);
      // Neither date has a clock change in Berlin, so a full day has 24 hours, numbered from 0 to
      // 23.
      EXPECT_EQ(d.hours.size(), 24U);
      EXPECT_EQ(d.hours.back().hour_ordinal, 23);
    }
  }
}

TEST(OverflowTest, MergeUsageDays) {
  // The reported value doubles as a label, so the merged order can be read as a list of numbers.
  auto row = [](const std::string& date, const char* assignment, int64_t reported) {
    wire::UsageDay d;
    d.local_date = date;
    d.account_id = kAccount;
    d.assignment_id = assignment;
    d.reported_ms = reported;
    return d;
  };
  // The new rows, 4 and 5, come first, followed by the old rows they do not replace. Row 2 gives
  // way to 4, which has the same date and assignment, while 3 stays because its assignment
  // differs.
  const std::vector<wire::UsageDay> merged =
      mergeUsageDays({row("2026-03-09", kAssignment, 1), row("2026-03-10", kAssignment, 2),
                      row("2026-03-10", kOtherAssignment, 3)},
                     {row("2026-03-10", kAssignment, 4), row("2026-03-11", kAssignment, 5)});
  std::vector<int64_t> order;
  for (const wire::UsageDay& d : merged) order.push_back(d.reported_ms);
  EXPECT_EQ(order, (std::vector<int64_t>{4, 5, 1, 3}));
}

// ---- The lease view.

TEST(ActiveLeaseTest, PicksTheLeaseOfTheDate) {
  struct Case {
    const char* name;
    std::vector<wire::Credit> grants;
    std::optional<wire::Credit> renewing;
    std::vector<std::string> closed;
    std::optional<std::string> want_id;
    bool want_closed;
  };
  // late and late_low expire together and differ in id, which makes a tie; early loses to either
  // by an hour.
  const wire::Credit early = Grant(kLease, "2026-03-10", 600'000, "2026-03-10T12:00:00Z");
  const wire::Credit late = Grant(kLease2, "2026-03-10", 300'000, "2026-03-10T13:00:00Z");
  const wire::Credit late_low = Grant(kLease, "2026-03-10", 300'000, "2026-03-10T13:00:00Z");
  const wire::Credit other_day = Grant(kLease2, "2026-03-11", 300'000, "2026-03-11T13:00:00Z");
  // The listed order puts the winner first, so taking the last grant would fail. A renewing grant
  // is used when nothing is open, even if it is closed, and just for its own date.
  const Case cases[] = {
      {"none", {}, std::nullopt, {}, std::nullopt, false},
      {"latest expiry wins", {late, early}, std::nullopt, {}, kLease2, false},
      {"equal expiry: greater id", {late, late_low}, std::nullopt, {}, kLease2, false},
      {"closed grants skipped", {late, early}, std::nullopt, {kLease2}, kLease, false},
      {"other dates skipped", {other_day}, std::nullopt, {}, std::nullopt, false},
      {"renewing grant when nothing open", {early}, early, {kLease}, kLease, true},
      {"renewing grant of another date", {}, other_day, {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule record = Enrolled();
    if (!c.grants.empty()) record.lease_grants = c.grants;
    record.renewing = c.renewing;
    if (!c.closed.empty()) {
      record.lease_closed.emplace();
      for (const std::string& id : c.closed) record.lease_closed.edit()[id] = true;
    }
    // Set for kLease alone. The untrusted 2,999,999 ns count as two whole milliseconds, which
    // gives 1,002, while kLease2 must stay at 0.
    record.lease_spent = Table<int64_t>{{kLease, 1'000}};
    record.untrusted_lease_use[kLease] = nanoseconds(2'999'999);
    const std::optional<Lease> lease = activeLease(record, "2026-03-10");
    ASSERT_EQ(lease.has_value(), c.want_id.has_value());
    // The expected absence was checked by the line above, and there is no lease to look into.
    if (!lease) continue;
    EXPECT_EQ(lease->id, *c.want_id);
    EXPECT_EQ(lease->closed, c.want_closed);
    EXPECT_EQ(lease->spent_ms, lease->id == kLease ? 1'002 : 0);
  }
  Capsule no_policy = Enrolled();
  no_policy.desired_state.reset();
  no_policy.lease_grants = std::vector<wire::Credit>{early};
  // A matching open grant is not enough: without a policy there is no active lease.
  EXPECT_FALSE(activeLease(no_policy, "2026-03-10").has_value());
}

// Both methods depend on the smaller of the unspent grant and the time to expiry.
TEST(ActiveLeaseTest, AvailableAndRenew) {
  const base::Time expires = At("2026-03-10T12:00:00Z");
  struct Case {
    const char* name;
    int64_t granted_ms, spent_ms;
    base::Time now;
    bool closed;
    nanoseconds available;
    bool renew;
  };
  // Renewal starts below 300 s left, so exactly 300 s does not ask for it and one millisecond less
  // does. An overspent lease has zero left, not a negative amount, and renews. A closed lease
  // still shows its 100 s but does not renew, nor does an expired one.
  const Case cases[] = {
      {"grant left", 900'000, 0, expires.Add(-hours(1)), false, minutes(15), false},
      {"expiry first", 900'000, 0, expires.Add(-minutes(2)), false, minutes(2), true},
      {"exactly 300 s", 900'000, 600'000, expires.Add(-hours(1)), false, seconds(300), false},
      {"1 ms under 300 s", 900'000, 600'001, expires.Add(-hours(1)), false, seconds(300) - milliseconds(1), true},
      {"overspent", 900'000, 950'000, expires.Add(-hours(1)), false, nanoseconds(0), true},
      {"expired", 900'000, 0, expires, false, nanoseconds(0), false},
      {"closed", 900'000, 800'000, expires.Add(-hours(1)), true, seconds(100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lease lease{kLease, c.granted_ms, c.spent_ms, expires, c.closed};
    EXPECT_EQ(lease.Available(c.now), c.available);
    EXPECT_EQ(lease.Renew(c.now), c.renew);
  }
}

}  // namespace
}  // namespace tavmin::core
