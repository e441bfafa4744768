#pragma once
// What the session keeps of the computer's setup besides its session channel: every so often it
// asks the daemon's status socket how the setup stands and keeps three flags that the menu and the
// pages read (setup needed, start over, sign out to finish). The session agent also opens the
// first-run window when the computer was removed or must start over, posts the start-over notice
// once per start-over episode and withdraws it when the episode ends. The window-only mode follows
// the sign-out flag alone.
//
// Tasks: one watcher task per shell owns its episode and the last removal instant; it hands the flag
// updates to the main thread and waits for them. The flags are atomic (the watcher, page requests
// and the main thread read them); the feeds carry their own locks.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/tasks.h"
#include "base/time.h"
#include "desktop/shell/pairing_state.h"
#include "desktop/shell/snapshot_feed.h"

namespace tavmin::desktop::shell {

// The recovery code of a daemon whose state is unusable: the computer must be set up again.
inline constexpr std::string_view kStateUnavailable = "state_unavailable";

class SessionShell;

// The shell's three setup flags and the two page feeds that follow them ("tavmin:sign-out" and
// "tavmin:start-over" once bound); the shell owns them.
struct setupFlags {
  std::atomic<bool>& setup;
  std::atomic<bool>& startOver;
  std::atomic<bool>& signOut;
  snapshotFeed<bool>& signOutPages;
  snapshotFeed<bool>& startOverPages;
};

// One start-over episode: from the first answer with the code "state_unavailable" to the next
// answered state without it. Owned by the watcher task.
struct startOverEpisode {
  bool noticed = false;  // the notice of this episode was posted
  bool opened = false;   // the first-run window was started in this episode
  bool settled = false;  // the last answered state was outside an episode and its end was handled

  struct observed {
    bool notice = false;  // post the start-over notice
    bool ended = false;   // withdraw it
  };
  // windowOpen: whether a first-run window holds its lock; open: starts one, true when it started.
  // Neither is called outside an episode.
  observed observe(const PairingState& state, const std::function<bool()>& windowOpen,
                   const std::function<bool()>& open);
};

// The flag updates; main thread only.
// The start-over feed and flag; changed, when the flag changed, refreshes what shows it (the
// notice banner and the menu-bar item).
void updateStartOver(const setupFlags& flags, bool startOver, const std::function<void()>& changed);
// The setup flag; prepareFlyout (empty without a menu-bar item) runs when setup is not needed, so
// that the flyout is built before the first click.
void updateTraySetup(const setupFlags& flags, bool needed, const std::function<void()>& prepareFlyout);
// The sign-out feed and flag.
void updateSignOut(const setupFlags& flags, bool needed);

// What a watcher works with; the shell's bindings in production.
struct setupWatchPorts {
  // One pairing-state query; pairingState (at most 1 s) when empty.
  PairingAsk ask;
  // The watcher's waits; the system clock when null.
  base::Clock* clock = nullptr;
  // Runs fn on the main thread and returns once it has run, or at once when the main loop closed.
  std::function<void(std::function<void()>)> runOnMain;
  std::optional<setupFlags> flags;
  // updateStartOver's refresh after a change, and updateTraySetup's flyout preparation.
  std::function<void()> startOverChanged;
  std::function<void()> prepareFlyout;
  // Starts the first-run window process; true when it started.
  std::function<bool()> openFirstRun;
  // Whether a first-run window holds its lock.
  std::function<bool()> firstRunOpen;
  // Whether the removal notice of an instant is still pending; the notice file's absence when empty.
  std::function<bool(const base::Time&)> removalPending;
  // Withdraws the start-over notice, native and banner.
  std::function<void()> withdrawStartOver;
  // Starts the reminder task that posts the start-over notice (native and banner) under ctx.
  std::function<void(const base::Context&)> remindStartOver;
};

// The session agent's watcher; runs until ctx ends.
void watchSetup(const base::Context& ctx, const setupWatchPorts& ports);
// The window-only mode's watcher: the sign-out flag once a minute; runs until ctx ends.
void watchSignOut(const base::Context& ctx, const setupWatchPorts& ports);

// Starts exe with the single argument "first-run" and env, without waiting for it; a failed start
// is tried once more. A task on group waits for the child's exit under the group's context, so no
// finished child is left behind, and lets the child go when that context ends: quitting neither
// waits for nor ends the window. False when exe is empty or both starts failed.
bool openFirstRun(base::TaskGroup& group, const std::string& exe, const std::vector<std::string>& env);

// What the shell's surfaces add to the watchers; an empty member does nothing (firstRunOpen: no
// window is open).
struct setupSurfaces {
  // Takes a start-over notice off the notice banner when the flag changed.
  std::function<void()> clearStartOverBanner;
  std::function<void()> prepareFlyout;
  std::function<void()> withdrawStartOver;
  std::function<void(const base::Context&)> remindStartOver;
  std::function<bool()> firstRunOpen;
};

class sessionSurfaces;
// The parts of the shell's surfaces: the banner's start-over refresh, the flyout, the start-over
// notice posted (on the shell's tasks) and withdrawn, and the first-run lock at its usual path.
setupSurfaces sessionSetupSurfaces(SessionShell& shell, sessionSurfaces& surfaces);

// Binds the watchers and the menu's "setup" into shell over its flags, feeds, main thread and
// tasks: exe (this program's own path, read at start) is what openFirstRun starts, with env.
// updateStartOver's refresh also retitles the menu-bar item under the new flag.
void bindSetupWatch(SessionShell& shell, std::string exe, std::vector<std::string> env, setupSurfaces surfaces);

}  // namespace tavmin::desktop::shell
