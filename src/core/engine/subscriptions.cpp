/*
 * Hands a connected agent its status messages and records what became of them. Update builds a
 * message and, when the engine's current reminder is still pending here, attaches a callback for
 * the connection to run after writing; that callback retakes the decision lock and stores the
 * delivery through the repository. PushSessions runs the registered pushes from the engine's task,
 * lending them facts that are still young enough.
 */
#include "core/engine/subscriptions.h"

#include <utility>
#include <vector>

namespace tavmin::core {

base::Result<SessionSubscription::Next> SessionSubscription::Update(const base::Context& ctx) {
  DecisionLock held = daemon_.Lock();
  Daemon::Decided decided = daemon_.view(held, ctx, true);
  if (decided.err) return decided.err;
  Next next;
  next.message.payload = std::move(decided.decision.status);
  daemon_.sentWarning(held, next.message.payload);
  // Reminders match by identity, so one the engine has replaced is not sent. With an "unknown"
  // status the reminder stays pending and a later Update can carry it.
  if (pending_ && pending_ == daemon_.reminder_ && next.message.payload.state != "unknown") {
    // A threshold of 5 is sent as 5 minutes; the grace-period value -1 is sent as 0.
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
  // Cleared before the commit, so a failed write does not send this agent the same reminder again;
  // persisted stays false and another agent's delivery retries the record.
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
  // The emptiness check keeps an empty period in the message from matching when no warning was
  // sent.
  if (!daemon_.sent_period_.empty() && daemon_.sent_period_ == message.payload.warning_period) {
    shown_period_ = message.payload.warning_period;
  }
  return {};
}

void SessionSubscription::Ride(std::function<void()> push) {
  DecisionLock held = daemon_.Lock();
  ride_ = push ? std::make_shared<const std::function<void()>>(std::move(push)) : nullptr;
}

void SessionSubscription::Close() {
  DecisionLock held = daemon_.Lock();
  daemon_.subscriptions_.erase(this);
  pending_.reset();
  ride_.reset();
}

void Daemon::PushSessions(const base::Time& now) {
  // Taken under the lock, run outside it: a push asks its subscription's Update, which takes it.
  std::vector<std::shared_ptr<const std::function<void()>>> pushes;
  {
    DecisionLock held = Lock();
    for (SessionSubscription* subscription : subscriptions_) {
      // The copied pointer keeps the function alive if Ride or Close drops it before it runs.
      if (subscription->ride_) pushes.push_back(subscription->ride_);
    }
    // Only this task's pushes take the facts: a connection's own task reads its own.
    if (!pushes.empty() && facts_read_) {
      const nanoseconds age = now.Sub(facts_read_->local_now);
      // A negative age means the local clock moved back since the reading; such facts are dropped
      // too.
      if (age >= nanoseconds{0} && age < kRidingFactsAge) {
        riding_facts_ = std::move(facts_read_);
        riding_task_ = std::this_thread::get_id();
      }
    }
    facts_read_.reset();
  }
  if (pushes.empty()) return;
  for (const auto& push : pushes) (*push)();
  DecisionLock held = Lock();
  // The facts are lent for this round of pushes; the default thread id matches no running thread.
  riding_facts_.reset();
  riding_task_ = std::thread::id();
}

}  // namespace tavmin::core
