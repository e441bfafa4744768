#pragma once
// The application's native dialogs and windows: the dialog table and how a dialog is shown, the
// constructor every window goes through (developer tools off, the browser's context-menu entries
// gone, the material following the system's appearance), the option sets of the banners and the
// flyout, and where a banner stands and how it stays above other windows.
//
// Windows are built on the main thread (the platform's rule), and the appearance listener runs
// there. showNativeMessage waits for the user's answer and so runs on a task, never the main thread.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "sim/deskshell/platform.h"

namespace tavmin::desktop::shell {

using sim::deskshell::MessageOptions;
using sim::deskshell::WindowOptions;

// The dialog table, keyed by the dialogs' short names.
inline constexpr size_t kNativeMessages = 17;
const std::array<std::pair<std::string_view, MessageOptions>, kNativeMessages>& nativeMessages();

// The table's entry for key; empty options for a key the table does not hold.
MessageOptions messageOptionsForOS(std::string_view key);

struct nativeAnswer {
  int button = 0;
  bool checked = false;
};

// Presents options over parent (or alone) and waits for the answer until ctx ends. The shell's
// error when it cannot show the dialog (the application quit, the loop closed) or ctx's.
base::Result<nativeAnswer> showNativeMessage(sim::deskshell::Platform& platform, const base::Context& ctx,
                                             const std::shared_ptr<sim::deskshell::Window>& parent,
                                             MessageOptions options);

// The browser's entries that the application's pages never offer.
inline constexpr std::array<std::string_view, 6> kRemovedContextMenuEntries = {"reload",  "inspect", "back",
                                                                               "forward", "stop",    "print"};
// Takes kRemovedContextMenuEntries off the window's page context menu.
void desktopContextMenu(sim::deskshell::Window& window);

// Every application window except the flyout. Main thread.
std::shared_ptr<sim::deskshell::Window> desktopWindow(sim::deskshell::Platform& platform, WindowOptions options);

// Keeps the window's material (none when material is empty: nothing happens) in step with the
// system's wish for reduced transparency or more contrast, until the window is closed. Main thread.
void followTransparency(sim::deskshell::Platform& platform, const std::shared_ptr<sim::deskshell::Window>& window,
                        const std::string& material);

// The lock and notice banners' options: title and page path.
WindowOptions bannerOptions(std::string_view title, std::string_view page);
// Widens a panel for the system's text scale (a scale below 1 counts as 1).
WindowOptions scalePanel(double text_scale, WindowOptions options);

// The page side of a window: its preload script and whether developer tools are on.
struct pageOptions {
  std::string preload;
  bool devtools = false;
};

struct flyoutOptions {
  WindowOptions window;
  // The menu-bar item the flyout hangs below.
  std::shared_ptr<sim::deskshell::Tray> tray;
};

inline constexpr std::string_view kFlyoutPage = "/session?surface=flyout";

flyoutOptions sessionFlyoutOptions(const pageOptions& page, std::shared_ptr<sim::deskshell::Tray> tray);

// Builds a banner centred at the top of the primary display's work area and below panel (when it
// is given and still there), raised above other windows at its build and at each show. Main thread.
std::shared_ptr<sim::deskshell::Window> bannerWindow(sim::deskshell::Platform& platform,
                                                     const std::shared_ptr<sim::deskshell::Window>& panel,
                                                     WindowOptions options);

// The pop-up menu window level.
inline constexpr int kBannerLevel = 101;
// Can join all spaces (1), transient (8), ignores window cycling (64), beside full-screen windows
// (256).
inline constexpr uint64_t kBannerCollectionBehavior = 329;

void raiseBanner(const std::shared_ptr<sim::deskshell::Window>& window);
// The native side of raiseBanner: level, collection behaviour, and no hiding when the application
// is inactive.
void tavmin_raise_banner(sim::deskshell::Window* native, int level);

}  // namespace tavmin::desktop::shell
