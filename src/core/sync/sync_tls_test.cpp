// The sync cycle against the test controller's model over real TLS: the client certificate names
// the enrollment, the journalled bytes travel as they are, and a lost answer is recovered by
// posting the same envelope again.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/sync/runtime.h"
#include "testing/controller/served.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"
#include "testing/pki/test_pki.h"
#include "testing/sync_fixtures.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;

constexpr char kNative[] = R"({"uid":501})";

using Served = testing::ServedController;

TEST(SyncOverTls, AReadyCredentialSyncsAndALostAnswerIsReplayedByteForByte) {
  Served served;
  ASSERT_FALSE(served.started) << served.started.Message();
  const base::Time now = base::SystemClock().Now();
  const testing::TestCredential credential = served.pki.ReadyCredential(now.Add(-hours(1)), now.Add(hours(24 * 89)));

  Capsule initial = testing::EnrolledCapsule("Europe/Berlin");
  initial.selected_login = "robin";
  initial.selected_identity.text = kNative;
  served.Pair(initial, credential);
  testing::ControllerModel::SyncState state;
  wire::DesiredState desired = *initial.desired_state;
  desired.revision = 2;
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
  EXPECT_TRUE(rt->Clock.Bounds(base::SystemClock().Now()).ok());
  ASSERT_EQ(served.model.SyncRequests().size(), 1u);
  EXPECT_EQ(served.model.SyncRequests()[0].enrollment_id, initial.enrollment.enrollment_id);

  // The controller handles the next sync but its answer is lost mid-body: the same envelope goes
  // out again, byte for byte, and the identical answer is accepted.
  served.model.LoseNextAnswer();
  EXPECT_FALSE(rt->SyncOnce(ctx).ok());
  const Capsule lost = repo.Snapshot();
  ASSERT_TRUE(lost.pending) << "the envelope stays journalled";
  err = rt->SyncOnce(ctx);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_FALSE(repo.Snapshot().pending);
  EXPECT_TRUE(rt->Hints.TryReceive()) << "a replayed envelope asks for a fresh one at once";

  const auto posts = served.controller.RequestsTo("/agent/sync");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[1].body, posts[2].body);
  EXPECT_EQ(posts[1].body, std::string(lost.pending->body.begin(), lost.pending->body.end()));
  EXPECT_EQ(posts[1].client_fingerprint, testing::Fingerprint(testing::ParseCertPem(credential.chain_pem).get()));
  EXPECT_EQ(lost.request_sequence, repo.Snapshot().request_sequence);
}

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
  const HTTPFailure* failure = base::As<HTTPFailure>(err);
  ASSERT_NE(failure, nullptr) << err.Message();
  EXPECT_EQ(failure->Status, 429);
  EXPECT_EQ(failure->Code, "rate_limited");
  EXPECT_EQ(failure->RetryAfter, "120");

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
  err = rt->SyncOnce(ctx);
  failure = base::As<HTTPFailure>(err);
  ASSERT_NE(failure, nullptr) << err.Message();
  EXPECT_EQ(failure->Status, 409);
  EXPECT_EQ(failure->Code, "controller_recovery_required");
}

}  // namespace
}  // namespace tavmin::core
