/*
 * Carries one exchange with the controller from the state check to the trusted clock and turns its
 * outcome into committed state or a log line. SyncOnce wraps syncOnce, which builds the request
 * with Produce, journals it before posting and hands the answer to Accept; refusals go through
 * recordRejection, and a fresh envelope's server time ends in observeSyncClock. Facts that must
 * survive a restart live in the Capsule and change through Repository commits. The connection
 * flag, the start of an outage, the remembered failure texts and the clock refusal flag live in
 * the Runtime and are changed here under mu_.
 */
#include "core/sync/sync.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/engine/detections.h"
#include "core/engine/holds.h"
#include "core/engine/metering.h"
#include "core/engine/native_plan.h"
#include "core/engine/protection.h"
#include "core/engine/status.h"
#include "core/sync/accept.h"
#include "core/sync/journal.h"
#include "core/sync/rotation.h"
#include "core/sync/runtime.h"
#include "wire/codec.h"
#include "wire/sync_response.h"

namespace tavmin::core {

namespace {

using std::chrono::seconds;

// How long transient refusals are forgotten before one is stored as sync_rejection. The comparison
// is strict: at 299.999 s a refusal is still dropped, at exactly 300 s it is committed.
constexpr nanoseconds kTransientTolerance = seconds(300);
// The largest gap between server time and local wall time that is not treated as a changed clock.
// Exactly 300 s passes; 301 s records a detection.
constexpr nanoseconds kClockDriftAllowance = seconds(300);

// The table is both an order and a filter: conditionsByPriority walks it, so a new condition code
// must be entered here, and the array size raised, before it can be reported.
constexpr std::array<std::string_view, 9> kConditionPriority = {
    "protected_bypass", "cannot_protect",  "application_removed",     "protection_off", "desktop_helper_off",
    "extra_admin",      "enforcement_not_applied", "sign_out_needed", "website_approval_needed",
};

// One rule with a mode other than "always_allowed", in either list, is enough. Two empty lists
// need no enforcement, since any_of over nothing is false.
bool needsApplications(const wire::DesiredState& policy) {
  auto restricting = [](const std::vector<wire::AppRule>& rules) {
    return std::any_of(rules.begin(), rules.end(), [](const wire::AppRule& r) { return r.mode != "always_allowed"; });
  };
  return restricting(policy.application_rules.member) || restricting(policy.application_rules.account);
}

}  // namespace

// This and the two below return a function-local static, built on the first call, so callers share
// one error object and do not depend on the initialisation order of other statics.
const base::Error& ErrReplacementPairingStillRequired() {
  static const base::Error err = base::New("replacement pairing still required");
  return err;
}

const base::Error& ErrNoAmbiguousSync() {
  static const base::Error err = base::New("no ambiguous sync");
  return err;
}

const base::Error& ErrPendingSequenceMismatch() {
  static const base::Error err = base::New("pending sync does not match journal sequence");
  return err;
}

// Wider than credentialRetired: under "agent_state_regression" and "native_release_unverified"
// syncOnce stops with ErrAgentRecoveryRequired before opening a transport.
bool RequiresReplacementPairing(std::string_view code) {
  return code == "enrollment_revoked" || code == "agent_state_regression" ||
         code == "controller_recovery_required" || code == "native_release_unverified";
}

// Both syncOnce and Produce branch on this test. They must agree, because the reduced request that
// Produce returns belongs to the control sync that syncOnce sends while waiting.
bool credentialRetired(std::string_view code) {
  return code == "enrollment_revoked" || code == "controller_recovery_required";
}

wire::SyncRequest newSyncRequest(const Capsule& state, const base::Time& now, const std::string& boot,
                                 int64_t continuous) {
  wire::SyncRequest r;
  r.sent_at = instant(now);
  wire::AgentStatus& status = r.status;
  // Local time for the moment; Produce replaces it with the latest trusted bound when the clock
  // has one, so observed_at and sent_at may differ in the posted request.
  status.observed_at = r.sent_at;
  status.clock.status = "uncertain";
  status.clock.boot_id = boot;
  status.clock.continuous_ms = continuous;
  status.account.account_id = state.enrollment.account_id;
  status.account.identity_revision = state.enrollment.identity_revision;
  status.account.in_use = false;
  status.enforcement.status = "unverified";
  status.applications.health = "unknown";
  status.applications.enforcement = "unavailable";
  status.websites.health = "unknown";
  status.websites.enforcement = "unavailable";
  return r;
}

// Recovery is tested first and outranks every degraded cause. The function reads the finished
// status, so it has to run after the clock, enforcement, pause and recovery fields are set.
std::string statusHealth(const Capsule& state, const wire::AgentStatus& status, const base::Time& now) {
  if (!state.recovery_code.empty() || status.health == "recovery") return "recovery";
  if (!state.desired_state || status.protection_off_until || status.clock.status != "trusted" ||
      status.enforcement.status != "verified" || status.recovery_code) {
    return "degraded";
  }
  // Enforcement counts against health only where the policy in effect asks for it. Without such a
  // policy both checks are skipped and the result is "healthy".
  const Shared<wire::DesiredState> policy = EffectivePolicy(state, now);
  if (policy) {
    if (needsApplications(*policy) && status.applications.enforcement != "active") return "degraded";
    const bool websites = !policy->website_blocks.empty() || !policy->website_categories.empty();
    // A website code degrades health even while enforcement is "active".
    if (websites && (status.websites.enforcement != "active" || status.websites.code)) return "degraded";
  }
  return "healthy";
}

// Walking the priority table instead of the input orders, filters and removes duplicates in one
// pass: extra_admin, cannot_protect, extra_admin, made_up becomes cannot_protect, extra_admin.
std::vector<wire::ConditionCode> conditionsByPriority(const std::vector<wire::ConditionCode>& conditions) {
  std::vector<wire::ConditionCode> ordered;
  for (std::string_view code : kConditionPriority) {
    if (std::find(conditions.begin(), conditions.end(), code) != conditions.end()) ordered.emplace_back(code);
  }
  return ordered;
}

// An error that is no HTTPFailure, such as a broken connection, also counts as retiring. A plain
// refusal like "rotation_refused" does not, and the cycle goes on with the old credential.
bool retiring(const base::Error& err) {
  const HTTPFailure* failure = base::As<HTTPFailure>(err);
  return failure == nullptr || failure->enrollmentRemoved() || failure->requiresReplacementPairing() ||
         failure->Code == "agent_state_regression";
}

std::string serverTimeText(std::string_view text) {
  base::Result<base::Time> parsed = base::Time::Parse(text);
  if (!parsed.ok()) return {};
  const base::Time t = parsed->UTC();
  // Formatting from whole seconds gives a text without a fraction, to which the milliseconds are
  // added. "10:00:00.9999+01:00" becomes 09:00:00 in UTC, then 999'900'000 / 1'000'000 = 999 gives
  // "09:00:00.999Z".
  std::string out = base::Time::Unix(t.UnixSeconds()).UTC().Format();
  out.pop_back();  // the "Z" of a whole second
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", t.Nanosecond() / 1'000'000);
  return out + frac;
}

base::Error reconcileReplay(Capsule& state) {
  if (!state.pending) return ErrNoAmbiguousSync();
  // On either error the capsule is left as it was. The envelope may move only while it carries the
  // latest sequence number.
  if (state.pending->sequence != state.request_sequence) return ErrPendingSequenceMismatch();
  if (!state.pending->control_only) state.replaying = state.pending;
  state.pending = std::nullopt;
  return {};
}

base::Error ReconcileReplay(const base::Context& ctx, Repository& repo) {
  return repo.Commit(ctx, [](Capsule& s) { return reconcileReplay(s); });
}

// ---- The runtime's part of the cycle.

base::Result<wire::SyncRequest> Runtime::Produce(const base::Context& ctx) {
  // Holding one snapshot for the whole build keeps the fields taken from state consistent with
  // each other.
  const std::shared_ptr<const Capsule> current = Repository.Current();
  const Capsule& state = *current;
  const base::Time now = Now();
  // Whole milliseconds since the runtime started, with a negative difference clamped to 0.
  const int64_t continuous =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now.Sub(started_)).count());
  wire::SyncRequest request = newSyncRequest(state, now, boot_, continuous);
  wire::AgentStatus& status = request.status;
  // Returns before any platform call, so the request has no capabilities or inventory and its
  // clock stays "uncertain". NativeVerificationCode gets the zero time because no trusted time has
  // been read.
  if (credentialRetired(state.recovery_code)) {
    status.health = "recovery";
    status.enforcement.code = NativeVerificationCode(state, base::Time());
    return request;
  }

  base::Result<wire::Inventory> inventory = Platform.Inventory(ctx, state);
  base::Error inventory_err;
  // An unchanged inventory is no failure; the request just omits it. Any other error is held back
  // until UpdateStatus has run, because a platform that reports recovery must still be heard. A
  // capabilities error ends the build at once.
  if (!inventory.ok() && !base::Is(inventory.error(), ErrInventoryUnchanged())) inventory_err = inventory.error();
  base::Result<wire::Capabilities> capabilities = Platform.Capabilities(ctx);
  if (!capabilities.ok()) return capabilities.error();
  request.capabilities = std::move(capabilities).value();
  if (inventory.ok()) request.inventory = std::move(inventory).value();

  if (state.desired_state && state.assignment_transition && state.assignment_quiesced &&
      (!state.usage_batches || state.usage_batches->empty())) {
    // Missing grants count as closed, but a grant without an entry in lease_closed counts as open.
    // The count test comes first so that at() is not reached for a missing id.
    const bool all_closed =
        !state.lease_grants || std::all_of(state.lease_grants->begin(), state.lease_grants->end(), [&](const wire::Credit& c) {
          return state.lease_closed && state.lease_closed->count(c.id) != 0 && state.lease_closed->at(c.id);
        });
    if (all_closed) request.assignment_ready = state.assignment_transition->id;
  }

  // Stays the zero time when the clock has no bounds, and NativeVerificationCode below receives it
  // like that.
  base::Time trusted_now;
  if (base::Result<clock::Bounds> bounds = Clock.Bounds(now); bounds.ok()) {
    status.clock.status = "trusted";
    status.observed_at = instant(bounds->Latest);
    status.clock.trusted_lower_at = instant(bounds->Earliest);
    status.clock.trusted_upper_at = instant(bounds->Latest);
    trusted_now = bounds->Latest;
  }
  status.account.in_use = inUse();
  status.enforcement.code = NativeVerificationCode(state, trusted_now);
  if (!status.enforcement.code) {
    status.enforcement.status = "verified";
    status.enforcement.verified_at = instant(state.native_verified_at);
  }
  // Runs after the enforcement result is filled in, so the platform can still change it or set
  // health to "recovery", which the next line reads.
  UpdateStatus(Platform, status);
  if (inventory_err && status.health != "recovery") return inventory_err;
  // Up to UpdateStatus an enforcement without a code was "verified", so this case arises when the
  // platform withdrew that without saying why. The generic code supplies a reason.
  if (status.enforcement.status == "unverified" && !status.enforcement.code) {
    status.enforcement.code = wire::NativeCode("native_denial_unverified");
  }
  if (Platform.AsConditionReporter() != nullptr) {
    ActiveConditionReport report = ActiveConditions(Platform, ctx);
    status.active_conditions.insert(status.active_conditions.end(), report.conditions.begin(), report.conditions.end());
    status.extra_admins.insert(status.extra_admins.end(), report.extra_admins.begin(), report.extra_admins.end());
  }
  // One hold from any of the three sources reports the condition; further holds add nothing.
  for (std::string_view source : {kPresenceSource, kLockSource, kNoticeSource}) {
    if (HoldSince(state, kHoldNotApplied, source)) {
      status.active_conditions.emplace_back(kHoldNotApplied);
      break;
    }
  }
  status.active_conditions = conditionsByPriority(status.active_conditions);
  status.journal_bytes = JournalBytes(Repository);
  if (state.overflow) status.recovery_code = wire::RecoveryCode("observation_unavailable");
  status.protection_off_until =
      reportedProtectionDeadline(state, now, PackageRecoveryRequired(Platform), BootClock, Clock);
  // Comes last because it reads the fields set above. It replaces whatever health the platform
  // wrote, except that "recovery" is carried through.
  status.health = statusHealth(state, status, now);
  return request;
}

