#include "base/clock.h"

#include <time.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/signal.h"

namespace tavmin::base {

namespace {

nanoseconds ReadClock(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return nanoseconds(int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec);
}

// One thread runs every timer of the system clock. Entries are shared with their handles, so a
// handle may be dropped, or stopped, from inside its own callback.
class TimerThread {
 public:
  struct Entry {
    std::function<void()> fn;
    bool done = false;  // fired or stopped; guarded by the thread's mutex
  };

  std::shared_ptr<Entry> Add(nanoseconds due, std::function<void()> fn) {
    auto entry = std::make_shared<Entry>();
    entry->fn = std::move(fn);
    bool earliest = false;
    {
      std::lock_guard lock(mu_);
      const auto it = queue_.emplace(due, entry);
      earliest = it == queue_.begin();
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    // The thread sleeps until the earliest entry is due: a later one changes nothing for it, and
    // waking it for each of them costs two context switches per deadline set.
    if (earliest) cv_.notify_all();
    return entry;
  }

  bool Stop(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mu_);
    if (entry->done) return false;
    entry->done = true;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->second == entry) {
        queue_.erase(it);
        break;
      }
    }
    return true;
  }

  ~TimerThread() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [this] { return !queue_.empty(); });
        continue;
      }
      const auto [due, entry] = *queue_.begin();
      const nanoseconds now = ReadClock(CLOCK_BOOTTIME);
      if (due > now) {
        // Sleep on the steady clock for the remaining span, then re-read the continuous clock. A
        // timer added meanwhile that is due sooner ends the sleep.
        const nanoseconds first = due;
        cv_.wait_for(lock, st, first - now, [this, first] { return !queue_.empty() && queue_.begin()->first < first; });
        continue;
      }
      queue_.erase(queue_.begin());
      entry->done = true;
      auto fn = std::move(entry->fn);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<nanoseconds, std::shared_ptr<Entry>> queue_;
  std::jthread thread_;
};

TimerThread& Timers() {
  static TimerThread timers;
  return timers;
}

class SystemTimer final : public Timer {
 public:
  explicit SystemTimer(std::shared_ptr<TimerThread::Entry> entry) : entry_(std::move(entry)) {}
  bool Stop() override { return Timers().Stop(entry_); }

 private:
  std::shared_ptr<TimerThread::Entry> entry_;
};

class RealClock final : public Clock {
 public:
  Time Now() const override {
    const nanoseconds mono = ReadClock(CLOCK_BOOTTIME);
    return Time::UnixNano(ReadClock(CLOCK_REALTIME).count()).WithMonotonic(mono.count());
  }
  nanoseconds Monotonic() const override { return ReadClock(CLOCK_BOOTTIME); }
  std::unique_ptr<Timer> AfterFunc(nanoseconds d, std::function<void()> fn) override {
    return std::make_unique<SystemTimer>(Timers().Add(Monotonic() + d, std::move(fn)));
  }
};

}  // namespace

Error Clock::Sleep(const Context& ctx, nanoseconds d) {
  if (!ctx.Err().ok()) return ctx.Err();
  if (d.count() <= 0) return Error();
  // The machine's clock: the sleeper waits on its own thread for the context's stop, so the timer
  // thread never wakes for a sleep. The continuous clock is read again after each wait, as the
  // timer thread does, so a wait that ends early sleeps on.
  if (dynamic_cast<const RealClock*>(this) != nullptr) {
    const nanoseconds due = Monotonic() + d;
    const std::stop_token stop = ctx.StopToken();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    for (;;) {
      if (stop.stop_requested()) return ctx.Err();
      const nanoseconds now = Monotonic();
      if (now >= due) return Error();
      cv.wait_for(lock, stop, due - now, [] { return false; });
    }
  }
  // Any other clock sees the sleeper as a pending timer, as a fake clock's tests expect.
  auto wake = std::make_shared<Signal>();
  auto timer = AfterFunc(d, [wake] { wake->Notify(); });
  Error err = wake->Wait(ctx);
  timer->Stop();
  return err;
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace tavmin::base
