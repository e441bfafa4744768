#pragma once
// Recovery mode: the engine task's answer to a state record that cannot be opened (unreadable,
// insecure, missing after setup, or a Start over interrupted). There is no engine, yet the login
// the broken setup limited stays limited from outside the state: its native denial is re-applied
// every second, its session agent gets a sign-out countdown of one minute of awake time, the local
// channels answer a fixed "state_unavailable", and the mode waits for a Start over or a repair to
// replace the state, after which the engine task opens it again.
//
// The loop runs on the engine task; the two local channels are served on tasks of their own and
// the session channel's connections on the listener's; all of them are joined before the mode
// returns. The sign-out countdown (recoveryClock) is the only state they share.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "cli/frame.h"
#include "core/engine/capsule.h"
#include "daemon/channels.h"
#include "daemon/engine.h"
#include "daemon/recovery_target.h"
#include "localcontrol/protocol.h"
#include "logfmt/logfmt.h"
#include "session/session.h"
#include "wire/session.h"

namespace tavmin::daemon {

using base::nanoseconds;

// Awake time after which the limited login is locked again, and the warning's deadline.
inline constexpr nanoseconds kRecoveryLockAfter = std::chrono::seconds(60);
// Counted time after a clock gap before a lock may come, so that a jump never locks at once.
inline constexpr nanoseconds kRecoveryGapSettle = std::chrono::seconds(10);
// How long a connected agent may go without confirming the lock warning before it is logged.
inline constexpr nanoseconds kRecoveryUnconfirmedAfter = std::chrono::seconds(15);

// The identifier of the recovery lock warning: the lower-case hexadecimal SHA-256 of
// "tavmin.recovery.lock". An agent confirms the warning by sending it back.
const std::string& recoveryWarningPeriod();

// The session status message of recovery mode: the status of an unknown session and, when a
// target is limited (locks), a blocked session in its grace period whose sign-out deadline lies at
// now plus what is left of the minute of awake time.
wire::SessionStatusMessage recoverySessionStatus(const base::Time& now, nanoseconds awake, bool locks);

// The sign-out countdown of recovery mode. Every operation takes mu_; confirm and disconnect of one
// connection also share a small lock of their own (taken before mu_), so that a confirmation racing
// the disconnect is counted at most once and undone exactly when it was counted.
class recoveryClock {
 public:
  // locks: a recovery target is known; without one the clock never locks.
  explicit recoveryClock(bool locks) : locks_(locks) {}
  recoveryClock(const recoveryClock&) = delete;
  recoveryClock& operator=(const recoveryClock&) = delete;

  struct added {
    bool lock = false;         // a minute of awake time is complete: lock the console
    bool unconfirmed = false;  // the connected agents have not confirmed the warning (once)
  };
  // Counts dt of awake time.
  added add(nanoseconds dt);
  // The clock jumped: the time since the gap starts again.
  void gap();
  // A Start over commits: the countdown starts again.
  void reset();

  // One agent connection: confirm takes the warning period the agent sent back; disconnect ends the
  // connection. Each has an effect at most once; a confirmation after the disconnect has none.
  struct connection {
    std::function<void(std::string_view period)> confirm;
    std::function<void()> disconnect;
  };
  connection session();

  wire::SessionStatusMessage status(const base::Time& now);

 private:
  std::mutex mu_;
  nanoseconds awake_{0};
  nanoseconds after_gap_{0};
  const bool locks_;
  int connected_ = 0;
  int confirmed_ = 0;
  nanoseconds waiting_{0};
  bool reported_ = false;
};

// The session authority of one recovery-mode connection: warnings confirmed through confirm, a
// status without deadline, no requests for time.
class recoveryAuthority final : public session::Authority, public session::WarningCounter {
 public:
  recoveryAuthority(std::function<void(std::string_view period)> confirm, base::Clock& clock)
      : confirm_(std::move(confirm)), clock_(clock) {}

  base::Error WarningShown(const base::Context& ctx, const wire::SessionWarningShownMessage& message) override;
  base::Result<wire::SessionStatus> Status(const base::Context& ctx) override;
  base::Error RequestTime(const base::Context& ctx, const wire::SessionRequestTimeMessage& message) override;
  base::Error LogoutReady(const base::Context& ctx) override;

 private:
  std::function<void(std::string_view period)> confirm_;
  base::Clock& clock_;
};

// The rounds of recovery mode's loop, apart from its waits and channels: each round counts the
// time since the last, steps aside for a Start over, and every enforcement period keeps the
// selection limited under the state lock. Used by one task at a time.
class recoveryLoop {
 public:
  // release: releases the state lock the engine task handed over, or empty when it holds none.
  recoveryLoop(std::string directory, core::Capsule selection, const recoveryHooks& hooks, recoveryClock& countdown,
               base::Clock& clock, const logfmt::Logger& logger, std::function<void()> release);
  recoveryLoop(const recoveryLoop&) = delete;
  recoveryLoop& operator=(const recoveryLoop&) = delete;
  ~recoveryLoop() { releaseLock(); }

  struct next {
    bool replaced = false;      // the state was replaced: open it again
    bool retry_session = false;  // time to try the session channel again, when it is not open
    nanoseconds wait{0};        // until the next round
  };
  // One round; ctx is recovery's own context, handed to the enforcement.
  next round(const base::Context& ctx);
  // Gives the state lock up when this process holds it.
  void releaseLock();

 private:
  const std::string dir_;
  const core::Capsule selection_;
  const recoveryHooks& hooks_;
  recoveryClock& countdown_;
  base::Clock& clock_;
  const logfmt::Logger& logger_;
  std::function<void()> release_;
  const int64_t period_;
  int64_t tick_ = 0;
  bool failed_ = false;
  bool saw_start_over_ = false;
  base::Time previous_;
  nanoseconds previous_mono_;
};

// The answers of recovery mode on the local channels; target: a recovery target is known, which
// "pairing_status" reports.
localcontrol::Handler recoveryHandler(bool target);

// Recovery mode for the invocation's state directory until ctx ends (exit code, not replaced) or a
// Start over or repair replaced the state (0, replaced). unlock releases the state lock the engine
// task holds, or is empty.
std::pair<int, bool> serveCapsuleRecovery(cli::cli& c, const base::Context& ctx, std::function<void()> unlock,
                                          const coreOpeners& openers, const recoveryHooks& hooks, base::Clock& clock);

// Binds recovery mode and the recording of the recovery target into the engine hooks, on
// hooks.clock (the system clock when null).
void bindRecovery(coreHooks& hooks, recoveryHooks recovery);

}  // namespace tavmin::daemon
