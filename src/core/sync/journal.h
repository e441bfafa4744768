#pragma once
// The sync journal: exactly one sync envelope is in flight at a time. Preparing a new envelope
// fills it from the record's queues, bounds it, encodes it once through the contract codec and
// journals those bytes (with their digest and the advanced request sequence) in the same commit.
// Until an answer to them is accepted every sync posts the journalled bytes again, unchanged.
// Nothing leaves the queues here: only an accepted answer removes what it took.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "wire/sync_request.h"

namespace tavmin::core {

// Limits of one envelope.
inline constexpr std::size_t kMaxEnvelopeBatches = 128;
inline constexpr std::size_t kMaxEnvelopeHours = 1000;
inline constexpr std::size_t kMaxEnvelopeIntervals = 2048;
inline constexpr std::size_t kMaxEnvelopeLeaseRequests = 128;
inline constexpr std::size_t kMaxEnvelopeTimeRequests = 128;
inline constexpr std::size_t kMaxEnvelopeBytes = 1'048'576;
// The last sequence a peer can read exactly; a stored sequence at this value admits no new envelope.
inline constexpr wire::Counter kMaxRequestSequence = 9'007'199'254'740'991;

// "agent recovery required": a recovery code other than a replacement pairing's blocks syncing.
const base::Error& ErrAgentRecoveryRequired();
// "journal digest mismatch": the journalled bytes were altered. A permanent integrity stop: the
// envelope is never posted and never repaired.
const base::Error& ErrJournalDigestMismatch();
// "request sequence exhausted".
const base::Error& ErrRequestSequenceExhausted();
// "control sync exceeds body limit": the status alone does not fit in one envelope.
const base::Error& ErrControlSyncTooLarge();

// SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string digest(std::string_view bytes);

// Whether capsule's recovery code asks for a replacement pairing (so envelopes report status only).
bool replacementPairingRequired(const Capsule& capsule);

// The bytes to post: those of the journalled envelope while one is pending, else a new envelope
// built from request (the caller's skeleton: sent_at, status, inventory, capabilities,
// assignment_ready, push_token) and the record's queues, journalled in one commit. removing
// builds a removal envelope (no usage, lease or time requests). On error nothing is journalled
// and nothing is to be posted.
base::Result<std::string> prepare(const base::Context& ctx, Repository& repo, const wire::SyncRequest& request,
                                  bool removing);

namespace detail {
// The change prepare commits: journals a new envelope in capsule (or finds the pending one) and
// returns the bytes to post through body.
base::Error prepareChange(Capsule& capsule, const wire::SyncRequest& request, bool removing, std::string& body);
}  // namespace detail

}  // namespace tavmin::core
