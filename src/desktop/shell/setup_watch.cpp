#include "desktop/shell/setup_watch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "sim/subprocess.h"

namespace tavmin::desktop::shell {

namespace {

using namespace std::chrono_literals;

constexpr auto kEpisodeOpening = 2s;  // start over, the first-run window not yet started
constexpr auto kEpisode = 10s;        // start over
constexpr auto kSettled = 60s;

base::Clock& clockOf(const setupWatchPorts& ports) { return ports.clock ? *ports.clock : base::SystemClock(); }

PairingState ask(const base::Context& ctx, const setupWatchPorts& ports) {
  return ports.ask ? ports.ask(ctx) : pairingState(ctx);
}

bool removalPending(const setupWatchPorts& ports, const base::Time& instant) {
  if (ports.removalPending) return ports.removalPending(instant);
  return pendingRemovalNotice(removalNoticePath(instant));
}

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
    if (ctx.Done()) return false;
    struct ::pollfd fds[2] = {{pidfd, POLLIN, 0}, {ctx.WaitFd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

startOverEpisode::observed startOverEpisode::observe(const PairingState& state, const std::function<bool()>& windowOpen,
                                                     const std::function<bool()>& open) {
  if (state.answered && state.recovery == kStateUnavailable) {
    settled = false;
    const bool notice = !noticed;
    noticed = true;
    // While another first-run window is open none is started; a later pass tries again.
    if (!opened && !(windowOpen && windowOpen())) opened = open && open();
    return {notice, false};
  }
  if (!state.answered) return {};
  const bool ended = !settled;
  noticed = false;
  opened = false;
  settled = true;
  return {false, ended};
}

void updateStartOver(setupFlags& flags, bool startOver, const std::function<void()>& changed) {
  flags.startOverPages.set(startOver);
  if (flags.startOver.exchange(startOver) == startOver) return;
  if (changed) changed();
}

void updateTraySetup(setupFlags& flags, bool needed, const std::function<void()>& prepareFlyout) {
  flags.setup.store(needed);
  if (!needed && prepareFlyout) prepareFlyout();
}

void updateSignOut(setupFlags& flags, bool needed) {
  flags.signOutPages.set(needed);
  flags.signOut.store(needed);
}

void watchSetup(const base::Context& ctx, const setupWatchPorts& ports) {
  base::Clock& clock = clockOf(ports);
  startOverEpisode episode;
  base::Time handledRemoval;
  const PairingAsk once = [&ports](const base::Context& c) { return ask(c, ports); };
  while (!ctx.Done()) {
    const PairingState state = confirmedPairingState(ctx, once, clock);
    if (ctx.Done()) return;
    const bool needed = !state.answered || state.needs_setup || !state.recovery.empty() || !state.removed_at.IsZero();
    if (state.answered && !state.removed_at.Equal(handledRemoval) && removalPending(ports, state.removed_at) &&
        ports.openFirstRun && ports.openFirstRun()) {
      handledRemoval = state.removed_at;
    }
    const bool startOver = state.answered && state.recovery == kStateUnavailable;
    const auto [notice, ended] = episode.observe(state, ports.firstRunOpen, ports.openFirstRun);
    if (ended && ports.withdrawStartOver) ports.withdrawStartOver();
    if (notice && ports.remindStartOver) ports.remindStartOver(ctx);
    if (ports.flags != nullptr) {
      onMain(ports, [&] {
        updateStartOver(*ports.flags, startOver, ports.startOverChanged);
        updateTraySetup(*ports.flags, needed, ports.prepareFlyout);
        updateSignOut(*ports.flags, state.sign_out_to_finish);
      });
    }
    const base::nanoseconds wait = !startOver ? base::nanoseconds(kSettled)
                                   : episode.opened ? base::nanoseconds(kEpisode)
                                                    : base::nanoseconds(kEpisodeOpening);
    if (clock.Sleep(ctx, wait)) return;
  }
}

void watchSignOut(const base::Context& ctx, const setupWatchPorts& ports) {
  base::Clock& clock = clockOf(ports);
  while (!ctx.Done()) {
    const PairingState state = ask(ctx, ports);
    if (ctx.Done()) return;
    if (ports.flags != nullptr) onMain(ports, [&] { updateSignOut(*ports.flags, state.sign_out_to_finish); });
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
  group.Go([child](const base::Context& ctx) -> base::Error {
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

}  // namespace tavmin::desktop::shell
