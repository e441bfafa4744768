/*
 * Marks a record for uninstallation and reports it to the controller before and after the record
 * is erased. PrepareUninstall stores the detection and sets cleanup_prepared, and SyncUninstall
 * sends nothing unless it finds both, so the preparation must be committed first. Each exchange
 * takes a fresh snapshot, lets prepare build the envelope, sends it and passes the answer to
 * Accept. SyncUninstallErased works on an in-memory copy and needs uninstall_reported set with
 * nothing pending or replaying. Both senders return void, so a caller never learns that a report
 * failed.
 */
#include "core/sync/uninstall.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/engine/detections.h"
#include "core/engine/status.h"
#include "core/sync/accept.h"
#include "core/sync/journal.h"
#include "core/sync/newid.h"
#include "core/sync/sync.h"
#include "core/sync/transport.h"

namespace tavmin::core {
namespace {

// Ties the parts together: uninstallDetected searches the stored detections for this code alone.
constexpr char kUninstallCode[] = "agent_uninstalled";

// Used with erased false for the detection stored in the record, and true for the one sent after
// the erasure.
wire::Detection uninstallDetection(const base::Time& at, bool erased) {
  wire::Detection d;
  d.kind = "tamper_detected";
  d.code = kUninstallCode;
  d.observed_at = instant(at);
  d.erased = erased;
  return d;
}

// The skeleton of both reports: nothing but the recovery status of an agent that is going away.
wire::SyncRequest reportRequest(const Capsule& state, const base::Time& now, const std::string& boot) {
  wire::SyncRequest request = newSyncRequest(state, now, boot, 0);
  request.status.health = "recovery";
  request.status.enforcement.code = wire::NativeCode("native_denial_unverified");
  return request;
}

// Whether the controller may still hear from this record over its credential.
bool reportable(const Capsule& state) { return !state.enrollment_removed && !credentialRetired(state.recovery_code); }

// Holds only references, so everything passed in must outlive it. ctx is the bounded context,
// which makes both exchanges share one deadline.
struct Report {
  const base::Context& ctx;
  Repository& repo;
  HTTP& transport;
  base::Clock& clock;
  const std::string& boot;

  // One exchange of the journalled (or a new removal) envelope and the acceptance of its answer.
  base::Error exchange() const {
    if (ctx.Done()) return ctx.Err();
    const wire::SyncRequest request = reportRequest(repo.Snapshot(), clock.Now(), boot);
    base::Result<std::string> body = prepare(ctx, repo, request, true);
    if (!body.ok()) return body.error();
    base::Result<std::string> answer = transport.Sync(ctx, *body);
    if (!answer.ok()) {
      const HTTPFailure* failure = base::As<HTTPFailure>(answer.error());
      if (failure == nullptr || !failure->enrollmentRemoved()) return answer.error();
      // Learned while the agent is going away: stored even when the caller stops now.
      return repo.Commit(base::WithoutCancel(ctx), [](Capsule& s) {
        // A successful commit makes exchange return no error, so SyncUninstall carries on; the
        // flag set here then makes reportable false and stops the second exchange.
        s.recovery_code = "enrollment_removed";
        s.enrollment_removed = true;
        s.holds.clear();
        return base::Error();
      });
    }
    // Delivery alone does not count: an answer that Accept refuses is returned as a failure.
    base::Result<Accepted> accepted = Accept(ctx, repo, *answer, false);
    return accepted.ok() ? base::Error() : accepted.error();
  }
};

// Closes a transport on every way out.
struct Closing {
  HTTP& transport;
  ~Closing() { transport.Close(); }
};

}  // namespace

bool uninstallDetected(const Capsule& capsule) {
  return capsule.detections && std::any_of(capsule.detections->begin(), capsule.detections->end(),
                                           [](const wire::Detection& d) { return d.code == kUninstallCode; });
}

// A member of Capsule, kept here beside the reports it prepares.
base::Error Capsule::PrepareUninstall(const base::Time& at, bool removing) {
  if (!NativeCleanupRequired()) return {};
  // The first preparation of an uninstallation forgets an earlier report. A repeated call finds
  // cleanup_prepared set and keeps the flag, so a reported detection is not added again.
  if (!cleanup_prepared) uninstall_reported = false;
  if (removing && !enrollment.enrollment_id.empty() && !uninstall_reported && !uninstallDetected(*this)) {
    if (detections && detections->size() >= kMaxDetections) {
      std::vector<wire::Detection>& kept = detections.edit();
      // Trims from the front to leave room for one more: a list of exactly kMaxDetections entries
      // loses its first.
      kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kMaxDetections - 1));
    }
    // An error leaves before cleanup_prepared is set, so SyncUninstall will not act on this
    // attempt.
    if (base::Error err = Detect(*this, uninstallDetection(at, false))) return err;
  }
  // An existing recovery code is kept, since reportable may depend on it.
  if (recovery_code.empty()) recovery_code = "uninstall_prepared";
  cleanup_prepared = true;
  native_verified_at = base::Time();
  return {};
}

