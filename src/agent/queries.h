#pragma once
// One answer about a state directory without opening (and locking) its repository: what the
// service has to do, whether setup may run, whether the installed package must keep its service,
// and, when the record is damaged, whom recovery mode must protect. The queries read the last
// file written (a deferred write of the open repository is not visible yet) and take no lock.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "core/engine/capsule.h"

namespace tavmin::agent {

// What a state directory calls for.
enum class ServiceWork : uint8_t {
  kNone = 0,           // nothing set up (also: no state directory)
  kRun = 1,            // run the enrolled service
  kFinishRemoval = 2,  // finish the removal of an enrollment
  kRemoved = 3,        // removed: serve the removed status
};

inline const base::Error ErrNotRevoked = base::New("revoked accounting evidence requires a revoked enrollment");

// The record of dir; a state directory that does not exist gives the empty record.
base::Result<core::Capsule> readCoreServiceState(const std::string& dir);

// The ServiceWork of the record of readCoreServiceState; kNone with its error.
base::Result<ServiceWork> CoreServiceWork(const std::string& dir);

// Whether the installed package's service must keep running for dir: an enrollment being removed,
// or one whose uninstallation has begun.
base::Result<bool> CorePackageServiceRequired(const std::string& dir);

// Whether a (replacement) pairing may start on the record of dir.
base::Result<bool> CoreSetupAllowed(const std::string& dir);

// The login and enrollment that recovery mode must protect, read tolerantly from a record that may
// be damaged: store_incarnation, selected_login, selected_identity and enrollment.enrollment_id,
// all else empty. The empty record when they cannot be established.
core::Capsule CoreRecoverySelection(const std::string& dir);

}  // namespace tavmin::agent
