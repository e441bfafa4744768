// The sync cycle against the test controller's model over real TLS: the client certificate names
// the enrollment, the journalled bytes travel as they are, and a lost answer is recovered by
// posting the same envelope again.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "calendar/calendar.h"
#include "core/sync/lease.h"
#include "core/sync/newid.h"
#include "core/sync/runtime.h"
#include "testing/controller/served.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"
#include "testing/pki/test_pki.h"
#include "testing/sync_fixtures.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;

// Stands as the selected identity beside the login "robin" in the tests that change daily budgets;
// the refusal test runs without either.
constexpr char kNative[] = R"({"uid":501})";

using Served = testing::ServedController;

// Runs three cycles on one repository: the first installs revision 2, the second is handled but
// loses its answer, the third sends the second's envelope again.
TEST(SyncOverTls, AReadyCredentialSyncsAndALostAnswerIsReplayedByteForByte) {
  Served served;
  // An error object converts to true when it holds an error, so the assertion passes when the
  // server came up.
  ASSERT_FALSE(served.started) << served.started.Message();
  const base::Time now = base::SystemClock().Now();
  // The TLS handshake checks real time, so the validity window is built around the system clock:
  // it opened an hour ago and closes in 89 days.
  const testing::TestCredential credential = served.pki.ReadyCredential(now.Add(-hours(1)), now.Add(hours(24 * 89)));

  Capsule initial = testing::EnrolledCapsule("Europe/Berlin");
  initial.selected_login = "robin";
  initial.selected_identity.text = kNative;
  served.Pair(initial, credential);
  testing::ControllerModel::SyncState state;
  wire::DesiredState desired = *initial.desired_state;
  // The check after the first cycle looks for this number in the repository, which shows that the
  // answer was stored and not just received.
  desired.revision = 2;
  // Seven entries of 3,600,000 ms, which is one hour each.
  desired.daily_ms = wire::DailyBudgets(7, int64_t{3'600'000});
  state.desired_state = desired;
  served.model.SetSync(state);

  testing::MemoryRepository repo(initial);
  testing::FakePlatform platform;
  platform.SetCapabilities(*testing::RequestSkeleton().capabilities);
  std::unique_ptr<Runtime> rt = std::move(NewRuntime(repo, platform)).value();
  const base::Context ctx;

  base::Error err = rt->SyncOnce(ctx);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(repo.Snapshot().desired_state->revision, 2) << "the desired state is installed";
  // A successful cycle must also leave the runtime's clock able to give bounds for the present
  // moment.
  EXPECT_TRUE(rt->Clock.Bounds(base::SystemClock().Now()).ok());
  ASSERT_EQ(served.model.SyncRequests().size(), 1u);
  EXPECT_EQ(served.model.SyncRequests()[0].enrollment_id, initial.enrollment.enrollment_id);

  // The controller handles the next sync but its answer is lost mid-body: the same envelope goes
  // out again, byte for byte, and the identical answer is accepted.
  served.model.LoseNextAnswer();
  EXPECT_FALSE(rt->SyncOnce(ctx).ok());
  // Taken between the two attempts, because the successful replay clears pending; the body and
  // sequence comparisons at the end need the journal as it stood after the loss.
  const Capsule lost = repo.Snapshot();
  ASSERT_TRUE(lost.pending) << "the envelope stays journalled";
  err = rt->SyncOnce(ctx);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_FALSE(repo.Snapshot().pending);
  // The replayed envelope carries what was known when it was first built, so the runtime must
  // leave a hint behind that starts another cycle.
  EXPECT_TRUE(rt->Hints.TryReceive()) << "a replayed envelope asks for a fresh one at once";

  const auto posts = served.controller.RequestsTo("/agent/sync");
  // Index 0 is the first cycle, 1 the post whose answer was lost and 2 its repeat.
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1].body, posts[2].body);
  EXPECT_EQ(posts[1].body, std::string(lost.pending->body.begin(), lost.pending->body.end()));
  EXPECT_EQ(posts[1].client_fingerprint, testing::Fingerprint(testing::ParseCertPem(credential.chain_pem).get()));
  // The repeat uses up no new sequence number: the value after success equals the one stored when
  // the answer was lost.
  EXPECT_EQ(lost.request_sequence, repo.Snapshot().request_sequence);
}