// Stores what a refusal means for later cycles. The returned error tells of a failed commit, not
// of the refusal; other errors, removals and pairing refusals are left to the callers and store
// nothing.
base::Error Runtime::recordRejection(const base::Context& ctx, const base::Error& err) {
  const HTTPFailure* failure = base::As<HTTPFailure>(err);
  if (failure == nullptr || failure->enrollmentRemoved() || failure->requiresReplacementPairing()) return {};
  const std::string code = failure->Code.empty() ? "http_" + std::to_string(failure->Status) : failure->Code;
  // Placed before the transient check, so the hook also runs for a tolerated 503 with this code
  // and for each repeat.
  if (code == "client_update_required" && UpdateRequired) UpdateRequired();
  const bool terminal = code == "agent_state_regression";
  if (!terminal && failure->Transient()) {
    const base::Time now = Now();
    std::lock_guard lock(mu_);
    // A start that lies after now means the local clock went back. Without the restart the
    // difference would be negative and refusals would be tolerated for too long.
    if (unavailable_since_.IsZero() || unavailable_since_.After(now)) unavailable_since_ = now;
    if (now.Sub(unavailable_since_) < kTransientTolerance) return {};
  }
  // A repeated code is already stored, so the commit is spared.
  if (!terminal && Repository.Current()->sync_rejection == code) return {};
  return Repository.Commit(ctx, [&](Capsule& s) {
    if (!terminal) {
      s.sync_rejection = code;
    } else if (!s.enrollment_removed && (s.recovery_code.empty() || s.recovery_code == "identity_mismatch")) {
      s.recovery_code = code;
      s.native_verified_at = base::Time();
    }
    return base::Error();
  });
}

