/*
 * Keeps the session's last report and the daemon's last answers apart and merges them afresh in
 * viewLocked whenever a view is needed, so neither source overwrites the other. observe, explain,
 * settle and watchSignOut change that state under mu_ and may run on different threads. Until
 * settle has run, changes are recorded but not published.
 */
#include "desktop/shell/setup_feed.h"

#include <string>
#include <utility>

namespace tavmin::desktop::shell {

namespace dk = sim::deskshell;
namespace fr = firstrun;

namespace {

constexpr std::string_view kCancelled = "authorization_cancelled";

}  // namespace

setupFeed::setupFeed(std::function<bool(const base::Time&)> showRemoved, std::function<base::Error()> cancelled,
                     std::function<void(std::function<void()>)> go)
    : showRemoved_(std::move(showRemoved)), cancelled_(std::move(cancelled)), go_(std::move(go)) {}

void setupFeed::observe(const fr::Snapshot& view) {
  guard lock(mu_);
  if (view.state != raw_.state) undone_ = false;
  // Compared with the previous report, so this must come before raw_ is replaced. A repeated
  // report of the same cancellation opens no second dialog.
  const bool newly_cancelled = view.code == kCancelled && raw_.code != kCancelled;
  raw_ = view;
  if (newly_cancelled) {
    const uint64_t count = ++cancellation_;
    if (!cancelled_ || !go_) {
      dialogFailed_ = true;
    } else {
      // This cancellation is the dialog's to explain until the dialog fails.
      dialogFailed_ = false;
      go_([this, count] { explain(count); });
    }
  }
  if (known_) publish(lock);
}

void setupFeed::explain(uint64_t count) {
  base::Error err = cancelled_();
  guard lock(mu_);
  // A failure matters only while its cancellation is the latest one and still on view; otherwise
  // it would expose a code that another dialog is explaining.
  if (!err || count != cancellation_ || raw_.code != kCancelled) return;
  dialogFailed_ = true;
  if (known_) publish(lock);
}

void setupFeed::settle(const PairingState& state) {
  guard lock(mu_);
  pairing_ = state;
  known_ = true;
  publish(lock);
}

base::Time setupFeed::removedAt() const {
  guard lock(mu_);
  return pairing_.removed_at;
}

bool setupFeed::removalShown() const {
  guard lock(mu_);
  return !pairing_.removed_at.IsZero() && showRemoved_ && showRemoved_(pairing_.removed_at);
}

dk::Response setupFeed::subscribe(const dk::Request& request) {
  bool known = false;
  {
    guard lock(mu_);
    known = known_;
  }
  // A request with a body goes on to the page feed's handler, so it gets the same answer before
  // and after the pairing state is known.
  if (!known && request.content_length == 0 && request.body.empty()) {
    dk::Response r;
    r.status = 204;
    return r;
  }
  return pages_.subscribeHandler(request);
}

void setupFeed::watchSignOut(const base::Context& ctx, const PairingAsk& ask, base::nanoseconds interval,
                             base::Clock& clock) {
  // The wait comes first, so the first question is asked one interval after the start.
  while (!clock.Sleep(ctx, interval)) {
    {
      guard lock(mu_);
      if (raw_.state != fr::kActive && raw_.state != fr::kIntro) continue;
    }
    PairingState state = ask(ctx);
    if (!state.answered) continue;
    guard lock(mu_);
    bool changed = false;
    // The state is looked at again because observe may have changed it while the question ran
    // without the lock.
    if (raw_.state == fr::kActive) {
      if (signOut_ != state.sign_out_to_finish) {
        signOut_ = state.sign_out_to_finish;
        changed = true;
      }
      const bool undone = !state.removed_at.IsZero() || !state.recovery.empty();
      if (undone != undone_) {
        undone_ = undone;
        pairing_.recovery = state.recovery;
        pairing_.removed_at = state.removed_at;
        changed = true;
      }
    } else if (raw_.state == fr::kIntro) {
      const bool paired = !state.needs_setup && state.recovery.empty() && state.removed_at.IsZero();
      if (paired != paired_ || state.recovery != pairing_.recovery || !state.removed_at.Equal(pairing_.removed_at)) {
        paired_ = paired;
        pairing_.recovery = state.recovery;
        pairing_.removed_at = state.removed_at;
        changed = true;
      }
    }
    if (changed && known_) publish(lock);
  }
}

fr::Snapshot setupFeed::view() const {
  guard lock(mu_);
  return viewLocked(lock);
}

fr::Snapshot setupFeed::viewLocked(const guard&) const {
  fr::Snapshot v = raw_;
  if (v.state.empty()) v.state = fr::kIntro;
  // The dialog said what happened; the page shows the plain intro.
  if (v.code == kCancelled && !dialogFailed_ && v.state != fr::kError) v.code.clear();
  // Decided before a paired intro is turned into active below, so such an intro does not ask for
  // signing out.
  v.sign_out_to_finish = signOut_ && v.state == fr::kActive;
  if (v.state == fr::kIntro && paired_) {
    v.state = fr::kActive;
  } else if (v.state == fr::kActive && undone_) {
    // Starts from an empty snapshot, so selections of the undone setup do not linger.
    v = fr::Snapshot{};
    v.state = fr::kIntro;
  }
  // Tested on the rewritten state, so an undone setup gets its recovery code as well.
  if (v.state == fr::kIntro || v.state == fr::kError) v.recovery_code = pairing_.recovery;
  if (v.state == fr::kIntro && !pairing_.removed_at.IsZero() && showRemoved_ && showRemoved_(pairing_.removed_at)) {
    v.removed_at = pairing_.removed_at.UTC().Format();
  }
  return v;
}

// Called with mu_ held, so views reach the page feed in the order they were computed.
void setupFeed::publish(const guard& held) { pages_.set(viewLocked(held)); }

}  // namespace tavmin::desktop::shell
