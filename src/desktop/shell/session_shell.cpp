/*
 * Takes status messages from the client to the session surfaces and carries the user's actions
 * back. The client's callbacks enter through update and connection, cross to the main thread and
 * end in apply, which has the status stored, then feeds the pages and the bound steps. In the
 * other direction, menu rows, notice buttons and page requests lead to quickAsk, requestTime or a
 * desktop action; asking for time depends on the stored status. RunSession wires this in a fixed
 * order: steps bound, routes registered, threads started once the application is ready, and after
 * the loop the context cancelled before the threads are joined.
 */
#include "desktop/shell/session_shell.h"

#include <utility>

#include "core/sync/newid.h"
#include "desktop/applog/applog.h"
#include "desktop/shell/routes.h"
#include "desktop/shell/session_status.h"
#include "desktop/webui/webui.h"
#include "pairing/pairing.h"
#include "strictjson/strictjson.h"
#include "wire/codec.h"

namespace tavmin::desktop::shell {

namespace dk = sim::deskshell;

namespace {

dk::Response noContent() {
  dk::Response r;
  r.status = 204;
  return r;
}

// The notice-action body: exactly one text member "id".
struct noticeActionBody {
  std::string id;
  static constexpr auto JsonFields() { return std::tuple{strictjson::Field("id", &noticeActionBody::id)}; }
};

}  // namespace

// tasks is built from the member ctx, as root has been moved away; this relies on ctx being
// declared before tasks. The feeds get a first value here, so there is one before the client has
// reported anything.
SessionShell::SessionShell(dk::Platform& p, base::Context root, base::Clock& c, Options o)
    : platform(p), clock(c), options(std::move(o)), ctx(std::move(root)), status(unknownStatus()), tasks(ctx) {
  pages.set(status);
  signOutPages.set(false);
  startOverPages.set(false);
}

SessionShell::~SessionShell() {
  std::vector<pendingTimer> timers;
  {
    std::lock_guard lock(later_->mu);
    // A timer's call that takes the lock after this returns without touching the shell; one that
    // already holds it has handed over its work before the destructor goes on.
    later_->closed = true;
    timers.swap(timers_);
  }
  for (pendingTimer& t : timers) t.timer->Stop();
}

void SessionShell::runOnMain(std::function<void()> fn) {
  // Once the loop has closed the work is dropped: nothing waits for a main thread that is gone.
  static_cast<void>(platform.RunOnMain(std::move(fn)));
}

void SessionShell::go(std::function<void(const base::Context&)> fn) {
  if (ctx.Done()) return;
  tasks.Go([fn = std::move(fn)](const base::Context& task) {
    fn(task);
    return base::Error();
  });
}

void SessionShell::later(base::nanoseconds d, std::function<void()> fn) {
  if (ctx.Done()) return;
  // Shared by the timer's call and its entry in timers_, because the call can run before the entry
  // exists.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // The timer thread is shared: the call only hands the work to a task, which waits for the main
  // thread. Once the shell has closed its timers the call touches nothing of it.
  std::unique_ptr<base::Timer> timer =
      clock.AfterFunc(d, [this, state = later_, fired, fn = std::move(fn)]() mutable {
        std::lock_guard inner(state->mu);
        fired->store(true, std::memory_order_release);
        if (state->closed) return;
        go([this, fn = std::move(fn)](const base::Context& task) {
          if (!task.Done()) runOnMain(fn);
        });
      });
  // With a short d the timer may already have fired here. Its entry is then added all the same and
  // dropped by the next call of later.
  std::lock_guard lock(later_->mu);
  if (later_->closed) {
    timer->Stop();
    return;
  }
  // Timers that have run are let go here, so a long session keeps only the pending ones.
  std::erase_if(timers_, [](const pendingTimer& t) { return t.fired->load(std::memory_order_acquire); });
  timers_.push_back({std::move(timer), std::move(fired)});
}

void SessionShell::update(const wire::SessionStatusMessage& message) {
  // Only a reminder's presence counts; the daemon sends null when none is due.
  const bool remind = message.warning_minutes.has_value();
  // message can be captured by reference because runOnMain returns only after the call has run or
  // been dropped.
  runOnMain([this, &message, remind] { apply(message.payload, remind); });
}

void SessionShell::apply(const wire::SessionStatus& next, bool remind) {
  statusApplied applied;
  // A bound updateStatus takes over the storing. Without one, applied keeps its defaults: no
  // banner is restored and no reminder starts, even when remind is true.
  if (steps.updateStatus) {
    applied = steps.updateStatus(next, remind);
  } else {
    std::lock_guard lock(mu);
    status = next;
  }
  pages.set(next);
  if (steps.renderNotice) steps.renderNotice(applied.restore);
  if (std::shared_ptr<dk::Tray> tray = steps.tray ? steps.tray() : nullptr) {
    tray->SetTooltip(std::string(kTooltipPrefix) + summary(next));
    tray->SetTitle(panelTitle(next));
  }
  if (steps.graceBanner) steps.graceBanner(next);
  if (applied.remind) applied.remind(next.phase == "grace");
}

// A lost connection takes the same path as a message, so the surfaces fall back to the unknown
// status; it sets no warning_minutes and so asks for no reminder. A new connection changes nothing
// here until a status arrives.
void SessionShell::connection(bool connected) {
  if (connected) return;
  ack.disconnected();
  wire::SessionStatusMessage unknown;
  unknown.payload = unknownStatus();
  update(unknown);
}

void SessionShell::dispatchAction(std::string_view action) {
  if (action == kAskMenuAction) {
    quickAsk();
  } else if (action == kDetailsMenuAction) {
    // Posted because this may be a notifier or request thread, while open belongs on the main
    // thread. activateMenuItem is there already and calls it directly.
    if (steps.open) platform.Post([this] { steps.open(); });
  }
}

void SessionShell::quickAsk() {
  {
    std::lock_guard lock(mu);
    if (!status.ask.allowed) return;
  }
  base::Result<std::string> id = newID ? newID() : core::NewID();
  if (!id.ok()) return;
  wire::SessionRequestTimeMessage message;
  message.payload.request_id = *id;
  message.payload.requested_ms = kQuickAskMs;
  message.payload.reason = std::nullopt;
  // The answer is dropped: the next status shows the request's fate.
  go([this, message = std::move(message)](const base::Context&) {
    static_cast<void>(client->RequestTime(ctx, message));
  });
}

menuFlags SessionShell::flags() const {
  return {setup.load(), startOver.load(), signOut.load()};
}

std::string SessionShell::panelTitle(const wire::SessionStatus& s) const { return shell::panelTitle(s, flags()); }
std::string SessionShell::summary(const wire::SessionStatus& s) const { return shell::summary(s, flags()); }
sessionMenuDisplay SessionShell::menuDisplay(const wire::SessionStatus& s) const {
  return shell::menuDisplay(s, flags());
}

dk::Menu SessionShell::menuItems(const wire::SessionStatus& s) {
  dk::Menu menu;
  for (sessionMenuItem& item : menuDisplay(s).items) {
    dk::MenuItem row;
    // An empty label stands for a separator. A row with a label but no action gets no click and is
    // mere text.
    if (item.label.empty()) {
      row.separator = true;
    } else {
      row.label = std::move(item.label);
      row.enabled = !item.disabled;
      if (!item.action.empty()) {
        row.click = [this, action = std::move(item.action)] { activateMenuItem(action); };
      }
    }
    menu.push_back(std::move(row));
  }
  return menu;
}

void SessionShell::activateMenuItem(std::string_view action) {
  if (action == kAskMenuAction) {
    quickAsk();
  } else if (action == kSetupMenuAction) {
    if (steps.openFirstRun) steps.openFirstRun();
  } else if (action == kDetailsMenuAction) {
    if (steps.open) steps.open();
  } else if (action == kSignOutMenuAction) {
    // Sign-out and download run as tasks, which keeps the main thread free. signOut is read when
    // the task runs, so a flag cleared since the click stops the action.
    go([this](const base::Context& task) {
      if (signOut.load() && device) static_cast<void>(device->run(task, nullptr, kSignOutAction));
    });
  } else if (action == kDownloadMenuAction) {
    go([this](const base::Context&) {
      static_cast<void>(platform.OpenExternal(std::string(pairing::DefaultURL) + std::string(kInstallPath)));
    });
  }
}

dk::Response SessionShell::noticeAction(const dk::Request& request) {
  // Either size can refuse the body before it is decoded: 128 bytes pass, 129 do not, and neither
  // does a shorter body with a declared length of 129.
  if (request.body.size() > kNoticeActionLimit ||
      (request.content_length && *request.content_length > kNoticeActionLimit)) {
    return dk::TextError(400, "Invalid action");
  }
  noticeActionBody body;
  if (strictjson::DecodeStored(request.body, body, strictjson::Mode::kStrict) || body.id.empty()) {
    return dk::TextError(400, "Invalid action");
  }
  std::shared_ptr<const notify::Notice> notice = steps.currentNotice ? steps.currentNotice() : nullptr;
  bool offered = false;
  if (notice) {
    for (const notify::NoticeAction& a : notice->actions) offered = offered || a.id == body.id;
  }
  // With "ask" and "details" on screen, an id "setup" gets 409, as does any id once the notice has
  // gone.
  if (!offered) return dk::TextError(409, "Action unavailable");
  dispatchAction(body.id);
  // 204 means that the action was passed on; quickAsk may still find asking not allowed and send
  // nothing.
  return noContent();
}

dk::Response SessionShell::requestTime(const dk::Request& request) {
  std::optional<std::string> type = request.Header("Content-Type");
  if (!type || *type != "application/json") return dk::TextError(415, "Send JSON");
  // A declared length that the body does not have is a body that was not read whole.
  const bool cut = request.content_length && *request.content_length != request.body.size();
  if (request.body.size() > kRequestTimeLimit || cut) return dk::TextError(400, "Invalid request");
  wire::SessionRequestTimeMessage message;
  if (wire::Decode("SessionRequestTimeMessage", request.body, message)) return dk::TextError(400, "Invalid request");
  {
    std::lock_guard lock(mu);
    if (!status.ask.allowed) return dk::TextError(409, "Request unavailable");
  }
  // Called without mu, so a status can be stored meanwhile. The call runs under the request's
  // context, where quickAsk uses the root one.
  if (client->RequestTime(request.ctx, message)) return dk::TextError(409, "Request not confirmed");
  return noContent();
}

dk::Handler SessionShell::handler() {
  SessionRoutes routes;
  // Without a device the handler stays empty and routeTable drops the route. RunSession therefore
  // makes the device before it registers the scheme.
  if (device) routes.openDeviceAction = openDeviceActionRoute(*device, ctx);
  routes.noticeAction = [this](const dk::Request& r) { return noticeAction(r); };
  routes.subscribe = [this](const dk::Request& r) { return pages.subscribeHandler(r); };
  routes.signOutSubscribe = [this](const dk::Request& r) { return signOutPages.subscribeHandler(r); };
  routes.startOverSubscribe = [this](const dk::Request& r) { return startOverPages.subscribeHandler(r); };
  routes.requestTime = [this](const dk::Request& r) { return requestTime(r); };
  return sessionRouteTable(std::move(routes), webui::Handler());
}

wire::SessionStatus SessionShell::currentStatus() {
  std::lock_guard lock(mu);
  return status;
}

base::Error RunSession(dk::Platform& platform, Options options, sessionHooks hooks) {
  // 1. The root context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Clock& clock = hooks.clock ? *hooks.clock : base::SystemClock();

  // 2. The application.
  platform.SetName(std::string(kSessionAppName));
  platform.SetVersion(options.Version);
  platform.SetActivationPolicy(dk::ActivationPolicy::kAccessory);

  // 3. The shell, at the unknown status, with its feeds bound to their page events.
  auto shell = std::make_unique<SessionShell>(platform, ctx, clock, std::move(options));
  SessionShell& s = *shell;
  s.pages.emitTo(platform, std::string(kSessionEvent));
  s.signOutPages.emitTo(platform, std::string(kSignOutEvent));
  s.startOverPages.emitTo(platform, std::string(kStartOverEvent));
  s.newID = std::move(hooks.newID);

  // 4. The flyout's logger.
  s.flyoutLogger = applog::Default();

  // 5. The desktop actions, whose dialogs the surfaces present.
  MessageOperation message = [&s](const std::shared_ptr<dk::Window>& parent, const MessageOptions& opts) {
    // Looked up at each call, because the steps are bound only later, by hooks.bind.
    if (s.steps.showDeviceMessage) return s.steps.showDeviceMessage(parent, opts);
    return showNativeMessage(s.platform, s.ctx, parent, opts);
  };
  s.device = std::make_unique<deviceActionUI>(hooks.actions ? hooks.actions() : nativeDeviceActions(platform),
                                              std::move(message),
                                              hooks.removed ? std::move(hooks.removed) : deviceAlreadyRemoved, clock);

  // 6. The native notifier; its buttons come back as actions.
  s.notifier = notify::Adapter::New(ctx, [&s](const std::string& action) { s.dispatchAction(action); }, clock);

  // 7. The dialler.
  session::Dialer dial = s.options.Dial ? s.options.Dial : session::UnixDialer(session::SocketPath());

  // 8. The warning acknowledgement.
  s.ack.sendTo(s.acks);

  // 9. The client.
  s.client = std::make_unique<session::Client>(std::move(dial), clock);
  s.client->Status = [&s](const wire::SessionStatusMessage& m) { s.update(m); };
  s.client->Connection = [&s](bool connected) { s.connection(connected); };

  // The surfaces and watchers bind their steps now, before anything can call them.
  if (hooks.bind) hooks.bind(s);

  // 10. The page routes.
  if (base::Error err = platform.RegisterScheme(s.handler())) {
    cancel();
    return err;
  }

  // 11. Ready: the menu-bar item, the window, the client, the acknowledgement and the watcher.
  std::jthread clientThread, ackThread, watcherThread;
  platform.OnReady([&] {
    if (!s.options.WindowOnly && s.steps.startTray) s.steps.startTray();
    if (s.options.Open && s.steps.open) s.steps.open();
    clientThread = std::jthread([&s] { static_cast<void>(s.client->Run(s.ctx)); });
    ackThread = std::jthread([&s] {
      static_cast<void>(acknowledgementTask(s.ctx, s.acks, s.ack, [&s](const base::Context& c, std::string_view period) {
        return s.client->WarningShown(c, period);
      }));
    });
    // watch refers to the step inside the shell, so the thread may use it after this callback has
    // returned.
    auto& watch = s.options.WindowOnly ? s.steps.watchSignOut : s.steps.watchSetup;
    if (watch) watcherThread = std::jthread([&s, &watch] { watch(s.ctx); });
  });

  // 12. Quitting.
  platform.OnBeforeQuit([&s] {
    if (s.steps.closeForQuit) s.steps.closeForQuit();
  });
  platform.OnAllWindowsClosed([&s] {
    if (s.options.WindowOnly) s.platform.Post([&s] { s.platform.Quit(); });
  });

  // 13. The loop; then everything the shell started ends with the root context.
  base::Error err = platform.Run();
  // Cancelling comes first: the threads run until the context ends, and a join before it could
  // wait for good.
  cancel();
  // A thread is not joinable when the loop ended before the application was ready or, for the
  // watcher, when no step was bound.
  if (clientThread.joinable()) clientThread.join();
  if (ackThread.joinable()) ackThread.join();
  if (watcherThread.joinable()) watcherThread.join();
  // Tasks use client and device, which are declared after tasks and would be destroyed before it.
  static_cast<void>(s.tasks.Wait());
  s.keep.clear();
  shell.reset();
  return err;
}

}  // namespace tavmin::desktop::shell
