#pragma once
// The daemon's side of a setup driven from the first-run window. The daemon has connected back to
// the window's setup socket; this conversation offers the standard logins, runs the pairing
// engine with hooks that turn each step into an event for the window, confirms a join through the
// window or an administrator's approval, renews a code that the owner declined or that expired,
// and offers a retry after a failure. Its outcome is one command result, whose exit status is all
// the daemon looks at.
//
// Three tasks take part: the conversation (the caller), the answer reader, and while an
// administrator's approval is awaited, the approval waiter. Events are written under the send
// lock; answers cross from the reader one at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "cli/frame.h"
#include "cli/setup_hooks.h"
#include "core/engine/interfaces.h"
#include "desktop/firstrun/approval.h"
#include "desktop/firstrun/protocol.h"

namespace tavmin::desktop::firstrun {

inline constexpr auto kEventWriteLimit = std::chrono::seconds(5);
inline constexpr auto kRenewalPause = std::chrono::seconds(2);
// Automatic renewals in a row; a "retry" allows as many again.
inline constexpr int kRenewalsInARow = 6;
// A code that expired after being shown this long is renewed; one that expired sooner is not.
inline constexpr auto kRenewableAfter = std::chrono::seconds(60);

inline constexpr std::string_view kUnexpectedAnswer = "Unexpected answer from the Tavmin window.";

// Answers on their way from the reader to the conversation, at most one in transit, and the
// approval waiter's one-slot hand-over, so that the conversation waits on both at once.
class answers {
 public:
  // The reader's side: hands a over and returns once the conversation has taken it; false when
  // ctx ended first.
  bool Offer(const base::Context& ctx, Answer a);
  // The next answer, or ctx's error once it ends.
  base::Result<Answer> Take(const base::Context& ctx);

  // The approval waiter's result; the slot holds one.
  void PostApproval(base::Error result);
  // Whichever comes first: an answer or the posted approval result (which is taken).
  base::Result<std::variant<Answer, base::Error>> TakeEither(const base::Context& ctx);
  // The posted result, once there is one; empties the slot.
  base::Error TakeApproval();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Answer> answer_;
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;
  std::optional<base::Error> approval_;
};

using sendFunc = std::function<base::Error(const Event&)>;
using waitFunc = std::function<base::Error(const base::Context&)>;

// What the conversation needs of the system. The installed binding runs the pairing engine on the
// invocation's state; tests drive the conversation with their own.
struct setupAppPorts {
  // The login of the state's record and whether the computer is enrolled.
  std::function<std::pair<std::string, bool>()> enrolledLogin;
  std::function<base::Error(const base::Context&, bool no_start)> activateService;
  std::function<base::Result<std::vector<std::string>>(const base::Context&)> standardAccounts;
  // One pairing run of user with the window's hooks.
  std::function<cli::pairingOutcome(const base::Context&, std::string_view user, bool no_start,
                                    const cli::setupHooks&)>
      pairCore;
  std::function<base::Result<std::unique_ptr<Approval>>()> newApproval;
};

// The pairing engine, activation and the enrolled login of c's state; identity inspects logins and
// standardAccounts lists the logins setup may offer. c and identity must outlive the ports.
setupAppPorts installedSetupPorts(cli::cli& c, core::Identity& identity,
                                  std::function<base::Result<std::vector<std::string>>(const base::Context&)>
                                      standardAccounts);

// Drives one setup over conn, the connection to the window's setup socket, and emits its result
// through c's output; returns the exit status. conn is closed before it returns. c.clock times
// the renewals and the write limit of each event.
int runSetupApp(cli::cli& c, const base::Context& ctx, base::UniqueFd conn, bool service_managed,
                const setupAppPorts& ports);

// Why a failed pairing run may renew its code on its own: "declined", "review", "expired" (only
// for a code shown at least a minute ago, on the monotonic reading), else empty text.
std::string renewal(std::string_view failure, base::Time shown, base::Time now);

// One pairing run through the window: its failure code ("cancelled" reported as "declined"; empty
// on success) and when its last code was shown (zero time when none was). attempts counts the
// offers of the whole conversation.
std::pair<std::string, base::Time> pairApp(const base::Context& ctx, std::string_view user, std::string_view renewed,
                                           int64_t& attempts, const sendFunc& send, answers& in,
                                           bool service_managed, const setupAppPorts& ports, base::Clock& clock);

// The window's word on a rejoin offer: the first answer that carries attempt decides ("join" is
// yes); others are dropped. The end of ctx gives its error.
std::pair<bool, base::Error> awaitJoin(const base::Context& ctx, answers& in, int64_t attempt);

// An administrator's approval through wait, run on a task of its own, or the window's "decline"
// of attempt, whichever comes first: no error when the approval came (even just before the
// decline), cli::errPairingCancelled for a decline, otherwise the wait's error.
base::Error awaitApproval(const base::Context& ctx, answers& in, int64_t attempt, const waitFunc& wait);

}  // namespace tavmin::desktop::firstrun
