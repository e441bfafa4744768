/*
 * Plays the controller's side of the agent protocol in memory: pairing, certificate issue and
 * rotation, sync with leases, and a live event stream. Install binds the handlers; a pairing goes
 * from open through poll to redeem, which issues a client certificate and enters its fingerprint
 * in enrollments_ and accepted_until_. Rotation, sync and events look the caller up by that
 * fingerprint, so a client must first redeem a pairing or be entered through Enroll. The mutex mu_
 * guards the state that handlers and test-side setters share, and helpers such as Find, Ledger and
 * AnswerLease expect it to be held already.
 */
#include "testing/controller/model.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>

#include "calendar/calendar.h"
#include "core/sync/credential.h"
#include "core/sync/newid.h"
#include "wire/codec.h"
#include "wire/pairing.h"

namespace tavmin::testing {
namespace {

base::Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return base::Time::Unix(ts.tv_sec, ts.tv_nsec);
}

std::string Instant(base::Time t) { return t.UTC().Format(); }

// A lease's largest grant and longest life.
constexpr int64_t kLongestLease = 900'000;
// Five minutes longer than the largest grant, 900'000 ms or 15 minutes, so a full grant can be
// used up within its life unless midnight cuts that short.
constexpr base::nanoseconds kLeaseLife = std::chrono::minutes(20);

// Whole seconds, as certificate times are.
base::Time Seconds(base::Time t) { return base::Time::Unix(t.UnixSeconds()); }

// The argument counts raw random bytes, not characters: 32 bytes are 256 bits, which take 43
// base64url characters before any padding.
std::string RandomURL(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  return core::EncodeBase64URL(raw);
}

// A record that cannot be encoded becomes a plain-text 500 with the codec's message, so a badly
// set up answer shows its cause in the response.
template <class T>
Action Answer(std::string_view kind, const T& record) {
  auto body = wire::Encode(kind, record);
  if (!body.ok()) return Action::Body(500, "text/plain", body.error().Message());
  return Action::Json(200, *body);
}

// Whether proof is the DER ECDSA signature of SHA-256(challenge bytes) by the request's key.
bool ProofVerifies(const std::string& csr_pem, const std::string& challenge, const std::string& proof) {
  std::string message, signature;
  // Both values arrive as base64url, and the signature covers the decoded challenge bytes, not
  // their text.
  if (!core::DecodeBase64URL(challenge, message) || !core::DecodeBase64URL(proof, signature)) return false;
  // The BIO reads csr_pem in place without copying it, and the parsed request no longer needs the
  // BIO, which is freed at once.
  BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (req == nullptr) return false;
  // The get0 call lends the key without a reference of its own, so req must not be freed before
  // the verification is done.
  EVP_PKEY* key = X509_REQ_get0_pubkey(req);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = key != nullptr && md != nullptr &&
            EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  X509_REQ_free(req);
  // A failed verification can leave entries in this thread's OpenSSL error queue, where a later
  // TLS call on the same thread could take them for its own failure.
  ERR_clear_error();
  return ok;
}

}  // namespace

ControllerModel::ControllerModel(const TestPki& pki) : pki_(pki) {}

// The handlers capture this, so the model has to stay alive until the controller no longer calls
// them. The star in a route stands for the pairing id that FromPath cuts out again.
void ControllerModel::Install(TestController& controller) {
  controller.Route("POST", "/agent/pairings", [this](const RecordedRequest& r) { return OpenPairing(r); });
  controller.Route("POST", "/agent/pairings/*/poll", [this](const RecordedRequest& r) { return PollPairing(r); });
  controller.Route("POST", "/agent/pairings/*/redeem",
                   [this](const RecordedRequest& r) { return RedeemPairing(r); });
  controller.Route("POST", "/agent/pairings/*/cancel",
                   [this](const RecordedRequest& r) { return CancelPairing(r); });
  controller.Route("POST", "/agent/credentials/rotate",
                   [this](const RecordedRequest& r) { return RotateCredential(r); });
  controller.Route("POST", "/agent/sync", [this](const RecordedRequest& r) { return Sync(r); });
  controller.Route("GET", "/agent/events", [this](const RecordedRequest& r) { return Events(r); });
}

