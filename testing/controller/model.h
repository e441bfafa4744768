#pragma once
// ControllerModel: the controller's own pairing and rotation routes, served on a TestController in
// model mode. Pairings open, wait for approval (given by the test, or automatically), check the
// proof against the certificate request's key and issue a chain from the TestPki; a repeated
// redeem gets the identical answer. Rotation checks the enrollment's identifiers, issues a chain
// with a chosen NotAfter and keeps accepting the old certificate until the overlap ends. Syncs are
// answered for the enrollment the client certificate names: the request is decoded with the
// contract codec, its identifiers and epoch checked, and the answer echoes them with the state the
// test set; a repeated (request_id, request_sequence) gets the identical bytes. Controls make each
// wrong answer a test needs.
//
// Event streams are answered for the enrolled client after the protocol and epoch checks, and stay
// open until closed, stalled or the controller stops; what the test publishes goes to every open
// stream. Every stream request's arrival is recorded, refused ones included.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"
#include "testing/controller/controller.h"
#include "testing/pki/test_pki.h"
#include "wire/sync_request.h"
#include "wire/sync_response.h"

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

  // The enrollment a credential belongs to, for credentials issued outside pairing.
  struct EnrollmentIDs {
    std::string group_id, device_id, enrollment_id, controller_epoch;
  };
  void Enroll(const std::string& chain_pem, EnrollmentIDs ids, base::Time accepted_until);

  // What sync answers carry besides the echoed identifiers. The usage summary defaults to the
  // server's UTC date as of the server time.
  struct SyncState {
    base::nanoseconds server_offset{0};  // added to the wall clock for server_time
    std::optional<wire::DesiredState> desired_state;
    std::vector<wire::Credit> leases;
    std::vector<wire::LeaseResult> lease_results;
    std::vector<wire::TimeRequestResult> time_request_results;
    std::optional<wire::UsageSummary> usage_summary;
    std::vector<wire::Rejection> rejections;
    std::optional<wire::AssignmentTransition> assignment_transition;
    bool account_continued = false;
    bool inventory_required = false;
    // The desired state answers each enrollment with the account its pairing was given, in place
    // of the account the state names (a credential issued outside pairing keeps that one).
    bool bind_account = false;
    // When not empty, every lease request a sync carries is answered "denied" with this code.
    std::string deny_leases;
    // Lease requests are answered as a controller that keeps the day's allowance would answer
    // them (unless deny_leases is set): a grant of at most 15 minutes and at most what is left of
    // the desired state's daily budget for the request's local date (the member's, capped by the
    // account's) after the use the agent reported for that date and the unspent grants still
    // open, expiring 20 minutes after the server time and never past the end of that date;
    // "allowance_exhausted" when nothing is left. Granted leases are listed in every answer until
    // their settlement arrives or they expire. Weekly budgets are not kept.
    bool grant_leases = false;
  };
  void SetSync(SyncState state);
  // The server's clock behind the server_time of sync answers (the wall clock by default), so
  // that an agent on a fake clock hears a server that keeps time with it. Certificates and their
  // acceptance stay on the wall clock, which TLS judges them by.
  void SetServerClock(std::function<base::Time()> now);
  // Every sync is refused with status and code (empty: a bare status), and Retry-After when given.
  void RefuseSyncs(int status, std::string code, std::string retry_after = {});
  // Every sync is refused with 409 "replay_unavailable".
  void ReplayUnavailable();
  // Syncs are answered again.
  void AnswerSyncs();
  // The next answer is handled and remembered, then its connection is reset in the middle of the
  // body, as if the answer were lost on the way.
  void LoseNextAnswer();
  // The sync requests decoded so far, in arrival order.
  std::vector<wire::SyncRequest> SyncRequests() const;

  // Event stream controls. Publish sends an event of the stream's own epoch; the others send to
  // every open stream as well.
  void Publish(std::string name = "changed", int64_t state_revision = 1);
  void PublishWithEpoch(std::string epoch, std::string name = "changed", int64_t state_revision = 1);
  void SendRaw(std::string bytes);
  void Comment(std::string text = {});
  // Ends every open stream cleanly.
  void CloseStreams();
  // Open streams send nothing more, not even what is published later, but stay open.
  void Stall();
  // The next count stream requests are refused with status and code, and Retry-After when given.
  void RefuseStreams(int status, std::string code, std::string retry_after = {}, int count = 1);
  // When stream requests arrived, in order, refused ones included.
  std::vector<std::chrono::steady_clock::time_point> StreamConnects() const;
  size_t open_streams() const;
  // Waits until at least n streams have been answered 200; false at the timeout.
  bool WaitForStreams(size_t n, std::chrono::milliseconds timeout) const;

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
    std::optional<wire::AccountBinding> account;  // given by pairing
  };

  Action OpenPairing(const RecordedRequest& r);
  Action PollPairing(const RecordedRequest& r);
  Action RedeemPairing(const RecordedRequest& r);
  Action CancelPairing(const RecordedRequest& r);
  Action RotateCredential(const RecordedRequest& r);
  Action Sync(const RecordedRequest& r);
  Action Events(const RecordedRequest& r);
  struct LiveStream {
    std::string epoch;
    std::string pending;
    bool closed = false;
    bool stalled = false;
  };
  void ToStreams(const std::function<std::string(const LiveStream&)>& bytes);
  // The lease ledger of grant_leases: what the request reports, then an answer to each lease
  // request it carries, and the leases still open.
  struct Grant {
    std::string account_id;
    wire::Credit credit;
    base::Time expires_at;
  };
  void Ledger(const wire::SyncRequest& req);
  wire::LeaseResult AnswerLease(const wire::LeaseRequest& asked, base::Time server_now);
  std::vector<wire::Credit> OpenLeases(base::Time server_now) const;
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
  SyncState sync_;
  std::function<base::Time()> server_clock_;
  std::optional<std::tuple<int, std::string, std::string>> sync_refusal_;
  bool lose_next_ = false;
  std::map<std::pair<std::string, int64_t>, std::string> sync_answers_;  // (request id, sequence) -> body
  std::vector<wire::SyncRequest> sync_requests_;
  std::map<std::string, Grant> grants_;                                // lease id -> open grant
  std::map<std::pair<std::string, std::string>, int64_t> charged_;    // (account, date) -> charged ms
  std::vector<std::shared_ptr<LiveStream>> streams_;
  size_t streams_answered_ = 0;
  std::vector<std::chrono::steady_clock::time_point> stream_connects_;
  std::optional<std::tuple<int, std::string, std::string>> stream_refusal_;
  int stream_refusals_ = 0;
  mutable std::condition_variable streams_cv_;
};

}  // namespace tavmin::testing
