/*
 * Implements the headless desktop shell as in-process records: windows, their pages, one tray
 * item, dialogs and appearance. Window calls run on the main loop's thread and reach back into
 * Platform through focusChanged and windowGone, which keep the shared lists and the single focus
 * consistent. Page events take another path: Send stores them and hands them to sinks, under the
 * page's own lock. Run fires the ready handlers, blocks in the loop, then tears down whatever is
 * left; Quit is what stops that loop once each window has agreed to close. Platform releases mu_
 * before it runs handlers or completes futures.
 */
#include "sim/deskshell/platform.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>

#include "sim/deskshell/page_server.h"

#ifndef TAVMIN_DESKTOP_SCHEME
// Applies only when the build doesn't define the scheme itself.
#define TAVMIN_DESKTOP_SCHEME "tavmin"
#endif
#ifndef TAVMIN_DESKSHELL_PRODUCTION
#define TAVMIN_DESKSHELL_PRODUCTION 1
#endif

namespace tavmin::sim::deskshell {

namespace {

// The four-iterator form of equal also compares lengths, so a prefix does not match. The casts
// matter because tolower is undefined for negative char values.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string> findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                                      std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return std::nullopt;
}

// The list is taken by value, so a handler may add or drop handlers, or destroy the window, while
// the copy is walked; one added now first runs at the next firing. The arguments are shared by
// reference, which is how every close handler sees the same CloseRequest.
template <class F, class... A>
void fireAll(std::vector<F> handlers, A&... args) {
  for (auto& fn : handlers) {
    if (fn) fn(args...);
  }
}

// Limits how many addresses OpenExternal remembers.
constexpr size_t kKeptExternal = 64;

}  // namespace

const base::Error& ErrPageGone() {
  // Built on first use, so other static initialisers can call this in any order.
  static const base::Error err = base::New("page gone");
  return err;
}

const base::Error& ErrDialogUnavailable() {
  static const base::Error err = base::New("dialog unavailable");
  return err;
}

bool Production() { return TAVMIN_DESKSHELL_PRODUCTION != 0; }

std::optional<std::string> Request::Header(std::string_view name) const { return findHeader(headers, name); }

std::optional<std::string> Response::Header(std::string_view name) const { return findHeader(headers, name); }

