/*
 * Runs Accept against a stored record that has a sync envelope in flight and checks what the
 * answer does to that record. The fixtures build a Capsule, let prepare journal an envelope from
 * it, derive a matching response from the resulting snapshot, alter it and pass the encoded bytes
 * to Accept. Results are read back from the repository: a refusal must leave the stored body byte
 * for byte as it was, while a success is judged by the fields it should change. Because answers
 * are derived from the stored record, a test must journal first and build its answer afterwards.
 * The closing test repeats the same cycle with seeded random records and answers.
 */
#include "core/sync/accept.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/sync/journal.h"
#include "core/engine/status.h"
#include "core/sync/lease.h"
#include "testing/memory_repository.h"
#include "testing/sync_fixtures.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::At;
using testing::Encoded;
using testing::ResponseTo;
using testing::TestID;

const base::Context kCtx = base::Context::Background();
// Berlin is one hour ahead and New York five behind at this instant, so in both zones the local
// date is still the UTC date and fixture dates can be compared with kToday directly.
const char* const kServer = "2026-11-20T09:00:00Z";  // 10:00 in Berlin
const std::string kToday = "2026-11-20";

// Detections made here differ in their instant alone, so a test that tells two of them apart is
// testing observed_at.
wire::Detection DetectionAt(std::string_view at) {
  return wire::Detection{"tamper_detected", "clock_changed", std::string(at), false};
}

// A record with an envelope in flight that carried one of each queued item (and a detection), with
// one more usage batch queued after it was built.
class Exchange : public ::testing::Test {
 protected:
  // Gives tests with no special needs a ready exchange. Tests that need another record call
  // Journal again, which discards this one. An ASSERT that fails inside Journal returns from
  // Journal only, so the calling test still goes on.
  Exchange() { Journal(testing::EnrolledCapsule("Europe/Berlin")); }

  // Queues one of each item in s, journals an envelope (announcing ready for an assignment when
  // given), then queues a batch behind it.
  void Journal(Capsule s, std::optional<std::string> ready = std::nullopt) {
    // These assignments overwrite the four queues and the lease intents of the record passed in. A
    // test that needs other queue contents has to set them through Change, after journalling.
    s.usage_batches = {testing::UsageBatchOf("2026-11-20T08:00:00Z", {"2026-11-20"})};
    s.lease_requests = {testing::LeaseRequestOf(TestID(100), kToday)};
    s.lease_intents.emplace()[TestID(100)] = s.lease_requests->front();
    s.time_requests = {testing::TimeRequestOf(TestID(200), "2026-11-20T08:00:00Z")};
    s.detections = {DetectionAt("2026-11-20T07:00:00Z")};
    // A new repository each time keeps state from an earlier exchange out. The record is taken by
    // value, so the caller's copy gains no queued items and can be journalled again.
    repo_ = std::make_unique<testing::MemoryRepository>(s);
    wire::SyncRequest skeleton = testing::RequestSkeleton();
    skeleton.assignment_ready = std::move(ready);
    // prepare stores the envelope in the record as pending. The returned text is needed here only
    // for its error.
    base::Result<std::string> body = prepare(kCtx, *repo_, skeleton, false);
    ASSERT_TRUE(body.ok()) << body.error().Message();
    // Queued after prepare, so it is absent from the envelope's bytes. It separates removing what
    // was sent from emptying the queue: after a plain success the 08:00 batch is gone and this
    // 08:30 one remains, two entries becoming one.
    ASSERT_TRUE(repo_->Commit(kCtx, [](Capsule& c) {
                      c.usage_batches.edit().push_back(testing::UsageBatchOf("2026-11-20T08:30:00Z", {"2026-11-20"}));
                      return base::Error();
                    }).ok());
  }

  // Changes the record before the answer arrives.
  void Change(const std::function<void(Capsule&)>& change) {
    // The edit goes through Commit so that it reaches the stored record; Now() returns a snapshot,
    // and changing that would not alter what Accept reads.
    ASSERT_TRUE(repo_->Commit(kCtx, [&](Capsule& c) {
                      change(c);
                      return base::Error();
                    }).ok());
  }

  // Derived from the record as it is at the time of the call, so identity and sequence match the
  // envelope in flight. Call it again after each Journal, as an older answer belongs to an older
  // envelope.
  wire::SyncResponse Answer() const { return ResponseTo(repo_->Snapshot(), kServer); }

  base::Result<Accepted> Send(const wire::SyncResponse& r, bool present = true) {
    return Accept(kCtx, *repo_, Encoded(r), present);
  }

  // Sends r and expects it refused with text, the record untouched.
  void Refused(const wire::SyncResponse& r, std::string_view text, const std::string& name) {
    // Comparing the whole encoded body catches a change to any stored field, including ones the
    // tests never name. The exact message pins down which check refused.
    const std::string before = repo_->Body();
    base::Result<Accepted> got = Send(r);
    // If the answer was accepted, this returns before error() is read; the caller's loop then goes
    // on with its next row.
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().Message(), text) << name;
    EXPECT_EQ(repo_->Body(), before) << name;
  }

  Capsule Now() const { return repo_->Snapshot(); }

  // Replaced by each Journal call. A test that wants to carry state into the next exchange passes
  // Now() back in.
  std::unique_ptr<testing::MemoryRepository> repo_;
};

TEST_F(Exchange, TakesWhatTheEnvelopeDeliveredAndClosesIt) {
  const Capsule before = Now();
  base::Result<Accepted> got = Send(Answer());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const Capsule s = Now();
  EXPECT_FALSE(s.pending);
  // The time of the last sync comes from the answer, not from the local clock.
  EXPECT_TRUE(s.last_sync.Equal(At(kServer)));
  ASSERT_EQ(s.usage_batches->size(), 1u);  // the one queued behind the envelope
  EXPECT_EQ(s.usage_batches->front().sample_at, "2026-11-20T08:30:00Z");
  EXPECT_TRUE(s.lease_requests->empty());
  EXPECT_TRUE(s.time_requests->empty());
  EXPECT_TRUE(s.detections->empty());
  // Accepting neither advances nor rewinds the counter; it stays where prepare left it.
  EXPECT_EQ(s.request_sequence, before.request_sequence);
}

