/*
 * Keeps simulated wall and monotonic readings and a queue of timers ordered by due reading.
 * AfterFunc queues an entry; Advance and SetMonotonic move time and then call FireDue, which takes
 * due entries off one by one and runs their callbacks. The queue and the timer's handle share an
 * Entry, whose done flag, guarded by the clock's mutex, settles whether stopping or firing came
 * first.
 */
#include "testing/fake_clock.h"

namespace tavmin::testing {

struct FakeClock::Entry {
  std::function<void()> fn;
  bool done = false;
};

class FakeClock::FakeTimer final : public base::Timer {
 public:
  FakeTimer(FakeClock* clock, std::shared_ptr<Entry> entry) : clock_(clock), entry_(std::move(entry)) {}
  bool Stop() override {
    std::lock_guard lock(clock_->mu_);
    if (entry_->done) return false;
    entry_->done = true;
    // The handle does not know its key in the queue, so the entry is found by pointer identity.
    std::erase_if(clock_->timers_, [&](const auto& kv) { return kv.second == entry_; });
    return true;
  }

 private:
  FakeClock* clock_;
  std::shared_ptr<Entry> entry_;
};

FakeClock::FakeClock() : FakeClock(base::Time::Unix(1767603600), std::chrono::seconds(1000)) {}

FakeClock::FakeClock(base::Time wall, nanoseconds monotonic) : wall_(wall.StripMonotonic()), mono_(monotonic) {}

base::Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_.WithMonotonic(mono_.count());
}

nanoseconds FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

std::unique_ptr<base::Timer> FakeClock::AfterFunc(nanoseconds d, std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(fn);
  bool due;
  {
    std::lock_guard lock(mu_);
    // The id breaks ties: two timers due at 1005 s fire in the order they were created.
    timers_.emplace(std::make_pair(mono_ + d, next_id_++), entry);
    due = d.count() <= 0;
  }
  cv_.notify_all();
  // A zero or negative delay fires here, on the calling thread, before the caller has a handle to
  // stop it with.
  if (due) FireDue();
  return std::make_unique<FakeTimer>(this, entry);
}

void FakeClock::Advance(nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    wall_ = wall_.Add(d);
    mono_ += d;
  }
  FireDue();
}

void FakeClock::SetWall(base::Time wall) {
  std::lock_guard lock(mu_);
  wall_ = wall.StripMonotonic();
}

// Pending timers keep their absolute due readings. One due at 1005 s, after a step back to 10 s,
// needs another 995 s to fire.
void FakeClock::SetMonotonic(nanoseconds monotonic) {
  {
    std::lock_guard lock(mu_);
    mono_ = monotonic;
  }
  FireDue();
}

void FakeClock::AwaitTimers(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return timers_.size() >= n; });
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void FakeClock::FireDue() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      // The front is read anew under the lock each round, because a callback may add or stop
      // timers or move the clock. A timer due exactly at the current reading fires.
      if (timers_.empty() || timers_.begin()->first.first > mono_) return;
      auto entry = timers_.begin()->second;
      timers_.erase(timers_.begin());
      entry->done = true;
      fn = std::move(entry->fn);
    }
    fn();
  }
}

}  // namespace tavmin::testing