// Replaces the value of the first header that matches without regard to case and keeps that
// header's existing spelling; a new name goes to the end.
void Response::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (sameName(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

Response TextError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  // The line end is added here, so callers pass the text without one.
  r.body = std::string(text) + "\n";
  return r;
}

// ---- Page ----

std::shared_ptr<Window> Page::Owner() const { return owner_.lock(); }

// Stores the event and delivers it to the sinks in one locked step, so sinks see sends in number
// order. With no sink attached the event just waits in sent_ for addSink.
base::Error Page::Send(std::string_view event, std::string_view json) {
  std::lock_guard lock(mu_);
  if (gone_) return ErrPageGone();
  // The oldest event makes room before the new one goes in: after 257 sends, numbers 1 to 256 are
  // kept and number 0 is gone, whether or not a sink took it.
  if (sent_.size() >= kKeptEvents) sent_.erase(sent_.begin());
  sent_.push_back(PageEvent{std::string(event), std::string(json)});
  ++sequence_;
  // The predicate does the delivery: each sink is called once, and one that answers false is
  // removed in the same pass.
  std::erase_if(sinks_, [&](const auto& s) { return !s.second(&sent_.back()); });
  // Counts as taken only if some sink survived the delivery. If all failed, the event stays due to
  // the next sink.
  if (!sinks_.empty()) taken_ = sequence_;
  return {};
}

std::vector<PageEvent> Page::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool Page::Gone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

uint64_t Page::Sequence() const {
  std::lock_guard lock(mu_);
  return sequence_;
}

// A second call does no harm, because the sinks have been told and cleared by the first. Kept
// events stay readable through Sent.
void Page::markGone() {
  std::lock_guard lock(mu_);
  gone_ = true;
  for (auto& [id, sink] : sinks_) sink(nullptr);
  sinks_.clear();
}

uint64_t Page::addSink(Sink sink, uint64_t since) {
  std::lock_guard lock(mu_);
  // Ids start at 1, so 0 can stand for no sink.
  if (!sink) return 0;
  if (gone_) {
    sink(nullptr);
    return 0;
  }
  // sent_[i] is send number first + i.
  const uint64_t first = sequence_ - sent_.size();
  // Starts at the earlier of since and taken_, but not before the oldest kept send. With sequence_
  // 10, all kept, taken_ 7 and since 9, sends 7, 8 and 9 are replayed; with since 4 it starts at
  // 4. With sequence_ 300 and 256 kept, first is 44, so since 10 starts at 44.
  const uint64_t from = std::max(first, std::min(since, taken_));
  for (uint64_t n = from; n < sequence_; ++n) {
    // A failure midway returns before taken_ moves, so the next sink is given the same sends
    // again.
    if (!sink(&sent_[n - first])) return 0;
  }
  taken_ = sequence_;
  const uint64_t id = next_sink_++;
  sinks_.emplace_back(id, std::move(sink));
  return id;
}

// Sinks run under this lock, so once this returns the sink is not running and won't be called
// again. An unknown id changes nothing.
void Page::removeSink(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(sinks_, [&](const auto& s) { return s.first == id; });
}

// ---- DialogFuture ----

struct DialogFuture::state {
  mutable std::mutex mu;
  // The _any variant is needed for the wait that takes a stop token.
  mutable std::condition_variable_any cv;
  std::optional<base::Result<MessageAnswer>> answer;
};

DialogFuture::DialogFuture() : state_(std::make_shared<state>()) {}

bool DialogFuture::Ready() const {
  std::lock_guard lock(state_->mu);
  return state_->answer.has_value();
}

// Blocks until complete stores an answer or ctx stops. The answer is copied out, so several
// waiters, or repeated calls, all get it.
base::Result<MessageAnswer> DialogFuture::Wait(const base::Context& ctx) const {
  std::unique_lock lock(state_->mu);
  // The predicate has the last word: an answer that is already there is returned even when ctx has
  // ended too.
  if (!state_->cv.wait(lock, ctx.StopToken(), [&] { return state_->answer.has_value(); })) {
    return ctx.Err() ? ctx.Err() : base::Canceled();
  }
  return *state_->answer;
}

void DialogFuture::complete(base::Result<MessageAnswer> answer) const {
  {
    std::lock_guard lock(state_->mu);
    // The first answer wins; later ones are dropped, so a result that a waiter has read can't
    // change.
    if (state_->answer) return;
    state_->answer.emplace(std::move(answer));
  }
  state_->cv.notify_all();
}

// ---- Window ----

Window::Window(Platform& platform, uint64_t id, WindowOptions options)
    : platform_(platform), id_(id), options_(std::move(options)) {
  Rect area = platform_.WorkArea();
  bounds_.width = options_.width;
  bounds_.height = options_.height;
  // Without an explicit position the window is centred in the work area. For 800 by 600 in the
  // initial area (0, 25, 1440, 875), x is 640 / 2 = 320 and y is 25 + 275 / 2 = 162, rounded down.
  bounds_.x = options_.x.value_or(area.x + (area.width - options_.width) / 2);
  bounds_.y = options_.y.value_or(area.y + (area.height - options_.height) / 2);
}

// Calling this on a visible window still takes focus but doesn't fire the show handlers again.
// Focus handlers run before show handlers.
void Window::Show() {
  platform_.loop_.AssertMain();
  if (destroyed_) return;
  bool was = visible_;
  visible_ = true;
  if (options_.focusable) Focus();
  if (!was) fireAll(on_show_);
}

void Window::Hide() {
  platform_.loop_.AssertMain();
  if (destroyed_ || !visible_) return;
  visible_ = false;
  // Blur handlers run before hide handlers, and already see the window as not visible.
  if (focused_) platform_.focusChanged(nullptr);
  fireAll(on_hide_);
}

void Window::Focus() {
  platform_.loop_.AssertMain();
  if (destroyed_ || focused_) return;
  platform_.focusChanged(this);
}

void Window::Close() {
  platform_.loop_.AssertMain();
  if (destroyed_) return;
  CloseRequest req;
  fireAll(on_close_, req);
  // All close handlers have run by now, even if an early one refused. One of them may have
  // destroyed the window itself, so that is checked again.
  if (req.Refused() || destroyed_) return;
  Destroy();
}

// Skips the close handlers, so it can't be refused. The order below matters: blur while handlers
// are still attached, then the page's end, then removal from the platform, and the closed handlers
// last.
void Window::Destroy() {
  platform_.loop_.AssertMain();
  if (destroyed_) return;
  if (focused_) platform_.focusChanged(nullptr);
  // Set before the closed handlers run, so a nested Destroy returns at once and new registrations
  // are ignored.
  destroyed_ = true;
  visible_ = false;
  page_->markGone();
  auto self = shared_from_this();  // the window outlives its own closed handlers
  // Moved out first, because dropHandlers would clear the closed handlers before they could fire.
  auto closed = std::move(on_closed_);
  // Handlers often hold the window; dropping them breaks those cycles.
  dropHandlers();
  bool last = platform_.windowGone(*this);
  fireAll(closed);
  // quitting_ is set during Quit and at the end of Run, so a shutdown doesn't report that all
  // windows closed.
  if (last && !platform_.quitting_) fireAll(platform_.on_all_closed_);
}

void Window::dropHandlers() {
  on_ready_.clear();
  on_show_.clear();
  on_hide_.clear();
  on_focus_.clear();
  on_blur_.clear();
  on_close_.clear();
  on_closed_.clear();
  on_gone_.clear();
}

bool Window::IsVisible() const { return visible_; }
bool Window::IsFocused() const { return focused_; }
bool Window::IsDestroyed() const { return destroyed_; }
bool Window::IsReady() const { return ready_; }
Rect Window::Bounds() const { return bounds_; }
void Window::SetBounds(Rect r) {
  platform_.loop_.AssertMain();
  bounds_ = r;
}

// Centres the window under the rectangle and leaves its size alone. A 300 wide window with a gap
// of 4 under the initial tray bounds (1200, 0, 24, 24) gets x = 1200 + 12 - 150 = 1062 and y = 0 +
// 24 + 4 = 28.
void Window::SetAnchor(Rect r) {
  platform_.loop_.AssertMain();
  if (r == Rect{}) r = platform_.tray_bounds_;
  bounds_.x = r.x + r.width / 2 - bounds_.width / 2;
  bounds_.y = r.y + r.height + options_.anchor_gap;
}

std::string Window::Material() const { return options_.material; }
// This and the setters below write into options_, so Options() shows the current values rather
// than those at creation.
void Window::SetMaterial(std::string material) {
  platform_.loop_.AssertMain();
  options_.material = std::move(material);
}
void Window::SetLevel(int level) {
  platform_.loop_.AssertMain();
  options_.level = level;
}
void Window::SetCollectionBehavior(uint64_t behavior) {
  platform_.loop_.AssertMain();
  options_.collection_behavior = behavior;
}
void Window::SetHidesOnDeactivate(bool hides) {
  platform_.loop_.AssertMain();
  options_.hides_on_deactivate = hides;
}
void Window::SetContextMenuRemoved(std::vector<std::string> entries) {
  platform_.loop_.AssertMain();
  options_.context_menu_removed = std::move(entries);
}
void Window::MoveToTop() {
  platform_.loop_.AssertMain();
  if (!destroyed_) ++raised_;
}
int Window::Raised() const { return raised_; }
int Window::Level() const { return options_.level; }
uint64_t Window::CollectionBehavior() const { return options_.collection_behavior; }
bool Window::HidesOnDeactivate() const { return options_.hides_on_deactivate; }
std::vector<std::string> Window::ContextMenuRemoved() const { return options_.context_menu_removed; }

// Registering on a destroyed window is ignored, here and below: its handlers have been dropped,
// and keeping a new one could hold the window in a cycle again.
void Window::OnReadyToShow(std::function<void()> fn) {
  if (!destroyed_) on_ready_.push_back(std::move(fn));
}
void Window::OnShow(std::function<void()> fn) {
  if (!destroyed_) on_show_.push_back(std::move(fn));
}
void Window::OnHide(std::function<void()> fn) {
  if (!destroyed_) on_hide_.push_back(std::move(fn));
}
void Window::OnFocus(std::function<void()> fn) {
  if (!destroyed_) on_focus_.push_back(std::move(fn));
}
void Window::OnBlur(std::function<void()> fn) {
  if (!destroyed_) on_blur_.push_back(std::move(fn));
}
void Window::OnClose(std::function<void(CloseRequest&)> fn) {
  if (!destroyed_) on_close_.push_back(std::move(fn));
}
void Window::OnClosed(std::function<void()> fn) {
  if (!destroyed_) on_closed_.push_back(std::move(fn));
}
void Window::OnRendererGone(std::function<void(const std::string&)> fn) {
  if (!destroyed_) on_gone_.push_back(std::move(fn));
}

void Window::fireReady() {
  // The page signals readiness once per load; only the first counts.
  if (destroyed_ || ready_) return;
  // Set before the handlers run, so they see IsReady as true and a nested signal is ignored.
  ready_ = true;
  fireAll(on_ready_);
}

void Window::fireRendererGone(const std::string& reason) {
  if (destroyed_) return;
  std::string r = reason;
  fireAll(on_gone_, r);
}

// ---- Tray ----

Tray::Tray(Platform& platform, TrayOptions options) : platform_(platform), options_(std::move(options)) {}

std::string Tray::Title() const { return options_.title; }
std::string Tray::Tooltip() const { return options_.tooltip; }
void Tray::SetTitle(std::string title) {
  platform_.loop_.AssertMain();
  options_.title = std::move(title);
}
void Tray::SetTooltip(std::string tooltip) {
  platform_.loop_.AssertMain();
  options_.tooltip = std::move(tooltip);
}
Rect Tray::Bounds() const { return platform_.tray_bounds_; }
void Tray::SetContextMenu(std::optional<Menu> menu) {
  platform_.loop_.AssertMain();
  menu_ = std::move(menu);
}
std::optional<Menu> Tray::ContextMenu() const { return menu_; }

void Tray::PopUpContextMenu(std::function<void()> dismissed) {
  platform_.loop_.AssertMain();
  // When no menu can open, dismissed runs at once, so a caller waiting for it isn't left hanging.
  if (destroyed_ || !menu_ || open_menu_) {
    if (dismissed) dismissed();
    return;
  }
  // A copy, so SetContextMenu can replace the attached menu without altering the open one.
  open_menu_ = menu_;
  dismissed_ = std::move(dismissed);
}

bool Tray::MenuOpen() const { return open_menu_.has_value(); }
void Tray::OnClick(std::function<void()> fn) { on_click_.push_back(std::move(fn)); }
void Tray::OnRightClick(std::function<void()> fn) { on_right_click_.push_back(std::move(fn)); }

void Tray::Destroy() {
  platform_.loop_.AssertMain();
  if (destroyed_) return;
  destroyed_ = true;
  // Taken out first and run last, so the callback sees the menu closed and the item destroyed.
  auto dismissed = std::move(dismissed_);
  open_menu_.reset();
  on_click_.clear();
  on_right_click_.clear();
  if (dismissed) dismissed();
}

bool Tray::IsDestroyed() const { return destroyed_; }

// ---- Platform ----

Platform::Platform() = default;

// Ends what Run would have ended, but without firing window handlers. Windows hold a plain
// reference to the platform, so one kept beyond this point must not be called.
Platform::~Platform() {
  loop_.Close();
  if (page_server_) page_server_->Close();
  std::vector<dialog> open;
  std::vector<std::shared_ptr<Window>> windows;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock, so the futures are completed and the windows released without
    // holding it.
    open.swap(dialogs_);
    windows.swap(windows_);
  }
  for (dialog& d : open) d.future.complete(ErrDialogUnavailable());
  // A platform that never ran still lets go of what its windows' handlers hold.
  for (const auto& w : windows) {
    w->page_->markGone();
    w->dropHandlers();
  }
  if (tray_) {
    tray_->on_click_.clear();
    tray_->on_right_click_.clear();
    tray_->dismissed_ = nullptr;
  }
}