base::Error Runtime::recordSyncRejection(const base::Context& ctx, const base::Error& err) {
  // Disconnecting first means the session shows as offline even if the commit fails. A storage
  // error then takes precedence over the refusal.
  disconnect();
  if (base::Error stored = recordRejection(ctx, err)) return stored;
  return err;
}

// Logs the two edges of a refusal episode: three refusals and then an accepted sample give one
// warning and one info line. The flag is swapped under mu_, and the logging happens after the lock
// is released.
void Runtime::noteClockSample(std::string_view server_time, const base::Result<clock::Bounds>& before,
                              const base::Error& refused) {
  bool log_refusal = false, log_end = false;
  {
    std::lock_guard lock(mu_);
    log_refusal = refused && !clock_refused_;
    log_end = !refused && clock_refused_;
    clock_refused_ = static_cast<bool>(refused);
  }
  if (!Daemon.logger) return;
  if (log_end) {
    Daemon.logger->Info("Controller time accepted again", "agent.clock_sample_accepted",
                        {{"server_time", std::string(server_time)}});
  }
  if (!log_refusal) return;
  // Once a sample is refused the clock holds no interval; the floor it still keeps is what any
  // later sample must reach.
  std::vector<logfmt::Attr> attrs{{"server_time", std::string(server_time)}};
  if (before.ok()) {
    attrs.push_back({"earliest", before->Earliest});
    attrs.push_back({"latest", before->Latest});
  } else if (const base::Time floor = Clock.Floor(); !floor.IsZero()) {
    attrs.push_back({"earliest", floor});
  }
  attrs.push_back(logfmt::Err(refused));
  Daemon.logger->Warn("Controller time refused by the trusted clock", "agent.clock_sample_refused", std::move(attrs));
}

