/*
 * Folds observer events into a tracker and turns each reading of clock, idle time and screen saver
 * into one interval that runs from the previous sample to this one. event() marks changes and
 * sample() consumes the mark, so the interval in which something changed is not known while the
 * next one can be. applyGraphical() amends an observation, reading the same tracker and heartbeat
 * through the meter.
 */
#include "macagent/meter.h"

namespace tavmin::macagent {

void Meter::lost() {
  tracker.reset();
  heartbeat = 0;
  interrupted();
}

void Meter::interrupted() {
  // A zero time makes the next sample unknown, as it has no start.
  last = base::Time();
  changed = true;
  previousIdle = nanoseconds{0};
  previousSaver = false;
}

bool Meter::fresh(uint64_t continuous) const {
  // Zero means no event yet. The order test comes before the subtraction, which is unsigned and
  // would wrap.
  return heartbeat != 0 && continuous >= heartbeat && continuous - heartbeat <= kFreshMS;
}

void Meter::event(const macos::ObservationEvent& e) {
  bool moved = tracker.Apply(e);
  if (moved || e.delayed || e.kind == "loss" || e.kind == "directory_changed") changed = true;
  // Every kind of event counts as a heartbeat, not only the one with that name.
  heartbeat = e.continuous_ms;
}

core::Observation Meter::sample(base::Time now, uint64_t continuous, nanoseconds idle, bool saver) {
  macos::Tracker::Answer fg = tracker.Foreground();
  bool isFresh = fresh(continuous);

  core::Observation o;
  o.session_active = tracker.ConsoleSession() && isFresh;
  o.known = fg.known && !changed && isFresh && !last.IsZero() && now.Sub(last) <= kSampleGap;
  o.start = last;
  o.end = now;
  o.last_input = now.Add(-idle);
  // Back from a long idle time: the interval before the first input was not use.
  if (previousIdle >= kIdleReturn && idle < kIdleReturn && o.last_input.After(last)) o.start = o.last_input;
  o.selected = true;
  o.foreground = o.unlocked = o.awake = fg.foreground;
  // A saver that switched on or off did so somewhere inside the interval, so the interval cannot
  // be attributed; a negative idle time is no usable reading.
  if (saver != previousSaver || idle < nanoseconds{0}) o.known = false;
  if (saver) o.unlocked = false;

  last = now;
  changed = false;
  previousIdle = idle;
  previousSaver = saver;
  return o;
}

bool clockJump(base::Time previous, base::Time now, uint64_t before, uint64_t continuous) {
  if (previous.IsZero() || continuous < before || continuous - before > static_cast<uint64_t>(kClockSlackMS)) {
    return false;
  }
  int64_t wall = now.UnixMillis() - previous.UnixMillis();
  int64_t steady = static_cast<int64_t>(continuous - before);
  // Wall 6000 ms against continuous 1000 ms differs by exactly 5000 and passes; 6001 is a jump.
  int64_t diff = wall - steady;
  return diff > kClockSlackMS || diff < -kClockSlackMS;
}

std::string applyGraphical(const base::Result<macos::Graphical>& facts, const Meter& meter, uint64_t continuous,
                           core::Observation& o) {
  if (!facts.ok()) {
    o.known = false;
    o.presence = core::Presence::kUnknown;
    return "unknown";
  }
  const macos::Graphical& g = *facts;
  core::Presence away = core::Presence::kAbsent;
  std::string remote = "none";
  if (g.OffConsole && g.ScreenSharing) {
    remote = "unmeasured";
    o.known = false;
    away = core::Presence::kUnknown;
  } else if (g.ScreenSharing) {
    remote = "screen_sharing";
    o.remote = true;
  }
  // The console decides first: a uid both on and off it is judged by the tracker, and away is not
  // used.
  if (g.OnConsole) {
    macos::Tracker::Answer fg = meter.tracker.Foreground();
    if (meter.fresh(continuous) && fg.known) {
      o.presence = fg.foreground ? core::Presence::kPresent : core::Presence::kAbsent;
    } else {
      o.presence = core::Presence::kUnknown;
    }
  } else {
    o.presence = away;
  }
  return remote;
}

}  // namespace tavmin::macagent
