#include "core/sync/pairing.h"

#include <gtest/gtest.h>

#include "core/sync/credential.h"
#include "testing/fake_clock.h"
#include "testing/fake_transport.h"
#include "testing/memory_repository.h"
#include "testing/pki/test_pki.h"

namespace tavmin::core {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kPairingID = "01890a5d-ac96-7003-8000-000000000003";
constexpr std::string_view kGroupID = "01890a5d-ac96-7004-8000-000000000004";
constexpr std::string_view kOtherGroup = "01890a5d-ac96-7004-8000-000000000009";
constexpr std::string_view kOldEnrollment = "01890a5d-ac96-7005-8000-000000000005";
constexpr std::string_view kNewEnrollment = "01890a5d-ac96-7005-8000-000000000006";
constexpr std::string_view kIdentity = R"({"platform":"macos","generated_uid":"5B1E2A9C-3D4F-4A6B-8C7D-9E0F1A2B3C4D","uid":501,"record_name":"kid"})";
const std::string kSecret = "pair_" + std::string(43, 'A');

class FakeIdentity final : public Identity {
 public:
  base::Result<IdentityFact> Inspect(const base::Context&, std::string_view) override { return fact; }
  IdentityFact fact{strictjson::RawJSON{std::string(kIdentity)}, 1, "standard", true, {}};
};

std::string ID(std::string_view id) { return std::string(id); }

class PairingTest : public ::testing::Test {
 protected:
  PairingTest() : repo_(Trust()) {
    pairer_.repository = &repo_;
    pairer_.identity = &identity_;
    pairer_.transport = &transport_;
    pairer_.clock = &clock_;
    pairer_.Confirm = [this](const base::Context&, const PairingOffer& offer) {
      offers_.push_back(offer);
      return base::Error();
    };
    pairer_.BootID = [] { return std::string("boot-1"); };
    transport_.OnRedeemWith([this](const wire::RedeemRequest& r) { return Issue(r); });
  }

  Capsule Trust() const {
    Capsule c;
    c.origin = "https://127.0.0.1:1";
    c.server_ca_pem = pki_.server_ca_pem();
    c.client_ca_pem = pki_.client_ca_pem();
    c.store_incarnation = "01890a5d-ac96-7006-8000-000000000001";
    return c;
  }

  base::Time Now() const { return clock_.Now(); }
  std::string At(base::nanoseconds d) const { return Now().Add(d).UTC().Format(); }
  const base::Context& bg() const { return bg_; }

  base::Error Select() { return pairer_.Select(bg(), "kid", "Kitchen iMac", "macos", "26.1", "1.4.2"); }

  wire::PairingResponse Response() {
    wire::PairingResponse r;
    r.request_id = repo_.Snapshot().pairing->request.request_id;
    r.pairing_id = ID(kPairingID);
    r.locator = "ABCD-EFGH";
    r.poll_secret = kSecret;
    r.expires_at = At(minutes(10));
    r.verification_uri = "https://controller.test/add";
    r.verification_uri_complete = "https://controller.test/add?code=ABCD-EFGH";
    return r;
  }

  void Started() {
    ASSERT_FALSE(Select());
    transport_.OnStart(Response());
    ASSERT_TRUE(pairer_.Start(bg()).ok());
  }

  wire::PollResponse Poll(std::string status) {
    wire::PollResponse p;
    p.pairing_id = ID(kPairingID);
    p.status = std::move(status);
    p.expires_at = At(minutes(10));
    if (p.status == "approved") {
      p.approval_expires_at = At(minutes(5));
      p.challenge = "Y2hhbGxlbmdl";
      p.group_id = ID(kGroupID);
      p.group_name = "The Family";
      p.manager_email = "parent@example.com";
    }
    return p;
  }

  base::Result<wire::RedeemResponse> Issue(const wire::RedeemRequest& r) {
    Capsule c = repo_.Snapshot();
    auto chain = pki_.IssueClient(c.pairing->request.csr_pem, Now().Add(-minutes(1)),
                                  Now().Add(std::chrono::hours(24 * 90)));
    if (!chain.ok()) return chain.error();
    wire::RedeemResponse out;
    out.group_id = ID(kGroupID);
    out.device_id = "01890a5d-ac96-7007-8000-000000000001";
    out.enrollment_id = enrollment_id_;
    out.controller_epoch = "01890a5d-ac96-7008-8000-000000000001";
    out.request_id = r.request_id;
    out.account_id = "01890a5d-ac96-7009-8000-000000000001";
    out.member_id = "01890a5d-ac96-700a-8000-000000000001";
    out.assignment_id = "01890a5d-ac96-700b-8000-000000000001";
    out.identity_revision = 1;
    out.certificate_chain_pem = *chain;
    out.credential_expires_at = At(std::chrono::hours(24 * 90));
    out.retry_until = At(std::chrono::hours(1));
    out.timezone = "Europe/Berlin";
    return out;
  }

