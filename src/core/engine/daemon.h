#pragma once
// The decision engine: once a second it judges the state record against the session facts, and
// it watches what one judgement cannot see by itself: presence that stays unknown, a grace-period
// warning that no connected session confirms, and a screen lock that does not take. Its output is
// a SessionDecision for the runtime, which gives it native effect and locks the screen.
//
// The engine must never leave the session allowed while the rules deny it, and must never deny
// or lock a protected identity (an administrator or system account under the managed login).
//
// Locks. The decision lock (Daemon::Lock) orders decisions against each other and against the
// acceptance of a new desired state; it is the outermost lock of the engine (see holds.h for the
// full order). The warning lock guards only the period last sent to the sessions and the periods
// the sessions confirmed: the tick takes it while holding the decision lock, a session's warning
// acknowledgement takes it alone, so it always comes second. Functions that must run with the
// decision lock held take its guard as their first parameter.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "core/engine/verdict.h"
#include "logfmt/logfmt.h"
#include "wire/scalars.h"
#include "wire/session.h"

namespace tavmin::core {

// The engine's decision for one moment.
struct SessionDecision {
  bool package_recovery = false;
  wire::Counter revision = 0;  // of the desired state; 0 without one
  wire::SessionStatus status;
  std::optional<wire::SessionEndingMessage> ending;  // in the grace period
  std::string verdict;  // kind of the verdict now; empty without one
  std::string reason;
  std::string key;
  Entry entry = Entry::kKeep;
  std::optional<base::Time> denial_until;  // none for an open verdict or none
  bool lock = false;                       // lock the console screen now
  Presence presence = Presence::kDerive;   // the presence the decision was made on
  int reminder_threshold = 0;              // -1 grace, 1, 5, 10 minutes, or 0
};

// The tick measurement against the previous local reading (zero before the first tick). Both
// readings may carry a monotonic part: the wall clock and the monotonic clock must agree within
// 2 s and neither may run backwards or jump beyond 30 s, else the tick is a gap.
Tick TickOf(const base::Time& previous, const base::Time& local);

// How long something required has been missing, in observations of at most Cap each.
// With a positive Window each addition is also remembered for that long, so Recent gives the
// absence within the last Window alone. Not safe for concurrent use.
class AbsenceClock {
 public:
  nanoseconds Cap{0};
  nanoseconds Window{0};

  // The total after recording an observation at now.
  nanoseconds Observe(const base::Time& now, bool applicable, bool missing);
  // Sets the total to zero; the last observation is kept.
  void Reset() { total_ = nanoseconds{0}; }
  nanoseconds Total() const { return total_; }
  // The additions of the last Window before now; zero without a window.
  nanoseconds Recent(const base::Time& now);

 private:
  void prune(const base::Time& now);

  base::Time last_;
  nanoseconds total_{0};
  std::deque<std::pair<base::Time, nanoseconds>> recent_;
};

class SessionSubscription;
struct sessionReminder;

// The guard of the decision lock.
using DecisionLock = std::unique_lock<std::mutex>;

// Queues a session's request for more time, given the status it was judged against and the instant
// of that judgement.
using EnqueueTimeFunc = std::function<base::Error(const base::Context&, const wire::SessionRequestTimeMessage&,
                                                  const wire::SessionStatus&, const base::Time&)>;

// "time requests unavailable": RequestTime before a queue was bound.
const base::Error& ErrTimeRequestsUnavailable();

class Daemon {
 public:
  // repository and facts must outlive the daemon; the daemon must outlive its subscriptions.
  Daemon(Repository& repository, FactSource& facts);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Set before the first use; never changed while the daemon runs.
  std::optional<logfmt::Logger> logger;  // none: nothing is logged
  std::function<void()> wake;            // wakes the sync loop; must never block
  EnqueueTimeFunc enqueue_time;

  // Takes the decision lock.
  DecisionLock Lock() {
    if (detail::InsideChange()) detail::ReentryFault("the decision lock");
    return DecisionLock(mu_);
  }

  struct Decided {
    SessionDecision decision;
    base::Error err;
  };

  // One decision step. A failed fact read or commit gives an empty decision and the error; a
  // failed hold update gives the decision with the error.
  Decided tick(const DecisionLock& held, const base::Context& ctx);
  // The current decision without advancing any clock.
  base::Result<SessionDecision> Decision(const base::Context& ctx);
  // The status for a session app.
  base::Result<wire::SessionStatus> Status(const base::Context& ctx);
  // Queues a session's request for more time and wakes the sync loop.
  base::Error RequestTime(const base::Context& ctx, const wire::SessionRequestTimeMessage& request);
  base::Error LogoutReady(const base::Context&) { return {}; }

