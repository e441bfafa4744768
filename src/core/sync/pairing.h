#pragma once
// Pairing: the daemon's side of joining a group on the controller. A Pairer makes the client key
// and its certificate request, opens the pairing, polls until a manager approves it, asks the
// person at this computer to confirm, proves possession of the key, redeems the pairing for a
// certificate chain, verifies the chain and stores the enrollment. The attempt lives in the state
// record, so a pairing run that stops continues where it left off.
//
// Lock order: a Pairer's lock is taken before the repository's commit gate; calls to the
// controller run without it.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "core/sync/transport.h"

namespace tavmin::core {

extern const base::Error ErrPairingNotApproved;  // "pairing not approved"
extern const base::Error ErrPairingDeclined;     // "pairing declined"
extern const base::Error ErrPairingExpired;      // "pairing expired"
extern const base::Error ErrPairingReview;       // "pairing needs a new review"

// What the person at this computer is asked to confirm.
struct PairingOffer {
  std::string GroupID;
  std::string Group;
  std::string Manager;  // the approving manager's e-mail address, as the controller sent it
  bool Rejoin = false;  // the group is the one this computer last belonged to
};

// Whether the attempt's pairing or its approval has run out at now. An instant that does not
// parse has always passed.
bool Expired(const PairingAttempt& attempt, base::Time now);

class Pairer {
 public:
  Repository* repository = nullptr;
  Identity* identity = nullptr;
  PairingTransport* transport = nullptr;
  // Optional operations.
  std::function<base::Error(const base::Context&, const PairingOffer&)> Confirm;
  std::function<std::optional<std::string>(std::string_view login)> DisplayName;
  std::function<base::Error(const base::Context&, const Capsule&)> PrepareReplacement;
  std::function<std::string()> BootID;
  // The wall clock of the cancellation's expiry check and the time base of the deadlines.
  base::Clock* clock = &base::SystemClock();

  base::Error Select(const base::Context& ctx, std::string_view selection, std::string_view device,
                     std::string_view platform, std::string_view os_version,
                     std::string_view agent_version);
  base::Result<wire::PairingResponse> Start(const base::Context& ctx);
  // One poll-and-redeem step; success means the computer is enrolled.
  base::Error Redeem(const base::Context& ctx, base::Time now);
  base::Error Cancel(const base::Context& ctx);

 private:
  base::Error cancelAttempt(const base::Context& ctx, const std::optional<PairingAttempt>& attempt);
  base::Error pairingFailure(const base::Context& ctx, const PairingAttempt& attempt, base::Error cause);
  // The 5 s controller cancellation that runs even when the caller's context has ended.
  base::Error cancelDetached(const base::Context& ctx);

  std::mutex mu_;
};

// The change that resets a record whose enrollment the controller removed.
base::Error UnenrollChange(Capsule& capsule, base::Time now);
base::Error Unenroll(const base::Context& ctx, Repository& repository, base::Time now);

}  // namespace tavmin::core
