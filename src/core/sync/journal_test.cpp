/*
 * Runs prepare and digest against an in-memory repository and checks both the bytes handed back
 * and the record left behind. The bytes are decoded again through the contract codec, so the
 * assertions see what a reader of the envelope would see, while comparisons of the whole encoded
 * record show that a call changed nothing. A repository that holds a pending envelope answers with
 * its old bytes, so a test that needs a newly built envelope starts a fresh repository or clears
 * pending first. The size tests tune an inventory's padding until the envelope is one byte too
 * long.
 */
#include "core/sync/journal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/engine/interfaces.h"
#include "strictjson/record.h"
#include "testing/memory_repository.h"
#include "testing/sync_fixtures.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

using testing::EnrolledCapsule;
using testing::LeaseRequestOf;
using testing::RequestSkeleton;
using testing::TestID;
using testing::TimeRequestOf;
using testing::UsageBatchOf;

const base::Context kCtx = base::Context::Background();

// Decodes under the same record name that prepareChange encodes with. A failure is recorded but
// does not stop the test, so the caller goes on with whatever was decoded.
wire::SyncRequest Decoded(const std::string& body) {
  wire::SyncRequest request;
  base::Error err = wire::Decode("SyncRequest", body, request);
  EXPECT_TRUE(err.ok()) << err.Message();
  return request;
}

// The journal keeps the body as bytes; as a string it can be compared directly with what prepare
// returned.
std::string Stored(const Pending& pending) { return std::string(pending.body.begin(), pending.body.end()); }

// Detections made here differ in their time alone, so a test that needs distinct ones passes
// distinct times.
wire::Detection DetectionAt(std::string_view at) {
  return wire::Detection{"tamper_detected", "clock_changed", std::string(at), false};
}

// An enrolled record with one of each queued item and a detection.
Capsule Busy() {
  // The fixture starts at sequence 0 with a policy applied at revision 1. Tests that expect
  // sequence 1 after the first envelope, or 0 after a refusal, depend on that.
  Capsule c = EnrolledCapsule();
  c.usage_batches = {UsageBatchOf("2026-11-20T08:00:00Z", {"2026-11-20"})};
  c.lease_requests = {LeaseRequestOf(TestID(100), "2026-11-20")};
  c.time_requests = {TimeRequestOf(TestID(200), "2026-11-20T08:00:00Z")};
  c.detections = {DetectionAt("2026-11-20T07:00:00Z")};
  return c;
}

// Stored digests are compared as text, so a change of letter case here would make an envelope
// already in the journal fail with the mismatch error.
TEST(Digest, IsSha256InLowerCaseHex) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Prepare, JournalsTheHeaderQueuesAndStatus) {
  testing::MemoryRepository repo(Busy());
  wire::SyncRequest skeleton = RequestSkeleton();
  // The record does not supply assignment_ready: it comes from the skeleton and has to survive in
  // a normal envelope.
  skeleton.assignment_ready = TestID(300);
  // An event is planted so that the empty list checked below shows that prepareChange cleared it,
  // not that there was none to begin with.
  skeleton.session_events.push_back(wire::SessionEvent{"session_started", TestID(5), 1, "2026-11-20T08:00:00Z", "x"});
  base::Result<std::string> body = prepare(kCtx, repo, skeleton, false);
  ASSERT_TRUE(body.ok()) << body.error().Message();

  const Capsule s = repo.Snapshot();
  ASSERT_TRUE(s.pending);
  // A resend hands out the stored body again, so it has to equal the posted bytes exactly, and the
  // digest has to be taken over those same bytes.
  EXPECT_EQ(Stored(*s.pending), *body);
  EXPECT_EQ(s.pending->digest, digest(*body));
  EXPECT_EQ(s.pending->sequence, 1);
  EXPECT_EQ(s.request_sequence, 1);
  EXPECT_FALSE(s.pending->control_only);
  // created_at is read from the skeleton's sent_at, not from a clock.
  EXPECT_TRUE(s.pending->created_at.Equal(testing::At("2026-11-20T08:15:30Z")));
  EXPECT_FALSE(s.pending->coverage_gap);

  const wire::SyncRequest r = Decoded(*body);
  EXPECT_EQ(r.protocol_version, "1.0");
  EXPECT_EQ(r.request_sequence, 1);
  EXPECT_EQ(r.group_id, s.enrollment.group_id);
  EXPECT_EQ(r.device_id, s.enrollment.device_id);
  EXPECT_EQ(r.enrollment_id, s.enrollment.enrollment_id);
  EXPECT_EQ(r.controller_epoch, s.enrollment.controller_epoch);
  EXPECT_EQ(r.store_incarnation, s.store_incarnation);
  EXPECT_EQ(r.request_id.size(), 36u);
  EXPECT_EQ(r.usage_batches.size(), 1u);
  EXPECT_EQ(r.lease_requests.size(), 1u);
  EXPECT_EQ(r.time_requests.size(), 1u);
  EXPECT_EQ(r.assignment_ready, TestID(300));
  EXPECT_TRUE(r.session_events.empty());
  // Revision and detections come from the record and overwrite whatever status the skeleton had.
  EXPECT_EQ(r.status.applied_revision, 1);
  ASSERT_EQ(r.status.detections.size(), 1u);
  // Sending never takes anything off the queues.
  EXPECT_EQ(s.usage_batches->size(), 1u);
  EXPECT_EQ(s.lease_requests->size(), 1u);
  EXPECT_EQ(s.time_requests->size(), 1u);
  EXPECT_EQ(s.detections->size(), 1u);
}

