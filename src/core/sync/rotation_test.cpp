/*
 * Drives rotation from the due check to installation against an in-memory repository, a fake
 * transport and a test certificate authority. The fixture enrols a computer with a 90-day
 * credential and answers requests the way a controller would. Tests then move the time, alter the
 * answer or change the repository during the call. Many expectations read an empty error as
 * success, so EXPECT_FALSE on Rotate means it worked.
 */
#include "core/sync/rotation.h"

#include <gtest/gtest.h>

#include "core/sync/credential.h"
#include "testing/fake_transport.h"
#include "testing/memory_repository.h"
#include "testing/pki/test_pki.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

const base::Time kT0 = base::Time::Unix(1767603600);  // 2026-01-05T09:00:00Z
constexpr auto kDay = hours(24);

// Member order matters here: repo_ is built from Enrolled(), which reads pki_ and current_, so
// those two must be declared before it.
class RotationTest : public ::testing::Test {
 protected:
  RotationTest() : current_(pki_.ReadyCredential(kT0, kT0.Add(90 * kDay))), repo_(Enrolled()) {
    // Answer runs when a request is sent and not now, so it sees the now_ and edit_ that the test
    // has set by then.
    transport_.OnRotateWith([this](const wire::RotateRequest& r) { return Answer(r); });
  }

  Capsule Enrolled() const {
    Capsule c;
    c.origin = "https://127.0.0.1:1";
    c.server_ca_pem = pki_.server_ca_pem();
    c.client_ca_pem = pki_.client_ca_pem();
    c.store_incarnation = "01890a5d-ac96-7006-8000-000000000001";
    c.key_pem = current_.key_pem;
    c.certificate_chain_pem = current_.chain_pem;
    c.enrollment.group_id = "01890a5d-ac96-7004-8000-000000000004";
    c.enrollment.device_id = "01890a5d-ac96-7007-8000-000000000001";
    c.enrollment.enrollment_id = "01890a5d-ac96-7005-8000-000000000005";
    c.enrollment.controller_epoch = "01890a5d-ac96-7008-8000-000000000001";
    c.enrollment.credential_expires_at = current_.not_after.UTC().Format();
    return c;
  }

  // The controller's answer: a chain for the request's key valid from now for 90 days, accepted
  // together with the old credential until that one ends.
  base::Result<wire::RotateResponse> Answer(const wire::RotateRequest& r) {
    base::Time end = now_.Add(90 * kDay);
    // Certifies the key inside the request, so the chain matches the private key that Rotate
    // stored beforehand.
    auto chain = pki_.IssueClient(r.csr_pem, now_, end);
    if (!chain.ok()) return chain.error();
    wire::RotateResponse out;
    out.group_id = r.group_id;
    out.device_id = r.device_id;
    out.enrollment_id = r.enrollment_id;
    out.controller_epoch = r.controller_epoch;
    out.request_id = r.request_id;
    out.certificate_chain_pem = *chain;
    out.credential_expires_at = end.UTC().Format();
    out.previous_certificate_valid_until = current_.not_after.UTC().Format();
    // Runs last, on a complete and correct answer, so a test changes one field and the rest stays
    // valid.
    if (edit_) edit_(out);
    return out;
  }

  const base::Context& bg() const { return bg_; }

  testing::TestPki pki_;
  testing::TestCredential current_;
  testing::MemoryRepository repo_;
  testing::FakeTransport transport_;
  // Day 61 of 90, one day past the point where rotation becomes due.
  base::Time now_ = kT0.Add(61 * kDay);
  std::function<void(wire::RotateResponse&)> edit_;
  base::Context bg_;
};

