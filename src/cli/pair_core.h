#pragma once
// The pairing engine that terminal setup, window setup and Start over share: it checks the login,
// creates the state of a first setup, opens the state (stopping the installed service when it
// holds the lock), selects or resumes the pairing attempt stored in the record, shows its code,
// redeems it every 5 s until the join is approved, confirmed and stored, releases the state and
// starts the installed service. Each way it can end is a (code, message) pair; every code and
// sentence is part of what the setup window and scripts read.
//
// The run holds the exclusive state lock from the opening until the enrollment is stored, and
// releases it before any service start, so that the daemon can take it.

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cli/frame.h"
#include "cli/setup_hooks.h"
#include "core/engine/interfaces.h"

namespace tavmin::cli {

// The join was not confirmed.
extern const base::Error errPairingCancelled;  // "pairing cancelled"
// The previous pairing's restrictions could not be released before a replacement.
extern const base::Error errReplacementRelease;  // "replacement native release unverified"

inline constexpr std::string_view kCoreSetupMessage =
    "Paired. Check service status for fresh native enforcement evidence.";

// The whole pairing of user into c.state; hooks may be null (the terminal). identity inspects
// logins. Its outcome's empty code is success.
pairingOutcome pairCore(cli& c, const base::Context& ctx, std::string_view user, bool no_start,
                        core::Identity& identity, const setupHooks* hooks);

// Activation after a successful pairing: hooks->activating, then activateService; a failure is
// "service_failed" with the command that repairs it.
pairingOutcome activatePairing(cli& c, const base::Context& ctx, bool no_start, const setupHooks* hooks);

// Unless no_start: the installed service is started for c.state, then the daemon is asked to start
// its engine (its answer is not waited on for an outcome). The start's error is returned.
base::Error activateService(cli& c, const base::Context& ctx, bool no_start);

// The cause a failed service start is reported with: the service command's code, then
// ", launchctl timed out" or ", launchctl exit status N" when launchctl ran out of time or failed.
std::string serviceStartCause(const base::Error& err);

// Erases a state directory that a failed first setup left behind, unless it already holds an
// enrollment id or a stored redeem request; a state that does not open is left alone.
void discardFirstSetup(const std::string& directory);

// The login of c.state's record and whether it is enrolled (so that setup cannot change it).
std::pair<std::string, bool> enrolledLogin(const cli& c);

// Both paths name the same directory after cleaning; an empty installed path never matches.
bool sameStateDirectory(std::string_view state, std::string_view installed);

}  // namespace tavmin::cli
