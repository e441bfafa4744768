/*
 * Checks the accounting on fixed instants, largely through tables of cases in which SCOPED_TRACE
 * names the one that failed. Small builders parse instants, load time zones and make samples that
 * count as use unless a case changes a flag or the last input. The span and bucket functions are
 * called directly, Observe is judged by the days and buckets it leaves in an Accountant, and
 * chargedAt is run on a day that Observe has built. Expected values are written out in
 * milliseconds and do not come from the code under test.
 */
#include "core/engine/accounting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "failure/failure.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Text that does not parse fails the test and yields a zero Time, so the error result is never
// dereferenced. EXPECT is used because ASSERT can only stand in a function that returns void.
base::Time At(std::string_view rfc3339) {
  base::Result<base::Time> t = base::Time::Parse(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : base::Time();
}

// Like At, reports a failed load by name and goes on with a default Zone.
calendar::Zone ZoneOf(const std::string& name) {
  auto zone = calendar::LoadSystemZone(name);
  EXPECT_TRUE(zone.ok()) << name;
  return zone.ok() ? *zone : calendar::Zone();
}

// A sample of active use: the managed user, in front, unlocked, awake, with input at last_input.
Observation Active(base::Time start, base::Time end, base::Time last_input) {
  Observation o;
  o.start = start;
  o.end = end;
  o.last_input = last_input;
  // remote and uncharged are left at their defaults; the cases that need them switch them on
  // afterwards.
  o.selected = o.foreground = o.unlocked = o.awake = o.known = true;
  return o;
}

// Use throughout: input at the end keeps the whole sample in use.
Observation Used(base::Time start, base::Time end) { return Active(start, end, end); }

// Gives a default DayTotal for a date that is absent, which is static so that the returned
// reference stays valid. A reference into the table should be taken after the last Observe of a
// test, since a further sample can change the table.
const DayTotal& DayOf(const Accountant& a, const std::string& date) {
  static const DayTotal kMissing;
  if (!a.days) return kMissing;
  auto it = a.days->find(date);
  return it == a.days->end() ? kMissing : it->second;
}

// Compares the outer bounds as formatted text, so the offset on each side of a clock change is
// checked as well as the instant. The half-hour shift back makes a day of 24.5 hours: 24 whole
// buckets, then one from 23:30 to midnight. The shift forward makes 23.5 hours, so the 24th bucket
// also starts at 23:30.
TEST(HoursTest, BucketsFollowTheLocalDay) {
  struct Case {
    const char* name;
    const char* zone;
    const char* at;  // any instant of the day
    size_t buckets;
    const char* first_start;
    const char* last_start;
    const char* last_end;
  };
  const Case cases[] = {
      {"ordinary day", "Europe/Berlin", "2026-03-10T12:00:00+01:00", 24, "2026-03-10T00:00:00+01:00",
       "2026-03-10T23:00:00+01:00", "2026-03-11T00:00:00+01:00"},
      {"clocks go forward", "Europe/Berlin", "2026-03-29T12:00:00+02:00", 23, "2026-03-29T00:00:00+01:00",
       "2026-03-29T23:00:00+02:00", "2026-03-30T00:00:00+02:00"},
      {"clocks go back", "Europe/Berlin", "2026-10-25T12:00:00+01:00", 25, "2026-10-25T00:00:00+02:00",
       "2026-10-25T23:00:00+01:00", "2026-10-26T00:00:00+01:00"},
      // Half-hour shifts: the last bucket is half an hour long.
      {"half hour back", "Australia/Lord_Howe", "2026-04-05T12:00:00+10:30", 25, "2026-04-05T00:00:00+11:00",
       "2026-04-05T23:30:00+10:30", "2026-04-06T00:00:00+10:30"},
      {"half hour forward", "Australia/Lord_Howe", "2026-10-04T12:00:00+11:00", 24, "2026-10-04T00:00:00+10:30",
       "2026-10-04T23:30:00+11:00", "2026-10-05T00:00:00+11:00"},
      // Midnight falls in the gap: the day starts when the clocks have gone forward.
      {"midnight skipped", "America/Santiago", "2026-09-06T12:00:00-03:00", 23, "2026-09-06T01:00:00-03:00",
       "2026-09-06T23:00:00-03:00", "2026-09-07T00:00:00-03:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<HourTotal> buckets = Hours(At(c.at), ZoneOf(c.zone));
    // A wrong count ends the test here, before front() and back() could read an empty list.
    ASSERT_EQ(buckets.size(), c.buckets);
    EXPECT_EQ(buckets.front().starts_at.Format(), c.first_start);
    EXPECT_EQ(buckets.back().starts_at.Format(), c.last_start);
    EXPECT_EQ(buckets.back().ends_at.Format(), c.last_end);
    for (size_t i = 0; i < buckets.size(); ++i) {
      EXPECT_EQ(buckets[i].hour_ordinal, static_cast<int64_t>(i));
      EXPECT_EQ(buckets[i].quality, "unknown");
      // Has to hold before the next line dereferences both. A new bucket carries used and covered
      // as empty lists, while remote and uncharged stay unset until something is recorded in them.
      ASSERT_TRUE(buckets[i].used && buckets[i].covered);
      EXPECT_TRUE(buckets[i].used->empty() && buckets[i].covered->empty());
      EXPECT_FALSE(buckets[i].remote || buckets[i].uncharged);
      if (i > 0) {
        // Each bucket starts where the one before it ends; with the outer bounds checked above,
        // the day is covered without a gap or an overlap.
        EXPECT_TRUE(buckets[i].starts_at.Equal(buckets[i - 1].ends_at));
      }
    }
  }
}

// Checks the list as well as the returned duration, because a missed merge can leave the total
// right: [0, 10) and [10, 20) kept apart also add up to 20,000 ms.
TEST(UnionTest, MergesOverlappingAndTouchingSpans) {
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  auto s = [&](int from_s, int to_s) { return Span{t0.Add(seconds(from_s)), t0.Add(seconds(to_s))}; };
  struct Case {
    const char* name;
    std::vector<Span> list;
    Span added;
    std::vector<Span> want;
    int64_t want_ms;
  };
  const Case cases[] = {
      {"into empty", {}, s(0, 10), {s(0, 10)}, 10'000},
      {"empty span", {s(0, 10)}, s(5, 5), {s(0, 10)}, 10'000},
      {"after the end", {s(0, 10)}, s(20, 30), {s(0, 10), s(20, 30)}, 20'000},
      {"before the start", {s(20, 30)}, s(0, 10), {s(0, 10), s(20, 30)}, 20'000},
      {"touching merges", {s(0, 10)}, s(10, 20), {s(0, 20)}, 20'000},
      {"touching from before", {s(10, 20)}, s(0, 10), {s(0, 20)}, 20'000},
      {"repeat counts once", {s(0, 10)}, s(0, 10), {s(0, 10)}, 10'000},
      {"inside", {s(0, 30)}, s(10, 20), {s(0, 30)}, 30'000},
      {"bridges a gap", {s(0, 10), s(20, 30), s(40, 50)}, s(5, 45), {s(0, 50)}, 50'000},
      {"fills a gap exactly", {s(0, 10), s(20, 30)}, s(10, 20), {s(0, 30)}, 30'000},
      {"between", {s(0, 10), s(40, 50)}, s(20, 30), {s(0, 10), s(20, 30), s(40, 50)}, 30'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const and unionSpan changes its argument, so it works on a copy.
    std::vector<Span> list = c.list;
    EXPECT_EQ(unionSpan(list, c.added), c.want_ms);
    EXPECT_EQ(list, c.want);
  }
}

TEST(UnionTest, DurationTruncatesTheSumNotEachSpan) {
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  // Two spans of 0.6 ms are 1.2 ms together: one whole millisecond, where truncating each span
  // would give none.
  std::vector<Span> spans{{t0, t0.Add(nanoseconds(600'000))},
                          {t0.Add(milliseconds(5)), t0.Add(milliseconds(5) + nanoseconds(600'000))}};
  EXPECT_EQ(duration(spans), 1);
}

TEST(ObserveTest, RefusesBadIntervals) {
  const calendar::Zone zone = ZoneOf("Europe/Berlin");
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  struct Case {
    const char* name;
    const calendar::Zone* zone;
    base::Time start, end;
    bool ok;
  };
  // The first two cases hold the length limit from both sides: one hour is accepted and one
  // nanosecond more is refused.
  const Case cases[] = {
      {"exactly one hour", &zone, t0, t0.Add(hours(1)), true},
      {"one hour and 1 ns", &zone, t0, t0.Add(hours(1) + nanoseconds(1)), false},
      {"no zone", nullptr, t0, t0.Add(minutes(1)), false},
      {"zero start", &zone, base::Time(), t0, false},
      {"end at start", &zone, t0, t0, false},
      {"end before start", &zone, t0, t0.Add(-seconds(1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Accountant a;
    base::Error err = Observe(a, c.zone, Used(c.start, c.end));
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << err.Message();
      // 10:00Z is 11:00 in Berlin on this date, so the accepted hour lies within 10 March and
      // covers all of its 3,600,000 ms.
      EXPECT_EQ(DayOf(a, "2026-03-10").covered_ms, 3'600'000);
    } else {
      EXPECT_TRUE(failure::Is(err, failure::Code("invalid_observation_interval"))) << err.Message();
      // A refused sample must not create a day. An unset table and an empty one both pass.
      EXPECT_FALSE(a.days && !a.days->empty());
    }
  }
}

TEST(ObserveTest, CoverageAndUseOfOneSample) {
  const calendar::Zone zone = ZoneOf("Europe/Berlin");
  const base::Time t0 = At("2026-03-10T10:00:00+01:00");
  const base::Time t10 = t0.Add(minutes(10));
  // Takes the sample by value and returns the edited copy, so a case can differ from active use in
  // a single flag.
  auto with = [](Observation o, auto edit) {
    edit(o);
    return o;
  };
  struct Case {
    const char* name;
    Observation sample;
    int64_t covered_ms, reported_ms, remote_ms;
    bool recorded;
  };
  // The five minutes of grace explain the numbers: input at +2 min gives use up to +7 min, or
  // 420,000 ms, while input at -6 min gives an end at -1 min, before the sample starts, and so no
  // use. Coverage is 600,000 ms either way, because it does not depend on input or on the activity
  // flags.
  const Case cases[] = {
      // Use stops five minutes after the last input.
      {"input at +2 min", Active(t0, t10, t0.Add(minutes(2))), 600'000, 420'000, 0, true},
      {"input at the end", Active(t0, t10, t10), 600'000, 600'000, 0, true},
      {"locked", with(Active(t0, t10, t0.Add(minutes(2))), [](Observation& o) { o.unlocked = false; }), 600'000, 0,
       0, true},
      {"asleep", with(Active(t0, t10, t10), [](Observation& o) { o.awake = false; }), 600'000, 0, 0, true},
      {"another login", with(Active(t0, t10, t10), [](Observation& o) { o.selected = false; }), 600'000, 0, 0, true},
      {"in the background", with(Active(t0, t10, t10), [](Observation& o) { o.foreground = false; }), 600'000, 0, 0,
       true},
      {"no input known", Active(t0, t10, base::Time()), 600'000, 0, 0, true},
      {"input long before", Active(t0, t10, t0.Add(-minutes(6))), 600'000, 0, 0, true},
      {"remote", with(Active(t0, t10, t10), [](Observation& o) { o.remote = true; }), 600'000, 600'000, 600'000,
       true},
      {"unknown coverage", with(Active(t0, t10, t10), [](Observation& o) { o.known = false; }), 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Accountant a;
    ASSERT_TRUE(Observe(a, &zone, c.sample).ok());
    // Holds for the unknown sample too: the table is set but has no day in it.
    ASSERT_TRUE(a.days.has_value());
    if (!c.recorded) {
      EXPECT_TRUE(a.days->empty());
      continue;
    }
    const DayTotal& day = DayOf(a, "2026-03-10");
    EXPECT_EQ(day.covered_ms, c.covered_ms);
    EXPECT_EQ(day.reported_ms, c.reported_ms);
    EXPECT_EQ(day.remote_ms, c.remote_ms);
    // This day has no clock change, so the index equals the local hour and the ten minutes from
    // 10:00 all fall into bucket 10.
    const HourTotal& bucket = (*day.hours)[10];
    EXPECT_EQ(bucket.covered_ms, c.covered_ms);
    EXPECT_EQ(bucket.reported_ms, c.reported_ms);
    EXPECT_EQ(bucket.quality, "partial");
    // The remote list is created only when remote use is recorded, so it stays unset in the other
    // cases.
    EXPECT_EQ(bucket.remote.has_value(), c.remote_ms > 0);
    // The neighbouring bucket got no coverage and keeps the quality it was built with.
    EXPECT_EQ((*day.hours)[9].quality, "unknown");
  }
}

TEST(ObserveTest, SampleAcrossMidnightSplitsBetweenDays) {
  const calendar::Zone zone = ZoneOf("Europe/Berlin");
  Accountant a;
  const base::Time before = At("2026-03-10T23:50:00+01:00");
  ASSERT_TRUE(Observe(a, &zone, Used(before, before.Add(minutes(5)))).ok());
  // Sets the mark by hand so that the check below can show that further use on the day clears it.
  a.days.edit()["2026-03-10"].accepted = true;
  ASSERT_TRUE(Observe(a, &zone, Used(At("2026-03-10T23:55:00+01:00"), At("2026-03-11T00:07:00+01:00"))).ok());

  const DayTotal& first = DayOf(a, "2026-03-10");
  const DayTotal& second = DayOf(a, "2026-03-11");
  // Five minutes from each sample fall before midnight, which makes 600,000 ms; the remaining
  // seven minutes of the second sample, 420,000 ms, go to a day that is created on the way.
  EXPECT_EQ(first.covered_ms, 600'000);
  EXPECT_EQ(first.reported_ms, 600'000);
  EXPECT_EQ(second.covered_ms, 420'000);
  EXPECT_EQ(second.reported_ms, 420'000);
  EXPECT_FALSE(first.accepted);
  EXPECT_FALSE(second.accepted);
  EXPECT_EQ(second.date, "2026-03-11");
  EXPECT_EQ((*second.hours)[0].covered_ms, 420'000);
}

// A record's copies share its days until one of them changes: a sample writes only the hours of
// the days it touches, and every other copy keeps what it had.
TEST(ObserveTest, WritesOnlyTheDaysItTouchesAndNoOtherCopy) {
  const calendar::Zone zone = ZoneOf("Europe/Berlin");
  Accountant a;
  // The cases below share this one Accountant and build on each other's results. Their samples
  // avoid time that is already used, so reported_ms of a touched day has to grow each time.
  ASSERT_TRUE(Observe(a, &zone, Used(At("2026-03-09T10:00:00+01:00"), At("2026-03-09T10:05:00+01:00"))).ok());
  ASSERT_TRUE(Observe(a, &zone, Used(At("2026-03-10T10:00:00+01:00"), At("2026-03-10T10:05:00+01:00"))).ok());

  struct Case {
    const char* name;
    const char* start;
    const char* end;
    std::vector<std::string> touched;
  } cases[] = {
      {"within one day", "2026-03-10T10:05:00+01:00", "2026-03-10T10:06:00+01:00", {"2026-03-10"}},
      {"across midnight", "2026-03-10T23:59:00+01:00", "2026-03-11T00:01:00+01:00", {"2026-03-10", "2026-03-11"}},
      {"an earlier day", "2026-03-09T11:00:00+01:00", "2026-03-09T11:00:01+01:00", {"2026-03-09"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Accountant copy = a;
    const DayTable before = *copy.days;
    // Copying the table alone would not do: its days may share their hours with copy, so a wrong
    // write in place would change both sides of the comparison. These plain vectors are
    // independent.
    std::map<std::string, std::vector<HourTotal>> hours_before;
    for (const auto& [date, day] : before) hours_before[date] = *day.hours;

    ASSERT_TRUE(Observe(a, &zone, Used(At(c.start), At(c.end))).ok());
    for (const auto& [date, day] : *copy.days) {
      EXPECT_EQ(day, before.at(date)) << date;
      EXPECT_EQ(*day.hours, hours_before.at(date)) << date;
    }
    for (const auto& [date, day] : *a.days) {
      const bool touched = std::find(c.touched.begin(), c.touched.end(), date) != c.touched.end();
      auto old = copy.days->find(date);
      // A day that copy lacks was created by this sample, so it has to be on the touched list, and
      // there is no old state to compare it with.
      if (old == copy.days->end()) {
        EXPECT_TRUE(touched) << date;
        continue;
      }
      // Checks sharing in both directions: an untouched day must still use the very same hours as
      // the copy, and a touched one must have been given its own.
      EXPECT_EQ(day.hours.SharesWith(old->second.hours), !touched) << date;
      EXPECT_EQ(day.reported_ms > old->second.reported_ms, touched) << date;
    }
  }
}

TEST(ObserveTest, OverlappingSamplesCountOnce) {
  const calendar::Zone zone = ZoneOf("UTC");
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> samples;  // seconds from t0
    int64_t want_ms;
  };
  // The last case crosses 11:00, which is 3,600 s after t0. The 10:00 bucket gets 10 s from the
  // first sample; the next one gets 10 s and then 20 s that contain them, so 30,000 ms in all
  // instead of 40,000.
  const Case cases[] = {
      {"same minute twice", {{0, 60}, {0, 60}}, 60'000},
      {"half overlap", {{0, 60}, {30, 90}}, 90'000},
      {"contained", {{0, 120}, {30, 60}}, 120'000},
      {"adjacent", {{0, 60}, {60, 120}}, 120'000},
      {"across a bucket edge twice", {{3590, 3610}, {3600, 3620}}, 30'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Accountant a;
    for (auto [from, to] : c.samples) ASSERT_TRUE(Observe(a, &zone, Used(t0.Add(seconds(from)), t0.Add(seconds(to)))).ok());
    const DayTotal& day = DayOf(a, "2026-03-10");
    EXPECT_EQ(day.covered_ms, c.want_ms);
    // Equal to coverage because Used keeps each sample in use up to its end.
    EXPECT_EQ(day.reported_ms, c.want_ms);
  }
}

TEST(ObserveTest, BucketQuality) {
  const calendar::Zone zone = ZoneOf("UTC");
  const base::Time hour = At("2026-03-10T10:00:00Z");
  struct Case {
    const char* name;
    std::vector<Span> samples;
    const char* want;
  };
  // The pieces arrive out of order, and the last one closes the gap from 20 to 40 minutes. In both
  // short cases the truncated coverage is 3,599,999 ms, one less than the bucket's length, so a
  // gap of less than a millisecond still counts as partial.
  const Case cases[] = {
      {"whole hour at once", {{hour, hour.Add(hours(1))}}, "complete"},
      {"whole hour in pieces",
       {{hour, hour.Add(minutes(20))}, {hour.Add(minutes(40)), hour.Add(hours(1))}, {hour.Add(minutes(20)), hour.Add(minutes(40))}},
       "complete"},
      {"one millisecond short", {{hour.Add(milliseconds(1)), hour.Add(hours(1))}}, "partial"},
      {"999,999 ns short", {{hour.Add(nanoseconds(999'999)), hour.Add(hours(1))}}, "partial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Accountant a;
    for (const Span& s : c.samples) ASSERT_TRUE(Observe(a, &zone, Used(s.start, s.end)).ok());
    const DayTotal& day = DayOf(a, "2026-03-10");
    EXPECT_EQ((*day.hours)[10].quality, std::string(c.want));
    EXPECT_EQ((*day.hours)[11].quality, "unknown");
  }
}

TEST(ObserveTest, UnchargedUseOnlyCountsFreshTime) {
  const calendar::Zone zone = ZoneOf("UTC");
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  auto uncharged = [](Observation o) {
    o.uncharged = true;
    return o;
  };
  struct Case {
    const char* name;
    std::vector<Observation> samples;
    int64_t reported_ms, uncharged_ms;
  };
  // The order of samples decides. Charged use followed by the same time uncharged leaves 0
  // uncharged, while the reverse order leaves all 600,000 ms uncharged. In the partly used case,
  // the two minutes from +2 to +4 stay charged and the other eight, 480,000 ms, do not.
  const Case cases[] = {
      {"fresh time", {uncharged(Used(t0, t0.Add(minutes(10))))}, 600'000, 600'000},
      {"already used", {Used(t0, t0.Add(minutes(10))), uncharged(Used(t0, t0.Add(minutes(10))))}, 600'000, 0},
      {"partly used",
       {Used(t0.Add(minutes(2)), t0.Add(minutes(4))), uncharged(Used(t0, t0.Add(minutes(10))))},
       600'000,
       480'000},
      {"used later stays uncharged",
       {uncharged(Used(t0, t0.Add(minutes(10)))), Used(t0, t0.Add(minutes(10)))},
       600'000,
       600'000},
      {"covered but idle", {uncharged(Active(t0, t0.Add(minutes(10)), base::Time()))}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Accountant a;
    for (const Observation& o : c.samples) ASSERT_TRUE(Observe(a, &zone, o).ok());
    const DayTotal& day = DayOf(a, "2026-03-10");
    EXPECT_EQ(day.reported_ms, c.reported_ms);
    EXPECT_EQ(day.uncharged_ms, c.uncharged_ms);
    // When nothing fresh was found the list stays unset instead of being stored empty.
    EXPECT_EQ((*day.hours)[10].uncharged.has_value(), c.uncharged_ms > 0);
  }
}

TEST(ObserveTest, UnchargedRoundingNeverReportsMoreThanUsed) {
  const calendar::Zone zone = ZoneOf("UTC");
  const base::Time t0 = At("2026-03-10T10:00:00Z");
  Accountant a;
  // 0.6 ms charged then 0.6 ms uncharged: 1.2 ms used, reported as whole charged plus whole
  // uncharged milliseconds, and remote never above that.
  Observation first = Used(t0, t0.Add(nanoseconds(600'000)));
  first.remote = true;
  // Starts exactly where the first sample ends, so the used and remote lists each merge into one
  // span of 1.2 ms, while the uncharged list holds only the second 0.6 ms.
  Observation second = Used(t0.Add(nanoseconds(600'000)), t0.Add(nanoseconds(1'200'000)));
  second.uncharged = second.remote = true;
  ASSERT_TRUE(Observe(a, &zone, first).ok());
  ASSERT_TRUE(Observe(a, &zone, second).ok());
  const HourTotal& bucket = (*DayOf(a, "2026-03-10").hours)[10];
  // Both shares of 0.6 ms truncate to 0, so their sum is 0. The remote span alone would give 1 ms
  // and is lowered to the reported value.
  EXPECT_EQ(bucket.uncharged_ms, 0);
  EXPECT_EQ(bucket.reported_ms, 0);
  EXPECT_EQ(bucket.remote_ms, 0);
}

TEST(ObserveTest, CompactedDayTakesNoMoreUse) {
  const calendar::Zone zone = ZoneOf("UTC");
  // An unset hours field and an empty list must be treated alike.
  for (bool null_hours : {true, false}) {
    SCOPED_TRACE(null_hours ? "hours null" : "hours empty");
    Accountant a;
    DayTotal compacted;
    compacted.date = "2026-03-10";
    compacted.reported_ms = 5'000;
    compacted.accepted = true;
    if (!null_hours) compacted.hours.emplace();
    // The day is put into the table directly, since Observe itself only creates days that have
    // buckets.
    a.days = DayTable{{"2026-03-10", compacted}};
    base::Error err = Observe(a, &zone, Used(At("2026-03-10T10:00:00Z"), At("2026-03-10T10:01:00Z")));
    EXPECT_TRUE(failure::Is(err, failure::Code("observation_outside_retention"))) << err.Message();
    // Compares the whole record, so it also shows that the accepted mark survives; recomputeDay
    // would have cleared it.
    EXPECT_EQ(a.days->at("2026-03-10"), compacted);
  }
}

TEST(ObserveTest, ZoneChangeWalkEnds) {
  // Days built under one policy zone keep their buckets. After a move from UTC+14 to UTC-11 the
  // new zone's local date can name a day whose buckets all end before the sample; that stretch is
  // left out and the walk goes on at the next local date.
  const calendar::Zone east = ZoneOf("Pacific/Kiritimati");
  const calendar::Zone west = ZoneOf("Pacific/Pago_Pago");
  struct Case {
    const char* name;
    const calendar::Zone* first_zone;
    const calendar::Zone* second_zone;
    Span first, second;
    std::map<std::string, int64_t> covered;
  };
  // In the first case the next Pago Pago midnight, 03-11T11:00Z, lies beyond the sample, so the
  // walk jumps to the sample's end and adds nothing. In the second it lies in the middle, and the
  // walk resumes there with ten minutes left. In the third the buckets start after the sample, so
  // every piece comes out inverted and the day is passed without a jump.
  const Case cases[] = {
      // 2026-03-10 in Kiritimati is [03-09T10:00Z, 03-10T10:00Z). At 03-10T20:00Z Pago Pago is
      // still on 2026-03-10 (09:00), whose buckets ended ten hours earlier.
      {"east to west, inside the stale day",
       &east,
       &west,
       {At("2026-03-09T12:00:00Z"), At("2026-03-09T12:10:00Z")},
       {At("2026-03-10T20:00:00Z"), At("2026-03-10T20:30:00Z")},
       {{"2026-03-10", 600'000}}},
      // Across Pago Pago's midnight (03-11T11:00Z): the stale day's part is left out, the new
      // date is built in the new zone and takes its ten minutes.
      {"east to west, across the new midnight",
       &east,
       &west,
       {At("2026-03-09T12:00:00Z"), At("2026-03-09T12:10:00Z")},
       {At("2026-03-11T10:50:00Z"), At("2026-03-11T11:10:00Z")},
       {{"2026-03-10", 600'000}, {"2026-03-11", 600'000}}},
      // 2026-03-11 in Pago Pago is [03-11T11:00Z, 03-12T11:00Z); Kiritimati reaches that date at
      // 03-10T10:00Z, before its buckets begin.
      {"west to east, before the day's buckets",
       &west,
       &east,
       {At("2026-03-11T12:00:00Z"), At("2026-03-11T12:10:00Z")},
       {At("2026-03-10T10:30:00Z"), At("2026-03-10T10:40:00Z")},
       {{"2026-03-11", 600'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Accountant a;
    // Builds the day under the first zone; without this sample the second zone would simply create
    // its own buckets.
    ASSERT_TRUE(Observe(a, c.first_zone, Used(c.first.start, c.first.end)).ok());
    ASSERT_TRUE(Observe(a, c.second_zone, Used(c.second.start, c.second.end)).ok());
    std::map<std::string, int64_t> covered;
    for (const auto& [date, day] : *a.days) covered[date] = day.covered_ms;
    // Comparing whole maps also catches a day that was created by mistake or is absent.
    EXPECT_EQ(covered, c.covered);
  }
}

TEST(ChargedAtTest, CountsChargedUseBeforeTheInstant) {
  const calendar::Zone zone = ZoneOf("UTC");
  Accountant a;
  // Continuous use from 09:00 to 11:00, ten of its minutes at 10:10 uncharged (fresh time), and
  // unbucketed lease time that never counts here.
  Observation free = Used(At("2026-03-10T10:10:00Z"), At("2026-03-10T10:20:00Z"));
  free.uncharged = true;
  // Has to come first: once the full hour is recorded, these ten minutes would no longer be fresh
  // and would stay charged.
  ASSERT_TRUE(Observe(a, &zone, free).ok());
  ASSERT_TRUE(Observe(a, &zone, Used(At("2026-03-10T09:00:00Z"), At("2026-03-10T10:00:00Z"))).ok());
  ASSERT_TRUE(Observe(a, &zone, Used(At("2026-03-10T10:00:00Z"), At("2026-03-10T11:00:00Z"))).ok());
  // Copied because DayOf returns a const reference and unbucketed_ms is set by hand. If chargedAt
  // counted it, the results would be 7,000 ms too high.
  DayTotal day = DayOf(a, "2026-03-10");
  day.unbucketed_ms = 7'000;
  struct Case {
    const char* at;
    int64_t want_ms;
  };
  // At 10:15 the full hour from 09:00 counts, plus 15 minutes less the 5 uncharged so far: 70
  // minutes, or 4,200,000 ms. From 11:00 on the total stays at 60 plus 50 minutes, 6,600,000 ms.
  // At exactly 09:00 the bucket has not begun and gives 0; at exactly 10:00 it has ended and
  // counts whole.
  const Case cases[] = {
      {"2026-03-10T08:30:00Z", 0},          {"2026-03-10T09:00:00Z", 0},
      {"2026-03-10T09:30:00Z", 1'800'000},  {"2026-03-10T10:00:00Z", 3'600'000},
      {"2026-03-10T10:15:00Z", 4'200'000},  {"2026-03-10T10:30:00Z", 4'800'000},
      {"2026-03-10T12:00:00Z", 6'600'000},  {"2026-03-11T00:00:00Z", 6'600'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(chargedAt(day, At(c.at)), c.want_ms);
  }
}

}  // namespace
}  // namespace tavmin::core
