// The agent's whole life with a controller, over real TLS against the test controller's model:
// pairing, the engine loop with its event stream and sync loop, a policy change pushed by an
// event, a credential rotation and its confirmation, an answer lost on the way, and the reports
// of an uninstallation before and after the state is erased. The runtime runs on a fake clock,
// so nothing waits for a cadence; every wait is for a condition, with a generous deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/status.h"
#include "core/sync/pairing.h"
#include "core/sync/runtime.h"
#include "core/sync/transport.h"
#include "core/sync/uninstall.h"
#include "testing/controller/served.h"
#include "testing/runtime_rig.h"
#include "testing/sync_fixtures.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

const base::Context kCtx = base::Context::Background();

template <class F>
bool Eventually(F done, milliseconds timeout = milliseconds(60'000)) {
  const auto until = steady_clock::now() + timeout;
  while (!done()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

std::string FingerprintOf(const std::string& chain_pem) {
  return testing::Fingerprint(testing::ParseCertPem(chain_pem).get());
}

// The policy the controller hands the paired account.
wire::DesiredState PolicyFor(const Capsule& paired, wire::Counter revision, int64_t daily_ms) {
  wire::DesiredState d;
  d.state_id = testing::TestID(900);
  d.revision = revision;
  d.account = {paired.enrollment.account_id, paired.enrollment.member_id, paired.enrollment.assignment_id,
               paired.enrollment.identity_revision};
  d.timezone = paired.enrollment.timezone;
  d.daily_ms = wire::DailyBudgets(7, daily_ms);
  return d;
}

TEST(ControllerScenario, PairRunRotateAndReportTheUninstall) {
  testing::ServedController served;
  ASSERT_FALSE(served.started) << served.started.Message();
  Capsule blank;
  blank.origin = served.controller.origin();
  blank.server_ca_pem = served.pki.server_ca_pem();
  blank.client_ca_pem = served.pki.client_ca_pem();
  blank.store_incarnation = testing::TestID(testing::kIncarnation);
  // The fake clock starts at the real time, which the controller's certificates are issued for.
  testing::RuntimeRig rig(blank, base::SystemClock().Now());
  rig.platform.SetCapabilities(*testing::RequestSkeleton().capabilities);
  rig.rt->SeedJitter(30);
  // The controller keeps time with the agent: the trusted clock sees one consistent time line.
  served.model.SetServerClock([&rig] { return rig.clock.Now().StripMonotonic(); });
  // The account as the platform describes it, which pairing sends to the controller.
  IdentityFact robin = testing::StandardIdentity();
  robin.native.text =
      R"({"platform":"macos","generated_uid":"5B1E2A9C-3D4F-4A6B-8C7D-9E0F1A2B3C4D","uid":501,"record_name":"robin"})";
  rig.platform.SetIdentity(testing::kRigLogin, robin);

  // ---- Pairing, on a client without a certificate; the manager approves.
  {
    base::Result<HTTP> pairing = NewHTTP(rig.repo.Snapshot(), false);
    ASSERT_TRUE(pairing.ok()) << pairing.error().Message();
    Pairer pairer;
    pairer.repository = &rig.repo;
    pairer.identity = &rig.platform;
    pairer.transport = &*pairing;
    pairer.Confirm = [](const base::Context&, const PairingOffer&) { return base::Error(); };
    base::Error selected = pairer.Select(kCtx, testing::kRigLogin, "Kitchen iMac", "macos", "26.1", "1.4.2");
    ASSERT_FALSE(selected) << selected.Message();
    base::Result<wire::PairingResponse> opened = pairer.Start(kCtx);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    ASSERT_TRUE(served.model.Approve(opened->pairing_id));
    base::Error redeemed = pairer.Redeem(kCtx, rig.clock.Now());
    ASSERT_FALSE(redeemed) << redeemed.Message();
    pairing->Close();
  }
  const Capsule paired = rig.repo.Snapshot();
  ASSERT_FALSE(paired.enrollment.enrollment_id.empty());
  const std::string first_fp = FingerprintOf(paired.certificate_chain_pem);

  // ---- The engine loop: the stream connects, the sync loop installs the policy.
  testing::ControllerModel::SyncState state;
  state.desired_state = PolicyFor(paired, 1, 3'600'000);
  served.model.SetSync(state);
  testing::Running run(rig);
  ASSERT_TRUE(served.model.WaitForStreams(1, milliseconds(60'000)));
  ASSERT_TRUE(Eventually([&] {
    const Capsule s = rig.repo.Snapshot();
    return s.desired_state && s.desired_state->revision == 1;
  }));

  // A published change wakes the loop, which fetches the new revision; the fake clock stands
  // still, so no cadence did it.
  state.desired_state = PolicyFor(paired, 2, 1'800'000);
  served.model.SetSync(state);
  served.model.Publish("changed", 2);
  ASSERT_TRUE(Eventually([&] {
    const Capsule s = rig.repo.Snapshot();
    return s.desired_state && s.desired_state->revision == 2 && !s.last_event.IsZero();
  }));

  // ---- 61 days on, the credential is near its end: the next sync rotates it and confirms the
  // new one by an accepted exchange that presents it. The clock moves only once the step's ticker
  // and the sync loop both wait on it: a sync still in flight would otherwise meet its back-off
  // after the move, on a clock that moves no more.
  rig.clock.AwaitTimers(2);
  rig.clock.Advance(hours(24 * 61));
  ASSERT_TRUE(Eventually([&] {
    const Capsule s = rig.repo.Snapshot();
    return s.previous_credential && !s.awaiting_credential_confirmation && !s.pending;
  }));
  const Capsule rotated = rig.repo.Snapshot();
  const std::string second_fp = FingerprintOf(rotated.certificate_chain_pem);
  ASSERT_NE(second_fp, first_fp);
  EXPECT_EQ(FingerprintOf(rotated.previous_credential->certificate_chain_pem), first_fp);
  const base::Time overlap_end = rotated.previous_credential->valid_until;
  EXPECT_TRUE(overlap_end.Equal(parse(paired.enrollment.credential_expires_at)))
      << "the old certificate is kept until the controller stops accepting it";
  EXPECT_TRUE(served.model.Accepts(first_fp, base::SystemClock().Now()));
  EXPECT_FALSE(served.model.Accepts(first_fp, overlap_end));
  EXPECT_TRUE(served.model.Accepts(second_fp, base::SystemClock().Now()));

  // ---- An answer lost on the way leaves the envelope in flight; the loop waits its back-off on
  // the fake clock, which no longer moves.
  const size_t before_loss = served.model.SyncRequests().size();
  served.model.LoseNextAnswer();
  served.model.Publish("changed", 3);
  ASSERT_TRUE(Eventually([&] {
    return served.model.SyncRequests().size() > before_loss && rig.repo.Snapshot().retry_at.After(rotated.retry_at);
  }));
  EXPECT_FALSE(run.done) << run.result.Message();
  run.cancel();
  EXPECT_TRUE(base::Is(run.Join(), base::Canceled()));
  const Capsule stopped = rig.repo.Snapshot();
  ASSERT_TRUE(stopped.pending) << "the lost answer's envelope is still in flight";
  const std::string in_flight(stopped.pending->body.begin(), stopped.pending->body.end());

  // ---- The uninstallation: prepared, reported over the new credential, then the erased report.
  ASSERT_FALSE(rig.repo.Commit(kCtx, [&](Capsule& s) { return s.PrepareUninstall(rig.clock.Now(), true); }));
  const size_t before_report = served.controller.RequestsTo("/agent/sync").size();
  SyncUninstall(kCtx, rig.repo, rig.clock);
  const Capsule reported = rig.repo.Snapshot();
  EXPECT_TRUE(reported.uninstall_reported);
  EXPECT_FALSE(uninstallDetected(reported));
  EXPECT_FALSE(reported.pending);
  SyncUninstallErased(kCtx, reported, rig.clock);

  // ---- What the controller saw, request by request.
  const std::vector<testing::RecordedRequest> requests = served.controller.Requests();
  bool rotated_yet = false;
  std::map<std::string, std::string> bodies;  // request id -> the bytes first posted
  wire::Counter last_sequence = 0;
  size_t replays = 0;
  std::vector<wire::SyncRequest> syncs;
  for (const testing::RecordedRequest& r : requests) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_FALSE(r.malformed);
    if (r.path.starts_with("/agent/pairings")) {
      EXPECT_EQ(r.client_fingerprint, "") << "pairing runs without a client certificate";
    } else if (r.path == "/agent/credentials/rotate") {
      EXPECT_FALSE(rotated_yet) << "one rotation";
      EXPECT_EQ(r.client_fingerprint, first_fp);
      rotated_yet = true;
    } else if (r.path == "/agent/events") {
      EXPECT_TRUE(r.client_fingerprint == first_fp || r.client_fingerprint == second_fp);
    } else if (r.path == "/agent/sync") {
      EXPECT_EQ(r.client_fingerprint, rotated_yet ? second_fp : first_fp);
      wire::SyncRequest sent;
      ASSERT_FALSE(wire::Decode("SyncRequest", r.body, sent));
      EXPECT_EQ(sent.enrollment_id, paired.enrollment.enrollment_id);
      EXPECT_EQ(sent.device_id, paired.enrollment.device_id);
      EXPECT_EQ(sent.controller_epoch, paired.enrollment.controller_epoch);
      EXPECT_EQ(sent.store_incarnation, paired.store_incarnation);
      auto [it, first] = bodies.emplace(sent.request_id, r.body);
      if (first) {
        EXPECT_EQ(sent.request_sequence, last_sequence + 1) << "each new envelope takes the next sequence";
        last_sequence = sent.request_sequence;
      } else {
        EXPECT_EQ(r.body, it->second) << "a replay posts the journalled bytes unchanged";
        ++replays;
      }
      syncs.push_back(sent);
    } else {
      ADD_FAILURE() << "unexpected request";
    }
  }
  EXPECT_TRUE(rotated_yet);
  EXPECT_GE(replays, 1u);

  // The three uninstall posts: the lost envelope again, the report, the erased report.
  const auto posts = served.controller.RequestsTo("/agent/sync");
  ASSERT_EQ(posts.size(), before_report + 3);
  ASSERT_GE(syncs.size(), 3u);
  EXPECT_EQ(posts[before_report].body, in_flight);
  const wire::SyncRequest& report = syncs[syncs.size() - 2];
  ASSERT_EQ(report.status.detections.size(), 1u) << "only the uninstall detection was waiting";
  EXPECT_EQ(report.status.detections[0].code, "agent_uninstalled");
  EXPECT_FALSE(report.status.detections[0].erased);
  EXPECT_EQ(report.status.health, "recovery");
  const wire::SyncRequest& erased = syncs.back();
  ASSERT_EQ(erased.status.detections.size(), 1u);
  EXPECT_EQ(erased.status.detections[0].code, "agent_uninstalled");
  EXPECT_TRUE(erased.status.detections[0].erased);
  EXPECT_EQ(erased.request_sequence, report.request_sequence + 1);
  ASSERT_TRUE(erased.status.enforcement.code);
  EXPECT_EQ(*erased.status.enforcement.code, "native_denial_unverified");
}

}  // namespace
}  // namespace tavmin::core
