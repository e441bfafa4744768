#pragma once
// Retention: prunes per-day accounting, answers to and intents of requests for more time, and the
// lease ledger so that the record stays within its size allowance, while keeping everything a
// queued or journalled sync still refers to or the controller has not yet acknowledged.
//
// Retain runs inside other commits, on every accepted answer and on every one-second step. The
// references that the journalled envelopes contribute are cached by their digest and length
// (a new envelope always comes with a new digest), so the stored bodies, up to a mebibyte each,
// are decoded once and not every second. The cache's lock is a leaf, taken alone.

#include "base/error.h"
#include "base/time.h"
#include "core/engine/capsule.h"

namespace tavmin::core {

// Prunes capsule as of now, counting local days in the policy's zone (the enrollment's when there
// is no policy). An empty zone name or a zero now changes nothing. Errors: the zone lookup's
// (calendar::ErrTimezone) and "retention pending envelope: " with the decoding error of a
// journalled body that is not a valid sync request (matchable as that error too). Values that do
// not parse never fail it: they count as the zero time and keep what they belong to.
base::Error Retain(Capsule& capsule, const base::Time& now);

}  // namespace tavmin::core
