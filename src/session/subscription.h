#pragma once
// The engine's per-connection session subscription as the channel's authority (warning
// confirmations included) and its Update as the status source. The subscription must outlive
// the adapter; the caller subscribes before Serve and closes the subscription after it.

#include "core/engine/subscriptions.h"
#include "session/session.h"

namespace tavmin::session {

class SubscriptionAuthority final : public Authority, public WarningCounter {
 public:
  explicit SubscriptionAuthority(core::SessionSubscription& subscription) : subscription_(subscription) {}

  base::Error LogoutReady(const base::Context& ctx) override { return subscription_.LogoutReady(ctx); }
  base::Error RequestTime(const base::Context& ctx, const wire::SessionRequestTimeMessage& message) override {
    return subscription_.RequestTime(ctx, message);
  }
  base::Result<wire::SessionStatus> Status(const base::Context& ctx) override { return subscription_.Status(ctx); }
  base::Error WarningShown(const base::Context& ctx, const wire::SessionWarningShownMessage& message) override {
    return subscription_.WarningShown(ctx, message);
  }

  StatusSource Source() const {
    return [&subscription = subscription_](const base::Context& ctx) { return subscription.Update(ctx); };
  }

 private:
  core::SessionSubscription& subscription_;
};

}  // namespace tavmin::session
