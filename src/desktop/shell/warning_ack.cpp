/*
 * Hands a warning period on once the banner is on screen and the period is known, whichever comes
 * last. The acknowledgement task writes it and reports a failure back, which lets a later status
 * send it again.
 */
#include "desktop/shell/warning_ack.h"

#include <utility>

namespace tavmin::desktop::shell {

void warningAck::sendTo(ackQueue& queue) {
  send_ = [this, &queue](const std::string& period) {
    // failed locks mu_, so send_ must be called with mu_ released.
    if (!queue.TrySend(period)) failed(period);
  };
}

void warningAck::shown() {
  std::string hand_on;
  {
    std::lock_guard lock(mu_);
    onScreen_ = true;
    if (sent_ || period_.empty()) return;
    // Set before the hand-over, so that a failure during it can clear the flag again.
    sent_ = true;
    hand_on = period_;
  }
  send_(hand_on);
}

void warningAck::hidden() {
  std::lock_guard lock(mu_);
  onScreen_ = false;
  sent_ = false;
}

void warningAck::status(std::string_view period) {
  std::string hand_on;
  {
    std::lock_guard lock(mu_);
    if (period != period_) {
      period_ = std::string(period);
      sent_ = false;
    }
    if (!onScreen_ || sent_ || period_.empty()) return;
    sent_ = true;
    hand_on = period_;
  }
  send_(hand_on);
}

void warningAck::failed(std::string_view period) {
  std::lock_guard lock(mu_);
  // A late failure of an earlier period must not resend the current one.
  if (period == period_) sent_ = false;
}

void warningAck::disconnected() {
  std::lock_guard lock(mu_);
  sent_ = false;
}

base::Error acknowledgementTask(const base::Context& ctx, ackQueue& queue, warningAck& ack,
                                const warningWriter& write) {
  for (;;) {
    base::Result<std::string> period = queue.Receive(ctx);
    if (!period.ok()) return ctx.Done() ? ctx.Err() : period.error();
    if (base::Error err = write(ctx, *period)) ack.failed(*period);
  }
}

}  // namespace tavmin::desktop::shell
