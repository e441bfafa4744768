/*
 * Exact, case-sensitive match against four recovery codes; any other text, even empty, gives
 * false.
 */
#include "wire/scalars.h"

namespace tavmin::wire {

bool RequiresSyncRecovery(std::string_view code) {
  return code == "enrollment_revoked" || code == "agent_state_regression" ||
         code == "controller_recovery_required" || code == "native_release_unverified";
}

}  // namespace tavmin::wire
