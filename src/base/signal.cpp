/*
 * Hands one flag between threads under mu_: Notify sets it and a receiver clears it, so several
 * notifies before a receive count as one.
 */
#include "base/signal.h"

namespace tavmin::base {

void Signal::Notify() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Signal::TryReceive() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

Error Signal::Wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Yields the predicate's value, so a wake already queued is taken even when ctx has ended.
  if (!cv_.wait(lock, ctx.StopToken(), [this] { return pending_; })) {
    return ctx.Err().ok() ? Canceled() : ctx.Err();
  }
  pending_ = false;
  return Error();
}

}  // namespace tavmin::base
