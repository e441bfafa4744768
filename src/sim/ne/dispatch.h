#pragma once
// Dispatch queues and timer sources of the extension's platform, on an injectable clock.
//
// Two clocks meet here. Dispatch time, in which timer deadlines are given, is the absolute clock
// (CLOCK_MONOTONIC, sim::AbsoluteNs: it stops while the machine sleeps); the continuous clock that
// providers use to age what they hold is base::Clock::Monotonic (CLOCK_BOOTTIME on the system
// clock). Timers wait through base::Clock::AfterFunc. A test hands in one testing::FakeClock and
// both readings become its monotonic reading, so moving it drives timers and ages alike.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace tavmin::sim::ne {

// Nanoseconds of dispatch time.
using DispatchTime = int64_t;
// A deadline that never comes: a timer scheduled at it stays idle.
inline constexpr DispatchTime kDispatchTimeForever = std::numeric_limits<int64_t>::max();

class Clocks {
 public:
  // The machine's: dispatch time CLOCK_MONOTONIC, the continuous clock and timers the system clock.
  Clocks();
  // One clock for everything (tests): dispatch time and the continuous clock are its monotonic
  // reading, and timers are its timers. clock outlives every user of this.
  explicit Clocks(base::Clock& clock);

  DispatchTime dispatchNow() const;
  base::nanoseconds continuousNow() const { return clock_->Monotonic(); }
  base::Clock& clock() const { return *clock_; }

 private:
  base::Clock* clock_;
  bool machine_;
};

// Where work runs.
class Queue {
 public:
  virtual ~Queue() = default;
  // Runs fn later, never on the caller's stack.
  virtual void async(std::function<void()> fn) = 0;
};

// A serial queue: one thread runs its work in submission order. Destroying it runs what was
// submitted before, then joins the thread; work submitted afterwards is dropped. It must not be
// destroyed from its own work.
class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;
  void async(std::function<void()> fn) override;
  // Runs fn on the queue and waits for it (never from the queue's own work).
  void sync(std::function<void()> fn);
  // True on the queue's own thread.
  bool current() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

enum class QualityOfService { kUserInteractive, kUserInitiated, kDefault, kUtility, kBackground };

// The process's shared queue of a quality of service. On the platform these run work
// concurrently; here each is one thread, which no caller can tell apart as long as work that must
// not overlap takes its own lock.
std::shared_ptr<Queue> GlobalQueue(QualityOfService qos);

// A timer source: created suspended and unscheduled, it calls its handler on its queue at the
// scheduled deadline and then every repeat interval (missed intervals coalesce into one call),
// until cancelled. The handler is tied to an owner and is not called once the owner is gone, so a
// timer never keeps its owner alive. The queue is not kept alive either: a timer whose queue is
// gone calls nothing.
class TimerSource {
 public:
  TimerSource(const Clocks& clocks, std::weak_ptr<Queue> queue);
  ~TimerSource();  // cancels
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  // handler runs only while owner still exists (owner is locked for the call).
  void setEventHandler(std::weak_ptr<const void> owner, std::function<void()> handler);
  // deadline in dispatch time (kDispatchTimeForever: never); repeat 0: once. The leeway is
  // accepted and not used: timers here fire as soon as they can.
  void schedule(DispatchTime deadline, base::nanoseconds repeat, base::nanoseconds leeway);
  void resume();
  void suspend();
  // Stops further handler calls; one the queue has already begun finishes.
  void cancel();
  bool cancelled() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tavmin::sim::ne
