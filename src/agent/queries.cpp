/*
 * Answers questions about the stored record without opening the repository, and writes out the
 * accounting of a revoked enrollment. The service queries share one reader that takes an absent
 * state directory as an empty record, then reduce the record to a single kind of work. Read errors
 * are passed to the caller rather than turned into an answer.
 */
#include "agent/queries.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "agent/detail.h"
#include "agent/repository.h"
#include "wire/scalars.h"

namespace tavmin::agent {
namespace {

// The order decides: a removal still to be finished wins even if the record has an enrollment
// identifier, and a removal time counts only once that identifier is empty.
ServiceWork workOf(const core::Capsule& record) {
  if (record.enrollment_removed) return ServiceWork::kFinishRemoval;
  if (!record.enrollment.enrollment_id.empty()) return ServiceWork::kRun;
  if (!record.removed_at.IsZero()) return ServiceWork::kRemoved;
  return ServiceWork::kNone;
}

}  // namespace

// Only an absent directory gives the empty record. Any other failure to examine it, or to read the
// files inside, is returned as an error.
base::Result<core::Capsule> readCoreServiceState(const std::string& dir) {
  struct ::stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Capsule();
    return base::Errno(errno, "stat", dir);
  }
  return readCoreCapsule(dir);
}

base::Result<ServiceWork> CoreServiceWork(const std::string& dir) {
  base::Result<core::Capsule> record = readCoreServiceState(dir);
  if (!record.ok()) return record.error();
  return workOf(*record);
}

base::Result<bool> CorePackageServiceRequired(const std::string& dir) {
  base::Result<core::Capsule> record = readCoreServiceState(dir);
  if (!record.ok()) return record.error();
  switch (workOf(*record)) {
    case ServiceWork::kFinishRemoval:
      return true;
    case ServiceWork::kRun: {
      // An enrolled record needs the package's service only when an uninstall has left a trace:
      // prepared cleanup, a sent report or a matching detection.
      if (record->cleanup_prepared || record->uninstall_reported) return true;
      if (record->detections) {
        for (const wire::Detection& detection : *record->detections) {
          if (detection.code == "agent_uninstalled") return true;
        }
      }
      return false;
    }
    case ServiceWork::kNone:
    case ServiceWork::kRemoved:
      break;
  }
  return false;
}

base::Result<bool> CoreSetupAllowed(const std::string& dir) {
  // Reads the record directly, so an absent directory is not replaced by an empty record here.
  base::Result<core::Capsule> record = readCoreCapsule(dir);
  if (!record.ok()) return record.error();
  return record->PairingAllowed();
}

base::Error CoreRepository::PreserveRevokedAccounting(const base::Context& ctx, const core::Capsule& state) const {
  if (ctx.Done()) return ctx.Err();
  std::optional<std::array<uint8_t, 16>> enrollment_id = detail::ParseUUID(state.enrollment.enrollment_id);
  // All three conditions must hold before anything is written: a well-formed identifier, a
  // recovery code that calls for it, and a state that allows pairing.
  if (!enrollment_id || !wire::RequiresSyncRecovery(state.recovery_code) || !state.PairingAllowed()) {
    return ErrNotRevoked;
  }

  // What the controller may still need to settle the old enrollment's accounting, and nothing
  // that would let anyone act as it: no key, no certificate.
  core::Capsule evidence;
  evidence.enrollment = state.enrollment;
  // The enrollment is copied whole, so the certificate chain has to be cleared after the copy.
  evidence.enrollment.certificate_chain_pem.clear();
  evidence.desired_state = state.desired_state;
  evidence.request_sequence = state.request_sequence;
  evidence.accounting = state.accounting;
  evidence.accounting_attribution = state.accounting_attribution;
  evidence.pending = state.pending;
  evidence.replaying = state.replaying;
  evidence.usage_batches = state.usage_batches;
  evidence.overflow = state.overflow;
  evidence.lease_requests = state.lease_requests;
  evidence.lease_spent = state.lease_spent;
  evidence.lease_closed = state.lease_closed;
  evidence.lease_history = state.lease_history;
  evidence.lease_intents = state.lease_intents;
  evidence.lease_results = state.lease_results;

  base::Result<std::string> body = core::EncodeCapsule(evidence);
  if (!body.ok()) return body.error();
  // The name is built from the parsed identifier, never from the stored text.
  const std::string path = dir() + "/revoked-accounting-" + detail::FormatUUID(*enrollment_id) + ".json";
  // The write flushes the directory as its last step.
  return writePrivateFile(path, core::IndentCapsule(*body));
}

}  // namespace tavmin::agent
