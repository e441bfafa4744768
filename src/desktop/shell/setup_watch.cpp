/*
 * Polls the daemon's pairing state and turns each answer into flags, notices and first-run window
 * starts. bindSetupWatch builds one set of ports over the shell and stores the watchers in its
 * steps; watchSetup then repeats query, removal, episode, flags and wait, while watchSignOut
 * repeats only the query, the sign-out flag and the wait. Flag updates go through onMain, but
 * windows and notices are started from the watcher's own task. startOverEpisode carries the memory
 * from pass to pass, so the same answer twice does not post a notice twice. Both loops stop when
 * their context ends.
 */
#include "desktop/shell/setup_watch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "desktop/shell/notice.h"
#include "desktop/shell/session_shell.h"
#include "desktop/shell/setup_window.h"
#include "desktop/shell/surfaces.h"
#include "sim/subprocess.h"

namespace tavmin::desktop::shell {

namespace {

using namespace std::chrono_literals;

constexpr auto kEpisodeOpening = 2s;  // start over, the first-run window not yet started
constexpr auto kEpisode = 10s;        // start over
// Also the wait after an unanswered query, because startOver is false then.
constexpr auto kSettled = 60s;

base::Clock& clockOf(const setupWatchPorts& ports) { return ports.clock ? *ports.clock : base::SystemClock(); }

PairingState ask(const base::Context& ctx, const setupWatchPorts& ports) {
  return ports.ask ? ports.ask(ctx) : pairingState(ctx);
}

bool removalPending(const setupWatchPorts& ports, const base::Time& instant) {
  if (ports.removalPending) return ports.removalPending(instant);
  return pendingRemovalNotice(removalNoticePath(instant));
}

// Without a runOnMain port fn runs on the calling thread. Callers pass closures that refer to
// their own locals, so a port must not run fn after it has returned.
void onMain(const setupWatchPorts& ports, std::function<void()> fn) {
  if (ports.runOnMain) {
    ports.runOnMain(std::move(fn));
  } else {
    fn();
  }
}

// Waits until the child's pidfd or ctx's descriptor is readable: true when the child ended.
bool awaitExit(const base::Context& ctx, int pidfd) {
  for (;;) {
    // Tested at the top of each round, so an ended context wins even when the child has exited
    // too. The poll below has no timeout: a descriptor, a signal or an error wakes it.
    if (ctx.Done()) return false;
    struct ::pollfd fds[2] = {{pidfd, POLLIN, 0}, {ctx.WaitFd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The caller then releases the child, as it does when the context ends.
    if (n < 0) return false;
    // Any event counts, not just POLLIN. If only the context's descriptor woke the poll, the next
    // round's Done test returns false.
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

startOverEpisode::observed startOverEpisode::observe(const PairingState& state, const std::function<bool()>& windowOpen,
                                                     const std::function<bool()>& open) {
  if (state.answered && state.recovery == kStateUnavailable) {
    // Re-arms the ended result for the first answered state after this episode.
    settled = false;
    const bool notice = !noticed;
    noticed = true;
    // While another first-run window is open none is started; a later pass tries again.
    if (!opened && !(windowOpen && windowOpen())) opened = open && open();
    return {notice, false};
  }
  // No answer says nothing about the episode, so its fields stay as they are and neither result is
  // set.
  if (!state.answered) return {};
  // settled starts out false, so the first answered state outside an episode also reports an end.
  // That withdraws a notice left by an earlier run; later passes find settled true and report
  // nothing.
  const bool ended = !settled;
  noticed = false;
  opened = false;
  settled = true;
  return {false, ended};
}

void updateStartOver(const setupFlags& flags, bool startOver, const std::function<void()>& changed) {
  // The feed is set on every pass, the callback below runs only on a change.
  flags.startOverPages.set(startOver);
  // exchange stores the new value before changed runs, so whatever changed reads from the flag is
  // already current.
  if (flags.startOver.exchange(startOver) == startOver) return;
  if (changed) changed();
}

void updateTraySetup(const setupFlags& flags, bool needed, const std::function<void()>& prepareFlyout) {
  flags.setup.store(needed);
  // Runs on every pass that needs no setup, not only on a change, so prepareFlyout has to bear
  // repeated calls.
  if (!needed && prepareFlyout) prepareFlyout();
}

void updateSignOut(const setupFlags& flags, bool needed) {
  flags.signOutPages.set(needed);
  flags.signOut.store(needed);
}

void watchSetup(const base::Context& ctx, const setupWatchPorts& ports) {
  base::Clock& clock = clockOf(ports);
  startOverEpisode episode;
  // Starts as the default instant, which a state without a removal also carries, so such a state
  // never counts as a new removal.
  base::Time handledRemoval;
  const PairingAsk once = [&ports](const base::Context& c) { return ask(c, ports); };
  while (!ctx.Done()) {
    const PairingState state = confirmedPairingState(ctx, once, clock);
    if (ctx.Done()) return;
    // A recovery code other than state_unavailable still needs setup: "enrollment_revoked" sets
    // this flag but leaves startOver false.
    const bool needed = !state.answered || state.needs_setup || !state.recovery.empty() || !state.removed_at.IsZero();
    // The instant is recorded only after the window has started. A failed start, or a notice not
    // pending now, leaves it unrecorded and the next pass looks again.
    if (state.answered && !state.removed_at.Equal(handledRemoval) && removalPending(ports, state.removed_at) &&
        ports.openFirstRun && ports.openFirstRun()) {
      handledRemoval = state.removed_at;
    }
    const bool startOver = state.answered && state.recovery == kStateUnavailable;
    // Comes before the wait is chosen, because observe may set episode.opened in this very pass.
    const auto [notice, ended] = episode.observe(state, ports.firstRunOpen, ports.openFirstRun);
    if (ended && ports.withdrawStartOver) ports.withdrawStartOver();
    if (notice && ports.remindStartOver) ports.remindStartOver(ctx);
    if (ports.flags) {
      onMain(ports, [&] {
        updateStartOver(*ports.flags, startOver, ports.startOverChanged);
        updateTraySetup(*ports.flags, needed, ports.prepareFlyout);
        updateSignOut(*ports.flags, state.sign_out_to_finish);
      });
    }
    // Example: with state_unavailable and another window holding the lock, opened stays false and
    // the wait is 2 s. Once this episode's window has started it is 10 s, and after the code is
    // gone 60 s.
    const base::nanoseconds wait = !startOver ? base::nanoseconds(kSettled)
                                   : episode.opened ? base::nanoseconds(kEpisode)
                                                    : base::nanoseconds(kEpisodeOpening);
    if (clock.Sleep(ctx, wait)) return;
  }
}

void watchSignOut(const base::Context& ctx, const setupWatchPorts& ports) {
  base::Clock& clock = clockOf(ports);
  while (!ctx.Done()) {
    // A single query without confirmation: one unanswered query already applies the default state,
    // which clears the sign-out flag.
    const PairingState state = ask(ctx, ports);
    if (ctx.Done()) return;
    if (ports.flags) onMain(ports, [&] { updateSignOut(*ports.flags, state.sign_out_to_finish); });
    if (clock.Sleep(ctx, kSettled)) return;
  }
}

bool openFirstRun(base::TaskGroup& group, const std::string& exe, const std::vector<std::string>& env) {
  if (exe.empty()) return false;
  sim::Command command;
  command.path = exe;
  command.args = {"first-run"};
  command.env = env;
  // The window logs to standard error as well as to its file: it shares the agent's.
  command.fds = {sim::Descriptor::Null(), sim::Descriptor::Parent(1), sim::Descriptor::Parent(2),
                 sim::Descriptor::Closed(), sim::Descriptor::Closed()};
  command.on_deadline = sim::DeadlineAction::kNever;
  auto started = sim::Subprocess::Start(command);
  if (!started.ok()) started = sim::Subprocess::Start(command);
  if (!started.ok()) return false;
  auto child = std::make_shared<sim::Subprocess>(std::move(*started));
  // The task holds the child from here on, so this function can return while the window still
  // runs.
  group.Go([child](const base::Context& ctx) -> base::Error {
    // The exit is already known when Wait is called, so a background context suffices, and a group
    // cancelled in between cannot stop the child from being collected.
    if (awaitExit(ctx, child->pidfd())) {
      (void)child->Wait(base::Context::Background());
    } else {
      // The shell is ending: the window runs on by itself.
      child->Release();
    }
    return {};
  });
  return true;
}

// The closures keep references, so shell and surfaces must outlive the watchers that call them.
setupSurfaces sessionSetupSurfaces(SessionShell& shell, sessionSurfaces& surfaces) {
  setupSurfaces out;
  out.clearStartOverBanner = [&surfaces] { surfaces.startOverChanged(); };
  out.prepareFlyout = [&surfaces] { surfaces.prepareFlyout(); };
  out.withdrawStartOver = [&surfaces] { surfaces.withdrawNotice(kStartOverNoticeID); };
  out.remindStartOver = [&shell, &surfaces](const base::Context&) {
    // The watcher's context is the shell's root context, which the shell's tasks run under.
    shell.go([&surfaces](const base::Context& task) { surfaces.remind(task, startOverNotice(), false); });
  };
  out.firstRunOpen = [] { return firstRunOpen(firstRunLockPath()); };
  return out;
}

void bindSetupWatch(SessionShell& shell, std::string exe, std::vector<std::string> env, setupSurfaces surfaces) {
  // Shared by the three steps set at the end, which keep it alive. ask and removalPending stay
  // empty, so the watchers use pairingState and the notice file.
  auto ports = std::make_shared<setupWatchPorts>();
  ports->clock = &shell.clock;
  ports->runOnMain = [&shell](std::function<void()> fn) { shell.runOnMain(std::move(fn)); };
  ports->flags.emplace(setupFlags{shell.setup, shell.startOver, shell.signOut, shell.signOutPages, shell.startOverPages});
  ports->startOverChanged = [&shell, clear = std::move(surfaces.clearStartOverBanner)] {
    if (clear) clear();
    // The tray is looked up at each call, so one that appears or goes after binding is handled.
    if (std::shared_ptr<sim::deskshell::Tray> tray = shell.steps.tray ? shell.steps.tray() : nullptr) {
      const wire::SessionStatus status = shell.currentStatus();
      tray->SetTooltip(std::string(kTooltipPrefix) + shell.summary(status));
      tray->SetTitle(shell.panelTitle(status));
    }
  };
  ports->prepareFlyout = [&shell, prepare = std::move(surfaces.prepareFlyout)] {
    if (prepare && shell.steps.tray && shell.steps.tray()) prepare();
  };
  ports->openFirstRun = [&shell, exe = std::move(exe), env = std::move(env)] {
    return openFirstRun(shell.tasks, exe, env);
  };
  ports->firstRunOpen = std::move(surfaces.firstRunOpen);
  ports->withdrawStartOver = std::move(surfaces.withdrawStartOver);
  ports->remindStartOver = std::move(surfaces.remindStartOver);
  shell.steps.watchSetup = [ports](const base::Context& ctx) { watchSetup(ctx, *ports); };
  shell.steps.watchSignOut = [ports](const base::Context& ctx) { watchSignOut(ctx, *ports); };
  // Tests no lock first: RunFirstRun returns at once when another window holds it.
  shell.steps.openFirstRun = [ports] { static_cast<void>(ports->openFirstRun()); };
}

}  // namespace tavmin::desktop::shell
