#pragma once
// Session subscriptions: the decision engine's view for one connected session agent. Besides the
// status, a subscription carries a one-time reminder (10, 5 or 1 minutes left, or the start of the
// grace period), sent to each connected agent once and remembered in the state record after the
// first delivery, and the agent's confirmation that the grace-period warning is on screen.
//
// Update, Close, Ride and a delivery take the engine's decision lock; WarningShown takes only the
// warning lock. Each subscription is used by the one connection that owns it: its task, and the
// engine's task for the push that rides the step, one at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "core/engine/daemon.h"
#include "wire/session.h"

namespace tavmin::core {

// One reminder, shared by the engine and every subscription; compared by identity.
struct sessionReminder {
  int threshold = 0;   // -1 for the start of the grace period, else 1, 5 or 10 minutes
  std::string period;  // the status's warning period; empty when none
  bool delivered = false;  // some agent has been sent it
  bool persisted = false;  // its delivery is recorded in the state record
};

// Marks a reminder as shown once the status carrying it was written to the agent; a commit error
// leaves it unrecorded for the next agent's delivery.
using DeliveredFunc = std::function<base::Error(const base::Context&)>;

class SessionSubscription {
 public:
  ~SessionSubscription() { Close(); }
  SessionSubscription(const SessionSubscription&) = delete;
  SessionSubscription& operator=(const SessionSubscription&) = delete;

  struct Next {
    wire::SessionStatusMessage message;
    std::optional<wire::SessionEndingMessage> ending;
    DeliveredFunc delivered;  // empty when the message carries no reminder
  };
  // The next status message for the agent.
  base::Result<Next> Update(const base::Context& ctx);
  base::Result<wire::SessionStatus> Status(const base::Context& ctx);
  base::Error RequestTime(const base::Context& ctx, const wire::SessionRequestTimeMessage& request);
  base::Error LogoutReady(const base::Context&) { return {}; }
  // Remembers the confirmed period when it is the grace-period warning last sent; never fails.
  base::Error WarningShown(const base::Context& ctx, const wire::SessionWarningShownMessage& message);
  // The connection's push that rides the engine's step (Daemon::PushSessions), or none.
  void Ride(std::function<void()> push);
  // Leaves the engine; also done on destruction. Safe to call more than once.
  void Close();

 private:
  friend class Daemon;
  explicit SessionSubscription(Daemon& daemon) : daemon_(daemon) {}

  base::Error deliver(const DecisionLock& held, const base::Context& ctx,
                      const std::shared_ptr<sessionReminder>& reminder);

  Daemon& daemon_;
  std::shared_ptr<sessionReminder> pending_;  // guarded by the decision lock
  std::shared_ptr<const std::function<void()>> ride_;  // guarded by the decision lock
  std::string shown_period_;                  // guarded by the warning lock
};

}  // namespace tavmin::core