TEST_F(Exchange, AnswersToOtherBytesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(wire::SyncResponse&)> change;
  };
  // One identity field is altered per row while the others still match, so no field is covered by
  // another. The sequence row uses the number just below the expected one.
  const Case cases[] = {
      {"request id", [](wire::SyncResponse& r) { r.request_id = TestID(77); }},
      {"sequence one less", [](wire::SyncResponse& r) { r.request_sequence -= 1; }},
      {"group", [](wire::SyncResponse& r) { r.group_id = TestID(77); }},
      {"device", [](wire::SyncResponse& r) { r.device_id = TestID(77); }},
      {"enrollment", [](wire::SyncResponse& r) { r.enrollment_id = TestID(77); }},
  };
  for (const Case& c : cases) {
    // The rows share one journalled envelope, which works because a refusal leaves it in flight.
    wire::SyncResponse r = Answer();
    c.change(r);
    Refused(r, "sync response identity mismatch", c.name);
  }
  // Built while the envelope still exists, so the answer itself is a matching one and the missing
  // envelope is the sole cause of the refusal.
  const wire::SyncResponse r = Answer();
  Change([](Capsule& c) { c.pending.reset(); });
  Refused(r, "no pending sync", "nothing in flight");
}

TEST_F(Exchange, AnotherEpochOnlyAsksForAReplacementPairing) {
  wire::SyncResponse r = Answer();
  r.controller_epoch = TestID(77);
  // A newer policy and a lease ride along to show that neither is taken from an answer with
  // another epoch.
  r.desired_state->revision = 2;
  r.leases = {wire::Credit{TestID(9), kToday, 600'000, "2026-11-20T09:10:00Z"}};
  // The expected record still contains the pending envelope and its queues, so the body comparison
  // below also proves that the exchange stays open although Accept reports success.
  Capsule expected = Now();
  expected.recovery_code = "controller_recovery_required";
  base::Result<Accepted> got = Send(r);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(repo_->Body(), *EncodeCapsule(expected));
}

// A first sync after pairing: no policy, no sync, no revision yet.
Capsule Unsynced() {
  // Each of the three fields cleared here is set again by a row of AccountContinuationRefusals,
  // where a single one is enough to refuse the continuation.
  Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  s.desired_state.reset();
  s.last_sync = base::Time();
  s.applied_revision = 0;
  return s;
}

// Starts from the fixture policy for the given zone so that the timezone and the remaining fields
// stay consistent, then replaces the binding and the revision.
wire::DesiredState PolicyOf(const wire::AccountBinding& account, const std::string& zone, wire::Counter revision) {
  wire::DesiredState d = *testing::EnrolledCapsule(zone).desired_state;
  d.account = account;
  d.revision = revision;
  return d;
}

TEST_F(Exchange, AFirstSyncMayContinueOnAnotherAccount) {
  Journal(Unsynced());
  // The ids and the identity revision differ from the fixture's, and the policy below also changes
  // the zone, so the checks show each value being copied into the enrollment.
  const wire::AccountBinding other{TestID(50), TestID(51), TestID(52), 3};
  wire::SyncResponse r = Answer();
  // DesiredIdentityMustMatchTheEnrollment shows another account being refused when a test does not
  // set this flag.
  r.account_continued = true;
  r.desired_state = PolicyOf(other, "America/New_York", 4);
  base::Result<Accepted> got = Send(r);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const Capsule s = Now();
  EXPECT_EQ(s.enrollment.account_id, other.account_id);
  EXPECT_EQ(s.enrollment.member_id, other.member_id);
  EXPECT_EQ(s.enrollment.assignment_id, other.assignment_id);
  EXPECT_EQ(s.enrollment.identity_revision, 3);
  EXPECT_EQ(s.enrollment.timezone, "America/New_York");
  ASSERT_TRUE(s.desired_state);
  EXPECT_EQ(s.desired_state->revision, 4);
}

TEST_F(Exchange, AccountContinuationRefusals) {
  const wire::AccountBinding other{TestID(50), TestID(51), TestID(52), 3};
  struct Case {
    const char* name;
    std::function<void(Capsule&)> record;
    std::function<void(wire::SyncResponse&)> answer;
  };
  // The first four rows spoil the record and the last three spoil the answer; without the
  // spoiling, each would be the continuation accepted in the test above.
  const Case cases[] = {
      {"a policy held", [](Capsule& s) { s.desired_state = testing::EnrolledCapsule().desired_state; },
       [](wire::SyncResponse&) {}},
      {"synced before", [](Capsule& s) { s.last_sync = At("2026-11-19T09:00:00Z"); }, [](wire::SyncResponse&) {}},
      {"a revision applied", [](Capsule& s) { s.applied_revision = 1; }, [](wire::SyncResponse&) {}},
      {"a revision failed", [](Capsule& s) { s.failed_revision = 1; }, [](wire::SyncResponse&) {}},
      {"no policy", [](Capsule&) {}, [](wire::SyncResponse& r) { r.desired_state.reset(); }},
      {"its own account", [](Capsule&) {},
       [](wire::SyncResponse& r) { r.desired_state->account.account_id = TestID(testing::kAccount); }},
      {"an activated transition", [](Capsule&) {},
       [](wire::SyncResponse& r) {
         r.assignment_transition = wire::AssignmentTransition{TestID(60), kServer, TestID(51), TestID(52), "activated"};
       }},
  };
  for (const Case& c : cases) {
    Capsule s = Unsynced();
    // The record is spoiled before journalling, so the envelope is built from it. The answer is
    // spoiled last, after the valid continuation is filled in, so a row can undo part of it, as
    // "no policy" does by resetting the policy.
    c.record(s);
    Journal(s);
    wire::SyncResponse r = Answer();
    r.account_continued = true;
    r.desired_state = PolicyOf(other, "America/New_York", 4);
    c.answer(r);
    Refused(r, "invalid account continuation", c.name);
  }
}

TEST_F(Exchange, DesiredStateRevisionsOnlyMoveForward) {
  // The same revision and content again: accepted, not installed, so no lease upkeep.
  Change([](Capsule& c) {
    c.lease_retry_at = At("2026-11-20T09:05:00Z");
    c.lease_backoff = seconds(8);
  });
  wire::SyncResponse same = Answer();
  ASSERT_TRUE(Send(same).ok());
  // Installing a policy zeroes both values, as AnInstalledPolicyResetsTheRetryAndReservesALease
  // checks, so finding them intact proves that the repeated policy was not installed.
  EXPECT_TRUE(Now().lease_retry_at.Equal(At("2026-11-20T09:05:00Z")));
  EXPECT_EQ(Now().lease_backoff, seconds(8));

  // The accepted answer closed the envelope, so a new one is needed before the next case.
  Journal(testing::EnrolledCapsule("Europe/Berlin"));
  wire::SyncResponse conflict = Answer();
  // The revision stays as held while one day's budget changes. A revision may stand for one
  // content only, so this is a conflict and not an update.
  conflict.desired_state->daily_ms[0] = 3'600'000;
  Refused(conflict, "policy revision conflict", "same revision, other content");

  // With no policy held there is nothing to compare against, yet the applied revision 6 still acts
  // as a floor and 5 is refused.
  Capsule lost = testing::EnrolledCapsule("Europe/Berlin");
  lost.desired_state.reset();
  lost.applied_revision = 6;
  Journal(lost);
  wire::SyncResponse older = Answer();
  older.desired_state = PolicyOf(testing::EnrolledCapsule().desired_state->account, "Europe/Berlin", 5);
  Refused(older, "policy revision regression", "older than the applied revision");

  Capsule held = testing::EnrolledCapsule("Europe/Berlin");
  // Here the floor comes from the held policy: it stands at 6 and the answer offers 5.
  held.desired_state.edit().revision = 6;
  Journal(held);
  older = Answer();
  older.desired_state->revision = 5;
  Refused(older, "policy revision regression", "older than the held revision");
}

TEST_F(Exchange, APauseMayLastAtMostADay) {
  // Tests both sides of the limit, counted from the server time. Starting at 09:00 on the 20th, a
  // pause until 09:00 on the 21st is accepted and one millisecond more is refused.
  for (auto [extra, ok] : {std::pair{milliseconds(0), true}, std::pair{milliseconds(1), false}}) {
    Journal(testing::EnrolledCapsule("Europe/Berlin"));
    wire::SyncResponse r = Answer();
    // The content changes, so the revision has to rise too; otherwise the revision conflict would
    // be reported instead of the deadline.
    r.desired_state->revision = 2;
    r.desired_state->protection_off_until = instant(At(kServer).Add(hours(24) + extra));
    r.desired_state->protection_resume_rules.emplace();
    if (ok) {
      base::Result<Accepted> got = Send(r);
      EXPECT_TRUE(got.ok()) << got.error().Message();
    } else {
      Refused(r, "protection deadline exceeds 24 hours", "24 h and 1 ms");
    }
  }
  // A policy without a pause forgets where the last one stood.
  Change([](Capsule& c) {
    // All three get set values so that the checks at the end would fail if the reset were lost.
    c.session.protection_resumed_until = At("2026-11-20T08:00:00Z");
    c.session.protection_active_until = At("2026-11-20T08:00:00Z");
    c.session.protection_anchor = protectionAnchor{At("2026-11-20T08:00:00Z"), At(kServer), At(kServer), seconds(1), "b"};
  });
  Journal(Now());
  wire::SyncResponse r = Answer();
  r.desired_state->revision = 3;
  r.desired_state->protection_off_until.reset();
  ASSERT_TRUE(Send(r).ok());
  EXPECT_TRUE(Now().session.protection_resumed_until.IsZero());
  EXPECT_TRUE(Now().session.protection_active_until.IsZero());
  EXPECT_FALSE(Now().session.protection_anchor);
}

TEST_F(Exchange, DesiredIdentityMustMatchTheEnrollment) {
  wire::SyncResponse r = Answer();
  // The ids still match here; a differing identity revision is enough for a refusal.
  r.desired_state->account.identity_revision = 2;
  Refused(r, "desired identity mismatch", "identity revision");
  // The refusal left the envelope in flight, so a second answer to it can be built without
  // journalling again.
  r = Answer();
  r.desired_state->account.account_id = TestID(50);
  Refused(r, "desired identity mismatch", "account");
}

TEST(DesiredState, SurvivesStoreAndReloadByteForByte) {
  // The conflict check compares encodings with the held state, which went through the
  // repository's lenient reading of its cached section.
  wire::DesiredState d;
  // The path starts from the source directory, so the test does not depend on the working
  // directory. A file that cannot be opened yields empty text, which the Decode check below then
  // reports.
  const std::string fixture = [] {
    std::ifstream in(std::string(TAVMIN_SOURCE_DIR) + "/src/wire/testdata/desired_state_full.json");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  ASSERT_TRUE(wire::Decode("DesiredState", fixture, d).ok());
  Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  s.desired_state = d;
  base::Result<std::string> body = EncodeCapsule(s);
  ASSERT_TRUE(body.ok());
  base::Result<StoredCapsule> stored = DecodeStoredCapsule(*body);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  // The cached sections are decoded in a second step into the same record, so the desired state is
  // looked at only after this call.
  EXPECT_FALSE(DecodeCachedSections(stored->cached, stored->record));
  ASSERT_TRUE(stored->record.desired_state);
  // If a reload dropped a field or filled one in, the same policy sent again would encode
  // differently from the held one and be taken for a revision conflict.
  EXPECT_EQ(strictjson::Marshal(*stored->record.desired_state), strictjson::Marshal(d));
}

// Fixture for moving the account to another member. Reset builds a record that meets the transfer
// conditions and Moving builds the answer that activates the transfer, so a test can break one
// condition at a time.
class Transfer : public Exchange {
 protected:
  // A record quiesced for transition 60, which moves the account to member 61 and assignment 62;
  // the envelope announced it ready. Earlier days carry use; the lease is settled.
  Transfer() { Reset(); }

  void Reset() {
    Capsule s = testing::EnrolledCapsule("Europe/Berlin");
    // Stored as pending; Moving sends the same ids with the status activated. The ids have to
    // agree, since an answer naming another member is refused as not acknowledged.
    s.assignment_transition = wire::AssignmentTransition{TestID(60), kServer, TestID(61), TestID(62), "pending"};
    s.assignment_quiesced = true;
    s.accounting.days.emplace();
    for (const char* date : {"2026-11-18", "2026-11-19"}) {
      DayTotal day;
      day.date = date;
      day.reported_ms = day.covered_ms = 60'000;
      s.accounting.days.edit()[date] = day;
    }
    // The grant and the closed mark share lease id 9. Removing the mark leaves the lease open,
    // which is how the last refusal row gets its case.
    s.lease_grants = {wire::Credit{TestID(9), "2026-11-19", 600'000, "2026-11-19T10:00:00Z"}};
    s.lease_closed = Table<bool>{{TestID(9), true}};
    // The envelope announces the id of the transition itself; that is the acknowledgement an
    // activated transition needs.
    Journal(s, TestID(60));
  }

  // The policy's binding must name the same member and assignment as the transition, and its
  // revision must be newer than the held one, or the transfer is refused.
  wire::SyncResponse Moving() const {
    wire::SyncResponse r = Answer();
    r.assignment_transition = wire::AssignmentTransition{TestID(60), kServer, TestID(61), TestID(62), "activated"};
    r.desired_state->account.member_id = TestID(61);
    r.desired_state->account.assignment_id = TestID(62);
    r.desired_state->revision = 2;
    return r;
  }
};

TEST_F(Transfer, MovesTheAccountAndLeavesEarlierDaysWithTheOldBinding) {
  base::Result<Accepted> got = Send(Moving());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const Capsule s = Now();
  EXPECT_EQ(s.enrollment.member_id, TestID(61));
  EXPECT_EQ(s.enrollment.assignment_id, TestID(62));
  // The enrollment now names the new member, so this table is what still ties the earlier days to
  // the old one.
  ASSERT_TRUE(s.accounting_attribution);
  for (const char* date : {"2026-11-18", "2026-11-19"}) {
    ASSERT_EQ(s.accounting_attribution->count(date), 1u) << date;
    const accountingAttribution& was = s.accounting_attribution->at(date);
    EXPECT_EQ(was.member_id, TestID(testing::kMember)) << date;
    EXPECT_EQ(was.assignment_id, TestID(testing::kAssignment)) << date;
  }
  // The quiesced state belongs to the pending transition and ends once the move is made.
  EXPECT_FALSE(s.assignment_quiesced);
}

TEST_F(Transfer, EachConditionRefusesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Capsule&)> record;
    std::function<void(wire::SyncResponse&)> answer;
    const char* error;
  };
  // Each row departs in one place from the pair that Reset and Moving make, which on its own is
  // accepted. The message tells which condition stopped the transfer.
  const Case cases[] = {
      {"no activated transition", [](Capsule&) {}, [](wire::SyncResponse& r) { r.assignment_transition->status = "pending"; },
       "assignment transfer not acknowledged"},
      {"another member announced", [](Capsule&) {},
       [](wire::SyncResponse& r) { r.assignment_transition->member_id = TestID(70); },
       "assignment transfer not acknowledged"},
      {"another zone", [](Capsule&) {}, [](wire::SyncResponse& r) { r.desired_state->timezone = "Europe/Paris"; },
       "unsafe assignment transfer"},
      {"no newer revision", [](Capsule&) {}, [](wire::SyncResponse& r) { r.desired_state->revision = 1; },
       "unsafe assignment transfer"},
      {"use on the transfer date",
       [](Capsule& c) {
         // A single covered millisecond on the transfer date is enough. Attribution is kept per
         // date with one binding each, so a day with use cannot be shared between two members.
         DayTotal day;
         day.date = kToday;
         day.covered_ms = 1;
         c.accounting.days.edit()[kToday] = day;
       },
       [](wire::SyncResponse&) {}, "assignment date already observed"},
      {"an open lease", [](Capsule& c) { c.lease_closed.edit().clear(); }, [](wire::SyncResponse&) {},
       "assignment lease not closed"},
  };
  for (const Case& c : cases) {
    Reset();
    // Runs after the envelope is journalled, so the announcement stays valid and only the record
    // differs when the answer arrives.
    Change(c.record);
    wire::SyncResponse r = Moving();
    c.answer(r);
    Refused(r, c.error, c.name);
  }
}

TEST_F(Exchange, AssignmentTransitions) {
  const wire::AssignmentTransition held{TestID(60), kServer, TestID(61), TestID(62), "pending"};
  struct Case {
    const char* name;
    std::optional<wire::AssignmentTransition> answer;
    bool stored;
    bool quiesced;
  };
  // Differs from the held transition in its id alone, so it counts as a new one and the quiesced
  // state of the old one must not carry over.
  wire::AssignmentTransition other = held;
  other.id = TestID(63);
  wire::AssignmentTransition cancelled = held;
  cancelled.status = "cancelled";
  wire::AssignmentTransition activated = held;
  activated.status = "activated";
  // Names the member and assignment the record is already enrolled with, so the policy's binding
  // needs no change and this is not a move.
  activated.member_id = TestID(testing::kMember);
  activated.assignment_id = TestID(testing::kAssignment);
  // Quiesced survives in a single row, where the answer repeats the held transition as still
  // pending. The stored transition itself goes when the answer has none or a cancelled one.
  const Case cases[] = {
      {"none", std::nullopt, false, false},
      {"a new one pending", other, true, false},
      {"the same one pending", held, true, true},
      {"cancelled", cancelled, false, false},
      {"activated with a member", activated, true, false},
  };
  for (const Case& c : cases) {
    Capsule s = testing::EnrolledCapsule("Europe/Berlin");
    s.assignment_transition = held;
    s.assignment_quiesced = true;
    Journal(s);
    wire::SyncResponse r = Answer();
    r.assignment_transition = c.answer;
    base::Result<Accepted> got = Send(r);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Now().assignment_transition.has_value(), c.stored) << c.name;
    EXPECT_EQ(Now().assignment_quiesced, c.quiesced) << c.name;
  }
}

TEST_F(Exchange, AnAssignmentEndIsRecordedOnlyOnceAcknowledged) {
  // Having neither a member nor an assignment is what makes this an end and not a move.
  wire::AssignmentTransition end{TestID(60), kServer, std::nullopt, std::nullopt, "activated"};
  Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  s.assignment_transition = end;
  s.assignment_transition->status = "pending";
  s.assignment_quiesced = true;
  // A lease for today and a hold are placed in the record so that the checks below can show the
  // removal clearing them.
  s.lease_grants = {wire::Credit{TestID(9), kToday, 600'000, "2026-11-20T09:10:00Z"}};
  s.holds = {Hold{"presence_unknown", "core.presence", At(kServer)}};

  Journal(s);
  wire::SyncResponse r = Answer();
  r.assignment_transition = end;
  Refused(r, "assignment end not acknowledged", "not announced");

  // The same record again, now with the transition id announced in the envelope; this is the one
  // difference from the refused case above.
  Journal(s, TestID(60));
  r = Answer();
  r.assignment_transition = end;
  base::Result<Accepted> got = Send(r);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  Capsule after = Now();
  EXPECT_EQ(after.recovery_code, "enrollment_removed");
  EXPECT_TRUE(after.enrollment_removed);
  EXPECT_FALSE(after.desired_state);
  EXPECT_TRUE(after.holds.empty());
  EXPECT_FALSE(after.lease_grants);

  // Acknowledged by the envelope whose answer was lost, replayed under a control envelope.
  Capsule replay = s;
  replay.desired_state.reset();
  wire::SyncRequest lost = testing::RequestSkeleton();
  lost.assignment_ready = TestID(60);
  // The announcement exists only in these replayed bytes. The digest is computed from the same
  // bytes so that the two stored values agree.
  const std::string body = *wire::Encode("SyncRequest", lost);
  replay.replaying.emplace();
  replay.replaying.edit().body.assign(body.begin(), body.end());
  replay.replaying.edit().digest = digest(body);
  // Journalled without an announcement, so the new envelope acknowledges nothing itself and Accept
  // has to find the id in the replayed body.
  Journal(replay);
  ASSERT_TRUE(Now().pending->control_only);
  r = Answer();
  r.assignment_transition = end;
  got = Send(r);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(Now().enrollment_removed);
  EXPECT_FALSE(Now().replaying);
}

TEST_F(Exchange, RejectionsMustNameASentItem) {
  struct Case {
    const char* name;
    wire::Rejection rejection;
  };
  // The limit is the number of items sent, not the length of the queue. One usage batch was sent,
  // so index 1 is refused although the queue holds two by now.
  const Case cases[] = {
      {"index equal to the sent count", {"usage_batches", 1, "invalid_report"}},
      {"negative", {"time_requests", -1, "invalid_report"}},
      {"session events", {"session_events", 0, "invalid_report"}},
      {"another collection", {"holds", 0, "invalid_report"}},
  };
  for (const Case& c : cases) {
    wire::SyncResponse r = Answer();
    r.rejections = {c.rejection};
    // The codec itself refuses some (a negative index, an unknown collection) before the record
    // is looked at.
    const bool contract_valid = wire::Encode("SyncResponse", r).ok();
    const std::string before = repo_->Body();
    // Marshal writes the bytes without the contract check that Encode makes, so an answer Encode
    // refuses can still be handed to Accept.
    base::Result<Accepted> got = Accept(kCtx, *repo_, strictjson::Marshal(r), true);
    ASSERT_FALSE(got.ok()) << c.name;
    // Where the contract refuses the answer first, the message is not pinned down; that the record
    // stays unchanged is checked in both cases.
    if (contract_valid) {
      EXPECT_EQ(got.error().Message(), "invalid rejection index") << c.name;
    }
    EXPECT_EQ(repo_->Body(), before) << c.name;
  }
}

TEST_F(Exchange, RejectedItemsStayQueuedAheadOfLaterOnes) {
  wire::SyncResponse r = Answer();
  // Index 0 is the 08:00 batch. It must stay ahead of the 08:30 one, so the queue keeps its order.
  // The lease request is not named and leaves the queue as delivered.
  r.rejections = {{"usage_batches", 0, "invalid_report"}, {"time_requests", 0, "invalid_report"}};
  ASSERT_TRUE(Send(r).ok());
  const Capsule s = Now();
  ASSERT_EQ(s.usage_batches->size(), 2u);
  EXPECT_EQ(s.usage_batches->at(0).sample_at, "2026-11-20T08:00:00Z");
  EXPECT_EQ(s.usage_batches->at(1).sample_at, "2026-11-20T08:30:00Z");
  ASSERT_EQ(s.time_requests->size(), 1u);
  EXPECT_TRUE(s.lease_requests->empty());
}

TEST_F(Exchange, ACoveringGapClearsTheOverflowUnlessUsageWasRejected) {
  for (bool rejected : {false, true}) {
    Capsule s = testing::EnrolledCapsule("Europe/Berlin");
    s.overflow = Span{At("2026-11-20T07:00:00Z"), At("2026-11-20T08:00:00Z")};
    Journal(s);
    // Confirms that the envelope really covers the overflow; without this, the cleared overflow
    // below would prove nothing.
    ASSERT_TRUE(Now().pending->coverage_gap) << rejected;
    wire::SyncResponse r = Answer();
    if (rejected) r.rejections = {{"usage_batches", 0, "invalid_report"}};
    ASSERT_TRUE(Send(r).ok()) << rejected;
    // The loop variable doubles as the expected value: the overflow is cleared when the usage was
    // taken and kept when batch 0 was rejected.
    EXPECT_EQ(Now().overflow.has_value(), rejected) << rejected;
  }
}

TEST_F(Exchange, AControlEnvelopeEndsTheReplay) {
  Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  const std::string body = *wire::Encode("SyncRequest", testing::RequestSkeleton());
  s.replaying.emplace();
  s.replaying.edit().body.assign(body.begin(), body.end());
  s.replaying.edit().digest = digest(body);
  Journal(s);
  // Queued after the envelope was built, so request 201 was not sent and must survive, while
  // request 200 was sent and leaves the queue.
  Change([](Capsule& c) { c.time_requests.edit().push_back(testing::TimeRequestOf(TestID(201), kServer)); });
  ASSERT_TRUE(Now().pending->control_only);
  wire::SyncResponse r = Answer();
  wire::TimeRequestResult answered;
  answered.request_id = TestID(200);
  answered.status = "declined";
  answered.answered_at = kServer;
  // The amount is recorded under the request id, so 900,000 ms is expected in request_amounts for
  // request 200 even though the request was declined.
  answered.requested_ms = 900'000;
  r.time_request_results = {answered};
  ASSERT_TRUE(Send(r).ok());
  const Capsule after = Now();
  EXPECT_FALSE(after.replaying);
  ASSERT_EQ(after.time_requests->size(), 1u);
  EXPECT_EQ(after.time_requests->front().request_id, TestID(201));
  // Both batches are still there: the one queued before the envelope was built and the one queued
  // behind it.
  EXPECT_EQ(after.usage_batches->size(), 2u) << "a control envelope took no usage";
  EXPECT_EQ(after.request_amounts->at(TestID(200)), 900'000);
}

TEST_F(Exchange, DaysAreAcceptedOnlyOnAnExactReport) {
  // The rounds differ in the locally reported total alone. 0 ms agrees with the answer and the day
  // is accepted; 5 ms does not and the day stays open.
  for (int64_t local_ms : {0, 5}) {
    Capsule s = testing::EnrolledCapsule("Europe/Berlin");
    DayTotal day;
    day.date = kToday;
    day.reported_ms = local_ms;
    s.accounting.days.emplace()[kToday] = day;
    Journal(s);
    ASSERT_TRUE(Send(Answer()).ok());
    EXPECT_EQ(Now().accounting.days->at(kToday).accepted, local_ms == 0) << local_ms;
  }
}

TEST_F(Exchange, BudgetDaysCarryOverOnlyOnce) {
  Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  DayTotal day;
  day.date = "2026-11-19";
  day.reported_ms = day.covered_ms = 1'800'000;
  day.synced_uncharged_ms = 5'000;
  // The hour agrees with its day: 08:00 UTC is 09:00 in Berlin, ordinal 9 counting from 0 at
  // midnight, and its 1,800,000 ms are the day's whole total.
  HourTotal hour;
  hour.hour_ordinal = 9;
  hour.starts_at = At("2026-11-19T08:00:00Z");
  hour.ends_at = At("2026-11-19T09:00:00Z");
  hour.reported_ms = hour.covered_ms = 1'800'000;
  day.hours = std::vector<HourTotal>{hour};
  s.accounting.days.emplace()["2026-11-19"] = day;
  s.usage_summary.local_date = "2026-11-19";
  s.usage_summary.as_of = "2026-11-19T20:00:00Z";
  for (bool carried_before : {false, true}) {
    // Works on a copy so that the second round starts from the same record as the first.
    Capsule record = s;
    if (carried_before) record.usage_summary.budget_days = {wire::BudgetUsageDay{"2026-11-16", 0, 0}};
    Journal(record);
    wire::SyncResponse r = Answer();
    r.usage_summary.budget_days = {wire::BudgetUsageDay{"2026-11-19", 1'000'000, 1'000'000}};
    ASSERT_TRUE(Send(r).ok()) << carried_before;
    // On the first carry-over the synced total is the answer's figure plus the day's uncharged
    // time: 1,000,000 + 5,000 = 1,005,000. A record that already had budget days skips this step
    // and the total stays 0.
    EXPECT_EQ(Now().accounting.days->at("2026-11-19").synced_reported_ms, carried_before ? 0 : 1'005'000)
        << carried_before;
    // Holds in both rounds, so the list from the answer is not merged with the earlier one.
    EXPECT_EQ(Now().usage_summary.budget_days.size(), 1u);
  }
}

TEST_F(Exchange, SettlementsForgetUntrustedUseExceptTheRenewingLeases) {
  Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  s.usage_batches = {testing::UsageBatchOf("2026-11-20T08:00:00Z", {kToday})};
  Journal(s);
  Change([](Capsule& c) {
    // The envelope's batch settles leases 1 and 2 (written into the journalled bytes below).
    c.untrusted_lease_use[TestID(1)] = seconds(3);
    c.untrusted_lease_use[TestID(2)] = seconds(4);
    c.untrusted_lease_use[TestID(3)] = seconds(5);
    c.renewing = wire::Credit{TestID(2), kToday, 600'000, "2026-11-20T09:10:00Z"};
    // Lease 1 is today's newest, so retention keeps its history for the test to read.
    c.lease_history = Table<LeaseRetention>{{TestID(1), LeaseRetention{TestID(301), base::Time()}}};
    c.lease_intents.edit()[TestID(301)] = testing::LeaseRequestOf(TestID(301), kToday);
    // Settlements count when they are in the bytes that were sent, so the journalled body is
    // decoded, edited and encoded again.
    wire::SyncRequest sent;
    ASSERT_TRUE(wire::Decode("SyncRequest",
                             std::string_view(reinterpret_cast<const char*>(c.pending->body.data()),
                                              c.pending->body.size()),
                             sent)
                    .ok());
    sent.usage_batches[0].settlements = {wire::Settlement{TestID(1), kServer, 1}, wire::Settlement{TestID(2), kServer, 1}};
    // The head of the queue has to equal the batch in the envelope, since queuesHoldEnvelope
    // compares the two.
    c.usage_batches.edit().front() = sent.usage_batches[0];
    const std::string body = *wire::Encode("SyncRequest", sent);
    c.pending.edit().body.assign(body.begin(), body.end());
    // Recomputed because the body changed; the old digest would no longer belong to the stored
    // bytes.
    c.pending.edit().digest = digest(body);
  });
  ASSERT_TRUE(Send(Answer()).ok());
  const Capsule after = Now();
  EXPECT_EQ(after.untrusted_lease_use.count(TestID(1)), 0u);
  EXPECT_EQ(after.untrusted_lease_use.count(TestID(2)), 1u);
  EXPECT_EQ(after.untrusted_lease_use.count(TestID(3)), 1u);
  EXPECT_TRUE(after.lease_history->at(TestID(1)).settled_at.Equal(At(kServer)));
}

TEST_F(Exchange, DetectionsAndTheUninstallReport) {
  // Re-recorded with another instant after the envelope was built: a new observation, kept.
  Change([](Capsule& c) { c.detections.edit().push_back(DetectionAt("2026-11-20T07:30:00Z")); });
  ASSERT_TRUE(Send(Answer()).ok());
  ASSERT_EQ(Now().detections->size(), 1u);
  // The 07:00 detection was in the envelope and is gone. Both share the same kind and code, so the
  // instant alone tells a delivered detection from a new one.
  EXPECT_EQ(Now().detections->front().observed_at, "2026-11-20T07:30:00Z");

  struct Case {
    bool cleanup_prepared;
    bool reported_before;
    bool uninstall_sent;
    bool reported;
  };
  // Columns are cleanup prepared, reported before, uninstall sent, and the expected flag. With
  // cleanup prepared, sending the report sets the flag and an earlier report keeps it; without
  // cleanup prepared the flag ends up false, even if it was set before.
  const Case cases[] = {
      {true, false, true, true},  {true, false, false, false}, {true, true, false, true},
      {false, true, true, false},
  };
  for (const Case& c : cases) {
    Capsule s = testing::EnrolledCapsule("Europe/Berlin");
    s.cleanup_prepared = c.cleanup_prepared;
    s.uninstall_reported = c.reported_before;
    Journal(s);
    if (c.uninstall_sent) {
      // Detections go out in every non-control envelope; re-journal with the uninstall report.
      Change([](Capsule& rec) {
        // The journalled envelope was built without the report, so it is dropped and prepare can
        // build a new one from the changed detections.
        rec.pending.reset();
        rec.detections = {wire::Detection{"tamper_detected", "agent_uninstalled", "2026-11-20T07:00:00Z", false}};
      });
      ASSERT_TRUE(prepare(kCtx, *repo_, testing::RequestSkeleton(), false).ok());
    }
    ASSERT_TRUE(Send(Answer()).ok());
    EXPECT_EQ(Now().uninstall_reported, c.reported)
        << c.cleanup_prepared << c.reported_before << c.uninstall_sent;
  }
}

TEST_F(Exchange, CredentialConfirmation) {
  for (bool dated : {false, true}) {
    Capsule s = testing::EnrolledCapsule("Europe/Berlin");
    s.awaiting_credential_confirmation = true;
    // Valid until the 27th by the record. An answer that gives a date, here the 21st, replaces it;
    // an answer without one leaves it. The confirmation is settled either way.
    s.previous_credential = Credential{"key", "chain", At("2026-11-27T00:00:00Z")};
    Journal(s);
    wire::SyncResponse r = Answer();
    if (dated) r.previous_certificate_valid_until = "2026-11-21T00:00:00Z";
    ASSERT_TRUE(Send(r).ok());
    EXPECT_FALSE(Now().awaiting_credential_confirmation);
    EXPECT_TRUE(Now().previous_credential->valid_until.Equal(At(dated ? "2026-11-21T00:00:00Z" : "2026-11-27T00:00:00Z")));
  }
}

TEST_F(Exchange, AnInstalledPolicyResetsTheRetryAndReservesALease) {
  Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  s.lease_requests.reset();
  s.lease_retry_at = At("2026-11-20T09:05:00Z");
  s.lease_backoff = seconds(8);
  Journal(s);
  wire::SyncResponse r = Answer();
  r.desired_state->revision = 2;
  // One hour for each of the seven days, so today has an allowance from which a lease can be
  // requested.
  r.desired_state->daily_ms = wire::DailyBudgets(7, int64_t{3'600'000});
  base::Result<Accepted> got = Send(r);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->LeaseQueued);
  EXPECT_FALSE(got->LeaseErr);
  const Capsule after = Now();
  EXPECT_TRUE(after.lease_retry_at.IsZero());
  EXPECT_EQ(after.lease_backoff, nanoseconds(0));
  // The request sent with the envelope has left the queue, so the single entry is the one queued
  // by installing the policy.
  ASSERT_EQ(after.lease_requests->size(), 1u);
  EXPECT_EQ(after.lease_requests->front().local_date, kToday);
}

TEST(QueuesHoldEnvelope, ComparesLeadingEntries) {
  Capsule s = testing::EnrolledCapsule();
  s.usage_batches = {testing::UsageBatchOf("2026-11-20T08:00:00Z", {kToday}),
                     testing::UsageBatchOf("2026-11-20T08:30:00Z", {kToday})};
  s.lease_requests = {testing::LeaseRequestOf(TestID(1), kToday)};
  wire::SyncRequest sent = testing::RequestSkeleton();
  // The envelope holds one batch and the queue two. Only the leading entries are compared, so
  // later additions do not break the match.
  sent.usage_batches = {s.usage_batches->front()};
  sent.lease_requests = *s.lease_requests;
  EXPECT_TRUE(detail::queuesHoldEnvelope(s, sent));
  // One second of difference in the leading batch is enough to fail.
  sent.usage_batches.front().sample_at = "2026-11-20T08:00:01Z";
  EXPECT_FALSE(detail::queuesHoldEnvelope(s, sent));
  sent.usage_batches = {s.usage_batches->front()};
  // The batches match again, but the envelope now has a time request that the record does not have
  // queued.
  sent.time_requests = {testing::TimeRequestOf(TestID(2), kServer)};
  EXPECT_FALSE(detail::queuesHoldEnvelope(s, sent));
}

TEST(AcceptProperty, RandomAnswersFailWithoutATraceOrCloseTheEnvelope) {
  // The fixed seed makes a failing round repeatable. Values are taken with a plain remainder, as
  // the results of the standard distributions may differ between libraries.
  std::mt19937 rng(1120);
  // True about once in the given number of draws, so coin(3) holds for roughly a third of the
  // rounds.
  auto coin = [&rng](int in) { return rng() % static_cast<unsigned>(in) == 0; };
  // Yields 0 to n - 1; the revision below, 1 + pick(4), is therefore 1 to 4.
  auto pick = [&rng](int n) { return static_cast<int64_t>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 60; ++round) {
    Capsule s = testing::EnrolledCapsule("Europe/Berlin");
    s.usage_batches = {testing::UsageBatchOf("2026-11-20T08:00:00Z", {kToday})};
    s.lease_requests = {testing::LeaseRequestOf(TestID(100), kToday)};
    s.lease_intents.emplace()[TestID(100)] = s.lease_requests->front();
    s.time_requests = {testing::TimeRequestOf(TestID(200), "2026-11-20T08:00:00Z")};
    if (coin(3)) s.desired_state.edit().daily_ms = wire::DailyBudgets(7, int64_t{3'600'000});
    // Puts the floor at 3, so that answers with revision 1 or 2 fall behind it.
    if (coin(4)) s.applied_revision = 3;
    testing::MemoryRepository repo(s);
    ASSERT_TRUE(prepare(kCtx, repo, testing::RequestSkeleton(), false).ok());
    const std::string before = repo.Body();
    wire::SyncResponse r = ResponseTo(repo.Snapshot(), kServer);
    if (coin(6)) r.request_sequence += 1;
    if (coin(8)) r.controller_epoch = TestID(77);
    if (coin(3)) r.desired_state->revision = 1 + pick(4);
    if (coin(5)) r.desired_state->daily_ms[pick(7)] = 60'000 * pick(100);
    if (coin(6)) r.desired_state->account.member_id = TestID(61);
    // Two requests cannot be reached by index here: each queue sent one item, so of the indices 0
    // to 2 only 0 names a sent item.
    if (coin(4)) r.rejections.push_back({coin(2) ? "usage_batches" : "lease_requests", pick(3), "invalid_report"});
    if (coin(4)) r.leases.push_back(wire::Credit{TestID(9), coin(5) ? "2026-11-21" : kToday, 60'000 * pick(20),
                                                 instant(At(kServer).Add(minutes(pick(30))))});
    if (coin(4)) {
      // Answers the queued request 100. A grant carries a lease id, an amount of 0 to 19 minutes
      // and an expiry 0 to 29 minutes ahead; a denial carries a code instead.
      wire::LeaseResult result;
      result.request_id = TestID(100);
      result.outcome = coin(2) ? "granted" : "denied";
      if (result.outcome == "granted") {
        result.lease_id = TestID(9);
        result.granted_ms = 60'000 * pick(20);
        result.expires_at = instant(At(kServer).Add(minutes(pick(30))));
      } else {
        result.code = "allowance_exhausted";
      }
      r.lease_results = {result};
    }
    const base::Result<std::string> body = wire::Encode("SyncResponse", r);
    if (!body.ok()) continue;  // the contract refuses it before anything is looked at
    base::Result<Accepted> got = Accept(kCtx, repo, *body, coin(2));
    const Capsule after = repo.Snapshot();
    // Each answer must end in one of three ways: refused with the stored bytes unchanged, another
    // epoch with the recovery code as the sole change, or accepted with the envelope closed.
    if (!got.ok()) {
      EXPECT_EQ(repo.Body(), before) << round << ": " << got.error().Message();
    } else if (after.recovery_code == "controller_recovery_required") {
      Capsule expected = *DecodeCapsule(before);
      expected.recovery_code = "controller_recovery_required";
      EXPECT_EQ(repo.Body(), *EncodeCapsule(expected)) << round;
    } else {
      EXPECT_FALSE(after.pending) << round;
    }
  }
}

}  // namespace
}  // namespace tavmin::core
