/*
 * Renders the unknown status afresh on each call from a default-constructed session input.
 */
#include "desktop/shell/session_status.h"

#include "core/engine/status.h"
#include "core/engine/verdict.h"

namespace tavmin::desktop::shell {

wire::SessionStatus unknownStatus() { return core::StatusOf(core::SessionInput{}); }

}  // namespace tavmin::desktop::shell
