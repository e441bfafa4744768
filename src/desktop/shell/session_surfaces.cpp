/*
 * Joins the session surfaces to the shell in both directions. The shell's members and some
 * callbacks are gathered into the dependencies for a sessionSurfaces, and the shell's steps are
 * then pointed at that object. The callbacks hold the shell by reference, so it must outlive them.
 */
#include "desktop/shell/session_surfaces.h"

#include <utility>

#include "desktop/applog/applog.h"

namespace tavmin::desktop::shell {

namespace {

const base::Error& errNoNotifier() {
  static const base::Error e = base::New("no native notifier");
  return e;
}

}  // namespace

surfaceDeps sessionSurfaceDeps(SessionShell& s, logfmt::Logger logger) {
  noticeNotifier notifier;
  // The notifier is read at each call: the shell may build it after the steps are bound.
  notifier.notify = [&s](const base::Context& ctx, const Notice& notice) {
    if (!s.notifier) return errNoNotifier();
    return s.notifier->Notify(ctx, notice);
  };
  notifier.withdraw = [&s](std::string_view id) {
    if (s.notifier) s.notifier->Withdraw(id);
  };
  return surfaceDeps{
      .platform = s.platform,
      .clock = s.clock,
      .mu = s.mu,
      .status = s.status,
      .startOver = s.startOver,
      .root = s.ctx,
      .tasks = s.tasks,
      .ack = s.ack,
      .later = [&s](base::nanoseconds d, std::function<void()> fn) { s.later(d, std::move(fn)); },
      .inStatusZone = [](const wire::SessionStatus& status,
                         const base::Time& t) { return statusZone(status).at(t); },
      .menuItems = [&s](const wire::SessionStatus& status) { return s.menuItems(status); },
      .websiteFilter = [&s] { return s.device && bool(s.device->actions().activateFilter); },
      .notifier = std::move(notifier),
      .logger = std::move(logger),
      .flyoutLogger = s.flyoutLogger,
      .newNoticeWindow = nullptr,
      .newFlyout = nullptr,
  };
}

sessionSurfaces& bindSessionSurfaces(SessionShell& s, surfaceDeps deps) {
  auto surfaces = std::make_shared<sessionSurfaces>(std::move(deps));
  // The steps capture only the raw pointer p; this entry keeps the object alive after the function
  // returns.
  s.keep.push_back(surfaces);
  sessionSurfaces* p = surfaces.get();
  s.steps.updateStatus = [p](const wire::SessionStatus& status, bool remind) {
    reminderRequest request = p->updateStatus(status, remind);
    statusApplied applied;
    // Read before request is moved into the closure below.
    applied.restore = request.restore;
    // Without a context there is no reminder to start and applied.remind stays empty. Otherwise
    // the closure carries the request until the caller supplies the grace flag.
    if (request.ctx) {
      applied.remind = [p, request = std::move(request)](bool grace) { p->startReminder(request, grace); };
    }
    return applied;
  };
  s.steps.renderNotice = [p](bool open) { p->renderNotice(open); };
  s.steps.graceBanner = [p](const wire::SessionStatus& status) { p->updateGraceBanner(status); };
  s.steps.tray = [p] { return p->tray(); };
  s.steps.startTray = [p] { p->startTray(); };
  s.steps.open = [p] { p->open(); };
  s.steps.closeForQuit = [p] { p->closeForQuit(); };
  s.steps.currentNotice = [p] { return p->currentNotice(); };
  s.steps.showDeviceMessage = [p](const std::shared_ptr<sim::deskshell::Window>& parent,
                                  const MessageOptions& options) { return p->showDeviceMessage(parent, options); };
  return *p;
}

sessionSurfaces& bindSessionSurfaces(SessionShell& s) {
  // The shell's own flyout logger, when set, takes precedence over the default one.
  return bindSessionSurfaces(s, sessionSurfaceDeps(s, s.flyoutLogger ? *s.flyoutLogger : applog::Default()));
}

}  // namespace tavmin::desktop::shell
