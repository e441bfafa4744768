#pragma once
// Driver: what the user and the system do to the headless shell, played from any thread. Each call
// runs on the main thread and returns once it has (ErrLoopClosed when the loop has closed). Tests
// use it through testing::DeskScript; the page server forwards real pages' signals through it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/deskshell/notification_center.h"
#include "sim/deskshell/platform.h"

namespace tavmin::sim::deskshell {

// "no such window", "no such dialog", "no such button", "no menu open", "no such menu row",
// "no menu-bar item", "no such notification".
const base::Error& ErrNoWindow();
const base::Error& ErrNoDialog();
const base::Error& ErrNoButton();
const base::Error& ErrNoMenu();
const base::Error& ErrNoMenuRow();
const base::Error& ErrNoTray();
const base::Error& ErrNoNotification();

class Driver {
 public:
  explicit Driver(Platform& platform) : platform_(platform) {}

  // The window's page signalled that it can be shown.
  base::Error Ready(uint64_t window);
  // The system brought the window on screen (the user picked it from the Dock or a window list).
  base::Error Shown(uint64_t window);
  base::Error RendererGone(uint64_t window, std::string reason);
  // The user pressed the window's close button: a close request.
  base::Error RequestClose(uint64_t window);
  // Another application took the focus from the window.
  base::Error Blur(uint64_t window);

  // A click on the menu-bar item: opens its attached menu when it has one, else the click event.
  base::Error ClickTray();
  base::Error RightClickTray();
  // Chooses a row of the open menu by its labels from the top (a submenu's row after its parent's).
  base::Error ChooseMenuRow(const std::vector<std::string>& labels);
  base::Error DismissMenu();
  // Chooses a row of the application menu, e.g. {"Window", "Close"}.
  base::Error ChooseAppMenuRow(const std::vector<std::string>& labels);

  base::Error AnswerDialog(uint64_t dialog, MessageAnswer answer);
  // Return answers with the default button, Escape with the cancel button (the default when none).
  base::Error PressReturn(uint64_t dialog);
  base::Error PressEscape(uint64_t dialog);
  base::Error FailDialog(uint64_t dialog, base::Error err);

  base::Error SetAppearance(Appearance appearance);
  base::Error SetWorkArea(Rect area);
  // The next menu-bar item cannot be created (none: it can again).
  base::Error FailTray(base::Error err);
  base::Error FailOpenExternal(base::Error err);

  // The process's notification center (NotificationCenter::Current). These calls stand in for the
  // center's own queue: they run on the calling thread, not the main thread, and return once the
  // delegate has had the call.
  //
  // How the user answers the next authorization requests: grant, deny, or never (a time-out); err
  // comes back with the answer and refuses it.
  void SetNotificationAuthorization(AuthorizationAnswer answer, base::Error err = {});
  // Answers the requests held under AuthorizationAnswer::kNever, late.
  void AnswerHeldAuthorizations(bool granted);
  // The next adds fail with err (none: they succeed again).
  void FailNotificationAdd(base::Error err);
  // The user clicks the button action of the delivered notification identifier (ErrNoButton when
  // its category has no such action), its body, or dismisses it.
  base::Error ClickNotificationButton(std::string_view identifier, std::string_view action);
  base::Error ClickNotificationBody(std::string_view identifier);
  base::Error DismissNotification(std::string_view identifier);
  // Another part of the process posts request, without the application's marks.
  base::Error PostForeignNotification(NotificationRequest request);

 private:
  static base::Error respondWith(std::string_view identifier, std::string_view action);
  base::Error onWindow(uint64_t window, const std::function<void(Window&)>& act);
  base::Error clickTray(std::vector<std::function<void()>> Tray::*handlers);

  Platform& platform_;
};

}  // namespace tavmin::sim::deskshell
