/*
 * Keeps the lock reminders, banners, menu-bar item and session windows in step with the latest
 * status. updateStatus settles the pending ending under the shared mutex and returns a reminder
 * request; startReminder runs it on a task, and showNotice returns to the main thread, where
 * renderNotice makes the window match notice_. The grace banner follows the status phase through
 * updateGraceBanner. The flyout is kept hidden between uses and appears once it is both requested
 * and ready. Guarded state is copied out before window work, because several of these methods take
 * the same non-recursive mutex.
 */
#include "desktop/shell/surfaces.h"

#include <cassert>
#include <utility>

#include "desktop/shell/device_action.h"
#include "desktop/shell/routes.h"
#include "desktop/shell/tray_glyph.h"

namespace tavmin::desktop::shell {

using sim::deskshell::ActivationPolicy;
using sim::deskshell::CloseRequest;
using sim::deskshell::Menu;
using sim::deskshell::MenuItem;
using sim::deskshell::MenuRole;
using sim::deskshell::TrayOptions;
using sim::deskshell::Window;

TrayOptions sessionTrayOptions() {
  TrayOptions o;
  o.identifier = "tavmin";
  o.icon_png = std::string(trayGlyph());
  o.template_icon = true;
  o.title = "—";
  o.title_monospaced = false;
  o.tooltip = "Tavmin · Unknown";
  return o;
}

WindowOptions sessionWindowOptions(bool websiteFilter) {
  WindowOptions o;
  o.title = "Tavmin";
  o.page = std::string(kSessionWindowPage);
  o.width = 360;
  o.height = 260;
  o.use_content_size = true;
  o.fit_to_content = true;
  // Initial, minimum and maximum width are all 360, so only the height can vary, from 260 at the
  // start up to 600.
  o.min_width = 360;
  o.max_width = 360;
  o.max_height = 600;
  o.resizable = false;
  o.maximizable = false;
  o.fullscreenable = false;
  o.background_color = "light-dark(#ececec, #1e1e1e)";
  // Shown by open once it has set the activation policy.
  o.show = false;
  if (websiteFilter) o.preload = preloadAssignment(kWebsiteFilterGlobal, "true");
  return o;
}

namespace {

MenuItem roleItem(MenuRole role) {
  MenuItem item;
  item.role = role;
  return item;
}

}  // namespace

Menu sessionAppMenu() {
  MenuItem app;
  app.label = "Tavmin";
  app.submenu = {roleItem(MenuRole::kAbout), roleItem(MenuRole::kHide)};
  MenuItem window;
  window.label = "Window";
  window.role = MenuRole::kWindowMenu;
  window.submenu = {roleItem(MenuRole::kClose), roleItem(MenuRole::kMinimize)};
  return {app, roleItem(MenuRole::kEditMenu), window};
}

sessionSurfaces::sessionSurfaces(surfaceDeps deps) : d_(std::move(deps)) {}

sessionSurfaces::~sessionSurfaces() {
  // ending_ is guarded by the shell's mutex, which belongs to the shell and outlives this object.
  // Cancelling ends the context that a reminder still under way checks.
  std::lock_guard lock(d_.mu);
  if (ending_) ending_->cancel();
}

void sessionSurfaces::assertMain() const { d_.platform.Loop().AssertMain(); }

bool sessionSurfaces::noticeWindowOpen() const { return noticeWindow_ && !noticeWindow_->IsDestroyed(); }

std::shared_ptr<const Notice> sessionSurfaces::currentNotice() const {
  std::lock_guard lock(d_.mu);
  return notice_;
}

// ---- the pending ending and notices ----

reminderRequest sessionSurfaces::updateStatus(const wire::SessionStatus& status, bool remind) {
  assertMain();
  std::lock_guard lock(d_.mu);
  d_.status = status;
  const bool unknown = status.state == "unknown";

  // An empty period means that no ending is pending. It stays empty when the deadline or warning
  // period is missing, the time does not parse, the state is unknown, or the kind or phase does
  // not match, and setEnding then drops an existing ending.
  std::string period;
  base::Time deadline;
  if (status.deadline && status.warning_period) {
    base::Result<base::Time> at = base::Time::Parse(status.deadline->at);
    if (at.ok()) {
      deadline = d_.inStatusZone(status, *at);
      if (!unknown && status.deadline->kind == "sign_out" && (status.phase == "warning" || status.phase == "grace")) {
        period = *status.warning_period;
      }
    }
  }

  // This must come before setEnding, which clears both the ending and its notice on an unknown
  // status. A second unknown status finds no ending and so leaves the remembered answer as it was.
  if (unknown && ending_) {
    restoreEnding_ = notice_ && notice_->id == kEndingNoticeID && noticeWindowOpen();
  }
  setEnding(period, deadline, status.ask.allowed);
  // Returning here keeps restoreEnding_ set until a known status arrives.
  if (unknown) return {};

  // A due reminder opens the banner itself, so nothing is restored alongside it. The flag is used
  // up by the first known status, whether or not an ending is pending again.
  bool restore = restoreEnding_ && ending_ && !remind;
  restoreEnding_ = false;
  if (restore) notice_ = std::make_shared<const Notice>(endingNotice(deadline, status.ask.allowed));
  if (notice_ && inBanner(status.phase, d_.startOver.load(), *notice_)) notice_.reset();
  // The reminder carries the ending's own context, so cancelling that ending also stops a reminder
  // that has not been delivered yet.
  if (remind && ending_) return {ending_->ctx, endingNotice(deadline, status.ask.allowed), false};
  return {std::nullopt, {}, restore};
}

// The caller holds the mutex; locking here would deadlock. Going from period "a" to an empty one
// clears the ending's notice, cancels the context, resets ending_ and returns without a new one.
// With an unchanged period, only the stored deadline and canAsk are refreshed.
void sessionSurfaces::setEnding(const std::string& period, const base::Time& deadline, bool canAsk) {
  if (ending_ && ending_->period != period) {
    Notice next = endingNotice(deadline, canAsk);
    if (notice_ && notice_->id == kEndingNoticeID) {
      if (period.empty()) {
        notice_.reset();
      } else if (!sameNotice(*notice_, next)) {
        notice_ = std::make_shared<const Notice>(next);
      }
    }
    // A new period that shows the same lock minute keeps the ending, and with it a reminder that
    // is under way; anything the user would see differently cancels it.
    if (period.empty() || !sameNotice(endingNotice(ending_->deadline, ending_->canAsk), next)) {
      ending_->cancel();
      ending_.reset();
    }
  }
  // Still set only when the ending survived the check above. Its context is left alone, so
  // reminders already started under it remain valid.
  if (ending_) {
    ending_->period = period;
    ending_->deadline = deadline;
    ending_->canAsk = canAsk;
    return;
  }
  if (period.empty()) return;
  auto [ctx, cancel] = base::WithCancel(d_.root);
  ending_.emplace(sessionEnding{period, deadline, canAsk, std::move(ctx), std::move(cancel)});
}

void sessionSurfaces::startReminder(const reminderRequest& request, bool grace) {
  if (!request.ctx) return;
  // The context and notice are copied because the request may be gone when the task runs. The task
  // group's own context is ignored: the ending's context decides whether the reminder still
  // applies.
  d_.tasks.Go([this, ctx = *request.ctx, notice = request.notice, grace](const base::Context&) {
    remind(ctx, notice, grace);
    // A reminder never fails the shell's tasks: that would cancel them all.
    return base::Error{};
  });
}

void sessionSurfaces::remind(const base::Context& ctx, const Notice& notice, bool grace) {
  if (ctx.Done()) return;
  bool posted = false;
  // notify returns an error, so its negation is true on success. The native notification is also
  // sent during grace, when the notice banner is left out.
  if (d_.notifier.notify) posted = !d_.notifier.notify(ctx, notice);
  if (!grace) (void)showNotice(ctx, notice);
  d_.logger.Info("Lock reminder delivered", "desktop.notice_shown",
                 {{"surface", "reminder"}, {"system_notification", posted}});
}

base::Error sessionSurfaces::showNotice(const base::Context& ctx, const Notice& notice) {
  auto copy = std::make_shared<const Notice>(notice);
  if (ctx.Done()) return ctx.Err();
  (void)d_.platform.RunOnMain([&] {
    {
      std::lock_guard lock(d_.mu);
      // Checked again because the work may have waited for the main thread. setEnding cancels
      // under this same mutex, so a cancelled ending cannot put its notice back after it was
      // cleared.
      if (ctx.Done() || inBanner(d_.status.phase, d_.startOver.load(), *copy)) return;
      // An equal notice keeps its existing object, which spares renderNotice from closing and
      // rebuilding the window.
      if (!notice_ || !sameNotice(*notice_, *copy)) notice_ = copy;
    }
    renderNotice(true);
  });
  return {};
}

void sessionSurfaces::withdrawNotice(std::string_view id) {
  if (d_.notifier.withdraw) d_.notifier.withdraw(id);
  (void)d_.platform.RunOnMain([&] {
    {
      std::lock_guard lock(d_.mu);
      // Matching the id leaves a newer, different notice in place. renderNotice(false) then closes
      // the window if nothing remains, but opens none where there was none.
      if (notice_ && notice_->id == id) notice_.reset();
    }
    renderNotice(false);
  });
}

void sessionSurfaces::startOverChanged() {
  assertMain();
  // Carries the result out of the locked block, since renderNotice takes the mutex itself.
  bool cleared = false;
  {
    std::lock_guard lock(d_.mu);
    if (notice_ && inBanner(d_.status.phase, d_.startOver.load(), *notice_)) {
      notice_.reset();
      cleared = true;
    }
  }
  if (cleared) renderNotice(false);
}

void sessionSurfaces::renderNotice(bool open) {
  assertMain();
  std::shared_ptr<const Notice> notice;
  {
    std::lock_guard lock(d_.mu);
    notice = notice_;
  }
  const bool is_open = noticeWindowOpen();
  if (!notice) {
    if (is_open) noticeWindow_->Close();
    noticeWindow_.reset();
    windowNotice_.reset();
    return;
  }
  // Identity, not content: a notice replaced by an equal one keeps its window only when it is the
  // same object, which showNotice and setEnding guarantee by keeping the old one.
  bool build = (!is_open && open) || (is_open && windowNotice_ != notice);
  if (!build) return;
  // Encoded before the old window is closed, so a notice that fails to encode leaves the window on
  // screen untouched.
  base::Result<std::string> json = noticeJSON(*notice);
  if (!json.ok()) return;
  if (is_open) noticeWindow_->Close();

  WindowOptions options = bannerOptions("Tavmin", kNoticePage);
  options.preload = preloadAssignment(kNoticeGlobal, *json) + options.preload;
  options = scalePanel(d_.platform.CurrentAppearance().text_scale, std::move(options));
  std::shared_ptr<Window> window = d_.newNoticeWindow ? d_.newNoticeWindow(std::move(options))
                                                      : bannerWindow(d_.platform, panel_, std::move(options));
  noticeWindow_ = window;
  windowNotice_ = notice;
  reportShown(window, "notice");
  // A weak pointer, because the handler is stored in the window and a strong one would keep the
  // window alive through itself.
  std::weak_ptr<Window> weak = window;
  window->OnReadyToShow([this, weak, built = notice] {
    auto w = weak.lock();
    bool current;
    {
      std::lock_guard lock(d_.mu);
      // The notice may have been withdrawn or replaced while the page loaded. Comparing objects
      // keeps an outdated window from appearing, and the lock is released before Show.
      current = notice_ == built;
    }
    if (current && w && !w->IsDestroyed()) w->Show();
  });
}

void sessionSurfaces::updateGraceBanner(const wire::SessionStatus& status) {
  assertMain();
  if (status.phase != "grace") {
    if (panel_ && !panel_->IsDestroyed()) {
      // Destroy rather than Close, since the banner's close handler refuses every request.
      panel_->Destroy();
      panel_.reset();
      d_.ack.hidden();
    }
    return;
  }
  if (!panel_ || panel_->IsDestroyed()) {
    // Resets the acknowledgement before a new banner is built, so that one destroyed elsewhere
    // does not still count as shown.
    d_.ack.hidden();
    WindowOptions options = scalePanel(d_.platform.CurrentAppearance().text_scale,
                                       bannerOptions("Your screen will lock", kGraceBannerPage));
    auto banner = bannerWindow(d_.platform, nullptr, std::move(options));
    banner->OnClose([](CloseRequest& request) { request.Refuse(); });
    std::weak_ptr<Window> weak = banner;
    banner->OnReadyToShow([weak] {
      if (auto w = weak.lock(); w && !w->IsDestroyed()) w->Show();
    });
    banner->OnShow([&ack = d_.ack] { ack.shown(); });
    panel_ = banner;
    reportShown(banner, "grace");
  }
  // Runs for each grace status, not just the one that builds the banner, so a changed warning
  // period reaches the acknowledgement; a missing one is passed as empty.
  d_.ack.status(status.warning_period.value_or(""));
}

void sessionSurfaces::reportShown(const std::shared_ptr<Window>& window, std::string_view surface) {
  assertMain();
  // Both handlers run on the main thread, so the flag needs no lock.
  auto shown = std::make_shared<bool>(false);
  // Copied into a string because both handlers run after the caller's view may have expired.
  std::string name(surface);
  window->OnShow([shown, name, logger = d_.logger] {
    if (*shown) return;
    *shown = true;
    logger.Info("Lock notice shown", "desktop.notice_shown", {{"surface", name}});
  });
  std::weak_ptr<Window> weak = window;
  d_.later(kShownCheck, [shown, weak, name, logger = d_.logger] {
    auto w = weak.lock();
    // A window destroyed within the five seconds is no failure. One that exists but has not shown
    // is logged and shown again, and if it then appears, the handler above still logs that once.
    if (*shown || !w || w->IsDestroyed()) return;
    logger.Warn("Lock notice did not show", "desktop.notice_failed", {{"surface", name}});
    w->Show();
  });
}

// ---- menu-bar item, flyout, session window ----

void sessionSurfaces::startTray() {
  assertMain();
  if (tray_) return;
  auto created = d_.platform.NewTray(sessionTrayOptions());
  if (!created.ok()) {
    // Without a menu-bar item tray_ stays null, so open falls through to the session window and
    // the user still has a surface.
    open();
    return;
  }
  tray_ = *created;
  tray_->OnClick([this] {
    if (flyoutActive()) {
      flyout_->Close();
    } else {
      openFlyout();
    }
  });
  tray_->OnRightClick([this] {
    if (flyoutActive()) flyout_->Close();
    wire::SessionStatus status;
    {
      std::lock_guard lock(d_.mu);
      // Copied so that the menu is built and attached without holding the mutex.
      status = d_.status;
    }
    tray_->SetContextMenu(d_.menuItems(status));
    // Detached once dismissed, so that a left click opens the flyout again rather than the menu.
    std::weak_ptr<sim::deskshell::Tray> weak = tray_;
    tray_->PopUpContextMenu([weak] {
      if (auto t = weak.lock()) t->SetContextMenu(std::nullopt);
    });
  });
}

bool sessionSurfaces::flyoutActive() const {
  assertMain();
  // A flyout that is requested but still loading counts as active, so a second click withdraws the
  // request instead of making another.
  return flyout_ && (flyout_->IsVisible() || flyoutRequestedAt_.has_value());
}

void sessionSurfaces::openFlyout() {
  assertMain();
  // Taken before the flyout is built, so the logged delay includes building and loading it.
  base::nanoseconds requested = d_.clock.Monotonic();
  prepareFlyout();
  if (flyoutReady_) {
    showFlyout(requested);
  } else {
    // Left for the ready handler in prepareFlyout, which shows the flyout and clears the request.
    flyoutRequestedAt_ = requested;
  }
}

void sessionSurfaces::prepareFlyout() {
  assertMain();
  if (flyout_) return;
  pageOptions page;
  if (d_.websiteFilter && d_.websiteFilter()) page.preload = preloadAssignment(kWebsiteFilterGlobal, "true");
  flyoutOptions options = sessionFlyoutOptions(page, tray_);
  auto flyout = d_.newFlyout ? d_.newFlyout(options) : newSessionFlyout(options);
  flyout_ = flyout;
  // Used only to compare identity, never dereferenced, so a late event from a replaced flyout is
  // ignored.
  Window* built = flyout.get();
  flyout->OnReadyToShow([this, built] {
    if (flyout_.get() != built || flyoutReady_) return;
    flyoutReady_ = true;
    if (flyoutRequestedAt_) {
      base::nanoseconds requested = *flyoutRequestedAt_;
      flyoutRequestedAt_.reset();
      showFlyout(requested);
    }
  });
  // Clicks and the page only ever hide the flyout; it is destroyed when its renderer goes or the
  // application quits.
  std::weak_ptr<Window> weak = flyout;
  flyout->OnClose([this, weak](CloseRequest& request) {
    request.Refuse();
    // Dropping the request matters when Close arrives during loading: otherwise the flyout would
    // pop up as soon as it became ready.
    flyoutRequestedAt_.reset();
    if (auto w = weak.lock()) w->Hide();
  });
  // Reached when the window is really destroyed. Clearing the state lets the next prepareFlyout
  // build a fresh one.
  flyout->OnClosed([this, built] {
    if (flyout_.get() != built) return;
    flyout_.reset();
    flyoutReady_ = false;
    flyoutRequestedAt_.reset();
    flyoutShownAt_.reset();
  });
}

void sessionSurfaces::showFlyout(base::nanoseconds requestedAt) {
  assertMain();
  if (!flyout_) return;
  bool was_visible = flyout_->IsVisible();
  flyout_->SetAnchor({});
  if (!was_visible) flyoutShownAt_ = d_.clock.Monotonic();
  flyout_->Show();
  // Logged only on a change from hidden to visible. A request at 1000 ms that becomes visible at
  // 1180 ms gives duration_ms 180.
  if (d_.flyoutLogger && !was_visible && flyout_->IsVisible()) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(d_.clock.Monotonic() - requestedAt);
    d_.flyoutLogger->Debug("Session flyout visible", "desktop.session.flyout.visible",
                           {{"duration_ms", static_cast<int64_t>(waited.count())}});
  }
}

