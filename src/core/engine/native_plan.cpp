/*
 * Brings the native state to the desired revision in small committed stages, so the record shows
 * how far a step got if it is cut short. reconcileAt first finishes a stored plan, then
 * re-verifies a plan that already counts as applied, and otherwise stores a new plan before
 * applying it. Plans in flight pass through verifyPlan, which turns the verifier's answer into a
 * change of the record. The closing functions reduce that record, or a platform error, to the
 * single code that status shows.
 */
#include "core/engine/native_plan.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include "core/sync/newid.h"
#include "failure/failure.h"

namespace tavmin::core {
namespace {

constexpr std::string_view kOperationPending = "native_operation_pending";
constexpr std::string_view kDenialUnverified = "native_denial_unverified";
constexpr std::string_view kUnsupported = "unsupported_capability";
constexpr std::string_view kRulesOutOfDate = "rules_out_of_date";
constexpr std::string_view kClockUncertain = "clock_uncertain";
constexpr std::string_view kAgentStateRegression = "agent_state_regression";

// How long one verification vouches for the native state.
constexpr nanoseconds kVerificationFresh = std::chrono::seconds(10);

wire::Counter revisionOf(const NativePlan& plan) { return plan.desired.revision; }

// An unsupported platform is not an error of the step: the code goes into the record, and the
// caller sees a failure only when the commit fails.
base::Error commitUnsupported(const base::Context& ctx, Repository& repository, const NativePlan& plan) {
  return repository.Commit(ctx, [&](Capsule& capsule) {
    unsupportedNative(capsule, plan);
    return base::Error();
  });
}

// Verifies a stored or newly applied plan and records what came of it. A failed verification
// leaves the plan stored, so the next tick settles and verifies it again instead of applying it a
// second time.
base::Error verifyPlan(const base::Context& ctx, Repository& repository, const base::Time& now,
                       const PlanVerifier& verify, const NativePlan& plan) {
  const base::Error err = verify(ctx, plan);
  if (!err) {
    return repository.Commit(ctx, [&](Capsule& capsule) {
      recordNativeVerification(capsule, plan, now);
      return base::Error();
    });
  }
  if (base::Is(err, ErrUnsupportedNative())) return commitUnsupported(ctx, repository, plan);
  // The verifier's own error ends here: it is neither returned nor handed to the failure reporter,
  // and the caller gets the code instead.
  return reportNative(ctx, repository, revisionOf(plan), wire::NativeCode(kDenialUnverified));
}

void report(const FailureReporter& report_failure, const base::Error& err) {
  if (report_failure) report_failure(err);
}

}  // namespace

const base::Error& ErrNativeOperationPending() {
  static const base::Error err = base::New("native operation pending");
  return err;
}

void RecordOutcome(Capsule& capsule, wire::Counter revision, const std::optional<wire::NativeCode>& code) {
  if (!code) {
    capsule.applied_revision = std::max(capsule.applied_revision, revision);
    // The failed revision stays and just its code goes. With applied 3 and failed 4 the code is
    // kept, because the failure belongs to a newer revision.
    if (capsule.applied_revision >= capsule.failed_revision) capsule.failure_code.reset();
    return;
  }
  // With applied 4 and failed 7, a failure of 5 passes the first test but not the second, so 7
  // keeps its code. A repeated failure of 7 does replace the code.
  if (capsule.applied_revision < revision && revision >= capsule.failed_revision) {
    capsule.failed_revision = revision;
    capsule.failure_code = *code;
  }
}

void recordNativeVerification(Capsule& capsule, const NativePlan& plan, const base::Time& now) {
  // Cleared before the revision check: the plan is finished either way, and if left it would be
  // settled again on the next tick.
  capsule.native_plan.reset();
  // A newer desired state committed while the plan was verified is not what was verified.
  if (!capsule.desired_state || capsule.desired_state->revision != revisionOf(plan)) return;
  RecordOutcome(capsule, revisionOf(plan), std::nullopt);
  capsule.verified_plan = plan;
  // Just the wall-clock reading is stored, as a monotonic reading has no meaning after a restart.
  // A zero now stays zero, and the verification then does not count.
  capsule.native_verified_at = now.StripMonotonic();
  capsule.enforcement_code.reset();
}

// The applied revision does not move, so with the plan gone a later tick stores a new plan and
// tries Apply again.
void unsupportedNative(Capsule& capsule, const NativePlan& plan) {
  RecordOutcome(capsule, revisionOf(plan), wire::NativeCode(kUnsupported));
  capsule.native_verified_at = base::Time();
  capsule.enforcement_code = wire::NativeCode(kUnsupported);
  capsule.native_plan.reset();
}

base::Error reportNative(const base::Context& ctx, Repository& repository, wire::Counter revision,
                         const wire::NativeCode& code) {
  base::Error err = repository.Commit(ctx, [&](Capsule& capsule) {
    RecordOutcome(capsule, revision, code);
    capsule.native_verified_at = base::Time();
    capsule.enforcement_code = code;
    return base::Error();
  });
  if (err) return err;
  return failure::Code(code).error();
}

base::Error reconcileAt(const base::Context& ctx, Repository& repository, Enforcement& enforcement,
                        const base::Time& now, const PlanVerifier& verify, const FailureReporter& report_failure) {
  std::shared_ptr<const Capsule> snapshot = repository.Current();

  if (snapshot->native_plan) {
    NativePlan plan = *snapshot->native_plan;
    // A plan whose desired part could not be read back stands for the desired state in force.
    if (revisionOf(plan) == 0 && snapshot->desired_state) plan.desired = *snapshot->desired_state;

    base::Result<bool> settled = enforcement.Settle(ctx, plan);
    // An error and a plain false both mean unsettled; they differ in what is reported, the error
    // itself or an empty one.
    if (!settled.ok() || !*settled) {
      report(report_failure, settled.ok() ? base::Error() : settled.error());
      // Example: plan 5 is unsettled while 7 is desired. Revision 7 gets the out-of-date code, and
      // the report for 5 then changes the enforcement code but not the outcome of 7.
      if (snapshot->desired_state && snapshot->desired_state->revision > revisionOf(plan)) {
        const wire::Counter waiting = snapshot->desired_state->revision;
        base::Error err = repository.Commit(ctx, [&](Capsule& capsule) {
          RecordOutcome(capsule, waiting, wire::NativeCode(kRulesOutOfDate));
          return base::Error();
        });
        if (err) return err;
      }
      return reportNative(ctx, repository, revisionOf(plan), wire::NativeCode(kOperationPending));
    }

    // Still 0 after the substitution above, so there is no desired revision to verify against and
    // both plans are forgotten.
    if (revisionOf(plan) == 0) {
      return repository.Commit(ctx, [](Capsule& capsule) {
        capsule.native_plan.reset();
        capsule.verified_plan.reset();
        capsule.native_verified_at = base::Time();
        return base::Error();
      });
    }
    if (!snapshot->desired_state || revisionOf(plan) == snapshot->desired_state->revision) {
      return verifyPlan(ctx, repository, now, verify, plan);
    }
    // Settled but for an older revision: nothing more to learn from it.
    base::Error err = repository.Commit(ctx, [](Capsule& capsule) {
      // The commit that stores a new plan refuses while one is present, so the old one has to go
      // first.
      capsule.native_plan.reset();
      return base::Error();
    });
    if (err) return err;
    snapshot = repository.Current();
  }

  if (!snapshot->desired_state) return {};
  const wire::Counter revision = snapshot->desired_state->revision;

  if (snapshot->applied_revision >= revision && snapshot->verified_plan &&
      revisionOf(*snapshot->verified_plan) == revision) {
    const NativePlan verified = *snapshot->verified_plan;
    // Whatever the verifier's error, the step succeeds once this is recorded. The verified plan
    // and the applied revision stay, so the next tick verifies again instead of applying.
    if (verify(ctx, verified)) {
      return repository.Commit(ctx, [](Capsule& capsule) {
        capsule.native_verified_at = base::Time();
        capsule.enforcement_code = wire::NativeCode(kDenialUnverified);
        return base::Error();
      });
    }
    return repository.Commit(ctx, [&](Capsule& capsule) {
      recordNativeVerification(capsule, verified, now);
      return base::Error();
    });
  }

  base::Result<std::string> id = NewID();
  if (!id.ok()) return id.error();
  const NativePlan plan{.id = std::move(id).value(), .desired = *snapshot->desired_state,
                        .phase = std::string(kPlanApplying)};
  base::Error err = repository.Commit(ctx, [&](Capsule& capsule) -> base::Error {
    // Another commit may have stored a plan since the snapshot; returning before the assignment
    // keeps that plan and stops short of Apply.
    if (capsule.native_plan) return ErrNativeOperationPending();
    capsule.native_plan = plan;
    return {};
  });
  if (err) return err;

  if (base::Error applied = enforcement.Apply(ctx, plan)) {
    report(report_failure, applied);
    if (base::Is(applied, ErrUnsupportedNative())) return commitUnsupported(ctx, repository, plan);
    // A stop says nothing about the platform, so no code is recorded and the stored plan waits for
    // the next start.
    if (ctx.Done()) return ctx.Err();
    // Not final: the plan stays stored and the next tick settles and verifies it.
    return reportNative(ctx, repository, revisionOf(plan), wire::NativeCode(kOperationPending));
  }
  return verifyPlan(ctx, repository, now, verify, plan);
}

std::optional<wire::NativeCode> NativeVerificationCode(const Capsule& capsule, const base::Time& at) {
  if (capsule.enforcement_code && !capsule.enforcement_code->empty()) return *capsule.enforcement_code;
  if (at.IsZero()) return wire::NativeCode(kClockUncertain);
  // A recovery code that does not call for sync recovery makes even a fresh verification count as
  // stale.
  bool stale = (!capsule.recovery_code.empty() && !wire::RequiresSyncRecovery(capsule.recovery_code)) ||
               capsule.native_verified_at.IsZero();
  if (!stale) {
    const nanoseconds age = at.StripMonotonic().Sub(capsule.native_verified_at.StripMonotonic());
    // A negative age means the stamp lies in the future, as after the clock was set back. Exactly
    // 10 s still counts; one nanosecond more does not.
    stale = age < nanoseconds(0) || age > kVerificationFresh;
  }
  if (!stale) return std::nullopt;
  return wire::NativeCode(capsule.native_plan ? kOperationPending : kDenialUnverified);
}

std::string LocalEnforcementCode(const Capsule& capsule, const LocalEvidence& evidence) {
  // A protected account explains an identity mismatch better than the mismatch itself.
  if (!capsule.recovery_code.empty() &&
      !(capsule.recovery_code == "identity_mismatch" && evidence.identity_code == "protected_account")) {
    return capsule.recovery_code;
  }
  if (!evidence.identity_code.empty()) return evidence.identity_code;
  if (!capsule.enrollment.enrollment_id.empty() && !HasUsablePolicy(capsule)) return "policy_unavailable";
  if (!evidence.native_code.empty()) return evidence.native_code;
  return NativeVerificationCode(capsule, evidence.trusted_now).value_or("");
}

bool HasUsablePolicy(const Capsule& capsule) {
  return capsule.recovery_code != kAgentStateRegression && capsule.desired_state.has_value() &&
         capsule.desired_state->daily_ms.size() == 7 && capsule.desired_state->account_limits.daily_ms.size() == 7;
}

std::string localNativeFailureCode(const base::Error& err) {
  const std::optional<std::string> code = failure::NativeFailureCode(err);
  if (!code) return {};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kRenamed = {{
      {"identity_changed", "identity_mismatch"},
      {"logon_hours_conflict", "native_ownership_conflict"},
      {"ledger_account_mismatch", "native_ownership_conflict"},
      {"native_hold_other_account", "native_ownership_conflict"},
      {"native_root_required", "permission_required"},
  }};
  // The size is explicit: one entry too many fails to compile, one too few leaves an empty
  // element.
  static constexpr std::array<std::string_view, 10> kKept = {
      "protected_account",          "logon_hours_write_failed",       "native_ownership_conflict",
      "native_reentry_not_denied",  "native_release_unverified",      "native_access_unavailable",
      "native_session_unavailable", "native_session_still_present",   "native_session_bootout_timeout",
      "native_session_processes_unended",
  };
  for (const auto& [from, to] : kRenamed) {
    if (*code == from) return std::string(to);
  }
  if (std::find(kKept.begin(), kKept.end(), *code) != kKept.end()) return *code;
  return {};
}

}  // namespace tavmin::core