void Platform::SetName(std::string name) {
  std::lock_guard lock(mu_);
  name_ = std::move(name);
}
void Platform::SetVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}
std::string Platform::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}
std::string Platform::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}
void Platform::SetActivationPolicy(ActivationPolicy policy) {
  loop_.AssertMain();
  std::lock_guard lock(mu_);
  policy_ = policy;
}
ActivationPolicy Platform::Policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}
void Platform::SetApplicationMenu(Menu menu) {
  loop_.AssertMain();
  std::lock_guard lock(mu_);
  app_menu_ = std::move(menu);
}
Menu Platform::ApplicationMenu() const {
  std::lock_guard lock(mu_);
  return app_menu_;
}
// This list and the two below are not guarded by mu_. Run fires the ready handlers once, before
// the loop starts.
void Platform::OnReady(std::function<void()> fn) { on_ready_.push_back(std::move(fn)); }
void Platform::OnBeforeQuit(std::function<void()> fn) { on_before_quit_.push_back(std::move(fn)); }
void Platform::OnAllWindowsClosed(std::function<void()> fn) { on_all_closed_.push_back(std::move(fn)); }

base::Error Platform::Run() {
  loop_.AssertMain();
  if (loop_.Closed()) return ErrLoopClosed();
  fireAll(on_ready_);
  loop_.Run();
  // The loop has closed: whatever still holds a window, a menu-bar item or a dialog hears of the end.
  quitting_ = true;
  // Windows() returns a copy, which lets Destroy take entries off windows_ during the walk.
  for (const auto& w : Windows()) w->Destroy();
  if (tray_) tray_->Destroy();
  std::vector<dialog> open;
  {
    std::lock_guard lock(mu_);
    open.swap(dialogs_);
  }
  for (dialog& d : open) d.future.complete(ErrDialogUnavailable());
  // After the loop: a driver request waiting for the main thread has had ErrLoopClosed.
  if (page_server_) page_server_->Close();
  return {};
}