// Falls back to a counter in a fixed UUID-shaped text when core::NewID fails: a next_ that becomes
// 26 gives the tail 00000000001a. Callers hold mu_, since next_ changes here.
std::string ControllerModel::NextID() {
  auto id = core::NewID();
  if (id.ok()) return *id;
  char buf[40];
  std::snprintf(buf, sizeof buf, "0190a5e1-7c2a-7b3c-8d4e-%012llx", static_cast<unsigned long long>(++next_));
  return buf;
}

// An empty id means the pairing opened last. The pointer leads into pairings_, so callers hold mu_
// for as long as they use it.
ControllerModel::Pairing* ControllerModel::Find(const std::string& id) {
  auto it = pairings_.find(id.empty() ? last_ : id);
  return it == pairings_.end() ? nullptr : &it->second;
}

ControllerModel::Pairing* ControllerModel::FromPath(const std::string& path) {
  // "/agent/pairings/<id>/<op>"
  constexpr std::string_view kPrefix = "/agent/pairings/";
  // For /agent/pairings/abc/poll, rest is abc/poll and id is abc. The substr call throws on a path
  // shorter than the prefix, so only paths matched by the pairing routes may come here. Unlike
  // Find, an empty id does not select the last pairing.
  std::string rest = path.substr(kPrefix.size());
  std::string id = rest.substr(0, rest.find('/'));
  auto it = pairings_.find(id);
  return it == pairings_.end() ? nullptr : &it->second;
}

// Needs mu_ held and a pending pairing, as it checks neither. It makes a fresh challenge and opens
// the five minutes in which RedeemPairing accepts it.
void ControllerModel::ApproveLocked(Pairing& p) {
  p.status = "approved";
  p.challenge = RandomURL(32);
  p.approval_expires_at = Now().Add(std::chrono::minutes(5));
}

// Turning this on also reaches pairings that are already open, because PollPairing approves a
// pending one at its next poll.
void ControllerModel::AutoApprove(bool on) {
  std::lock_guard lock(mu_);
  auto_approve_ = on;
}

// Returns false when there is no such pairing or it is no longer pending, so a second call cannot
// replace a challenge the agent may already be signing.
bool ControllerModel::Approve(std::string id) {
  std::lock_guard lock(mu_);
  Pairing* p = Find(id);
  if (p == nullptr || p->status != "pending") return false;
  ApproveLocked(*p);
  return true;
}

// An unknown id is ignored. The next poll reports the status, and a redeem that was not answered
// earlier gets pairing_conflict.
void ControllerModel::Decline(std::string id) {
  std::lock_guard lock(mu_);
  if (Pairing* p = Find(id)) p->status = "declined";
}

void ControllerModel::Expire(std::string id) {
  std::lock_guard lock(mu_);
  if (Pairing* p = Find(id)) p->status = "expired";
}

// Review is a flag beside the status: polls answer pairing_review_required while the status
// underneath stays as it was.
void ControllerModel::RequireReview(std::string id) {
  std::lock_guard lock(mu_);
  if (Pairing* p = Find(id)) p->review = true;
}

void ControllerModel::OverridePoll(PollOverride o) {
  std::lock_guard lock(mu_);
  poll_override_ = o;
}

void ControllerModel::SetGroup(Group g) {
  std::lock_guard lock(mu_);
  group_ = std::move(g);
}

void ControllerModel::SetRotationLifetime(base::nanoseconds lifetime) {
  std::lock_guard lock(mu_);
  rotation_lifetime_ = lifetime;
}

// Clearing failed_first_ arms kFailFirst again, so setting the same fault twice makes one more
// rotation fail.
void ControllerModel::SetRotationFault(RotationFault fault) {
  std::lock_guard lock(mu_);
  rotation_fault_ = fault;
  failed_first_ = false;
}

// The end is exclusive: at exactly the stored instant the certificate is no longer accepted. The
// handlers apply the same test.
bool ControllerModel::Accepts(const std::string& fingerprint, base::Time now) const {
  std::lock_guard lock(mu_);
  auto it = accepted_until_.find(fingerprint);
  return it != accepted_until_.end() && now.Before(it->second);
}

size_t ControllerModel::pairings() const {
  std::lock_guard lock(mu_);
  return pairings_.size();
}

