#pragma once
// The desktop shell of this build: the application object, windows and panels with web pages, the
// menu-bar item, message dialogs, opening external addresses, the work area, the appearance
// preferences and the custom-scheme handler. The platform's windowing frameworks are not on this
// machine, so the shell is headless: every window, menu-bar item and dialog is a record in the
// process, which tests drive through testing::DeskScript and the page server shows to real pages.
//
// Threads: the Platform is built on the thread that entered main, whose MainLoop it runs. Windows,
// the menu-bar item, the application menu and dialogs are main-thread state (checked in debug
// builds); their events are delivered on the main thread. Pages, the scheme handler and the
// appearance reading are safe from any thread.
//
// Lock order: Platform's mu_, then a Page's mu_, then a page-server stream's mu. Neither of the
// first two is held while a handler runs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "sim/deskshell/main_loop.h"

namespace tavmin::sim::deskshell {

class Driver;
class PageServer;
class Platform;
class Window;
struct PageServerOptions;

// Screen coordinates, origin at the top left, in points.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class ActivationPolicy { kAccessory, kRegular };

enum class MenuRole { kNone, kAbout, kHide, kHideOthers, kUnhide, kQuit, kEditMenu, kWindowMenu, kClose, kMinimize };

struct MenuItem {
  std::string label;
  MenuRole role = MenuRole::kNone;
  bool separator = false;
  bool enabled = true;
  std::vector<MenuItem> submenu;
  // Runs on the main thread when the row is chosen.
  std::function<void()> click;
};
using Menu = std::vector<MenuItem>;

// Every option a window or panel of the application is built with, kept as data.
struct WindowOptions {
  std::string title;
  // The page's path and query on the custom scheme, e.g. "/session?surface=window".
  std::string page;
  int width = 800;
  int height = 600;
  // Sizes are those of the page area rather than the frame.
  bool use_content_size = false;
  int min_width = 0;
  int min_height = 0;
  int max_width = 0;  // 0: no limit
  int max_height = 0;
  // The height follows the page's content within the limits.
  bool fit_to_content = false;
  std::optional<int> x;
  std::optional<int> y;
  bool resizable = true;
  bool maximizable = true;
  bool fullscreenable = true;
  bool minimizable = true;
  bool closable = true;
  // Shown at creation; otherwise hidden until Show.
  bool show = true;
  bool frame = true;
  bool transparent = false;
  int corner_radius = 0;
  bool has_shadow = true;
  // Translucent material ("hud", "popover"); empty for none.
  std::string material;
  std::string background_color;
  // A panel: not listed among the application's windows.
  bool panel = false;
  bool always_on_top = false;
  // Takes keyboard focus when shown.
  bool focusable = true;
  int level = 0;
  uint64_t collection_behavior = 0;
  bool hides_on_deactivate = true;
  // Anchored to the menu-bar item ("bottom": below it) with a gap in points.
  bool anchor_to_tray = false;
  std::string anchor_position;
  int anchor_gap = 0;
  // Runs in the page before any page script.
  std::string preload;
  bool devtools = false;
  // Entries taken off the page's context menu ("reload", "inspect", ...).
  std::vector<std::string> context_menu_removed;
};

// One page-event delivery, kept by the page for those who show it.
struct PageEvent {
  std::string event;
  std::string json;
};

// The web page of one window. Sends are safe from any thread.
class Page {
 public:
  // At most this many sent events are kept; the page server drains them as it delivers.
  static constexpr size_t kKeptEvents = 256;

  uint64_t Id() const { return id_; }
  // The window showing the page, or null once it has gone.
  std::shared_ptr<Window> Owner() const;
  // "page gone" once its window was destroyed.
  base::Error Send(std::string_view event, std::string_view json);
  std::vector<PageEvent> Sent() const;
  bool Gone() const;

