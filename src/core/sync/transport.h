#pragma once
// The controller transport: one small HTTPS client over libcurl (HTTP/2 over TLS 1.3, trust
// exactly the record's server roots, the enrolled credential as the one client certificate) and
// the cache that keeps one connection pool per credential for the sync loop.
//
// Every request body is made and every 2xx body is checked by the contract codec. A failure comes
// back as a plain error for the connection and framing, or as an HTTPFailure for a well-formed
// refusal by the controller.
//
// Lock: the cache's lock is taken alone; a pool's request lock is taken under nothing of ours and
// is held only for one exchange.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "logfmt/logfmt.h"
#include "wire/codec.h"
#include "wire/events.h"
#include "wire/pairing.h"

namespace tavmin::core {

struct Capsule;

extern const base::Error ErrInvalidAgentOrigin;          // "invalid agent origin"
extern const base::Error ErrInvalidAgentTrust;           // "invalid agent trust"
extern const base::Error ErrCredentialUnavailable;       // "credential unavailable"
extern const base::Error ErrInvalidAgentRequest;         // "invalid agent request"
extern const base::Error ErrAgentConnectionUnavailable;  // "agent connection unavailable"
extern const base::Error ErrAgentRedirectForbidden;      // "agent redirect forbidden"
extern const base::Error ErrCompressedAgentResponse;     // "compressed agent response forbidden"
extern const base::Error ErrInvalidAgentResponseSize;    // "invalid agent response size"
extern const base::Error ErrInvalidAgentResponseMedia;   // "invalid agent response media"
extern const base::Error ErrPairingCancellationMismatch;  // "pairing cancellation mismatch"

// The header "Tavmin-Contract" of every request.
inline constexpr int kContractRevision = 4;
inline constexpr size_t kMaxAgentResponse = 1'048'576;

// A well-formed refusal by the controller: any status outside 200-299.
class HTTPFailure final : public base::ErrorNode {
 public:
  HTTPFailure(int status, std::string code, std::string retry_after)
      : Status(status), Code(std::move(code)), RetryAfter(std::move(retry_after)) {}
  std::string Message() const override { return "agent HTTP request failed"; }

  bool Transient() const { return Status == 429 || Status >= 500; }
  bool enrollmentRemoved() const { return Status == 403 && Code == "enrollment_removed"; }
  bool requiresReplacementPairing() const {
    return (Status == 403 && Code == "enrollment_revoked") ||
           (Status == 409 && Code == "controller_recovery_required");
  }

  int Status;
  std::string Code;        // empty when the body was not a valid AgentProblem
  std::string RetryAfter;  // the raw header value, empty when absent
};

base::Error NewHTTPFailure(int status, std::string code, std::string retry_after);

class PairingTransport {
 public:
  virtual ~PairingTransport() = default;
  virtual base::Result<wire::PairingResponse> Start(const base::Context& ctx,
                                                    const wire::PairingRequest& request) = 0;
  virtual base::Result<wire::PollResponse> Poll(const base::Context& ctx, std::string_view id,
                                                const wire::PollRequest& request) = 0;
  virtual base::Result<wire::RedeemResponse> Redeem(const base::Context& ctx, std::string_view id,
                                                    const wire::RedeemRequest& request) = 0;
  virtual base::Error Cancel(const base::Context& ctx, std::string_view id,
                             const wire::PollRequest& request) = 0;
};

class RotationTransport {
 public:
  virtual ~RotationTransport() = default;
  virtual base::Result<wire::RotateResponse> Rotate(const base::Context& ctx,
                                                    const wire::RotateRequest& request) = 0;
};

// What the runtime's NewTransport hands the sync cycle.
class ControllerTransport : public PairingTransport, public RotationTransport {
 public:
  // Posts an encoded SyncRequest unchanged; the checked answer encoded again, as bytes.
  virtual base::Result<std::string> Sync(const base::Context& ctx, std::string_view body) = 0;
  // Releases the connections this value owns.
  virtual void Close() = 0;
};

namespace detail {
class Pool;
// The socket options every controller connection gets (keep-alive probes and a user timeout).
void ApplySocketOptions(int fd);
}  // namespace detail

class HTTP final : public ControllerTransport {
 public:
  // The event stream's idle limit: no line for this long abandons the connection.
  static constexpr std::chrono::nanoseconds kEventIdle = std::chrono::seconds(45);

  std::function<void()> EventsReady;
  std::function<void(std::string_view)> eventsActivity;
  std::string Origin;
  std::shared_ptr<detail::Pool> Client;
  bool shared = false;
  // Where the cause of "agent connection unavailable" goes, at debug level; none when null.
  std::shared_ptr<const logfmt::Logger> log;

  base::Result<wire::PairingResponse> Start(const base::Context& ctx,
                                            const wire::PairingRequest& request) override;
  base::Result<wire::PollResponse> Poll(const base::Context& ctx, std::string_view id,
                                        const wire::PollRequest& request) override;
  base::Result<wire::RedeemResponse> Redeem(const base::Context& ctx, std::string_view id,
                                            const wire::RedeemRequest& request) override;
  base::Error Cancel(const base::Context& ctx, std::string_view id,
                     const wire::PollRequest& request) override;
  base::Result<wire::RotateResponse> Rotate(const base::Context& ctx,
                                            const wire::RotateRequest& request) override;
  base::Result<std::string> Sync(const base::Context& ctx, std::string_view body) override;
  void Close() override;

  // The event stream of controller epoch epoch on this client's connection (use a dedicated copy):
  // no request time limit, an idle limit reset by every line, EventsReady once the answer is
  // accepted and before any body byte, eventsActivity for every line, hint for every event. Never
  // success: a clean end is ErrEventStreamEnded (events.h).
  base::Error Events(const base::Context& ctx, std::string_view epoch,
                     const std::function<void(const wire::AgentEvent&)>& hint);
  std::chrono::nanoseconds eventIdle = kEventIdle;

  // A value on its own connection for every request, closed after use, for long-lived streams
  // that must not occupy the sync pool.
  HTTP dedicated() const;

  // One JSON exchange: POST body to path, the 2xx answer checked as response_kind into target.
  template <class T>
  base::Error post(const base::Context& ctx, std::string_view path, std::string_view body,
                   std::string_view response_kind, T& target);

 private:
  // Everything of an exchange up to the decoding of a 2xx body, which is returned.
  base::Result<std::string> exchange(const base::Context& ctx, std::string_view path,
                                     std::string_view body);
};

// A new, unshared client for the record's origin and trust; authenticated adds its credential.
base::Result<HTTP> NewHTTP(const Capsule& capsule, bool authenticated);

// SHA-256 over origin, server roots, chain and key, each preceded by its 8-byte length.
std::array<uint8_t, 32> credentialKey(const Capsule& capsule);

// One per runtime: the authenticated client of the current credential, reused across syncs.
class transportCache {
 public:
  base::Result<HTTP> get(const Capsule& capsule);
  // Forgets the cached client; its idle connections close once no borrower uses it.
  void close();

 private:
  std::mutex mu_;
  std::array<uint8_t, 32> key_{};
  std::shared_ptr<detail::Pool> client_;
  std::string origin_;
};

template <class T>
base::Error HTTP::post(const base::Context& ctx, std::string_view path, std::string_view body,
                       std::string_view response_kind, T& target) {
  auto answer = exchange(ctx, path, body);
  if (!answer.ok()) return answer.error();
  return wire::Decode(response_kind, *answer, target);
}

}  // namespace tavmin::core
