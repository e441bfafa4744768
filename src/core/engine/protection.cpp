/*
 * Works out whether an announced pause holds and which policy follows from that. protectionFacts
 * has to run before protectionWindow, which reads no clock itself and takes time, boot and age
 * from the facts. The window leaves its verdict in the record's session clock, and protectionOffAt
 * checks that verdict against the current instant and the announced end, so a pause also expires
 * between two windows. EffectivePolicy builds on that check, and reportedProtectionDeadline runs
 * the whole chain again on a copy.
 */
#include "core/engine/protection.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/saturating.h"

namespace tavmin::core {
namespace {

constexpr nanoseconds kAnchorLifetime = std::chrono::hours(24);
constexpr nanoseconds kAnchorWallTolerance = std::chrono::seconds(2);

// The announced pause end. The contract keeps it well formed; should it not parse, it reads as
// the zero instant, which no clock lies before, so it never puts a pause in force.
base::Time pauseEnd(const wire::Instant& text) {
  base::Result<base::Time> parsed = base::Time::Parse(text);
  return parsed.ok() ? parsed->UTC().StripMonotonic() : base::Time();
}

// The result points into the record's desired state, so it must not be used after that state is
// edited or replaced.
const wire::Instant* announcedEnd(const Capsule& capsule) {
  if (!capsule.desired_state || !capsule.desired_state->protection_off_until) return nullptr;
  return &*capsule.desired_state->protection_off_until;
}

}  // namespace

void protectionFacts(const Capsule& capsule, SessionFacts& facts, const BootClock& boot_clock,
                     clock::Clock& trusted) {
  if (announcedEnd(capsule) == nullptr || !boot_clock) return;
  clock::BootReading reading = boot_clock();
  facts.protection_boot = std::move(reading.boot);
  facts.protection_age = reading.age;
  base::Result<base::Time> at = trusted.ProtectionTime(facts.local_now, facts.protection_boot, facts.protection_age);
  // A refusal becomes zero, which makes protectionWindow fall back to the stored anchor; boot and
  // age stay filled because estimate needs them.
  facts.protection_time = at.ok() ? *at : base::Time();
}

base::Time estimate(const std::optional<protectionAnchor>& anchor, const base::Time& until,
                    const SessionFacts& facts) {
  if (!anchor || !anchor->until.Equal(until) || anchor->boot != facts.protection_boot) return {};
  // The stored age comes from disk and may hold anything.
  const nanoseconds elapsed = base::SatSub(facts.protection_age, anchor->age);
  // A stored age of 100 s against 110 s now gives 10 s. The smallest possible stored age saturates
  // to the largest difference and fails the upper bound.
  if (elapsed < nanoseconds(0) || elapsed > kAnchorLifetime) return {};
  // Compared against bounds derived from the (now small) monotonic elapsed time, so a wall
  // difference that saturated cannot overflow the comparison.
  const nanoseconds wall_elapsed = facts.local_now.StripMonotonic().Sub(anchor->wall.StripMonotonic());
  if (wall_elapsed < elapsed - kAnchorWallTolerance || wall_elapsed > elapsed + kAnchorWallTolerance) return {};
  // The wall clock can only veto the anchor; the result advances by monotonic time alone.
  return anchor->at.StripMonotonic().Add(elapsed);
}

void protectionWindow(Capsule& capsule, const SessionFacts& facts) {
  SessionClock& session = capsule.session;
  // Cleared first, so that each early return below leaves the pause out of force.
  session.protection_active_until = base::Time();
  const wire::Instant* announced = announcedEnd(capsule);
  if (announced == nullptr) {
    // protection_resumed_until is kept, so announcing an already ended instant again does not
    // revive it.
    session.protection_anchor.reset();
    return;
  }
  const base::Time until = pauseEnd(*announced);
  // An ended pause never comes back for the same end, whatever the clocks say now.
  if (session.protection_resumed_until.Equal(until)) return;

  // Needed even with a fresh trusted time, because a zero estimate decides below whether to anchor
  // anew.
  const base::Time estimated = estimate(session.protection_anchor, until, facts);
  const base::Time at = facts.protection_time.IsZero() ? estimated : facts.protection_time.StripMonotonic();
  const base::Time local_now = facts.local_now.StripMonotonic();

  // A zero trusted time also lies before the end and enters this branch. A local clock at the end
  // finishes the pause even without trusted time.
  if (local_now.Before(until) && at.Before(until)) {
    // Without trusted time, or while the enrollment or the package needs recovery, protection
    // stays on; the pause is announced but neither in force nor ended.
    if (at.IsZero() || !capsule.recovery_code.empty() || facts.package_recovery) return;
    // An anchor that still vouches is not renewed, so its 24 hours run from the first anchoring.
    // Without a boot identifier nothing is anchored, since a later reboot could not be told apart.
    if (estimated.IsZero() && !facts.protection_boot.empty()) {
      session.protection_anchor = protectionAnchor{
          .until = until, .at = at, .wall = local_now, .age = facts.protection_age, .boot = facts.protection_boot};
    }
    session.protection_active_until = until;
    return;
  }
  session.protection_resumed_until = until;
  session.protection_anchor.reset();
}

std::optional<wire::Instant> protectionOffAt(const Capsule& capsule, const base::Time& now) {
  const wire::Instant* announced = announcedEnd(capsule);
  if (announced == nullptr) return std::nullopt;
  const base::Time& active = capsule.session.protection_active_until;
  // A zero active end fails the first test, as no instant lies before it. The second rejects a
  // window computed for another end when a new one was announced since.
  if (!now.Before(active) || !active.Equal(pauseEnd(*announced))) return std::nullopt;
  return *announced;
}

bool protectionOffApplied(const Capsule& capsule) {
  return capsule.desired_state && capsule.applied_revision == capsule.desired_state->revision &&
         !capsule.enforcement_code;
}

std::optional<wire::Instant> reportedProtectionDeadline(const Capsule& capsule, const base::Time& now,
                                                        bool package_recovery, const BootClock& boot_clock,
                                                        clock::Clock& trusted) {
  // The recorded window must already hold the pause, and the recomputed one below must confirm it;
  // a pause that no window has yet put in force is not reported.
  if (!protectionOffApplied(capsule) || !protectionOffAt(capsule, now)) return std::nullopt;
  Capsule copy = capsule;
  SessionFacts facts;
  facts.local_now = now;
  facts.package_recovery = package_recovery;
  protectionFacts(copy, facts, boot_clock, trusted);
  protectionWindow(copy, facts);
  return protectionOffAt(copy, now);
}

Shared<wire::DesiredState> EffectivePolicy(const Capsule& capsule, const base::Time& now) {
  if (!capsule.desired_state) return std::nullopt;
  if (!protectionOffAt(capsule, now) && capsule.desired_state->protection_resume_rules) {
    return resumeProtection(*capsule.desired_state);
  }
  return capsule.desired_state;
}

wire::DesiredState resumeProtection(const wire::DesiredState& desired) {
  wire::DesiredState view = desired;
  if (!desired.protection_resume_rules) return view;
  const wire::ProtectionResumeRules& rules = *desired.protection_resume_rules;
  view.daily_ms = rules.daily_ms;
  view.weekly_ms = rules.weekly_ms;
  view.account_limits = rules.account_limits;
  view.downtime = rules.downtime;
  view.blocks = rules.blocks;
  view.extra = rules.extra;
  view.application_rules = rules.application_rules;
  view.website_blocks = rules.website_blocks;
  view.website_categories = rules.website_categories;
  view.protection_off_until.reset();
  view.protection_resume_rules.reset();
  return view;
}

base::Time localProtectionDeadline(const base::Time& until, const base::Time& local, const base::Time& trusted) {
  if (trusted.IsZero()) return until;
  const base::Time projected = local.StripMonotonic().Add(until.StripMonotonic().Sub(trusted.StripMonotonic()));
  // With local 09:00, trusted 08:50 and end 09:20 the projection is 09:30, cut to 09:20, because
  // the local clock reaching the end finishes the pause as well.
  return projected.After(until) ? until.StripMonotonic() : projected;
}

}  // namespace tavmin::core