// Once an envelope is pending, longer queues, another status, a later sent_at and a different mode
// must all leave the bytes as they were.
TEST(Prepare, PostsThePendingBytesAgainWhateverChanged) {
  testing::MemoryRepository repo(Busy());
  base::Result<std::string> first = prepare(kCtx, repo, RequestSkeleton(), false);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(repo.Commit(kCtx, [](Capsule& c) {
                    c.usage_batches.edit().push_back(UsageBatchOf("2026-11-20T09:00:00Z", {"2026-11-20"}));
                    c.lease_requests.edit().push_back(LeaseRequestOf(TestID(101), "2026-11-20"));
                    c.time_requests.edit().push_back(TimeRequestOf(TestID(201), "2026-11-20T09:00:00Z"));
                    // A newly built envelope would report this revision in its status, so equal
                    // bytes also show that the status was not refreshed.
                    c.failed_revision = 9;
                    return base::Error();
                  }).ok());
  const Capsule before = repo.Snapshot();
  // Both arguments differ from the first call. The pending branch returns before the skeleton is
  // copied, so neither can reach the bytes.
  base::Result<std::string> second = prepare(kCtx, repo, RequestSkeleton("2026-11-20T09:30:00Z"), true);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  // Comparing the whole encoded record also shows that the resend did not advance request_sequence
  // or touch the queues.
  EXPECT_EQ(repo.Body(), *EncodeCapsule(before));
}

TEST(Prepare, TamperedJournalIsNeverPostedNorRepaired) {
  testing::MemoryRepository repo(Busy());
  ASSERT_TRUE(prepare(kCtx, repo, RequestSkeleton(), false).ok());
  ASSERT_TRUE(repo.Commit(kCtx, [](Capsule& c) {
                    // Overwriting the last byte keeps the length, so the digest is what has to
                    // notice the change.
                    c.pending.edit().body.back() = ' ';
                    return base::Error();
                  }).ok());
  const std::string before = repo.Body();
  // The second call shows that the first refusal did not drop the pending envelope, which would
  // have let a new one be built.
  for (int call = 0; call < 2; ++call) {
    base::Result<std::string> body = prepare(kCtx, repo, RequestSkeleton(), false);
    ASSERT_FALSE(body.ok());
    EXPECT_TRUE(base::Is(body.error(), ErrJournalDigestMismatch()));
    EXPECT_EQ(body.error().Message(), "journal digest mismatch");
    EXPECT_EQ(repo.Body(), before);
  }
}