void Platform::Quit() {
  if (!loop_.OnMain()) {
    loop_.Post([this] { Quit(); });
    return;
  }
  // Also ignores a Quit made from a before-quit or close handler while one is under way.
  if (quitting_ || loop_.Closed()) return;
  quitting_ = true;
  fireAll(on_before_quit_);
  for (const auto& w : Windows()) {
    w->Close();
    // A refusal stops the walk. If the second of three windows refuses, the first is already
    // destroyed, the third isn't asked, and clearing quitting_ lets a later Quit start over.
    if (!w->IsDestroyed()) {
      quitting_ = false;
      return;
    }
  }
  loop_.Stop();
}

std::shared_ptr<Window> Platform::NewWindow(WindowOptions options) {
  loop_.AssertMain();
  if (Production()) options.devtools = false;
  // Read now because options is moved into the window below.
  bool show = options.show;
  uint64_t id;
  uint64_t page_id;
  {
    std::lock_guard lock(mu_);
    // Windows, pages, dialogs and appearance listeners draw from one counter, so their ids don't
    // collide. The first window of a fresh platform gets 1 and its page 2.
    id = next_id_++;
    page_id = next_id_++;
  }
  // Built outside mu_, since the constructor calls WorkArea, which takes that lock. The
  // constructor is private, so make_shared can't be used.
  std::shared_ptr<Window> w(new Window(*this, id, std::move(options)));
  // The window owns the page and the page only points back weakly, so the two don't keep each
  // other alive.
  w->page_ = std::shared_ptr<Page>(new Page(page_id, w));
  {
    std::lock_guard lock(mu_);
    windows_.push_back(w);
    pages_[page_id] = w->page_;
  }
  // The caller has had no chance to register handlers yet, so it doesn't hear of this first show.
  // The window that loses focus still fires its blur handlers.
  if (show) w->Show();
  return w;
}

