#pragma once
// Overflow coverage: when the record has reached its size allowance, metered use cannot be stored.
// The stretch of trusted time that went unrecorded is kept as one span, and every local date it
// touches is reported as a row of quality "unknown", so the controller learns that coverage is
// missing instead of reading zero use.

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "calendar/calendar.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "wire/sync_request.h"

namespace tavmin::core {

// One commit that widens the overflow span to cover [start, end).
base::Error RecordOverflow(const base::Context& ctx, Repository& repository, const base::Time& start,
                           const base::Time& end);

// Appends an "unknown" row for each of the last eight local dates (oldest first) that the overflow
// span touches and batch does not carry yet, while batch holds fewer than eight days.
void overflowDays(const Capsule& capsule, wire::UsageBatch& batch, const base::Time& now,
                  const calendar::Zone& zone);

// The new rows, then each previous row for which no new row has the same date, account and
// assignment.
std::vector<wire::UsageDay> mergeUsageDays(const std::vector<wire::UsageDay>& previous,
                                           const std::vector<wire::UsageDay>& next);

}  // namespace tavmin::core
