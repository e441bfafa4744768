#pragma once
// Usage metering: the road from one platform usage sample to the controller. A sample is placed on
// trusted time, cut where protection was off, recorded by the accountant and charged to the active
// lease; while the clock is untrusted the lease is spent against its untrusted allowance instead.
// Queued usage batches carry the accounting to the next sync request, and settlement batches close
// leases. Every change is one repository commit that re-reads what it decides on.

#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "clock/clock.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "wire/sync_request.h"

namespace tavmin::core {

// "unknown lease": settling a lease that is not listed, or without a desired state.
const base::Error& ErrUnknownLease();
// "overflow coverage durability failed": a piece hit the size allowance and its span could not be
// kept as overflow either. Wraps the cause.
const base::Error& ErrOverflowDurability();

// Meters samples for the runtime's step, which owns one Meter for its life. It remembers where the
// last trusted sample ended and the offset used for it, so that a sample continuing it keeps a
// steady offset to trusted time. Used from the engine task alone.
class Meter {
 public:
  // Meters one sample: snapshot is the step's copy of the record, bounds and trusted the trusted
  // clock's reading (trusted when it gave bounds), local the step's wall-clock instant and in_use
  // whether the user had input within 300 s. A trusted sample over one hour that began after trust
  // was established is refused with ErrInvalidObservationInterval and changes nothing. The first
  // failing piece ends the sample with its error; a piece beyond the size allowance is kept as
  // overflow and gives ErrJournalFull.
  base::Error meterObservation(const base::Context& ctx, Repository& repository, const Capsule& snapshot,
                               const Observation& sample, const clock::Bounds& bounds, bool trusted,
                               const base::Time& local, bool in_use);

  const base::Time& sampleEnd() const { return sample_end_; }
  nanoseconds sampleOffset() const { return sample_offset_; }

 private:
  base::Time sample_end_;
  nanoseconds sample_offset_{0};
};

// One commit that records a piece (on trusted time) in the accounting and charges the growth of
// charged use to the open lease of the piece's local date, up to what is left of its grant.
// While an assignment transfer is pending, what lies from its effective instant on is ignored.
base::Error Observe(const base::Context& ctx, Repository& repository, const Observation& piece);

// Spends the open lease of the policy date of start over the untrusted stretch [start, end), up to
// the lease's untrusted allowance; whole milliseconds crossed go to the day as unbucketed use.
base::Error spendUntrustedLease(const base::Context& ctx, Repository& repository, const Capsule& snapshot,
                                const base::Time& start, const base::Time& end);

// One commit that queues a usage batch for the next sync request, or refreshes the last queued
// batch when that one is not yet in flight and carries no settlements.
base::Error QueueUsage(const base::Context& ctx, Repository& repository, const base::Time& now);

// One commit that settles a listed lease with a final batch; a lease already closed is left alone.
base::Error CloseLease(const base::Context& ctx, Repository& repository, std::string_view lease_id,
                       const base::Time& now);

// Inside a commit: queues the settlement batch of a lease for local date and marks it closed.
// Nothing for a lease already closed; a batch that fails its contract check changes nothing.
base::Error closeLeaseState(Capsule& capsule, std::string_view lease_id, std::string_view date,
                            const base::Time& now);

// The report row of one local date.
wire::UsageDay usageRow(const Capsule& capsule, std::string_view date, const base::Time& now);

// The measured use periods of a day, charged and uncharged, at millisecond resolution; at most 256.
std::vector<wire::Interval> usageIntervals(const DayTotal& day);

// A batch's sample instant: the later of now and the end of all covered time.
base::Time reportSample(const Capsule& capsule, const base::Time& now);

// Keeps the protection-use windows: drops those that ended over an hour before local, then extends
// (or cuts back to local) the open window, or opens one up to the local protection deadline.
// trusted is zero when unknown; protection_off_end is the pause end in force, if any.
void markProtectionUse(SessionClock& clock, const base::Time& local, const base::Time& trusted,
                       const std::optional<base::Time>& protection_off_end);

}  // namespace tavmin::core
