/*
 * Runs Retain on small hand-built records and checks which entries survive. Each test starts from
 * an enrolled capsule in Berlin time, fills the tables it needs, calls Retain with a fixed instant
 * and then looks keys up in the result, so nothing depends on the clock. Journalled envelopes are
 * real encoded requests, because Retain learns their references by decoding the body. The cache of
 * those references lives as long as the process and is shared by the tests here, so a body must
 * always carry its own digest.
 */
#include "core/sync/retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "calendar/calendar.h"
#include "core/sync/journal.h"
#include "testing/sync_fixtures.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

using testing::At;
using testing::EnrolledCapsule;
using testing::LeaseRequestOf;
using testing::RequestSkeleton;
using testing::TestID;
using testing::TimeRequestOf;
using testing::UsageBatchOf;

// A journalled envelope carrying request.
Pending Journal(const wire::SyncRequest& request) {
  // Encoded under the same message name that Retain decodes with, so the references placed in
  // request come back out of the body.
  base::Result<std::string> body = wire::Encode("SyncRequest", request);
  EXPECT_TRUE(body.ok()) << body.error().Message();
  Pending p;
  p.body.assign(body->begin(), body->end());
  // The digest must be taken from this very body: together with the length it is the cache key,
  // and a digest reused for another body of equal length would give Retain the wrong references.
  p.digest = digest(*body);
  p.sequence = 1;
  return p;
}

// An accounting day with one hour entry. Retain judges a day's age by its table key, not by the
// date field, so callers store it under the same date.
DayTotal Day(const std::string& date, bool accepted) {
  DayTotal day;
  day.accepted = accepted;
  day.date = date;
  day.reported_ms = 60'000;
  // One default entry is enough: the tests ask only whether hours is still set, which is how a day
  // cut down to its total differs from a whole one.
  day.hours = std::vector<HourTotal>(1);
  return day;
}

