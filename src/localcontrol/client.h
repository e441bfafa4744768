#pragma once
// The client side of local control: the command-line tool and the desktop application ask the
// daemon of a state directory over its control or status socket.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "localcontrol/protocol.h"

namespace tavmin::localcontrol {

using Connect = std::function<base::Result<base::UniqueFd>(const base::Context&)>;

// A request for operation with version "1.0" and an id of 16 random bytes in lower-case hex.
base::Result<Request> newRequest(std::string_view operation);

// Sends request on a connection from connect and reads the reply, within the operation's time
// limit. A failed connect is "local_control_unavailable" joined with its cause; a server of the
// wrong uid is "local_control_unauthorized"; a reply of another version or id is
// "local_response_mismatch", one with an unknown status "invalid_local_response".
base::Result<Response> exchange(const base::Context& ctx, const Request& request, const Connect& connect);

// Any valid operation on the control socket ("invalid_local_request" for one that is not).
base::Result<Response> Call(const base::Context& ctx, std::string_view directory, std::string_view operation);
// "status" on the status socket.
base::Result<Response> CallStatus(const base::Context& ctx, std::string_view directory);
// "pairing_status" on the status socket; the zero state (answered false) on any failure.
PairingState PairingStatus(const base::Context& ctx, std::string_view directory);
// "mac_activate_runtime" on the status socket: success on "completed" or "unchanged",
// "local_control_unavailable" on any other status, exchange errors unchanged.
base::Error ActivateMacRuntime(const base::Context& ctx, std::string_view directory);

// One phase of an administrator action ("mac_setup", "mac_approve_setup", "mac_uninstall") on the
// status socket, with the authorization's external form; any other operation, or fields the
// request rules refuse, is "invalid_local_request" and nothing is dialled. The copy of the form
// in the request is zeroed before this returns.
base::Result<Response> CallMacAction(const base::Context& ctx, std::string_view directory, std::string_view operation,
                                     std::string_view endpoint, std::span<const uint8_t> authorization, bool prepare,
                                     bool eraseData);
// "network_deactivation_status" on the status socket: success only on "completed", any other
// answer "local_control_unauthorized", exchange errors unchanged.
base::Error ConfirmNetworkDeactivation(const base::Context& ctx, std::string_view directory);

}  // namespace tavmin::localcontrol
