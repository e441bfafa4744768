/*
 * Builds the shell's dialogs and windows and keeps them in line with the system. Dialog texts sit
 * in one table built on first use; a caller copies an entry out by key and passes it to
 * showNativeMessage, which shows it on the main thread and waits for the answer on its own.
 * Windows start as option sets, may be scaled, and then go through desktopWindow, which locks down
 * the page and ties the material to the system's appearance. Banners add a position and a window
 * level that is set again at each show.
 */
#include "desktop/shell/native.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <optional>
#include <vector>

#include "desktop/shell/routes.h"

namespace tavmin::desktop::shell {

using sim::deskshell::Appearance;
using sim::deskshell::Platform;
using sim::deskshell::Window;

namespace {

// The text goes into the message field and the title is left as MessageOptions has it. One OK
// button is the starting point; withButtons replaces the buttons and their ids for dialogs that
// offer a choice.
MessageOptions message(std::string kind, std::string text, std::string detail) {
  MessageOptions o;
  o.kind = std::move(kind);
  o.message = std::move(text);
  o.detail = std::move(detail);
  o.buttons = {"OK"};
  o.default_id = 0;
  o.cancel_id = 1;
  return o;
}

// The ids are positions in buttons, counted from 0, and nothing here checks them against its size.
// For "uninstall" the buttons are Uninstall (0) and Cancel (1): default_id 1 and cancel_id 1 make
// both Return and Escape answer Cancel, and destructive {0} marks Uninstall. The checkbox, if
// there is one, starts unticked, so erasing data takes a deliberate click.
MessageOptions withButtons(MessageOptions o, std::vector<std::string> buttons, int default_id, int cancel_id,
                           std::vector<int> destructive = {}, std::string checkbox = "") {
  o.buttons = std::move(buttons);
  o.default_id = default_id;
  o.cancel_id = cancel_id;
  o.destructive = std::move(destructive);
  o.checkbox_label = std::move(checkbox);
  o.checkbox_checked = false;
  return o;
}

using table = std::array<std::pair<std::string_view, MessageOptions>, kNativeMessages>;

// The array's size is fixed by kNativeMessages, so a new dialog needs that number raised as well.
// One entry too many does not compile, but one too few does and leaves a blank entry with an empty
// key at the end. The keys are views of string literals, which live as long as the program.
table buildTable() {
  return {{
      {"uninstall",
       withButtons(message("warning", "Uninstall Tavmin?",
                           "Uninstalling turns off this computer’s limits and requires approval from this "
                           "computer’s administrator account. If you erase its data, you’ll need to set up Tavmin "
                           "again. If Tavmin can’t reach its server, it will keep the data."),
                   {"Uninstall", "Cancel"}, 1, 1, {0}, "Also erase this computer’s data")},
      {"uninstall-removed",
       withButtons(message("warning", "Uninstall Tavmin?",
                           "This computer has already been removed from the group. Uninstalling requires approval "
                           "from this computer’s administrator account and erases its Tavmin data."),
                   {"Uninstall", "Cancel"}, 1, 1, {0})},
      {"enable-filter",
       withButtons(message("question", "Turn on website filtering?",
                           "Next, an administrator of this computer turns on Tavmin in System Settings, then you "
                           "click Allow. Open connections, like downloads, restart once."),
                   {"Turn On", "Cancel"}, 0, 1)},
      {"set-up-again",
       withButtons(message("question", "Set up Tavmin again?",
                           "Setting up Tavmin again requires approval from this computer’s administrator account."),
                   {"Set Up", "Cancel"}, 0, 1)},
      {"uninstall-completed",
       message("info", "Tavmin uninstalled", "Tavmin’s limits are off on this computer. You can close this window.")},
      {"uninstall-data-kept",
       message("info", "Tavmin uninstalled", "Tavmin kept its data on this computer. You can close this window.")},
      {"uninstall-filter-kept",
       message("info", "Tavmin uninstalled",
               "Tavmin’s limits are off. Its website filter is still listed but does nothing. To delete it, open "
               "System Settings > General > Login Items & Extensions > Network Extensions.")},
      {"uninstall-filter-kept-prompt-open",
       message("info", "Tavmin uninstalled",
               "Tavmin’s limits are off. If macOS still asks whether Tavmin can filter network content, click Don’t "
               "Allow. Its website filter is still listed but does nothing. To delete it, open System Settings > "
               "General > Login Items & Extensions > Network Extensions.")},
      {"uninstall-change-pending",
       message("info", "Tavmin uninstalled",
               "Tavmin’s limits are off. If macOS still asks whether Tavmin can filter network content, click Don’t "
               "Allow.")},
      {"uninstall-approval-expired",
       message("warning", "Approval took too long",
               "Nothing was removed. Open Uninstall Tavmin in Applications again, and enter the administrator’s name "
               "and password within 5 minutes.")},
      {"uninstall-not-administrator",
       message("warning", "That account can’t approve uninstalling",
               "Nothing was removed. Open Uninstall Tavmin again, and enter the name and password of an "
               "administrator account for this computer.")},
      {"uninstall-cancelled",
       message("info", "Uninstall cancelled", "To try again, open Uninstall Tavmin in Applications.")},
      {"uninstall-failed",
       message("error", "Tavmin couldn’t finish uninstalling",
               "Tavmin is still installed. Restart this computer, then try uninstalling again.")},
      {"filter-completed",
       message("info", "Almost done",
               "When macOS asks to filter network content, click Allow yourself before you hand back this Mac. "
               "Websites are blocked after that.")},
      {"filter-failed",
       message("error", "Website filtering couldn’t be enabled",
               "Check Login Items & Extensions in System Settings and try again.")},
      {"approval-cancelled",
       message("info", "Approval cancelled",
               "The approval window was closed, so nothing changed. Try again when you’re ready.")},
      {"setup-action-failed",
       message("error", "Tavmin couldn’t continue setup", "Quit and reopen Tavmin, then try again.")},
  }};
}

// Rounds up, so a fraction of a point never makes a panel smaller than its scaled content needs:
// 360 at 1.001 gives 361.
int scaled(int points, double factor) { return static_cast<int>(std::ceil(points * factor)); }

}  // namespace

// The table is built at the first call, which C++ makes safe when several threads arrive at once,
// and is not changed afterwards. Callers can therefore hold references into it for the life of the
// program.
const table& nativeMessages() {
  static const table t = buildTable();
  return t;
}

// Compares keys exactly, including case and spaces, one entry after another. The result is a copy,
// so a caller may change it or move it into showNativeMessage without touching the table.
MessageOptions messageOptionsForOS(std::string_view key) {
  for (const auto& [k, options] : nativeMessages()) {
    if (k == key) return options;
  }
  return {};
}

// Takes two steps that can each fail: handing the dialog to the main thread, then waiting for the
// user. The options are taken by value because they are moved into the platform's call.
base::Result<nativeAnswer> showNativeMessage(Platform& platform, const base::Context& ctx,
                                             const std::shared_ptr<Window>& parent, MessageOptions options) {
  // The answer comes on the main thread: waiting there would never end.
  assert(!platform.Loop().OnMain());
  // Starts empty because the future is only made inside the main-thread call. If that call fails,
  // the function returns before the future is read.
  std::optional<sim::deskshell::DialogFuture> future;
  if (base::Error err = platform.RunOnMain([&] { future = platform.ShowMessage(parent, std::move(options)); })) {
    return err;
  }
  // Waits outside RunOnMain, so the main thread stays free to run the dialog whose answer is
  // awaited here.
  auto answer = future->Wait(ctx);
  if (!answer.ok()) return answer.error();
  return nativeAnswer{answer->response, answer->checkbox_checked};
}

void desktopContextMenu(Window& window) {
  window.SetContextMenuRemoved({kRemovedContextMenuEntries.begin(), kRemovedContextMenuEntries.end()});
}

// Overrides the caller's devtools setting, whatever it was.
std::shared_ptr<Window> desktopWindow(Platform& platform, WindowOptions options) {
  options.devtools = false;
  // Copied before options is moved into NewWindow, since followTransparency needs it afterwards.
  std::string material = options.material;
  auto window = platform.NewWindow(std::move(options));
  desktopContextMenu(*window);
  followTransparency(platform, window, material);
  return window;
}

// A small shared state remembers the wanted material and the one last applied. It is applied once
// straight away, then again at each appearance change, until the window closes and the listener is
// removed.
void followTransparency(Platform& platform, const std::shared_ptr<Window>& window, const std::string& material) {
  if (material.empty() || !window || window->IsDestroyed()) return;
  struct follower {
    // Weak, so that the platform's listener does not keep the window alive.
    std::weak_ptr<Window> window;
    std::string material;
    std::string applied;
    void apply(const Appearance& a) {
      auto w = window.lock();
      if (!w || w->IsDestroyed()) return;
      // Either setting alone is enough to drop the material. The full name stays in material, so
      // it can come back when both are off.
      std::string want = a.reduced_transparency || a.high_contrast ? "" : material;
      if (want == applied) return;
      applied = want;
      w->SetMaterial(want);
    }
  };
  // The applied material starts as the given one, so the window must already have been built with
  // it. With any other start, the first apply could take the window to be up to date and leave it
  // wrong.
  auto f = std::make_shared<follower>(follower{window, material, material});
  // Covers a window opened while transparency is already reduced, when no change would come to
  // correct it.
  f->apply(platform.CurrentAppearance());
  uint64_t id = platform.OnAppearanceChanged([f](const Appearance& a) { f->apply(a); });
  // Holds the platform by reference, so the platform must outlive the window's closing.
  window->OnClosed([&platform, id] { platform.RemoveAppearanceListener(id); });
}

// The width is pinned to 360 by equal limits, while the height may follow the content from 96 up
// to 320.
WindowOptions bannerOptions(std::string_view title, std::string_view page) {
  WindowOptions o;
  o.title = std::string(title);
  o.page = std::string(page);
  o.width = 360;
  o.min_width = 360;
  o.max_width = 360;
  o.height = 96;
  o.min_height = 96;
  o.max_height = 320;
  o.use_content_size = true;
  o.fit_to_content = true;
  o.frame = false;
  o.transparent = true;
  o.corner_radius = 20;
  o.resizable = false;
  o.maximizable = false;
  o.fullscreenable = false;
  o.material = "hud";
  o.background_color = "light-dark(#eeecf0, #2c2a30)";
  // Built hidden, so bannerWindow can place the window and register its show handler before anyone
  // sees it.
  o.show = false;
  o.always_on_top = true;
  o.panel = true;
  o.preload = joinPreload({o.preload, preloadAssignment(kMaterialGlobal, "true")});
  return o;
}

// Width grows at half the rate of the text, the height limit at the full rate. At 1.5 the widening
// is 1.25: a width of 360 becomes 450 and a max_height of 320 becomes 480. All three widths take
// the same factor, so a pinned width stays pinned. The starting and smallest heights are left
// alone.
WindowOptions scalePanel(double text_scale, WindowOptions options) {
  double s = std::max(text_scale, 1.0);
  double widen = 1 + (s - 1) / 2;
  options.width = scaled(options.width, widen);
  options.min_width = scaled(options.min_width, widen);
  options.max_width = scaled(options.max_width, widen);
  options.max_height = scaled(options.max_height, s);
  return options;
}

// Takes only the preload from page; its devtools flag is ignored and developer tools stay off. The
// page's script comes first in the joined preload, the material assignment after it.
flyoutOptions sessionFlyoutOptions(const pageOptions& page, std::shared_ptr<sim::deskshell::Tray> tray) {
  WindowOptions o;
  o.page = std::string(kFlyoutPage);
  o.width = 320;
  o.min_width = 320;
  o.max_width = 320;
  o.height = 240;
  o.max_height = 600;
  o.fit_to_content = true;
  o.corner_radius = 16;
  o.has_shadow = true;
  o.anchor_to_tray = true;
  o.anchor_position = "bottom";
  o.anchor_gap = 6;
  o.material = "popover";
  o.show = false;
  o.focusable = true;
  o.devtools = false;
  o.preload = joinPreload({page.preload, preloadAssignment(kMaterialGlobal, "true")});
  return {std::move(o), std::move(tray)};
}

std::shared_ptr<Window> bannerWindow(Platform& platform, const std::shared_ptr<Window>& panel, WindowOptions options) {
  sim::deskshell::Rect area = platform.WorkArea();
  // Integer division drops the half point: an area at x 100, 1001 wide, gives 100 + 641 / 2 = 420.
  // A banner wider than the area would start left of it, so the area's left edge is the lower
  // limit.
  options.x = std::max(area.x + (area.width - options.width) / 2, area.x);
  int y = area.y + 12;
  if (panel && !panel->IsDestroyed()) {
    sim::deskshell::Rect below = panel->Bounds();
    // The lower of the two places wins. A panel at y 37 and 150 high puts the banner at 199; one
    // far above the area leaves it 12 below the area's top.
    y = std::max(y, below.y + below.height + 12);
  }
  options.y = y;
  auto window = desktopWindow(platform, std::move(options));
  raiseBanner(window);
  // A strong pointer in the window's own handler would make the window keep itself alive. If it
  // has gone, lock gives null, which raiseBanner ignores.
  std::weak_ptr<Window> weak = window;
  window->OnShow([weak] { raiseBanner(weak.lock()); });
  return window;
}

void raiseBanner(const std::shared_ptr<Window>& window) {
  if (!window || window->IsDestroyed()) return;
  tavmin_raise_banner(window.get(), kBannerLevel);
}

// Expects a live window, which raiseBanner checks first. Sets all three properties each time, so
// it also restores any that were changed since the last call.
void tavmin_raise_banner(Window* native, int level) {
  native->SetLevel(level);
  native->SetCollectionBehavior(kBannerCollectionBehavior);
  native->SetHidesOnDeactivate(false);
}

}  // namespace tavmin::desktop::shell
