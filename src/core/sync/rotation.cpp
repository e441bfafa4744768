/*
 * Decides when a client credential is due for renewal and carries the renewal through in two
 * commits with a network call between them. The first commit stores the new key and the request;
 * the second installs the verified chain and keeps the old credential beside it for the overlap. A
 * failure between the two leaves the stored rotation in place, so a later call resends the same
 * request. Once installed, the confirmation flag and the overlap hold back the next rotation.
 */
#include "core/sync/rotation.h"

#include <algorithm>
#include <chrono>

#include "core/sync/credential.h"
#include "core/sync/newid.h"
#include "wire/codec.h"

namespace tavmin::core {

const base::Error ErrCredentialExpired = base::New("credential expired");
const base::Error ErrRotationIdentityMismatch = base::New("rotation identity mismatch");
const base::Error ErrRotationExpiryMismatch = base::New("rotation expiry mismatch");
const base::Error ErrRotationChanged = base::New("rotation changed");
const base::Error ErrInvalidCredentialOverlap = base::New("invalid credential overlap");

namespace {

constexpr base::nanoseconds kMaxLead = std::chrono::hours(24 * 30);

}  // namespace

base::Result<bool> RotationDue(base::Time now, const Capsule& capsule) {
  // Tested before the chain is read, so a stored rotation can be resumed even when the current
  // certificate is unreadable or expired.
  if (capsule.rotation) return true;
  auto leaf = credentialCertificate(capsule.certificate_chain_pem);
  if (!leaf.ok()) return leaf.error();
  const base::Time not_before = NotBefore(leaf->get());
  const base::Time not_after = NotAfter(leaf->get());
  // Comes before the two waiting states so that neither hides an expired credential. The instant
  // not_after itself already counts as expired.
  if (!now.Before(not_after)) return ErrCredentialExpired;
  if (capsule.awaiting_credential_confirmation) return false;
  if (capsule.previous_credential && now.Before(capsule.previous_credential->valid_until)) return false;
  const base::nanoseconds lifetime = not_after.Sub(not_before);
  // A 90-day credential gets a lead of 30 days and is due from day 60. For 365 days a third would
  // be more than 121 days, so the cap applies and it is due from day 335.
  const base::nanoseconds lead = std::min(base::nanoseconds(lifetime.count() / 3), kMaxLead);
  return !now.Before(not_after.Add(-lead));
}

base::Error Rotate(const base::Context& ctx, Repository& repository, RotationTransport& transport,
                   base::Time now) {
  // 1. Start a rotation when one is due; one in progress is kept as it is.
  base::Error started = repository.Commit(ctx, [&](Capsule& c) -> base::Error {
    // Keeps the stored key and request id, which is what makes a retry the same request.
    if (c.rotation) return {};
    auto due = RotationDue(now, c);
    if (!due.ok()) return due.error();
    if (!*due) return {};
    auto key = newKeyAndRequest();
    if (!key.ok()) return key.error();
    auto request_id = NewID();
    if (!request_id.ok()) return request_id.error();
    Rotation rotation;
    rotation.key_pem = key->key_pem;
    wire::RotateRequest& r = rotation.request;
    r.group_id = c.enrollment.group_id;
    r.device_id = c.enrollment.device_id;
    r.enrollment_id = c.enrollment.enrollment_id;
    r.controller_epoch = c.enrollment.controller_epoch;
    r.request_id = *request_id;
    r.csr_pem = key->csr_pem;
    // The encoded bytes are dropped; the call is here so that a request that cannot be encoded is
    // not stored.
    if (auto encoded = wire::Encode("RotateRequest", r); !encoded.ok()) return encoded.error();
    // The record is touched last, after the steps that can fail, so an early error leaves it
    // without half a rotation.
    c.rotation = std::move(rotation);
    return {};
  });
  if (started) return started;

  // 2-3. Send the stored request.
  const Capsule snap = repository.Snapshot();
  // Reached without a rotation when none was due, which is a success.
  if (!snap.rotation) return {};
  const Rotation rotation = *snap.rotation;
  const wire::RotateRequest& request = rotation.request;
  // The new key must survive a restart before the controller is asked to certify it.
  if (base::Error err = StorageFailure(repository)) return err;
  auto answer = transport.Rotate(ctx, request);
  if (!answer.ok()) return answer.error();

  // 4-6. The answer must be for this request and state its chain's expiry exactly.
  if (auto encoded = wire::Encode("RotateResponse", *answer); !encoded.ok()) return encoded.error();
  if (answer->request_id != request.request_id || answer->group_id != request.group_id ||
      answer->device_id != request.device_id || answer->enrollment_id != request.enrollment_id ||
      answer->controller_epoch != request.controller_epoch) {
    return ErrRotationIdentityMismatch;
  }
  if (auto err = verifyCredential(snap.client_ca_pem, rotation.key_pem, answer->certificate_chain_pem, now)) {
    return err;
  }
  auto leaf = credentialCertificate(answer->certificate_chain_pem);
  if (!leaf.ok()) return leaf.error();
  auto stated = base::Time::Parse(answer->credential_expires_at);
  // Compares instants, not text, so another spelling of the same time passes.
  if (!stated.ok() || !stated->Equal(NotAfter(leaf->get()))) return ErrRotationExpiryMismatch;
  auto overlap = base::Time::Parse(answer->previous_certificate_valid_until);
  if (!overlap.ok()) return overlap.error();

  // 7. Install.
  return repository.Commit(ctx, [&](Capsule& c) -> base::Error {
    // The record was not held during the network call. The request id shows whether the stored
    // rotation is still the one that was answered.
    if (!c.rotation || c.rotation->request.request_id != request.request_id) return ErrRotationChanged;
    auto current = credentialCertificate(c.certificate_chain_pem);
    if (!current.ok()) return current.error();
    // The old credential cannot be accepted longer than its own certificate lasts; ending at the
    // same instant is allowed.
    if (overlap->After(NotAfter(current->get()))) return ErrInvalidCredentialOverlap;
    // Must run before the next two lines, which overwrite the old key and chain it copies.
    c.previous_credential = Credential{c.key_pem, c.certificate_chain_pem, *overlap};
    c.key_pem = rotation.key_pem;
    c.certificate_chain_pem = answer->certificate_chain_pem;
    c.enrollment.credential_expires_at = answer->credential_expires_at;
    c.awaiting_credential_confirmation = true;
    c.rotation.reset();
    return {};
  });
}

}  // namespace tavmin::core