 private:
  friend class Platform;
  friend class Window;
  friend class PageServer;
  Page(uint64_t id, std::weak_ptr<Window> owner) : id_(id), owner_(std::move(owner)) {}
  void markGone();
  // The page server's deliveries of each send and, with null, of the page's end, one sink for each
  // browser view of the page. A sink runs under mu_ (so deliveries keep the order of the sends)
  // and must neither block nor call into the page; false: the delivery failed (its stream has
  // ended) and the sink is dropped. A new sink first gets the kept sends that no sink has taken,
  // so a value sent before the page's first stream opened is not lost, and the kept sends from
  // number since on (a Sequence() taken when its view loaded), so a second view gets what was sent
  // for it while another view's stream took everything. A gone page has the end delivered at once;
  // addSink answers 0 then, and when the sink failed on the sends it was first given.
  using Sink = std::function<bool(const PageEvent*)>;
  uint64_t addSink(Sink sink, uint64_t since);
  void removeSink(uint64_t id);
  // How many sends the page has had.
  uint64_t Sequence() const;

  const uint64_t id_;
  const std::weak_ptr<Window> owner_;
  mutable std::mutex mu_;
  bool gone_ = false;
  std::vector<PageEvent> sent_;
  // Sends so far; every send before number taken_ went to a sink.
  uint64_t sequence_ = 0;
  uint64_t taken_ = 0;
  uint64_t next_sink_ = 1;
  std::vector<std::pair<uint64_t, Sink>> sinks_;
};

const base::Error& ErrPageGone();

class CloseRequest {
 public:
  void Refuse() { refused_ = true; }
  bool Refused() const { return refused_; }

 private:
  bool refused_ = false;
};

// A window or panel. Main thread only; handlers run on the main thread.
class Window : public std::enable_shared_from_this<Window> {
 public:
  uint64_t Id() const { return id_; }
  const WindowOptions& Options() const { return options_; }
  std::shared_ptr<Page> WebPage() const { return page_; }

  void Show();
  void Hide();
  void Focus();
  // A close request: the close handlers may refuse it; otherwise the window is destroyed.
  void Close();
  // Destroys the window without asking.
  void Destroy();

  bool IsVisible() const;
  bool IsFocused() const;
  bool IsDestroyed() const;
  // True once the page has signalled it is ready to be shown.
  bool IsReady() const;

  Rect Bounds() const;
  void SetBounds(Rect r);
  // Re-anchors a tray-anchored panel below the menu-bar item; an empty rectangle means the item's own.
  void SetAnchor(Rect r);
  std::string Material() const;
  void SetMaterial(std::string material);
  void SetLevel(int level);
  void SetCollectionBehavior(uint64_t behavior);
  void SetHidesOnDeactivate(bool hides);
  void SetContextMenuRemoved(std::vector<std::string> entries);
  // Raises the window above the others at its level.
  void MoveToTop();
  // How many times MoveToTop ran.
  int Raised() const;
  int Level() const;
  uint64_t CollectionBehavior() const;
  bool HidesOnDeactivate() const;
  std::vector<std::string> ContextMenuRemoved() const;

  void OnReadyToShow(std::function<void()> fn);
  void OnShow(std::function<void()> fn);
  void OnHide(std::function<void()> fn);
  void OnFocus(std::function<void()> fn);
  void OnBlur(std::function<void()> fn);
  void OnClose(std::function<void(CloseRequest&)> fn);
  void OnClosed(std::function<void()> fn);
  // Reasons: "crashed", "killed", "oom", "launch-failed", "integrity-failure", "terminated",
  // "browser-exited", "clean-exit", "abnormal-exit".
  void OnRendererGone(std::function<void(const std::string& reason)> fn);

 private:
  friend class Platform;
  friend class Driver;
  Window(Platform& platform, uint64_t id, WindowOptions options);
  void fireReady();
  void fireRendererGone(const std::string& reason);
  void fireBlur();
  // Lets go of every handler without running any.
  void dropHandlers();

