// Pairing and rotation against the test controller's model over real TLS: the pieces that only
// meet on the wire (certificate requests, proofs, issued chains, client certificates).

#include <gtest/gtest.h>

#include "core/sync/credential.h"
#include "core/sync/pairing.h"
#include "core/sync/rotation.h"
#include "core/sync/transport.h"
#include "testing/controller/controller.h"
#include "testing/controller/model.h"
#include "testing/memory_repository.h"
#include "testing/pki/test_pki.h"
#include "wire/testing_fixtures.h"

namespace tavmin::core {
namespace {

class StandardLogin final : public Identity {
 public:
  base::Result<IdentityFact> Inspect(const base::Context&, std::string_view) override {
    return IdentityFact{strictjson::RawJSON{R"({"platform":"macos","generated_uid":"5B1E2A9C-3D4F-4A6B-8C7D-9E0F1A2B3C4D","uid":501,"record_name":"kid"})"},
                        3, "standard", true, {}};
  }
};

base::Time Now() { return base::SystemClock().Now(); }

TEST(EnrollmentOverTls, PairRotateAndUseTheNewCredential) {
  testing::TestPki pki;
  testing::TestController controller(pki);
  testing::ControllerModel model(pki);
  model.Install(controller);
  ASSERT_FALSE(controller.Start());

  Capsule initial;
  initial.origin = controller.origin() + "/";
  initial.server_ca_pem = pki.server_ca_pem();
  initial.client_ca_pem = pki.client_ca_pem();
  initial.store_incarnation = "01890a5d-ac96-7006-8000-000000000001";
  testing::MemoryRepository repo(initial);
  const base::Context bg;

  // Pairing, on a client without a certificate.
  auto pairing_http = NewHTTP(repo.Snapshot(), false);
  ASSERT_TRUE(pairing_http.ok());
  StandardLogin login;
  Pairer pairer;
  pairer.repository = &repo;
  pairer.identity = &login;
  pairer.transport = &*pairing_http;
  int confirmations = 0;
  pairer.Confirm = [&](const base::Context&, const PairingOffer& offer) {
    ++confirmations;
    EXPECT_EQ(offer.Group, "The Family");
    return base::Error();
  };
  ASSERT_FALSE(pairer.Select(bg, "kid", "Kitchen iMac", "macos", "26.1", "1.4.2"));
  // The model enrolls the account in its policy's zone, which bounds the life of the leases it
  // grants; the agent bounds them by the enrollment's zone.
  {
    testing::ControllerModel::SyncState sync;
    sync.desired_state.emplace();
    sync.desired_state->timezone = "America/New_York";
    model.SetSync(std::move(sync));
  }
  auto started = pairer.Start(bg);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  EXPECT_TRUE(base::Is(pairer.Redeem(bg, Now()), ErrPairingNotApproved));
  ASSERT_TRUE(model.Approve(started->pairing_id));
  ASSERT_FALSE(pairer.Redeem(bg, Now()));
  pairing_http->Close();
  EXPECT_EQ(confirmations, 1);
  for (const auto& r : controller.Requests()) {
    EXPECT_EQ(r.client_fingerprint, "") << r.path;
  }
  Capsule paired = repo.Snapshot();
  ASSERT_FALSE(paired.enrollment.enrollment_id.empty());
  EXPECT_EQ(paired.enrollment.timezone, "America/New_York");
  model.SetSync({});
  const std::string first_fp = testing::Fingerprint(testing::ParseCertPem(paired.certificate_chain_pem).get());
  EXPECT_TRUE(model.Accepts(first_fp, Now()));

  // Rotation on the enrolled credential, as the sync cycle would run it 61 days on.
  const base::Time later = Now().Add(std::chrono::hours(24 * 61));
  auto enrolled = NewHTTP(paired, true);
  ASSERT_TRUE(enrolled.ok());
  ASSERT_FALSE(Rotate(bg, repo, *enrolled, later));
  enrolled->Close();
  auto rotations = controller.RequestsTo("/agent/credentials/rotate");
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(rotations[0].client_fingerprint, first_fp);
  Capsule rotated = repo.Snapshot();
  EXPECT_TRUE(rotated.awaiting_credential_confirmation);
  EXPECT_NE(rotated.certificate_chain_pem, paired.certificate_chain_pem);

  // The next exchange presents the new credential, which the controller accepts.
  controller.Script("POST", "/agent/sync",
                    testing::Action::Json(200, wire::testkit::ReadTestdata("sync_response_full.json")));
  auto next = NewHTTP(rotated, true);
  ASSERT_TRUE(next.ok());
  auto sync = next->Sync(bg, "{}");
  ASSERT_TRUE(sync.ok()) << sync.error().Message();
  const std::string new_fp = testing::Fingerprint(testing::ParseCertPem(rotated.certificate_chain_pem).get());
  EXPECT_EQ(controller.RequestsTo("/agent/sync").at(0).client_fingerprint, new_fp);
  EXPECT_TRUE(model.Accepts(new_fp, Now()));
}

}  // namespace
}  // namespace tavmin::core
