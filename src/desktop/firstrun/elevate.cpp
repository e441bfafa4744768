/*
 * Carries an administrator's authorization to the installed daemon and turns the outcome into the
 * window's own error codes. Elevate, ElevateApproval and ElevateUninstall all go through
 * authorizeMacAction, which sends the request twice around the system prompt: once to prepare and
 * once to use the authorization. Setup and approval end with the daemon's answer. Uninstallation
 * first opens its own socket, and after the daemon's answer it accepts one connection, verifies
 * the peer and reads the result that decides the verdict.
 */
#include "desktop/firstrun/elevate.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "base/unique_fd.h"
#include "desktop/firstrun/window.h"
#include "localcontrol/client.h"
#include "macos/trust.h"
#include "sim/root.h"

namespace tavmin::desktop::firstrun {

namespace {

// The first connection to listener, or ctx's error once ctx ends.
base::Result<base::UniqueFd> acceptOne(const base::Context& ctx, int listener) {
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    // The flags apply to the accepted connection, not to the listener. The listener must itself be
    // non-blocking, or accept would block here and the context could not end the wait.
    base::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (conn.get() >= 0) return conn;
    // The call was interrupted, or the client gave up while still queued; neither says anything
    // about the listener, so the loop tries again.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Errno(errno, "accept");
    // A connection or the end of the context wakes the poll. The loop then checks the context
    // first, so an ended context wins over a connection that is also ready.
    std::array<pollfd, 2> fds{pollfd{.fd = listener, .events = POLLIN, .revents = 0},
                              pollfd{.fd = ctx.WaitFd(), .events = POLLIN, .revents = 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return base::Errno(errno, "poll");
  }
}

}  // namespace

std::string approvePrompt(std::string_view group) {
  return "An administrator must approve letting Tavmin join " + std::string(group) + ".";
}

base::Error requestMacAuthorization(const base::Context& ctx, std::string_view operation, std::string_view message,
                                    const PromptOperation& prompt, const MacActionCall& call) {
  if (base::Error err = ctx.Err()) return err;
  // Both steps refer to ctx and call by reference, so prompt must be done with them before it
  // returns.
  const auto step = [&](bool prepare) {
    return [&ctx, &call, prepare](std::span<const uint8_t> form) -> base::Error {
      // The prompt can stay open for a long time, so the context is checked again before each
      // phase is sent.
      if (base::Error err = ctx.Err()) return err;
      return call(ctx, form, prepare);
    };
  };
  base::Error err = prompt(operation, message, step(true), step(false));
  // The session reports both under its own names, which are the same texts.
  if (failure::Is(err, adminauth::ErrAuthorizationCancelled)) return ErrAuthorizationCancelled;
  if (failure::Is(err, adminauth::ErrAuthorizationDenied)) return ErrAdministratorRequired;
  return err;
}

base::Error macActionError(const base::Result<localcontrol::Response>& response) {
  if (!response.ok()) return response.error();
  // The two known codes are looked at before the status, so they are reported as themselves
  // whatever status comes with them.
  if (response->code == localcontrol::kAdministratorRequired) return ErrAdministratorRequired;
  if (response->code == ErrApprovalExpired.text()) return ErrApprovalExpired;
  if (response->status == localcontrol::kCompleted) return {};
  return ErrAuthorizationActionFailed;
}

base::Error authorizeMacAction(const base::Context& ctx, std::string_view operation, std::string_view endpoint,
                               std::string_view prompt, bool eraseData) {
  const std::string directory = sim::Path(macos::kInstalledStateDirectory);
  return requestMacAuthorization(
      ctx, operation, prompt, adminauth::WithAuthorization,
      [&](const base::Context& c, std::span<const uint8_t> form, bool prepare) {
        return macActionError(
            localcontrol::CallMacAction(c, directory, operation, endpoint, form, prepare, eraseData));
      });
}

base::Error Elevate(const base::Context& ctx, std::string_view endpoint) {
  return authorizeMacAction(ctx, localcontrol::kMacSetup, endpoint, kSetupPrompt, false);
}

base::Error ElevateApproval(const base::Context& ctx, std::string_view directory, std::string_view group) {
  return authorizeMacAction(ctx, localcontrol::kMacApproveSetup, directory, approvePrompt(group), false);
}

base::Error ElevateUninstall(const base::Context& ctx, bool eraseData) {
  auto socket = Listen();
  if (!socket.ok()) return socket.error();
  // Runs on every return below. The listener is closed before its folder is removed, and conn,
  // declared later, is already closed by then.
  struct Cleanup {
    SetupSocket& s;
    ~Cleanup() {
      s.listener.reset();
      s.cleanup();
    }
  } cleanup{*socket};

  if (base::Error err = authorizeMacAction(ctx, localcontrol::kMacUninstall, socket->endpoint,
                                           eraseData ? kUninstallErasePrompt : kUninstallPrompt, eraseData)) {
    return err;
  }
  // The daemon connected before it answered; every wait from here on ends with ctx.
  auto conn = acceptOne(ctx, socket->listener.get());
  if (!conn.ok()) return conn.error();
  // One connection is all that is wanted, so nobody else can connect while the result is being
  // read.
  socket->listener.reset();
  // The peer is verified before a byte is read, so a stranger's output cannot become the verdict.
  if (base::Error err = VerifySetup(conn->get())) return err;
  localcontrol::SocketStream stream(conn->get(), ctx);
  auto result = readUninstallResult(stream);
  if (!result.ok()) return result.error();
  return uninstallResultError(*result);
}

}  // namespace tavmin::desktop::firstrun
