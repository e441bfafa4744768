#pragma once
// Supervision of the session agent: the per-login desktop agent is counted in and out as the
// session channel admits and loses it, reloaded through launchd while it is missing, judged
// unstable when it keeps coming back into the same graphical login ("agent_stopped"), and judged
// off ("desktop_helper_off") after 30 s of console time without it.
//
// SessionAgentSupervision is the state; the host's mu guards it and nothing here locks. The
// worker takes the host's mu through its ports and releases it while it waits and while launchd
// loads the agent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/engine/daemon.h"

namespace tavmin::macagent {

using base::nanoseconds;

// A run of connections this long forgives earlier trouble, and clears the off flag.
inline constexpr nanoseconds kAgentStable = std::chrono::seconds(60);
// Console time without an agent after which it counts as off.
inline constexpr nanoseconds kAgentOffAfter = std::chrono::seconds(30);
// The absence clock's largest step, and how often the worker looks while the user sits at the
// console without an agent.
inline constexpr nanoseconds kAbsenceStep = std::chrono::seconds(2);
inline constexpr nanoseconds kReloadFirst = std::chrono::seconds(1);
inline constexpr nanoseconds kReloadMost = std::chrono::seconds(60);
inline constexpr nanoseconds kLoadLimit = std::chrono::seconds(10);

// The observer's view of the managed user's console session, read under the host's mu.
struct ConsoleView {
  bool session = false;  // on the console, started, awake, identity confirmed
  bool fresh = false;    // the observer's heartbeat is at most 5 s old
  bool locked = false;   // the screen is known to be locked
};

// The selected account's current graphical session, if it can be read.
using GUISessionRead = std::function<std::optional<std::string>()>;

struct SessionAgentSupervision {
  int64_t peers = 0;           // connections open now
  base::Time since;            // when the current run of connections began
  base::Time retryAt;          // earliest next reload; zero: at once
  nanoseconds backoff{0};      // wait after the next reload; zero: none yet
  bool dropped = false;        // the last connection closed and no reload was tried since
  core::AbsenceClock absence;  // console time without an agent
  std::string lossSession;     // the graphical session whose absence is being counted
  bool lossSessionOK = false;
  bool off = false;            // counts as off; seeded from the stored hold
  int64_t unloads = 0;         // returns into the same graphical session after a loss
  bool lost = false;           // lost and not back yet
  std::string session;         // graphical session of the current or last connection
  bool sessionOK = false;
  bool tampered = false;       // "agent_stopped" recorded for the current trouble

  SessionAgentSupervision() { absence.Cap = kAbsenceStep; }

  // A connection was admitted, or one ended.
  void connected(const base::Time& now, const GUISessionRead& gui);
  void disconnected(const base::Time& now, const GUISessionRead& gui);

  bool absent(const ConsoleView& console) const { return peers == 0 && console.session && console.fresh; }
  bool missing(const ConsoleView& console) const { return peers == 0 && (dropped || absent(console)); }
  bool unstable(const base::Time& now) const { return tampered && (peers == 0 || now.Sub(since) < kAgentStable); }
  // Clears the off flag once a connection has lasted a minute; answers the flag.
  bool helperOff(const base::Time& now);
  // Whether the per-second sample should wake the worker.
  bool wanted(const base::Time& now, const ConsoleView& console) const;

  struct Absence {
    nanoseconds total{0};
    bool atConsoleWithout = false;  // the user is at the console, unlocked, without an agent
  };
  Absence observeAbsence(const base::Time& now, const ConsoleView& console, const GUISessionRead& gui);

  // Whether "agent_stopped" is due: a second return without a stable minute between.
  bool stoppedDue() const { return unloads > 1 && !tampered; }

  // What the worker does about a missing agent: nothing (nullopt: stop the timer), look again
  // after a wait, or reload now.
  struct Next {
    bool reload = false;
    nanoseconds wait{0};
  };
  std::optional<Next> next(const base::Time& now, const ConsoleView& console, bool atConsoleWithout) const;
  // The back-off after a reload; the wait before the worker looks again, or nullopt when the agent
  // is no longer missing.
  std::optional<nanoseconds> reloaded(const base::Time& now, const ConsoleView& console);
};

// What the worker asks of its host.
class SessionAgentPorts {
 public:
  virtual ~SessionAgentPorts() = default;
  // The host's mu.
  virtual std::unique_lock<std::mutex> lock() = 0;
  // The rest are called with the lock held.
  virtual base::Time now() = 0;
  virtual SessionAgentSupervision& state() = 0;
  virtual ConsoleView console() = 0;
  virtual std::optional<std::string> guiSession() = 0;
  // Commits the detection "agent_stopped" observed at now.
  virtual base::Error recordStopped(const base::Context& ctx, const base::Time& now) = 0;
  virtual void wakeRuntime() = 0;
  // Keeps the hold "desktop_helper_off" in step with helperOff.
  virtual void observeHelper(const base::Context& ctx) = 0;
  // The account check before a reload: the selected account's uid, or nullopt when it failed.
  virtual std::optional<uint32_t> checkAccount(const base::Context& ctx) = 0;
};

// Loads (or starts) the session agent in the uid's graphical domain.
using LoadAgent = std::function<base::Error(const base::Context& ctx, uint32_t uid)>;

// One pass of the worker, which takes the host's mu through ports: the detection when due, the
// absence and the off flag, the hold, and a reload when one is due. Answers when to look again;
// nullopt: only when woken.
std::optional<nanoseconds> sessionAgentPass(const base::Context& ctx, SessionAgentPorts& ports, base::Clock& clock,
                                            const LoadAgent& load);

// Waits for a wake-up of the worker; returns when one came or ctx ended.
using AwaitWake = std::function<void(const base::Context& ctx)>;

// The worker: runs until ctx ends, woken by await and by its own wait on clock, so that no timer
// of it outlives it.
void superviseSessionAgent(const base::Context& ctx, SessionAgentPorts& ports, const AwaitWake& await,
                           base::Clock& clock, const LoadAgent& load);

}  // namespace tavmin::macagent