base::Error Runtime::observeSyncClock(const base::Context& ctx, std::string_view server_time, const base::Time& sent,
                                      const base::Time& received, const std::string& boot, nanoseconds age) {
  // Read before Observe, since a refused sample leaves the clock without the interval that the log
  // line should show.
  const base::Result<clock::Bounds> before = Clock.Bounds(received);
  const base::Error refused = Clock.Observe(serverTimeText(server_time), sent, received, false);
  noteClockSample(server_time, before, refused);
  if (refused) return refused;
  Clock.AnchorProtection(received, boot, age);
  if (!Repository.Current()->session.untrusted_decision) return {};
  const base::Time server = parse(server_time);
  // Compares wall time with wall time. Server 09:05:01 against local 09:00:00 gives 301 s, which
  // is over the allowance; a server that is behind by as much counts the same, as the sign is
  // dropped.
  nanoseconds drift = server.Sub(received.StripMonotonic());
  if (drift < nanoseconds{0}) drift = -drift;
  const bool changed = drift > kClockDriftAllowance;
  // The decision flag and the detection share one commit, so the flag is not cleared without the
  // evidence being recorded.
  base::Error err = Repository.Commit(ctx, [&](Capsule& s) -> base::Error {
    s.session.untrusted_decision = false;
    if (!changed) return {};
    wire::Detection detection;
    detection.kind = "tamper_detected";
    detection.code = "clock_changed";
    detection.observed_at = std::string(server_time);
    return Detect(s, detection);
  });
  if (err) {
    // Observe has already accepted the sample. Dropping it again keeps the clock from being
    // trusted while the stored state still says the decision is open.
    Clock.Invalidate();
    return err;
  }
  if (changed) Wake();
  return {};
}

