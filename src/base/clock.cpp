#include "base/clock.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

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

// One thread runs every timer of the system clock. It blocks on a timer descriptor armed for the
// earliest entry, and whoever changes the earliest entry re-arms it, so the thread wakes only when
// an entry is due: adding a later entry, or stopping one (a context's deadline that its work beat,
// the common case), never wakes it. Entries are shared with their handles, so a handle may be
// dropped, or stopped, from inside its own callback.
class TimerThread {
 public:
  struct Entry {
    std::function<void()> fn;
    bool done = false;  // fired or stopped; guarded by the thread's mutex
  };

  std::shared_ptr<Entry> Add(nanoseconds due, std::function<void()> fn) {
    auto entry = std::make_shared<Entry>();
    entry->fn = std::move(fn);
    std::lock_guard lock(mu_);
    const auto it = queue_.emplace(due, entry);
    if (it == queue_.begin()) armLocked();
    if (!thread_.joinable()) thread_ = std::jthread([this] { Run(); });
    return entry;
  }

  bool Stop(const std::shared_ptr<Entry>& entry) {
    std::lock_guard lock(mu_);
    if (entry->done) return false;
    entry->done = true;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->second == entry) {
        const bool first = it == queue_.begin();
        queue_.erase(it);
        if (first) armLocked();
        break;
      }
    }
    return true;
  }

  ~TimerThread() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stopping_ = true;
        armAtLocked(nanoseconds{1});  // long past: the descriptor is ready at once
      }
      thread_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  // Arms the descriptor for the earliest entry, or disarms it when there is none.
  void armLocked() { armAtLocked(queue_.empty() ? nanoseconds{0} : std::max(queue_.begin()->first, nanoseconds{1})); }

  // An absolute expiry on the continuous clock; zero disarms.
  void armAtLocked(nanoseconds at) {
    if (fd_ < 0) {
      fd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
      if (fd_ < 0) std::abort();  // no descriptor for timers: nothing timed could run
    }
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(at.count() / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(at.count() % 1'000'000'000);
    if (::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) std::abort();
  }

  void Run() {
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      fd = fd_;
    }
    for (;;) {
      uint64_t expirations = 0;
      const ssize_t n = ::read(fd, &expirations, sizeof expirations);
      if (n < 0 && errno != EINTR && errno != EAGAIN) std::abort();
      std::unique_lock lock(mu_);
      if (stopping_) return;
      // Every entry due by now runs; the lock is let go around each call, which may add or stop
      // entries (itself included).
      for (;;) {
        if (queue_.empty() || queue_.begin()->first > ReadClock(CLOCK_BOOTTIME)) break;
        const auto entry = queue_.begin()->second;
        queue_.erase(queue_.begin());
        entry->done = true;
        auto fn = std::move(entry->fn);
        lock.unlock();
        fn();
        lock.lock();
        if (stopping_) return;
      }
      armLocked();
    }
  }

  std::mutex mu_;
  std::multimap<nanoseconds, std::shared_ptr<Entry>> queue_;
  int fd_ = -1;  // the timer descriptor, created with the first entry and kept for the process
  bool stopping_ = false;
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
  if (WaitsOnOwnThread()) {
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

bool Clock::WaitsOnOwnThread() const { return dynamic_cast<const RealClock*>(this) != nullptr; }

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace tavmin::base