Action ControllerModel::OpenPairing(const RecordedRequest& r) {
  wire::PairingRequest req;
  if (wire::Decode("PairingRequest", r.body, req)) return Action::Problem("invalid_request");
  std::lock_guard lock(mu_);
  Pairing p;
  p.id = NextID();
  p.request_id = req.request_id;
  // Keeps 43 characters, which hold all 256 random bits, and drops any padding.
  p.secret = "pair_" + RandomURL(32).substr(0, 43);
  p.csr_pem = req.csr_pem;
  p.identity_revision = req.identity_revision;
  p.expires_at = Now().Add(std::chrono::minutes(10));
  if (auto_approve_) ApproveLocked(p);
  wire::PairingResponse out;
  out.request_id = req.request_id;
  out.pairing_id = p.id;
  out.locator = "ABCD-EFGH";
  out.poll_secret = p.secret;
  out.expires_at = Instant(p.expires_at);
  out.verification_uri = "https://127.0.0.1/add";
  out.verification_uri_complete = "https://127.0.0.1/add?code=ABCD-EFGH";
  last_ = p.id;
  // std::move is only a cast, so p.id is still whole when it selects the map slot, and p gives up
  // its contents in the assignment itself. Whatever else needs p has to come before this line.
  pairings_[p.id] = std::move(p);
  return Answer("PairingResponse", out);
}

Action ControllerModel::PollPairing(const RecordedRequest& r) {
  wire::PollRequest req;
  if (wire::Decode("PollRequest", r.body, req)) return Action::Problem("invalid_request");
  std::lock_guard lock(mu_);
  // The override is looked at before the id and the secret, so it also answers polls that would
  // fail those checks.
  switch (poll_override_) {
    case PollOverride::kNotFound: return Action::Body(404, "", "");
    case PollOverride::kRateLimited: return Action::Problem("rate_limited").RetryAfter("5");
    case PollOverride::kUnavailable: return Action::Problem("temporarily_unavailable");
    case PollOverride::kNone: break;
  }
  Pairing* p = FromPath(r.path);
  if (p == nullptr) return Action::Body(404, "", "");
  if (req.poll_secret != p->secret) return Action::Problem("pairing_unauthorized");
  if (p->review) return Action::Problem("pairing_review_required");
  if (auto_approve_ && p->status == "pending") ApproveLocked(*p);
  wire::PollResponse out;
  out.pairing_id = p->id;
  out.status = p->status;
  out.expires_at = Instant(p->expires_at);
  // The challenge and the group's details are sent only once the pairing is approved; before that
  // a poll shows just the status and the expiry.
  if (p->status == "approved") {
    out.approval_expires_at = Instant(p->approval_expires_at);
    out.challenge = p->challenge;
    out.group_id = group_.id;
    out.group_name = group_.name;
    out.manager_email = group_.manager;
  }
  return Answer("PollResponse", out);
}