std::shared_ptr<Window> sessionSurfaces::newSessionFlyout(const flyoutOptions& options) {
  assertMain();
  auto flyout = d_.platform.NewWindow(options.window);
  std::weak_ptr<Window> weak = flyout;
  flyout->OnShow([weak] {
    if (auto w = weak.lock()) (void)w->WebPage()->Send(kFlyoutShownEvent, "true");
  });
  desktopContextMenu(*flyout);
  flyout->OnRendererGone([this, weak](const std::string& reason) {
    // Other reasons leave the window as it is. After these three it is destroyed, and the next
    // click builds a new flyout.
    if (reason != "crashed" && reason != "terminated" && reason != "browser-exited") return;
    // Not from inside the window's own handler: the destruction runs as the next piece of main work.
    d_.platform.Post([weak] {
      if (auto w = weak.lock()) w->Destroy();
    });
  });
  followTransparency(d_.platform, flyout, options.window.material);
  return flyout;
}

void sessionSurfaces::open() {
  assertMain();
  if (tray_) {
    openFlyout();
    return;
  }
  if (!window_ || window_->IsDestroyed()) {
    window_ = desktopWindow(d_.platform, sessionWindowOptions(d_.websiteFilter && d_.websiteFilter()));
    window_->OnClosed([this] { restoreAccessoryPolicy(); });
  }
  d_.platform.SetActivationPolicy(ActivationPolicy::kRegular);
  window_->Show();
  window_->Focus();
}

