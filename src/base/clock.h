#pragma once
// Clock: the one way code reads time or waits for it, so tests can drive wall and monotonic time
// apart with the fake clock in testing/.

#include <chrono>
#include <functional>
#include <memory>

#include "base/time.h"

namespace tavmin::base {

class Context;

// A pending call scheduled by Clock::AfterFunc.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call if it has not started; true when it was prevented.
  virtual bool Stop() = 0;
};

// Implementations are safe to use from several threads at once.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in UTC, carrying the monotonic reading taken with it.
  virtual Time Now() const = 0;
  // The continuous monotonic clock (it keeps counting while the machine sleeps), in nanoseconds.
  virtual nanoseconds Monotonic() const = 0;
  // Calls fn once, on a timer thread, after d of monotonic time.
  virtual std::unique_ptr<Timer> AfterFunc(nanoseconds d, std::function<void()> fn) = 0;

  // Waits d or until ctx ends; returns ctx's error when it ended first.
  Error Sleep(const Context& ctx, nanoseconds d);

  // True for the machine's clock: a wait on it can be a timed wait of the waiting thread itself,
  // against Monotonic(), so no timer thread wakes for it. Any other clock (the tests' fake) is
  // waited on through AfterFunc, so that it sees the waiter as a pending timer.
  bool WaitsOnOwnThread() const;
};

// The machine's clocks: CLOCK_REALTIME and CLOCK_BOOTTIME. Timers run on one shared thread.
Clock& SystemClock();

}  // namespace tavmin::base