// Tests both sides of each boundary, one second before it and on it. A third decides for the
// 90-day credential, and the 30-day cap decides for the 365-day one.
TEST_F(RotationTest, DueFromAThirdOfTheLifetimeCappedAtThirtyDays) {
  testing::TestCredential year = pki_.ReadyCredential(kT0, kT0.Add(365 * kDay));
  struct Row {
    const char* name;
    const testing::TestCredential* credential;
    base::Time now;
    bool due;
  } rows[] = {
      {"day 59 23:59:59", &current_, kT0.Add(60 * kDay - seconds(1)), false},
      {"day 60", &current_, kT0.Add(60 * kDay), true},
      {"a year less 30 days and a second", &year, kT0.Add(335 * kDay - seconds(1)), false},
      {"a year less 30 days", &year, kT0.Add(335 * kDay), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Capsule c = Enrolled();
    // Swapping the chain is enough, since RotationDue takes the lifetime from the certificate and
    // not from the enrolment's expiry text.
    c.certificate_chain_pem = row.credential->chain_pem;
    auto due = RotationDue(row.now, c);
    ASSERT_TRUE(due.ok()) << due.error().Message();
    EXPECT_EQ(*due, row.due);
  }
}

// Checks which state wins when several hold at once, following the order of the tests inside
// RotationDue.
TEST_F(RotationTest, DueStates) {
  const base::Time end = current_.not_after;
  Capsule c = Enrolled();
  // The overlap is set to outlast the certificate, so a plain false would show that it had hidden
  // the expiry.
  c.previous_credential = Credential{"k", "c", end.Add(kDay)};
  EXPECT_TRUE(base::Is(RotationDue(end, c).error(), ErrCredentialExpired));

  c = Enrolled();
  c.awaiting_credential_confirmation = true;
  // One second before expiry is well inside the lead, so the confirmation flag alone can make this
  // false.
  EXPECT_FALSE(*RotationDue(end.Add(-seconds(1)), c));

  c = Enrolled();
  // The overlap ends on day 89, when renewal has long been due. The answer must flip exactly at
  // valid_until.
  c.previous_credential = Credential{"k", "c", end.Add(-kDay)};
  EXPECT_FALSE(*RotationDue(end.Add(-kDay - seconds(1)), c)) << "the old credential still overlaps";
  EXPECT_TRUE(*RotationDue(end.Add(-kDay), c));

  c = Enrolled();
  c.rotation = Rotation{};
  // An empty chain would be an error by itself, which shows that the rotation in progress is
  // tested first.
  c.certificate_chain_pem.clear();
  EXPECT_TRUE(*RotationDue(kT0, c)) << "a rotation in progress is always due";

  c = Enrolled();
  c.certificate_chain_pem.clear();
  EXPECT_EQ(RotationDue(kT0, c).error().Message(), "credential unavailable");
  // A well-framed block that holds no certificate must give another message than an empty chain
  // does.
  c.certificate_chain_pem = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(RotationDue(kT0, c).error().Message(), "invalid credential");
}

TEST_F(RotationTest, AFailedSendResendsTheIdenticalRequestAndInstallation) {
  // This error serves the first call; the second is answered by the fixture's handler.
  transport_.OnRotate(ErrAgentConnectionUnavailable);
  EXPECT_TRUE(base::Is(Rotate(bg(), repo_, transport_, now_), ErrAgentConnectionUnavailable));
  ASSERT_TRUE(repo_.Snapshot().rotation);
  // The key stored by the failed attempt is remembered, to show below that this key and not a new
  // one gets installed.
  const std::string key = repo_.Snapshot().rotation->key_pem;

  ASSERT_FALSE(Rotate(bg(), repo_, transport_, now_));
  auto calls = transport_.Calls("Rotate");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, calls[1].body);

  Capsule c = repo_.Snapshot();
  EXPECT_FALSE(c.rotation);
  EXPECT_TRUE(c.awaiting_credential_confirmation);
  EXPECT_EQ(c.key_pem, key);
  ASSERT_TRUE(c.previous_credential);
  EXPECT_EQ(c.previous_credential->key_pem, current_.key_pem);
  EXPECT_EQ(c.previous_credential->certificate_chain_pem, current_.chain_pem);
  EXPECT_TRUE(c.previous_credential->valid_until.Equal(current_.not_after));
  // The new expiry counts from now_, not from the old credential's end: day 61 plus 90 days.
  EXPECT_EQ(c.enrollment.credential_expires_at, now_.Add(90 * kDay).UTC().Format());
  EXPECT_FALSE(verifyCredential(c.client_ca_pem, c.key_pem, c.certificate_chain_pem, now_));

  // Awaiting confirmation: nothing more is sent.
  ASSERT_FALSE(Rotate(bg(), repo_, transport_, now_));
  // The count staying at two shows that the third call returned before reaching the transport.
  EXPECT_EQ(transport_.Calls("Rotate").size(), 2u);
}

