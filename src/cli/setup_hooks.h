#pragma once
// The records that a pairing run shares with those who drive it: the hooks with which the window
// setup and Start over replace the terminal's messages and prompts, and the outcome of a run.

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/sync/pairing.h"
#include "wire/pairing.h"

namespace tavmin::cli {

// A pairing run's outcome: an empty code is success; "cancelled" renders as a cancellation, any
// other code as a failure with the message.
struct pairingOutcome {
  std::string code{};
  std::string message{};

  bool ok() const { return code.empty(); }
  friend bool operator==(const pairingOutcome&, const pairingOutcome&) = default;
};

// Without hooks a run talks to the terminal. Every operation may be left empty.
struct setupHooks {
  // The daemon that runs the service drives this run itself: it never stops the service.
  bool serviceManaged = false;
  // Stop once the enrollment is stored, activating nothing (Start over activates on its own).
  bool stage = false;
  // A code to show, in place of the terminal's line.
  std::function<void(const wire::PairingResponse&)> code;
  // After every failed redeem round: whether it failed for the network.
  std::function<void(bool offline)> offline;
  // The join's confirmation, in place of the terminal's prompt.
  std::function<base::Error(const base::Context&, const core::PairingOffer&)> confirm;
  // Activation begins.
  std::function<void()> activating;
};

}  // namespace tavmin::cli
