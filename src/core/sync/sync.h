#pragma once
// The sync cycle: one complete exchange with the controller. SyncOnce (a method of the Runtime)
// checks that the agent may sync, brings the credential up to date, gathers what the controller
// should learn (Produce), journals and posts the request, accepts the answer under the decision
// lock and feeds the trusted clock with the answer's server time. This header holds the cycle's
// free parts: the request skeleton, the status health, the ordering of conditions, the refusal
// rules and the replay reconciliation.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/context.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "wire/sync_request.h"

namespace tavmin::core {

// "replacement pairing still required": the controller accepted a control sync while this agent
// waits for a replacement pairing; the answer is not applied.
const base::Error& ErrReplacementPairingStillRequired();
// "no ambiguous sync": nothing is journalled to reconcile.
const base::Error& ErrNoAmbiguousSync();
// "pending sync does not match journal sequence".
const base::Error& ErrPendingSequenceMismatch();

// The recovery codes a controller or a release can settle, in which a replacement pairing may
// start: "enrollment_revoked", "agent_state_regression", "controller_recovery_required",
// "native_release_unverified".
bool RequiresReplacementPairing(std::string_view recovery_code);
// The codes under which the credential is retired and only control syncs go out:
// "enrollment_revoked" and "controller_recovery_required".
bool credentialRetired(std::string_view recovery_code);

// The request skeleton of a sync (and of the uninstall reports): sent at now, the run identifier
// boot and continuous milliseconds since the runtime started, the enrolled account, and every
// status member at its most cautious value.
wire::SyncRequest newSyncRequest(const Capsule& state, const base::Time& now, const std::string& boot,
                                 int64_t continuous);

// "recovery", "healthy" or "degraded" for status built from state at now.
std::string statusHealth(const Capsule& state, const wire::AgentStatus& status, const base::Time& now);

// The conditions in their fixed order of priority, each once; codes outside the order are dropped.
std::vector<wire::ConditionCode> conditionsByPriority(const std::vector<wire::ConditionCode>& conditions);

// Whether a failed credential rotation ends the sync attempt: anything but a controller refusal,
// and the refusals that remove, revoke or stop the agent.
bool retiring(const base::Error& err);

// The server time as the trusted clock reads it: UTC with exactly three fraction digits
// (truncated) and "Z". Empty when text is no RFC 3339 instant.
std::string serverTimeText(std::string_view text);

// The change of ReconcileReplay: moves the pending envelope to replaying (a control envelope is
// dropped) so that the next sync journals a fresh one.
base::Error reconcileReplay(Capsule& state);
// reconcileReplay in one commit.
base::Error ReconcileReplay(const base::Context& ctx, Repository& repo);

}  // namespace tavmin::core
