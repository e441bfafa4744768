#pragma once
// The session shell's own surfaces: the pending lock and its reminders, the notice banner, the
// grace banner that stands above every window while the lock is imminent, the menu-bar item with
// its flyout, the session window, and the hand-over of desktop-action dialogs. The session shell
// owns one sessionSurfaces and keeps it until its application loop has ended (window handlers
// refer to it).
//
// Threads: everything here runs on the main thread (checked in debug builds) except remind,
// showNotice, withdrawNotice and showDeviceMessage, which run on tasks and hand their window work
// to the main thread, and currentNotice, safe from any thread.
//
// Locks: the shell's mu guards its status and, here, notice_, ending_ and restoreEnding_. It is
// never held while window work runs or while the main thread is waited for, and it is taken after
// nothing else of this class.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/tasks.h"
#include "base/time.h"
#include "desktop/shell/native.h"
#include "desktop/shell/notice.h"
#include "desktop/shell/warning_ack.h"
#include "logfmt/logfmt.h"
#include "sim/deskshell/platform.h"
#include "wire/session.h"

namespace tavmin::desktop::shell {

// A banner that has not appeared this long after it was built is logged and shown again.
inline constexpr base::nanoseconds kShownCheck = std::chrono::seconds(5);

inline constexpr std::string_view kGraceBannerPage = "/session?surface=grace";
inline constexpr std::string_view kNoticePage = "/notice";
inline constexpr std::string_view kSessionWindowPage = "/session?surface=window";

// The menu-bar item as it is created, before the first status.
sim::deskshell::TrayOptions sessionTrayOptions();
// The session window; websiteFilter when the website-filter desktop action exists.
sim::deskshell::WindowOptions sessionWindowOptions(bool websiteFilter);
// The application menu: "Tavmin" (About, Hide), Edit, "Window" (Close, Minimize).
sim::deskshell::Menu sessionAppMenu();

// The native notifier as the shell uses it; an empty notify means there is none, an empty withdraw
// that it offers no withdrawal.
struct noticeNotifier {
  std::function<base::Error(const base::Context&, const Notice&)> notify;
  std::function<void(std::string_view id)> withdraw;
};

// What applying a status asks of the shell: a reminder to deliver under ctx (none when ctx is
// empty), and whether the ending banner is to be opened again at once.
struct reminderRequest {
  std::optional<base::Context> ctx;
  Notice notice;
  bool restore = false;
};

// What the surfaces take from the shell. The references outlive the sessionSurfaces.
struct surfaceDeps {
  sim::deskshell::Platform& platform;
  base::Clock& clock;
  // The shell's mu and the status it guards.
  std::mutex& mu;
  wire::SessionStatus& status;
  const std::atomic<bool>& startOver;
  // The shell's root context: every pending ending's context is a child of it, and dialogs are
  // waited for under it.
  base::Context root;
  // The shell's tasks; reminders run there and return no error.
  base::TaskGroup& tasks;
  warningAck& ack;
  // Runs fn on the main thread after d.
  std::function<void(base::nanoseconds d, std::function<void()> fn)> later;
  // instant converted to the status's zone.
  std::function<base::Time(const wire::SessionStatus&, const base::Time&)> inStatusZone;
  // The menu-bar item's menu for a status.
  std::function<sim::deskshell::Menu(const wire::SessionStatus&)> menuItems;
  // Whether the website-filter desktop action exists.
  std::function<bool()> websiteFilter;
  noticeNotifier notifier;
  logfmt::Logger logger;
  // Debug records of the flyout's timing; none when empty.
  std::optional<logfmt::Logger> flyoutLogger;
  // Builders; empty ones take the banner window builder (below the grace banner) and
  // newSessionFlyout.
  std::function<std::shared_ptr<sim::deskshell::Window>(sim::deskshell::WindowOptions)> newNoticeWindow;
  std::function<std::shared_ptr<sim::deskshell::Window>(const flyoutOptions&)> newFlyout;
};

class sessionSurfaces {
 public:
  explicit sessionSurfaces(surfaceDeps deps);
  sessionSurfaces(const sessionSurfaces&) = delete;
  sessionSurfaces& operator=(const sessionSurfaces&) = delete;
  // Cancels a pending ending.
  ~sessionSurfaces();

