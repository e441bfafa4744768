/*
 * Checks lease upkeep, the acceptance of sync answers and the queue for more time against
 * hand-built records at one fixed moment. The base record is limited, has credit and holds no
 * lease, so upkeep would ask for one; a table case then changes one condition and the outcome
 * shows its effect. Many tests call the in-commit functions directly on a Capsule, which they
 * change in place, so cases start from a new record. Others go through a MemoryRepository to cover
 * the commit as well, and the last one drives the queue through the Daemon.
 */
#include "core/sync/lease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/engine/daemon.h"
#include "core/engine/policy.h"
#include "core/engine/status.h"
#include "core/engine/verdict.h"
#include "core/sync/journal.h"
#include "testing/memory_repository.h"
#include "testing/sync_fixtures.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::At;
using testing::TestID;

const base::Context kCtx = base::Context::Background();
// 10:00 in Berlin on a Friday.
const base::Time kNow = At("2026-11-20T09:00:00Z");
// Must stay the Berlin date of kNow: 09:00 UTC is 10:00 there, on the same day. Grants with
// another date count as stale.
const std::string kToday = "2026-11-20";

// A limited policy of one hour a day in Berlin, nothing used yet.
Capsule Limited() {
  // The zone decides where the local day ends. In November Berlin is one hour ahead, so its
  // midnight is 23:00 UTC, a time that several cases below rely on.
  Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  s.desired_state.edit().daily_ms = wire::DailyBudgets(7, int64_t{3'600'000});
  s.usage_summary.local_date = kToday;
  return s;
}

// A credit carries no spent time. Tests that need some put it in lease_spent or
// untrusted_lease_use under the same id.
wire::Credit Grant(uint64_t n, const std::string& date, int64_t granted_ms, const base::Time& expires) {
  return wire::Credit{TestID(n), date, granted_ms, instant(expires)};
}

// Lists grant with a basis of the policy's revision and today's summary.
void List(Capsule& s, const wire::Credit& grant) {
  if (!s.lease_grants) s.lease_grants.emplace();
  s.lease_grants.edit().push_back(grant);
  // The basis copies the revision and the charged time as they are now. A test must therefore set
  // the summary before calling List, and change it afterwards to make usage look freed since the
  // grant.
  s.lease_basis[grant.id] = LeaseBasis{s.desired_state->revision, s.usage_summary.local_date,
                                       s.usage_summary.member_charged_ms};
}

// A missing table, a missing entry and an entry of false all count as open. The order of the tests
// matters, since at() throws for an id that is not in the table.
bool Closed(const Capsule& s, uint64_t n) {
  return s.lease_closed && s.lease_closed->count(TestID(n)) != 0 && s.lease_closed->at(TestID(n));
}

size_t Requests(const Capsule& s) { return s.lease_requests ? s.lease_requests->size() : 0; }

TEST(MaintainLease, QueuesOneRequestForTodayWhileNoneIsQueued) {
  testing::MemoryRepository repo(Limited());
  ASSERT_TRUE(MaintainLease(kCtx, repo, kNow, true, true).ok());
  Capsule s = repo.Snapshot();
  ASSERT_EQ(Requests(s), 1u);
  const wire::LeaseRequest& request = s.lease_requests->front();
  EXPECT_EQ(request.local_date, kToday);
  // No lease was in use, so there is none to name as the predecessor; a renewal does name one.
  EXPECT_FALSE(request.previous_lease_id);
  EXPECT_EQ(request.account_id, s.enrollment.account_id);
  EXPECT_EQ(request.assignment_id, s.enrollment.assignment_id);
  ASSERT_TRUE(s.lease_intents);
  // The intent is a full copy of the request, kept under its id. Answers are later checked against
  // it, so the two must not differ.
  EXPECT_EQ(strictjson::Marshal(s.lease_intents->at(request.request_id)), strictjson::Marshal(request));

  // A second later the first request is still in the queue, which must keep the next upkeep pass
  // from adding another.
  ASSERT_TRUE(MaintainLease(kCtx, repo, kNow.Add(seconds(1)), true, true).ok());
  EXPECT_EQ(Requests(repo.Snapshot()), 1u);
}

