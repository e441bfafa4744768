/*
 * Checks the verdict rules bottom up, mostly as tables of named cases: windows and ledgers first,
 * then the searches and sums that feed them, then the whole session input, and last the steps that
 * act on a verdict. Small builders make a plain policy, record and set of facts, and a test
 * changes just the parts it is about before asking for a result. Instants are fixed texts, so
 * nothing depends on the machine's clock or zone. The fast window search is also compared with the
 * slow minute-by-minute one on seeded random rules.
 */
#include "core/engine/verdict.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/engine/accounting.h"
#include "core/engine/status.h"
#include "core/engine/verdict_scan.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The largest amount the controller can send, 2^53 - 1. A single one fits easily in 64 bits; it
// takes more than 1024 of them added up to pass the int64 limit, which is what the saturation case
// further down relies on.
constexpr int64_t kMaxCounter = (int64_t{1} << 53) - 1;
constexpr char kMember[] = "01890a5d-ac96-7010-8000-000000000001";
constexpr char kOtherMember[] = "01890a5d-ac96-7010-8000-000000000002";

// Texts may carry any UTC offset, so a case can be written in local time where that reads better:
// "2026-03-02T12:00:00+01:00" is the instant 11:00 UTC.
base::Time T(std::string_view text) { return base::Time::Parse(text).value(); }
base::Time operator+(const base::Time& t, nanoseconds d) { return t.Add(d); }
base::Time operator-(const base::Time& t, nanoseconds d) { return t.Add(-d); }
calendar::Zone Z(std::string_view name) { return calendar::Location(name).value(); }

// The policy has an owner and a zone but sets no budget, block, downtime or extra credit, so by
// itself it yields "no_limit". The member id matters: usage attributed to kOtherMember must be
// told apart from it.
wire::DesiredState Policy(std::string zone = "Europe/Berlin") {
  wire::DesiredState policy;
  policy.state_id = "01890a5d-ac96-7010-8000-0000000000aa";
  policy.revision = 7;
  policy.timezone = std::move(zone);
  policy.account.member_id = kMember;
  return policy;
}

// Takes the policy by value, so later edits to the record leave the caller's policy as it was. No
// sync time and no accounting days are set: a test that needs days must call emplace() on them
// before edit(), and one that needs fresh contact must set last_sync.
Capsule Record(wire::DesiredState policy) {
  Capsule capsule;
  capsule.selected_login = "robin";
  capsule.desired_state = std::move(policy);
  return capsule;
}

// The good case: trusted clock, connection up, evidence as recent as now. Contact with the
// controller is not part of it, since that comes from last_sync in the record; a record that never
// synced can therefore still be reported stale with these facts.
SessionFacts Facts(const base::Time& now) {
  SessionFacts facts;
  facts.now = now;
  facts.local_now = now;
  facts.clock_trusted = true;
  facts.trusted = true;
  facts.connected = true;
  facts.local_evidence = now;
  facts.native_health = "healthy";
  return facts;
}

