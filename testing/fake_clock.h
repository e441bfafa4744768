#pragma once
// FakeClock: wall and monotonic time that only move when a test says so. Timers fire on the
// thread that advances the clock, in due order, outside the clock's lock.

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/clock.h"

namespace tavmin::testing {

using base::nanoseconds;

class FakeClock final : public base::Clock {
 public:
  // Starts at 2026-01-05T09:00:00Z (a Monday) with a monotonic reading of 1000 s.
  FakeClock();
  FakeClock(base::Time wall, nanoseconds monotonic);

  base::Time Now() const override;
  nanoseconds Monotonic() const override;
  std::unique_ptr<base::Timer> AfterFunc(nanoseconds d, std::function<void()> fn) override;

  // Moves wall and monotonic time forward together and fires the timers that fall due.
  void Advance(nanoseconds d);
  // Steps the wall clock alone (a clock change); no timer fires.
  void SetWall(base::Time wall);
  // Sets the monotonic reading alone (e.g. back to near zero for a reboot); fires due timers.
  void SetMonotonic(nanoseconds monotonic);
  // Blocks until at least n timers are pending, so a test knows another thread is waiting.
  void AwaitTimers(size_t n) const;
  size_t PendingTimers() const;

 private:
  struct Entry;
  class FakeTimer;
  void FireDue();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  base::Time wall_;
  nanoseconds mono_;
  uint64_t next_id_ = 0;
  std::multimap<std::pair<nanoseconds, uint64_t>, std::shared_ptr<Entry>> timers_;
};

}  // namespace tavmin::testing
