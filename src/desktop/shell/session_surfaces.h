#pragma once
// The session shell's surfaces bound into its steps: the pending ending, the notice and grace
// banners, the menu-bar item, the flyout, the session window and the desktop actions' dialogs,
// over the shell's own lock, status, tasks, timers, notifier and acknowledgement.

#include "desktop/shell/session_shell.h"
#include "desktop/shell/surfaces.h"

namespace tavmin::desktop::shell {

// The deps of the surfaces drawn from shell; notices are logged with logger.
surfaceDeps sessionSurfaceDeps(SessionShell& shell, logfmt::Logger logger);

// Builds the surfaces over deps, keeps them in shell.keep and fills shell.steps with them. Main
// thread, before the shell starts (sessionHooks::bind).
sessionSurfaces& bindSessionSurfaces(SessionShell& shell, surfaceDeps deps);
// The same over sessionSurfaceDeps, logging with the shell's logger (the process's default).
sessionSurfaces& bindSessionSurfaces(SessionShell& shell);

}  // namespace tavmin::desktop::shell
