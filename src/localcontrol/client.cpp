/*
 * Carries each local-control operation as one request and one reply on a connection of its own.
 * The public calls build a request with newRequest, choose the control or the status socket
 * through a small dialling lambda, and hand both to exchange. That function checks the server's
 * uid before it writes and the reply's version, id and status before it returns. A reply with a
 * known status counts as a successful exchange even when it reports a failure, so the callers that
 * return less than the Response judge the status themselves.
 */
#include "localcontrol/client.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "localcontrol/endpoint.h"

namespace tavmin::localcontrol {

using base::Error;

namespace {

// The operations whose server must be root's: what they start or approve is the daemon's alone.
bool RootServerOnly(std::string_view op) {
  return AdministratorAction(op) || op == kNetworkDeactivationStatus || op == kMacActivateRuntime;
}

}  // namespace

base::Result<Request> newRequest(std::string_view operation) {
  uint8_t id[16];
  // The id ties a reply to its request in exchange, so without random bytes no request is made.
  if (base::Error err = base::RandomBytes(id, sizeof id)) return err;
  Request r;
  r.version = kVersion;
  r.operation = operation;
  r.request_id = base::LowerHex(id, sizeof id);
  return r;
}

base::Result<Response> exchange(const base::Context& ctx, const Request& request, const Connect& connect) {
  auto [op_ctx, cancel] = requestContext(ctx, request.operation);
  auto conn = connect(op_ctx);
  // Joining keeps both errors findable: a caller can test for ErrUnavailable or for the errno
  // beneath it.
  if (!conn.ok()) return base::Join({ErrUnavailable.error(), conn.error()});

  // The peer is identified before anything is written, because a request may carry an
  // authorization form.
  auto server = PeerUID(conn->get());
  if (!server.ok()) return server.error();
  // With a caller of uid 4501, a server of uid 4501 may answer "status" but not
  // "mac_activate_runtime"; a server of uid 0 may answer both.
  const bool trusted = *server == 0 || (!RootServerOnly(request.operation) && *server == ::geteuid());
  if (!trusted) return ErrUnauthorized.error();

  // Every wait below ends with op_ctx, and the descriptor is closed on every way out.
  SocketStream stream(conn->get(), op_ctx);
  if (Error err = writeFrame(stream, strictjson::Marshal(request))) return err;
  auto line = frame(stream, kResponseLimit);
  if (!line.ok()) return line.error();
  Response response;
  if (Error err = decode(*line, response)) return err;
  if (response.version != kVersion || response.request_id != request.request_id) {
    return ErrResponseMismatch.error();
  }
  // "failed" and "cancelled" pass here: they are proper answers, and only a status outside these
  // four is a protocol error.
  if (response.status != kCompleted && response.status != kUnchanged && response.status != kCancelled &&
      response.status != kFailed) {
    return ErrInvalidResponse.error();
  }
  return response;
}

base::Result<Response> Call(const base::Context& ctx, std::string_view directory, std::string_view operation) {
  auto request = newRequest(operation);
  if (!request.ok()) return request.error();
  if (!request->Valid()) return ErrInvalidRequest.error();
  const std::string dir(directory);
  // The lambda borrows dir, which works because exchange calls connect before it returns and keeps
  // no copy.
  return exchange(ctx, *request, [&dir](const base::Context& c) { return dial(c, dir); });
}

base::Result<Response> CallStatus(const base::Context& ctx, std::string_view directory) {
  auto request = newRequest(kStatus);
  if (!request.ok()) return request.error();
  const std::string dir(directory);
  return exchange(ctx, *request, [&dir](const base::Context& c) { return dialStatus(c, dir); });
}

PairingState PairingStatus(const base::Context& ctx, std::string_view directory) {
  auto request = newRequest(kPairingStatus);
  if (!request.ok()) return {};
  const std::string dir(directory);
  auto response = exchange(ctx, *request, [&dir](const base::Context& c) { return dialStatus(c, dir); });
  if (!response.ok() || response->status != kCompleted) return {};
  PairingState state;
  // An empty text is still an answer and leaves the state at its defaults.
  if (!response->data.text.empty() &&
      strictjson::UnmarshalRecord(response->data.text, state, strictjson::Mode::kLenient)) {
    // A fresh state is returned, so fields filled in before the decoding failed are dropped.
    return {};
  }
  state.recovery = response->code;
  state.answered = true;
  return state;
}

Error ActivateMacRuntime(const base::Context& ctx, std::string_view directory) {
  auto request = newRequest(kMacActivateRuntime);
  if (!request.ok()) return request.error();
  const std::string dir(directory);
  auto response = exchange(ctx, *request, [&dir](const base::Context& c) { return dialStatus(c, dir); });
  if (!response.ok()) return response.error();
  if (response->status != kCompleted && response->status != kUnchanged) return ErrUnavailable;
  return {};
}

base::Result<Response> CallMacAction(const base::Context& ctx, std::string_view directory, std::string_view operation,
                                     std::string_view endpoint, std::span<const uint8_t> authorization, bool prepare,
                                     bool eraseData) {
  if (!AdministratorAction(operation)) return ErrInvalidRequest.error();
  auto request = newRequest(operation);
  if (!request.ok()) return request.error();
  request->endpoint = endpoint;
  request->authorization.assign(authorization.begin(), authorization.end());
  request->prepare_authorization = prepare;
  request->erase_data = eraseData;
  // Declared after request, so it is destroyed first, while the vector still holds its bytes; this
  // covers the refusal below as well as the return from exchange. explicit_bzero is used because a
  // plain memset before destruction may be optimised away.
  struct Zero {
    Request& r;
    ~Zero() {
      if (!r.authorization.empty()) ::explicit_bzero(r.authorization.data(), r.authorization.size());
    }
  } zero{*request};
  if (!request->Valid()) return ErrInvalidRequest.error();
  const std::string dir(directory);
  return exchange(ctx, *request, [&dir](const base::Context& c) { return dialStatus(c, dir); });
}

Error ConfirmNetworkDeactivation(const base::Context& ctx, std::string_view directory) {
  auto request = newRequest(kNetworkDeactivationStatus);
  if (!request.ok()) return request.error();
  const std::string dir(directory);
  auto response = exchange(ctx, *request, [&dir](const base::Context& c) { return dialStatus(c, dir); });
  if (!response.ok()) return response.error();
  // "unchanged" is no confirmation here, unlike in ActivateMacRuntime.
  if (response->status != kCompleted) return ErrUnauthorized;
  return {};
}

}  // namespace tavmin::localcontrol
