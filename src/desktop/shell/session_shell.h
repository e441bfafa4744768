#pragma once
// The per-login session shell: one connection to the daemon's session socket, the status each
// line brings applied to the pages, the menu-bar item and the banners, the page routes of the
// session surfaces, and the user's requests for more time. As the session agent it lives in the
// menu bar; in the "open" mode it shows the session window only and quits with its last window.
//
// The surfaces (pending ending, notices, banners, menu-bar item, flyout, session window) and the
// setup watchers are steps that their owners bind into the shell before it starts (sessionSteps);
// an empty step is skipped.
//
// Threads: the main thread (window, menu-bar and page work, update's application, the menu
// actions); the client's, the acknowledgement's and the watcher's std::jthreads, started when the
// application is ready; short tasks (reminders, quick asks, later) on `tasks`; the custom scheme's
// request threads. All of them end with the root context and are joined after the loop.
//
// Locks: mu guards status (and the surfaces' notice, ending and restoreEnding) and is never held
// while the main thread is waited for. The flags are atomics. The
// timers' lock is a leaf but for the task group's own, taken inside it.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/tasks.h"
#include "base/time.h"
#include "desktop/notify/notify.h"
#include "desktop/shell/device_action.h"
#include "desktop/shell/native.h"
#include "desktop/shell/session_texts.h"
#include "desktop/shell/snapshot_feed.h"
#include "desktop/shell/warning_ack.h"
#include "logfmt/logfmt.h"
#include "session/client.h"
#include "sim/deskshell/platform.h"
#include "wire/session.h"

namespace tavmin::desktop::shell {

inline constexpr std::string_view kSessionAppName = "Tavmin";
// The largest notice-action body.
inline constexpr size_t kNoticeActionLimit = 128;
// The largest request-for-time body.
inline constexpr size_t kRequestTimeLimit = 1048576;
// The product's install page, under the pairing service's public origin.
inline constexpr std::string_view kInstallPath = "/install";

// What the application's entry hands the shell.
struct Options {
  std::string Version;
  // Open the flyout (or the session window) at once.
  bool Open = false;
  // No menu-bar item; the application quits when its last window closes.
  bool WindowOnly = false;
  // The session-socket dialler; the daemon's socket when empty.
  session::Dialer Dial;
};

// What storing one status leaves to do once the pages have it.
struct statusApplied {
  // The ending banner is to be opened again at once.
  bool restore = false;
  // Starts the reminder the status asked for, given whether the phase is "grace"; empty: none.
  std::function<void(bool grace)> remind;
};

// The steps the shell's other parts supply. All but the watchers and showDeviceMessage run on the
// main thread.
struct sessionSteps {
  // Stores status under mu and settles the pending ending (update step 1); remind: the message
  // carries a due reminder. When empty the shell stores the status itself.
  std::function<statusApplied(const wire::SessionStatus& status, bool remind)> updateStatus;
  // Brings the notice window in line with the current notice.
  std::function<void(bool open)> renderNotice;
  // The grace banner for the status's phase, feeding the warning acknowledgement.
  std::function<void(const wire::SessionStatus& status)> graceBanner;
  // The menu-bar item, or null.
  std::function<std::shared_ptr<sim::deskshell::Tray>()> tray;
  std::function<void()> startTray;
  // The flyout, or the session window without a menu-bar item.
  std::function<void()> open;
  // Lets the windows that refuse to close go, so that the application can quit.
  std::function<void()> closeForQuit;
  // The notice on screen, or null. Any thread (takes mu).
  std::function<std::shared_ptr<const notify::Notice>()> currentNotice;
  // The desktop actions' message dialog; a task's call. showNativeMessage when empty.
  std::function<base::Result<nativeAnswer>(const std::shared_ptr<sim::deskshell::Window>& parent,
                                           const MessageOptions& options)>
      showDeviceMessage;
  // The setup watchers: run on their own thread until ctx ends (watchSetup in the session-agent
  // mode, watchSignOut in the "open" mode).
  std::function<void(const base::Context& ctx)> watchSetup;
  std::function<void(const base::Context& ctx)> watchSignOut;
  // The menu's "setup": starts the first-run window.
  std::function<void()> openFirstRun;
};

class SessionShell;

// What RunSession takes besides the options; the defaults are this computer's.
struct sessionHooks {
  // Binds the steps (and whatever they own, into SessionShell::keep) once the shell is built and
  // before anything starts. Main thread.
  std::function<void(SessionShell& shell)> bind;
  // The clock of the client, the reminders and later; the system's when null.
  base::Clock* clock = nullptr;
  // Makes the desktop actions; the platform's own (nativeDeviceActions) when empty.
  std::function<deviceActions()> actions;
  // Whether the computer was removed from its group; deviceAlreadyRemoved when empty.
  std::function<bool(const base::Context&)> removed;
  // A new request id; core::NewID when empty.
  std::function<base::Result<std::string>()> newID;
};

class SessionShell {
 public:
  // At the unknown status, its feeds set and not yet bound to their page events.
  SessionShell(sim::deskshell::Platform& platform, base::Context ctx, base::Clock& clock, Options options);
  SessionShell(const SessionShell&) = delete;
  SessionShell& operator=(const SessionShell&) = delete;
  // Stops the pending later timers; the owner has ended ctx and joined the threads before.
  ~SessionShell();

