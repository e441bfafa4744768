#pragma once
// Leases and requests for more time.
//
// A lease is a reservation of the member's remaining allowance for one local date, at most 15
// minutes, that the controller grants on the daemon's request. The upkeep runs every second and
// after every accepted sync: it closes grants that expired or belong to another date, renews the
// lease in use shortly before it runs out while the user is there, and queues one lease request at
// a time when the session is limited and has no lease time left. The acceptance of a sync answer
// checks and installs the grants and reacts to the answers to the requests it carried.
//
// A request for more time comes from the session agent; it is queued (one at a time) and travels
// with the next sync.
//
// Everything here runs inside repository commits (or reads such a record) and takes no lock.

#include <cstdint>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "core/engine/active_lease.h"
#include "core/engine/capsule.h"
#include "core/engine/daemon.h"
#include "core/engine/interfaces.h"
#include "wire/session.h"
#include "wire/sync_request.h"
#include "wire/sync_response.h"

namespace tavmin::core {

// The largest lease the controller may grant.
inline constexpr int64_t kMaxLeaseGrantMS = 900'000;
// The largest record a request for more time may grow, in compact bytes.
inline constexpr int64_t kMaxQueuedRecordBytes = 33'554'432;

// "invalid lease grant".
const base::Error& ErrInvalidLeaseGrant();
// "invalid lease expiry".
const base::Error& ErrInvalidLeaseExpiry();
// "intent conflict": a request id asked again with another amount or reason.
const base::Error& ErrIntentConflict();
// "request pending": another request for more time is queued.
const base::Error& ErrRequestPending();

// One commit of maintainLeaseState.
base::Error MaintainLease(const base::Context& ctx, Repository& repo, const base::Time& now, bool connected,
                          bool session_present);

// The lease upkeep inside a commit: closes stale grants, renews or asks for a lease when due.
base::Error maintainLeaseState(Capsule& s, const base::Time& now, bool connected, bool session_present);

// Whether the session is limited and has no lease time at now (a policy held, nothing quiesced,
// no recovery code, no envelope being replayed).
base::Result<bool> needsLease(const Capsule& s, const base::Time& now);

// Closes the spending of leases that were granted but are not listed and not yet settled, when
// their request was made for the enrolled account and assignment.
base::Error closeUnlistedLeaseSpending(Capsule& s, const base::Time& now);

// Whether lease already holds all the credit it could: renewing it would bring nothing.
bool leaseHoldsAllCredit(const Capsule& s, const Lease& lease, const base::Time& now);

// Checks the grants among the answers to the record's lease requests.
base::Error validateLeaseResults(const Capsule& s, const wire::SyncResponse& r);

// Installs the response's leases and their bases.
base::Error acceptLeaseGrants(Capsule& s, const wire::SyncResponse& r);

// Reacts to the answers to the lease requests that the sent envelope carried: a grant clears the
// retry state, a refusal backs off.
void acceptLeaseAnswers(Capsule& s, const wire::SyncRequest& sent, const wire::SyncResponse& r);

// Whether the controller was told that the account is ready for the activated transition t.
bool assignmentActivationAcknowledged(const Capsule& s, const wire::SyncRequest& sent,
                                      const std::optional<wire::AssignmentTransition>& t);

// The credit left at now as the verdict rules see it, 0 when there is none or it cannot be derived.
int64_t localCredit(const Capsule& s, const base::Time& now);

// Queues a request for more time asked against status at now.
base::Error EnqueueTime(const base::Context& ctx, Repository& repo, const wire::SessionStatus& status,
                        const wire::SessionRequestTimeMessage& message, const base::Time& now);

// EnqueueTime on repo, in the form the decision engine calls it.
EnqueueTimeFunc TimeQueue(Repository& repo);

}  // namespace tavmin::core