  testing::TestPki pki_;
  testing::FakeClock clock_;
  testing::MemoryRepository repo_;
  testing::FakeTransport transport_;
  FakeIdentity identity_;
  Pairer pairer_;
  std::vector<PairingOffer> offers_;
  std::string enrollment_id_ = ID(kNewEnrollment);
  base::Context bg_;
};

TEST_F(PairingTest, SelectBuildsTheRequestAndStartAsksOnce) {
  pairer_.DisplayName = [](std::string_view login) { return std::optional<std::string>("Kid " + std::string(login)); };
  ASSERT_FALSE(Select());
  Capsule c = repo_.Snapshot();
  ASSERT_TRUE(c.pairing);
  const wire::PairingRequest& r = c.pairing->request;
  EXPECT_EQ(c.pairing->selection, "kid");
  EXPECT_EQ(r.form, "computer");
  EXPECT_EQ(r.device_name, "Kitchen iMac");
  EXPECT_EQ(r.selected_identity.text, kIdentity);
  EXPECT_EQ(r.login_display_name, "Kid kid");
  EXPECT_EQ(r.identity_revision, 1);
  EXPECT_FALSE(r.replaces_enrollment_id);
  EXPECT_TRUE(r.csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_TRUE(c.pairing->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  // The test authority accepts the request: signed, P-256, empty subject.
  EXPECT_TRUE(pki_.IssueClient(r.csr_pem, Now(), Now().Add(minutes(1))).ok());

  transport_.OnStart(Response());
  auto first = pairer_.Start(bg());
  auto second = pairer_.Start(bg());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->pairing_id, second->pairing_id);
  EXPECT_EQ(transport_.Calls("Start").size(), 1u);

  identity_.fact.protection = "protected";
  EXPECT_EQ(Select().Message(), "standard available login required");
}

TEST_F(PairingTest, PollAnswers) {
  auto failure = [](int status, std::string code) {
    return base::Result<wire::PollResponse>(NewHTTPFailure(status, std::move(code), ""));
  };
  struct Row {
    const char* name;
    base::Result<wire::PollResponse> answer;
    base::Error want;
    bool kept;
  } rows[] = {
      {"pending", Poll("pending"), ErrPairingNotApproved, true},
      {"not found", failure(404, ""), ErrPairingExpired, false},
      {"rate limited", failure(429, "rate_limited"), {}, true},
      {"unavailable", failure(503, "temporarily_unavailable"), {}, true},
      {"network", ErrAgentConnectionUnavailable, ErrAgentConnectionUnavailable, true},
      {"review", failure(410, "pairing_review_required"), ErrPairingReview, false},
      {"declined by refusal", failure(409, "pairing_declined"), ErrPairingDeclined, false},
      // The controller wants a newer client: the attempt ends, and the refusal itself comes back
      // so that the caller can ask for an update instead of a new code.
      {"update required", failure(400, "client_update_required"), {}, false},
      {"declined", Poll("declined"), ErrPairingDeclined, false},
      {"expired", Poll("expired"), ErrPairingExpired, false},
      {"cancelled", Poll("cancelled"), ErrPairingExpired, false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Started();
    Capsule before = repo_.Snapshot();
    transport_.OnPoll(row.answer);
    base::Error err = pairer_.Redeem(bg(), Now());
    if (row.want) {
      EXPECT_TRUE(base::Is(err, row.want)) << err.Message();
    } else {
      ASSERT_NE(base::As<HTTPFailure>(err), nullptr) << err.Message();
      EXPECT_FALSE(base::Is(err, ErrPairingExpired));
    }
    Capsule after = repo_.Snapshot();
    EXPECT_EQ(after.pairing.has_value(), row.kept);
    if (row.kept) {
      EXPECT_EQ(strictjson::Marshal(after), strictjson::Marshal(before));
    }
  }
  EXPECT_TRUE(offers_.empty());
}

TEST_F(PairingTest, ALapsedApprovalEndsTheAttempt) {
  Started();
  wire::PollResponse lapsed = Poll("approved");
  lapsed.approval_expires_at = At(seconds(0));
  transport_.OnPoll(lapsed);
  EXPECT_TRUE(base::Is(pairer_.Redeem(bg(), Now()), ErrPairingExpired));
  EXPECT_FALSE(repo_.Snapshot().pairing);
}

TEST_F(PairingTest, ConfirmationPastItsDeadlineExpiresARefusalCancels) {
  Started();
  pairer_.Confirm = [this](const base::Context& ctx, const PairingOffer&) {
    clock_.Advance(minutes(6));  // the administrator does not answer in time
    return ctx.Err();
  };
  transport_.OnPoll(Poll("approved"));
  EXPECT_TRUE(base::Is(pairer_.Redeem(bg(), Now()), ErrPairingExpired));
  EXPECT_FALSE(repo_.Snapshot().pairing);
  EXPECT_TRUE(transport_.Calls("Cancel").empty());

  Started();
  const base::Error refused = base::New("the administrator refused");
  pairer_.Confirm = [&](const base::Context&, const PairingOffer&) { return refused; };
  transport_.OnPoll(Poll("approved"));
  const base::Error cancel_failed = base::New("cancel failed");
  transport_.OnCancel(cancel_failed);
  base::Error err = pairer_.Redeem(bg(), Now());
  EXPECT_TRUE(base::Is(err, refused));
  EXPECT_TRUE(base::Is(err, cancel_failed));
  ASSERT_EQ(transport_.Calls("Cancel").size(), 1u);
  EXPECT_EQ(transport_.Calls("Cancel")[0].id, kPairingID);
  EXPECT_TRUE(repo_.Snapshot().pairing) << "a failed cancellation keeps the attempt";
}

TEST_F(PairingTest, RedeemEnrollsAndAStoredRedeemIsResentUnpolled) {
  Capsule seeded = repo_.Snapshot();
  ASSERT_FALSE(repo_.Commit(bg(), [](Capsule& c) {
    c.last_group_id = ID(kGroupID);
    return base::Error();
  }));
  Started();
  transport_.OnPoll(Poll("approved"));
  transport_.OnRedeem(ErrAgentConnectionUnavailable);
  EXPECT_TRUE(base::Is(pairer_.Redeem(bg(), Now()), ErrAgentConnectionUnavailable));
  ASSERT_TRUE(repo_.Snapshot().pairing->redeem);

  base::Time now = Now();
  ASSERT_FALSE(pairer_.Redeem(bg(), now));
  EXPECT_EQ(transport_.Calls("Poll").size(), 1u);
  auto redeems = transport_.Calls("Redeem");
  ASSERT_EQ(redeems.size(), 2u);
  EXPECT_EQ(redeems[0].body, redeems[1].body);
  ASSERT_EQ(offers_.size(), 1u);
  EXPECT_TRUE(offers_[0].Rejoin);
  EXPECT_EQ(offers_[0].Group, "The Family");
  EXPECT_EQ(offers_[0].Manager, "parent@example.com");

  // The proof is the key's signature of the challenge.
  Capsule c = repo_.Snapshot();
  EXPECT_FALSE(c.pairing);
  EXPECT_EQ(c.enrollment.enrollment_id, kNewEnrollment);
  EXPECT_EQ(c.selected_login, "kid");
  EXPECT_EQ(c.selected_identity.text, kIdentity);
  EXPECT_EQ(c.last_group_id, kGroupID);
  EXPECT_EQ(c.paired_boot_id, "boot-1");
  EXPECT_TRUE(c.paired_at.Equal(now));
  EXPECT_FALSE(verifyCredential(c.client_ca_pem, c.key_pem, c.certificate_chain_pem, now));
  EXPECT_EQ(c.origin, seeded.origin);
}

TEST_F(PairingTest, RejoinOnlyForTheLastNonEmptyGroup) {
  struct Row {
    std::string last;
    bool rejoin;
  } rows[] = {{"", false}, {ID(kGroupID), true}, {ID(kOtherGroup), false}};
  for (const auto& row : rows) {
    ASSERT_FALSE(repo_.Commit(bg(), [&](Capsule& c) {
      c = Trust();
      c.last_group_id = row.last;
      return base::Error();
    }));
    offers_.clear();
    Started();
    transport_.OnPoll(Poll("approved"));
    ASSERT_FALSE(pairer_.Redeem(bg(), Now()));
    ASSERT_EQ(offers_.size(), 1u);
    EXPECT_EQ(offers_[0].Rejoin, row.rejoin) << row.last;
  }
}

TEST_F(PairingTest, ASelectionInBetweenWins) {
  Started();
  transport_.OnPoll(Poll("approved"));
  transport_.OnRedeemWith([this](const wire::RedeemRequest& r) {
    auto answer = Issue(r);
    // Another pairing run selects again while the redeem is on the wire.
    EXPECT_FALSE(repo_.Commit(bg(), [](Capsule& c) {
      c.pairing->request.request_id = "01890a5d-ac96-7001-8000-00000000ffff";
      return base::Error();
    }));
    return answer;
  });
  EXPECT_EQ(pairer_.Redeem(bg(), Now()).Message(), "selection changed");
  EXPECT_TRUE(repo_.Snapshot().enrollment.enrollment_id.empty());
}

TEST_F(PairingTest, AFailedStartCommitStillCancelsAtTheController) {
  ASSERT_FALSE(Select());
  transport_.OnStart(Response());
  const base::Error disk = base::New("disk full");
  repo_.FailNextWrite(disk);
  auto started = pairer_.Start(bg());
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(base::Is(started.error(), disk) || base::Is(started.error(), testing::MemoryRepository::ErrStorage()));
  ASSERT_EQ(transport_.Calls("Cancel").size(), 1u);
  EXPECT_EQ(transport_.Calls("Cancel")[0].id, kPairingID);
}

class ReplacementTest : public PairingTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(repo_.Commit(bg(), [](Capsule& c) {
      c.enrollment.enrollment_id = ID(kOldEnrollment);
      c.selected_login = "kid";
      c.recovery_code = "enrollment_revoked";
      c.last_group_id = ID(kGroupID);
      c.request_sequence = 41;
      c.sync_rejection = "enrollment_revoked";
      return base::Error();
    }));
    pairer_.PrepareReplacement = [this](const base::Context&, const Capsule& c) {
      prepared_.push_back(c.enrollment.enrollment_id);
      return base::Error();
    };
  }
  std::vector<std::string> prepared_;
};

TEST_F(ReplacementTest, TheOldEnrollmentIdFailsBeforePreparation) {
  Started();
  EXPECT_EQ(repo_.Snapshot().pairing->request.replaces_enrollment_id, kOldEnrollment);
  enrollment_id_ = ID(kOldEnrollment);
  transport_.OnPoll(Poll("approved"));
  EXPECT_EQ(pairer_.Redeem(bg(), Now()).Message(), "replacement must use a new enrollment");
  EXPECT_TRUE(prepared_.empty());
  Capsule c = repo_.Snapshot();
  EXPECT_EQ(c.enrollment.enrollment_id, kOldEnrollment);
  EXPECT_EQ(c.recovery_code, "enrollment_revoked");
  EXPECT_EQ(c.request_sequence, 41);
  EXPECT_TRUE(c.key_pem.empty());
  EXPECT_TRUE(c.pairing) << "the attempt stays for another try";
}

TEST_F(ReplacementTest, AReplacementKeepsOnlyTheTrustKeys) {
  Started();
  transport_.OnPoll(Poll("approved"));
  ASSERT_FALSE(pairer_.Redeem(bg(), Now()));
  EXPECT_EQ(prepared_, std::vector<std::string>{ID(kOldEnrollment)});
  Capsule c = repo_.Snapshot();
  EXPECT_EQ(c.enrollment.enrollment_id, kNewEnrollment);
  EXPECT_EQ(c.recovery_code, "");
  EXPECT_EQ(c.sync_rejection, "");
  EXPECT_EQ(c.request_sequence, 0);
  EXPECT_EQ(c.store_incarnation, Trust().store_incarnation);
  EXPECT_EQ(c.client_ca_pem, pki_.client_ca_pem());

  pairer_.PrepareReplacement = nullptr;
  ASSERT_FALSE(repo_.Commit(bg(), [](Capsule& x) {
    x.recovery_code = "controller_recovery_required";
    return base::Error();
  }));
  EXPECT_EQ(pairer_.Redeem(bg(), Now()).Message(),
            "replacement pairing requires verified native release and retained accounting");
}

TEST_F(PairingTest, UnenrollKeepsTheLastGroup) {
  EXPECT_EQ(Unenroll(bg(), repo_, Now()).Message(), "enrollment not removed");
  ASSERT_FALSE(repo_.Commit(bg(), [](Capsule& c) {
    c.enrollment.enrollment_id = ID(kOldEnrollment);
    c.last_group_id = ID(kGroupID);
    c.selected_login = "kid";
    c.enrollment_removed = true;
    c.recovery_code = "enrollment_removed";
    return base::Error();
  }));
  base::Time now = Now().In(3600);
  ASSERT_FALSE(Unenroll(bg(), repo_, now));
  Capsule c = repo_.Snapshot();
  EXPECT_EQ(c.last_group_id, kGroupID);
  EXPECT_TRUE(c.enrollment.enrollment_id.empty());
  EXPECT_TRUE(c.selected_login.empty());
  EXPECT_FALSE(c.enrollment_removed);
  EXPECT_TRUE(c.removed_at.Equal(now));
  EXPECT_EQ(c.removed_at.Offset(), 0);
  EXPECT_TRUE(c.PairingAllowed());
}

}  // namespace
}  // namespace tavmin::core
