#include "sessionend/sessionend.h"

#include <atomic>
#include <memory>

#include "base/signal.h"

namespace tavmin::sessionend {

namespace detail {

namespace {

constexpr nanoseconds kRecheck = std::chrono::seconds(1);

enum class Wake { kContext, kTimer, kChange };

// One wait for the first of: ctx ending, the timer, a change notification. The timer is armed for
// this wait alone; a timer left over from an earlier wait cannot wake a later one.
Wake WaitOnce(const base::Context& ctx, const ChangeWait& next_change, bool& closed, nanoseconds d,
              base::Clock& clock) {
  auto [wait_ctx, cancel] = base::WithCancel(ctx);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto cancel_wait = std::make_shared<base::CancelFunc>(std::move(cancel));
  auto timer = clock.AfterFunc(d, [fired, cancel_wait] {
    fired->store(true);
    (*cancel_wait)();
  });
  base::Error err;
  if (closed) {
    // A closed queue stays silent; only the timer or the context can end this wait.
    base::Signal never;
    err = never.Wait(wait_ctx);
  } else {
    err = next_change(wait_ctx);
    if (err.ok()) {
      timer->Stop();
      return Wake::kChange;
    }
    if (base::Is(err, base::ErrClosed())) {
      closed = true;
      err = base::Signal().Wait(wait_ctx);
    }
  }
  timer->Stop();
  if (!ctx.Err().ok()) return Wake::kContext;
  if (fired->load()) return Wake::kTimer;
  return Wake::kContext;
}

}  // namespace

base::Error Await(const base::Context& ctx, const ChangeWait& next_change, const EndedCheck& ended,
                  nanoseconds settle, base::Clock& clock) {
  const bool settling = settle.count() > 0;
  const nanoseconds recheck = settling ? settle : kRecheck;
  bool candidate = false;
  bool from_timer = false;
  bool closed = false;
  for (;;) {
    auto now_ended = ended();
    if (!now_ended.ok()) return now_ended.error();
    nanoseconds wait = recheck;
    if (!*now_ended) {
      candidate = false;
    } else if (!settling) {
      return {};
    } else if (from_timer && candidate) {
      // Ended at two checks a full settle period apart with no change between them.
      return {};
    } else {
      wait = settle;
      candidate = true;
    }

    switch (WaitOnce(ctx, next_change, closed, wait, clock)) {
      case Wake::kContext:
        if (!settling) {
          // The session may have ended right as the time ran out; that still counts.
          auto last = ended();
          if (!last.ok()) return last.error();
          if (*last) return {};
        }
        return ctx.Err().ok() ? base::Canceled() : ctx.Err();
      case Wake::kTimer:
        from_timer = true;
        break;
      case Wake::kChange:
        from_timer = false;
        candidate = false;
        break;
    }
  }
}

}  // namespace detail

}  // namespace tavmin::sessionend
