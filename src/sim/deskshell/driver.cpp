/*
 * Plays the user and the system towards the simulated desktop: it clicks, closes, answers dialogs,
 * picks menu rows and plants faults. Actions on windows, the tray, menus and dialogs run as a
 * closure through RunOnMain, which looks up its target and leaves any refusal in a local error.
 * That local is read as soon as RunOnMain returns, so the closure must have finished by then; an
 * error from RunOnMain itself is returned first. Planted faults are stored under the owner's
 * mutex, and notification calls go directly to the current NotificationCenter.
 */
#include "sim/deskshell/driver.h"

#include <algorithm>
#include <mutex>
#include <optional>

namespace tavmin::sim::deskshell {

namespace {

// The row named by labels, descending through submenus.
const MenuItem* findRow(const Menu& menu, const std::vector<std::string>& labels) {
  // The menu in which the next label is looked up. For {"File", "Open"} the first pass finds
  // "File" and moves to its submenu, where the second finds "Open". The returned pointer leads
  // into menu, so it is good only while that menu exists unchanged; an empty label list gives
  // null.
  const Menu* level = &menu;
  const MenuItem* row = nullptr;
  for (const std::string& label : labels) {
    if (!level) return nullptr;
    row = nullptr;
    for (const MenuItem& it : *level) {
      // The first row with the label wins, so a later row with the same label cannot be reached.
      if (!it.separator && it.label == label) {
        row = &it;
        break;
      }
    }
    if (!row) return nullptr;
    // Null marks a row without a submenu: the search may end on it, but a further label fails.
    level = row->submenu.empty() ? nullptr : &row->submenu;
  }
  return row;
}

}  // namespace

// Built at the first call and not at program start, so it can be used even while other globals are
// being initialised. C++ makes that first call thread-safe. The error functions below work the
// same way.
const base::Error& ErrNoWindow() {
  static const base::Error err = base::New("no such window");
  return err;
}
const base::Error& ErrNoDialog() {
  static const base::Error err = base::New("no such dialog");
  return err;
}
const base::Error& ErrNoButton() {
  static const base::Error err = base::New("no such button");
  return err;
}
const base::Error& ErrNoMenu() {
  static const base::Error err = base::New("no menu open");
  return err;
}
const base::Error& ErrNoMenuRow() {
  static const base::Error err = base::New("no such menu row");
  return err;
}
const base::Error& ErrNoTray() {
  static const base::Error err = base::New("no menu-bar item");
  return err;
}
const base::Error& ErrNoNotification() {
  static const base::Error err = base::New("no such notification");
  return err;
}

// Runs act on the main thread with the window, or answers that there is none.
base::Error Driver::onWindow(uint64_t window, const std::function<void(Window&)>& act) {
  // Set inside the closure when the window is missing, and kept apart from err, which says that
  // the closure could not be run.
  base::Error out;
  if (base::Error err = platform_.RunOnMain([&] {
        auto w = platform_.FindWindow(window);
        if (!w) {
          out = ErrNoWindow();
          return;
        }
        act(*w);
      })) {
    return err;
  }
  return out;
}

base::Error Driver::Ready(uint64_t window) {
  return onWindow(window, [&](Window& w) { w.fireReady(); });
}

base::Error Driver::Shown(uint64_t window) {
  return onWindow(window, [&](Window& w) { w.Show(); });
}

base::Error Driver::RendererGone(uint64_t window, std::string reason) {
  return onWindow(window, [&](Window& w) { w.fireRendererGone(reason); });
}

base::Error Driver::RequestClose(uint64_t window) {
  return onWindow(window, [&](Window& w) { w.Close(); });
}

base::Error Driver::Blur(uint64_t window) {
  // A window without focus is left alone and the call still succeeds. Null means that no window
  // has focus afterwards.
  return onWindow(window, [&](Window& w) { if (w.IsFocused()) platform_.focusChanged(nullptr); });
}

// A click pops the item's menu up when it has one, else runs the click's handlers (a copy: a
// handler may change them).
base::Error Driver::clickTray(std::vector<std::function<void()>> Tray::*handlers) {
  base::Error out;
  if (base::Error err = platform_.RunOnMain([&] {
        auto t = platform_.CurrentTray();
        if (!t) {
          out = ErrNoTray();
          return;
        }
        // With a menu set neither list of handlers runs, so left and right clicks then do the same
        // thing.
        if (t->menu_) {
          t->PopUpContextMenu(nullptr);
          return;
        }
        auto run = (*t).*handlers;
        for (auto& fn : run) fn();
      })) {
    return err;
  }
  return out;
}

base::Error Driver::ClickTray() { return clickTray(&Tray::on_click_); }

base::Error Driver::RightClickTray() { return clickTray(&Tray::on_right_click_); }

base::Error Driver::ChooseMenuRow(const std::vector<std::string>& labels) {
  base::Error out;
  if (base::Error err = platform_.RunOnMain([&] {
        auto t = platform_.CurrentTray();
        if (!t || !t->open_menu_) {
          out = ErrNoMenu();
          return;
        }
        const MenuItem* row = findRow(*t->open_menu_, labels);
        // Rows that are disabled or that only open a submenu cannot be chosen; the menu then stays
        // open.
        if (!row || !row->enabled || !row->submenu.empty()) {
          out = ErrNoMenuRow();
          return;
        }
        // Copied because row points into open_menu_, which is destroyed by the reset below.
        std::function<void()> click = row->click;
        // The menu closes before the row's action runs, as a real menu does.
        t->open_menu_.reset();
        auto dismissed = std::move(t->dismissed_);
        // A moved-from std::function has an unspecified value, so it is cleared explicitly. This
        // happens before the callbacks run, so a callback that opens another menu can set a new
        // handler without having it wiped here.
        t->dismissed_ = nullptr;
        if (click) click();
        if (dismissed) dismissed();
      })) {
    return err;
  }
  return out;
}

base::Error Driver::DismissMenu() {
  base::Error out;
  if (base::Error err = platform_.RunOnMain([&] {
        auto t = platform_.CurrentTray();
        if (!t || !t->open_menu_) {
          out = ErrNoMenu();
          return;
        }
        t->open_menu_.reset();
        // Taken out and cleared before the call, as in ChooseMenuRow, so the handler runs once for
        // this menu.
        auto dismissed = std::move(t->dismissed_);
        t->dismissed_ = nullptr;
        if (dismissed) dismissed();
      })) {
    return err;
  }
  return out;
}

base::Error Driver::ChooseAppMenuRow(const std::vector<std::string>& labels) {
  base::Error out;
  if (base::Error err = platform_.RunOnMain([&] {
        // A local copy: row points into it, and it outlives the click even if the handler installs
        // another application menu.
        Menu menu = platform_.ApplicationMenu();
        const MenuItem* row = findRow(menu, labels);
        if (!row || !row->enabled || !row->submenu.empty()) {
          out = ErrNoMenuRow();
          return;
        }
        if (row->click) row->click();
      })) {
    return err;
  }
  return out;
}

base::Error Driver::AnswerDialog(uint64_t dialog, MessageAnswer answer) {
  base::Error out;
  if (base::Error err = platform_.RunOnMain([&] {
        for (const PendingDialog& d : platform_.Dialogs()) {
          if (d.id != dialog) continue;
          // A dialog without buttons shows one "OK".
          int buttons = std::max<int>(static_cast<int>(d.options.buttons.size()), 1);
          // Three buttons allow responses 0 to 2; a dialog without buttons allows only 0.
          if (answer.response < 0 || answer.response >= buttons) {
            out = ErrNoButton();
            return;
          }
          platform_.answerDialog(dialog, answer);
          return;
        }
        out = ErrNoDialog();
      })) {
    return err;
  }
  return out;
}

base::Error Driver::PressReturn(uint64_t dialog) {
  for (const PendingDialog& d : platform_.Dialogs()) {
    // AnswerDialog looks the dialog up again on the main thread, so one that closes in between
    // gives ErrNoDialog. The checkbox keeps the state the dialog was opened with.
    if (d.id == dialog) return AnswerDialog(dialog, {d.options.default_id, d.options.checkbox_checked});
  }
  return ErrNoDialog();
}

base::Error Driver::PressEscape(uint64_t dialog) {
  for (const PendingDialog& d : platform_.Dialogs()) {
    if (d.id != dialog) continue;
    int n = static_cast<int>(d.options.buttons.size());
    // Escape uses cancel_id if it names a button, otherwise default_id. With two buttons a
    // cancel_id of 1 is used, while -1 or 2 falls back.
    int id = d.options.cancel_id >= 0 && d.options.cancel_id < std::max(n, 1) ? d.options.cancel_id : d.options.default_id;
    return AnswerDialog(dialog, {id, d.options.checkbox_checked});
  }
  return ErrNoDialog();
}

base::Error Driver::FailDialog(uint64_t dialog, base::Error err) {
  base::Error out;
  if (base::Error e = platform_.RunOnMain([&] {
        for (const PendingDialog& d : platform_.Dialogs()) {
          if (d.id != dialog) continue;
          // An empty error would not say that anything failed, so a general one takes its place.
          platform_.answerDialog(dialog, err ? err : ErrDialogUnavailable());
          return;
        }
        out = ErrNoDialog();
      })) {
    return e;
  }
  return out;
}

base::Error Driver::SetAppearance(Appearance appearance) {
  return platform_.RunOnMain([&] { platform_.setAppearance(appearance); });
}

base::Error Driver::SetWorkArea(Rect area) {
  return platform_.RunOnMain([&] {
    std::lock_guard lock(platform_.mu_);
    platform_.work_area_ = area;
  });
}

base::Error Driver::FailTray(base::Error err) {
  std::lock_guard lock(platform_.mu_);
  platform_.tray_fault_ = std::move(err);
  return {};
}

base::Error Driver::FailOpenExternal(base::Error err) {
  std::lock_guard lock(platform_.mu_);
  platform_.open_fault_ = std::move(err);
  return {};
}

void Driver::SetNotificationAuthorization(AuthorizationAnswer answer, base::Error err) {
  NotificationCenter& center = NotificationCenter::Current();
  // Both fields change under one lock, so code that holds it cannot see the new answer beside the
  // old fault.
  std::lock_guard lock(center.mu_);
  center.answer_ = answer;
  center.authorization_fault_ = std::move(err);
}

void Driver::AnswerHeldAuthorizations(bool granted) { NotificationCenter::Current().answerHeld(granted); }

void Driver::FailNotificationAdd(base::Error err) {
  NotificationCenter& center = NotificationCenter::Current();
  std::lock_guard lock(center.mu_);
  center.add_fault_ = std::move(err);
}

base::Error Driver::respondWith(std::string_view identifier, std::string_view action) {
  switch (NotificationCenter::Current().respond(identifier, action)) {
    case NotificationCenter::responded::kDone:
      return {};
    case NotificationCenter::responded::kNoNotification:
      return ErrNoNotification();
    case NotificationCenter::responded::kNoAction:
      // Leaves the switch for the return below: the notification exists but has no such action.
      break;
  }
  return ErrNoButton();
}

// The system identifiers are refused before any lookup, so they give ErrNoButton even when the
// notification does not exist.
base::Error Driver::ClickNotificationButton(std::string_view identifier, std::string_view action) {
  // The system's own identifiers are not buttons.
  if (action == kDefaultActionIdentifier || action == kDismissActionIdentifier) return ErrNoButton();
  return respondWith(identifier, action);
}

base::Error Driver::ClickNotificationBody(std::string_view identifier) {
  return respondWith(identifier, kDefaultActionIdentifier);
}

base::Error Driver::DismissNotification(std::string_view identifier) {
  return respondWith(identifier, kDismissActionIdentifier);
}

base::Error Driver::PostForeignNotification(NotificationRequest request) {
  base::Error out;
  // The callback writes to a local by reference, so the result counts on Add calling it before
  // returning.
  NotificationCenter::Current().Add(std::move(request), [&](base::Error err) { out = std::move(err); });
  return out;
}

}  // namespace tavmin::sim::deskshell