  // The judgement of state under facts; with accrue it changes state and the notice counters.
  base::Result<SessionDecision> judgeState(const DecisionLock& held, Capsule& state, const SessionFacts& facts,
                                           const Tick& tick, bool accrue);
  // Repeats a lock that was seen taking effect when the user shows up again under the same
  // verdict; holds back a lock while one is pending or before the retry time.
  void lockOverride(const DecisionLock& held, SessionDecision& decision, const SessionFacts& facts,
                    const base::Time& local) const;
  // A lock for key was submitted without error.
  void lockSubmitted(const DecisionLock& held, const std::string& key);
  // A lock failed: back off 2, 4, 8, then 10 s.
  void lockFailedAt(const DecisionLock& held, const base::Time& local);

  // A new subscription for a connected session agent.
  std::unique_ptr<SessionSubscription> SubscribeSession();
  // Runs, on the caller's task and outside the decision lock, the pushes that ride the step
  // (SessionSubscription::Ride); the runtime calls it after each step, with the time then. The
  // pushes judge the record as it is now, on the facts the engine's last judgement read when they
  // were read less than kRidingFactsAge before now (the step's own): the step has just read them,
  // so the push does not read them again. Older facts, or none since the last push, are read anew.
  void PushSessions(const base::Time& now);
  static constexpr nanoseconds kRidingFactsAge = std::chrono::milliseconds(500);

 private:
  friend class SessionSubscription;

  // What the tick's commit saw of the engine's own holds.
  struct Seen {
    bool presence_hold = false;
    bool lock_hold = false;
    bool notice_hold = false;
    std::string warning_report;
  };

  Decided view(const DecisionLock& held, const base::Context& ctx, bool for_session);
  void updateReminder(const DecisionLock& held, int threshold, const std::string& period, bool due);
  base::Error presenceFault(const DecisionLock& held, const base::Context& ctx, const SessionFacts& facts,
                            const SessionDecision& decision, const Tick& tick, const Seen& seen);
  base::Error warningFault(const DecisionLock& held, const base::Context& ctx, const SessionFacts& facts,
                           const SessionDecision& decision, const Tick& tick, const Seen& seen);
  base::Error verifyLock(const DecisionLock& held, const base::Context& ctx, const SessionFacts& facts,
                         SessionDecision& decision, const Seen& seen);
  void logDecision(const DecisionLock& held, const SessionDecision& decision);
  void reportUnknown(const std::string& reason);
  void sentWarning(const DecisionLock& held, const wire::SessionStatus& status);
  bool warningShown(const DecisionLock& held, const std::string& period);

  Repository& repository_;
  FactSource& facts_;
  std::string unknown_reason_;

  // The facts a judgement reads, or the ones the riding pushes were handed on the engine's task.
  base::Result<SessionFacts> readFacts(const DecisionLock& held, const base::Context& ctx);

  std::mutex mu_;
  // Guarded by mu_.
  base::Time evaluated_at_;
  std::optional<SessionFacts> facts_read_;   // of the last judgement since the last push
  std::optional<SessionFacts> riding_facts_;  // while the riding pushes run on riding_task_
  std::thread::id riding_task_;
  std::shared_ptr<sessionReminder> reminder_;
  std::set<SessionSubscription*> subscriptions_;
  base::Time last_tick_;
  // The instant of the last committed decision and the local reading (with its monotonic part)
  // it was made at: untrusted decisions carry that instant forward on the monotonic clock.
  base::Time decided_policy_;
  base::Time decided_local_;
  base::Time last_protection_until_;
  nanoseconds after_gap_{0};
  bool shown_ = false;
  nanoseconds unknown_for_{0};
  std::string logged_;
  bool lock_pending_ = false;
  std::string pending_key_;
  int pending_seen_ = 0;
  int lock_failed_ = 0;
  base::Time lock_retry_at_;
  std::string locked_key_;
  bool bypassed_ = false;
  std::string warning_period_;
  nanoseconds warning_for_{0};
  bool warning_reported_ = false;
  bool warning_seen_ = false;
  bool warning_present_ = false;

  std::mutex warn_mu_;  // after mu_ when both are held
  std::string sent_period_;  // guarded by warn_mu_
};

// Hold sources of the engine's own watches; all use the code "enforcement_not_applied".
inline constexpr std::string_view kHoldNotApplied = "enforcement_not_applied";
inline constexpr std::string_view kPresenceSource = "core.presence";
inline constexpr std::string_view kLockSource = "core.lock";
inline constexpr std::string_view kNoticeSource = "core.notice";

// Records the unconfirmed grace-period warning period (empty: none) and its hold as of now.
base::Error setWarningReport(const base::Context& ctx, Repository& repository, const std::string& period,
                             const base::Time& now);

}  // namespace tavmin::core
