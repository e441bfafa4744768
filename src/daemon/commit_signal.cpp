/*
 * Keeps a counter of commit attempts beside a condition variable, under one mutex, so a waiter
 * compares counts and cannot miss a wakeup.
 */
#include "daemon/commit_signal.h"

namespace tavmin::daemon {

base::Error commitSignal::Commit(const base::Context& ctx, const core::Change& change) {
  base::Error err = repository_.Commit(ctx, change);
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
  return err;
}

commitSignal::Waitable commitSignal::Changed() const {
  std::lock_guard lock(mu_);
  return Waitable(this, generation_);
}

base::Error commitSignal::Waitable::Wait(const base::Context& ctx) const {
  std::unique_lock lock(signal_->mu_);
  if (!signal_->cv_.wait(lock, ctx.StopToken(), [this] { return signal_->generation_ != generation_; })) {
    // The context's error may read ok here, yet an ended wait must not.
    return ctx.Err().ok() ? base::Canceled() : ctx.Err();
  }
  return {};
}

}  // namespace tavmin::daemon
