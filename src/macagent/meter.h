#pragma once
// Usage sampling of the enforcement host: the meter that folds observer events into the once-a-
// second usage sample, the clock-jump test, and the remote-session and presence reading of a
// uid's graphical facts. The host holds its mu around all of it; nothing here locks.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "core/engine/interfaces.h"
#include "macos/observer.h"

namespace tavmin::macagent {

using base::nanoseconds;

// An observer heartbeat older than this (continuous clock) no longer vouches for the session.
inline constexpr uint64_t kFreshMS = 5000;
// Two samples further apart than this are never metered as one interval.
inline constexpr nanoseconds kSampleGap = std::chrono::seconds(5);
// The idle time from which a return counts from the last input rather than the previous sample.
inline constexpr nanoseconds kIdleReturn = std::chrono::seconds(300);
// The largest disagreement between wall and continuous advance that is not a clock change.
inline constexpr int64_t kClockSlackMS = 5000;

struct Meter {
  macos::Tracker tracker{macos::Tracker::Options{.LoginEstablishesUnlocked = false, .ConsoleLockSnapshot = true}};
  base::Time last;         // wall time of the previous sample; zero: none
  uint64_t heartbeat = 0;  // continuous_ms of the last observer event
  bool changed = true;     // the tracker changed since the previous sample
  nanoseconds previousIdle{0};
  bool previousSaver = false;

  // Back to the initial state (the stream was restarted or ended). The tracker's IdentityDirty
  // stays: only a confirmed identity clears it.
  void lost();
  // The next sample starts a new interval (idle could not be read). The tracker and heartbeat
  // stay: the stream still runs, and a tracker reset would refuse every event it sends from here.
  void interrupted();
  bool fresh(uint64_t continuous) const;
  void event(const macos::ObservationEvent& event);
  core::Observation sample(base::Time now, uint64_t continuous, nanoseconds idle, bool saver);
};

// Whether the wall clock was set between two samples: judged only when the continuous clock
// advanced by 0 to 5 s (a longer gap is sleep or a stalled tick).
bool clockJump(base::Time previous, base::Time now, uint64_t before, uint64_t continuous);

// The remote-session reading of the uid's graphical facts; sets o.known, o.remote and o.presence
// and answers "unknown", "unmeasured", "none" or "screen_sharing".
std::string applyGraphical(const base::Result<macos::Graphical>& facts, const Meter& meter, uint64_t continuous,
                           core::Observation& o);

}  // namespace tavmin::macagent
