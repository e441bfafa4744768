#include "core/engine/subscriptions.h"

#include <utility>

namespace tavmin::core {

base::Result<SessionSubscription::Next> SessionSubscription::Update(const base::Context& ctx) {
  DecisionLock held = daemon_.Lock();
  Daemon::Decided decided = daemon_.view(held, ctx, true);
  if (decided.err) return decided.err;
  Next next;
  next.message.payload = std::move(decided.decision.status);
  daemon_.sentWarning(held, next.message.payload);
  if (pending_ && pending_ == daemon_.reminder_ && next.message.payload.state != "unknown") {
    next.message.warning_minutes = pending_->threshold > 0 ? pending_->threshold : 0;
    next.delivered = [daemon = &daemon_, self = this, reminder = pending_](const base::Context& delivery_ctx) {
      DecisionLock delivery_held = daemon->Lock();
      // The connection may have ended before it called back; its subscription is gone then.
      if (!daemon->subscriptions_.contains(self)) return base::Error();
      return self->deliver(delivery_held, delivery_ctx, reminder);
    };
  }
  next.ending = std::move(decided.decision.ending);
  return next;
}

base::Error SessionSubscription::deliver(const DecisionLock&, const base::Context& ctx,
                                         const std::shared_ptr<sessionReminder>& reminder) {
  // A reminder the tick has replaced since is dropped silently.
  if (pending_ != reminder || daemon_.reminder_ != reminder) return {};
  pending_.reset();
  reminder->delivered = true;
  if (reminder->persisted) return {};
  if (base::Error err = daemon_.repository_.Commit(ctx, [&](Capsule& state) -> base::Error {
        state.session.warning = reminder->threshold;
        state.session.warning_period = reminder->period;
        return {};
      })) {
    return err;
  }
  reminder->persisted = true;
  return {};
}

base::Result<wire::SessionStatus> SessionSubscription::Status(const base::Context& ctx) { return daemon_.Status(ctx); }

base::Error SessionSubscription::RequestTime(const base::Context& ctx, const wire::SessionRequestTimeMessage& request) {
  return daemon_.RequestTime(ctx, request);
}

base::Error SessionSubscription::WarningShown(const base::Context&, const wire::SessionWarningShownMessage& message) {
  std::lock_guard warn(daemon_.warn_mu_);
  if (!daemon_.sent_period_.empty() && daemon_.sent_period_ == message.payload.warning_period) {
    shown_period_ = message.payload.warning_period;
  }
  return {};
}

void SessionSubscription::Close() {
  DecisionLock held = daemon_.Lock();
  daemon_.subscriptions_.erase(this);
  pending_.reset();
}

}  // namespace tavmin::core