Action ControllerModel::RedeemPairing(const RecordedRequest& r) {
  wire::RedeemRequest req;
  if (wire::Decode("RedeemRequest", r.body, req)) return Action::Problem("invalid_request");
  std::lock_guard lock(mu_);
  Pairing* p = FromPath(r.path);
  if (p == nullptr) return Action::Body(404, "", "");
  if (req.poll_secret != p->secret) return Action::Problem("pairing_unauthorized");
  // A repeat of a redeem that was answered gets the same answer.
  if (auto it = p->redeemed.find(req.request_id); it != p->redeemed.end()) {
    return Action::Json(200, it->second);
  }
  // The first redeem sets the status to redeemed, so a second one under a new request id ends
  // here. The lookup of answered requests has to stay above this check, or an honest retry would
  // get a conflict as well.
  if (p->status != "approved" || req.challenge != p->challenge) return Action::Problem("pairing_conflict");
  if (!Now().Before(p->approval_expires_at)) return Action::Problem("pairing_expired");
  if (!ProofVerifies(p->csr_pem, req.challenge, req.proof)) return Action::Problem("pairing_unauthorized");
  // The start lies a minute back so that a clock slightly behind does not find the certificate not
  // yet valid. Both ends are cut to whole seconds so that the certificate, credential_expires_at
  // and accepted_until_ name the same instant.
  const base::Time from = Seconds(Now().Add(-std::chrono::minutes(1)));
  const base::Time to = Seconds(Now().Add(std::chrono::hours(24 * 90)));
  auto chain = pki_.IssueClient(p->csr_pem, from, to);
  if (!chain.ok()) return Action::Problem("invalid_request");
  wire::RedeemResponse out;
  out.group_id = group_.id;
  out.device_id = NextID();
  out.enrollment_id = NextID();
  out.controller_epoch = NextID();
  out.request_id = req.request_id;
  out.account_id = NextID();
  out.member_id = NextID();
  out.assignment_id = NextID();
  out.identity_revision = p->identity_revision;
  out.certificate_chain_pem = *chain;
  out.credential_expires_at = Instant(to);
  out.retry_until = Instant(Now().Add(std::chrono::hours(1)));
  // The account's zone is the policy's: the agent bounds a lease's life by the local midnight of
  // the enrollment's zone, and the model grants up to the midnight of the policy's.
  out.timezone = sync_.desired_state ? sync_.desired_state->timezone : "Europe/Berlin";
  auto body = wire::Encode("RedeemResponse", out);
  if (!body.ok()) return Action::Body(500, "text/plain", body.error().Message());
  auto leaf = ParseCertPem(*chain);
  const std::string fp = Fingerprint(leaf.get());
  wire::AccountBinding account;
  account.account_id = out.account_id;
  account.member_id = out.member_id;
  account.assignment_id = out.assignment_id;
  account.identity_revision = out.identity_revision;
  // The fingerprint of the issued certificate is the key under which later calls are recognised.
  // It is entered only after the answer has been encoded, so an encoding failure leaves the
  // pairing approved and able to be redeemed.
  enrollments_[fp] = {out.group_id, out.device_id, out.enrollment_id, out.controller_epoch, account};
  accepted_until_[fp] = to;
  p->status = "redeemed";
  // The encoded text is kept, not the record, so a repeat gets the same ids and the same
  // certificate instead of a second enrollment.
  p->redeemed[req.request_id] = *body;
  return Action::Json(200, *body);
}

// Takes and returns the poll records. Cancelling again succeeds again, and only the pairing
// changes: a certificate already issued from it stays accepted.
Action ControllerModel::CancelPairing(const RecordedRequest& r) {
  wire::PollRequest req;
  if (wire::Decode("PollRequest", r.body, req)) return Action::Problem("invalid_request");
  std::lock_guard lock(mu_);
  Pairing* p = FromPath(r.path);
  if (p == nullptr) return Action::Body(404, "", "");
  if (req.poll_secret != p->secret) return Action::Problem("pairing_unauthorized");
  p->status = "cancelled";
  wire::PollResponse out;
  out.pairing_id = p->id;
  out.status = "cancelled";
  out.expires_at = Instant(p->expires_at);
  return Answer("PollResponse", out);
}

Action ControllerModel::RotateCredential(const RecordedRequest& r) {
  wire::RotateRequest req;
  if (wire::Decode("RotateRequest", r.body, req)) return Action::Problem("invalid_request");
  std::lock_guard lock(mu_);
  const base::Time now = Now();
  auto accepted = accepted_until_.find(r.client_fingerprint);
  if (r.client_fingerprint.empty() || accepted == accepted_until_.end() || !now.Before(accepted->second)) {
    return Action::Problem("credential_expired");
  }
  // operator[] would insert an empty enrollment for an unknown fingerprint. The check above
  // prevents that, because each place that writes accepted_until_ also writes enrollments_ under
  // the same key.
  const Enrollment e = enrollments_[r.client_fingerprint];
  if (req.group_id != e.group_id || req.device_id != e.device_id || req.enrollment_id != e.enrollment_id ||
      req.controller_epoch != e.controller_epoch) {
    return Action::Problem("scope_forbidden");
  }
  // These two faults return before a certificate is issued. The others need a real one, so they
  // are applied to the finished answer further down.
  if (rotation_fault_ == RotationFault::kConflict) return Action::Problem("rotation_in_progress");
  if (rotation_fault_ == RotationFault::kFailFirst && !failed_first_) {
    failed_first_ = true;
    return Action::Problem("temporarily_unavailable");
  }
  const base::Time from = Seconds(now.Add(-std::chrono::minutes(1)));
  const base::Time to = Seconds(now.Add(rotation_lifetime_));
  auto chain = pki_.IssueClient(req.csr_pem, from, to);
  if (!chain.ok()) return Action::Problem("invalid_request");
  // Rotation does not shorten the old certificate's acceptance: both certificates work until the
  // old one reaches its own end.
  const base::Time overlap = accepted->second;
  wire::RotateResponse out;
  out.group_id = e.group_id;
  out.device_id = e.device_id;
  out.enrollment_id = e.enrollment_id;
  out.controller_epoch = e.controller_epoch;
  out.request_id = req.request_id;
  out.certificate_chain_pem = *chain;
  out.credential_expires_at = Instant(to);
  out.previous_certificate_valid_until = Instant(overlap);
  // Each of these faults spoils one field of an otherwise sound answer. With kExpiry, the stated
  // expiry lies one second after the instant the certificate was issued to.
  switch (rotation_fault_) {
    case RotationFault::kExpiry: out.credential_expires_at = Instant(to.Add(std::chrono::seconds(1))); break;
    case RotationFault::kIds: out.device_id = NextID(); break;
    case RotationFault::kOverlap:
      out.previous_certificate_valid_until = Instant(overlap.Add(std::chrono::seconds(1)));
      break;
    default: break;
  }
  // A certificate sent in a spoiled answer is not entered, so an agent that adopts it anyway gets
  // credential_expired on its next call, while its old certificate goes on working.
  if (rotation_fault_ == RotationFault::kNone || rotation_fault_ == RotationFault::kFailFirst) {
    auto leaf = ParseCertPem(*chain);
    const std::string fp = Fingerprint(leaf.get());
    enrollments_[fp] = e;
    accepted_until_[fp] = to;
  }
  return Answer("RotateResponse", out);
}