  sim::deskshell::Platform& platform;
  base::Clock& clock;
  const Options options;
  // The root context: every task of the shell runs under it.
  const base::Context ctx;
  sessionSteps steps;

  std::mutex mu;
  wire::SessionStatus status;  // guarded by mu

  // The page feeds: "tavmin:session", "tavmin:sign-out", "tavmin:start-over".
  snapshotFeed<wire::SessionStatus> pages;
  snapshotFeed<bool> signOutPages;
  snapshotFeed<bool> startOverPages;

  std::atomic<bool> setup{false};
  std::atomic<bool> startOver{false};
  std::atomic<bool> signOut{false};

  // The short tasks: reminders, quick asks, later. A task returns no error (a failing one would end
  // the group's context).
  base::TaskGroup tasks;
  std::unique_ptr<session::Client> client;
  shell::ackQueue acks{kAckQueue};
  warningAck ack;
  std::shared_ptr<notify::Adapter> notifier;
  std::unique_ptr<deviceActionUI> device;
  std::optional<logfmt::Logger> flyoutLogger;
  std::function<base::Result<std::string>()> newID;
  // What the bound steps own; released after the loop, before the shell.
  std::vector<std::shared_ptr<void>> keep;

  // Runs fn on the main thread and returns once it has run (at once when the loop has closed).
  void runOnMain(std::function<void()> fn);
  // After d on the shell's clock, runs fn through runOnMain; nothing once ctx has ended.
  void later(base::nanoseconds d, std::function<void()> fn);
  // Starts fn on the shell's tasks under their context.
  void go(std::function<void(const base::Context&)> fn);

  // The client's status callback: applies one status message on the main thread.
  void update(const wire::SessionStatusMessage& message);
  // The client's connection callback.
  void connection(bool connected);
  // "ask": quickAsk; "details": open on the main thread; anything else nothing. Any thread.
  void dispatchAction(std::string_view action);
  // Asks for 15 more minutes when asking is allowed. Any thread.
  void quickAsk();

  // The flags as they are now.
  menuFlags flags() const;
  std::string panelTitle(const wire::SessionStatus& status) const;
  std::string summary(const wire::SessionStatus& status) const;
  sessionMenuDisplay menuDisplay(const wire::SessionStatus& status) const;
  // The platform menu of menuDisplay; each row runs activateMenuItem with its action.
  sim::deskshell::Menu menuItems(const wire::SessionStatus& status);
  // Runs a menu action. Main thread.
  void activateMenuItem(std::string_view action);

  // The route handlers.
  sim::deskshell::Response noticeAction(const sim::deskshell::Request& request);
  sim::deskshell::Response requestTime(const sim::deskshell::Request& request);
  // The session handler: the routes over the embedded web interface.
  sim::deskshell::Handler handler();

  // The status last applied.
  wire::SessionStatus currentStatus();

 private:
  // update's steps, on the main thread.
  void apply(const wire::SessionStatus& status, bool remind);

  // Shared with the timers' calls, which may still be starting when the shell goes: they take its
  // lock and find it closed.
  struct laterState {
    std::mutex mu;
    bool closed = false;
  };
  const std::shared_ptr<laterState> later_ = std::make_shared<laterState>();
  struct pendingTimer {
    std::unique_ptr<base::Timer> timer;
    std::shared_ptr<std::atomic<bool>> fired;
  };
  std::vector<pendingTimer> timers_;  // guarded by later_->mu
};

// The shell from start to end of the application loop: the custom scheme's registration error, or
// the loop's own result.
base::Error RunSession(sim::deskshell::Platform& platform, Options options, sessionHooks hooks = {});

}  // namespace tavmin::desktop::shell
