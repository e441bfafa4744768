#pragma once
// The native enforcement plan: once per tick the engine brings the operating system's enforcement
// for the managed account into line with the current desired state and proves that it holds.
//
// A plan (a copy of the desired state being enforced) is committed to the record before the
// platform is asked to act, so a plan that a crash or restart interrupted is settled and verified
// on a later tick; a plan is applied once and never again. Every outcome is recorded in the
// record: the plan in flight, the last verified plan with the instant of its verification, the
// code that explains why enforcement is not verified, and the applied and failed revisions the
// controller sees.
//
// reconcileAt runs only on the engine's tick task and holds no lock of its own; the platform's
// operations are called with no engine lock held. New desired states are committed beside it by
// the controller task, so each commit change re-checks its condition on the record it is applied
// to rather than trusting the snapshot the step started from.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/engine/capsule.h"
#include "core/engine/doctor.h"
#include "core/engine/interfaces.h"
#include "wire/scalars.h"

namespace tavmin::core {

// "native operation pending" (plain error): a plan was to be stored while one already was.
const base::Error& ErrNativeOperationPending();

inline constexpr std::string_view kPlanApplying = "applying";

// Reconciles the session for the plan and verifies the native state.
using PlanVerifier = std::function<base::Error(const base::Context&, const NativePlan&)>;
// Receives each failed or unfinished Settle and each failed Apply; an empty error means none.
using FailureReporter = std::function<void(const base::Error&)>;

// One reconcile step. now is the trusted current instant, or zero when the clock is not trusted;
// it only stamps native_verified_at. Returns success; the codes "native_operation_pending" or
// "native_denial_unverified" as errors (the tick carries on after them); ErrNativeOperationPending;
// or an error of a commit, of NewID or of the context.
base::Error reconcileAt(const base::Context& ctx, Repository& repository, Enforcement& enforcement,
                        const base::Time& now, const PlanVerifier& verify, const FailureReporter& report_failure);

// One commit recording code for revision (the outcome, a zero native_verified_at and the
// enforcement code); the commit's error, else the code as an error.
base::Error reportNative(const base::Context& ctx, Repository& repository, wire::Counter revision,
                         const wire::NativeCode& code);

// ---- Changes of the record, applied inside commits.

// The per-revision outcome the controller sees. Without a code, revision counts as applied (and a
// failure of a revision not newer than the applied one is forgotten). With a code, it is recorded
// only for a revision newer than the applied one and not older than the failed one.
void RecordOutcome(Capsule& capsule, wire::Counter revision, const std::optional<wire::NativeCode>& code);

// Clears the plan in flight; then, only when the desired revision is still the plan's, records it
// as applied and verified at now.
void recordNativeVerification(Capsule& capsule, const NativePlan& plan, const base::Time& now);

// Records the plan's revision as unsupported and clears the plan; the verified plan stays.
void unsupportedNative(Capsule& capsule, const NativePlan& plan);

// ---- Questions about the record.

// None when native enforcement counts as verified at the trusted instant at (zero: not trusted);
// otherwise the code that explains why not. A verification counts for 10 s.
std::optional<wire::NativeCode> NativeVerificationCode(const Capsule& capsule, const base::Time& at);

// The one code local status shows for enforcement, empty for none.
std::string LocalEnforcementCode(const Capsule& capsule, const LocalEvidence& evidence);

// A desired state that the verdict rules can decide with: seven daily budgets in both lists, and
// a record that is not waiting for a regression to be settled.
bool HasUsablePolicy(const Capsule& capsule);

// The local diagnosis of a platform failure: the native failure code carried anywhere in err's
// chain, as the code local status shows; empty for a plain error or a code outside the mapping.
std::string localNativeFailureCode(const base::Error& err);

}  // namespace tavmin::core