// Enters a certificate that did not come from a pairing; a chain that does not parse is ignored.
// The account stays empty, so bind_account leaves the desired state's own account in place for
// this enrollment.
void ControllerModel::Enroll(const std::string& chain_pem, EnrollmentIDs ids, base::Time accepted_until) {
  auto leaf = ParseCertPem(chain_pem);
  if (!leaf) return;
  const std::string fp = Fingerprint(leaf.get());
  std::lock_guard lock(mu_);
  enrollments_[fp] = {std::move(ids.group_id), std::move(ids.device_id), std::move(ids.enrollment_id),
                      std::move(ids.controller_epoch), std::nullopt};
  accepted_until_[fp] = accepted_until;
}

// Replaces the whole sync state, but answers already stored, charged usage and open grants stay as
// they are.
void ControllerModel::SetSync(SyncState state) {
  std::lock_guard lock(mu_);
  sync_ = std::move(state);
}

// The function runs inside Sync with mu_ held, so it must not call back into the model. It moves
// only the server time in sync answers and lease decisions; certificates are still judged by the
// real clock.
void ControllerModel::SetServerClock(std::function<base::Time()> now) {
  std::lock_guard lock(mu_);
  server_clock_ = std::move(now);
}

// Stays in force until AnswerSyncs. An empty code gives a bare status without a body. Refused
// syncs still appear in SyncRequests.
void ControllerModel::RefuseSyncs(int status, std::string code, std::string retry_after) {
  std::lock_guard lock(mu_);
  sync_refusal_.emplace(status, std::move(code), std::move(retry_after));
}

void ControllerModel::ReplayUnavailable() { RefuseSyncs(409, "replay_unavailable"); }

void ControllerModel::AnswerSyncs() {
  std::lock_guard lock(mu_);
  sync_refusal_.reset();
}

void ControllerModel::LoseNextAnswer() {
  std::lock_guard lock(mu_);
  lose_next_ = true;
}

// Returns a copy that can be read without the lock. Entries are only ever appended, so a caller
// may remember an index and go on from there.
std::vector<wire::SyncRequest> ControllerModel::SyncRequests() const {
  std::lock_guard lock(mu_);
  return sync_requests_;
}