// The rows share one repository. The first creates the rotation and the others resend it, since a
// refused answer leaves the stored request standing.
TEST_F(RotationTest, WrongAnswersInstallNothing) {
  struct Row {
    const char* name;
    std::function<void(wire::RotateResponse&)> edit;
    const char* want;
  } rows[] = {
      {"overlap past the old expiry",
       [this](wire::RotateResponse& r) {
         r.previous_certificate_valid_until = current_.not_after.Add(seconds(1)).UTC().Format();
       },
       "invalid credential overlap"},
      {"expiry one second off",
       [this](wire::RotateResponse& r) { r.credential_expires_at = now_.Add(90 * kDay + seconds(1)).UTC().Format(); },
       "rotation expiry mismatch"},
      {"another device", [](wire::RotateResponse& r) { r.device_id = "01890a5d-ac96-7007-8000-000000000002"; },
       "rotation identity mismatch"},
      {"another request", [](wire::RotateResponse& r) { r.request_id = "01890a5d-ac96-7001-8000-000000000002"; },
       "rotation identity mismatch"},
      {"junk after the chain", [](wire::RotateResponse& r) { r.certificate_chain_pem += "junk\n"; },
       "invalid credential chain"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    edit_ = row.edit;
    EXPECT_EQ(Rotate(bg(), repo_, transport_, now_).Message(), row.want);
    Capsule c = repo_.Snapshot();
    // The rotation must still be there and the old key still in use, so a later correct answer can
    // complete it.
    EXPECT_TRUE(c.rotation);
    EXPECT_EQ(c.key_pem, current_.key_pem);
    EXPECT_FALSE(c.previous_credential);
  }
  // The overlap may reach the old expiry exactly.
  edit_ = nullptr;
  // The same stored rotation now gets an unaltered answer, whose overlap ends exactly at the old
  // expiry, and installs.
  EXPECT_FALSE(Rotate(bg(), repo_, transport_, now_));
}

// The request id is changed in the repository while the call is under way. The answer still
// matches the request that was sent, so it passes the identity check and is stopped by the
// comparison in the second commit.
TEST_F(RotationTest, AReplacedRotationIsNotInstalled) {
  transport_.OnRotateWith([this](const wire::RotateRequest& r) {
    auto answer = Answer(r);
    EXPECT_FALSE(repo_.Commit(bg(), [](Capsule& c) {
      c.rotation->request.request_id = "01890a5d-ac96-7001-8000-00000000ffff";
      return base::Error();
    }));
    return answer;
  });
  EXPECT_EQ(Rotate(bg(), repo_, transport_, now_).Message(), "rotation changed");
  EXPECT_EQ(repo_.Snapshot().key_pem, current_.key_pem);
}

// On day 1 nothing may be sent or stored. At the exact end of the certificate the same call must
// report expiry instead of doing nothing.
TEST_F(RotationTest, NotDueSendsNothing) {
  EXPECT_FALSE(Rotate(bg(), repo_, transport_, kT0.Add(kDay)));
  EXPECT_TRUE(transport_.Calls().empty());
  EXPECT_FALSE(repo_.Snapshot().rotation);
  EXPECT_TRUE(base::Is(Rotate(bg(), repo_, transport_, current_.not_after), ErrCredentialExpired));
}

}  // namespace
}  // namespace tavmin::core