  // ---- the pending ending and notices ----

  // Stores status under mu and settles the pending ending with it; remind: the status carries a
  // due reminder. Main thread.
  reminderRequest updateStatus(const wire::SessionStatus& status, bool remind);
  // Starts the reminder that updateStatus asked for, if any, on the shell's tasks. Main thread.
  void startReminder(const reminderRequest& request, bool grace);
  // Delivers one reminder: the native notification, and the notice banner outside grace. Task.
  void remind(const base::Context& ctx, const Notice& notice, bool grace);
  // Asks for a notice banner; ctx's error when it has ended. Task (waits for the main thread).
  base::Error showNotice(const base::Context& ctx, const Notice& notice);
  // Takes the notice with id off the banner and out of the native notifications. Task.
  void withdrawNotice(std::string_view id);
  // Brings the notice window in line with the current notice; open: build it when none is open.
  void renderNotice(bool open);
  // After the start-over flag changed: a current notice that the grace banner now stands for is
  // cleared and the notice window brought in line. Main thread.
  void startOverChanged();
  // The grace banner for status's phase, feeding the warning acknowledgement.
  void updateGraceBanner(const wire::SessionStatus& status);
  // Logs whether window appeared, and shows it when it has not after kShownCheck.
  void reportShown(const std::shared_ptr<sim::deskshell::Window>& window, std::string_view surface);
  // The notice that should be on screen, or null. Any thread (takes mu).
  std::shared_ptr<const Notice> currentNotice() const;

  // ---- menu-bar item, flyout, session window ----

  void startTray();
  // The menu-bar item, or null.
  std::shared_ptr<sim::deskshell::Tray> tray() const { return tray_; }
  bool flyoutActive() const;
  void openFlyout();
  void prepareFlyout();
  void showFlyout(base::nanoseconds requestedAt);
  std::shared_ptr<sim::deskshell::Window> newSessionFlyout(const flyoutOptions& options);
  // The flyout with a menu-bar item, else the session window.
  void open();
  void restoreAccessoryPolicy();
  // Destroys the flyout and the grace banner, which refuse to close, so the application can quit.
  void closeForQuit();
  // The desktop actions' message dialog: presents on the main thread and waits for the answer on
  // the calling task. "device action dialog unavailable" once the main loop has closed.
  base::Result<nativeAnswer> showDeviceMessage(const std::shared_ptr<sim::deskshell::Window>& parent,
                                               const MessageOptions& options);

  // For the shell and its tests.
  std::shared_ptr<sim::deskshell::Window> flyout() const { return flyout_; }
  std::shared_ptr<sim::deskshell::Window> sessionWindow() const { return window_; }
  std::shared_ptr<sim::deskshell::Window> graceBanner() const { return panel_; }
  std::shared_ptr<sim::deskshell::Window> noticeWindow() const { return noticeWindow_; }

 private:
  void setEnding(const std::string& period, const base::Time& deadline, bool canAsk);
  bool noticeWindowOpen() const;
  void assertMain() const;

  surfaceDeps d_;

  // Guarded by d_.mu.
  std::shared_ptr<const Notice> notice_;
  std::optional<sessionEnding> ending_;
  bool restoreEnding_ = false;

  // Main thread.
  std::shared_ptr<sim::deskshell::Window> noticeWindow_;
  std::shared_ptr<const Notice> windowNotice_;
  std::shared_ptr<sim::deskshell::Window> panel_;
  std::shared_ptr<sim::deskshell::Tray> tray_;
  std::shared_ptr<sim::deskshell::Window> flyout_;
  bool flyoutReady_ = false;
  std::optional<base::nanoseconds> flyoutRequestedAt_;
  std::optional<base::nanoseconds> flyoutShownAt_;
  std::shared_ptr<sim::deskshell::Window> window_;
  bool showingDeviceDialog_ = false;
};

}  // namespace tavmin::desktop::shell
