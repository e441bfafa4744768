#pragma once
// Which commits only moved clocks forward. The state repository may hold such a commit back from
// the disk for up to a minute; everything else it writes at once.

#include "core/engine/capsule.h"

namespace tavmin::core {

// Whether next differs from previous only by clock progress: the decision instant, the no-credit
// clock and the notice's presence within the same 10-second step, a later verification or event
// time over an earlier one, and coverage that grew on days whose use did not change. False when
// either record cannot be encoded.
bool ProgressOnly(const Capsule& previous, const Capsule& next);
// The same answer from the bodies the records encode to: only the members that clock progress may
// move are normalised and encoded again. An invalid next_body (an encoding that failed) is false.
bool ProgressOnly(const Capsule& previous, const CapsuleBody& previous_body, const Capsule& next,
                  const CapsuleBody& next_body);

// next's days with each day's and each hour's coverage (covered time, covered spans, quality)
// taken from previous, so that a comparison sees only changes of use. next is returned unchanged
// when the two tables do not line up day for day and hour for hour.
DayTable coverageFrom(const DayTable& previous, const DayTable& next);

}  // namespace tavmin::core
