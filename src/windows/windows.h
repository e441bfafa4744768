#pragma once
// Hooks of the Windows edition's maintenance commands. This platform has none of them: each
// answers with a defined failure instead of the hook being absent.

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "failure/failure.h"

namespace tavmin::windows {

inline const failure::Code ErrUnavailable{"windows_native_unavailable"};
inline const failure::Code ErrPrivileged{"windows_privileged_service_unavailable"};
inline const failure::Code ErrServicePendingDeletion{"service_pending_deletion"};
inline const failure::Code ErrServiceExited{"service_exited"};

base::Error StopSessionApps(const base::Context& ctx);
base::Result<std::string> OpenSetup(const base::Context& ctx);
bool IsLocalSystem();

}  // namespace tavmin::windows
