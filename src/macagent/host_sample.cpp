// The host's usage sample: the observer's events, the account check, the clock and time-zone
// watch, the idle time and the graphical facts, all under mu.

#include "macagent/host.h"

namespace tavmin::macagent {

using namespace std::chrono_literals;

DrainHooks Host::drainHooks() {
  DrainHooks hooks;
  hooks.continuousMS = continuous_;
  hooks.invalidateEvidence = [this] { invalidateEvidence(); };
  hooks.requestFilterAudit = [this] { requestFilterAudit(); };
  hooks.requestAudit = [this] { requestAudit(); };
  hooks.clearLastWall = [this] { lastWall_ = base::Time(); };
  if (web_ != nullptr) hooks.memberConsoleChanged = [web = web_] { web->MemberConsoleChanged(); };
  return hooks;
}

base::Error Host::drain() { return drainObserver(observing_, drainHooks_); }

base::Result<core::Observation> Host::Sample(const base::Context& ctx) {
  guard lock(mu_);
  if (base::Error err = drain()) return err;
  if (base::Error err = selectAccount(ctx, directoryAge(5s))) return err;
  observing_.meter.tracker.IdentityDirty = false;

  const base::Time now = now_();
  const uint64_t continuous = continuous_();
  std::string zone = zone_();

  // Every change of zone is recorded, not only the first of a run.
  if (!lastZone_.empty() && !zone.empty() && zone != lastZone_) {
    detected_.erase("timezone_changed");
    if (base::Error err = detect(ctx, "tamper_detected", "timezone_changed", now)) return err;
  }
  lastZone_ = std::move(zone);

  if (!observing_.stream) {
    base::Result<std::unique_ptr<macos::ObserverStream>> stream = startObserver_(ctx, account_);
    if (!stream.ok()) return stream.error();
    observing_.stream = std::move(*stream);
    observing_.meter.lost();
    if (base::Error err = drain()) return err;
  }

  requestSessionAgent();

  if (clockJump(lastWall_, now, lastContinuous_, continuous)) {
    // The interval across a clock change is not metered.
    observing_.meter.last = base::Time();
    observing_.meter.changed = true;
    detected_.erase("clock_changed");
    if (base::Error err = detect(ctx, "tamper_detected", "clock_changed", now)) return err;
  }
  lastWall_ = now;
  lastContinuous_ = continuous;

  base::Result<macos::InputIdle> idle = idle_();
  if (!idle.ok()) {
    observing_.meter.interrupted();
    return idle.error();
  }
  core::Observation o = observing_.meter.sample(now, continuous, idle->idle, idle->flag);
  remote_ = applyGraphical(graphical_(account_.uid), observing_.meter, continuous, o);
  return o;
}

}  // namespace tavmin::macagent