// Both limits are inclusive. With today at 2026-11-20 the cuts are 2026-11-13 and 2026-08-23, and
// only dates strictly before a cut are affected: today and the seven days before it make eight
// whole days, today and the 89 before it make ninety totals.
TEST(Retain, AccountingDaysKeepHoursForEightDaysAndTotalsForNinety) {
  // Both cases count back across a daylight-saving change of Berlin.
  struct Case {
    const char* now;  // 10:00 local
    const char* whole;       // D-7
    const char* totals;      // D-8
    const char* last_total;  // D-89
    const char* gone;        // D-90
  };
  // The first case crosses the October change only on the way to D-89; the second crosses the
  // March change already within the last seven days. Subtracting multiples of 24 hours instead of
  // calendar days could land on a neighbouring date.
  const Case cases[] = {
      {"2026-11-20T09:00:00Z", "2026-11-13", "2026-11-12", "2026-08-23", "2026-08-22"},
      {"2027-04-01T08:00:00Z", "2027-03-25", "2027-03-24", "2027-01-02", "2027-01-01"},
  };
  for (const Case& c : cases) {
    Capsule s = EnrolledCapsule("Europe/Berlin");
    s.accounting.days.emplace();
    s.accounting_attribution.emplace();
    for (const char* date : {c.whole, c.totals, c.last_total, c.gone}) {
      s.accounting.days.edit()[date] = Day(date, true);
      // Attribution has no age limit of its own. Retain drops it when its day is no longer in the
      // accounting table, so it must vanish at D-90 and stay at D-89, where the total survives.
      s.accounting_attribution.edit()[date] = accountingAttribution{TestID(5), TestID(6), TestID(7), 1};
    }
    ASSERT_TRUE(Retain(s, At(c.now)).ok()) << c.now;
    const DayTable& days = *s.accounting.days;
    EXPECT_TRUE(days.at(c.whole).hours.has_value()) << c.now;
    EXPECT_FALSE(days.at(c.totals).hours.has_value()) << c.now;
    EXPECT_EQ(days.at(c.totals).reported_ms, 60'000) << c.now;
    EXPECT_FALSE(days.at(c.last_total).hours.has_value()) << c.now;
    EXPECT_EQ(days.count(c.gone), 0u) << c.now;
    EXPECT_EQ(s.accounting_attribution->count(c.gone), 0u) << c.now;
    EXPECT_EQ(s.accounting_attribution->count(c.last_total), 1u) << c.now;
  }
}

// Every dated key here is far older than 89 days, so each day would be removed but for a single
// reason: not accepted, reported by a queued batch, by the pending envelope or by the replaying
// one. The last key does not parse as a date and is therefore kept.
TEST(Retain, DaysNotAcceptedOrStillReportedStayWhole) {
  Capsule s = EnrolledCapsule("Europe/Berlin");
  s.accounting.days.emplace();
  const std::vector<std::string> kept = {"2026-01-01", "2026-01-02", "2026-01-03", "2026-01-04", "not a date"};
  s.accounting.days.edit()["2026-01-01"] = Day("2026-01-01", false);
  for (size_t i = 1; i < kept.size(); ++i) s.accounting.days.edit()[kept[i]] = Day(kept[i], true);
  s.usage_batches = {UsageBatchOf("2026-01-02T10:00:00Z", {"2026-01-02"})};
  wire::SyncRequest sent = RequestSkeleton();
  sent.usage_batches = {UsageBatchOf("2026-01-03T10:00:00Z", {"2026-01-03"})};
  s.pending = Journal(sent);
  wire::SyncRequest lost = RequestSkeleton();
  lost.usage_batches = {UsageBatchOf("2026-01-04T10:00:00Z", {"2026-01-04"})};
  s.replaying = Journal(lost);

  // Success matters here as well: a key that is not a date must not turn into an error of the
  // whole pass.
  ASSERT_TRUE(Retain(s, At("2026-11-20T09:00:00Z")).ok());
  for (const std::string& date : kept) {
    ASSERT_EQ(s.accounting.days->count(date), 1u) << date;
    EXPECT_TRUE(s.accounting.days->at(date).hours.has_value()) << date;
  }
}

// The cutoff is an instant, not a local day: now minus 720 hours. An answer dated exactly at the
// cutoff is not before it and stays; one second earlier it goes.
TEST(Retain, AnswersToTimeRequestsKeptForThirtyDaysUnlessStillOpen) {
  const base::Time now = At("2026-11-20T09:00:00Z");
  const std::string exactly = "2026-10-21T09:00:00Z";  // 720 h before now
  const std::string older = "2026-10-21T08:59:59Z";
  struct Case {
    const char* name;
    std::string status;
    std::optional<std::string> answered_at;
    std::optional<std::string> expires_at;
    std::string intent_created_at;  // empty: no intent
    bool queued;
    bool kept;
  };
  // An answer is dated by answered_at, else expires_at, else the created_at of its intent. A
  // pending status or a queued request outweighs an old date, and a date that is absent or
  // unreadable counts as the zero time, which keeps the answer.
  const Case cases[] = {
      {"answered 30 days ago", "approved", exactly, std::nullopt, "", false, true},
      {"answered 30 days and 1 s ago", "approved", older, std::nullopt, "", false, false},
      {"still pending", "pending", older, std::nullopt, "", false, true},
      {"still queued", "approved", older, std::nullopt, "", true, true},
      {"expired long ago", "expired", std::nullopt, older, "", false, false},
      {"dated by its intent", "declined", std::nullopt, std::nullopt, older, false, false},
      {"intent not dated", "declined", std::nullopt, std::nullopt, "yesterday", false, true},
      {"undated", "declined", std::nullopt, std::nullopt, "", false, true},
  };
  uint64_t n = 500;
  for (const Case& c : cases) {
    Capsule s = EnrolledCapsule("Europe/Berlin");
    const std::string id = TestID(++n);
    wire::TimeRequestResult result;
    result.request_id = id;
    result.status = c.status;
    result.answered_at = c.answered_at;
    result.expires_at = c.expires_at;
    s.time_request_results = {result};
    s.time_intents.emplace();
    s.request_amounts.emplace();
    if (!c.intent_created_at.empty()) {
      s.time_intents.edit()[id] = TimeRequestOf(id, c.intent_created_at);
      s.request_amounts.edit()[id] = 900'000;
    }
    // Only the identifier of the queued request matters to Retain; it protects the old answer that
    // carries the same one.
    if (c.queued) s.time_requests = {TimeRequestOf(id, "2026-11-20T08:00:00Z")};
    ASSERT_TRUE(Retain(s, now).ok()) << c.name;
    EXPECT_EQ(s.time_request_results->size(), c.kept ? 1u : 0u) << c.name;
    if (!c.intent_created_at.empty()) {
      // The intent shares the answer's fate: a kept answer adds its identifier to the set that the
      // intents are checked against, while the old intent of a dropped answer has nothing left to
      // hold it.
      EXPECT_EQ(s.time_intents->count(id), c.kept ? 1u : 0u) << c.name;
      EXPECT_EQ(s.request_amounts->count(id), c.kept ? 1u : 0u) << c.name;
    }
  }
}

TEST(Retain, OldIntentsGoWithTheirAmountsWhileKeptOnesStay) {
  Capsule s = EnrolledCapsule("Europe/Berlin");
  s.time_intents.emplace();
  s.request_amounts.emplace();
  const std::vector<std::pair<std::string, std::string>> intents = {
      {TestID(1), "2026-10-01T00:00:00Z"},  // old, nothing refers to it
      {TestID(2), "2026-10-01T00:00:00Z"},  // old, its answer is still pending
      {TestID(3), "not an instant"},
      {TestID(4), "2026-11-19T00:00:00Z"},
  };
  for (const auto& [id, created] : intents) {
    s.time_intents.edit()[id] = TimeRequestOf(id, "2026-11-20T08:00:00Z");
    s.time_intents.edit()[id].created_at = created;
    s.request_amounts.edit()[id] = 600'000;
  }
  // This answer has no dates, so it is dated by its October intent and would be too old; the
  // pending status alone saves it. Answers are judged before intents, which is how it then saves
  // intent 2.
  wire::TimeRequestResult pending;
  pending.request_id = TestID(2);
  pending.status = "pending";
  s.time_request_results = {pending};
  ASSERT_TRUE(Retain(s, At("2026-11-20T09:00:00Z")).ok());
  EXPECT_EQ(s.time_intents->count(TestID(1)), 0u);
  EXPECT_EQ(s.request_amounts->count(TestID(1)), 0u);
  // Intent 3 stays because its creation time cannot be read, intent 4 because it is newer than the
  // cutoff of 2026-10-21T09:00:00Z.
  for (uint64_t id : {2, 3, 4}) {
    EXPECT_EQ(s.time_intents->count(TestID(id)), 1u) << id;
    EXPECT_EQ(s.request_amounts->count(TestID(id)), 1u) << id;
  }
}

// A ledger of settled leases, each with its request, intent and spent, closed and basis entries.
class LeaseLedger : public ::testing::Test {
 protected:
  // Creates the tables that Lease edits and ExpectKept reads. lease_basis is missing from the list
  // because the record holds it directly, not as a shared table.
  LeaseLedger() : s_(EnrolledCapsule("Europe/Berlin")) {
    s_.lease_history.emplace();
    s_.lease_intents.emplace();
    s_.lease_spent.emplace();
    s_.lease_closed.emplace();
  }

  // Lease n, granted for request n + 1000 of date, settled unless settled is false.
  void Lease(uint64_t n, const std::string& date, std::optional<uint64_t> previous = std::nullopt,
             bool settled = true) {
    const std::string lease = TestID(n);
    // The offset keeps the two kinds of identifier apart while lease numbers stay below 1000:
    // lease 31 belongs to request 1031.
    const std::string request = TestID(n + 1000);
    // A zero settled_at is what marks a lease as unsettled, and Retain never drops such a lease.
    s_.lease_history.edit()[lease] = LeaseRetention{request, settled ? At("2026-11-19T12:00:00Z") : base::Time()};
    // The intent supplies two things Retain reads: the local date, for the rule about today's
    // newest lease, and the previous lease, along which renewal chains are followed.
    s_.lease_intents.edit()[request] =
        LeaseRequestOf(request, date, previous ? std::optional(TestID(*previous)) : std::nullopt);
    s_.lease_spent.edit()[lease] = 60'000;
    s_.lease_closed.edit()[lease] = true;
    s_.lease_basis[lease] = LeaseBasis{1, date, 0};
  }

  // Checks all five tables, since leases and intents are removed by separate lists: the history,
  // spent, closed and basis entries go by lease identifier, the intent by request identifier. A
  // lease that outlived its intent would show up here.
  void ExpectKept(uint64_t n, bool kept) {
    const std::string lease = TestID(n);
    EXPECT_EQ(s_.lease_history->count(lease), kept ? 1u : 0u) << n;
    EXPECT_EQ(s_.lease_spent->count(lease), kept ? 1u : 0u) << n;
    EXPECT_EQ(s_.lease_closed->count(lease), kept ? 1u : 0u) << n;
    EXPECT_EQ(s_.lease_basis.count(lease), kept ? 1u : 0u) << n;
    EXPECT_EQ(s_.lease_intents->count(TestID(n + 1000)), kept ? 1u : 0u) << n;
  }

  Capsule s_;
};

TEST_F(LeaseLedger, KeepsEveryLeaseSomethingStillRefersTo) {
  // Any day but today's will do; otherwise the rule that keeps today's newest settled lease could
  // save one of these and hide a missing reference.
  const std::string old_day = "2026-11-10";
  Lease(1, old_day);  // settled by a queued batch
  Lease(2, old_day);  // the previous lease of a queued request
  Lease(3, old_day);  // granted in the desired state
  Lease(4, old_day, std::nullopt, false);  // not settled
  Lease(5, old_day);  // nothing
  Lease(6, old_day);  // settled by the journalled envelope
  wire::UsageBatch batch = UsageBatchOf("2026-11-20T08:00:00Z", {"2026-11-20"});
  batch.settlements.push_back(wire::Settlement{TestID(1), "2026-11-19T12:00:00Z", 60'000});
  s_.usage_batches = {batch};
  s_.lease_requests = {LeaseRequestOf(TestID(99), "2026-11-20", TestID(2))};
  s_.lease_grants = {wire::Credit{TestID(3), old_day, 60'000, "2026-11-10T12:00:00Z"}};
  wire::SyncRequest sent = RequestSkeleton();
  sent.usage_batches = {UsageBatchOf("2026-11-20T08:00:00Z", {"2026-11-20"})};
  sent.usage_batches[0].settlements.push_back(wire::Settlement{TestID(6), "2026-11-19T12:00:00Z", 60'000});
  s_.pending = Journal(sent);

  ASSERT_TRUE(Retain(s_, At("2026-11-20T09:00:00Z")).ok());
  for (uint64_t n : {1, 2, 3, 4, 6}) ExpectKept(n, true);
  ExpectKept(5, false);
}

// Same lease and grant as the one kept in the previous test, but with no desired state. Retain
// then counts days in the enrollment's zone and ignores lease_grants, so nothing refers to the
// lease.
TEST_F(LeaseLedger, GrantsCountOnlyUnderAPolicy) {
  Lease(3, "2026-11-10");
  s_.lease_grants = {wire::Credit{TestID(3), "2026-11-10", 60'000, "2026-11-10T12:00:00Z"}};
  s_.desired_state.reset();
  ASSERT_TRUE(Retain(s_, At("2026-11-20T09:00:00Z")).ok());
  ExpectKept(3, false);
}

// Newest means the greatest lease identifier, not the latest settling time, which is equal for all
// four. Lease 12 is added before 11 so that the order of adding cannot pass for the rule.
TEST_F(LeaseLedger, OnlyTodaysNewestSettledLeaseIsKeptForBeingToday) {
  Lease(10, "2026-11-20");
  Lease(12, "2026-11-20");
  Lease(11, "2026-11-20");
  Lease(20, "2026-11-19");  // greater id, but yesterday's
  ASSERT_TRUE(Retain(s_, At("2026-11-20T09:00:00Z")).ok());
  ExpectKept(12, true);
  for (uint64_t n : {10, 11, 20}) ExpectKept(n, false);
}

// The settlement puts 33 in the lease set. Pass one adds request 1033, pass two its previous lease
// 32, pass three request 1032, and pass four maps requests back to leases already present.
// Reaching 31 would take another look at the intents, so it is dropped.
TEST_F(LeaseLedger, RenewalChainsAreFollowedFourPassesDeep) {
  // 31 was renewed by 32, which was renewed by 33; a queued batch settles 33.
  Lease(31, "2026-11-10");
  Lease(32, "2026-11-10", 31);
  Lease(33, "2026-11-10", 32);
  wire::UsageBatch batch = UsageBatchOf("2026-11-20T08:00:00Z", {"2026-11-20"});
  batch.settlements.push_back(wire::Settlement{TestID(33), "2026-11-19T12:00:00Z", 60'000});
  s_.usage_batches = {batch};
  ASSERT_TRUE(Retain(s_, At("2026-11-20T09:00:00Z")).ok());
  ExpectKept(33, true);
  ExpectKept(32, true);
  ExpectKept(31, false);
}

// Retention runs every second on a copy that shares its tables with the committed record: what
// goes is removed from the copy alone, and a pass that removes nothing leaves every table shared.
TEST_F(LeaseLedger, ACommittedRecordIsLeftAsItWasAndAQuietPassCopiesNoTable) {
  const std::string gone = "2026-08-22";  // D-90
  const std::string recent = "2026-11-19";
  Lease(1, "2026-11-10");  // nothing refers to it
  Lease(2, "2026-11-10", std::nullopt, false);
  s_.accounting.days.emplace();
  s_.accounting_attribution.emplace();
  for (const std::string& date : {gone, recent}) {
    s_.accounting.days.edit()[date] = Day(date, true);
    s_.accounting_attribution.edit()[date] = accountingAttribution{TestID(5), TestID(6), TestID(7), 1};
  }
  // An attribution without an accounting day: recent, yet removed, because only the presence of
  // the day counts.
  s_.accounting_attribution.edit()["2026-11-01"] = accountingAttribution{TestID(8), TestID(9), TestID(10), 1};
  s_.time_intents.emplace();
  s_.time_intents.edit()[TestID(40)] = TimeRequestOf(TestID(40), "2026-11-20T08:00:00Z");
  wire::TimeRequestResult answer;
  answer.request_id = TestID(40);
  answer.status = "approved";
  answer.answered_at = "2026-11-20T08:30:00Z";
  s_.time_request_results = {answer};
  // This copy and the next one share their tables with s_, so an edit that failed to detach its
  // table first would show in the committed record.
  const Capsule committed = s_;
  // Taken before Retain runs, as text, so that the later comparison covers the whole record and
  // not just the tables named here.
  const std::string committed_text = *EncodeCapsule(committed);

  Capsule next = committed;
  ASSERT_TRUE(Retain(next, At("2026-11-20T09:00:00Z")).ok());
  EXPECT_EQ(*EncodeCapsule(committed), committed_text);
  EXPECT_EQ(next.accounting.days->count(gone), 0u);
  EXPECT_EQ(next.lease_history->count(TestID(1)), 0u);
  EXPECT_EQ(next.lease_history->count(TestID(2)), 1u);
  std::vector<std::string> attributed;
  for (const auto& [date, attribution] : *next.accounting_attribution) attributed.push_back(date);
  EXPECT_EQ(attributed, std::vector<std::string>{recent});
  EXPECT_EQ(committed.accounting_attribution->size(), 3u);

  Capsule again = next;
  // One second later the local date and both day cuts are the same and the previous pass has
  // removed all that was due. A table that is no longer shared was therefore edited without need.
  ASSERT_TRUE(Retain(again, At("2026-11-20T09:00:01Z")).ok());
  EXPECT_TRUE(again.accounting.days.SharesWith(next.accounting.days));
  EXPECT_TRUE(again.accounting_attribution.SharesWith(next.accounting_attribution));
  EXPECT_TRUE(again.lease_history.SharesWith(next.lease_history));
  EXPECT_TRUE(again.lease_intents.SharesWith(next.lease_intents));
  EXPECT_TRUE(again.lease_spent.SharesWith(next.lease_spent));
  EXPECT_TRUE(again.lease_closed.SharesWith(next.lease_closed));
  EXPECT_TRUE(again.time_intents.SharesWith(next.time_intents));
  EXPECT_TRUE(again.time_request_results.SharesWith(next.time_request_results));
}

TEST(Retain, NothingToCountDaysByChangesNothing) {
  Capsule s = EnrolledCapsule("Europe/Berlin");
  s.accounting.days.emplace();
  s.accounting.days.edit()["2020-01-01"] = Day("2020-01-01", true);
  s.pending = Pending{};  // not even decoded
  Capsule no_zone = s;
  // The desired state is still present, so its empty zone decides; the enrollment's zone is not
  // used as a fallback.
  no_zone.desired_state.edit().timezone.clear();
  const std::string before = *EncodeCapsule(no_zone);
  EXPECT_TRUE(Retain(no_zone, At("2026-11-20T09:00:00Z")).ok());
  EXPECT_EQ(*EncodeCapsule(no_zone), before);

  Capsule no_time = s;
  const std::string before_time = *EncodeCapsule(no_time);
  EXPECT_TRUE(Retain(no_time, base::Time()).ok());
  EXPECT_EQ(*EncodeCapsule(no_time), before_time);

  // Without a policy the enrollment's zone counts.
  Capsule unpolicied = s;
  // The zone is looked up before the journal is read, so the error must be the zone's even though
  // the pending envelope is empty.
  unpolicied.desired_state.reset();
  unpolicied.enrollment.timezone = "Nowhere/Else";
  base::Error err = Retain(unpolicied, At("2026-11-20T09:00:00Z"));
  EXPECT_TRUE(base::Is(err, calendar::ErrTimezone())) << err.Message();
}

TEST(Retain, UndecodableJournalFailsTheCommit) {
  Capsule s = EnrolledCapsule("Europe/Berlin");
  const std::string junk = R"({"protocol_version":"1.0"})";
  // Uses the replaying slot, which Retain decodes just as it does pending. The error returns
  // before anything has been removed.
  s.replaying.emplace();
  s.replaying.edit().body.assign(junk.begin(), junk.end());
  s.replaying.edit().digest = digest(junk);
  base::Error err = Retain(s, At("2026-11-20T09:00:00Z"));
  ASSERT_FALSE(err.ok());
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix;
  // the next check needs the cause to remain reachable beneath it.
  EXPECT_EQ(err.Message().rfind("retention pending envelope: ", 0), 0u) << err.Message();
  EXPECT_NE(base::As<wire::ContractError>(err), nullptr) << err.Message();
}

TEST(Retain, NewJournalledBodyReplacesTheCachedReferences) {
  Capsule s = EnrolledCapsule("Europe/Berlin");
  s.accounting.days.emplace();
  s.accounting.days.edit()["2026-01-03"] = Day("2026-01-03", true);
  s.accounting.days.edit()["2026-01-04"] = Day("2026-01-04", true);
  wire::SyncRequest first = RequestSkeleton();
  first.usage_batches = {UsageBatchOf("2026-01-03T10:00:00Z", {"2026-01-03"})};
  s.pending = Journal(first);
  ASSERT_TRUE(Retain(s, At("2026-11-20T09:00:00Z")).ok());
  EXPECT_EQ(s.accounting.days->count("2026-01-03"), 1u);
  EXPECT_EQ(s.accounting.days->count("2026-01-04"), 0u);

  // The first pass removed this day, as only 2026-01-03 was journalled, so it has to be put back
  // before the second body can protect it.
  s.accounting.days.edit()["2026-01-04"] = Day("2026-01-04", true);
  wire::SyncRequest second = RequestSkeleton();
  second.usage_batches = {UsageBatchOf("2026-01-04T10:00:00Z", {"2026-01-04"})};
  s.pending = Journal(second);
  ASSERT_TRUE(Retain(s, At("2026-11-20T09:00:00Z")).ok());
  // The new digest misses the cache and the second body is decoded. References left over from the
  // first would have kept this day and dropped the other.
  EXPECT_EQ(s.accounting.days->count("2026-01-03"), 0u);
  EXPECT_EQ(s.accounting.days->count("2026-01-04"), 1u);
}

}  // namespace
}  // namespace tavmin::core
