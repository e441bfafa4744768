#pragma once
// `tavmin setup` (also `tavmin account select`): an administrator at a terminal pairs one standard
// login of this computer with the controller, or lists the local logins and how each is protected.
// The pairing itself is the pairing engine's (pair_core.h); this is its terminal: the checks before
// it, the rendering of its outcome and the question that confirms the join.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/frame.h"
#include "core/engine/interfaces.h"
#include "core/sync/pairing.h"

namespace tavmin::cli {

inline constexpr std::string_view kUsageSetup = "tavmin setup --user NAME [--yes] [--no-start] [--state DIR]";
inline constexpr std::string_view kUsageListAccounts = "tavmin setup --list-accounts";
inline constexpr std::string_view kSetupNeedsTerminal =
    "Setup needs a terminal on standard input. Run it in a terminal or pass --yes to accept the join after "
    "approval.";

// The longest answer read at the join's question; a longer line is no answer.
inline constexpr size_t kMaxConfirmAnswer = 256;

// The command: options, then a terminal on standard input unless --yes or --list-accounts, then an
// administrator, then the pairing or the listing. Returns the exit status.
int setupCore(cli& c, const std::vector<std::string>& args);

// Pairs user through the terminal and writes the outcome: "cancelled" as a cancellation, another
// code as a failure, success with the hints gathered during the run.
int setupSelectedCore(cli& c, std::string_view user, bool no_start, core::Identity& identity);

// The terminal's confirmation of an approved join. With c.setup_yes it accepts at once; otherwise it
// asks on standard error and reads one line of at most kMaxConfirmAnswer bytes from c.in, watched
// together with ctx, so that ctx's end (the approval's deadline, or a signal) ends the wait without
// touching the descriptor. "y" or "yes" in any case and with any surrounding white space accepts;
// anything else, the end of input included, is errPairingCancelled.
base::Error confirmPairing(cli& c, const base::Context& ctx, const core::PairingOffer& offer);

// The question's form of a group name: between double quotes, printable characters as they are,
// `"` and `\` after a backslash, \a \b \f \n \r \t \v, \xNN for other control bytes and for each
// byte that is not part of valid UTF-8, \uNNNN or \UNNNNNNNN (lower-case hex) for every other
// character that is not printable. The result holds no control byte and reads back to s exactly.
std::string quoteText(std::string_view s);

}  // namespace tavmin::cli
