/*
 * Checks which differences between two records count as mere clock progress. The builders make one
 * fixed record in the middle of a day, and the main test applies one change at a time to a fresh
 * copy of it and compares the verdict of the overload that takes whole records. The later tests
 * cover first values, records that do not encode, and coverageFrom called on its own. The figures
 * in the builders are chosen to sit inside a 10-second step, so changing them may move a case
 * across a boundary.
 */
#include "core/engine/progress.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavmin::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Text that does not parse records a test failure and yields the zero time, so a builder can still
// finish instead of dereferencing a failed result.
base::Time At(std::string_view rfc3339) {
  base::Result<base::Time> t = base::Time::Parse(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : base::Time();
}

// Ordinal 9 starts at 09:00 and the others are shifted from it by whole hours, so ordinal 10
// starts at 10:00. The date stays 2026-11-20 whatever day the hour is put into.
HourTotal Hour(int ordinal, int64_t reported_ms, int64_t covered_ms, std::string quality) {
  HourTotal h;
  h.hour_ordinal = ordinal;
  h.starts_at = At("2026-11-20T09:00:00+01:00").Add(std::chrono::hours(ordinal - 9));
  h.ends_at = h.starts_at.Add(std::chrono::hours(1));
  h.reported_ms = reported_ms;
  h.covered_ms = covered_ms;
  h.quality = std::move(quality);
  // With zero milliseconds the spans stay absent rather than becoming an empty list or a span of
  // no length.
  if (covered_ms > 0) h.covered = std::vector<Span>{{h.starts_at, h.starts_at.Add(milliseconds(covered_ms))}};
  if (reported_ms > 0) h.used = std::vector<Span>{{h.starts_at, h.starts_at.Add(milliseconds(reported_ms))}};
  return h;
}

// The day's totals are the sums of its hours (60,000 + 0 reported, 120,000 + 0 covered); a change
// to an hour that should look real has to raise both.
DayTotal Day(const std::string& date, bool accepted) {
  DayTotal d;
  d.date = date;
  d.accepted = accepted;
  d.hours = std::vector<HourTotal>{Hour(9, 60'000, 120'000, "partial"), Hour(10, 0, 0, "unknown")};
  d.reported_ms = 60'000;
  d.covered_ms = 120'000;
  return d;
}

// A record in the middle of a day: one unaccepted day of use, a notice on screen, a running
// no-credit clock.
Capsule Base() {
  Capsule c;
  c.origin = "https://controller.example.invalid";
  c.session.policy_time = At("2026-11-20T09:30:00+01:00");
  // 12 s lies in the step from 10 s up to, but not including, 20 s, which leaves room for changes
  // in both directions.
  c.session.no_credit = seconds(12);
  c.session.no_credit_date = "2026-11-20";
  c.session.notice.key = "warning:5";
  // 31 s lies in the step from 30 s up to 40 s.
  c.session.notice.present = seconds(31);
  c.native_verified_at = At("2026-11-20T09:29:00+01:00");
  c.last_event = At("2026-11-20T08:29:00Z");
  c.accounting.days = DayTable{{"2026-11-19", Day("2026-11-19", true)}, {"2026-11-20", Day("2026-11-20", false)}};
  return c;
}

// Writes go through edit() because a copied record may still share its day table with the record
// it was copied from, and that one must keep its old values.
DayTotal& Today(Capsule& c) { return c.accounting.days.edit().at("2026-11-20"); }
DayTotal& Yesterday(Capsule& c) { return c.accounting.days.edit().at("2026-11-19"); }

// Coverage of the 10:00 hour grew while the user was away.
void AddCoverage(DayTotal& day) {
  // Index 1 is the 10:00 hour, which starts without coverage, so the hour goes from 0 to 30,000
  // and the day from 120,000 to 150,000.
  HourTotal& h = day.hours.edit()[1];
  h.covered_ms += 30'000;
  h.covered = std::vector<Span>{{h.starts_at, h.starts_at.Add(seconds(30))}};
  h.quality = "partial";
  day.covered_ms += 30'000;
}

TEST(ProgressOnlyTest, ClockProgressVersusSignificantChange) {
  struct Case {
    const char* name;
    std::function<void(Capsule&)> change;
    bool progress_only;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Capsule&) {}, true},
      {"decision instant alone", [](Capsule& c) { c.session.policy_time = c.session.policy_time.Add(seconds(1)); },
       true},
      {"decision instant backwards", [](Capsule& c) { c.session.policy_time = base::Time(); }, true},
      {"no credit 12 s to 19 s", [](Capsule& c) { c.session.no_credit = seconds(19); }, true},
      {"no credit 12 s to 19.999 s", [](Capsule& c) { c.session.no_credit = milliseconds(19'999); }, true},
      {"no credit into the next step",
       [](Capsule& c) {
         // 12 s is in step 1 and 20 s in step 2, so the new value is kept and the encodings
         // differ.
         c.session.no_credit = seconds(20);
       },
       false},
      {"no credit back within the step", [](Capsule& c) { c.session.no_credit = seconds(11); }, false},
      {"no credit on a new date",
       [](Capsule& c) {
         // 13 s alone would be taken back to 12 s; the date is not normalised, and it makes the
         // change significant.
         c.session.no_credit = seconds(13);
         c.session.no_credit_date = "2026-11-21";
       },
       false},
      {"notice presence within its step", [](Capsule& c) { c.session.notice.present = seconds(39); }, true},
      {"notice presence into the next step", [](Capsule& c) { c.session.notice.present = seconds(40); }, false},
      {"another notice",
       [](Capsule& c) {
         // 32 s shares a step with 31 s, but presence is taken back only while the key stays the
         // same.
         c.session.notice.key = "warning:1";
         c.session.notice.present = seconds(32);
       },
       false},
      {"later verification", [](Capsule& c) { c.native_verified_at = c.native_verified_at.Add(seconds(60)); },
       true},
      {"verification cleared", [](Capsule& c) { c.native_verified_at = base::Time(); }, false},
      {"later event", [](Capsule& c) { c.last_event = c.last_event.Add(seconds(5)); }, true},
      {"earlier event", [](Capsule& c) { c.last_event = c.last_event.Add(-seconds(5)); }, false},
      {"coverage grew on an open day", [](Capsule& c) { AddCoverage(Today(c)); }, true},
      {"coverage grew and every clock moved",
       [](Capsule& c) {
         AddCoverage(Today(c));
         c.session.policy_time = c.session.policy_time.Add(seconds(9));
         c.session.no_credit = seconds(19);
         c.session.notice.present = seconds(38);
         c.last_event = c.last_event.Add(seconds(9));
         c.native_verified_at = c.native_verified_at.Add(seconds(9));
       },
       true},
      {"use grew", [](Capsule& c) {
         HourTotal& h = Today(c).hours.edit()[0];
         h.reported_ms += 1'000;
         Today(c).reported_ms += 1'000;
       },
       false},
      {"used span grew alone",
       [](Capsule& c) {
         // No counter moves here, so only the encoded span can show the difference.
         Span& span = (*Today(c).hours.edit()[0].used)[0];
         span.end = span.end.Add(seconds(1));
       },
       false},
      {"accepted day touched",
       [](Capsule& c) {
         // Coverage is taken back on accepted days too, which leaves the cleared flag as the
         // significant change.
         AddCoverage(Yesterday(c));
         Yesterday(c).accepted = false;
       },
       false},
      {"day accepted", [](Capsule& c) { Today(c).accepted = true; }, false},
      {"new day",
       [](Capsule& c) { c.accounting.days.edit().emplace("2026-11-21", Day("2026-11-21", false)); }, false},
      {"new hour", [](Capsule& c) { Today(c).hours.edit().push_back(Hour(11, 0, 0, "unknown")); }, false},
      {"day replaced by another date",
       [](Capsule& c) {
         // The table still has two days, so the size check passes and the lookup of the new date
         // is what stops the merge.
         DayTotal d = Day("2026-11-21", false);
         c.accounting.days.edit().erase("2026-11-19");
         c.accounting.days.edit().emplace("2026-11-21", d);
       },
       false},
      {"anything else", [](Capsule& c) { c.retry_at = At("2026-11-20T08:31:00Z"); }, false},
  };
  const Capsule previous = Base();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Capsule next = previous;
    tc.change(next);
    EXPECT_EQ(ProgressOnly(previous, next), tc.progress_only);
  }
}

// A first value has no earlier one to be taken back to, so normalising leaves it in place and the
// encodings differ.
TEST(ProgressOnlyTest, FirstVerificationAndFirstDayAreSignificant) {
  Capsule previous = Base();
  previous.native_verified_at = base::Time();
  Capsule next = previous;
  next.native_verified_at = At("2026-11-20T09:31:00+01:00");
  EXPECT_FALSE(ProgressOnly(previous, next));

  previous = Base();
  previous.accounting.days.reset();
  next = previous;
  next.accounting.days = DayTable{{"2026-11-20", Day("2026-11-20", false)}};
  EXPECT_FALSE(ProgressOnly(previous, next));
}

TEST(ProgressOnlyTest, UnencodableRecordIsSignificant) {
  Capsule previous = Base();
  Capsule next = previous;
  next.native_evidence.text = "{";
  EXPECT_FALSE(ProgressOnly(previous, next));
  // Even a record compared with itself is significant when it cannot be encoded.
  EXPECT_FALSE(ProgressOnly(next, next));
}

TEST(CoverageFromTest, TakesOnlyCoverageAndOnlyWhenTheTablesLineUp) {
  DayTable previous{{"2026-11-20", Day("2026-11-20", false)}};
  DayTable next = previous;
  AddCoverage(next.at("2026-11-20"));
  // Use and coverage change together, to show that only the coverage is taken back.
  next.at("2026-11-20").hours.edit()[0].reported_ms = 99;

  DayTable merged = coverageFrom(previous, next);
  const HourTotal& covered = (*merged.at("2026-11-20").hours)[1];
  EXPECT_EQ(covered.covered_ms, 0);
  EXPECT_FALSE(covered.covered.has_value());
  EXPECT_EQ(covered.quality, "unknown");
  EXPECT_EQ(merged.at("2026-11-20").covered_ms, 120'000);
  EXPECT_EQ((*merged.at("2026-11-20").hours)[0].reported_ms, 99);  // use stays as next has it

  // Tables that do not line up come back unchanged.
  DayTable other_date{{"2026-11-21", next.at("2026-11-20")}};
  EXPECT_EQ(coverageFrom(previous, other_date), other_date);
  DayTable more_hours = next;
  more_hours.at("2026-11-20").hours.edit().push_back(Hour(11, 0, 5, "partial"));
  EXPECT_EQ(coverageFrom(previous, more_hours), more_hours);
  DayTable retained = next;
  // Absent hours count as zero buckets, against two in previous.
  retained.at("2026-11-20").hours.reset();
  EXPECT_EQ(coverageFrom(previous, retained), retained);
  EXPECT_EQ(coverageFrom(previous, DayTable{}), DayTable{});
}

}  // namespace
}  // namespace tavmin::core