  Platform& platform_;
  const uint64_t id_;
  WindowOptions options_;
  std::shared_ptr<Page> page_;
  bool visible_ = false;
  bool focused_ = false;
  bool destroyed_ = false;
  bool ready_ = false;
  int raised_ = 0;
  Rect bounds_;
  std::vector<std::function<void()>> on_ready_, on_show_, on_hide_, on_focus_, on_blur_, on_closed_;
  std::vector<std::function<void(CloseRequest&)>> on_close_;
  std::vector<std::function<void(const std::string&)>> on_gone_;
};

struct TrayOptions {
  std::string identifier;
  // PNG bytes; a template image is tinted by the system for light and dark menu bars.
  std::string icon_png;
  bool template_icon = true;
  std::string title;
  bool title_monospaced = false;
  std::string tooltip;
};

// The menu-bar item. Main thread only.
class Tray {
 public:
  const TrayOptions& Options() const { return options_; }
  std::string Title() const;
  std::string Tooltip() const;
  void SetTitle(std::string title);
  void SetTooltip(std::string tooltip);
  // The item's place on screen, for anchoring flyouts.
  Rect Bounds() const;
  // Attaches a menu (std::nullopt detaches it); an attached menu opens on every click.
  void SetContextMenu(std::optional<Menu> menu);
  std::optional<Menu> ContextMenu() const;
  // Pops the attached menu up under the item; dismissed runs on the main thread once the menu has
  // closed, after the chosen row's action if one was chosen.
  void PopUpContextMenu(std::function<void()> dismissed);
  bool MenuOpen() const;
  // The menu popped up, as it was when it opened; std::nullopt while none is open.
  std::optional<Menu> OpenMenu() const { return open_menu_; }
  void OnClick(std::function<void()> fn);
  void OnRightClick(std::function<void()> fn);
  void Destroy();
  bool IsDestroyed() const;

 private:
  friend class Platform;
  friend class Driver;
  Tray(Platform& platform, TrayOptions options);

  Platform& platform_;
  TrayOptions options_;
  std::optional<Menu> menu_;
  std::optional<Menu> open_menu_;
  std::function<void()> dismissed_;
  bool destroyed_ = false;
  std::vector<std::function<void()>> on_click_, on_right_click_;
};

// Options of a native message dialog, taken as they are.
struct MessageOptions {
  std::string kind;  // "info", "warning", "question" or "error"
  std::string title;
  std::string message;
  std::string detail;
  std::vector<std::string> buttons;
  int default_id = 0;
  int cancel_id = -1;  // an index that names no button means none
  std::vector<int> destructive;
  std::string checkbox_label;
  bool checkbox_checked = false;
};

struct MessageAnswer {
  int response = 0;
  bool checkbox_checked = false;
  friend bool operator==(const MessageAnswer&, const MessageAnswer&) = default;
};

// "dialog unavailable": the dialog ended without an answer (the application quit).
const base::Error& ErrDialogUnavailable();

// The answer of a message dialog, completed by whoever presents it. Waiting never happens on the
// main thread: the dialog is answered there.
class DialogFuture {
 public:
  DialogFuture();
  bool Ready() const;
  // Waits for the answer, or for ctx to end.
  base::Result<MessageAnswer> Wait(const base::Context& ctx) const;

 private:
  friend class Platform;
  struct state;
  void complete(base::Result<MessageAnswer> answer) const;
  std::shared_ptr<state> state_;
};

// A dialog waiting for its answer.
struct PendingDialog {
  uint64_t id = 0;
  uint64_t parent = 0;  // window id; 0 when the dialog stands alone
  MessageOptions options;
};

struct Appearance {
  std::string accent;  // as the system reports it, e.g. "#007aff"; empty for none
  bool high_contrast = false;
  bool reduced_transparency = false;
  double text_scale = 1.0;
  friend bool operator==(const Appearance&, const Appearance&) = default;
};

// A request on the application's custom scheme, with the page that sent it and its window.
struct Request {
  std::string method;
  // Decoded, without the query.
  std::string path;
  std::string query;
  // In arrival order; names compared without regard to case by Header.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The declared body length; std::nullopt when it is unknown (a streamed body).
  std::optional<uint64_t> content_length = 0;
  std::shared_ptr<Page> page;
  std::shared_ptr<Window> window;
  // Ends when the requester goes away.
  base::Context ctx;

  // The first value of the named header, or std::nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const;
  void SetHeader(std::string name, std::string value);
};

using Handler = std::function<Response(const Request&)>;

// The HTTP error writer's form: the text and a line end, as plain text that is never sniffed.
Response TextError(int status, std::string_view text);

// The production switch: developer tools stay off in every window.
bool Production();

class Platform {
 public:
  // Built on the thread that entered main.
  Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  ~Platform();

  MainLoop& Loop() { return loop_; }
  bool Post(std::function<void()> fn) { return loop_.Post(std::move(fn)); }
  base::Error RunOnMain(std::function<void()> fn) { return loop_.RunOnMain(std::move(fn)); }

