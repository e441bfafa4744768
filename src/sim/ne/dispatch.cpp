#include "sim/ne/dispatch.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "sim/process.h"

namespace tavmin::sim::ne {

Clocks::Clocks() : clock_(&base::SystemClock()), machine_(true) {}

Clocks::Clocks(base::Clock& clock) : clock_(&clock), machine_(false) {}

DispatchTime Clocks::dispatchNow() const {
  return machine_ ? sim::AbsoluteNs() : static_cast<DispatchTime>(clock_->Monotonic().count());
}

// ---- SerialQueue

struct SerialQueue::State {
  std::string label;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  bool closing = false;
  std::jthread thread;
};

SerialQueue::SerialQueue(std::string label) : s_(std::make_unique<State>()) {
  s_->label = std::move(label);
  State* s = s_.get();
  s_->thread = std::jthread([s] {
    std::unique_lock lock(s->mu);
    for (;;) {
      s->cv.wait(lock, [s] { return s->closing || !s->work.empty(); });
      if (s->work.empty()) return;  // closing and drained
      std::function<void()> fn = std::move(s->work.front());
      s->work.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // what the work captured goes before the next item runs
      lock.lock();
    }
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(s_->mu);
    s_->closing = true;
  }
  s_->cv.notify_all();
  s_->thread.join();
}

const std::string& SerialQueue::label() const { return s_->label; }

void SerialQueue::async(std::function<void()> fn) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->closing) return;
    s_->work.push_back(std::move(fn));
  }
  s_->cv.notify_all();
}

void SerialQueue::sync(std::function<void()> fn) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  async([&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

bool SerialQueue::current() const { return std::this_thread::get_id() == s_->thread.get_id(); }

std::shared_ptr<Queue> GlobalQueue(QualityOfService qos) {
  static std::mutex mu;
  static std::map<QualityOfService, std::shared_ptr<Queue>> queues;
  std::lock_guard lock(mu);
  std::shared_ptr<Queue>& q = queues[qos];
  if (!q) q = std::make_shared<SerialQueue>("global." + std::to_string(static_cast<int>(qos)));
  return q;
}

// ---- TimerSource

// Each arming carries a generation; a firing of an older one (the timer was scheduled again,
// suspended or cancelled meanwhile) does nothing.
struct TimerSource::State : std::enable_shared_from_this<TimerSource::State> {
  Clocks clocks;
  std::weak_ptr<Queue> queue;

  std::mutex mu;
  std::weak_ptr<const void> owner;
  std::function<void()> handler;
  DispatchTime deadline = kDispatchTimeForever;
  int64_t repeat = 0;
  bool scheduled = false;
  bool suspended = true;
  bool cancelled = false;
  uint64_t generation = 0;
  std::unique_ptr<base::Timer> timer;

  State(const Clocks& c, std::weak_ptr<Queue> q) : clocks(c), queue(std::move(q)) {}

  // Stops the current wait and starts one for the deadline, when the timer is live. Called with mu
  // held; the clock's callback only hands work to the queue, so a timer that falls due at once
  // (a fake clock fires it inside AfterFunc) never needs mu.
  void armLocked() {
    ++generation;
    if (timer) timer->Stop();
    timer.reset();
    if (cancelled || suspended || !scheduled || deadline == kDispatchTimeForever) return;
    const DispatchTime now = clocks.dispatchNow();
    const int64_t wait = deadline > now ? deadline - now : 0;
    std::weak_ptr<State> weak = weak_from_this();
    const uint64_t gen = generation;
    timer = clocks.clock().AfterFunc(base::nanoseconds(wait), [weak, gen] {
      std::shared_ptr<State> self = weak.lock();
      if (!self) return;
      std::shared_ptr<Queue> q = self->queue.lock();
      if (q) q->async([self, gen] { self->fire(gen); });
    });
  }

  void fire(uint64_t gen) {
    std::shared_ptr<const void> held_owner;
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      if (gen != generation || cancelled || suspended || !scheduled) return;
      const DispatchTime now = clocks.dispatchNow();
      // The wait may run on another clock than dispatch time (boot time on the machine, which
      // keeps counting through sleep): early by dispatch time, it waits the rest.
      if (now < deadline) {
        armLocked();
        return;
      }
      if (repeat > 0) {
        const int64_t missed = (now - deadline) / repeat;
        deadline += (missed + 1) * repeat;
      } else {
        scheduled = false;
      }
      armLocked();
      held_owner = owner.lock();
      if (!held_owner) return;
      fn = handler;
    }
    if (fn) fn();
  }
};

TimerSource::TimerSource(const Clocks& clocks, std::weak_ptr<Queue> queue)
    : s_(std::make_shared<State>(clocks, std::move(queue))) {}

TimerSource::~TimerSource() { cancel(); }

void TimerSource::setEventHandler(std::weak_ptr<const void> owner, std::function<void()> handler) {
  std::lock_guard lock(s_->mu);
  s_->owner = std::move(owner);
  s_->handler = std::move(handler);
}

void TimerSource::schedule(DispatchTime deadline, base::nanoseconds repeat, base::nanoseconds /*leeway*/) {
  std::lock_guard lock(s_->mu);
  s_->deadline = deadline;
  s_->repeat = repeat.count() > 0 ? repeat.count() : 0;
  s_->scheduled = true;
  s_->armLocked();
}

void TimerSource::resume() {
  std::lock_guard lock(s_->mu);
  if (!s_->suspended) return;
  s_->suspended = false;
  s_->armLocked();
}

void TimerSource::suspend() {
  std::lock_guard lock(s_->mu);
  if (s_->suspended) return;
  s_->suspended = true;
  s_->armLocked();
}

void TimerSource::cancel() {
  std::function<void()> handler;
  {
    std::lock_guard lock(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
    s_->armLocked();
    // What the handler captured goes now, not when the last queued firing is dropped.
    handler = std::move(s_->handler);
    s_->handler = nullptr;
  }
}

bool TimerSource::cancelled() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled;
}

}  // namespace tavmin::sim::ne
