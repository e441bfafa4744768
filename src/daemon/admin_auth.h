#pragma once
// The two phases of an administrator action from a desktop window. In the first the window hands
// over the external form of a fresh, empty authorization and the daemon remembers it for this
// actor and operation; the window then has the system ask an administrator for the operation's
// right on that authorization; in the second the same form must come back with the same endpoint
// and erase flag, and only then is the right checked (and consumed) and the action run.
//
// A form is kept as its SHA-256 digest only. A prompt that was replaced or outlived its lifetime
// leaves its digest among the retired ones, so that a window coming back late hears
// "approval_expired" once instead of a bare refusal.
//
// Lifetimes are measured on the monotonic clock: they are intervals of this process, and a wall
// clock set back or forward must neither stretch nor cut a prompt's life.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "localcontrol/protocol.h"

namespace tavmin::daemon {

inline constexpr std::chrono::seconds kPromptLifetime{300};
// A retired digest asked about at most this long after its retirement is answered "approval_expired".
inline constexpr std::chrono::seconds kRetiredAnswerWindow{86400};
inline constexpr size_t kRetiredDigests = 64;

inline constexpr std::string_view kApprovalExpired = "approval_expired";

using formDigest = std::array<uint8_t, 32>;

struct macPromptKey {
  std::string actor;
  std::string operation;

  friend auto operator<=>(const macPromptKey&, const macPromptKey&) = default;
};

struct macPrompt {
  formDigest form{};
  std::string endpoint;
  bool eraseData = false;
  base::nanoseconds expires{};  // monotonic
};

class macAuthorization {
 public:
  // Ungranted and VerifyAuthorization of the administrator rights.
  using UngrantedFunc = std::function<bool(std::string_view operation, std::span<const uint8_t> form)>;
  using VerifyFunc = std::function<base::Error(std::string_view operation, std::span<const uint8_t> form)>;

  macAuthorization(base::Clock& clock, UngrantedFunc ungranted, VerifyFunc verify);

  // Phase one records the prompt and answers "completed"; phase two answers action's response once
  // the right is verified, else a refusal. action runs outside the lock.
  localcontrol::Response handle(const localcontrol::Actor& actor, const localcontrol::Request& request,
                                const std::function<localcontrol::Response()>& action);

  // Records form as retired at now; the oldest of a full store makes room.
  void expire(const std::lock_guard<std::mutex>& held, const formDigest& form, base::nanoseconds now);

 private:
  localcontrol::Response prepare(const macPromptKey& key, const formDigest& digest,
                                 const localcontrol::Request& request);
  localcontrol::Response confirm(const macPromptKey& key, const formDigest& digest,
                                 const localcontrol::Request& request,
                                 const std::function<localcontrol::Response()>& action);

  base::Clock& clock_;
  UngrantedFunc ungranted_;
  VerifyFunc verify_;

  std::mutex mu_;
  std::map<macPromptKey, macPrompt> pending_;
  std::map<formDigest, base::nanoseconds> expired_;
};

}  // namespace tavmin::daemon