// Sets only what was reported locally. The uncharged and already synced parts keep their defaults,
// so the whole figure counts as use unless a test fills them in.
DayTotal Day(std::string date, int64_t reported_ms) {
  DayTotal day;
  day.date = std::move(date);
  day.reported_ms = reported_ms;
  return day;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failure the
// caller goes on with a default input, whose state is "unknown", so its own checks may fail as
// well; the first message is the one to read.
SessionInput MustInput(const Capsule& capsule, const SessionFacts& facts) {
  base::Result<SessionInput> input = sessionInput(capsule, facts);
  EXPECT_TRUE(input.ok()) << input.error().Message();
  return input.ok() ? *input : SessionInput{};
}

// A window is half open: its start belongs to it and its end does not. Two windows that meet at
// one instant therefore never both hold there, and a block ending exactly now is already over.
TEST(Window, HoldsFromItsStartUntilBeforeItsEnd) {
  const base::Time now = T("2026-03-02T12:00:00Z");
  struct Case {
    const char* name;
    Window window;
    bool holds;
  } cases[] = {
      {"start equals now", {"block", "a", now, now + minutes(5)}, true},
      {"end equals now", {"block", "a", now - minutes(5), now}, false},
      {"open end", {"block", "a", now - hours(100), std::nullopt}, true},
      {"not started", {"block", "a", now + seconds(1), std::nullopt}, false},
      {"1 ns before its end", {"block", "a", now - minutes(1), now + nanoseconds(1)}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.window.holds(now), c.holds) << c.name;
}

TEST(Judge, VerdictTable) {
  const base::Time now = T("2026-03-02T12:00:00Z");
  const base::Time reset = T("2026-03-02T23:00:00Z");
  // Builds a ledger under a limit with the three amounts that decide between "exhausted",
  // "no_credit" and nothing. The reset instant, 23:00 UTC, is what limit verdicts must give as
  // their end.
  auto limited = [&](std::optional<int64_t> credit, int64_t held, nanoseconds no_credit) {
    Ledger l;
    l.now = now;
    l.date = "2026-03-02";
    l.limited = true;
    l.credit_ms = credit;
    l.held_ms = held;
    l.no_credit = no_credit;
    l.reset_at = reset;
    return l;
  };
  // Two windows hold and both began at 11:00, so the name has to come from list order (d1) while
  // the end comes from the one lasting longest (b1, 15:00). The third began earliest, at 10:00,
  // and would take the name if windows that are over were not skipped.
  Ledger two_windows;
  two_windows.now = now;
  two_windows.windows = {{"downtime", "d1", now - hours(1), now + hours(1)},
                         {"block", "b1", now - hours(1), now + hours(3)},
                         {"block", "b2", now - hours(2), now - hours(1)}};  // already over
  Ledger open_second = two_windows;
  open_second.windows[1].end.reset();
  // The added block began at 07:00 and ends at 12:01. It gives the verdict its name by its early
  // start, yet the end stays 15:00: name and end are chosen separately, so they may come from
  // different windows.
  Ledger earlier_wins = two_windows;
  earlier_wins.windows.push_back({"block", "b3", now - hours(5), now + minutes(1)});
  // Credit of 0 and an hour without lease time would each give a verdict of their own. The block,
  // which starts exactly now, must win over both.
  Ledger window_over_limit = limited(0, 0, hours(1));
  window_over_limit.windows = {{"block", "b", now, std::nullopt}};
  Ledger unavailable = limited(std::nullopt, 0, seconds(300));
  unavailable.unavailable = "policy_unavailable";
  // Credit and lease time are both plentiful here, so the flag alone has to produce the verdict.
  // It stands for a lease refused on this date.
  Ledger exhausted_flag = limited(500'000, 900'000, {});
  exhausted_flag.exhausted = true;
  // Two hours without lease time is far beyond the 300 s grace, but without a limit that clock has
  // no say.
  Ledger unlimited = limited(std::nullopt, 0, hours(2));
  unlimited.limited = false;

  struct Case {
    const char* name;
    Ledger ledger;
    Verdict want;
  } cases[] = {
      {"equal starts: first in list names, latest end", two_windows,
       {"window", "downtime", "downtime/d1", now + hours(3)}},
      {"equal starts, one open: no end", open_second, {"window", "downtime", "downtime/d1", std::nullopt}},
      {"earliest start names", earlier_wins, {"window", "block", "block/b3", now + hours(3)}},
      {"a window outranks the limit", window_over_limit, {"window", "block", "block/b", std::nullopt}},
      {"credit exactly 0", limited(0, 900'000, {}), {"exhausted", "allowance", "exhausted/2026-03-02", reset}},
      {"credit below 0", limited(-5, 0, {}), {"exhausted", "allowance", "exhausted/2026-03-02", reset}},
      {"refused lease on this date", exhausted_flag, {"exhausted", "allowance", "exhausted/2026-03-02", reset}},
      {"credit left, lease in hand", limited(60'000, 120'000, hours(1)), {}},
      {"no credit for exactly 300 s", limited(60'000, 0, seconds(300)),
       {"no_credit", "lease", "no_credit/2026-03-02", reset}},
      {"1 ns less", limited(60'000, 0, seconds(300) - nanoseconds(1)), {}},
      {"lease time in hand stops it", limited(60'000, 1, hours(2)), {}},
      {"unusable policy", unavailable, {"no_credit", "policy_unavailable", "no_credit/2026-03-02", reset}},
      {"no limit", unlimited, {}},
  };
  // Verdicts are compared whole, so a wrong key or end fails as surely as a wrong kind. The key
  // names one occurrence and the stored notice is matched by it, so a change in its form would
  // restart notices already being shown.
  for (const Case& c : cases) EXPECT_EQ(Judge(c.ledger), c.want) << c.name;
}

TEST(Judge, SoonLooksOneMinuteAhead) {
  Ledger l;
  l.now = T("2026-03-02T12:00:00Z");
  l.date = "2026-03-02";
  l.limited = true;
  l.held_ms = 120'000;
  l.reset_at = T("2026-03-02T23:00:00Z");
  // Each row stands on one side of a boundary after a minute is applied. Credit of 60,000 ms drops
  // to 0 and is exhausted, while 60,001 leaves 1 ms. A no-credit clock at 240 s reaches exactly
  // 300 s, but 60,001 ms of lease time still leaves 1 ms in hand, which is enough to hold the
  // verdict off.
  struct Case {
    int64_t credit_ms;
    nanoseconds no_credit;
    int64_t held_ms;
    std::string want_kind;
  } cases[] = {
      {60'000, {}, 120'000, "exhausted"},         // nothing now, exhausted in a minute
      {60'001, {}, 120'000, ""},                  // 1 ms survives the minute
      {900'000, seconds(240), 0, "no_credit"},    // the grace runs out within the minute
      {900'000, seconds(240), 60'001, ""},        // lease time outlasts the minute
  };
  for (const Case& c : cases) {
    l.credit_ms = c.credit_ms;
    l.no_credit = c.no_credit;
    l.held_ms = c.held_ms;
    // There must be no verdict yet, since Soon returns a present verdict before it looks ahead.
    // Without this check a row could pass by way of the wrong branch.
    EXPECT_EQ(Judge(l).kind, "") << c.credit_ms;
    EXPECT_EQ(Soon(l).kind, c.want_kind) << c.credit_ms << " " << c.held_ms;
  }
  // Starts from the values the last row left behind: credit goes from 900,000 to 810,000 ms and
  // the no-credit clock from 240 to 330 s.
  const Ledger ahead = l.Ahead(seconds(90));
  EXPECT_EQ(ahead.now, l.now + seconds(90));
  EXPECT_EQ(*ahead.credit_ms, *l.credit_ms - 90'000);
  EXPECT_EQ(ahead.no_credit, l.no_credit + seconds(90));
  // Controller-sized credit and an old-day ledger never overflow.
  l.credit_ms = std::numeric_limits<int64_t>::min() + 5;
  // Taking 1,000 ms from a value 5 above the minimum would overflow, which is undefined for signed
  // integers. The result must stop at the minimum, so the ledger stays exhausted instead of
  // turning into a huge credit.
  EXPECT_EQ(*l.Ahead(seconds(1)).credit_ms, std::numeric_limits<int64_t>::min());
}

// What is available is the smaller of the unused time and the time to expiry. With 900,000 granted
// and 600,000 used exactly 300,000 ms remain, which is not yet below the threshold; one more
// millisecond used asks for renewal. An unused lease expiring in 299 s asks too. The closed and
// expired rows have just 1,000 ms unused, so only their being closed or over can explain the
// refusal to renew.
TEST(Lease, RenewalBelowFiveMinutesAvailable) {
  const base::Time now = T("2026-03-02T12:00:00Z");
  struct Case {
    const char* name;
    Lease lease;
    bool renew;
  } cases[] = {
      {"exactly 300 s available", {"l", 900'000, 600'000, now + hours(1), false}, false},
      {"1 ms less", {"l", 900'000, 600'001, now + hours(1), false}, true},
      {"expiry bounds what is available", {"l", 900'000, 0, now + seconds(299), false}, true},
      {"closed", {"l", 900'000, 899'000, now + hours(1), true}, false},
      {"expired", {"l", 900'000, 899'000, now, false}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.lease.Renew(now), c.renew) << c.name;
}

TEST(Downtime, RuleTable) {
  const calendar::Zone berlin = Z("Europe/Berlin");
  // A rule is a weekday (Monday = 0) with a start and an end minute. An end below the start runs
  // into the next day: 1320 to 420 is Monday 22:00 to Tuesday 07:00, and it belongs to Monday
  // alone, so Tuesday 22:00 is free again.
  const std::vector<wire::Downtime> monday_night = {{0, 1320, 420}};
  // The same hours on Sunday test the turn of the week, where the day after weekday 6 is weekday
  // 0.
  const std::vector<wire::Downtime> sunday_night = {{6, 1320, 420}};
  const std::vector<wire::Downtime> rest_of_tuesday = {{1, 1200, 1440}};
  // Equal start and end could be read as a full day or as nothing. The rule is nothing; a full day
  // is written 0 to 1440.
  const std::vector<wire::Downtime> empty_rule = {{0, 600, 600}};
  struct Case {
    const char* name;
    const std::vector<wire::Downtime>& rules;
    const char* at;  // CET is UTC+1 in early March
    bool holds;
  } cases[] = {
      {"Monday 22:00", monday_night, "2026-03-02T22:00:00+01:00", true},
      {"Monday 21:59:59", monday_night, "2026-03-02T21:59:59+01:00", false},
      {"Tuesday 06:59:59", monday_night, "2026-03-03T06:59:59+01:00", true},
      {"Tuesday 07:00", monday_night, "2026-03-03T07:00:00+01:00", false},
      {"Tuesday 22:00 (not its day)", monday_night, "2026-03-03T22:00:00+01:00", false},
      {"Sunday 23:30", sunday_night, "2026-03-08T23:30:00+01:00", true},
      {"Sunday rule into Monday 06:00", sunday_night, "2026-03-09T06:00:00+01:00", true},
      {"Monday 07:00 after Sunday rule", sunday_night, "2026-03-09T07:00:00+01:00", false},
      {"end 1440 closes the day", rest_of_tuesday, "2026-03-03T23:59:59+01:00", true},
      {"end 1440 stops at midnight", rest_of_tuesday, "2026-03-04T00:00:00+01:00", false},
      {"start equal to end never holds", empty_rule, "2026-03-02T10:00:00+01:00", false},
  };
  for (const Case& c : cases) EXPECT_EQ(downtime(c.rules, T(c.at), berlin), c.holds) << c.name;
}

TEST(PolicyWindows, BlocksAndDowntimeWindows) {
  const calendar::Zone berlin = Z("Europe/Berlin");
  // This is 22:10:30 UTC, the very end of the first block below. The half minute matters as well:
  // the search works on whole minutes from 22:10:00, while blocks are compared with the exact
  // instant.
  const base::Time now = T("2026-03-02T23:10:30+01:00");  // Monday
  wire::DesiredState policy = Policy();
  policy.blocks = {{"ended", "2026-03-01T00:00:00Z", "2026-03-02T22:10:30Z"},  // ends exactly now
                   {"later", "2026-03-04T00:00:00Z", std::nullopt},
                   {"running", "2026-03-01T00:00:00Z", "2026-03-05T00:00:00Z"}};
  policy.downtime = {{0, 1320, 420}};
  // The order is part of the result, because Judge settles equal starts by it: blocks in policy
  // order, then the downtime in force, then the next one. A block that has not begun is listed
  // too, so that a ledger moved ahead can run into it. Berlin's 22:00 is 21:00 UTC, and the start
  // text doubles as the instance name.
  const std::vector<Window> want = {
      {"block", "later", T("2026-03-04T00:00:00Z"), std::nullopt},
      {"block", "running", T("2026-03-01T00:00:00Z"), T("2026-03-05T00:00:00Z")},
      {"downtime", "2026-03-02T21:00:00Z", T("2026-03-02T21:00:00Z"), T("2026-03-03T06:00:00Z")},
      {"downtime", "2026-03-09T21:00:00Z", T("2026-03-09T21:00:00Z"), T("2026-03-10T06:00:00Z")},
  };
  EXPECT_EQ(policyWindows(policy, now, berlin), want);

  // Downtime all week long: no start or end within 8 days either way.
  policy.blocks.clear();
  policy.downtime.clear();
  // Each day's end at 1440 meets the next day's start at 0, so the result never changes. With no
  // start found, the window begins at the current minute and is named "open"; that fixed name
  // keeps the key steady although the reported start moves with the clock. With no end found, no
  // later window is looked for.
  for (int64_t d = 0; d < 7; ++d) policy.downtime.push_back({d, 0, 1440});
  EXPECT_EQ(policyWindows(policy, now, berlin),
            (std::vector<Window>{{"downtime", "open", T("2026-03-02T22:10:00Z"), std::nullopt}}));

  // In downtime from its first minute: its own window and next week's, 7 days on.
  policy.downtime = {{0, 1320, 1440}};
  // One minute earlier is already outside the window, so the backward search must stop at once and
  // give now itself as the start. The following occurrence is 7 days off, inside the 8-day limit,
  // and must still be found.
  EXPECT_EQ(policyWindows(policy, T("2026-03-02T21:00:00Z"), berlin),
            (std::vector<Window>{
                {"downtime", "2026-03-02T21:00:00Z", T("2026-03-02T21:00:00Z"), T("2026-03-02T23:00:00Z")},
                {"downtime", "2026-03-09T21:00:00Z", T("2026-03-09T21:00:00Z"), T("2026-03-09T23:00:00Z")}}));
  // No rules: no search at all, only the blocks.
  policy.downtime.clear();
  EXPECT_TRUE(policyWindows(policy, now, berlin).empty());
}

// The fast search against the minute-by-minute definition, over zones with summer time in both
// hemispheres, half-hour and 45-minute offsets, a half-hour summer shift and an offset with
// seconds, at instants around their clock changes and at random.
TEST(PolicyWindows, MatchesTheMinuteScan) {
  struct Place {
    const char* zone;
    std::vector<const char*> nows;
  } places[] = {
      {"Europe/Berlin", {"2026-03-29T00:59:30Z", "2026-03-29T01:00:00Z", "2026-10-25T00:30:00Z", "2026-10-22T12:00:00Z"}},
      {"America/New_York", {"2026-03-08T06:59:00Z", "2026-11-01T05:30:00Z", "2026-03-03T04:00:00Z"}},
      {"Australia/Lord_Howe", {"2026-04-04T14:45:00Z", "2026-10-03T15:10:00Z"}},
      {"Asia/Kathmandu", {"2026-06-01T18:14:59Z"}},
      {"Pacific/Chatham", {"2026-04-04T13:50:00Z", "2026-09-26T14:00:00Z"}},
      {"Africa/Monrovia", {"1971-12-31T12:00:00Z", "1972-01-06T23:59:59Z", "1972-01-07T00:44:31Z"}},
      {"America/Sao_Paulo", {"2018-11-03T02:30:00Z", "2019-02-16T03:00:00Z"}},
      {"UTC", {"2026-03-02T00:00:00.5Z"}},
  };
  // The fixed seed repeats the same cases on each run. The numbers are taken with % instead of a
  // standard distribution, whose results may differ between libraries, and the braced rule lists
  // below draw them strictly left to right.
  std::mt19937_64 rng(20261216);
  // Minutes where mistakes are likely: both ends of the day, the 07:00 and 22:00 used elsewhere,
  // and 02:00, 02:30 and 03:00, local times that clock changes skip or repeat. Half of the picks
  // come from here and half from the full range, which includes 1440.
  const int64_t interesting[] = {0, 1, 59, 60, 120, 150, 179, 180, 420, 599, 600, 1320, 1380, 1439, 1440};
  auto pick_minute = [&] {
    return rng() % 2 ? interesting[rng() % std::size(interesting)] : static_cast<int64_t>(rng() % 1441);
  };
  int compared = 0;
  for (const Place& place : places) {
    const calendar::Zone zone = Z(place.zone);
    std::vector<base::Time> nows;
    for (const char* text : place.nows) nows.push_back(T(text));
    // One extra instant per zone, at a random second of 2026, so the comparison is not limited to
    // hand-picked moments near clock changes.
    nows.push_back(T("2026-01-01T00:00:00Z") + seconds(static_cast<int64_t>(rng() % (365 * 86'400))));
    for (const base::Time& now : nows) {
      for (int round = 0; round < 6; ++round) {
        wire::DesiredState policy = Policy(place.zone);
        const size_t rules = 1 + rng() % 4;
        for (size_t r = 0; r < rules; ++r) {
          // Start and end are drawn independently, so rules that cross midnight, rules with equal
          // ends that never hold, and overlapping rules all may turn up.
          policy.downtime.push_back({static_cast<int64_t>(rng() % 7), pick_minute(), pick_minute()});
        }
        // The first round replaces the drawn rules with two whole days, Monday and a random one.
        // When they are neighbours they must join into one 48-hour window, and when both are
        // Monday the duplicate must change nothing.
        if (round == 0) policy.downtime = {{static_cast<int64_t>(rng() % 7), 0, 1440}, {0, 0, 1440}};
        // Windows are compared whole and in order, names and ends included. The message shows only
        // the first rule; with the fixed seed, running the test again brings back the rest.
        ASSERT_EQ(policyWindows(policy, now, zone), reference::policyWindows(policy, now, zone))
            << place.zone << " at " << now.Format() << " with " << policy.downtime.size() << " rules, first "
            << policy.downtime[0].weekday << "/" << policy.downtime[0].start_minute << "-"
            << policy.downtime[0].end_minute;
        ++compared;
      }
    }
  }
  // The tables give 26 instants with 6 rounds each, 156 comparisons. The floor keeps the test from
  // passing with nothing compared if the tables or loops are cut down.
  EXPECT_GT(compared, 100);
}

TEST(SessionAllowance, WeekSumsCoverMondayUpToToday) {
  const calendar::Zone berlin = Z("Europe/Berlin");
  wire::DesiredState policy = Policy();
  // Ten hours for the week and no daily budget, so the weekly candidate is the only one and must
  // also provide the basis.
  policy.weekly_ms = 10 * 3'600'000;
  Capsule capsule = Record(policy);
  capsule.accounting.days.emplace();
  // One hour on every date from the Sunday before through the next Sunday.
  for (int d = 1; d <= 15; ++d) {
    const std::string date = (d < 10 ? "2026-03-0" : "2026-03-") + std::to_string(d);
    capsule.accounting.days.edit()[date] = Day(date, 3'600'000);
  }
  struct Case {
    const char* now;
    int weekday;
    int64_t left_ms;
  } cases[] = {
      {"2026-03-02T12:00:00+01:00", 0, 9 * 3'600'000},  // Monday: that Monday only
      {"2026-03-04T12:00:00+01:00", 2, 7 * 3'600'000},
      {"2026-03-08T12:00:00+01:00", 6, 3 * 3'600'000},  // Sunday: seven local dates
  };
  // With one hour used on each date, what is left shows how many dates were summed. Wednesday
  // counts the 2nd to the 4th and leaves 7 hours; Sunday counts the 2nd to the 8th and leaves 3.
  // Counting the Sunday before, or dates still to come, would make the figure smaller.
  for (const Case& c : cases) {
    const Allowance got = sessionAllowance(capsule, policy, berlin, T(c.now), T(c.now), c.weekday);
    ASSERT_TRUE(got.left_ms) << c.now;
    EXPECT_EQ(*got.left_ms, c.left_ms) << c.now;
    // The first ten characters are the date, which differs by row; the rest must name the scope
    // and the full limit, not what is left of it.
    EXPECT_EQ(got.basis.substr(10), "/member/weekly/36000000") << c.now;
  }
}

TEST(SessionAllowance, CandidatesAndExtraTime) {
  const calendar::Zone berlin = Z("Europe/Berlin");
  const base::Time now = T("2026-03-02T12:00:00+01:00");  // Monday
  auto build = [&](int64_t member_daily, int64_t account_daily) {
    wire::DesiredState policy = Policy();
    policy.daily_ms[0] = member_daily;
    policy.account_limits.daily_ms[0] = account_daily;
    return policy;
  };
  // Three credits of ten minutes, of which one may count at noon in Berlin (11:00 UTC). The second
  // expired one second earlier and the third belongs to the next date.
  const wire::Credit today_credit{"01890a5d-ac96-7010-8000-0000000000c1", "2026-03-02", 600'000, "2026-03-02T20:00:00Z"};
  const wire::Credit expired_credit{"01890a5d-ac96-7010-8000-0000000000c2", "2026-03-02", 600'000, "2026-03-02T10:59:59Z"};
  const wire::Credit other_day{"01890a5d-ac96-7010-8000-0000000000c3", "2026-03-03", 600'000, "2026-03-03T20:00:00Z"};

  Capsule capsule = Record(build(3'600'000, 3'600'000));
  capsule.accounting.days.emplace();
  capsule.accounting.days.edit()["2026-03-02"] = Day("2026-03-02", 1'800'000);

  // 1,800,000 ms are used. Equal budgets leave 1,800,000 each and the member's is named; an
  // account budget of 3,540,000 leaves 1,740,000 and wins. A budget of 600,000 would leave
  // -1,200,000, which must be shown as 0.
  struct Case {
    const char* name;
    wire::DesiredState policy;
    base::Time credit_at;
    std::optional<int64_t> left_ms;
    std::string basis;
  } cases[] = {
      {"equal lefts: member/daily named", build(3'600'000, 3'600'000), now, 1'800'000,
       "2026-03-02/member/daily/3600000"},
      {"strictly smaller account left wins", build(3'600'000, 3'540'000), now, 1'740'000,
       "2026-03-02/account/daily/3540000"},
      {"no budgets: no limit", Policy(), now, std::nullopt, ""},
      {"used up: never below 0", build(600'000, 7'200'000), now, 0, "2026-03-02/member/daily/600000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionAllowance(capsule, c.policy, berlin, now, c.credit_at, 0), (Allowance{c.left_ms, c.basis}))
        << c.name;
  }

  // The huge account budget keeps the member's the tightest, so the result moves only with the
  // extra time: 1,800,000 left plus one valid credit of 600,000 gives 2,400,000.
  wire::DesiredState with_extra = build(3'600'000, kMaxCounter);
  with_extra.extra = {today_credit, expired_credit, other_day};
  // Extra time depends on credit_at, not on now. If that instant lies on an earlier date, today's
  // credit does not count even though it has not expired by then.
  struct ExtraCase {
    const char* name;
    base::Time credit_at;
    int64_t left_ms;
  } extra_cases[] = {
      {"trusted now: today's unexpired credit", now, 2'400'000},
      {"credit instant on an earlier date (untrusted, no sync today)", T("2026-03-01T12:00:00+01:00"), 1'800'000},
      {"no credit instant at all", base::Time(), 1'800'000},
  };
  for (const ExtraCase& c : extra_cases) {
    const Allowance got = sessionAllowance(capsule, with_extra, berlin, now, c.credit_at, 0);
    ASSERT_TRUE(got.left_ms) << c.name;
    EXPECT_EQ(*got.left_ms, c.left_ms) << c.name;
  }

  // Controller-sized amounts saturate instead of wrapping into a tiny or negative allowance.
  wire::DesiredState huge = Policy();
  huge.weekly_ms = kMaxCounter;
  // 1,100 credits of 2^53 - 1 come to about 9.9 * 10^18, past the int64 limit of about 9.2 *
  // 10^18. A plain sum would wrap to a negative number and lock the user out.
  for (int i = 0; i < 1100; ++i) {
    wire::Credit credit = today_credit;
    credit.granted_ms = kMaxCounter;
    huge.extra.push_back(credit);
  }
  const Allowance got = sessionAllowance(capsule, huge, berlin, now, now, 0);
  ASSERT_TRUE(got.left_ms);
  EXPECT_GT(*got.left_ms, kMaxCounter);
}

TEST(DayUsage, ControllerFiguresAndLocalUse) {
  Capsule base_record = Record(Policy());
  base_record.accounting.days.emplace();
  DayTotal day = Day("2026-03-02", 2'000'000);
  day.uncharged_ms = 200'000;
  day.synced_reported_ms = 1'000'000;
  base_record.accounting.days.edit()["2026-03-02"] = day;
  base_record.usage_summary.local_date = "2026-03-02";
  base_record.usage_summary.member_reported_ms = 5'000'000;
  base_record.usage_summary.member_charged_ms = 4'000'000;

  Capsule synced = base_record;
  synced.last_sync = T("2026-03-02T10:00:00Z");
  Capsule budget_day = synced;
  budget_day.usage_summary.budget_days = {{"2026-03-02", 700'000, 600'000}};
  Capsule other_member = synced;
  other_member.accounting_attribution.emplace();
  other_member.accounting_attribution.edit()["2026-03-02"] = accountingAttribution{"", kOtherMember, "", 0};

  // Local use is 2,000,000 less 200,000 uncharged, 1,800,000. When shown, the synced 1,000,000
  // also comes off, leaving 800,000 on top of the reported 5,000,000. When not shown, all
  // 1,800,000 goes on top of the charged 4,000,000, so both reach 5,800,000 by different routes.
  // The budget day takes 700,000 off local use, leaving 1,100,000, and adds 600,000 to make
  // 1,700,000.
  struct Case {
    const char* name;
    const Capsule& capsule;
    const char* date;
    bool shown;
    DayUsage want;
  } cases[] = {
      {"never synced: local use whole", base_record, "2026-03-02", false, {1'800'000, 1'800'000, 1'800'000}},
      {"shown: controller report plus unsynced local", synced, "2026-03-02", true, {5'800'000, 800'000, 800'000}},
      {"not shown: charged figure, local whole", synced, "2026-03-02", false, {5'800'000, 1'800'000, 1'800'000}},
      {"budget day reduces by the smaller figure", budget_day, "2026-03-02", false,
       {1'700'000, 1'800'000, 1'100'000}},
      {"another member's date adds nothing to ours", other_member, "2026-03-02", true, {5'000'000, 800'000, 0}},
      {"a date with no use and no summary", synced, "2026-03-01", true, {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(dayUsage(c.capsule, c.date, c.shown), c.want) << c.name;
}

TEST(SessionInput, LocalDaysOfBerlinAcrossClockChanges) {
  struct Case {
    const char* now;
    const char* date;
    const char* reset_at;
    nanoseconds length;
    const char* first_label;
  } cases[] = {
      {"2026-03-29T12:00:00+02:00", "2026-03-29", "2026-03-30T00:00:00+02:00", hours(23), "12 AM CET"},
      {"2026-10-25T12:00:00+01:00", "2026-10-25", "2026-10-26T00:00:00+01:00", hours(25), "12 AM CEST"},
      {"2026-10-25T00:30:00+02:00", "2026-10-25", "2026-10-26T00:00:00+01:00", hours(25), "12 AM CEST"},
      {"2026-03-02T23:59:59+01:00", "2026-03-02", "2026-03-03T00:00:00+01:00", hours(24), "12 AM CET"},
  };
  const calendar::Zone berlin = Z("Europe/Berlin");
  for (const Case& c : cases) {
    wire::DesiredState policy = Policy();
    // Each weekday gets a budget, so a limit applies whichever day a case falls on.
    for (auto& budget : policy.daily_ms) budget = 3'600'000;
    Capsule capsule = Record(policy);
    capsule.last_sync = T(c.now);
    capsule.accounting.days.emplace();
    DayTotal day = Day(c.date, 60'000);
    day.hours = Hours(T(c.now), berlin);
    capsule.accounting.days.edit()[c.date] = day;
    const SessionInput input = MustInput(capsule, Facts(T(c.now)));
    EXPECT_EQ(input.date, c.date);
    ASSERT_TRUE(input.reset_at);
    EXPECT_TRUE(input.reset_at->Equal(T(c.reset_at))) << input.reset_at->Format();
    // Measured from local midnight to the reset instant, which exposes any code that adds 24
    // hours: the spring day has 23 and the autumn day 25. The number of status hours must follow
    // the same length.
    EXPECT_EQ(input.reset_at->Sub(calendar::Midnight(berlin, calendar::ParseDate(c.date).value())), c.length);
    EXPECT_EQ(input.status.usage.hours.size(), static_cast<size_t>(c.length / hours(1))) << c.now;
    EXPECT_EQ(input.status.usage.hours.front().label, c.first_label) << c.now;
  }

  // Labels: the local hour on the 12-hour clock with the zone's abbreviation at that hour.
  wire::DesiredState policy = Policy();
  policy.daily_ms[6] = 3'600'000;
  Capsule capsule = Record(policy);
  capsule.accounting.days.emplace();
  DayTotal day = Day("2026-03-29", 0);
  day.hours = Hours(T("2026-03-29T12:00:00Z"), berlin);
  capsule.accounting.days.edit()["2026-03-29"] = day;
  const SessionInput input = MustInput(capsule, Facts(T("2026-03-29T12:00:00Z")));
  std::vector<std::string> labels;
  for (const wire::StatusHour& hour : input.status.usage.hours) labels.push_back(hour.label);
  // The count is asserted before indexing into the list. The hour at 2 AM does not exist on this
  // date, so index 2 is 3 AM and from there on the index is one behind the clock: index 20 is 9
  // PM.
  ASSERT_EQ(labels.size(), 23u);
  EXPECT_EQ(labels[0], "12 AM CET");
  EXPECT_EQ(labels[1], "1 AM CET");
  EXPECT_EQ(labels[2], "3 AM CEST");
  EXPECT_EQ(labels[10], "11 AM CEST");
  EXPECT_EQ(labels[11], "12 PM CEST");
  EXPECT_EQ(labels[20], "9 PM CEST");
}

// The status's hours of records judged one after another: each shows its own day's frames, in its
// own policy's zone, with its own counts.
TEST(SessionInput, StatusHoursFollowEachRecordJudged) {
  const base::Time now = T("2026-03-02T12:00:00Z");  // a Monday in both zones
  const calendar::Zone berlin = Z("Europe/Berlin");
  const calendar::Zone london = Z("Europe/London");
  // The hour frames and the policy can be given different zones. That tells apart what comes from
  // the stored day (the start instants) and what comes from the policy (the labels).
  auto record = [&](const std::string& zone, const calendar::Zone& built_in) {
    wire::DesiredState policy = Policy(zone);
    policy.daily_ms[0] = 3'600'000;
    Capsule capsule = Record(policy);
    capsule.accounting.days.emplace();
    DayTotal day = Day("2026-03-02", 0);
    day.hours = Hours(now, built_in);
    capsule.accounting.days.edit()["2026-03-02"] = day;
    return capsule;
  };
  Capsule in_berlin = record("Europe/Berlin", berlin);
  // Frames starting at Berlin's midnight, 23:00 UTC, read as 11 PM in London: the stored frames
  // are kept as they are and only the labels follow the policy.
  const Capsule berlin_day_in_london = record("Europe/London", berlin);
  const Capsule in_london = record("Europe/London", london);
  struct Case {
    const Capsule* capsule;
    const char* first_start;
    const char* first_label;
    int64_t reported_ms;
  } cases[] = {
      {&in_berlin, "2026-03-01T23:00:00Z", "12 AM CET", 0},
      {&berlin_day_in_london, "2026-03-01T23:00:00Z", "11 PM GMT", 0},
      {&in_london, "2026-03-02T00:00:00Z", "12 AM GMT", 0},
      {&in_berlin, "2026-03-01T23:00:00Z", "12 AM CET", 0},
      {&in_berlin, "2026-03-01T23:00:00Z", "12 AM CET", 42'000},
  };
  for (const Case& c : cases) {
    // Only the last row gets here. It edits the record judged just before it, with the same frames
    // and zone, so hours kept from the previous call without a look at their counts would still
    // show 0.
    if (c.reported_ms != 0) in_berlin.accounting.days.edit()["2026-03-02"].hours.edit()[0].reported_ms = c.reported_ms;
    const SessionInput input = MustInput(*c.capsule, Facts(now));
    ASSERT_EQ(input.status.usage.hours.size(), 24u) << c.first_label;
    const wire::StatusHour& first = input.status.usage.hours.front();
    EXPECT_EQ(first.starts_at, c.first_start);
    EXPECT_EQ(first.label, c.first_label);
    EXPECT_EQ(first.reported_ms, c.reported_ms);
    EXPECT_EQ(input.status.usage.hours[1].starts_at, first.ends_at);
  }
}

TEST(SessionInput, HealthAndUnusablePolicies) {
  const base::Time now = T("2026-03-02T12:00:00Z");
  wire::DesiredState policy = Policy();
  wire::DesiredState short_lists = Policy();
  // One daily budget per weekday is needed. With six the policy cannot be used as a whole, and the
  // state becomes "policy_unavailable" instead of treating the absent day as unlimited.
  short_lists.daily_ms.resize(6);

  struct Case {
    const char* name;
    Capsule capsule;
    SessionFacts facts;
    std::string state;
    std::string health;
    bool stale;
    std::optional<std::string> reason_code;
  };
  Capsule recovering = Record(policy);
  recovering.recovery_code = "enrollment_revoked";
  SessionFacts no_evidence = Facts(now);
  no_evidence.local_evidence = base::Time();
  Capsule regressed = Record(policy);
  regressed.recovery_code = "agent_state_regression";
  Capsule rejected = Record(policy);
  rejected.last_sync = now;
  // A rejected sync leaves the installed policy in force, so the state stays "no_limit" and only
  // the health turns to "degraded".
  rejected.sync_rejection = "some_rejection";
  SessionFacts package = Facts(now);
  package.package_recovery = true;
  Capsule unpaired;
  Capsule fresh = Record(policy);
  fresh.last_sync = now;

  const Case cases[] = {
      {"recovery without evidence is dated now and stale", recovering, no_evidence, "no_limit", "recovery", true, {}},
      {"recovery with stale contact", recovering, Facts(now), "no_limit", "recovery", true, {}},
      {"package recovery", Record(policy), package, "policy_unavailable", "recovery", false, "policy_unavailable"},
      {"nothing selected, nothing desired", unpaired, Facts(now), "unknown", "unknown", true, {}},
      {"short budget list", Record(short_lists), Facts(now), "policy_unavailable", "degraded", false,
       "policy_unavailable"},
      {"state regression", regressed, Facts(now), "policy_unavailable", "degraded", false, "policy_unavailable"},
      {"rejected sync", rejected, Facts(now), "no_limit", "degraded", false, {}},
      {"fresh evidence and contact", fresh, Facts(now), "no_limit", "healthy", false, {}},
  };
  for (const Case& c : cases) {
    const SessionInput input = MustInput(c.capsule, c.facts);
    EXPECT_EQ(input.state, c.state) << c.name;
    EXPECT_EQ(input.status.health.health, c.health) << c.name;
    EXPECT_EQ(input.status.health.stale, c.stale) << c.name;
    EXPECT_EQ(input.status.health.reason_code, c.reason_code) << c.name;
    EXPECT_EQ(input.unavailable, c.state == "policy_unavailable" ? "policy_unavailable" : "") << c.name;
    // Every status must reach the user: the health always passes its contract.
    EXPECT_TRUE(wire::Encode("Health", input.status.health).ok()) << c.name;
  }

  Capsule update = Record(policy);
  update.sync_rejection = "client_update_required";
  EXPECT_TRUE(MustInput(update, Facts(now)).status.update_required);
  // A recovery code takes precedence: while it stands, the request to update is no longer shown
  // although the rejection is still stored.
  update.recovery_code = "enrollment_revoked";
  EXPECT_FALSE(MustInput(update, Facts(now)).status.update_required);

  // A zone that cannot be loaded is an error and not a state, since no local date can be worked
  // out from it. The call is made directly because MustInput would count the expected failure
  // against the test.
  Capsule bad_zone = Record(Policy("Mars/Olympus_Mons"));
  base::Result<SessionInput> failed = sessionInput(bad_zone, Facts(now));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::Is(failed.error(), ErrInvalidPolicyTimezone()));
}

TEST(SessionInput, StatesFromLimitsBlocksDowntimeAndAssignment) {
  const base::Time now = T("2026-03-02T12:00:00Z");  // Monday 13:00 CET
  auto limited = [] {
    wire::DesiredState policy = Policy();
    policy.daily_ms[0] = 3'600'000;
    return policy;
  };
  Capsule plain = Record(limited());
  wire::DesiredState blocks = limited();
  // b1 and b2 are both in force and the later end, 14:00, must be reported. b3 has no end but
  // begins one second after now, so it must not yet turn that end into an open one; the next
  // policy moves it to start exactly now, and then it must.
  blocks.blocks = {{"b1", "2026-03-02T11:00:00Z", "2026-03-02T13:00:00Z"},
                   {"b2", "2026-03-02T10:00:00Z", "2026-03-02T14:00:00Z"},
                   {"b3", "2026-03-02T12:00:01Z", std::nullopt}};  // not started yet
  wire::DesiredState open_block = blocks;
  open_block.blocks[2].starts_at = "2026-03-02T12:00:00Z";
  wire::DesiredState in_downtime = limited();
  // Minutes 720 to 840 are 12:00 to 14:00 in Berlin, 11:00 to 13:00 UTC, so the window holds at
  // now and ends at 13:00 UTC.
  in_downtime.downtime = {{0, 720, 840}};
  Capsule assignment = Record(limited());
  assignment.assignment_transition =
      wire::AssignmentTransition{"01890a5d-ac96-7010-8000-0000000000ee", "2026-03-02T12:00:00Z", {}, {}, "pending"};
  Capsule assignment_later = assignment;
  assignment_later.assignment_transition->effective_at = "2026-03-02T12:30:00Z";
  SessionFacts offline = Facts(now);
  offline.connected = false;
  Capsule replaying = Record(limited());
  replaying.replaying.emplace();

  struct Case {
    const char* name;
    Capsule capsule;
    SessionFacts facts;
    std::string state;
    bool effective;
    std::optional<base::Time> state_end;
  } cases[] = {
      {"limited", plain, Facts(now), "limited", false, std::nullopt},
      {"offline", plain, offline, "offline", false, std::nullopt},
      {"a replaying envelope counts as offline", replaying, Facts(now), "offline", false, std::nullopt},
      {"blocks: latest end", Record(blocks), Facts(now), "blocked", true, T("2026-03-02T14:00:00Z")},
      {"an open block: no end", Record(open_block), Facts(now), "blocked", true, std::nullopt},
      {"downtime", Record(in_downtime), Facts(now), "downtime", true, T("2026-03-02T13:00:00Z")},
      {"assignment change in effect", assignment, Facts(now), "blocked", true, std::nullopt},
      {"assignment change ahead", assignment_later, Facts(now), "limited", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const SessionInput input = MustInput(c.capsule, c.facts);
    EXPECT_EQ(input.state, c.state) << c.name;
    EXPECT_EQ(input.effective, c.effective) << c.name;
    EXPECT_EQ(input.state_end.has_value(), c.state_end.has_value()) << c.name;
    if (input.state_end && c.state_end) {
      EXPECT_TRUE(input.state_end->Equal(*c.state_end)) << c.name;
    }
    // The allowance is worked out whatever the state: neither a block, nor downtime, nor a lost
    // connection changes what is left of the day's hour.
    EXPECT_EQ(input.credit_ms, std::optional<int64_t>(3'600'000)) << c.name;
  }
  const SessionInput later = MustInput(assignment_later, Facts(now));
  ASSERT_FALSE(later.windows.empty());
  EXPECT_EQ(later.windows.back(),
            (Window{"block", "assignment/01890a5d-ac96-7010-8000-0000000000ee", T("2026-03-02T12:30:00Z"), {}}));
  EXPECT_EQ(Judge(later.ledger({}, false)).kind, "");
  EXPECT_EQ(Soon(later.ledger({}, false)).kind, "");
  // Half an hour ahead the no-credit clock has passed its 300 s as well, so this also shows the
  // assignment window outranking it. The key is the window's reason followed by its instance.
  EXPECT_EQ(Judge(later.ledger({}, false).Ahead(minutes(30))).key,
            "block/assignment/01890a5d-ac96-7010-8000-0000000000ee");
}

// The instants of blocks, credits and downtime are read once per installed policy; a changed
// policy, even one changed in place in a record, is never judged by the instants of the last one.
TEST(SessionInput, InstantsFollowEachInstalledPolicy) {
  const base::Time now = T("2026-03-02T12:00:00Z");  // Monday 13:00 CET
  wire::DesiredState policy = Policy();
  policy.daily_ms[0] = 3'600'000;
  Capsule capsule = Record(policy);
  EXPECT_EQ(MustInput(capsule, Facts(now)).state, "limited");
  capsule.desired_state.edit().blocks = {{"b1", "2026-03-02T11:00:00Z", "2026-03-02T13:00:00Z"}};
  EXPECT_EQ(MustInput(capsule, Facts(now)).state, "blocked");
  EXPECT_EQ(MustInput(capsule, Facts(now)).state_end, T("2026-03-02T13:00:00Z"));
  // The number of blocks stays the same and only a text inside one changes, so kept instants must
  // be dropped on any edit, not just when a list grows or shrinks.
  capsule.desired_state.edit().blocks[0].ends_at = "2026-03-02T12:30:00Z";
  EXPECT_EQ(MustInput(capsule, Facts(now)).state_end, T("2026-03-02T12:30:00Z"));
  capsule.desired_state.edit().blocks[0].starts_at = "2026-03-02T12:00:01Z";
  EXPECT_EQ(MustInput(capsule, Facts(now)).state, "limited");
  capsule.desired_state.edit().downtime = {{0, 720, 840}};
  EXPECT_EQ(MustInput(capsule, Facts(now)).state, "downtime");
  capsule.desired_state.edit().extra = {{"e1", "2026-03-02", 600'000, "2026-03-02T18:00:00Z"}};
  capsule.desired_state.edit().downtime.clear();
  // The day's 3,600,000 plus the credit of 600,000. Moving its expiry to an hour before now, in
  // the next step, must take the credit away again.
  EXPECT_EQ(MustInput(capsule, Facts(now)).credit_ms, 4'200'000);
  capsule.desired_state.edit().extra[0].expires_at = "2026-03-02T11:00:00Z";
  EXPECT_EQ(MustInput(capsule, Facts(now)).credit_ms, 3'600'000);
  // Two records whose policies alternate.
  const Capsule other = Record(policy);
  EXPECT_EQ(MustInput(other, Facts(now)).credit_ms, 3'600'000);
  // Back to the edited record after judging the other one. Its block starts one second after now,
  // so the answer must still be "limited".
  EXPECT_EQ(MustInput(capsule, Facts(now)).state, "limited");
}

TEST(SessionInput, ProtectionPauseShowsNoLimitAndNothingElse) {
  const base::Time now = T("2026-03-02T12:00:00Z");
  wire::DesiredState policy = Policy();
  policy.protection_off_until = "2026-03-02T14:00:00Z";
  policy.protection_resume_rules.emplace();
  // Rules that would clearly show if they leaked into the pause: a budget of one minute and an
  // open block that began the day before.
  policy.protection_resume_rules->daily_ms[0] = 60'000;
  policy.protection_resume_rules->blocks = {{"b", "2026-03-01T00:00:00Z", std::nullopt}};
  Capsule capsule = Record(policy);
  capsule.session.protection_active_until = T("2026-03-02T14:00:00Z");
  SessionInput input = MustInput(capsule, Facts(now));
  EXPECT_EQ(input.state, "no_limit");
  EXPECT_EQ(input.status.protection_off_until, policy.protection_off_until);
  EXPECT_EQ(input.status.health.health, "protection_paused");
  EXPECT_EQ(input.status.health.until, policy.protection_off_until);
  EXPECT_FALSE(input.reset_at);
  EXPECT_FALSE(input.credit_ms);
  EXPECT_TRUE(input.windows.empty());

  // Once the pause is over, the resume rules apply.
  capsule.session.protection_active_until = base::Time();
  // The policy still gives 14:00 as the end of the pause and now is 12:00. The active pause held
  // in the session is what decides, and with it cleared the resume rules apply at once.
  input = MustInput(capsule, Facts(now));
  EXPECT_EQ(input.state, "blocked");
  EXPECT_EQ(input.credit_ms, std::optional<int64_t>(60'000));
}

TEST(Act, ActionTable) {
  const Verdict none;
  const Verdict deny{"exhausted", "allowance", "exhausted/2026-03-02", std::nullopt};
  const Verdict coming{"exhausted", "allowance", "exhausted/2026-03-02", std::nullopt};
  const Tick second{seconds(1), false};
  const Tick gap{nanoseconds(0), true};
  // The numbers in a notice are the total time it was shown and the time shown since the last gap;
  // the flag says whether it was up on the last tick. A present user is denied and locked out only
  // when both are long enough: 60 s in total with 31 s since a gap is, 81 s with 9 s is not. An
  // absent user is denied at once, with no lock or notice. Unknown presence or stale facts never
  // deny, but no verdict still allows.
  struct Case {
    const char* name;
    Notice notice;
    Verdict now;
    Verdict soon;
    Presence presence;
    bool fresh;
    Tick tick;
    Action want;
    Notice after;
  } cases[] = {
      {"absent, verdict", {}, deny, deny, Presence::kAbsent, true, second, {Entry::kDeny, false, false},
       {deny.key, {}, {}, false}},
      {"absent, none", {}, none, none, Presence::kAbsent, true, second, {Entry::kAllow, false, false}, {}},
      {"present, nothing coming", {}, none, none, Presence::kPresent, true, second, {Entry::kAllow, false, false}, {}},
      {"present, first tick of a coming verdict only shows it", {}, none, coming, Presence::kPresent, true, second,
       {Entry::kAllow, false, true}, {coming.key, {}, {}, true}},
      {"present, shown notice counts", {coming.key, seconds(3), seconds(3), true}, none, coming, Presence::kPresent,
       true, second, {Entry::kAllow, false, true}, {coming.key, seconds(4), seconds(4), true}},
      {"present, verdict at 59.9 s", {deny.key, milliseconds(58'900), seconds(30), true}, deny, deny,
       Presence::kPresent, true, second, {Entry::kKeep, false, true}, {deny.key, milliseconds(59'900), seconds(31), true}},
      {"present, verdict at 60 s", {deny.key, seconds(59), seconds(30), true}, deny, deny, Presence::kPresent, true,
       second, {Entry::kDeny, true, true}, {deny.key, seconds(60), seconds(31), true}},
      {"present, 60 s but 9 s after a gap", {deny.key, seconds(80), seconds(8), true}, deny, deny,
       Presence::kPresent, true, second, {Entry::kKeep, false, true}, {deny.key, seconds(81), seconds(9), true}},
      {"present, gap tick restarts the count", {deny.key, seconds(80), seconds(30), true}, deny, deny,
       Presence::kPresent, true, gap, {Entry::kKeep, false, true}, {deny.key, seconds(80), {}, false}},
      {"a new key starts over", {"other", seconds(80), seconds(30), true}, deny, deny, Presence::kPresent, true,
       second, {Entry::kKeep, false, true}, {deny.key, {}, {}, true}},
      {"unknown presence, verdict", {deny.key, seconds(80), seconds(30), true}, deny, deny, Presence::kUnknown, true,
       second, {Entry::kKeep, false, false}, {deny.key, seconds(80), {}, false}},
      {"stale facts, verdict", {}, deny, deny, Presence::kPresent, false, second, {Entry::kKeep, false, false},
       {deny.key, {}, {}, false}},
      {"stale facts, none", {}, none, none, Presence::kAbsent, false, second, {Entry::kAllow, false, false}, {}},
  };
  for (Case& c : cases) {
    // Act changes the notice in place, so it works on a copy. What it leaves behind is checked as
    // closely as the action, because the next tick counts on from there.
    Notice notice = c.notice;
    EXPECT_EQ(Act(notice, c.now, c.soon, c.presence, c.fresh, c.tick), c.want) << c.name;
    EXPECT_EQ(notice, c.after) << c.name;
  }
}

TEST(Accrue, NoCreditClock) {
  const base::Time now = T("2026-03-02T12:00:00Z");
  SessionInput limited;
  limited.now = now;
  limited.date = "2026-03-02";
  limited.credit_ms = 600'000;
  SessionInput with_lease = limited;
  with_lease.lease = Lease{"l", 900'000, 0, now + hours(1), false};
  SessionInput closed_lease = with_lease;
  // A closed lease may still have unused time and a later expiry, but it gives the user nothing,
  // so the clock has to run as if there were no lease.
  closed_lease.lease->closed = true;
  SessionInput unlimited = limited;
  unlimited.credit_ms.reset();
  SessionInput unavailable = unlimited;
  // There is no credit figure here either, as with no limit at all. The "unavailable" mark alone
  // makes the time count.
  unavailable.unavailable = "policy_unavailable";
  const Tick second{seconds(1), false};

  struct Case {
    const char* name;
    SessionInput input;
    Presence presence;
    Tick tick;
    nanoseconds before;
    std::string before_date;
    base::Time protection_end;
    nanoseconds after;
  } cases[] = {
      {"present, no lease time", limited, Presence::kPresent, second, seconds(10), "2026-03-02", {}, seconds(11)},
      {"absent", limited, Presence::kAbsent, second, seconds(10), "2026-03-02", {}, seconds(10)},
      {"gap", limited, Presence::kPresent, {{}, true}, seconds(10), "2026-03-02", {}, seconds(10)},
      {"lease time held", with_lease, Presence::kPresent, second, seconds(10), "2026-03-02", {}, seconds(10)},
      {"a closed lease holds nothing", closed_lease, Presence::kPresent, second, seconds(10), "2026-03-02", {},
       seconds(11)},
      {"no limit", unlimited, Presence::kPresent, second, seconds(10), "2026-03-02", {}, seconds(10)},
      {"unusable policy counts", unavailable, Presence::kPresent, second, seconds(10), "2026-03-02", {}, seconds(11)},
      {"a new date starts at 0", limited, Presence::kPresent, second, seconds(500), "2026-03-01", {}, seconds(1)},
      {"capped at 24 h", limited, Presence::kPresent, second, hours(24) - milliseconds(300), "2026-03-02", {},
       hours(24)},
      {"nothing before the pause ended", limited, Presence::kPresent, second, seconds(10), "2026-03-02",
       now + milliseconds(600), seconds(10) + milliseconds(400)},
      {"pause end ahead of now", limited, Presence::kPresent, second, seconds(10), "2026-03-02", now + hours(1),
       seconds(10)},
  };
  for (const Case& c : cases) {
    Capsule capsule;
    capsule.session.no_credit = c.before;
    capsule.session.no_credit_date = c.before_date;
    // The one-second tick ends at now + 1 s and so covers the second after now. A pause ending 600
    // ms into it leaves 400 ms to count, and one ending an hour later leaves nothing. The cap
    // works inside a tick too: 300 ms short of 24 hours, only 300 ms are added.
    Accrue(capsule, c.input, c.presence, c.tick, c.protection_end, now + seconds(1));
    EXPECT_EQ(capsule.session.no_credit, c.after) << c.name;
    EXPECT_EQ(capsule.session.no_credit_date, "2026-03-02") << c.name;
  }
}

TEST(Ledger, FromInputAndSessionClock) {
  SessionInput input;
  input.now = T("2026-03-02T12:00:00Z");
  input.date = "2026-03-02";
  input.state = "offline";
  // 800,000 ms are unused, but the lease expires in 90 s, so no more than 90,000 can be in hand.
  input.lease = Lease{"l", 900'000, 100'000, input.now + seconds(90), false};
  SessionClock clock;
  clock.no_credit = seconds(42);
  clock.no_credit_date = "2026-03-01";
  clock.exhausted = "2026-03-02";
  Ledger l = input.ledger(clock, false);
  EXPECT_TRUE(l.limited);
  EXPECT_TRUE(l.exhausted);
  EXPECT_EQ(l.held_ms, 90'000);  // expiry bounds it
  EXPECT_EQ(l.no_credit, nanoseconds(0));  // another date's clock
  clock.no_credit_date = "2026-03-02";
  EXPECT_EQ(input.ledger(clock, false).no_credit, seconds(42));
  // A regression replaces the 42 s counted with the full 300 s, the point at which Judge gives
  // "no_credit" when no lease time is held.
  EXPECT_EQ(input.ledger(clock, true).no_credit, seconds(300));
  input.lease->closed = true;
  EXPECT_EQ(input.ledger(clock, false).held_ms, 0);

}

TEST(UntrustedTime, StaysOnTheLastDecisionsDayWhateverTheWallClock) {
  SessionClock none;
  EXPECT_EQ(untrustedPolicyTime(none, T("2026-03-02T13:00:00Z").WithMonotonic(5)), T("2026-03-02T13:00:00Z"))
      << "the wall clock only before any decision";
  // With no earlier decision there is nothing to carry forward, so the 9 s elapsed must not be
  // added to the wall clock.
  EXPECT_EQ(untrustedDecisionTime(none, T("2026-03-02T13:00:00Z"), seconds(9), nullptr), T("2026-03-02T13:00:00Z"));

  SessionClock policy_clock;
  policy_clock.policy_time = T("2026-03-02T12:00:00Z");
  for (const char* wall : {"2026-03-02T11:00:00Z", "2026-03-02T13:00:00Z", "2026-06-10T12:00:00Z"}) {
    EXPECT_EQ(untrustedPolicyTime(policy_clock, T(wall)), policy_clock.policy_time) << wall;
  }
  auto zone = calendar::Location("Europe/Berlin");
  ASSERT_TRUE(zone.ok());
  // Elapsed time is added to the last judged instant, 12:00 UTC, and the wall clock is ignored. A
  // negative span counts as zero. Twenty hours would reach 08:00 the next day, so the result stops
  // 1 ns before Berlin's midnight at 23:00 UTC, the last instant that still belongs to the same
  // date.
  struct Case {
    const char* name;
    const char* wall;
    nanoseconds elapsed;
    const char* want;
  } cases[] = {
      {"a wall clock far ahead", "2026-06-10T12:00:00Z", seconds(5), "2026-03-02T12:00:05Z"},
      {"a wall clock set back", "2026-03-01T09:00:00Z", seconds(5), "2026-03-02T12:00:05Z"},
      {"nothing known of the time since", "2026-06-10T12:00:00Z", seconds(0), "2026-03-02T12:00:00Z"},
      {"never back", "2026-03-02T12:00:00Z", -seconds(5), "2026-03-02T12:00:00Z"},
      // Berlin's next midnight is 23:00 UTC: no new day on untrusted time.
      {"never into the next day", "2026-03-03T12:00:00Z", hours(20), "2026-03-02T22:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(untrustedDecisionTime(policy_clock, T(c.wall), c.elapsed, &*zone).Equal(T(c.want))) << c.name;
  }
  EXPECT_EQ(untrustedDecisionTime(policy_clock, T("2026-03-03T12:00:00Z"), hours(20), nullptr),
            T("2026-03-03T08:00:00Z"))
      << "without a zone there is no day to keep to";
}

}  // namespace
}  // namespace tavmin::core