TEST(Prepare, SequenceRunsOutAtTheLastExactInteger) {
  Capsule c = Busy();
  // One below the limit: the check refuses a stored sequence at or above the maximum, so this
  // envelope still gets the maximum itself as its number and the next one is refused.
  c.request_sequence = kMaxRequestSequence - 1;
  testing::MemoryRepository repo(c);
  base::Result<std::string> body = prepare(kCtx, repo, RequestSkeleton(), false);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(Decoded(*body).request_sequence, kMaxRequestSequence);
  EXPECT_EQ(repo.Snapshot().request_sequence, kMaxRequestSequence);

  // Its answer accepted, no further envelope can be numbered.
  ASSERT_TRUE(repo.Commit(kCtx, [](Capsule& s) {
                    // With the envelope still pending, prepare would return its bytes before it
                    // reached the sequence check.
                    s.pending.reset();
                    return base::Error();
                  }).ok());
  const std::string before = repo.Body();
  body = prepare(kCtx, repo, RequestSkeleton(), false);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(), "request sequence exhausted");
  EXPECT_EQ(repo.Body(), before);
}

// Repeats one batch count times. hours and intervals are per date, so eight dates with 25 hours
// make a batch of 200 hours.
std::vector<wire::UsageBatch> Batches(int count, std::initializer_list<std::string_view> dates, int hours,
                                      int intervals) {
  return std::vector<wire::UsageBatch>(count, UsageBatchOf("2026-11-20T08:00:00Z", dates, hours, intervals));
}

TEST(Prepare, UsageBatchesStopAtTheFirstThatPassesALimit) {
  const std::initializer_list<std::string_view> eight_days = {"2026-11-10", "2026-11-11", "2026-11-12",
                                                              "2026-11-13", "2026-11-14", "2026-11-15",
                                                              "2026-11-16", "2026-11-17"};
  struct Case {
    const char* name;
    std::vector<wire::UsageBatch> queue;
    size_t sent;
  };
  // The limits are inclusive. Five batches of 200 hours reach 1,000 and are sent, and a sixth
  // would make 1,200. A batch of two dates with 256 intervals holds 512, so four reach 2,048 and a
  // fifth would make 2,560. The first case stops at the count of 128 batches instead.
  std::vector<Case> cases = {
      {"130 batches of one hour", Batches(130, {"2026-11-20"}, 1, 0), 128},
      {"six batches of 200 hours", Batches(6, eight_days, 25, 0), 5},
      {"five batches of 512 intervals", Batches(5, {"2026-11-19", "2026-11-20"}, 0, 256), 4},
      {"a small batch behind a refused one", Batches(5, {"2026-11-19", "2026-11-20"}, 0, 256), 4},
      {"1,000 hours exactly", Batches(1, eight_days, 25, 0), 1},
  };
  // Batches can only repeat one batch, so the small one is appended here. The scan ends at the
  // refused fifth batch and does not go on to look for one that fits.
  cases[3].queue.push_back(UsageBatchOf("2026-11-20T08:00:00Z", {"2026-11-20"}, 1, 1));
  for (const Case& c : cases) {
    Capsule s = EnrolledCapsule();
    s.usage_batches = c.queue;
    testing::MemoryRepository repo(s);
    base::Result<std::string> body = prepare(kCtx, repo, RequestSkeleton(), false);
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().Message();
    EXPECT_EQ(Decoded(*body).usage_batches.size(), c.sent) << c.name;
    // What was left out stays queued for a later envelope, and so does what was sent.
    EXPECT_EQ(repo.Snapshot().usage_batches->size(), c.queue.size()) << c.name;
  }
}