// Takes one runtime through a rate limit, an unavailable replay, a normal answer and an epoch
// conflict, so each step starts from the capsule the previous one left.
TEST(SyncOverTls, RefusalsCarryTheirStatusCodeAndRetryAfter) {
  Served served;
  ASSERT_FALSE(served.started) << served.started.Message();
  const base::Time now = base::SystemClock().Now();
  const testing::TestCredential credential = served.pki.ReadyCredential(now.Add(-hours(1)), now.Add(hours(24 * 89)));
  Capsule initial = testing::EnrolledCapsule("Europe/Berlin");
  served.Pair(initial, credential);
  testing::MemoryRepository repo(initial);
  testing::FakePlatform platform;
  platform.SetCapabilities(*testing::RequestSkeleton().capabilities);
  std::unique_ptr<Runtime> rt = std::move(NewRuntime(repo, platform)).value();
  const base::Context ctx;

  served.model.RefuseSyncs(429, "rate_limited", "120");
  base::Error err = rt->SyncOnce(ctx);
  // The cast gives null for an error of another kind, so the assertion must come before the fields
  // are read.
  const HTTPFailure* failure = base::As<HTTPFailure>(err);
  ASSERT_NE(failure, nullptr) << err.Message();
  EXPECT_EQ(failure->Status, 429);
  EXPECT_EQ(failure->Code, "rate_limited");
  EXPECT_EQ(failure->RetryAfter, "120");

  // Unlike the 429, this answer does not fail the cycle: SyncOnce succeeds and the capsule is
  // marked as replaying, and the next cycle has to work from that state.
  served.model.ReplayUnavailable();
  EXPECT_TRUE(rt->SyncOnce(ctx).ok());
  EXPECT_TRUE(repo.Snapshot().replaying);
  served.model.AnswerSyncs();
  err = rt->SyncOnce(ctx);
  EXPECT_TRUE(err.ok()) << err.Message();

  // The controller moved to another epoch for this credential: the request's epoch is refused.
  served.model.Enroll(credential.chain_pem,
                      {initial.enrollment.group_id, initial.enrollment.device_id, initial.enrollment.enrollment_id,
                       testing::TestID(99)},
                      credential.not_after);
  // Group, device and enrollment are unchanged and only the last ID differs, so the 409 can come
  // from nothing else in the enrollment.
  err = rt->SyncOnce(ctx);
  failure = base::As<HTTPFailure>(err);
  ASSERT_NE(failure, nullptr) << err.Message();
  EXPECT_EQ(failure->Status, 409);
  EXPECT_EQ(failure->Code, "controller_recovery_required");
}