  // ---- application ----
  void SetName(std::string name);
  void SetVersion(std::string version);
  std::string Name() const;
  std::string Version() const;
  void SetActivationPolicy(ActivationPolicy policy);
  ActivationPolicy Policy() const;
  void SetApplicationMenu(Menu menu);
  Menu ApplicationMenu() const;
  void OnReady(std::function<void()> fn);
  void OnBeforeQuit(std::function<void()> fn);
  void OnAllWindowsClosed(std::function<void()> fn);
  // Runs the application loop on the main thread: the ready handlers first, then posted work until
  // the application quits. Windows left are destroyed, open dialogs end with ErrDialogUnavailable
  // and the loop closes before it returns.
  base::Error Run();
  // The before-quit handlers, then a close request to every window; a refused close keeps the
  // application running. From another thread the quit is posted.
  void Quit();

  // ---- windows, menu-bar item, dialogs ----
  std::shared_ptr<Window> NewWindow(WindowOptions options);
  // Live windows, panels included, in creation order.
  std::vector<std::shared_ptr<Window>> Windows() const;
  std::shared_ptr<Window> FindWindow(uint64_t id) const;
  base::Result<std::shared_ptr<Tray>> NewTray(TrayOptions options);
  std::shared_ptr<Tray> CurrentTray() const;
  // Presents a message dialog over parent (or alone) and returns at once; the answer completes the
  // future. Main thread only.
  DialogFuture ShowMessage(const std::shared_ptr<Window>& parent, MessageOptions options);
  std::vector<PendingDialog> Dialogs() const;
  base::Error OpenExternal(std::string_view url);
  std::vector<std::string> OpenedExternal() const;
  // The primary display's work area.
  Rect WorkArea() const;

  // ---- appearance ----
  Appearance CurrentAppearance() const;
  // Returns an id for RemoveAppearanceListener; fn runs on the main thread after each change.
  uint64_t OnAppearanceChanged(std::function<void(const Appearance&)> fn);
  void RemoveAppearanceListener(uint64_t id);

  // ---- pages and the custom scheme ----
  static std::string_view PlatformName() { return "darwin"; }
  // The scheme's name is a build setting.
  static std::string_view Scheme();
  base::Error RegisterScheme(Handler handler);
  // Answers one request on the custom scheme: 404 while no handler is registered.
  Response Handle(const Request& request) const;
  std::shared_ptr<Page> FindPage(uint64_t id) const;
  // Sends to every live page; failures are the pages' own and ignored.
  void SendToAll(std::string_view event, std::string_view json);
  // Starts the process's page server, which shows the pages to a real browser engine; once per
  // platform. Run closes it once the loop has closed (and the destructor, if Run never did).
  base::Result<PageServer*> StartPageServer(const PageServerOptions& options);
  // The running page server, or null.
  PageServer* Pages() const;

 private:
  friend class Window;
  friend class Tray;
  friend class Driver;
  // Takes w off the records; true when it was the last window.
  bool windowGone(Window& w);
  void focusChanged(Window* focused);
  void answerDialog(uint64_t id, base::Result<MessageAnswer> answer);
  void setAppearance(Appearance a);

  MainLoop loop_;
  mutable std::mutex mu_;  // guards what other threads read: pages, handler, appearance, records
  std::string name_;
  std::string version_;
  ActivationPolicy policy_ = ActivationPolicy::kRegular;
  Menu app_menu_;
  std::vector<std::function<void()>> on_ready_, on_before_quit_, on_all_closed_;
  bool quitting_ = false;
  uint64_t next_id_ = 1;
  std::vector<std::shared_ptr<Window>> windows_;
  std::map<uint64_t, std::weak_ptr<Page>> pages_;
  std::shared_ptr<Tray> tray_;
  struct dialog {
    PendingDialog record;
    DialogFuture future;
  };
  std::vector<dialog> dialogs_;
  std::vector<std::string> opened_;
  Rect work_area_{0, 25, 1440, 875};
  Rect tray_bounds_{1200, 0, 24, 24};
  Appearance appearance_;
  std::map<uint64_t, std::function<void(const Appearance&)>> appearance_listeners_;
  std::shared_ptr<const Handler> handler_;
  std::unique_ptr<PageServer> page_server_;
  // Faults a test script sets.
  base::Error tray_fault_;
  base::Error open_fault_;
};

}  // namespace tavmin::sim::deskshell