Action ControllerModel::Events(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  // Recorded ahead of the checks, so refused attempts also show up in StreamConnects.
  stream_connects_.push_back(r.received);
  const base::Time now = Now();
  auto accepted = accepted_until_.find(r.client_fingerprint);
  if (r.client_fingerprint.empty() || accepted == accepted_until_.end() || !now.Before(accepted->second)) {
    return Action::Problem("credential_expired");
  }
  if (stream_refusals_ > 0 && stream_refusal_) {
    --stream_refusals_;
    const auto& [status, code, retry_after] = *stream_refusal_;
    Action refusal = code.empty() ? Action::Body(status, "", "") : Action::Problem(code, status);
    if (!retry_after.empty()) refusal.RetryAfter(retry_after);
    return refusal;
  }
  std::string protocol, epoch;
  // Splits the query at each ampersand: protocol_version=1.0&controller_epoch=abc yields 1.0 and
  // abc. Parts without an equals sign are skipped, the last of a repeated name wins, and values
  // are not percent-decoded.
  for (std::string_view rest = r.query; !rest.empty();) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (pair.substr(0, eq) == "protocol_version") protocol = pair.substr(eq + 1);
    if (pair.substr(0, eq) == "controller_epoch") epoch = pair.substr(eq + 1);
  }
  if (protocol != "1.0") return Action::Problem("unsupported_protocol");
  const Enrollment& e = enrollments_[r.client_fingerprint];
  if (epoch != e.controller_epoch) return Action::Problem("controller_recovery_required", 409);
  auto stream = std::make_shared<LiveStream>();
  stream->epoch = e.controller_epoch;
  streams_.push_back(stream);
  ++streams_answered_;
  streams_cv_.notify_all();
  // The callback shares ownership of the stream, so it goes on working after CloseStreams has
  // dropped the stream from streams_. Given an empty out, a closed stream with bytes pending hands
  // them over and returns true, and the next call returns false. A stalled stream returns true and
  // delivers nothing.
  return Action::Live(200, "text/event-stream", [this, stream](std::string& out) {
    std::lock_guard held(mu_);
    if (!stream->stalled) out.swap(stream->pending);
    return !stream->closed || !out.empty();
  });
}

// The bytes function runs under mu_ and is called once per live stream, since a frame may carry
// that stream's own epoch.
void ControllerModel::ToStreams(const std::function<std::string(const LiveStream&)>& bytes) {
  std::lock_guard lock(mu_);
  for (auto& s : streams_) {
    if (!s->closed && !s->stalled) s->pending += bytes(*s);
  }
}

namespace {

// The blank line at the end makes an event-stream reader dispatch the event. Epoch and name go in
// unescaped, so they must hold no quotes or line breaks.
std::string EventFrame(std::string_view epoch, std::string_view name, int64_t revision) {
  return "event: " + std::string(name) + "\ndata: {\"protocol_version\":\"1.0\",\"controller_epoch\":\"" +
         std::string(epoch) + "\",\"kind\":\"state\",\"state_revision\":" + std::to_string(revision) + "}\n\n";
}

}  // namespace

void ControllerModel::Publish(std::string name, int64_t state_revision) {
  ToStreams([&](const LiveStream& s) { return EventFrame(s.epoch, name, state_revision); });
}

void ControllerModel::PublishWithEpoch(std::string epoch, std::string name, int64_t state_revision) {
  ToStreams([&](const LiveStream&) { return EventFrame(epoch, name, state_revision); });
}

void ControllerModel::SendRaw(std::string bytes) {
  ToStreams([&](const LiveStream&) { return bytes; });
}

// A line that starts with a colon is a comment in an event stream: it shows that the connection
// lives without raising an event. The text must stay on one line.
void ControllerModel::Comment(std::string text) {
  ToStreams([&](const LiveStream&) { return ":" + text + "\n"; });
}

void ControllerModel::CloseStreams() {
  std::lock_guard lock(mu_);
  for (auto& s : streams_) s->closed = true;
  streams_.clear();
}

// The connection stays open but falls silent, and bytes still pending are held back too. The
// streams also leave streams_, so a later CloseStreams does not reach them.
void ControllerModel::Stall() {
  std::lock_guard lock(mu_);
  for (auto& s : streams_) s->stalled = true;
  streams_.clear();
}

// Refuses the next count connections that bring an accepted certificate: with 2, the first two are
// refused and the third is served.
void ControllerModel::RefuseStreams(int status, std::string code, std::string retry_after, int count) {
  std::lock_guard lock(mu_);
  stream_refusal_.emplace(status, std::move(code), std::move(retry_after));
  stream_refusals_ = count;
}

std::vector<std::chrono::steady_clock::time_point> ControllerModel::StreamConnects() const {
  std::lock_guard lock(mu_);
  return stream_connects_;
}

size_t ControllerModel::open_streams() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

// Counts the streams answered since the model was made, not those open now, so waiting for one
// reconnect after a first stream takes n = 2.
bool ControllerModel::WaitForStreams(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return streams_cv_.wait_for(lock, timeout, [&] { return streams_answered_ >= n; });
}