// The model with grant_leases answers lease requests as a controller keeping the day's allowance:
// at most what is left of the daily budget and at most 15 minutes, expiring within 20 minutes
// and within the day; a further request while that grant is open finds nothing left.
TEST(SyncOverTls, TheModelLeasesFromTheDaysAllowance) {
  Served served;
  ASSERT_FALSE(served.started) << served.started.Message();
  const base::Time now = base::SystemClock().Now();
  const testing::TestCredential credential = served.pki.ReadyCredential(now.Add(-hours(1)), now.Add(hours(24 * 89)));
  Capsule initial = testing::EnrolledCapsule("UTC");
  initial.selected_login = "robin";
  initial.selected_identity.text = kNative;
  served.Pair(initial, credential);
  testing::ControllerModel::SyncState state;
  wire::DesiredState desired = *initial.desired_state;
  desired.revision = 2;
  // 600,000 ms is 10 minutes, below the model's 15-minute cap, so the daily budget is what limits
  // the grant checked further down.
  desired.daily_ms = wire::DailyBudgets(7, int64_t{600'000});
  state.desired_state = desired;
  state.grant_leases = true;
  served.model.SetSync(state);

  testing::MemoryRepository repo(initial);
  testing::FakePlatform platform;
  platform.SetCapabilities(*testing::RequestSkeleton().capabilities);
  std::unique_ptr<Runtime> rt = std::move(NewRuntime(repo, platform)).value();
  const base::Context ctx;
  base::Error err = rt->SyncOnce(ctx);
  ASSERT_TRUE(err.ok()) << err.Message();

  // Read once and used for the request, the expected local date and the lower bound of the expiry,
  // so the three agree.
  const base::Time asked = base::SystemClock().Now();
  // This only records a request in the repository; the following SyncOnce carries it to the
  // controller and stores the result.
  err = MaintainLease(ctx, repo, asked, true, true);
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_TRUE(repo.Snapshot().lease_requests);
  ASSERT_EQ(repo.Snapshot().lease_requests->size(), 1u) << "a limited session without a lease asks for one";
  err = rt->SyncOnce(ctx);
  ASSERT_TRUE(err.ok()) << err.Message();
  const Capsule granted = repo.Snapshot();
  ASSERT_TRUE(granted.lease_results && granted.lease_grants);
  ASSERT_EQ(granted.lease_results->size(), 1u);
  EXPECT_EQ((*granted.lease_results)[0].outcome, "granted");
  ASSERT_EQ(granted.lease_grants->size(), 1u);
  const wire::Credit lease = (*granted.lease_grants)[0];
  EXPECT_EQ(lease.granted_ms, 600'000) << "no more than the day's budget";
  EXPECT_EQ(lease.local_date, calendar::LocalDate(*calendar::Location("UTC"), asked).String());
  const base::Time expires = base::Time::Parse(lease.expires_at).value();
  EXPECT_TRUE(expires.After(asked));
  // The grant was made somewhere between asked and this fresh reading, so 20 minutes from now is
  // an upper bound however long the cycle took.
  EXPECT_FALSE(expires.After(base::SystemClock().Now().Add(std::chrono::minutes(20))));
  EXPECT_TRUE(!granted.lease_requests || granted.lease_requests->empty());
  EXPECT_TRUE(granted.lease_retry_at.IsZero());

  // A second request while that grant is open and unsettled: the allowance is all leased.
  ASSERT_FALSE(repo.Commit(ctx, [&](Capsule& s) {
    // The request is written straight into the capsule, under the same ID in both the intents and
    // the list of requests, with the day of the open lease so that it draws on the same allowance.
    wire::LeaseRequest more;
    more.request_id = NewID().value();
    more.account_id = s.enrollment.account_id;
    more.member_id = s.enrollment.member_id;
    more.assignment_id = s.enrollment.assignment_id;
    more.identity_revision = s.enrollment.identity_revision;
    more.local_date = lease.local_date;
    // Both containers may be absent, so each is created before it is edited.
    if (!s.lease_intents) s.lease_intents.emplace();
    s.lease_intents.edit()[more.request_id] = more;
    if (!s.lease_requests) s.lease_requests.emplace();
    s.lease_requests.edit().push_back(more);
    return base::Error();
  }));
  err = rt->SyncOnce(ctx);
  ASSERT_TRUE(err.ok()) << err.Message();
  const Capsule refused = repo.Snapshot();
  ASSERT_TRUE(refused.lease_results && refused.lease_grants);
  // The size is one again although this is the second request: the stored results are those of the
  // latest answer, and the earlier "granted" entry is gone.
  ASSERT_EQ(refused.lease_results->size(), 1u);
  EXPECT_EQ((*refused.lease_results)[0].outcome, "denied");
  EXPECT_EQ((*refused.lease_results)[0].code, "allowance_exhausted");
  ASSERT_EQ(refused.lease_grants->size(), 1u) << "the open grant is still listed";
  EXPECT_EQ((*refused.lease_grants)[0].id, lease.id);
}

}  // namespace
}  // namespace tavmin::core