std::vector<std::shared_ptr<Window>> Platform::Windows() const {
  std::lock_guard lock(mu_);
  return windows_;
}

std::shared_ptr<Window> Platform::FindWindow(uint64_t id) const {
  std::lock_guard lock(mu_);
  for (const auto& w : windows_) {
    if (w->Id() == id) return w;
  }
  return nullptr;
}

// The caller must hold its own reference to w: the erase may drop the platform's last one, and w
// is still read afterwards.
bool Platform::windowGone(Window& w) {
  std::lock_guard lock(mu_);
  std::erase_if(windows_, [&](const auto& p) { return p.get() == &w; });
  pages_.erase(w.page_->Id());
  return windows_.empty();
}

// Moves focus to the given window, or to none for null. Blur fires before focus, and before holds
// a reference so that the old window outlives its blur handlers.
void Platform::focusChanged(Window* focused) {
  std::shared_ptr<Window> before;
  for (const auto& w : Windows()) {
    if (w->focused_ && w.get() != focused) before = w;
  }
  if (before) {
    before->focused_ = false;
    fireAll(before->on_blur_);
  }
  // The blur handlers may have destroyed the window that was to get focus.
  if (focused && !focused->destroyed_) {
    focused->focused_ = true;
    fireAll(focused->on_focus_);
  }
}

