#pragma once
// The protection pause: the controller may switch protection off until an instant. The pause must
// end on time even offline and with the wall clock moved, and moving the clock back must never
// re-enter it. So a pause is in force only while both the local wall clock and a trusted
// protection time lie before its end. The trusted time comes from the trusted clock's protection
// anchor or, after a restart of the daemon on the same boot, from the anchor kept in the record's
// session clock. Once a pause has ended it stays ended for that end instant.
//
// Nothing here locks: protectionWindow runs inside the decision's commit, the rest work on values.

#include <functional>
#include <optional>

#include "base/time.h"
#include "clock/clock.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "wire/desired_state.h"
#include "wire/scalars.h"

namespace tavmin::core {

// The runtime's boot clock: the boot identifier and the continuous monotonic time since boot. An
// empty function means the runtime has none.
using BootClock = std::function<clock::BootReading()>;

// Fills the protection fields of facts for a record whose desired state announces a pause: the
// boot identifier and age from boot_clock, and protection_time from the trusted clock for the
// facts' local_now, that boot and that age (zero when the clock refuses). Without an announced
// pause or without a boot clock the facts are left as they are.
void protectionFacts(const Capsule& capsule, SessionFacts& facts, const BootClock& boot_clock,
                     clock::Clock& trusted);

// The trusted instant that anchor vouches for now, or zero. Only an anchor of the same pause end
// and the same boot counts, and only while the monotonic time since anchoring is 0 to 24 h and
// agrees with the wall-clock time since anchoring within 2 s: a reboot, a long absence or a moved
// wall clock void it.
base::Time estimate(const std::optional<protectionAnchor>& anchor, const base::Time& until,
                    const SessionFacts& facts);

// Brings the record's session clock in step with the facts: whether the announced pause is in
// force (protection_active_until), whether it has ended for good (protection_resumed_until), and
// where it is anchored. Runs inside the decision's commit on every tick.
void protectionWindow(Capsule& capsule, const SessionFacts& facts);

// The announced pause end when the last window left that pause in force and now lies before it;
// otherwise none.
std::optional<wire::Instant> protectionOffAt(const Capsule& capsule, const base::Time& now);

// Whether the desired state is applied natively: there is one, its revision is the applied one,
// and no enforcement code stands.
bool protectionOffApplied(const Capsule& capsule);

// The pause end to report to the controller at now, computed on a copy of the record with fresh
// facts (local now, package recovery, protection time), or none while the desired state is not
// applied or no pause is in force. The caller's record is not changed.
std::optional<wire::Instant> reportedProtectionDeadline(const Capsule& capsule, const base::Time& now,
                                                        bool package_recovery, const BootClock& boot_clock,
                                                        clock::Clock& trusted);

// The policy in force at now: none without a desired state; the resume rules' view whenever no
// pause is in force and the desired state carries resume rules (a pause not yet in force for want
// of trusted time, or ended, offline or not); otherwise the desired state itself, shared rather
// than copied.
Shared<wire::DesiredState> EffectivePolicy(const Capsule& capsule, const base::Time& now);

// desired with its resume rules in force: budgets, limits, downtime, blocks, extra time,
// application rules and website rules taken from protection_resume_rules, the pause fields
// removed, everything else kept. Without resume rules, desired unchanged.
wire::DesiredState resumeProtection(const wire::DesiredState& desired);

// The local wall-clock instant at which a pause ending at until (trusted time) ends, given a local
// instant and the trusted instant read with it: local + (until - trusted), never later than until
// itself. With a zero trusted instant, until.
base::Time localProtectionDeadline(const base::Time& until, const base::Time& local, const base::Time& trusted);

}  // namespace tavmin::core
