#pragma once
// Health of the session status and the detection journal.
//
// Health turns the ages of the local enforcement evidence and of the last controller contact into
// the status's health record, so that nothing stale is ever shown as healthy.
//
// The detection journal is the record's list of tamper and enforcement-failure observations that
// wait for the controller: Detect appends with a contract check, de-duplication and a fixed
// capacity; the acceptance of a sync response removes what the controller received.

#include <cstddef>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "wire/session.h"
#include "wire/sync_request.h"

namespace tavmin::core {

// The most detections the record holds.
inline constexpr std::size_t kMaxDetections = 128;

// "detection journal full": nothing was recorded. Hold opening ignores it.
const base::Error& ErrDetectionJournalFull();

// The health record for a status at now. evidence is the instant of the local enforcement
// evidence and contact that of the last controller contact, zero when there is none. The record
// is stale without contact, with evidence older than 10 s or contact older than 120 s, or with
// either lying after now; a stale "healthy" reads "unknown", other texts pass through.
wire::Health Health(const base::Time& now, const base::Time& evidence, const base::Time& contact,
                    std::string_view health);

// Whether two detections are the same entry: all four members equal.
bool SameDetection(const wire::Detection& a, const wire::Detection& b);

// Records detection in capsule. The contract's error when detection fails the "Detection"
// contract; success without a change when an equal entry is already there (the same code at
// another instant is a new entry); ErrDetectionJournalFull at capacity.
base::Error Detect(Capsule& capsule, const wire::Detection& detection);

// The same in one commit of repository.
base::Error Detect(const base::Context& ctx, Repository& repository, const wire::Detection& detection);

}  // namespace tavmin::core
