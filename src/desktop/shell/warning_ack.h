#pragma once
// warningAck: the daemon is told that the grace banner was on screen for the current warning
// period, once per period, and again after the telling failed or the connection was lost. The
// next grace status (one a second) is what sends it again.
//
// shown, hidden and status come from the main thread, failed from the acknowledgement task or the
// main thread, disconnected from the session client's task. mu_ is a leaf: the hand-over to the
// queue happens after it is released and never waits.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace tavmin::desktop::shell {

// Periods waiting for the acknowledgement task; a full queue fails the period instead of waiting.
inline constexpr size_t kAckQueue = 8;
using ackQueue = base::Chan<std::string>;

class warningAck {
 public:
  warningAck() = default;
  warningAck(const warningAck&) = delete;
  warningAck& operator=(const warningAck&) = delete;

  // Binds the hand-over to queue. Once, before any other call.
  void sendTo(ackQueue& queue);

  // The grace banner is on screen.
  void shown();
  // A grace banner is about to be built, or the grace banner went away.
  void hidden();
  // A status in the grace phase, with its warning period (empty when it names none).
  void status(std::string_view period);
  // The hand-over or the write of period failed.
  void failed(std::string_view period);
  // The session connection was lost.
  void disconnected();

 private:
  std::mutex mu_;
  bool onScreen_ = false;
  std::string period_;
  bool sent_ = false;  // handed on for period_ and not failed since
  std::function<void(const std::string&)> send_;
};

// Writes one acknowledgement: the session client's WarningShown.
using warningWriter = std::function<base::Error(const base::Context& ctx, std::string_view period)>;

// The acknowledgement task: writes the queued periods one at a time until ctx ends (then returns
// its error) or the queue is closed and drained; a write that fails counts as failed for its period.
base::Error acknowledgementTask(const base::Context& ctx, ackQueue& queue, warningAck& ack,
                                const warningWriter& write);

}  // namespace tavmin::desktop::shell