// A refusal shows that the connection works, so the pooled clients are kept. Any other failure,
// storage errors included, closes them.
base::Error Runtime::SyncOnce(const base::Context& ctx) {
  base::Error err = syncOnce(ctx);
  if (err) {
    disconnect();
    if (base::As<HTTPFailure>(err) == nullptr) transports_.close();
  }
  noteSyncOutcome(ctx, err);
  return err;
}

void Runtime::noteSyncOutcome(const base::Context& ctx, const base::Error& err) {
  // Enough distinct texts for any real failure mix; a stream of ever new ones starts over.
  constexpr size_t kRemembered = 32;
  if (!err) {
    std::lock_guard lock(mu_);
    sync_failures_.clear();
    return;
  }
  if (ctx.Done()) return;  // cut short by the engine stopping, not a failure of the cycle
  // Every controller refusal has the same message; its status and problem code tell them apart.
  const HTTPFailure* failure = base::As<HTTPFailure>(err);
  std::string text = err.Message();
  if (failure != nullptr) text += " " + std::to_string(failure->Status) + " " + failure->Code;
  {
    std::lock_guard lock(mu_);
    if (sync_failures_.contains(text)) return;
    // The 33rd distinct text empties the set, after which an earlier failure can be logged once
    // more.
    if (sync_failures_.size() >= kRemembered) sync_failures_.clear();
    sync_failures_.insert(text);
  }
  if (!Daemon.logger) return;
  if (base::Is(err, ErrJournalDigestMismatch())) {
    // The journalled bytes were altered: no later cycle posts them, and nothing repairs them.
    Daemon.logger->Error("Sync journal does not match its digest", "agent.journal_digest_mismatch",
                         {logfmt::Err(err)});
    return;
  }
  std::vector<logfmt::Attr> attrs{logfmt::Err(err)};
  if (failure != nullptr) {
    attrs.push_back({"status", failure->Status});
    if (!failure->Code.empty()) attrs.push_back({"code", failure->Code});
  }
  Daemon.logger->Warn("Controller sync failed", "agent.sync_failed", std::move(attrs));
}