base::Result<std::shared_ptr<Tray>> Platform::NewTray(TrayOptions options) {
  loop_.AssertMain();
  std::lock_guard lock(mu_);
  if (tray_fault_) return tray_fault_;
  // Only one live item is allowed; a destroyed one may be replaced.
  if (tray_ && !tray_->IsDestroyed()) return base::New("menu-bar item exists");
  tray_ = std::shared_ptr<Tray>(new Tray(*this, std::move(options)));
  return tray_;
}

std::shared_ptr<Tray> Platform::CurrentTray() const {
  std::lock_guard lock(mu_);
  // A destroyed item stays in tray_ until replaced, but is reported as null.
  if (tray_ && tray_->IsDestroyed()) return nullptr;
  return tray_;
}

DialogFuture Platform::ShowMessage(const std::shared_ptr<Window>& parent, MessageOptions options) {
  loop_.AssertMain();
  DialogFuture future;
  // Run ends open dialogs once, after the loop has closed. One added later would be left waiting,
  // so its future is completed here.
  if (loop_.Closed()) {
    future.complete(ErrDialogUnavailable());
    return future;
  }
  std::lock_guard lock(mu_);
  dialog d;
  d.record.id = next_id_++;
  d.record.parent = parent && !parent->IsDestroyed() ? parent->Id() : 0;
  d.record.options = std::move(options);
  // Both copies share one state, so answering the record completes the caller's future.
  d.future = future;
  dialogs_.push_back(std::move(d));
  return future;
}

std::vector<PendingDialog> Platform::Dialogs() const {
  std::lock_guard lock(mu_);
  std::vector<PendingDialog> out;
  for (const dialog& d : dialogs_) out.push_back(d.record);
  return out;
}

// The record is removed under the lock and the future completed after it. An unknown id, or one
// already answered, does nothing.
void Platform::answerDialog(uint64_t id, base::Result<MessageAnswer> answer) {
  std::optional<DialogFuture> found;
  {
    std::lock_guard lock(mu_);
    for (auto it = dialogs_.begin(); it != dialogs_.end(); ++it) {
      if (it->record.id != id) continue;
      found = it->future;
      dialogs_.erase(it);
      break;
    }
  }
  if (found) found->complete(std::move(answer));
}

