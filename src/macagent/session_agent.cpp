/*
 * Keeps count of the session agent's connections and decides when a missing agent is reloaded,
 * counted as off or reported as stopped. Connections opening and closing change the state, and the
 * worker's pass reads it, acts on it and answers how long to wait before the next pass. Both sides
 * work under the host's lock, which the pass gives up only while the agent is being loaded.
 */
#include "macagent/session_agent.h"

#include <algorithm>

namespace tavmin::macagent {

void SessionAgentSupervision::connected(const base::Time& now, const GUISessionRead& gui) {
  // Only the first of overlapping connections starts a run; later ones just raise the count. An
  // agent lost and back twice in one login brings unloads to 2, which makes stoppedDue true.
  if (peers == 0) {
    since = now;
    const std::optional<std::string> current = gui();
    // A return counts only into the very login the agent was lost from: a new login brings a new
    // agent by design.
    if (lost && current && sessionOK && *current == session) ++unloads;
    lost = false;
    session = current.value_or(std::string());
    sessionOK = current.has_value();
  }
  ++peers;
  dropped = false;
  absence.Reset();
  lossSession.clear();
  lossSessionOK = false;
}

void SessionAgentSupervision::disconnected(const base::Time& now, const GUISessionRead& gui) {
  // This must come before the count drops, since helperOff clears the flag only while a connection
  // is open.
  helperOff(now);
  if (peers > 0) --peers;
  if (peers > 0) return;
  // A run of 59 s keeps the back-off and the count of returns; one of 60 s wipes both and lets a
  // later "agent_stopped" be recorded anew.
  if (now.Sub(since) >= kAgentStable) {
    retryAt = base::Time();
    backoff = nanoseconds{0};
    unloads = 0;
    tampered = false;
  }
  lost = true;
  // The session couldn't be read when the run began, so it is tried once more; without it the next
  // return can't be counted.
  if (!sessionOK) {
    const std::optional<std::string> current = gui();
    session = current.value_or(std::string());
    sessionOK = current.has_value();
  }
  dropped = true;
}

bool SessionAgentSupervision::helperOff(const base::Time& now) {
  if (off && peers > 0 && now.Sub(since) >= kAgentStable) off = false;
  return off;
}

bool SessionAgentSupervision::wanted(const base::Time& now, const ConsoleView& console) const {
  // While the user's session is on the console the worker is woken even before retryAt, because
  // the absence has to be counted. After a mere drop it can sleep until the reload is due.
  if (absent(console)) return true;
  return missing(console) && (retryAt.IsZero() || now.Sub(retryAt) >= nanoseconds{0});
}

SessionAgentSupervision::Absence SessionAgentSupervision::observeAbsence(const base::Time& now,
                                                                         const ConsoleView& console,
                                                                         const GUISessionRead& gui) {
  absence.Cap = kAbsenceStep;
  const bool atConsole = console.session && console.fresh && !console.locked;
  const bool without = atConsole && peers == 0;
  if (without) {
    // If the session can't be read, the count goes on under the one last known.
    if (std::optional<std::string> current = gui()) {
      if (lossSessionOK && lossSession != *current) absence.Reset();  // a new login starts a new count
      lossSession = std::move(*current);
      lossSessionOK = true;
    }
  }
  return Absence{absence.Observe(now, atConsole, peers == 0), without};
}

std::optional<SessionAgentSupervision::Next> SessionAgentSupervision::next(const base::Time& now,
                                                                           const ConsoleView& console,
                                                                           bool atConsoleWithout) const {
  if (!missing(console)) return std::nullopt;
  const nanoseconds delay = retryAt.IsZero() ? nanoseconds{0} : retryAt.Sub(now);
  // With a reload 8 s away and the user at the unlocked console, the worker looks again after 2 s
  // to keep counting. Once the agent counts as off, it waits the full 8 s.
  if (atConsoleWithout && !off && delay > kAbsenceStep) return Next{false, kAbsenceStep};
  if (delay <= nanoseconds{0}) return Next{true, nanoseconds{0}};
  return Next{false, delay};
}

std::optional<nanoseconds> SessionAgentSupervision::reloaded(const base::Time& now, const ConsoleView& console) {
  // Successive reloads wait 1, 2, 4, 8, 16, 32 and then 60 s. retryAt keeps the full wait even
  // where the answer below is cut to 2 s, so an early look doesn't reload early.
  nanoseconds d = std::max(backoff, kReloadFirst);
  retryAt = now.Add(d);
  backoff = std::min(2 * d, kReloadMost);
  // The absence must still be counted closely while the back-off grows.
  if (absent(console) && !off && d > kAbsenceStep) d = kAbsenceStep;
  if (!missing(console)) return std::nullopt;
  return d;
}

std::optional<nanoseconds> sessionAgentPass(const base::Context& ctx, SessionAgentPorts& ports, base::Clock& clock,
                                            const LoadAgent& load) {
  const GUISessionRead gui = [&] { return ports.guiSession(); };
  std::unique_lock<std::mutex> held = ports.lock();
  SessionAgentSupervision& s = ports.state();
  const base::Time now = ports.now();
  bool unrecorded = false;
  if (s.stoppedDue()) {
    // True means the commit failed. tampered then stays false, so the detection is still due on
    // the next pass.
    unrecorded = static_cast<bool>(ports.recordStopped(ctx, now));
    if (!unrecorded) {
      s.tampered = true;
      ports.wakeRuntime();
    }
  }
  const ConsoleView console = ports.console();
  const SessionAgentSupervision::Absence absence = s.observeAbsence(now, console, gui);
  // Set before observeHelper, so that the hold follows in the same pass.
  if (absence.atConsoleWithout && !s.off && absence.total >= kAgentOffAfter) {
    s.off = true;
    ports.wakeRuntime();
  }
  ports.observeHelper(ctx);

  // A detection that could not be committed is tried again soon even when nothing else is due.
  const std::optional<nanoseconds> retry =
      unrecorded ? std::optional<nanoseconds>(kReloadFirst) : std::optional<nanoseconds>();
  auto sooner = [&](std::optional<nanoseconds> wait) {
    if (!retry) return wait;
    return std::optional<nanoseconds>(wait ? std::min(*wait, *retry) : *retry);
  };

  const std::optional<SessionAgentSupervision::Next> next = s.next(now, console, absence.atConsoleWithout);
  if (!next) return sooner(std::nullopt);
  if (!next->reload) return sooner(next->wait);
  // Cleared before the lock is released, so a connection lost during the load sets it again and is
  // seen below.
  s.dropped = false;
  const std::optional<uint32_t> uid = ports.checkAccount(ctx);
  // Loading may take up to 10 s, and connections must be able to come and go meanwhile.
  held.unlock();
  if (uid) {
    auto [limited, cancel] = base::WithTimeout(ctx, kLoadLimit, clock);
    (void)load(limited, *uid);  // a failed reload is not reported: the back-off brings the next
    cancel();
  }
  held.lock();
  // Time and console are read afresh, as both may have changed during the load. The back-off grows
  // even if the account check failed and nothing was loaded.
  return sooner(s.reloaded(ports.now(), ports.console()));
}

void superviseSessionAgent(const base::Context& ctx, SessionAgentPorts& ports, const AwaitWake& await,
                           base::Clock& clock, const LoadAgent& load) {
  std::optional<nanoseconds> after;  // the worker's timer; none: stopped
  while (!ctx.Done()) {
    if (after) {
      auto [timed, cancel] = base::WithTimeout(ctx, *after, clock);
      await(timed);
      cancel();
    } else {
      // The first pass also waits here, as no timer is set until a pass has answered.
      await(ctx);
    }
    // await doesn't tell why it returned, so the end of ctx is checked before another pass.
    if (ctx.Done()) break;
    after = sessionAgentPass(ctx, ports, clock, load);
  }
}

}  // namespace tavmin::macagent
