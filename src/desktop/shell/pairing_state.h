#pragma once
// What the desktop application knows of the daemon's pairing: one "pairing_status" question on the
// installed daemon's status socket, which any local user may ask, and the per-user removal notices
// that let one first-run window, and only one, tell the user about each removal.

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "localcontrol/protocol.h"

namespace tavmin::desktop::shell {

// answered false, or the daemon's answer with a recovery code this application acts on (or none).
using PairingState = localcontrol::PairingState;

// The state directory whose daemon is asked: the installed one. Replaceable (tests); an empty text
// asks nothing and leaves the state unanswered.
extern std::function<std::string()> pairingStateDirectory;

// Asks once within bound (on top of ctx); any failure is the unanswered state. A recovery code
// other than "state_unavailable", "enrollment_revoked", "agent_state_regression",
// "controller_recovery_required" and "native_release_unverified" is cleared.
PairingState pairingStateWithin(const base::Context& ctx, base::nanoseconds bound);
// pairingStateWithin with one second.
PairingState pairingState(const base::Context& ctx);

using PairingAsk = std::function<PairingState(const base::Context&)>;
// ask; when unanswered, ask again once after 3 s on clock (the unanswered state when ctx ends
// first), whatever the second answer is.
PairingState confirmedPairingState(const base::Context& ctx, const PairingAsk& ask,
                                   base::Clock& clock = base::SystemClock());

// Whether the first-run window is due: the confirmed state is unanswered, needs setup, names a
// recovery code or a removal.
bool SetupNeeded(const base::Context& ctx, base::Clock& clock = base::SystemClock());

// The user's configuration folder: $XDG_CONFIG_HOME when it is absolute, else $HOME/.config; empty
// when neither is known.
std::string configDirectory();

// "<config>/Tavmin/removal-notices/<instant in UTC as YYYYMMDDTHHMMSS.nnnnnnnnnZ>", where config is
// $XDG_CONFIG_HOME when it is absolute, else $HOME/.config; empty for the zero instant or when
// neither is known.
std::string removalNoticePath(const base::Time& instant);
// Whether path is not empty and nothing, not even a link, is there.
bool pendingRemovalNotice(const std::string& path);
// Whether this call created the notice file: its folder made 0700 where missing, the file created
// exclusively 0600 and closed. Every failure, an existing file included, is false.
bool claimRemovalNotice(const std::string& path);

// The removal-notice question of one first-run window: the first question about an instant claims
// its notice and every later one gets the same answer, so the window that claimed it keeps showing
// the notice and every other window never does. The zero instant is false. Safe on any task; its
// lock is a leaf.
std::function<bool(const base::Time&)> removalNotices();

}  // namespace tavmin::desktop::shell
