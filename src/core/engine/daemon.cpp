/*
 * Decides whether a session may be entered, must be locked or needs a reminder, and then checks
 * that the decision took effect. A tick reads the facts, measures elapsed time, runs judgeState
 * inside a repository commit and afterwards lets the fault checks open or release holds. Decision,
 * Status and RequestTime go through view, which runs the same judgement on a snapshot without
 * counting time. Private steps share the lock, reminder and warning fields and take a DecisionLock
 * parameter, so callers must hold that lock first. What subscriptions report as shown is guarded
 * separately by warn_mu_.
 */
#include "core/engine/daemon.h"

#include <algorithm>
#include <utility>

#include "core/engine/holds.h"
#include "core/engine/protection.h"
#include "core/engine/status.h"
#include "core/engine/subscriptions.h"

namespace tavmin::core {

using std::chrono::seconds;

namespace {

constexpr nanoseconds kGapLimit = seconds(30);
constexpr nanoseconds kClockDisagreement = seconds(2);
// The most one tick can credit: a 20 s step is no gap, yet counts as 5 s.
constexpr nanoseconds kTickCap = seconds(5);
constexpr nanoseconds kUnknownPresenceLimit = seconds(300);
constexpr nanoseconds kWarningUnconfirmed = seconds(15);
constexpr nanoseconds kLockBackoffCap = seconds(10);
// Counts fresh sightings of a present, unlocked session; stale readings in between neither add to
// the count nor reset it.
constexpr int kLockSightings = 3;

// Falls back to the decision time when the facts carry no local reading.
const base::Time& localOf(const SessionFacts& facts) {
  return facts.local_now.IsZero() ? facts.now : facts.local_now;
}

// The code alone does not identify a hold, because the presence, lock and notice holds share it
// and differ in their source.
bool hasHold(const Capsule& capsule, std::string_view source) {
  return std::any_of(capsule.holds.begin(), capsule.holds.end(), [&](const Hold& hold) {
    return hold.code == kHoldNotApplied && hold.source == source;
  });
}

std::string periodOf(const wire::SessionStatus& status) { return status.warning_period.value_or(""); }

// Empty outside the grace phase, which warningFault takes as no warning to confirm.
std::string gracePeriodOf(const wire::SessionStatus& status) {
  return status.phase == "grace" ? periodOf(status) : std::string();
}

// The reminder level the record remembers for the status's warning period.
int64_t storedWarning(const Capsule& capsule, const wire::SessionStatus& status) {
  // A level stored for another period reads as 0, so a new period starts with no reminder
  // remembered.
  return capsule.session.warning_period == periodOf(status) ? capsule.session.warning : 0;
}

}  // namespace

// Measures the step on both clocks and credits the smaller one, or nothing if they cannot be
// reconciled. Wall 8 s and monotonic 7 s differ by 1 s and give the 5 s cap; wall 8 s and
// monotonic 5 s differ by 3 s and are treated as a gap.
Tick TickOf(const base::Time& previous, const base::Time& local) {
  if (previous.IsZero()) return Tick{nanoseconds{0}, true};
  const nanoseconds wall = local.StripMonotonic().Sub(previous.StripMonotonic());
  // Without a monotonic reading on both instants the wall step stands in for it, so the
  // disagreement test cannot fire.
  nanoseconds mono = wall;
  if (previous.Monotonic() && local.Monotonic()) mono = nanoseconds{*local.Monotonic() - *previous.Monotonic()};
  const nanoseconds apart = wall > mono ? wall - mono : mono - wall;
  if (wall < nanoseconds{0} || mono < nanoseconds{0} || wall > kGapLimit || mono > kGapLimit ||
      apart > kClockDisagreement) {
    return Tick{nanoseconds{0}, true};
  }
  return Tick{std::min({wall, mono, kTickCap}), false};
}

// ---- AbsenceClock

nanoseconds AbsenceClock::Observe(const base::Time& now, bool applicable, bool missing) {
  const base::Time previous = last_;
  // Advances even when the check does not apply, so that stretch is not added by the next
  // applicable observation.
  last_ = now;
  if (!applicable) return total_;
  if (!missing) {
    // Presence resets the running total but leaves recent_ alone, so Recent still counts absences
    // that ended within the window.
    total_ = nanoseconds{0};
    return total_;
  }
  if (previous.IsZero()) return total_;
  // A clock that went back adds nothing, and a long step adds at most Cap. The inner max keeps the
  // upper bound from falling below zero, which std::clamp requires.
  const nanoseconds added = std::clamp(now.Sub(previous), nanoseconds{0}, std::max(Cap, nanoseconds{0}));
  total_ += added;
  if (Window > nanoseconds{0} && added > nanoseconds{0}) {
    // The whole amount is stamped with the end of its step, so it leaves the window in one piece.
    recent_.emplace_back(now, added);
    prune(now);
  }
  return total_;
}

nanoseconds AbsenceClock::Recent(const base::Time& now) {
  if (Window <= nanoseconds{0}) return nanoseconds{0};
  prune(now);
  nanoseconds sum{0};
  for (const auto& [at, added] : recent_) sum += added;
  return sum;
}

// Entries are appended in observation order, so pruning stops at the first one still inside. An
// entry exactly Window old is dropped.
void AbsenceClock::prune(const base::Time& now) {
  while (!recent_.empty() && now.Sub(recent_.front().first) >= Window) recent_.pop_front();
}

// ---- Daemon

const base::Error& ErrTimeRequestsUnavailable() {
  static const base::Error err = base::New("time requests unavailable");
  return err;
}

Daemon::Daemon(Repository& repository, FactSource& facts) : repository_(repository), facts_(facts) {}

Daemon::~Daemon() = default;

// An empty reason stands for a known status, so recovery is logged as a change too.
void Daemon::reportUnknown(const std::string& reason) {
  if (reason == unknown_reason_) return;
  unknown_reason_ = reason;
  if (logger) logger->Info("Session status changed", "session.status_changed", {{"unknown_reason", reason}});
}

Daemon::Decided Daemon::tick(const DecisionLock& held, const base::Context& ctx) {
  // Names the step in progress, so an early return reports the step that failed.
  std::string reason = "facts_failed";
  // Reports on every way out of tick. It is declared after the string it points to and is
  // therefore destroyed while that string still exists.
  struct Report {
    Daemon* daemon;
    std::string* reason;
    ~Report() { daemon->reportUnknown(*reason); }
  } report{this, &reason};

  base::Result<SessionFacts> read = readFacts(held, ctx);
  if (!read.ok()) return {{}, read.error()};
  const SessionFacts& facts = *read;
  const base::Time local = localOf(facts);
  // last_tick_ moves on after a successful commit, so a failed one leaves its time to be measured
  // again by the next tick.
  const Tick measured = TickOf(last_tick_, local);
  reason = "state_commit_failed";

  // judgeState overwrites both fields inside the commit, so they are saved for the failure path.
  const nanoseconds saved_after_gap = after_gap_;
  const bool saved_shown = shown_;
  SessionDecision decision;
  bool due = false;
  std::string unknown;
  Seen seen;
  base::Error err = repository_.Commit(ctx, [&](Capsule& state) -> base::Error {
    base::Result<SessionDecision> judged = judgeState(held, state, facts, measured, true);
    if (!judged.ok()) return judged.error();
    decision = std::move(*judged);
    // With 10 stored and a threshold of 5 the reminder is due. With 5 stored and a threshold of
    // 10, judgeState has already raised the stored level to 10, so it is not.
    due = decision.reminder_threshold != 0 && storedWarning(state, decision.status) != decision.reminder_threshold;
    unknown.clear();
    if (decision.status.state == "unknown") {
      if (!state.desired_state) {
        unknown = "policy_unavailable";
      } else {
        unknown = facts.unknown_reason.empty() ? std::string("identity_unavailable") : facts.unknown_reason;
      }
    }
    seen.presence_hold = hasHold(state, kPresenceSource);
    seen.lock_hold = hasHold(state, kLockSource);
    seen.notice_hold = hasHold(state, kNoticeSource);
    seen.warning_report = state.session.warning_report;
    return {};
  });
  if (err) {
    // Nothing was stored, so the notice counters must not run ahead of the record either.
    after_gap_ = saved_after_gap;
    shown_ = saved_shown;
    return {{}, err};
  }

  last_tick_ = local;
  // Used by the next tick's accrual, which must see the deadline that held during the interval it
  // counts. Clearing it first means a status without a pause leaves no old deadline behind.
  last_protection_until_ = base::Time();
  if (decision.status.protection_off_until) {
    last_protection_until_ =
        localProtectionDeadline(parse(*decision.status.protection_off_until), local, facts.protection_time);
  }
  reason = unknown;
  evaluated_at_ = facts.now;
  if (decision.status.state != "unknown") {
    updateReminder(held, decision.reminder_threshold, periodOf(decision.status), due);
  }

  // The decision is already stored at this point, so a fault is returned together with it.
  if (base::Error fault = presenceFault(held, ctx, facts, decision, measured, seen)) return {decision, fault};
  if (base::Error fault = warningFault(held, ctx, facts, decision, measured, seen); fault && logger) {
    logger->Warn("Could not record an unconfirmed lock warning", "session.warning_report_failed",
                 {logfmt::Err(fault)});
  }
  // Runs before logging because it may still change the lock and entry of the decision.
  if (base::Error fault = verifyLock(held, ctx, facts, decision, seen)) return {decision, fault};
  logDecision(held, decision);
  return {std::move(decision), {}};
}

// With accrue set, state is the record being committed and the notice counters and clock are
// updated. Without it, state is a copy the caller discards, and the daemon's own fields stay as
// they were.
base::Result<SessionDecision> Daemon::judgeState(const DecisionLock&, Capsule& state, const SessionFacts& facts,
                                                 const Tick& tick, bool accrue) {
  protectionWindow(state, facts);

  SessionFacts judged = facts;
  if (!facts.clock_trusted) {
    // Carried on the monotonic clock from this process's last decision, as long as the record
    // still holds that decision's instant; otherwise (a restart) it stands until trusted time.
    nanoseconds elapsed{0};
    if (!decided_local_.IsZero() && decided_policy_.Equal(state.session.policy_time) &&
        decided_local_.Monotonic() && facts.local_now.Monotonic()) {
      elapsed = nanoseconds{*facts.local_now.Monotonic() - *decided_local_.Monotonic()};
    }
    std::optional<calendar::Zone> zone;
    // A missing policy or a timezone that fails to load is not an error here; the decision time is
    // then worked out without a zone.
    if (state.desired_state) {
      if (base::Result<calendar::Zone> loaded = calendar::Location(state.desired_state->timezone); loaded.ok()) {
        zone = *loaded;
      }
    }
    judged.now = untrustedDecisionTime(state.session, facts.now, elapsed, zone ? &*zone : nullptr);
    judged.connected = false;
  }
  base::Result<SessionInput> built = sessionInput(state, judged);
  if (!built.ok()) return built.error();
  SessionInput& input = *built;

  Presence presence = facts.presence;
  // Doubt about the identity or the package outweighs the presence reading, so no later step acts
  // on it.
  if (facts.identity_invalid || facts.identity_protected || facts.package_recovery) presence = Presence::kUnknown;
  const bool fresh = facts.Fresh();

  // Must come before the ledger is built, so that the verdict includes the time just counted.
  if (accrue) Accrue(state, input, presence, tick, last_protection_until_, facts.local_now);

  const Ledger ledger = input.ledger(state.session, state.recovery_code == "agent_state_regression");
  const Verdict now = Judge(ledger);
  const Verdict soon = Soon(ledger);

  Notice notice = state.session.notice;
  // These two counters live in the daemon, not the record. They are lent to the notice for Act,
  // taken back when accruing, and written to the record as zero and false.
  notice.since_gap = after_gap_;
  notice.shown = shown_;
  Action action;
  // With neither a known state nor a policy there is nothing to enforce, and the default action
  // stands.
  if (!(input.state == "unknown" && !state.desired_state)) action = Act(notice, now, soon, presence, fresh, tick);
  // Placed after Act so that it overrides whatever was chosen there.
  if (facts.identity_protected) action.entry = Entry::kKeep, action.lock = false;

  if (accrue) {
    after_gap_ = notice.since_gap;
    shown_ = notice.shown;
    state.session.notice = Notice{notice.key, notice.present, nanoseconds{0}, false};
  }

  // Changed after judging, so the verdict still rests on the real state while the rendered status
  // says unknown.
  if (facts.identity_invalid) input.state = "unknown";
  RenderedStatus rendered = renderStatus(std::move(input), ledger, soon, notice);

  SessionDecision decision;
  decision.package_recovery = facts.package_recovery;
  decision.revision = state.desired_state ? state.desired_state->revision : 0;
  decision.status = std::move(rendered.status);
  decision.ending = std::move(rendered.ending);
  decision.verdict = now.kind;
  decision.reason = now.reason;
  decision.key = now.key;
  decision.entry = action.entry;
  decision.denial_until = now.until;
  decision.lock = action.lock;
  decision.presence = presence;
  decision.reminder_threshold = rendered.threshold;

  if (accrue && decision.status.state != "unknown") {
    SessionClock& clock = state.session;
    clock.policy_time = judged.now;
    // Pairs the stored decision time with this process's local reading. If the commit fails, the
    // record keeps its older time and the equality test above stops elapsed time being carried
    // from this pair.
    decided_policy_ = judged.now;
    decided_local_ = facts.local_now;
    if (!facts.clock_trusted) clock.untrusted_decision = true;
    const std::string period = periodOf(decision.status);
    if (period != clock.warning_period) {
      clock.warning = 0;
      clock.warning_period = period;
    }
    // A level is cleared at zero or raised when more time becomes available. A fall is not written
    // here, which is what makes tick see it as due.
    if (rendered.threshold == 0) {
      clock.warning = 0;
    } else if (clock.warning != 0 && rendered.threshold > clock.warning) {
      clock.warning = rendered.threshold;
    }
  }
  return decision;
}

base::Result<SessionFacts> Daemon::readFacts(const DecisionLock&, const base::Context& ctx) {
  // Facts supplied for a running task apply to that task's thread; calls from another thread read
  // their own.
  if (riding_facts_ && riding_task_ == std::this_thread::get_id()) return *riding_facts_;
  base::Result<SessionFacts> read = facts_.SessionFacts(ctx);
  if (read.ok()) facts_read_ = *read;
  return read;
}

// Judges a snapshot with an empty tick, so asking for a status uses up no session time. It still
// refreshes evaluated_at_ and may replace the current reminder.
Daemon::Decided Daemon::view(const DecisionLock& held, const base::Context& ctx, bool for_session) {
  base::Result<SessionFacts> read = readFacts(held, ctx);
  if (!read.ok()) return {{}, read.error()};
  const SessionFacts& facts = *read;
  Capsule snapshot = repository_.Snapshot();
  base::Result<SessionDecision> judged = judgeState(held, snapshot, facts, Tick{}, false);
  if (!judged.ok()) return {{}, judged.error()};
  SessionDecision decision = std::move(*judged);
  evaluated_at_ = facts.now;
  // Applies the lock state left by the last tick without advancing its counters.
  lockOverride(held, decision, facts, localOf(facts));

  wire::SessionStatus& status = decision.status;
  if (for_session && status.protection_off_until && !protectionOffApplied(snapshot)) {
    // A pause the native side has not taken up must not be shown as in force.
    status.protection_off_until.reset();
    // Also keeps this status out of the reminder update below.
    status.state = "unknown";
    status.ask = wire::StatusAsk{};
    status.ask.allowed = false;
    status.ask.reason_code = "unknown";
    status.health = wire::Health{};
    status.health.health = "unknown";
    status.health.stale = true;
  }
  if (status.state != "unknown") {
    const bool due = decision.reminder_threshold != 0 && storedWarning(snapshot, status) != decision.reminder_threshold;
    updateReminder(held, decision.reminder_threshold, periodOf(status), due);
  }
  return {std::move(decision), {}};
}

base::Result<SessionDecision> Daemon::Decision(const base::Context& ctx) {
  DecisionLock held = Lock();
  Decided decided = view(held, ctx, false);
  if (decided.err) return decided.err;
  return std::move(decided.decision);
}

base::Result<wire::SessionStatus> Daemon::Status(const base::Context& ctx) {
  DecisionLock held = Lock();
  Decided decided = view(held, ctx, true);
  if (decided.err) return decided.err;
  return std::move(decided.decision.status);
}

// The lock is held from judging to queuing, so the status and evaluated_at_ passed on belong to
// the same evaluation. The wake follows a successful enqueue.
base::Error Daemon::RequestTime(const base::Context& ctx, const wire::SessionRequestTimeMessage& request) {
  DecisionLock held = Lock();
  Decided decided = view(held, ctx, true);
  if (decided.err) return decided.err;
  if (!enqueue_time) return ErrTimeRequestsUnavailable();
  if (base::Error err = enqueue_time(ctx, request, decided.decision.status, evaluated_at_)) return err;
  if (wake) wake();
  return {};
}

void Daemon::updateReminder(const DecisionLock&, int threshold, const std::string& period, bool due) {
  // The same threshold and period keep the existing object, and with it the delivered flag, so a
  // repeated tick does not announce the reminder again.
  if (reminder_ && reminder_->threshold == threshold && reminder_->period == period) return;
  reminder_.reset();
  if (!due) return;
  reminder_ = std::make_shared<sessionReminder>();
  reminder_->threshold = threshold;
  reminder_->period = period;
  for (SessionSubscription* subscription : subscriptions_) subscription->pending_ = reminder_;
}

// Opens a hold when presence stays unknown while limits matter. With 5 s ticks the total reaches
// 300 s at the 60th and the hold opens at the 61st, since the limit must be exceeded. A known
// presence, or nothing to watch, resets the total and releases the hold.
base::Error Daemon::presenceFault(const DecisionLock&, const base::Context& ctx, const SessionFacts& facts,
                                  const SessionDecision& decision, const Tick& tick, const Seen& seen) {
  const bool known =
      (decision.presence == Presence::kPresent || decision.presence == Presence::kAbsent) && facts.Fresh();
  const bool watched =
      !decision.verdict.empty() || decision.status.state == "limited" || decision.status.state == "offline";
  if (!known && watched) {
    unknown_for_ += tick.dt;
    if (unknown_for_ <= kUnknownPresenceLimit || seen.presence_hold) return {};
    return OpenHold(ctx, repository_, kHoldNotApplied, kPresenceSource, facts.now);
  }
  unknown_for_ = nanoseconds{0};
  if (!seen.presence_hold) return {};
  return ReleaseHold(ctx, repository_, kHoldNotApplied, kPresenceSource);
}

base::Error Daemon::warningFault(const DecisionLock& held, const base::Context& ctx, const SessionFacts& facts,
                                 const SessionDecision& decision, const Tick& tick, const Seen& seen) {
  const std::string period = gracePeriodOf(decision.status);
  // The first call after a start adopts a report already in the record, so the same grace period
  // is not timed from zero again.
  if (!warning_seen_) {
    warning_seen_ = true;
    warning_period_ = period;
    warning_reported_ = seen.notice_hold && !period.empty() && seen.warning_report == period;
  }
  if (period != warning_period_) {
    {
      // The block releases warn_mu_ before sentWarning, which locks it too.
      std::lock_guard warn(warn_mu_);
      for (SessionSubscription* subscription : subscriptions_) {
        if (subscription->shown_period_ == warning_period_) subscription->shown_period_.clear();
      }
    }
    warning_period_ = period;
    warning_for_ = nanoseconds{0};
    warning_reported_ = false;
  }
  sentWarning(held, decision.status);

  const bool present_now = decision.presence == Presence::kPresent && facts.Fresh();
  // An interval counts when the user was present at both ends. At 5 s per tick, the third counted
  // interval reaches the 15 s limit.
  const bool counts = present_now && warning_present_;
  warning_present_ = present_now;
  if (!period.empty() && !warning_reported_) {
    // With nobody subscribed, or once a subscription has shown the period, the timer stays at
    // zero. A report already made stands until the period changes.
    if (subscriptions_.empty() || warningShown(held, period)) {
      warning_for_ = nanoseconds{0};
    } else if (counts) {
      warning_for_ += tick.dt;
      if (warning_for_ >= kWarningUnconfirmed) warning_reported_ = true;
    }
  }

  const std::string wanted = warning_reported_ ? period : std::string();
  // Skips the commit when the record already holds the wanted hold and period.
  if (warning_reported_ == seen.notice_hold && seen.warning_report == wanted) return {};
  if (base::Error err = setWarningReport(ctx, repository_, wanted, facts.now)) return err;
  if (wake) wake();
  return {};
}

base::Error setWarningReport(const base::Context& ctx, Repository& repository, const std::string& period,
                             const base::Time& now) {
  return CommitReport(repository, ctx, [&](Capsule& state) -> base::Error {
    // Removing before adding keeps a single notice hold, and an empty period clears the hold and
    // the report in one commit.
    std::erase_if(state.holds,
                  [](const Hold& hold) { return hold.code == kHoldNotApplied && hold.source == kNoticeSource; });
    if (!period.empty()) {
      state.holds.push_back(Hold{std::string(kHoldNotApplied), std::string(kNoticeSource), now.UTC()});
    }
    state.session.warning_report = period;
    return {};
  });
}

// Follows a submitted lock until it is confirmed, fails or loses its purpose. Confirmation moves
// the key to locked_key_, and a user found present under that key later counts as a bypass.
base::Error Daemon::verifyLock(const DecisionLock& held, const base::Context& ctx, const SessionFacts& facts,
                               SessionDecision& decision, const Seen& seen) {
  const base::Time local = localOf(facts);
  const bool present = decision.presence == Presence::kPresent;
  const bool absent = decision.presence == Presence::kAbsent;
  const bool fresh = facts.Fresh() && (present || absent);
  const bool verdict = !decision.verdict.empty();

  if (!verdict || decision.key != locked_key_) {
    locked_key_.clear();
    bypassed_ = false;
  }
  // The pending lock belonged to another verdict, so it is dropped without counting as a failure.
  if (lock_pending_ && pending_key_ != decision.key) {
    lock_pending_ = false;
  } else if (lock_pending_) {
    if (fresh && facts.locked) {
      lock_pending_ = false;
      lock_failed_ = 0;
      lock_retry_at_ = base::Time();
      locked_key_ = pending_key_;
    } else if (fresh && absent) {
      // An absent user leaves nothing to lock, so this is neither a success nor a failure.
      lock_pending_ = false;
    } else if (fresh && present) {
      // Three sightings of the user still present and unlocked make one failed attempt, which
      // gives the lock time to take effect.
      if (++pending_seen_ >= kLockSightings) {
        lock_pending_ = false;
        lockFailedAt(held, local);
      }
    }
  } else if (!locked_key_.empty() && fresh && present) {
    bypassed_ = true;
  }
  if (!verdict) {
    lock_failed_ = 0;
    lock_retry_at_ = base::Time();
    lock_pending_ = false;
  }

  // Needs the key, pending and back-off fields as updated above.
  lockOverride(held, decision, facts, local);
  // A single failed attempt is tolerated; the second opens the hold, while a bypass opens it at
  // once.
  const bool want = lock_failed_ >= 2 || bypassed_;
  if (want == seen.lock_hold) return {};
  return SetHold(ctx, repository_, kHoldNotApplied, kLockSource, want, facts.now);
}

// The later tests win: a confirmed key asks for the lock again, but a pending lock or a running
// back-off withdraws it. Entry stays denied in either case.
void Daemon::lockOverride(const DecisionLock&, SessionDecision& decision, const SessionFacts& facts,
                          const base::Time& local) const {
  // A protected identity carries an unknown presence, so it never passes this test; the explicit
  // check keeps it that way whatever the presence rules become.
  if (!locked_key_.empty() && locked_key_ == decision.key && !lock_pending_ && facts.Fresh() &&
      decision.presence == Presence::kPresent && !facts.identity_protected) {
    decision.lock = true;
    decision.entry = Entry::kDeny;
  }
  if (lock_pending_) decision.lock = false;
  // The back-off is an interval of this process: Sub judges it on the monotonic readings both
  // instants carry, so a wall clock set back cannot hold off every lock until it catches up.
  if (!lock_retry_at_.IsZero() && local.Sub(lock_retry_at_) < nanoseconds{0}) decision.lock = false;
}

// Restarts the sightings but keeps lock_failed_, so failures add up across attempts.
void Daemon::lockSubmitted(const DecisionLock&, const std::string& key) {
  lock_pending_ = true;
  pending_key_ = key;
  pending_seen_ = 0;
}

void Daemon::lockFailedAt(const DecisionLock&, const base::Time& local) {
  ++lock_failed_;
  // Successive failures wait 2, 4 and 8 s; from the fourth on the shift gives 16 s, cut to 10 s.
  // Limiting the exponent keeps the shift in range however many failures pile up.
  const nanoseconds backoff = std::min<nanoseconds>(seconds(int64_t{1} << std::min(lock_failed_, 4)), kLockBackoffCap);
  lock_retry_at_ = local.Add(backoff);
}

// Logs when the action or reason changes. A quiet spell is remembered as empty text, so the same
// action is logged again after it.
void Daemon::logDecision(const DecisionLock&, const SessionDecision& decision) {
  std::string action;
  if (decision.lock) {
    action = "lock";
  } else if (lock_pending_ && decision.entry == Entry::kDeny) {
    action = "lock_pending";
  } else if (decision.entry == Entry::kDeny) {
    action = "deny_entry";
  } else if (decision.entry == Entry::kKeep && !decision.verdict.empty()) {
    action = "hold";
  }
  std::string text = action.empty() ? std::string() : action + "/" + decision.reason;
  if (text == logged_) return;
  logged_ = std::move(text);
  if (action.empty() || !logger) return;
  logger->Info("Session enforcement decided", "session.enforcement",
               {{"action", action},
                {"reason", decision.reason},
                {"verdict", decision.verdict},
                {"presence", std::string(PresenceText(decision.presence))}});
}

void Daemon::sentWarning(const DecisionLock&, const wire::SessionStatus& status) {
  std::string period = gracePeriodOf(status);
  std::lock_guard warn(warn_mu_);
  sent_period_ = std::move(period);
}

// One subscription that has shown the period is enough.
bool Daemon::warningShown(const DecisionLock&, const std::string& period) {
  std::lock_guard warn(warn_mu_);
  return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                     [&](const SessionSubscription* subscription) { return subscription->shown_period_ == period; });
}

std::unique_ptr<SessionSubscription> Daemon::SubscribeSession() {
  std::unique_ptr<SessionSubscription> subscription(new SessionSubscription(*this));
  DecisionLock held = Lock();
  // A late subscriber still gets a reminder nobody has received. Doing this and the registration
  // under one lock leaves no moment for a new reminder to slip between them.
  if (reminder_ && !reminder_->delivered) subscription->pending_ = reminder_;
  // The set keeps a plain pointer; the caller owns the subscription.
  subscriptions_.insert(subscription.get());
  return subscription;
}

}  // namespace tavmin::core
