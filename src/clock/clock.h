#pragma once
// The trusted clock: the controller's server time from each accepted sync answer, carried forward
// on the machine's continuous monotonic clock, gives an interval in which the true time lies. The
// managed user can set the wall clock, so every consumer asks for the interval, never for a single
// "now", and a wall clock that disagrees with monotonic time makes the clock drop what it knows.
//
// Lock: Clock has one mutex, held for the whole of each public operation and released on every way
// out. It is taken alone: nothing else is locked or called out to while it is held.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"

namespace tavmin::clock {

using base::nanoseconds;
using base::Time;

// "clock_uncertain": no usable sample, the sample is too old, a round trip is out of range, or the
// protection anchor does not apply.
const base::Error& ErrUncertain();
// "clock_discontinuity": a sample or a reading contradicts what the clock knows; the clock drops its
// sample.
const base::Error& ErrDiscontinuity();

struct Config {
  // Longest round trip of a sync whose server time is accepted.
  nanoseconds MaxRTT = std::chrono::seconds(30);
  // How long after its reception a sample may be carried forward.
  nanoseconds MaxAge = std::chrono::hours(1);
  // Assumed worst-case drift of the monotonic clock, in parts per million.
  int64_t DriftPPM = 100;
  // Largest accepted difference between wall-clock and monotonic elapsed time.
  nanoseconds WallDiscontinuity = std::chrono::seconds(2);
  // Elapsed time from earlier to later; by default on the monotonic readings when both carry one.
  std::function<nanoseconds(const Time& later, const Time& earlier)> Elapsed =
      [](const Time& later, const Time& earlier) { return later.Sub(earlier); };
};

struct Bounds {
  Time Earliest;
  Time Latest;
  // When the current unbroken chain of samples began.
  Time TrustedSince;
};

class Clock {
 public:
  explicit Clock(Config config = {});
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Offers one sample: serverTime as "YYYY-MM-DDTHH:MM:SS.mmmZ", the local times at which the sync
  // was sent and its answer received. A replayed answer is ignored.
  base::Error Observe(std::string_view serverTime, Time sent, Time received, bool replayed);

  // The interval for now. Readings never go back: a now earlier than the previous reading is
  // raised to it, and Earliest never decreases.
  base::Result<clock::Bounds> Bounds(Time now);

  // Ties the protection anchor (boot identifier and monotonic age since boot) to the sample
  // received at received; ignored unless that is the sample just accepted.
  void AnchorProtection(Time received, std::string boot, nanoseconds age);

  // The latest possible true time for protection-pause decisions, measured from the anchor on the
  // monotonic age of the same boot; it outlives a sample that has become too old, but not a reboot
  // or a new observation.
  base::Result<Time> ProtectionTime(Time now, std::string_view boot, nanoseconds age);

  // Drops the sample and the protection anchor.
  void Invalidate();

  // The lowest bound already handed out (or the server time of the newest accepted sample, when
  // later): no later sample may contradict it. Zero before the first.
  Time Floor();

 private:
  base::Result<clock::Bounds> estimateElapsed(const Time& now, nanoseconds elapsed,
                                              nanoseconds maxAge) const;
  base::Result<clock::Bounds> estimate(const std::lock_guard<std::mutex>&, const Time& now,
                                       nanoseconds maxAge);

  std::mutex mu_;
  const Config config_;
  bool valid_ = false;
  Time server_;
  Time sent_;
  Time received_;
  Time trustedSince_;
  Time lastLower_;
  Time lastRead_;
  std::string protectionBoot_;
  nanoseconds protectionAge_{0};
};

// Reads the identifier of the current boot.
using BootIDReader = std::function<base::Result<std::string>()>;
// Reads /proc/sys/kernel/random/boot_id.
base::Result<std::string> ReadBootID();

struct BootReading {
  std::string boot;  // empty when it could not be read
  nanoseconds age{0};  // continuous monotonic time since boot; 0 with an empty boot
};

// The runtime's boot clock: the boot identifier and the continuous monotonic clock.
BootReading BootTime(base::Clock& clock = base::SystemClock(), const BootIDReader& read = ReadBootID);

}  // namespace tavmin::clock