TEST(MaintainLease, WhenARequestIsMade) {
  struct Case {
    const char* name;
    std::function<void(Capsule&)> setup;
    bool connected;
    bool present;
    size_t requests;
  };
  // An unchanged record with a connection and a present user yields one request. An absent user
  // normally stops it, but today's exhaustion mark or 300 s without credit lets the request
  // through. A retry time equal to now counts as reached.
  const Case cases[] = {
      {"retry one second ahead", [](Capsule& s) { s.lease_retry_at = kNow.Add(seconds(1)); }, true, true, 0},
      {"retry reached", [](Capsule& s) { s.lease_retry_at = kNow; }, true, true, 1},
      {"absent", [](Capsule&) {}, true, false, 0},
      {"absent but exhausted today", [](Capsule& s) { s.session.exhausted = kToday; }, true, false, 1},
      {"absent but exhausted yesterday", [](Capsule& s) { s.session.exhausted = "2026-11-19"; }, true, false, 0},
      {"absent, stranded without credit",
       [](Capsule& s) {
         // The limit is inclusive: 300 s without credit is enough to ask for an absent user, while
         // 299 s in the next case is not.
         s.session.no_credit = seconds(300);
         s.session.no_credit_date = kToday;
       },
       true, false, 1},
      {"absent, 299 s without credit",
       [](Capsule& s) {
         s.session.no_credit = seconds(299);
         s.session.no_credit_date = kToday;
       },
       true, false, 0},
      {"offline", [](Capsule&) {}, false, true, 0},
      {"recovery code", [](Capsule& s) { s.recovery_code = "native_release_unverified"; }, true, true, 0},
      {"replaying", [](Capsule& s) { s.replaying = Pending{}; }, true, true, 0},
      {"no limit", [](Capsule& s) { s.desired_state.edit().daily_ms = wire::DailyBudgets(7); }, true, true, 0},
      {"quiesced", [](Capsule& s) { s.assignment_quiesced = true; }, true, true, 0},
      {"a lease with time", [](Capsule& s) { List(s, Grant(1, kToday, 600'000, kNow.Add(minutes(15)))); }, true,
       true, 0},
  };
  for (const Case& c : cases) {
    Capsule s = Limited();
    c.setup(s);
    ASSERT_TRUE(maintainLeaseState(s, kNow, c.connected, c.present).ok()) << c.name;
    EXPECT_EQ(Requests(s), c.requests) << c.name;
  }
}

TEST(MaintainLease, ClosesExpiredGrantsEvenWhenItMayNotAsk) {
  for (const char* code : {"", "native_release_unverified"}) {
    Capsule s = Limited();
    s.recovery_code = code;
    // A replay is set up just for the pass that has no recovery code, so each pass has a single
    // reason not to ask.
    if (*code == '\0') s.replaying = Pending{};
    // The two grants are stale for different reasons: this one expired a second ago, the next has
    // five minutes left but belongs to yesterday.
    List(s, Grant(1, kToday, 600'000, kNow.Add(-seconds(1))));
    List(s, Grant(2, "2026-11-19", 600'000, kNow.Add(minutes(5))));
    ASSERT_TRUE(maintainLeaseState(s, kNow, true, true).ok()) << code;
    EXPECT_TRUE(Closed(s, 1)) << code;
    EXPECT_TRUE(Closed(s, 2)) << code;
    EXPECT_EQ(Requests(s), 0u) << code;
  }
}

TEST(MaintainLease, RenewsALeaseRunningOutWhileTheUserIsThere) {
  Capsule s = Limited();
  // Nothing is spent, so 250 s remain, while expiry is 600 s away. What runs out first is the
  // granted time, not the validity.
  const wire::Credit lease = Grant(1, kToday, 250'000, kNow.Add(minutes(10)));
  s.lease_grants = {lease};  // no basis: it cannot be known to hold all credit
  ASSERT_TRUE(maintainLeaseState(s, kNow, true, true).ok());
  EXPECT_TRUE(Closed(s, 1));
  // The closed grant is kept as the renewing one, so that the record still knows it while the
  // request for its successor is open.
  ASSERT_TRUE(s.renewing);
  EXPECT_EQ(s.renewing->id, lease.id);
  ASSERT_EQ(Requests(s), 1u);
  EXPECT_EQ(s.lease_requests->front().previous_lease_id, lease.id);
  // Closing a lease also queues a usage batch that settles it, so one pass produces both the
  // settlement and the new request.
  ASSERT_EQ(s.usage_batches->size(), 1u);
  EXPECT_EQ(s.usage_batches->front().settlements.front().lease_id, lease.id);
}

TEST(MaintainLease, ALeaseHoldingAllCreditIsRenewedOnceUsageIsFreed) {
  Capsule s = Limited();
  s.usage_summary.member_charged_ms = 1'200'000;
  List(s, Grant(1, kToday, 600'000, kNow.Add(seconds(250))));
  // Of 600,000 ms granted, 400,000 are spent. The 200 s left fit into the 250 s before expiry, so
  // a new lease would add nothing.
  s.lease_spent.emplace()[TestID(1)] = 400'000;  // 200 s unspent, all usable before expiry
  // Upkeep changes the record it is given. The copy lets the second half start from the same
  // state.
  Capsule held = s;
  ASSERT_TRUE(maintainLeaseState(held, kNow, true, true).ok());
  EXPECT_FALSE(Closed(held, 1));
  EXPECT_EQ(Requests(held), 0u);

  // The summary falls to 1,140,000 ms while the basis still says 1,200,000. The 60,000 ms freed
  // since the grant make a renewal worthwhile.
  s.usage_summary.member_charged_ms -= 60'000;
  ASSERT_TRUE(maintainLeaseState(s, kNow, true, true).ok());
  EXPECT_TRUE(Closed(s, 1));
  EXPECT_EQ(Requests(s), 1u);
}

TEST(LeaseHoldsAllCredit, EveryConditionCounts) {
  struct Case {
    const char* name;
    std::function<void(Capsule&, Lease&)> change;
    bool holds;
  };
  // Each case breaks at most one condition. Freed time is the basis figure minus the summary's:
  // 59,999 ms still counts as holding all credit, 60,000 does not. A grant of 900,000 ms never
  // counts, as it was capped by the largest size and more credit may lie beyond it.
  const Case cases[] = {
      {"all hold", [](Capsule&, Lease&) {}, true},
      {"no basis", [](Capsule& s, Lease&) { s.lease_basis.clear(); }, false},
      {"policy revised", [](Capsule& s, Lease&) { s.desired_state.edit().revision = 2; }, false},
      {"59,999 ms freed", [](Capsule& s, Lease&) { s.usage_summary.member_charged_ms -= 59'999; }, true},
      {"60,000 ms freed", [](Capsule& s, Lease&) { s.usage_summary.member_charged_ms -= 60'000; }, false},
      {"60,000 ms freed on another date",
       [](Capsule& s, Lease&) {
         // The summary now describes another day than the basis, so the lower figure says nothing
         // about time freed on the lease's day.
         s.usage_summary.member_charged_ms -= 60'000;
         s.usage_summary.local_date = "2026-11-21";
       },
       true},
      {"a full grant", [](Capsule&, Lease& l) { l.granted_ms = 900'000; }, false},
      {"expiring before its grant is spent", [](Capsule&, Lease& l) { l.spent_ms = 300'000 - 1; }, false},
  };
  for (const Case& c : cases) {
    Capsule s = Limited();
    s.usage_summary.member_charged_ms = 1'200'000;
    List(s, Grant(1, kToday, 600'000, kNow.Add(seconds(300))));
    // Exactly 300,000 ms are unspent with 300 s to expiry, and equality still counts as usable.
    // With 299,999 ms spent, 300,001 remain and the last millisecond could not be used.
    Lease lease{TestID(1), 600'000, 300'000, kNow.Add(seconds(300)), false};
    c.change(s, lease);
    // Size, spending and expiry come from the lease passed in, so the cases change that. The
    // listed grant of the same id has given the record its basis.
    EXPECT_EQ(leaseHoldsAllCredit(s, lease, kNow), c.holds) << c.name;
  }
}

TEST(MaintainLease, YesterdaysGrantIsClosedWithYesterdaysDateAfterMidnight) {
  Capsule s = Limited();
  // The expiry is Berlin midnight, the end of the grant's own day. Thirty seconds later the grant
  // is both expired and of the wrong date.
  List(s, Grant(1, "2026-11-20", 600'000, At("2026-11-20T23:00:00Z")));
  const base::Time after_midnight = At("2026-11-20T23:00:30Z");  // 00:00:30 on the 21st in Berlin
  ASSERT_TRUE(maintainLeaseState(s, after_midnight, true, false).ok());
  EXPECT_TRUE(Closed(s, 1));
  ASSERT_EQ(s.usage_batches->size(), 1u);
  // The batch carries the grant's date and not the date of now. Otherwise yesterday's spending
  // would be booked against the new day.
  EXPECT_EQ(s.usage_batches->front().days.front().local_date, "2026-11-20");
}

TEST(MaintainLease, APauseAsksNothingButStillClosesExpiredGrants) {
  Capsule s = Limited();
  const base::Time until = kNow.Add(std::chrono::hours(2));
  s.desired_state.edit().protection_off_until = instant(until);
  s.session.protection_active_until = until;
  List(s, Grant(1, kToday, 250'000, kNow.Add(minutes(10))));  // due for renewal were it not for the pause
  List(s, Grant(2, kToday, 600'000, kNow.Add(-seconds(1))));
  // The user is present and the connection is up, so neither of these can explain why no request
  // is made.
  ASSERT_TRUE(maintainLeaseState(s, kNow, true, true).ok());
  EXPECT_FALSE(Closed(s, 1));
  // This grant expired a second ago. Closing it settles past use, which a pause must not hold up.
  EXPECT_TRUE(Closed(s, 2));
  EXPECT_FALSE(s.renewing);
  EXPECT_EQ(Requests(s), 0u);
}

TEST(MaintainLease, RenewingGrantIsForgottenOnExpiryOrANewDate) {
  struct Case {
    const char* name;
    wire::Credit renewing;
    bool kept;
  };
  // An expiry equal to now already counts as expired, and a grant of another date is dropped even
  // with a second left.
  const Case cases[] = {
      {"today, unexpired", Grant(1, kToday, 600'000, kNow.Add(seconds(1))), true},
      {"expired", Grant(1, kToday, 600'000, kNow), false},
      {"yesterday's", Grant(1, "2026-11-19", 600'000, kNow.Add(seconds(1))), false},
  };
  for (const Case& c : cases) {
    Capsule s = Limited();
    s.renewing = c.renewing;
    // Run offline, so no request can be made. Forgetting the renewing grant must not depend on a
    // connection.
    ASSERT_TRUE(maintainLeaseState(s, kNow, false, true).ok()) << c.name;
    EXPECT_EQ(s.renewing.has_value(), c.kept) << c.name;
  }
}

TEST(CloseUnlistedLeaseSpending, ClosesUnsettledLeasesOfTheEnrolledAssignmentInIdOrder) {
  Capsule s = Limited();
  s.lease_history.emplace();
  s.lease_intents.emplace();
  // Builds the two records through which an unlisted lease can be traced: the history leads from
  // the lease to its request, and the intent of that request gives the date, account and
  // assignment.
  auto known = [&s](uint64_t n, const std::string& date, bool settled, bool ours) {
    // The offset of 100 keeps request ids apart from lease ids; lease 3 belongs to request 103.
    const std::string request = TestID(n + 100);
    // A zero time in the history means that the lease has not been settled yet.
    s.lease_history.edit()[TestID(n)] = LeaseRetention{request, settled ? kNow : base::Time()};
    wire::LeaseRequest intent = testing::LeaseRequestOf(request, date);
    if (!ours) intent.assignment_id = TestID(999);
    s.lease_intents.edit()[request] = intent;
  };
  known(3, "2026-11-18", false, true);   // closed second
  known(1, "2026-11-17", false, true);   // closed first
  known(2, "2026-11-17", true, true);    // settled
  known(4, "2026-11-17", false, false);  // another assignment's
  known(5, "2026-11-17", false, true);   // listed
  // A listed grant is left alone here even though it expires at this very moment; the upkeep
  // closes those.
  List(s, Grant(5, "2026-11-17", 600'000, kNow));
  known(6, "2026-11-17", false, true);   // already closed
  s.lease_closed.emplace()[TestID(6)] = true;
  // Without a history entry there is no request to look up, so neither the date nor the owner of
  // this use is known and it stays open.
  s.untrusted_lease_use[TestID(7)] = seconds(5);  // no history

  ASSERT_TRUE(closeUnlistedLeaseSpending(s, kNow).ok());
  ASSERT_TRUE(s.usage_batches);
  // Of the seven leases just 1 and 3 qualify. Lease 6 was closed beforehand and must not be
  // settled a second time.
  ASSERT_EQ(s.usage_batches->size(), 2u);
  EXPECT_EQ(s.usage_batches->at(0).settlements.front().lease_id, TestID(1));
  EXPECT_EQ(s.usage_batches->at(0).days.front().local_date, "2026-11-17");
  EXPECT_EQ(s.usage_batches->at(1).settlements.front().lease_id, TestID(3));
  EXPECT_EQ(s.usage_batches->at(1).days.front().local_date, "2026-11-18");
  // Lease 6 is left out of this list because it was marked closed from the start.
  for (uint64_t n : {2, 4, 5, 7}) EXPECT_FALSE(Closed(s, n)) << n;
}

// A sent envelope carrying lease request n, and its intent in s.
wire::SyncRequest Carrying(Capsule& s, uint64_t n, const std::string& date = kToday) {
  wire::SyncRequest sent = testing::RequestSkeleton();
  sent.lease_requests = {testing::LeaseRequestOf(TestID(n), date)};
  // This starts a new intent table, so a test that needs further intents has to add them after
  // calling Carrying.
  s.lease_intents.emplace()[TestID(n)] = sent.lease_requests.front();
  return sent;
}

wire::SyncResponse Answer(const std::string& server_time) {
  wire::SyncResponse r;
  r.server_time = server_time;
  return r;
}

wire::LeaseResult Refused(uint64_t n, const std::string& code = "lease_unavailable") {
  wire::LeaseResult result;
  result.request_id = TestID(n);
  result.outcome = "denied";
  result.code = code;
  return result;
}

// The result names no local date. The date for the midnight check has to come from the intent of
// the request.
wire::LeaseResult Granted(uint64_t n, uint64_t lease, int64_t granted_ms, const std::string& expires_at) {
  wire::LeaseResult result;
  result.request_id = TestID(n);
  result.outcome = "granted";
  result.lease_id = TestID(lease);
  result.granted_ms = granted_ms;
  result.expires_at = expires_at;
  return result;
}

TEST(AcceptLeaseAnswers, RefusalsBackOffUpToAMinuteAndAGrantResets) {
  Capsule s = Limited();
  const wire::SyncRequest sent = Carrying(s, 1);
  wire::SyncResponse r = Answer("2026-11-20T09:00:00Z");
  r.lease_results = {Refused(1)};
  // The record is kept between rounds, so the delay doubles from 2 s to 32 s. The next doubling
  // would give 64 s and is cut to 60, where it stays.
  for (int64_t expected : {2, 4, 8, 16, 32, 60, 60}) {
    acceptLeaseAnswers(s, sent, r);
    EXPECT_EQ(s.lease_backoff, seconds(expected));
    // acceptLeaseAnswers takes no current time: the delay is counted from the answer's server
    // time, which equals kNow here. The first refusal thus gives 09:00:02.
    EXPECT_TRUE(s.lease_retry_at.Equal(kNow.Add(seconds(expected))));
  }
  // These three are set so that the grant has something to clear, besides the delay left by the
  // loop.
  s.renewing = Grant(9, kToday, 1, kNow);
  s.session.no_credit = seconds(30);
  s.session.exhausted = kToday;
  r.lease_results = {Granted(1, 5, 600'000, "2026-11-20T09:10:00Z")};
  acceptLeaseAnswers(s, sent, r);
  EXPECT_EQ(s.lease_backoff, nanoseconds(0));
  EXPECT_TRUE(s.lease_retry_at.IsZero());
  EXPECT_FALSE(s.renewing);
  EXPECT_EQ(s.session.no_credit, nanoseconds(0));
  EXPECT_EQ(s.session.exhausted, "");
}

TEST(AcceptLeaseAnswers, ExhaustedAllowanceMarksTheDateUnlessALeaseHasTimeLeft) {
  for (bool other_lease : {false, true}) {
    Capsule s = Limited();
    // The other lease still has 600 s, so the user can go on although the controller has no more
    // to give.
    if (other_lease) List(s, Grant(7, kToday, 600'000, kNow.Add(minutes(10))));
    s.session.no_credit = seconds(10);
    const wire::SyncRequest sent = Carrying(s, 1);
    wire::SyncResponse r = Answer("2026-11-20T09:00:00Z");
    r.lease_results = {Refused(1, "allowance_exhausted")};
    acceptLeaseAnswers(s, sent, r);
    // Marking the date as exhausted while a lease has time left would be wrong, so in that case
    // the mark and the 10 s count without credit stay as they were.
    EXPECT_EQ(s.session.exhausted, other_lease ? "" : kToday) << other_lease;
    EXPECT_EQ(s.session.no_credit, other_lease ? seconds(10) : seconds(0)) << other_lease;
  }
}

TEST(AcceptLeaseAnswers, AnswersToOtherEnvelopesAreIgnored) {
  Capsule s = Limited();
  wire::SyncRequest sent = Carrying(s, 1);
  // Request 2 is known to the record but was not in the sent envelope, and request 3 is not known
  // at all. Neither refusal may delay the next request.
  s.lease_intents.edit()[TestID(2)] = testing::LeaseRequestOf(TestID(2), kToday);
  wire::SyncResponse r = Answer("2026-11-20T09:00:00Z");
  r.lease_results = {Refused(2), Refused(3)};
  acceptLeaseAnswers(s, sent, r);
  EXPECT_EQ(s.lease_backoff, nanoseconds(0));
  EXPECT_TRUE(s.lease_retry_at.IsZero());
}

TEST(ValidateLeaseResults, GrantsAreBoundedInSizeAndExpiry) {
  struct Case {
    const char* name;
    std::string server_time;
    wire::LeaseResult result;
    const char* error;  // empty: accepted
  };
  wire::LeaseResult no_lease = Granted(1, 5, 600'000, "2026-11-20T09:10:00Z");
  no_lease.lease_id.reset();
  wire::LeaseResult no_expiry = Granted(1, 5, 600'000, "2026-11-20T09:10:00Z");
  no_expiry.expires_at.reset();
  // Expiry may be at most 20 minutes after the server time and not past the end of the request's
  // local day. At 22:55 UTC it is 23:55 in Berlin, so an expiry ten minutes later falls on the
  // next date. The unknown request breaks both limits and still passes, because without an intent
  // its result is not checked.
  const Case cases[] = {
      {"20 minutes", "2026-11-20T09:00:00Z", Granted(1, 5, 900'000, "2026-11-20T09:20:00Z"), ""},
      {"21 minutes", "2026-11-20T09:00:00Z", Granted(1, 5, 600'000, "2026-11-20T09:21:00Z"), "invalid lease expiry"},
      {"past local midnight", "2026-11-20T22:55:00Z", Granted(1, 5, 600'000, "2026-11-20T23:05:00Z"),
       "invalid lease expiry"},
      {"900,001 ms", "2026-11-20T09:00:00Z", Granted(1, 5, 900'001, "2026-11-20T09:10:00Z"), "invalid lease grant"},
      {"no lease id", "2026-11-20T09:00:00Z", no_lease, "invalid lease grant"},
      {"no expiry", "2026-11-20T09:00:00Z", no_expiry, "invalid lease grant"},
      {"a refusal", "2026-11-20T09:00:00Z", Refused(1), ""},
      {"an unknown request", "2026-11-20T09:00:00Z", Granted(2, 5, 900'001, "2026-11-21T09:10:00Z"), ""},
  };
  for (const Case& c : cases) {
    Capsule s = Limited();
    s.lease_intents.emplace()[TestID(1)] = testing::LeaseRequestOf(TestID(1), kToday);
    wire::SyncResponse r = Answer(c.server_time);
    r.lease_results = {c.result};
    // A successful result has an empty message, so one comparison covers accepted and refused
    // cases.
    EXPECT_EQ(validateLeaseResults(s, r).Message(), c.error) << c.name;
  }
}

TEST(AcceptLeaseGrants, GrantsAreCheckedBeforeAnyIsStored) {
  struct Case {
    const char* name;
    std::string server_time;
    std::vector<wire::Credit> leases;
    const char* error;
  };
  const base::Time server = kNow;
  // A grant of an earlier date is accepted even if it has expired, as long as it ended by its own
  // midnight: 23:00:00 UTC on the 19th passes, one second later fails. Dates after today and dates
  // that do not exist are refused as grants, before their expiry matters.
  const Case cases[] = {
      {"today's grant", "2026-11-20T09:00:00Z", {Grant(1, kToday, 900'000, server.Add(minutes(15)))}, ""},
      {"yesterday's grant", "2026-11-20T09:00:00Z", {Grant(1, "2026-11-19", 600'000, At("2026-11-19T23:00:00Z"))}, ""},
      {"yesterday's grant past its day", "2026-11-20T09:00:00Z",
       {Grant(1, "2026-11-19", 600'000, At("2026-11-19T23:00:01Z"))}, "invalid lease expiry"},
      {"tomorrow's date", "2026-11-20T09:00:00Z", {Grant(1, "2026-11-21", 600'000, server.Add(minutes(5)))},
       "invalid lease grant"},
      {"not a date", "2026-11-20T09:00:00Z", {Grant(1, "2026-02-30", 600'000, server.Add(minutes(5)))},
       "invalid lease grant"},
      {"900,001 ms", "2026-11-20T09:00:00Z", {Grant(1, kToday, 900'001, server.Add(minutes(5)))},
       "invalid lease grant"},
      {"21 minutes", "2026-11-20T09:00:00Z", {Grant(1, kToday, 600'000, server.Add(minutes(21)))},
       "invalid lease expiry"},
      {"10 minutes but past local midnight", "2026-11-20T22:55:00Z",
       {Grant(1, kToday, 600'000, At("2026-11-20T23:05:00Z"))}, "invalid lease expiry"},
      // 29 March 2026 lasts 23 hours in Berlin: its midnight after is 22:00 UTC.
      {"past the end of a 23-hour day", "2026-03-29T21:55:00Z",
       {Grant(1, "2026-03-29", 600'000, At("2026-03-29T22:01:00Z"))}, "invalid lease expiry"},
      {"up to the end of a 23-hour day", "2026-03-29T21:55:00Z",
       {Grant(1, "2026-03-29", 600'000, At("2026-03-29T22:00:00Z"))}, ""},
      {"a duplicate id", "2026-11-20T09:00:00Z",
       {Grant(1, kToday, 600'000, server.Add(minutes(5))), Grant(1, kToday, 600'000, server.Add(minutes(6)))},
       "duplicate credit identity"},
  };
  for (const Case& c : cases) {
    Capsule s = Limited();
    // An existing grant gives a refused response something to damage.
    List(s, Grant(9, kToday, 600'000, server.Add(minutes(1))));
    const Capsule before = s;
    wire::SyncResponse r = Answer(c.server_time);
    r.leases = c.leases;
    base::Error err = acceptLeaseGrants(s, r);
    EXPECT_EQ(err.Message(), c.error) << c.name;
    if (err) {
      // The encoded records are compared, so any change counts. One bad grant must leave the whole
      // record as it was.
      EXPECT_EQ(*EncodeCapsule(s), *EncodeCapsule(before)) << c.name;
    } else {
      EXPECT_EQ(s.lease_grants->front().id, c.leases.front().id) << c.name;
    }
  }
  Capsule s = Limited();
  wire::SyncResponse r = Answer("2026-11-20T09:00:00Z");
  // The two entries are equal in every field, unlike those in the table, and the id alone still
  // makes them a duplicate. Is checks the identity of the error and not just its text.
  r.leases = {Grant(1, kToday, 600'000, kNow.Add(seconds(1))), Grant(1, kToday, 600'000, kNow.Add(seconds(1)))};
  EXPECT_TRUE(base::Is(acceptLeaseGrants(s, r), ErrDuplicateCreditIdentity()));
}

TEST(AcceptLeaseGrants, KeepsOpenUnlistedGrantsAndBasesAndDropsClosedOnes) {
  Capsule s = Limited();
  List(s, Grant(1, kToday, 600'000, kNow.Add(minutes(5))));  // open, no longer listed: kept
  List(s, Grant(2, kToday, 600'000, kNow.Add(minutes(5))));  // closed, still listed: kept
  List(s, Grant(3, kToday, 600'000, kNow.Add(minutes(5))));  // closed, no longer listed: dropped
  s.lease_closed = Table<bool>{{TestID(2), true}, {TestID(3), true}};
  // A figure that matches neither summary shows whether the old basis survives when the controller
  // lists the same grant again.
  s.lease_basis[TestID(2)].member_charged_ms = 42;
  s.desired_state.edit().revision = 4;
  wire::SyncResponse r = Answer("2026-11-20T09:00:00Z");
  r.usage_summary.local_date = kToday;
  r.usage_summary.member_charged_ms = 77;
  r.leases = {Grant(4, kToday, 600'000, kNow.Add(minutes(5))), Grant(2, kToday, 600'000, kNow.Add(minutes(5)))};
  ASSERT_TRUE(acceptLeaseGrants(s, r).ok());
  std::vector<std::string> ids;
  for (const wire::Credit& grant : *s.lease_grants) ids.push_back(grant.id);
  // The response's leases come first, in its order, followed by the open grant that it no longer
  // lists. Such a grant must stay until it is closed, or its use could not be settled.
  EXPECT_EQ(ids, (std::vector<std::string>{TestID(4), TestID(2), TestID(1)}));
  EXPECT_EQ(s.lease_basis.size(), 3u);
  EXPECT_EQ(s.lease_basis.at(TestID(2)).member_charged_ms, 42);
  // A new grant's basis takes the revision from the record's policy and the date and charged time
  // from the response, as the record's own summary has not been updated here.
  EXPECT_EQ(s.lease_basis.at(TestID(4)), (LeaseBasis{4, kToday, 77}));

  s.enrollment_removed = true;
  // The response still lists two leases, but a removed enrollment holds none, so the grants and
  // their bases are cleared.
  ASSERT_TRUE(acceptLeaseGrants(s, r).ok());
  EXPECT_FALSE(s.lease_grants);
  EXPECT_TRUE(s.lease_basis.empty());
}

TEST(StatusLease, AFullySpentLargestGrantStillRendersAValidStatus) {
  // Metering never charges past the grant, so the largest grant fully spent, by trusted and by
  // untrusted use, is the largest figure a status can show.
  for (bool untrusted : {false, true}) {
    Capsule s = Limited();
    List(s, Grant(1, kToday, kMaxLeaseGrantMS, kNow.Add(minutes(10))));
    if (untrusted) {
      // Untrusted use is kept apart as a duration. Together with the 400,000 ms in lease_spent it
      // makes exactly 900,000 ms, and the status must show the sum.
      s.untrusted_lease_use[TestID(1)] = milliseconds(500'000);
      s.lease_spent.emplace()[TestID(1)] = 400'000;
    } else {
      s.lease_spent.emplace()[TestID(1)] = kMaxLeaseGrantMS;
    }
    SessionFacts facts;
    facts.now = kNow;
    facts.connected = true;
    facts.clock_trusted = true;
    base::Result<SessionInput> input = sessionInput(s, facts);
    ASSERT_TRUE(input.ok());
    const wire::SessionStatus status = StatusOf(*input);
    ASSERT_TRUE(status.lease);
    EXPECT_EQ(status.lease->spent_ms, kMaxLeaseGrantMS);
    // Encoding checks the status against its contract, so a figure above the allowed range would
    // fail here.
    base::Result<std::string> bytes = wire::Encode("SessionStatus", status);
    EXPECT_TRUE(bytes.ok()) << bytes.error().Message();
  }
}

TEST(AssignmentActivation, AcknowledgedByTheSentOrTheReplayedEnvelope) {
  wire::AssignmentTransition t;
  t.id = TestID(50);
  t.status = "activated";
  wire::SyncRequest lost = testing::RequestSkeleton();
  lost.assignment_ready = t.id;
  const std::string body = *wire::Encode("SyncRequest", lost);
  // Puts the record into the state in which the replayed envelope is consulted: no policy is held
  // and the stored body awaits an answer.
  auto replay = [&body](Capsule& s, std::string bytes, bool good_digest) {
    s.desired_state.reset();
    s.replaying.emplace();
    s.replaying.edit().body.assign(bytes.begin(), bytes.end());
    // The false digest is taken from the body with an extra space, so it does not match the stored
    // bytes.
    s.replaying.edit().digest = digest(good_digest ? bytes : body + " ");
  };
  struct Case {
    const char* name;
    std::function<void(Capsule&, wire::SyncRequest&, std::optional<wire::AssignmentTransition>&)> setup;
    bool acknowledged;
  };
  // The transition must be activated and the assignment quiesced. The acknowledgement then comes
  // from the sent envelope or, while no policy is held, from the replayed one, whose digest must
  // match. The body {} has a matching digest but lacks the fields of a request, so it proves
  // nothing.
  const Case cases[] = {
      {"sent ready", [&](Capsule&, wire::SyncRequest& sent, auto&) { sent.assignment_ready = t.id; }, true},
      {"sent another id", [&](Capsule&, wire::SyncRequest& sent, auto&) { sent.assignment_ready = TestID(51); },
       false},
      {"not quiesced",
       [&](Capsule& s, wire::SyncRequest& sent, auto&) {
         sent.assignment_ready = t.id;
         s.assignment_quiesced = false;
       },
       false},
      {"pending",
       [&](Capsule&, wire::SyncRequest& sent, std::optional<wire::AssignmentTransition>& tr) {
         sent.assignment_ready = t.id;
         tr->status = "pending";
       },
       false},
      {"none", [&](Capsule&, wire::SyncRequest&, std::optional<wire::AssignmentTransition>& tr) { tr.reset(); },
       false},
      {"replayed", [&](Capsule& s, wire::SyncRequest&, auto&) { replay(s, body, true); }, true},
      {"replayed under a policy",
       [&](Capsule& s, wire::SyncRequest&, auto&) {
         replay(s, body, true);
         // Puts a policy back after replay() removed it, which is the one difference from the
         // accepted case before.
         s.desired_state.emplace();
       },
       false},
      {"replayed but tampered",
       [&](Capsule& s, wire::SyncRequest&, auto&) {
         std::string tampered = body;
         tampered.back() = ' ';
         replay(s, tampered, false);
       },
       false},
      {"replayed but undecodable", [&](Capsule& s, wire::SyncRequest&, auto&) { replay(s, "{}", true); }, false},
  };
  for (const Case& c : cases) {
    Capsule s = Limited();
    s.assignment_quiesced = true;
    wire::SyncRequest sent = testing::RequestSkeleton();
    // A copy, so that a case can change or drop the transition without affecting those after it.
    std::optional<wire::AssignmentTransition> tr = t;
    c.setup(s, sent, tr);
    EXPECT_EQ(assignmentActivationAcknowledged(s, sent, tr), c.acknowledged) << c.name;
  }
}

TEST(LocalCredit, IsTheVerdictRulesCreditOrZero) {
  Capsule s = Limited();
  EXPECT_EQ(localCredit(s, kNow), 3'600'000);
  // Without a known zone the local day, and with it the budget, cannot be determined. The error
  // becomes 0 and is not reported.
  s.desired_state.edit().timezone = "Nowhere/Else";
  EXPECT_EQ(localCredit(s, kNow), 0);
  s.desired_state.reset();
  EXPECT_EQ(localCredit(s, kNow), 0);
}

wire::SessionRequestTimeMessage Ask(uint64_t n, int64_t ms, std::optional<std::string> reason = std::nullopt) {
  wire::SessionRequestTimeMessage message;
  message.payload.request_id = TestID(n);
  message.payload.requested_ms = ms;
  message.payload.reason = std::move(reason);
  return message;
}

// The status comes from a separate limited record and not from the repository under test. Tests
// can thus alter what the user was shown without touching the stored record.
wire::SessionStatus Asking() {
  SessionFacts facts;
  facts.now = kNow;
  facts.connected = true;
  facts.clock_trusted = true;
  return StatusOf(*sessionInput(Limited(), facts));
}

TEST(EnqueueTime, OneRequestAtATimeAndTheSameIntentIsNoNewRequest) {
  testing::MemoryRepository repo(Limited());
  const wire::SessionStatus status = Asking();
  ASSERT_TRUE(status.ask.allowed) << status.ask.reason_code.value_or("");
  ASSERT_TRUE(EnqueueTime(kCtx, repo, status, Ask(1, 600'000, "homework"), kNow).ok());
  // A repeated request succeeds, so the agent can send it again. The creation time checked below
  // stays at 09:00:00 and does not move to 09:00:01.
  ASSERT_TRUE(EnqueueTime(kCtx, repo, status, Ask(1, 600'000, "homework"), kNow.Add(seconds(1))).ok());
  Capsule s = repo.Snapshot();
  ASSERT_EQ(s.time_requests->size(), 1u);
  const wire::TimeRequest& queued = s.time_requests->front();
  EXPECT_EQ(queued.created_at, "2026-11-20T09:00:00Z");
  EXPECT_EQ(queued.requested_ms, 600'000);
  EXPECT_EQ(queued.reason, "homework");
  EXPECT_EQ(queued.account_id, s.enrollment.account_id);
  EXPECT_EQ(s.request_amounts->at(TestID(1)), 600'000);
  EXPECT_EQ(s.time_intents->count(TestID(1)), 1u);

  const std::string before = repo.Body();
  struct Case {
    const char* name;
    wire::SessionRequestTimeMessage message;
    const char* error;
  };
  // A changed amount or reason under the queued id gives a conflict and not a pending request, so
  // the id is compared with its intent first. Leaving out the reason also counts as a change.
  const Case cases[] = {
      {"another id while queued", Ask(2, 600'000), "request pending"},
      {"another amount", Ask(1, 900'000, "homework"), "intent conflict"},
      {"another reason", Ask(1, 600'000, "games"), "intent conflict"},
      {"no reason", Ask(1, 600'000), "intent conflict"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnqueueTime(kCtx, repo, status, c.message, kNow).Message(), c.error) << c.name;
    EXPECT_EQ(repo.Body(), before) << c.name;
  }
  // Taken by an accepted sync, the intent still stands.
  ASSERT_TRUE(repo.Commit(kCtx, [](Capsule& c) {
                    // Empties the queue but leaves time_intents alone, so the id remains bound to
                    // its amount and reason.
                    c.time_requests.edit().clear();
                    return base::Error();
                  }).ok());
  EXPECT_EQ(EnqueueTime(kCtx, repo, status, Ask(1, 900'000, "homework"), kNow).Message(), "intent conflict");
  EXPECT_TRUE(EnqueueTime(kCtx, repo, status, Ask(1, 600'000, "homework"), kNow).ok());
}

TEST(EnqueueTime, RefusedBeforeAnyChange) {
  testing::MemoryRepository repo(Limited());
  const std::string before = repo.Body();
  wire::SessionStatus refusing = Asking();
  refusing.ask.allowed = false;
  refusing.ask.reason_code = "offline";
  EXPECT_TRUE(base::Is(EnqueueTime(kCtx, repo, refusing, Ask(1, 600'000), kNow), ErrRequestUnavailable()));
  // The status allows asking here, so the refusal comes from the message: 12,345 ms breaks the
  // contract for requested amounts.
  base::Error bad = EnqueueTime(kCtx, repo, Asking(), Ask(1, 12'345), kNow);
  EXPECT_NE(base::As<wire::ContractError>(bad), nullptr) << bad.Message();
  EXPECT_EQ(repo.Body(), before);
  // An equal body could also result from writing the same record again, so the count shows that
  // nothing was written.
  EXPECT_EQ(repo.Writes(), 0);
}

// Supplies fixed facts to the Daemon: a trusted clock, a connection and kNow as the time. With
// these the limited record allows a request for more time. The return type is written as
// core::SessionFacts because the method of the same name hides it inside the class.
class Facts final : public FactSource {
 public:
  base::Result<core::SessionFacts> SessionFacts(const base::Context&) override {
    core::SessionFacts facts;
    facts.now = facts.local_now = kNow;
    facts.trusted = facts.connected = facts.clock_trusted = true;
    return facts;
  }
};

TEST(EnqueueTime, TheDecisionEngineQueuesThroughIt) {
  testing::MemoryRepository repo(Limited());
  Facts facts;
  Daemon daemon(repo, facts);
  // Must be set before RequestTime is called, and on the same repository that the daemon reads, so
  // that the queued request shows up in the snapshot below.
  daemon.enqueue_time = TimeQueue(repo);
  base::Error err = daemon.RequestTime(kCtx, Ask(1, 600'000));
  ASSERT_TRUE(err.ok()) << err.Message();
  Capsule s = repo.Snapshot();
  ASSERT_TRUE(s.time_requests);
  ASSERT_EQ(s.time_requests->size(), 1u);
  EXPECT_EQ(s.time_requests->front().request_id, TestID(1));
}

}  // namespace
}  // namespace tavmin::core
