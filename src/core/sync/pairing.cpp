/*
 * Carries one pairing attempt from a chosen login to a stored enrollment, with the repository's
 * Capsule as shared state. Select stores the attempt, Start adds the controller's response, and
 * Redeem polls, asks for confirmation, proves the key and replaces the attempt with an enrollment;
 * Cancel drops it. Start, Redeem and Cancel work from a snapshot, call the transport without
 * holding mu_, and compare request_id again inside the commit, since the stored attempt may have
 * changed meanwhile. Failures that end an attempt go through pairingFailure. Unenroll later
 * reduces the record to its trust data.
 */
#include "core/sync/pairing.h"

#include <chrono>

#include "core/sync/credential.h"
#include "core/sync/newid.h"
#include "wire/codec.h"
#include "wire/scalars.h"

namespace tavmin::core {

const base::Error ErrPairingNotApproved = base::New("pairing not approved");
const base::Error ErrPairingDeclined = base::New("pairing declined");
const base::Error ErrPairingExpired = base::New("pairing expired");
const base::Error ErrPairingReview = base::New("pairing needs a new review");

namespace {

const base::Error ErrStandardLoginRequired = base::New("standard available login required");
const base::Error ErrCannotReplace = base::New("current enrollment cannot be replaced by setup");
const base::Error ErrSelectLoginFirst = base::New("select login first");
const base::Error ErrPairingCorrelation = base::New("pairing correlation mismatch");
const base::Error ErrSelectionChanged = base::New("selection changed");
const base::Error ErrEnrollmentChanged = base::New("enrollment changed during pairing");
const base::Error ErrReplacementUnprepared =
    base::New("replacement pairing requires verified native release and retained accounting");
const base::Error ErrPairingNotStarted = base::New("pairing not started");
const base::Error ErrIdentityChanged = base::New("identity changed");
const base::Error ErrConfirmationRequired = base::New("local pairing confirmation required");
const base::Error ErrRedemptionCorrelation = base::New("redemption correlation mismatch");
const base::Error ErrReplacementSameEnrollment = base::New("replacement must use a new enrollment");
const base::Error ErrEnrollmentNotRemoved = base::New("enrollment not removed");

constexpr auto kControllerCancelLimit = std::chrono::seconds(5);

// Text that doesn't parse yields a default Time instead of an error, so callers compare that value
// like any other instant.
base::Time ParseInstant(std::string_view text) {
  auto t = base::Time::Parse(text);
  return t.ok() ? *t : base::Time();
}

// The request_id is what identifies an attempt: Select makes a new one each time, so selecting the
// same login twice still gives two different attempts.
bool SameAttempt(const Capsule& c, const PairingAttempt& attempt) {
  return c.pairing && c.pairing->request.request_id == attempt.request.request_id;
}

// A controller refusal that ends the attempt: any 4xx but 429.
const HTTPFailure* Refused(const base::Error& err) {
  const auto* f = base::As<HTTPFailure>(err);
  return f != nullptr && f->Status >= 400 && f->Status <= 499 && f->Status != 429 ? f : nullptr;
}

bool StandardAvailable(const IdentityFact& fact) {
  return fact.available && fact.protection == kProtectionStandard;
}

wire::PollRequest PollFor(const wire::PairingResponse& response) {
  wire::PollRequest r;
  r.poll_secret = response.poll_secret;
  return r;
}

// The record as a replacement pairing leaves it before the new enrollment: the controller's
// origin, both authorities and the store's incarnation.
Capsule TrustOnly(const Capsule& c) {
  Capsule out;
  out.origin = c.origin;
  out.server_ca_pem = c.server_ca_pem;
  out.client_ca_pem = c.client_ca_pem;
  out.store_incarnation = c.store_incarnation;
  return out;
}

}  // namespace

// Either limit ends the attempt: the response's own, or the approval's once Redeem has stored one.
// An instant equal to the limit already counts as expired.
bool Expired(const PairingAttempt& attempt, base::Time now) {
  if (attempt.response && !now.Before(ParseInstant(attempt.response->expires_at))) return true;
  return !attempt.approval_expires_at.empty() && !now.Before(ParseInstant(attempt.approval_expires_at));
}

// The key, request and identifier are made before the old attempt is touched, so a failure in any
// of them leaves that attempt in place.
base::Error Pairer::Select(const base::Context& ctx, std::string_view selection,
                           std::string_view device, std::string_view platform,
                           std::string_view os_version, std::string_view agent_version) {
  auto fact = identity->Inspect(ctx, selection);
  if (!fact.ok()) return fact.error();
  if (!StandardAvailable(*fact)) return ErrStandardLoginRequired;
  auto key = newKeyAndRequest();
  if (!key.ok()) return key.error();
  auto request_id = NewID();
  if (!request_id.ok()) return request_id.error();

  PairingAttempt attempt;
  attempt.selection = std::string(selection);
  attempt.key_pem = key->key_pem;
  wire::PairingRequest& r = attempt.request;
  r.request_id = *request_id;
  r.device_name = std::string(device);
  r.platform = std::string(platform);
  r.form = "computer";
  r.os_version = std::string(os_version);
  r.agent_version = std::string(agent_version);
  r.csr_pem = key->csr_pem;
  r.selected_identity = fact->native;
  if (DisplayName) r.login_display_name = DisplayName(selection);
  r.identity_revision = fact->revision;
  r.aggregate_consent = true;

  // The earlier attempt is withdrawn before the new one is stored, because its poll secret, needed
  // to cancel at the controller, would be overwritten. If this fails, the new attempt is not
  // stored.
  if (auto err = Cancel(ctx)) return err;

  std::lock_guard lock(mu_);
  return repository->Commit(ctx, [&](Capsule& c) -> base::Error {
    // Checked inside the commit, on the record being changed, rather than on an earlier snapshot.
    if (!c.PairingAllowed()) return ErrCannotReplace;
    PairingAttempt stored = attempt;
    // Only a recovery that needs replacement names the old enrollment. The commit edits a copy,
    // leaving the captured attempt as it was.
    if (wire::RequiresSyncRecovery(c.recovery_code) && !c.enrollment.enrollment_id.empty()) {
      stored.request.replaces_enrollment_id = c.enrollment.enrollment_id;
    }
    // Only the outcome of encoding matters here; a request that can't be encoded is turned away
    // before it reaches the record.
    auto encoded = wire::Encode("PairingRequest", stored.request);
    if (!encoded.ok()) return encoded.error();
    c.pairing = std::move(stored);
    return {};
  });
}

// Repeating the call is harmless once a response is stored: it is returned without contacting the
// controller.
base::Result<wire::PairingResponse> Pairer::Start(const base::Context& ctx) {
  Capsule snap = repository->Snapshot();
  if (!snap.pairing) return ErrSelectLoginFirst;
  const PairingAttempt attempt = *snap.pairing;
  if (attempt.response) return *attempt.response;

  auto response = transport->Start(ctx, attempt.request);
  // pairingFailure takes mu_ itself, so it is called before the locked section below.
  if (!response.ok()) return pairingFailure(ctx, attempt, response.error());
  if (auto encoded = wire::Encode("PairingResponse", *response); !encoded.ok()) return encoded.error();
  if (response->request_id != attempt.request.request_id) return ErrPairingCorrelation;

  base::Error committed;
  {
    std::lock_guard lock(mu_);
    committed = repository->Commit(ctx, [&](Capsule& c) -> base::Error {
      // Another Select or a Cancel may have run during the transport call; without this check the
      // response would be attached to the wrong attempt.
      if (!SameAttempt(c, attempt)) return ErrSelectionChanged;
      c.pairing->response = *response;
      return {};
    });
  }
  if (committed) {
    // The controller holds a pairing that nothing here remembers: withdraw it.
    auto [cctx, release] = base::WithTimeout(base::WithoutCancel(ctx), kControllerCancelLimit, *clock);
    base::Error cancelled = transport->Cancel(cctx, response->pairing_id, PollFor(*response));
    return base::Join({committed, cancelled});
  }
  return *response;
}

// Can be called repeatedly until approval arrives: ErrPairingNotApproved leaves the attempt
// stored. Once a redeem request is stored, later calls skip polling and confirmation and send that
// same request again.
base::Error Pairer::Redeem(const base::Context& ctx, base::Time now) {
  // 1. Permission, and whether this is a replacement.
  const Capsule snap = repository->Snapshot();
  if (!snap.PairingAllowed()) return ErrCannotReplace;
  const bool replacement = wire::RequiresSyncRecovery(snap.recovery_code);
  if (replacement && !PrepareReplacement) return ErrReplacementUnprepared;
  const std::string enrollment_id = snap.enrollment.enrollment_id;
  const std::string recovery_code = snap.recovery_code;

  // 2. A started attempt that has not run out.
  if (!snap.pairing || !snap.pairing->response) return ErrPairingNotStarted;
  // A copy, so started stays valid and the key and secrets in use stay the same even if the
  // repository changes.
  const PairingAttempt attempt = *snap.pairing;
  const wire::PairingResponse& started = *attempt.response;
  if (Expired(attempt, now)) return pairingFailure(ctx, attempt, ErrPairingExpired);

  // 3. The login is still the one selected.
  auto fact = identity->Inspect(ctx, attempt.selection);
  if (!fact.ok()) return fact.error();
  // The revision and identity text must equal those sent in the pairing request; a login that has
  // changed since Select can't be enrolled under the old approval.
  if (!StandardAvailable(*fact) || fact->revision != attempt.request.identity_revision ||
      fact->native.text != attempt.request.selected_identity.text) {
    return ErrIdentityChanged;
  }

  // 4-5. Poll, confirm and prove, unless a redeem request is already stored.
  std::optional<wire::RedeemRequest> redeem = attempt.redeem;
  std::string approval_expires_at;
  if (!redeem) {
    auto poll = transport->Poll(ctx, started.pairing_id, PollFor(started));
    if (!poll.ok()) return pairingFailure(ctx, attempt, poll.error());
    if (auto encoded = wire::Encode("PollResponse", *poll); !encoded.ok()) return encoded.error();
    if (poll->pairing_id != started.pairing_id) return ErrPairingCorrelation;
    if (poll->status == "declined") return pairingFailure(ctx, attempt, ErrPairingDeclined);
    if (poll->status == "expired" || poll->status == "cancelled") {
      return pairingFailure(ctx, attempt, ErrPairingExpired);
    }
    // Checked ahead of the status, so an approval that has already run out ends the attempt even
    // when the status still reads "approved".
    if (poll->approval_expires_at && !now.Before(ParseInstant(*poll->approval_expires_at))) {
      return pairingFailure(ctx, attempt, ErrPairingExpired);
    }
    if (poll->status != "approved" || !poll->challenge || !poll->approval_expires_at) {
      return ErrPairingNotApproved;
    }
    if (!poll->group_id || !poll->group_name || !poll->manager_email || !Confirm) {
      return ErrConfirmationRequired;
    }
    // The last field is true only when the offered group equals a remembered, non-empty last
    // group.
    PairingOffer offer{*poll->group_id, *poll->group_name, *poll->manager_email,
                       !snap.last_group_id.empty() && *poll->group_id == snap.last_group_id};
    const base::Time approval_end = ParseInstant(*poll->approval_expires_at);
    base::Error confirmed;
    bool lapsed = false;
    {
      // Confirmation may take only what is left of the approval: with 90 seconds remaining by the
      // clock, Confirm's context ends after 90 seconds.
      auto [cctx, release] = base::WithTimeout(ctx, approval_end.Sub(clock->Now()), *clock);
      confirmed = Confirm(cctx, offer);
      // A lapse needs a failed Confirm, a passed deadline and a caller's context that isn't done.
      // Otherwise the caller's own cancellation would be reported as an expired pairing.
      lapsed = confirmed && base::Is(cctx.Err(), base::DeadlineExceeded()) && !ctx.Done();
    }
    if (lapsed) return pairingFailure(ctx, attempt, ErrPairingExpired);
    // Any other failure to confirm withdraws the attempt as well; both errors are joined, so a
    // failed withdrawal isn't lost.
    if (confirmed) return base::Join({confirmed, cancelDetached(ctx)});

    auto proof = proveChallenge(attempt.key_pem, *poll->challenge);
    if (!proof.ok()) return proof.error();
    auto request_id = NewID();
    if (!request_id.ok()) return request_id.error();
    wire::RedeemRequest fresh;
    fresh.request_id = *request_id;
    fresh.poll_secret = started.poll_secret;
    fresh.challenge = *poll->challenge;
    fresh.proof = *proof;
    redeem = std::move(fresh);
    approval_expires_at = *poll->approval_expires_at;
  }

  // Checks repeated by every commit from here on.
  auto unchanged = [&](const Capsule& c) -> base::Error {
    if (!SameAttempt(c, attempt)) return ErrSelectionChanged;
    if (!c.PairingAllowed() || c.enrollment.enrollment_id != enrollment_id ||
        c.recovery_code != recovery_code) {
      return ErrEnrollmentChanged;
    }
    return {};
  };

  // 6. Store the redeem request, or take the one stored meanwhile.
  {
    std::lock_guard lock(mu_);
    base::Error err = repository->Commit(ctx, [&](Capsule& c) -> base::Error {
      if (auto e = unchanged(c)) return e;
      // When two calls race, the first stored request wins and the other adopts it, so both send
      // the same one.
      if (c.pairing->redeem) {
        redeem = c.pairing->redeem;
        return {};
      }
      c.pairing->redeem = redeem;
      c.pairing->approval_expires_at = approval_expires_at;
      return {};
    });
    if (err) return err;
  }

  // 7. Redeem.
  auto answer = transport->Redeem(ctx, started.pairing_id, *redeem);
  // A refusal clears the attempt here; a failure such as 503 keeps it, with its redeem request,
  // for another call.
  if (!answer.ok()) return pairingFailure(ctx, attempt, answer.error());
  if (auto encoded = wire::Encode("RedeemResponse", *answer); !encoded.ok()) return encoded.error();
  // The answer must belong to this request and to the identity revision that was approved.
  if (answer->request_id != redeem->request_id ||
      answer->identity_revision != attempt.request.identity_revision) {
    return ErrRedemptionCorrelation;
  }

  // 8. The chain must be ours and come from the client authority.
  if (auto err = verifyCredential(repository->Snapshot().client_ca_pem, attempt.key_pem,
                                  answer->certificate_chain_pem, now)) {
    return err;
  }

  // 9-10. Under the lock to the end: release the old enrollment's work, then store the new one.
  std::lock_guard lock(mu_);
  if (replacement) {
    // Checked before PrepareReplacement runs, so an answer naming the old enrollment doesn't
    // release its work.
    if (answer->enrollment_id == enrollment_id) return ErrReplacementSameEnrollment;
    Capsule current = repository->Snapshot();
    // The transport call ran without the lock, so the record is checked again before the old
    // enrollment is released.
    if (auto err = unchanged(current)) return err;
    if (auto err = PrepareReplacement(ctx, current)) return err;
  }
  const std::string boot_id = BootID ? BootID() : std::string();
  return repository->Commit(ctx, [&](Capsule& c) -> base::Error {
    if (auto e = unchanged(c)) return e;
    // Must follow the check, since TrustOnly drops the pairing and recovery code it reads, and
    // precede the assignments, which it would wipe out. In a first pairing the other fields stay
    // as they are.
    if (replacement) c = TrustOnly(c);
    c.enrollment = *answer;
    c.paired_at = now;
    c.paired_boot_id = boot_id;
    c.last_group_id = answer->group_id;
    c.key_pem = attempt.key_pem;
    c.certificate_chain_pem = answer->certificate_chain_pem;
    c.selected_login = attempt.selection;
    c.selected_identity = attempt.request.selected_identity;
    // The attempt goes in the same commit that stores its key and chain, so the record doesn't
    // hold a finished attempt beside the new enrollment.
    c.pairing.reset();
    c.removed_at = base::Time();
    return {};
  });
}

base::Error Pairer::Cancel(const base::Context& ctx) {
  return cancelAttempt(ctx, repository->Snapshot().pairing);
}

base::Error Pairer::cancelDetached(const base::Context& ctx) {
  auto [cctx, release] = base::WithTimeout(base::WithoutCancel(ctx), kControllerCancelLimit, *clock);
  return Cancel(cctx);
}

// Tells the controller first and clears the record second. An attempt that was not started, or
// whose response has expired, is only cleared locally. If the controller call fails without a
// refusal, for instance with status 503, the attempt stays stored so that cancelling can be tried
// again.
base::Error Pairer::cancelAttempt(const base::Context& ctx, const std::optional<PairingAttempt>& attempt) {
  if (!attempt) return {};
  if (attempt->response && clock->Now().Before(ParseInstant(attempt->response->expires_at))) {
    base::Error err = transport->Cancel(ctx, attempt->response->pairing_id, PollFor(*attempt->response));
    // A refusal means the controller no longer holds a pairing to cancel.
    if (err && Refused(err) == nullptr) return err;
  }
  std::lock_guard lock(mu_);
  return repository->Commit(ctx, [&](Capsule& c) -> base::Error {
    // An attempt selected since the snapshot has another request_id and is left alone.
    if (SameAttempt(c, *attempt)) c.pairing.reset();
    return {};
  });
}

// Sorts failures into those that end the attempt and those that don't. A cause that is neither an
// expiry, a decline nor a refusal is returned unchanged with the attempt kept. Otherwise the
// attempt is cleared and the refusal's code picks the result: 403 with "pairing_declined" gives
// ErrPairingDeclined, while 404 with a code not listed here gives ErrPairingExpired.
base::Error Pairer::pairingFailure(const base::Context& ctx, const PairingAttempt& attempt,
                                   base::Error cause) {
  const HTTPFailure* refused = Refused(cause);
  const bool declined = base::Is(cause, ErrPairingDeclined);
  if (!base::Is(cause, ErrPairingExpired) && !declined && refused == nullptr) return cause;
  base::Error result = ErrPairingExpired;
  if (declined || (refused != nullptr && refused->Code == "pairing_declined")) {
    result = ErrPairingDeclined;
  } else if (refused != nullptr && refused->Code == "pairing_review_required") {
    result = ErrPairingReview;
  } else if (refused != nullptr && refused->Code == "client_update_required") {
    // Not an expiry: a new code would be refused the same way until this program is updated.
    result = cause;
  }
  std::lock_guard lock(mu_);
  base::Error err = repository->Commit(ctx, [&](Capsule& c) -> base::Error {
    if (c.PairingAllowed() && SameAttempt(c, attempt)) c.pairing.reset();
    return {};
  });
  // A failed commit outranks the pairing result, since the attempt may then still be stored.
  return err ? err : result;
}

// Refuses unless enrollment_removed is set. The new record is built apart and assigned last,
// because it reads from the old one; last_group_id is kept so that a later offer can be recognised
// as the same group.
base::Error UnenrollChange(Capsule& capsule, base::Time now) {
  if (!capsule.enrollment_removed) return ErrEnrollmentNotRemoved;
  Capsule out = TrustOnly(capsule);
  out.last_group_id = capsule.last_group_id;
  out.removed_at = now.UTC();
  capsule = std::move(out);
  return {};
}

base::Error Unenroll(const base::Context& ctx, Repository& repository, base::Time now) {
  return repository.Commit(ctx, [&](Capsule& c) { return UnenrollChange(c, now); });
}

}  // namespace tavmin::core
