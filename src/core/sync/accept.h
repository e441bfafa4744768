#pragma once
// Acceptance of a sync response: the controller's answer to the journalled envelope enters the
// record here and nowhere else. One commit checks that the answer belongs to the bytes that were
// posted, takes over the desired state, the enrollment binding, the leases and the answers, removes
// from the queues what the envelope delivered, closes the journal entry, prunes and, when the
// local credit may have changed, runs the lease upkeep once.
//
// Any failing step leaves the record exactly as it was, the journalled envelope included, so the
// same bytes are posted again. Callers hold the decision lock; Accept takes no lock of its own.

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "wire/sync_request.h"
#include "wire/sync_response.h"

namespace tavmin::core {

// What the lease upkeep at the end of an acceptance did.
struct Accepted {
  bool LeaseQueued = false;  // it queued a new lease request
  base::Error LeaseErr;      // its error; the acceptance was stored all the same
};

// "no pending sync".
const base::Error& ErrNoPendingSync();
// "sync response identity mismatch".
const base::Error& ErrSyncResponseIdentityMismatch();
// "invalid account continuation".
const base::Error& ErrInvalidAccountContinuation();
// "assignment end not acknowledged".
const base::Error& ErrAssignmentEndNotAcknowledged();
// "protection deadline exceeds 24 hours".
const base::Error& ErrProtectionDeadlineTooLate();
// "desired identity mismatch".
const base::Error& ErrDesiredIdentityMismatch();
// "assignment transfer not acknowledged".
const base::Error& ErrAssignmentTransferNotAcknowledged();
// "unsafe assignment transfer".
const base::Error& ErrUnsafeAssignmentTransfer();
// "assignment date already observed".
const base::Error& ErrAssignmentDateObserved();
// "assignment lease not closed".
const base::Error& ErrAssignmentLeaseNotClosed();
// "policy revision regression".
const base::Error& ErrPolicyRevisionRegression();
// "policy revision conflict".
const base::Error& ErrPolicyRevisionConflict();
// "invalid rejection index".
const base::Error& ErrInvalidRejectionIndex();

// Decodes body as a sync response and applies it in one commit. session_present is passed on to
// the lease upkeep.
base::Result<Accepted> Accept(const base::Context& ctx, Repository& repo, std::string_view body,
                              bool session_present);

namespace detail {
// The change Accept commits.
base::Error acceptChange(Capsule& s, const wire::SyncResponse& r, bool session_present, Accepted& result);
// Whether the first sent-count entries of each queue are the items the envelope carried: lease
// and time requests by id, usage batches by their encoding.
bool queuesHoldEnvelope(const Capsule& s, const wire::SyncRequest& sent);
}  // namespace detail

}  // namespace tavmin::core