base::Error Runtime::syncOnce(const base::Context& ctx) {
  // The controller learns only what a restart would still know.
  if (base::Error err = StorageFailure(Repository)) return err;
  std::shared_ptr<const Capsule> state = Repository.Current();
  if (state->enrollment_removed) return ErrEnrollmentRemoved();
  const bool waiting = credentialRetired(state->recovery_code);
  if (!state->recovery_code.empty() && !waiting) return ErrAgentRecoveryRequired();
  // Only control syncs go out while waiting, so an ordinary envelope has to leave pending first.
  // The snapshot is then reread because the commit outdated it.
  if (waiting && state->pending && !state->pending->control_only) {
    if (base::Error err = ReconcileReplay(ctx, Repository)) return err;
    state = Repository.Current();
  }

  base::Result<std::shared_ptr<ControllerTransport>> opened = NewTransport(*state);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<ControllerTransport> transport = std::move(opened).value();
  // Holds a reference to the variable, not a copy, so on return it closes whichever transport is
  // current, including one made after rotation.
  struct Closer {
    std::shared_ptr<ControllerTransport>& transport;
    ~Closer() {
      if (transport) transport->Close();
    }
  } closer{transport};

  base::Error rotation_err;
  if (!waiting && !state->pending && !state->replaying) {
    base::Result<bool> due = RotationDue(Now(), *state);
    if (!due.ok()) return due.error();
    if (*due) {
      if (base::Error err = Rotate(ctx, Repository, *transport, Now())) {
        if (retiring(err)) return recordSyncRejection(ctx, err);
        // Kept until the sync is accepted: an accepted sync clears sync_rejection and would wipe a
        // refusal recorded here.
        rotation_err = err;
      } else {
        transport->Close();
        state = Repository.Current();
        base::Result<std::shared_ptr<ControllerTransport>> renewed = NewTransport(*state);
        if (!renewed.ok()) {
          // The old transport is already closed; clearing the pointer keeps Closer from closing it
          // again.
          transport.reset();
          return renewed.error();
        }
        transport = std::move(renewed).value();
      }
    }
  }

  if (!waiting && !state->pending && state->overflow && state->desired_state) {
    if (base::Result<clock::Bounds> bounds = Clock.Bounds(Now()); bounds.ok()) {
      base::Error err = QueueUsage(ctx, Repository, bounds->Latest);
      // A full journal must not stop the sync, so the overflow simply stays for a later cycle.
      if (err && !base::Is(err, ErrJournalFull())) return err;
    }
  }

  base::Result<wire::SyncRequest> request = Produce(ctx);
  if (!request.ok()) return request.error();
  // Has to be read before prepare, which leaves an envelope pending in either case.
  const bool replayed = Repository.Current()->pending.has_value();
  base::Result<std::string> body = prepare(ctx, Repository, *request, false);
  if (!body.ok()) return body.error();
  // prepare has just written to the journal, so storage is checked again before its bytes go out.
  if (base::Error err = StorageFailure(Repository)) return err;

  // sent and received enclose the round trip, which observeSyncClock passes to the clock as the
  // window of the sample.
  const base::Time sent = Now();
  base::Result<std::string> answer = transport->Sync(ctx, *body);
  const base::Time received = Now();
  const clock::BootReading boot = BootClock ? BootClock() : clock::BootReading{};

  if (!answer.ok()) {
    const HTTPFailure* failure = base::As<HTTPFailure>(answer.error());
    // The envelope moves to replaying and Wake asks for a cycle that journals a new one. Returning
    // success keeps this refusal out of sync_rejection and the failure log.
    if (!waiting && failure != nullptr && failure->Status == 409 && failure->Code == "replay_unavailable") {
      disconnect();
      if (base::Error err = ReconcileReplay(ctx, Repository)) return err;
      Wake();
      return {};
    }
    return recordSyncRejection(ctx, answer.error());
  }
  if (waiting) {
    if (Daemon.logger) {
      Daemon.logger->Warn("Controller accepted a sync while replacement pairing was required",
                          "agent.waiting_sync_accepted");
    }
    return ErrReplacementPairingStillRequired();
  }

  // Held until return, so accepting the answer and observing its server time happen under the same
  // decision lock.
  const DecisionLock held = Daemon.Lock();
  base::Result<Accepted> accepted = Accept(ctx, Repository, *answer, present());
  if (!accepted.ok()) return accepted.error();
  if (accepted->LeaseErr && Daemon.logger) {
    Daemon.logger->Warn("Installed policy without reserving its first lease", "agent.lease_reservation_failed",
                        {logfmt::Err(accepted->LeaseErr)});
  }
  if (accepted->LeaseQueued) Wake();
  if (Repository.Current()->enrollment_removed) return ErrEnrollmentRemoved();

  wire::SyncResponse response;
  if (base::Error err = wire::Decode("SyncResponse", *answer, response)) return err;
  if (response.inventory_required && Platform.AsInventoryReporter() != nullptr) InventoryRequired(Platform);

  const bool same_epoch = response.controller_epoch == state->enrollment.controller_epoch;
  {
    std::lock_guard lock(mu_);
    connected_ = same_epoch;
    // Cleared even when the epoch differs, because the controller did answer.
    unavailable_since_ = base::Time();
  }
  if (!same_epoch) return NewHTTPFailure(409, "controller_recovery_required", "");
  if (rotation_err) {
    if (base::Error err = recordRejection(ctx, rotation_err)) return err;
  }
  // The earlier body was posted, so the request built in this cycle is still unsent and Wake
  // brings another cycle. The clock is not fed from a repeated envelope.
  if (replayed) {
    Wake();
    return {};
  }
  return observeSyncClock(ctx, response.server_time, sent, received, boot.boot, boot.age);
}

}  // namespace tavmin::core
