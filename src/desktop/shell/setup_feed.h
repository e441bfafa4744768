#pragma once
// setupFeed: what the first-run window's page shows. It takes the setup session's view and the
// daemon's pairing state and computes the page's view: a cancelled authorization is explained by a
// dialog rather than shown as a failure, a computer that is set up already reads as "active", a
// setup undone since it finished reads as a fresh "intro", and the removal notice and recovery code
// come from the daemon.
//
// Lock order: the setup session's lock (observe runs inside its change report), then the feed's
// mu_, then the removal-notice claim (showRemoved) and the page feed. The feed never calls the
// session, and the explaining dialog and the pairing questions run without mu_.

#include <cstdint>
#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "desktop/firstrun/machine.h"
#include "desktop/shell/pairing_state.h"
#include "desktop/shell/snapshot_feed.h"
#include "sim/deskshell/platform.h"

namespace tavmin::desktop::shell {

// The pairing state is watched this often while the view is "active" or "intro".
inline constexpr base::nanoseconds kSetupWatchInterval = std::chrono::seconds(2);

class setupFeed {
 public:
  // showRemoved answers whether this window shows the removal notice of an instant; cancelled
  // explains a cancelled authorization (may be empty: the page then shows the code); go runs the
  // explaining task off the caller's thread.
  setupFeed(std::function<bool(const base::Time&)> showRemoved, std::function<base::Error()> cancelled,
            std::function<void(std::function<void()>)> go);
  setupFeed(const setupFeed&) = delete;
  setupFeed& operator=(const setupFeed&) = delete;

  // The page feed of "tavmin:setup".
  snapshotFeed<firstrun::Snapshot>& pages() { return pages_; }

  // The session's change report (and its initial view).
  void observe(const firstrun::Snapshot& view);
  // The first pairing state read: from now on the view is published.
  void settle(const PairingState& state);
  // The removal instant the daemon reported (the zero time when none).
  base::Time removedAt() const;
  // Whether a removal is reported and this window shows its notice.
  bool removalShown() const;
  // The subscription route: 204 without a view until the pairing state is known.
  sim::deskshell::Response subscribe(const sim::deskshell::Request& request);
  // Asks the pairing state every interval while the view is "active" or "intro", until ctx ends.
  void watchSignOut(const base::Context& ctx, const PairingAsk& ask, base::nanoseconds interval,
                    base::Clock& clock = base::SystemClock());
  // The view the pages see.
  firstrun::Snapshot view() const;

 private:
  using guard = std::unique_lock<std::mutex>;
  void explain(uint64_t count);
  firstrun::Snapshot viewLocked(const guard& held) const;
  void publish(const guard& held);

  snapshotFeed<firstrun::Snapshot> pages_;
  const std::function<bool(const base::Time&)> showRemoved_;
  const std::function<base::Error()> cancelled_;
  const std::function<void(std::function<void()>)> go_;
  mutable std::mutex mu_;
  PairingState pairing_;
  firstrun::Snapshot raw_;
  uint64_t cancellation_ = 0;
  bool dialogFailed_ = false;
  bool known_ = false;
  bool signOut_ = false;
  bool paired_ = false;
  bool undone_ = false;
};

}  // namespace tavmin::desktop::shell