// Two switches act separately. Removal empties the request and usage lists but still reports
// detections; a control-only envelope, caused by a replacement pairing code or by a lost answer,
// leaves out the detections too. When both hold, the control-only rule decides about detections.
TEST(Prepare, ModesDecideWhatTheEnvelopeCarries) {
  struct Case {
    const char* name;
    std::string recovery_code;
    bool replaying;
    bool removing;
    bool control_only;
    bool carries_queues;
    bool carries_detections;
  };
  // The unverified release code would stop a normal envelope with the recovery error; removing is
  // what lets it through. The revoked code is let through in either mode, but makes the envelope
  // control-only.
  const Case cases[] = {
      {"normal", "", false, false, false, true, true},
      {"replacement pairing required", "controller_recovery_required", false, false, true, false, false},
      {"enrollment revoked", "enrollment_revoked", false, false, true, false, false},
      {"a lost answer owed", "", true, false, true, false, false},
      {"removal", "", false, true, false, false, true},
      {"removal of an unverified release", "native_release_unverified", false, true, false, false, true},
      {"removal while revoked", "enrollment_revoked", false, true, true, false, false},
  };
  for (const Case& c : cases) {
    Capsule s = Busy();
    s.recovery_code = c.recovery_code;
    if (c.replaying) {
      // An envelope whose answer was lost (retention is not run here, so any bytes do).
      s.replaying = Pending{};
    }
    testing::MemoryRepository repo(s);
    wire::SyncRequest skeleton = RequestSkeleton();
    // Set in every case, so that its absence from the decoded envelope means that the mode cleared
    // it.
    skeleton.assignment_ready = TestID(300);
    base::Result<std::string> body = prepare(kCtx, repo, skeleton, c.removing);
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().Message();
    const wire::SyncRequest r = Decoded(*body);
    EXPECT_EQ(repo.Snapshot().pending->control_only, c.control_only) << c.name;
    // Busy queues one of each item, so one or none tells whether the queues were carried.
    EXPECT_EQ(r.usage_batches.size(), c.carries_queues ? 1u : 0u) << c.name;
    EXPECT_EQ(r.lease_requests.size(), c.carries_queues ? 1u : 0u) << c.name;
    EXPECT_EQ(r.time_requests.size(), c.carries_queues ? 1u : 0u) << c.name;
    EXPECT_EQ(r.assignment_ready.has_value(), c.carries_queues) << c.name;
    EXPECT_EQ(r.status.detections.size(), c.carries_detections ? 1u : 0u) << c.name;
    EXPECT_TRUE(r.session_events.empty()) << c.name;
  }
}

// A recovery code that does not ask for a replacement pairing refuses before a sequence is taken,
// so the stored number stays 0 and no gap in the numbering arises.
TEST(Prepare, OtherRecoveryCodesStopSyncing) {
  Capsule s = Busy();
  s.recovery_code = "native_release_unverified";
  testing::MemoryRepository repo(s);
  base::Result<std::string> body = prepare(kCtx, repo, RequestSkeleton(), false);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(), "agent recovery required");
  EXPECT_FALSE(repo.Snapshot().pending);
  EXPECT_EQ(repo.Snapshot().request_sequence, 0);
}

TEST(Prepare, LostPolicyClaimsNoneAndAsksNoLease) {
  Capsule s = Busy();
  s.desired_state.reset();
  // A non-zero applied revision with no desired state is one of the two signs of a lost policy; a
  // past sync time is the other.
  s.applied_revision = 7;
  s.failed_revision = 8;
  testing::MemoryRepository repo(s);
  base::Result<std::string> body = prepare(kCtx, repo, RequestSkeleton(), false);
  ASSERT_TRUE(body.ok()) << body.error().Message();
  const wire::SyncRequest r = Decoded(*body);
  EXPECT_EQ(r.status.applied_revision, 0);
  // The fallback resets the applied revision alone. The failed revision is still reported, and
  // usage and time requests still go out, since just the lease list is cleared.
  EXPECT_EQ(r.status.failed_revision, 8);
  EXPECT_TRUE(r.lease_requests.empty());
  EXPECT_EQ(r.usage_batches.size(), 1u);
  EXPECT_EQ(r.time_requests.size(), 1u);
}

TEST(Prepare, CommitRefusedForSizeJournalsNothing) {
  Capsule s = Busy();
  s.usage_batches = Batches(40, {"2026-11-20"}, 20, 0);
  testing::MemoryRepository repo(s);
  // The limit leaves 100 bytes of growth, while the journalled body would add a second copy of the
  // 40 queued batches to the record.
  repo.SetJournalLimit(repo.JournalBytes() + 100);
  const std::string before = repo.Body();
  base::Result<std::string> body = prepare(kCtx, repo, RequestSkeleton(), false);
  ASSERT_FALSE(body.ok());
  // The refusal comes from the commit, after prepareChange had already filled the body. prepare
  // has to return the error and not those bytes, because nothing journalled would back them.
  EXPECT_TRUE(base::Is(body.error(), ErrJournalFull()));
  EXPECT_EQ(repo.Body(), before);
}