// Only records the address. A set open_fault_ is returned instead and nothing is recorded.
base::Error Platform::OpenExternal(std::string_view url) {
  std::lock_guard lock(mu_);
  if (open_fault_) return open_fault_;
  if (opened_.size() >= kKeptExternal) opened_.erase(opened_.begin());
  opened_.emplace_back(url);
  return {};
}

std::vector<std::string> Platform::OpenedExternal() const {
  std::lock_guard lock(mu_);
  return opened_;
}

Rect Platform::WorkArea() const {
  std::lock_guard lock(mu_);
  return work_area_;
}

Appearance Platform::CurrentAppearance() const {
  std::lock_guard lock(mu_);
  return appearance_;
}

uint64_t Platform::OnAppearanceChanged(std::function<void(const Appearance&)> fn) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  appearance_listeners_[id] = std::move(fn);
  return id;
}

void Platform::RemoveAppearanceListener(uint64_t id) {
  std::lock_guard lock(mu_);
  appearance_listeners_.erase(id);
}

void Platform::setAppearance(Appearance a) {
  loop_.AssertMain();
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(mu_);
    // Setting an equal appearance notifies no one.
    if (appearance_ == a) return;
    appearance_ = a;
    // The map is ordered by id and ids rise, so listeners run in the order they registered. One
    // added during the round isn't called for this change.
    for (const auto& [id, fn] : appearance_listeners_) ids.push_back(id);
  }
  for (uint64_t id : ids) {
    // A listener may remove itself or another; each is looked up again before it runs.
    std::function<void(const Appearance&)> fn;
    {
      std::lock_guard lock(mu_);
      auto it = appearance_listeners_.find(id);
      if (it == appearance_listeners_.end()) continue;
      // Copied so it can run without mu_, and so it survives removing itself.
      fn = it->second;
    }
    fn(a);
  }
}

std::string_view Platform::Scheme() { return TAVMIN_DESKTOP_SCHEME; }

base::Error Platform::RegisterScheme(Handler handler) {
  std::lock_guard lock(mu_);
  // The first registration stays for the platform's life, even if the handler is empty; Handle
  // then answers 404.
  if (handler_) return base::New("custom scheme already handled");
  handler_ = std::make_shared<const Handler>(std::move(handler));
  return {};
}

Response Platform::Handle(const Request& request) const {
  std::shared_ptr<const Handler> h;
  {
    std::lock_guard lock(mu_);
    // The shared pointer is copied so that the handler runs without mu_ and may call back into the
    // platform.
    h = handler_;
  }
  if (!h || !*h) return TextError(404, "404 page not found");
  return (*h)(request);
}

// Null both for an unknown id and for a page that nothing owns any more, since pages_ holds weak
// references.
std::shared_ptr<Page> Platform::FindPage(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = pages_.find(id);
  return it == pages_.end() ? nullptr : it->second.lock();
}

base::Result<PageServer*> Platform::StartPageServer(const PageServerOptions& options) {
  loop_.AssertMain();
  if (page_server_) return base::New("page server already started");
  auto server = PageServer::Start(*this, options);
  // A failed start leaves page_server_ null, so it can be tried again.
  if (!server.ok()) return server.error();
  page_server_ = std::move(*server);
  // The platform keeps ownership; Run closes the server but doesn't free it, so the pointer lasts
  // as long as the platform.
  return page_server_.get();
}

PageServer* Platform::Pages() const {
  loop_.AssertMain();
  return page_server_.get();
}

// Collects strong references under mu_ and sends after releasing it, so sinks don't run under the
// platform's lock. A page that ends in between just answers ErrPageGone.
void Platform::SendToAll(std::string_view event, std::string_view json) {
  std::vector<std::shared_ptr<Page>> pages;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, weak] : pages_) {
      if (auto p = weak.lock()) pages.push_back(std::move(p));
    }
  }
  for (const auto& p : pages) (void)p->Send(event, json);
}

}  // namespace tavmin::sim::deskshell