void Capsule::ClearUninstallPreparation() {
  cleanup_prepared = false;
  // Clears only the code that PrepareUninstall sets; any other reason for recovery stays.
  if (recovery_code == "uninstall_prepared") recovery_code.clear();
  native_verified_at = base::Time();
  enforcement_code.reset();
}

void SyncUninstall(const base::Context& ctx, Repository& repo, base::Clock& clock) {
  auto [bounded, cancel] = base::WithTimeout(ctx, kUninstallReportBound, clock);
  const Capsule state = repo.Snapshot();
  if (!state.cleanup_prepared || !uninstallDetected(state) || !reportable(state)) return;
  base::Result<HTTP> transport = NewHTTP(state, true);
  if (!transport.ok()) return;
  // Declared after transport, so it is destroyed first and closes a client that still exists.
  const Closing closing{*transport};
  const base::Result<std::string> boot = NewRandomUUID();
  if (!boot.ok()) return;
  const Report report{bounded, repo, *transport, clock, *boot};

  // Settle what is in flight first: the controller answers that envelope, not a new one.
  if (state.pending || (state.replaying && !state.last_sync.IsZero())) {
    // If the envelope in flight cannot be settled, a new one is not tried.
    if (report.exchange()) return;
  }
  // A detection still stored was not in an accepted envelope yet.
  const Capsule settled = repo.Snapshot();
  // Read from a new snapshot because the first exchange may have delivered the detection, or
  // learned that the enrollment is gone.
  if (!settled.pending && !settled.last_sync.IsZero() && reportable(settled) && uninstallDetected(settled)) {
    (void)report.exchange();
  }
}

void SyncUninstallErased(const base::Context& ctx, const Capsule& state, base::Clock& clock) {
  if (!state.uninstall_reported || state.pending || state.replaying || state.enrollment.enrollment_id.empty() ||
      !reportable(state)) {
    return;
  }
  auto [bounded, cancel] = base::WithTimeout(ctx, kUninstallReportBound, clock);
  base::Result<HTTP> transport = NewHTTP(state, true);
  if (!transport.ok()) return;
  const Closing closing{*transport};
  const base::Result<std::string> boot = NewRandomUUID();
  if (!boot.ok()) return;

  const base::Time now = clock.Now();
  // prepare needs a repository to commit to; this one keeps those changes in memory, so the erased
  // directory is not written again.
  erasedCapsule erased(state);
  // Replaces the whole list, so older detections are not sent again with the erasure.
  erased.state.detections = std::vector<wire::Detection>{uninstallDetection(now, true)};
  const wire::SyncRequest request = reportRequest(erased.state, now, *boot);
  base::Result<std::string> body = prepare(bounded, erased, request, true);
  if (!body.ok()) return;
  (void)transport->Sync(bounded, *body);
}

// Assigning state last means a change that fails halfway leaves no trace in it.
base::Error erasedCapsule::Commit(const base::Context& ctx, const Change& change) {
  if (ctx.Done()) return ctx.Err();
  Capsule changed = state;
  if (base::Error err = change(changed)) return err;
  state = std::move(changed);
  return {};
}

}  // namespace tavmin::core