TEST(Prepare, CoverageGapRecordedOnlyWhenEveryGapDateIsReported) {
  // The gap spans two Berlin dates: the last hour of 18 November and the first hours of the 19th.
  struct Case {
    const char* name;
    std::initializer_list<std::string_view> dates;
    bool recorded;
  };
  // Reporting just the 19th leaves the 18th open, so accepting that envelope could not settle the
  // gap and it must not be recorded as covered.
  const Case cases[] = {
      {"one of two dates", {"2026-11-19"}, false},
      {"both dates", {"2026-11-18", "2026-11-19"}, true},
      {"no batch", {}, false},
  };
  for (const Case& c : cases) {
    Capsule s = EnrolledCapsule("Europe/Berlin");
    // Berlin is one hour ahead of UTC in November: the span runs from 23:30 on the 18th to 03:00
    // on the 19th local time. Read as UTC dates it would also touch two days, but coverage is
    // judged by local date.
    s.overflow = Span{testing::At("2026-11-18T22:30:00Z"), testing::At("2026-11-19T02:00:00Z")};
    // For the case without dates the queue stays unset, which is a different state from an empty
    // list.
    if (c.dates.size() != 0) s.usage_batches = {UsageBatchOf("2026-11-20T08:00:00Z", c.dates)};
    testing::MemoryRepository repo(s);
    ASSERT_TRUE(prepare(kCtx, repo, RequestSkeleton(), false).ok()) << c.name;
    const Capsule after = repo.Snapshot();
    EXPECT_EQ(after.pending->coverage_gap.has_value(), c.recorded) << c.name;
    if (c.recorded) {
      // The whole overflow span is copied into the pending envelope, not just the dates that were
      // matched.
      EXPECT_EQ(*after.pending->coverage_gap, *s.overflow) << c.name;
    }
  }
}

// An inventory whose encoding grows byte for byte with path_bytes.
wire::Inventory Padding(size_t apps, size_t path_bytes) {
  wire::Inventory inventory;
  inventory.revision = 1;
  for (size_t i = 0; i < apps; ++i) {
    // Spreads the remainder over the first applications so that the shares add up to path_bytes
    // exactly: 10 bytes over 4 applications give 3, 3, 2 and 2.
    const size_t share = path_bytes / apps + (i < path_bytes % apps ? 1 : 0);
    // The number in the identifier has four digits for the sizes used here, so identifiers are
    // distinct yet equally long, and the path is the one field whose length varies.
    inventory.applications.push_back(
        wire::InventoryApplication{"app-" + std::to_string(1000 + i) + std::string(248, 'i'), std::string(128, 'n'),
                                   std::string(256, 'b'),
                                   std::string(share, 'p'), std::string(256, 'u')});
  }
  return inventory;
}

// Finds the exact edge of the byte limit by measurement. OneByteOver measures a trimmed copy of
// the record, computes the padding that makes that copy one byte too long, and then prepares the
// untrimmed record with the same padding. The bound has to drop the trimmed items itself, plus one
// more.
class SizeBound : public ::testing::Test {
 protected:
  static constexpr size_t kApps = 512;
  static constexpr size_t kPathBytes = 300'000;

  // Enough of every kind that an inventory within the contract can fill the rest of the envelope.
  SizeBound() {
    s_ = EnrolledCapsule();
    s_.usage_batches.emplace();
    s_.time_requests.emplace();
    s_.lease_requests.emplace();
    s_.detections.emplace();
    for (int i = 0; i < 3; ++i) {
      // Bulky next to the single byte that is over, so dropping one item is enough to fit again.
      s_.usage_batches.edit().push_back(UsageBatchOf("2026-11-20T08:00:00Z", {"2026-11-20"}, 2, 100));
    }
    for (int i = 0; i < 20; ++i) {
      s_.time_requests.edit().push_back(TimeRequestOf(TestID(2000 + i), "2026-11-20T08:00:00Z"));
      s_.time_requests.edit().back().reason = std::string(400, 'r');
    }
    for (int i = 0; i < 128; ++i) {
      s_.lease_requests.edit().push_back(LeaseRequestOf(TestID(1000 + i), "2026-11-20"));
      // Adding 100 keeps the fraction at three digits, so the times are distinct and equally long.
      // The size bound does not cut detections; they stay in the envelope however many requests it
      // drops.
      s_.detections.edit().push_back(DetectionAt("2026-11-20T07:00:00." + std::to_string(100 + i) + "Z"));
    }
  }

