#pragma once
// Usage accounting: measured use of the managed account by local day of the policy zone and, in
// each day, by hour bucket. The exact spans of coverage and use are kept, so samples that overlap
// or repeat count once; the millisecond counters that usage rows and the status report are derived
// from those spans (nanoseconds summed, then truncated to whole milliseconds).
//
// The accountant is pure: it changes the record it is handed inside a repository commit and reads
// no clock. It holds no lock; the repository serialises commits.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "calendar/calendar.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"

namespace tavmin::core {

// "invalid_observation_interval": no zone, a zero start, an end not after the start, or a sample
// longer than one hour.
base::Error ErrInvalidObservationInterval();
// "observation_outside_retention": the date's day was compacted by retention and takes no more use.
base::Error ErrObservationOutsideRetention();
// "policy_unavailable": no desired state to account against.
base::Error ErrPolicyUnavailable();

// The hour buckets of t's local date in zone: cut at whole hours from local midnight, the last one
// ending at the next local midnight (23, 24 or 25 buckets, a short last one after a half-hour
// shift). Bounds are written with the zone's offset.
std::vector<HourTotal> Hours(const base::Time& t, const calendar::Zone& zone);

// Adds span to a sorted list of disjoint, non-touching spans, merging what it overlaps or touches.
// An empty span changes nothing. Returns the list's duration in whole milliseconds.
int64_t unionSpan(std::vector<Span>& spans, const Span& span);
// The summed length of spans, in whole milliseconds (truncated).
int64_t duration(const std::vector<Span>& spans);

// Records one sample in the accounting. zone null: ErrInvalidObservationInterval. An unknown
// sample records nothing; a day compacted by retention gives ErrObservationOutsideRetention,
// possibly after earlier days were already changed (the caller's commit then stores nothing).
base::Error Observe(Accountant& accountant, const calendar::Zone* zone, const Observation& observation);

// Charged milliseconds of the day before instant: whole buckets before it, plus the charged part
// of the bucket that holds it. Unbucketed lease time is not included.
int64_t chargedAt(const DayTotal& day, const base::Time& instant);

// Reported minus uncharged milliseconds over every day.
int64_t chargedTotal(const Accountant& accountant);

// Closes the spending of leases the controller no longer lists; run inside a commit. Bound by the
// lease ledger of controller sync.
using CloseUnlistedLeaseSpending = std::function<base::Error(Capsule& capsule, const base::Time& now)>;

// "quiescing needs the unlisted-lease close": QuiesceAssignment was called without the operation
// that closes the spending of unlisted leases, which a quiesced assignment must have had run.
const base::Error& ErrQuiesceWithoutLeaseClose();

// Freezes the accounting once a pending assignment transfer takes effect: queues usage once more,
// settles every open lease and then, in a last commit that rechecks the transition, closes the
// spending of unlisted leases and marks the assignment quiesced. The first error is returned; the
// step calls this every tick, so the remaining steps run again. close_unlisted is required:
// without it nothing is done and ErrQuiesceWithoutLeaseClose is returned.
base::Error QuiesceAssignment(const base::Context& ctx, Repository& repository, const base::Time& now,
                              const CloseUnlistedLeaseSpending& close_unlisted);

}  // namespace tavmin::core