Action ControllerModel::Sync(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  const base::Time now = Now();
  auto accepted = accepted_until_.find(r.client_fingerprint);
  if (r.client_fingerprint.empty() || accepted == accepted_until_.end() || !now.Before(accepted->second)) {
    return Action::Problem("credential_expired");
  }
  wire::SyncRequest req;
  if (wire::Decode("SyncRequest", r.body, req)) return Action::Problem("invalid_request");
  // Kept before the scope and refusal checks, so a test can also see requests that were turned
  // away.
  sync_requests_.push_back(req);
  const Enrollment& e = enrollments_[r.client_fingerprint];
  if (req.group_id != e.group_id || req.device_id != e.device_id || req.enrollment_id != e.enrollment_id) {
    return Action::Problem("scope_forbidden");
  }
  if (req.controller_epoch != e.controller_epoch) return Action::Problem("controller_recovery_required", 409);
  if (sync_refusal_) {
    const auto& [status, code, retry_after] = *sync_refusal_;
    Action refusal = code.empty() ? Action::Body(status, "", "") : Action::Problem(code, status);
    if (!retry_after.empty()) refusal.RetryAfter(retry_after);
    return refusal;
  }
  // Request id and sequence together name one request. A repeat gets the stored text, so its usage
  // is not entered again and no second lease is granted.
  const auto key = std::make_pair(req.request_id, static_cast<int64_t>(req.request_sequence));
  auto answered = sync_answers_.find(key);
  if (answered == sync_answers_.end()) {
    wire::SyncResponse out;
    out.group_id = e.group_id;
    out.device_id = e.device_id;
    out.enrollment_id = e.enrollment_id;
    out.controller_epoch = e.controller_epoch;
    out.request_id = req.request_id;
    out.request_sequence = req.request_sequence;
    const base::Time server_now = server_clock_ ? server_clock_() : now;
    const std::string server_time = Instant(server_now.Add(sync_.server_offset));
    out.server_time = server_time;
    out.rejections = sync_.rejections;
    out.desired_state = sync_.desired_state;
    // Account ids are made up at redeem, so a desired state prepared beforehand cannot contain
    // them and has them filled in here.
    if (out.desired_state && sync_.bind_account && e.account) out.desired_state->account = *e.account;
    out.leases = sync_.leases;
    out.lease_results = sync_.lease_results;
    if (!sync_.deny_leases.empty()) {
      for (const wire::LeaseRequest& asked : req.lease_requests) {
        wire::LeaseResult denied;
        denied.request_id = asked.request_id;
        denied.outcome = "denied";
        denied.code = sync_.deny_leases;
        out.lease_results.push_back(std::move(denied));
      }
    } else if (sync_.grant_leases) {
      const base::Time server_at = server_now.Add(sync_.server_offset);
      // Usage and settlements in this request have to be entered before its lease requests are
      // decided, or the grants would rest on an outdated budget.
      Ledger(req);
      for (const wire::LeaseRequest& asked : req.lease_requests) {
        out.lease_results.push_back(AnswerLease(asked, server_at));
      }
      // Runs after the grants, so the list already includes leases granted in this same answer.
      for (wire::Credit& open : OpenLeases(server_at)) out.leases.push_back(std::move(open));
    }
    out.time_request_results = sync_.time_request_results;
    if (sync_.usage_summary) {
      out.usage_summary = *sync_.usage_summary;
    } else {
      // The instant is printed in UTC, so its first ten characters give the UTC date, which near
      // midnight can differ from the date in the policy's zone.
      out.usage_summary.local_date = server_time.substr(0, 10);
      out.usage_summary.as_of = server_time;
    }
    out.next_poll_after_ms = 60'000;
    out.assignment_transition = sync_.assignment_transition;
    out.account_continued = sync_.account_continued;
    out.inventory_required = sync_.inventory_required;
    auto body = wire::Encode("SyncResponse", out);
    if (!body.ok()) return Action::Body(500, "text/plain", body.error().Message());
    answered = sync_answers_.emplace(key, *body).first;
  }
  // The answer is stored before the connection is cut, so the agent's retry gets the very answer
  // it lost. Refused syncs return earlier and leave the flag set for the next one.
  if (lose_next_) {
    lose_next_ = false;
    return Action::ResetMidBody(200, answered->second);
  }
  return Action::Json(200, answered->second);
}