  // Prepares with an inventory that makes the envelope built from s_, less the items in drop order
  // from the end, exactly one byte too long: the size bound must drop exactly one more item.
  base::Result<std::string> OneByteOver(size_t dropped_batches, size_t dropped_times, size_t dropped_leases) {
    Capsule probe = s_;
    // Items are taken from the end, as boundSize does, so the probe matches the envelope at that
    // stage of the dropping.
    probe.usage_batches.edit().resize(probe.usage_batches.edit().size() - dropped_batches);
    probe.time_requests.edit().resize(probe.time_requests.edit().size() - dropped_times);
    probe.lease_requests.edit().resize(probe.lease_requests.edit().size() - dropped_leases);
    // Padding grows the envelope byte for byte, so the probe's size at kPathBytes (well within the
    // bound) gives the padding that puts it one byte over.
    const size_t probe_size = sizeWith(probe, kPathBytes);
    // Guards the arithmetic below. It fails if the bound had already cut the probe or if a padding
    // byte took more than one byte in the encoding.
    EXPECT_EQ(sizeWith(probe, kPathBytes + 1000), probe_size + 1000);
    // For example, a probe of 700,000 bytes at 300,000 bytes of path needs 348,577 more to reach
    // 1,048,577, one past the limit, which gives a path of 648,577.
    const size_t path = kPathBytes + (kMaxEnvelopeBytes + 1 - probe_size);
    return prepareWith(s_, path);
  }

  // Takes a fresh repository per call, so no pending envelope is found and the given record stays
  // unchanged for the next measurement.
  static base::Result<std::string> prepareWith(const Capsule& s, size_t path_bytes) {
    testing::MemoryRepository repo(s);
    wire::SyncRequest skeleton = RequestSkeleton();
    skeleton.inventory = Padding(kApps, path_bytes);
    return prepare(kCtx, repo, skeleton, false);
  }

  // A failed prepare is recorded and measured as 0, which lets the test go on and fail in its own
  // checks.
  static size_t sizeWith(const Capsule& s, size_t path_bytes) {
    base::Result<std::string> body = prepareWith(s, path_bytes);
    EXPECT_TRUE(body.ok()) << body.error().Message();
    return body.ok() ? body->size() : 0;
  }

  Capsule s_;
};

TEST_F(SizeBound, DropsUsageThenTimeThenLeaseRequestsFromTheEnd) {
  struct Case {
    const char* name;
    size_t over_batches, over_times, over_leases;  // dropped before the envelope is one byte over
    size_t batches, times, leases;                 // what is sent
  };
  // In the first case the bisection tries one batch, then two, and keeps two of three. In the
  // others the earlier lists do not fit even when empty, so they stay empty and the next list is
  // cut.
  const Case cases[] = {
      {"the last usage batch", 0, 0, 0, 2, 20, 128},
      {"every batch and the last time request", 3, 0, 0, 0, 19, 128},
      {"every batch and time request and the last lease request", 3, 20, 0, 0, 0, 127},
  };
  for (const Case& c : cases) {
    base::Result<std::string> body = OneByteOver(c.over_batches, c.over_times, c.over_leases);
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().Message();
    EXPECT_LE(body->size(), kMaxEnvelopeBytes) << c.name;
    const wire::SyncRequest r = Decoded(*body);
    EXPECT_EQ(r.usage_batches.size(), c.batches) << c.name;
    EXPECT_EQ(r.time_requests.size(), c.times) << c.name;
    EXPECT_EQ(r.lease_requests.size(), c.leases) << c.name;
    if (c.times != 0) {
      // The last identifier shows that a prefix was kept: with 19 time requests left it is
      // TestID(2018). The guard is needed because back() on an empty list is undefined.
      EXPECT_EQ(r.time_requests.back().request_id, TestID(2000 + c.times - 1)) << c.name;
    }
    EXPECT_EQ(r.lease_requests.back().request_id, TestID(1000 + c.leases - 1)) << c.name;
  }
}

