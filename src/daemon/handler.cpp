/*
 * Turns a local control request into a response by matching its operation string, with unknown
 * names answered as a failure. Status and doctor build one view first, from a repository snapshot,
 * runtime evidence and the host's optional local status, so both derive their code the same way.
 * An operator stop instead writes a detection to the repository, then waits a bounded time for
 * that detection to leave it before answering.
 */
#include "daemon/handler.h"

#include <algorithm>

#include "core/engine/detections.h"
#include "core/engine/native_plan.h"
#include "daemon/core_platform.h"

namespace tavmin::daemon {

using localcontrol::Response;

// Only a failed record turns into a failure answer. Delivery returns nothing, so "completed" means
// the stop was recorded, not that the detection was sent before the wait ended.
localcontrol::Response serviceStop::Operator(const base::Context& ctx, const base::Time& now) {
  auto detection = record(ctx, now);
  if (!detection.ok()) return localcontrol::Failed("state_unavailable");
  deliver(ctx, *detection);
  Response r;
  r.status = "completed";
  return r;
}

base::Result<wire::Detection> serviceStop::record(const base::Context& ctx, const base::Time& now) {
  // The lock covers only the write and is released on return, so the wait in deliver never holds
  // up another caller of record.
  std::lock_guard lock(mu_);
  wire::Detection detection{.kind = "tamper_detected", .code = "agent_stopped", .observed_at = now.UTC().Format()};
  if (base::Error err = core::Detect(ctx, repository_, detection)) return err;
  return detection;
}

void serviceStop::deliver(const base::Context& ctx, const wire::Detection& detection) {
  wake_();
  // One deadline spans the whole loop: repeated unrelated commits wake it but do not extend the
  // wait.
  auto [waiting, cancel] = base::WithTimeout(ctx, kDeliveryWait, clock_);
  for (;;) {
    // The broadcast first: a commit between it and the snapshot still wakes the wait below.
    const commitSignal::Waitable changed = repository_.Changed();
    const core::Capsule snapshot = repository_.Snapshot();
    const bool queued = std::any_of(snapshot.detections->begin(), snapshot.detections->end(),
                                    [&](const wire::Detection& d) { return core::SameDetection(d, detection); });
    // The loop ends when no queued detection matches, or when the wait returns an error such as
    // the deadline passing. A plain wake-up goes round again with a new snapshot.
    if (!queued || changed.Wait(waiting)) break;
  }
  cancel();
}

// The core's own code wins. Only when it is empty and a local status exists is enforcement
// checked: a missing, non-text or other value than "verified" gives "native_denial_unverified",
// while a null status leaves the code empty.
std::string NativeCode(const core::Capsule& snapshot, const core::LocalEvidence& evidence,
                       const strictjson::Value* local_status) {
  std::string code = core::LocalEnforcementCode(snapshot, evidence);
  if (!code.empty() || local_status == nullptr) return code;
  const strictjson::Value* enforcement = local_status->Find("enforcement");
  if (enforcement == nullptr || !enforcement->is_string() || enforcement->text() != "verified") {
    return "native_denial_unverified";
  }
  return code;
}

namespace {

Response Completed(std::string code = {}, std::string data = {}) {
  Response r;
  r.status = "completed";
  r.code = std::move(code);
  r.data.text = std::move(data);
  return r;
}

// What "status" and "doctor" both start from.
struct nativeView {
  core::Capsule snapshot;
  core::LocalEvidence evidence;
  std::optional<strictjson::Value> local;  // the host's local status, when it has one
  std::string code;
};

// The code of an answer whose record could not be stored: it is shown, and the answer stands.
constexpr std::string_view kStorageFailed = "storage_failed";

nativeView Observe(const handlerParts& p) {
  nativeView v{.snapshot = p.repository->Snapshot(), .evidence = p.runtime->LocalEvidence(), .local = {}, .code = {}};
  // These two fields must be set before NativeCode runs, since it passes the evidence on to the
  // core. A repository that is no storage keeper leaves them as the runtime reported them.
  if (core::StorageKeeper* keeper = p.repository->AsStorageKeeper()) {
    v.evidence.storage_failed = !keeper->StorageFailure().ok();
    v.evidence.reserve_missing = !keeper->ReserveKept();
  }
  if (core::LocalStatusReporter* host = p.platform->AsLocalStatusReporter()) v.local = host->LocalStatus();
  v.code = NativeCode(v.snapshot, v.evidence, v.local ? &*v.local : nullptr);
  return v;
}

Response Status(const handlerParts& p) {
  nativeView v = Observe(p);
  statusSummary summary = coreSummary(v.snapshot, v.code);
  if (const base::Time until = p.runtime->ProtectionOffDeadline(); !until.IsZero()) {
    summary.emplace("protection_off_until", strictjson::Value::String(until.Format()));
  }
  // The local status is moved out here, so nothing after this may read it; the code was already
  // derived from it in Observe.
  if (v.local) summary.emplace("native", std::move(*v.local));
  if (p.update_status) summary.emplace("update", p.update_status());
  // The native code travels inside the summary, while the response's own code reports only a
  // storage failure.
  return Completed(v.evidence.storage_failed ? std::string(kStorageFailed) : std::string(), EncodeSummary(summary));
}

}  // namespace

localcontrol::Handler Handler(handlerParts parts) {
  // The closure owns the parts, so they live as long as the handler does.
  return [p = std::move(parts)](const base::Context& ctx, const localcontrol::Actor& actor,
                                const localcontrol::Request& request) -> Response {
    const std::string& op = request.operation;
    if (op == "status") return Status(p);
    if (op == "pairing_status") {
      const core::Capsule snapshot = p.repository->Snapshot();
      // A recovery code that LocalRecoveryCode rejects is answered as an empty code, and the
      // status stays "completed".
      std::string code = LocalRecoveryCode(snapshot.recovery_code) ? snapshot.recovery_code : std::string();
      std::optional<std::string> data = pairingStatusData(*p.platform, actor, snapshot);
      return Completed(std::move(code), data ? std::move(*data) : std::string());
    }
    if (op == "operator_stop") return p.stop->Operator(ctx, p.runtime->Now().UTC());
    if (op == "doctor") {
      if (!p.doctor) return localcontrol::Failed("unsupported_capability");
      const nativeView v = Observe(p);
      Response answer = p.doctor(ctx, p.state_directory, v.code, p.state_directory == p.installed_directory,
                                 v.snapshot, v.evidence);
      // A storage failure replaces the code of a completed answer only, so a failed doctor run
      // keeps its own reason.
      if (v.evidence.storage_failed && answer.status == "completed") answer.code = std::string(kStorageFailed);
      return answer;
    }
    return localcontrol::Failed("unsupported_capability");
  };
}

}  // namespace tavmin::daemon
