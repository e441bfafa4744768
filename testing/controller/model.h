#pragma once
// ControllerModel: the controller's own pairing and rotation routes, served on a TestController in
// model mode. Pairings open, wait for approval (given by the test, or automatically), check the
// proof against the certificate request's key and issue a chain from the TestPki; a repeated
// redeem gets the identical answer. Rotation checks the enrollment's identifiers, issues a chain
// with a chosen NotAfter and keeps accepting the old certificate until the overlap ends. Controls
// make each wrong answer a test needs.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/time.h"
#include "testing/controller/controller.h"
#include "testing/pki/test_pki.h"

namespace tavmin::testing {

class ControllerModel {
 public:
  enum class PollOverride { kNone, kNotFound, kRateLimited, kUnavailable };
  enum class RotationFault { kNone, kExpiry, kIds, kOverlap, kConflict, kFailFirst };

  struct Group {
    std::string id = "01890a5d-ac96-7004-8000-000000000004";
    std::string name = "The Family";
    std::string manager = "parent@example.com";
  };

  explicit ControllerModel(const TestPki& pki);
  void Install(TestController& controller);

  // Pairing controls; an empty id means the pairing opened last.
  void AutoApprove(bool on);
  bool Approve(std::string id = {});
  void Decline(std::string id = {});
  void Expire(std::string id = {});
  void RequireReview(std::string id = {});
  void OverridePoll(PollOverride o);
  void SetGroup(Group g);

  // Rotation controls.
  void SetRotationLifetime(base::nanoseconds lifetime);
  void SetRotationFault(RotationFault fault);

  // Whether the controller accepts this client certificate (by fingerprint) at now.
  bool Accepts(const std::string& fingerprint, base::Time now) const;
  size_t pairings() const;

 private:
  struct Pairing {
    std::string id;
    std::string request_id;
    std::string secret;
    std::string csr_pem;
    int64_t identity_revision = 0;
    std::string status = "pending";
    std::string challenge;
    base::Time expires_at;
    base::Time approval_expires_at;
    std::map<std::string, std::string> redeemed;  // redeem request id -> answer body
    bool review = false;
  };
  struct Enrollment {
    std::string group_id, device_id, enrollment_id, controller_epoch;
  };

  Action OpenPairing(const RecordedRequest& r);
  Action PollPairing(const RecordedRequest& r);
  Action RedeemPairing(const RecordedRequest& r);
  Action CancelPairing(const RecordedRequest& r);
  Action RotateCredential(const RecordedRequest& r);
  Pairing* Find(const std::string& id);
  Pairing* FromPath(const std::string& path);
  std::string NextID();
  void ApproveLocked(Pairing& p);

  const TestPki& pki_;
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  bool auto_approve_ = false;
  PollOverride poll_override_ = PollOverride::kNone;
  Group group_;
  std::map<std::string, Pairing> pairings_;
  std::string last_;
  std::map<std::string, Enrollment> enrollments_;       // by certificate fingerprint
  std::map<std::string, base::Time> accepted_until_;   // fingerprint -> end of acceptance
  base::nanoseconds rotation_lifetime_ = std::chrono::hours(24 * 90);
  RotationFault rotation_fault_ = RotationFault::kNone;
  bool failed_first_ = false;
};

}  // namespace tavmin::testing