TEST_F(SizeBound, StatusThatDoesNotFitAloneIsRefused) {
  testing::MemoryRepository repo(s_);
  wire::SyncRequest skeleton = RequestSkeleton();
  // More applications than the contract allows, so that the status alone cannot fit.
  skeleton.inventory = Padding(kApps + 100, (kApps + 100) * 1024);
  // An application carries 256 + 128 + 256 + 1,024 + 256 = 1,920 characters here, and 612 of them
  // make 1,175,040, above the limit of 1,048,576 even after the three droppable lists are emptied.
  base::Result<std::string> body = prepare(kCtx, repo, skeleton, false);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(), "control sync exceeds body limit");
  EXPECT_FALSE(repo.Snapshot().pending);
}

TEST(Prepare, RandomQueuesGiveAnEnvelopeWithinEveryLimit) {
  // The fixed seed repeats the same rounds on each run of a build, so the round number in a
  // message is enough to find a failing case.
  std::mt19937 rng(20261120);
  // Gives a number from 0 to n inclusive, so pick(1) is 0 or 1.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n + 1)); };
  for (int round = 0; round < 25; ++round) {
    Capsule s = EnrolledCapsule();
    s.request_sequence = pick(1000);
    const int batches = pick(140);
    for (int b = 0; b < batches; ++b) {
      const int days = 1 + pick(1);
      s.usage_batches.emplace().push_back(UsageBatchOf("2026-11-20T08:00:00Z", {"2026-11-18", "2026-11-19"},
                                                       pick(25), pick(pick(3) == 0 ? 256 : 20)));
      // The fixture call above builds two dates, so a batch of one day is made by taking the
      // second off again.
      if (days == 1) s.usage_batches.edit().back().days.pop_back();
    }
    for (int i = pick(150); i > 0; --i) s.lease_requests.emplace().push_back(LeaseRequestOf(TestID(1000 + i), "2026-11-20"));
    for (int i = pick(150); i > 0; --i) {
      s.time_requests.emplace().push_back(TimeRequestOf(TestID(5000 + i), "2026-11-20T08:00:00Z"));
      s.time_requests.edit().back().reason = std::string(pick(500), 'r');
    }
    wire::SyncRequest skeleton = RequestSkeleton();
    // About one round in three gets an inventory. Its fixed fields take 896 characters per
    // application, 458,752 in all, and the paths at most 460,800. Together that is 919,552, so the
    // status fits alone and prepare cuts the queues where needed but does not refuse.
    if (pick(2) == 0) skeleton.inventory = Padding(512, static_cast<size_t>(pick(512 * 900)));
    testing::MemoryRepository repo(s);
    base::Result<std::string> body = prepare(kCtx, repo, skeleton, false);
    ASSERT_TRUE(body.ok()) << round << ": " << body.error().Message();
    const Capsule after = repo.Snapshot();
    EXPECT_EQ(Stored(*after.pending), *body) << round;
    EXPECT_EQ(after.pending->digest, digest(*body)) << round;
    EXPECT_EQ(after.request_sequence, s.request_sequence + 1) << round;
    EXPECT_LE(body->size(), kMaxEnvelopeBytes) << round;
    const wire::SyncRequest r = Decoded(*body);
    size_t hours = 0, intervals = 0;
    for (size_t i = 0; i < r.usage_batches.size(); ++i) {
      // Comparing by position in the queue shows that the sent batches are an unaltered prefix,
      // whichever limit ended it.
      EXPECT_EQ(strictjson::Marshal(r.usage_batches[i]), strictjson::Marshal((*s.usage_batches)[i])) << round;
      for (const wire::UsageDay& day : r.usage_batches[i].days) {
        hours += day.hours.size();
        intervals += day.intervals.size();
      }
    }
    EXPECT_LE(r.usage_batches.size(), kMaxEnvelopeBatches) << round;
    EXPECT_LE(hours, kMaxEnvelopeHours) << round;
    EXPECT_LE(intervals, kMaxEnvelopeIntervals) << round;
    EXPECT_LE(r.lease_requests.size(), kMaxEnvelopeLeaseRequests) << round;
    EXPECT_LE(r.time_requests.size(), kMaxEnvelopeTimeRequests) << round;
    EXPECT_TRUE(r.session_events.empty()) << round;
  }
}

}  // namespace
}  // namespace tavmin::core