void ControllerModel::Ledger(const wire::SyncRequest& req) {
  for (const wire::UsageBatch& batch : req.usage_batches) {
    for (const wire::UsageDay& day : batch.days) {
      int64_t& charged = charged_[{day.account_id, day.local_date}];
      // A report of 600'000 ms with 100'000 uncharged charges 500'000. Taking the maximum keeps a
      // late or repeated smaller report from giving time back.
      charged = std::max(charged, day.reported_ms - day.uncharged_ms);
    }
    // A settled lease no longer reserves its grant; from here on only the charged usage counts
    // against the budget.
    for (const wire::Settlement& settled : batch.settlements) grants_.erase(settled.lease_id);
  }
}

wire::LeaseResult ControllerModel::AnswerLease(const wire::LeaseRequest& asked, base::Time server_now) {
  wire::LeaseResult result;
  result.request_id = asked.request_id;
  // The result starts out as a complete denial, so the early returns below can hand it back as it
  // is.
  result.outcome = "denied";
  result.code = "lease_unavailable";
  if (!sync_.desired_state) return result;
  const wire::DesiredState& desired = *sync_.desired_state;
  auto zone = calendar::Location(desired.timezone);
  auto date = calendar::ParseDate(asked.local_date);
  if (!zone.ok() || !date.ok()) return result;
  // A lease for a date that has not begun at the server, or that has ended, is not granted.
  const base::Time day_end = calendar::Midnight(*zone, calendar::AddDays(*date, 1));
  if (server_now.Before(calendar::Midnight(*zone, *date)) || !server_now.Before(day_end)) return result;

  const int weekday = calendar::Weekday(*date);
  std::optional<int64_t> budget = desired.daily_ms.at(static_cast<size_t>(weekday));
  if (const auto& cap = desired.account_limits.daily_ms.at(static_cast<size_t>(weekday))) {
    // An unset limit means no limit, and of two set limits the smaller wins: 7'200'000 from the
    // policy and 3'600'000 from the account give 3'600'000. With neither set, only the largest
    // grant bounds the lease.
    budget = budget ? std::min(*budget, *cap) : *cap;
  }
  int64_t left = kLongestLease;
  if (budget) {
    auto charged = charged_.find({asked.account_id, asked.local_date});
    left = *budget - (charged == charged_.end() ? 0 : charged->second);
    for (const auto& [id, grant] : grants_) {
      if (grant.account_id != asked.account_id || grant.credit.local_date != asked.local_date) continue;
      // The lease being replaced does not count against its successor, and expired ones reserve
      // nothing. With a budget of 3'600'000, 2'400'000 charged and another open lease of 900'000,
      // 300'000 is left to grant.
      if (asked.previous_lease_id == id || !server_now.Before(grant.expires_at)) continue;
      left -= grant.credit.granted_ms;
    }
  }
  if (left <= 0) {
    result.code = "allowance_exhausted";
    return result;
  }
  const base::Time soon = server_now.Add(kLeaseLife);
  // A lease never outlives its day: one granted ten minutes before local midnight lives ten
  // minutes, not twenty.
  const base::Time expires = day_end.Before(soon) ? day_end : soon;
  Grant grant;
  grant.account_id = asked.account_id;
  grant.credit.id = NextID();
  grant.credit.local_date = asked.local_date;
  grant.credit.granted_ms = std::min(left, kLongestLease);
  grant.credit.expires_at = Instant(expires);
  grant.expires_at = expires;
  result.outcome = "granted";
  result.code.reset();
  result.lease_id = grant.credit.id;
  result.granted_ms = grant.credit.granted_ms;
  result.expires_at = grant.credit.expires_at;
  // The result is filled in first because the grant is moved away here.
  grants_.emplace(grant.credit.id, std::move(grant));
  return result;
}

std::vector<wire::Credit> ControllerModel::OpenLeases(base::Time server_now) const {
  std::vector<wire::Credit> open;
  for (const auto& [id, grant] : grants_) {
    // Expired grants are only passed over; they stay in grants_ until a settlement removes them.
    if (server_now.Before(grant.expires_at)) open.push_back(grant.credit);
  }
  return open;
}

}  // namespace tavmin::testing