void sessionSurfaces::restoreAccessoryPolicy() {
  assertMain();
  // The application stays regular while the session window exists or a device dialog is up, so
  // closing the window under a dialog does not change the policy.
  if ((!window_ || window_->IsDestroyed()) && !showingDeviceDialog_) {
    d_.platform.SetActivationPolicy(ActivationPolicy::kAccessory);
  }
}

void sessionSurfaces::closeForQuit() {
  assertMain();
  // The local copy keeps the window alive during Destroy, whose closed handler resets flyout_.
  if (auto flyout = flyout_) flyout->Destroy();
  if (panel_ && !panel_->IsDestroyed()) panel_->Destroy();
  panel_.reset();
}

base::Result<nativeAnswer> sessionSurfaces::showDeviceMessage(const std::shared_ptr<Window>& parent,
                                                              const MessageOptions& options) {
  // The answer comes on the main thread: waiting there would never end.
  assert(!d_.platform.Loop().OnMain());
  std::optional<sim::deskshell::DialogFuture> future;
  base::Error err = d_.platform.RunOnMain([&] {
    // Set before anything is closed or shown, so restoreAccessoryPolicy leaves the policy alone
    // until the dialog is answered.
    showingDeviceDialog_ = true;
    std::shared_ptr<Window> over = parent;
    // The flyout is hidden and not used as parent; the session window takes its place. If that is
    // missing, destroyed or hidden, the dialog gets no parent.
    if (over && over == flyout_) {
      if (flyout_->IsVisible()) flyout_->Close();
      over = nullptr;
    }
    if (!over) over = window_;
    if (over && (over->IsDestroyed() || !over->IsVisible())) over = nullptr;
    d_.platform.SetActivationPolicy(ActivationPolicy::kRegular);
    future = d_.platform.ShowMessage(over, options);
  });
  if (err || !future) return errDeviceDialogUnavailable();
  // The action's task waits here, not the main loop, so statuses keep flowing under the dialog.
  auto answer = future->Wait(d_.root);
  (void)d_.platform.RunOnMain([this] {
    // Done before the answer is examined, so a failed or cancelled wait also clears the flag and
    // restores the policy.
    showingDeviceDialog_ = false;
    restoreAccessoryPolicy();
  });
  if (!answer.ok()) return answer.error();
  return nativeAnswer{answer->response, answer->checkbox_checked};
}

}  // namespace tavmin::desktop::shell
