#pragma once
// The desktop application's administrator actions: an authorization that an administrator grants
// through the system's prompt, carried to the daemon in the two phases of a local-control request
// ("mac_setup", "mac_approve_setup", "mac_uninstall"); and the uninstallation, whose result the
// uninstall command writes into the window's setup socket.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "adminauth/rights.h"
#include "base/context.h"
#include "base/error.h"
#include "failure/failure.h"
#include "localcontrol/protocol.h"

namespace tavmin::desktop::firstrun {

inline const failure::Code ErrAuthorizationCancelled{"authorization_cancelled"};
inline const failure::Code ErrAdministratorRequired{"administrator_required"};
inline const failure::Code ErrApprovalExpired{"approval_expired"};
inline const failure::Code ErrAuthorizationActionFailed{"authorization_action_failed"};

inline constexpr std::string_view kSetupPrompt = "An administrator must approve setting up Tavmin.";
inline constexpr std::string_view kUninstallPrompt = "An administrator must approve uninstalling Tavmin.";
inline constexpr std::string_view kUninstallErasePrompt =
    "An administrator must approve uninstalling Tavmin and erasing its data from this computer.";
// The prompt for letting the computer join group.
std::string approvePrompt(std::string_view group);

// The prompt step: WithAuthorization or a stand-in.
using PromptOperation = std::function<base::Error(std::string_view operation, std::string_view prompt,
                                                  const adminauth::AuthorizationStep& prepare,
                                                  const adminauth::AuthorizationStep& use)>;
// One phase of the request with the authorization's form.
using MacActionCall =
    std::function<base::Error(const base::Context& ctx, std::span<const uint8_t> form, bool prepare)>;

// The context's error at once when it has ended; else prompt, with call(ctx, form, true) as its
// prepare step and call(ctx, form, false) as its use step, each returning the context's error
// first when the context ended meanwhile.
base::Error requestMacAuthorization(const base::Context& ctx, std::string_view operation, std::string_view message,
                                    const PromptOperation& prompt, const MacActionCall& call);

// The daemon's answer as the window reports it: a transport error as it is, code
// "administrator_required" or "approval_expired" as itself, "completed" success, anything else
// "authorization_action_failed".
base::Error macActionError(const base::Result<localcontrol::Response>& response);

// Both phases of operation on the installed daemon's status socket, prompting in between.
base::Error authorizeMacAction(const base::Context& ctx, std::string_view operation, std::string_view endpoint,
                               std::string_view prompt, bool eraseData);

// The setup: once this succeeds the daemon has connected to endpoint and started.
base::Error Elevate(const base::Context& ctx, std::string_view endpoint);
// Joining group through the root approval folder directory of its offer.
base::Error ElevateApproval(const base::Context& ctx, std::string_view directory, std::string_view group);
// The uninstallation, judged by its result (uninstallResultError).
base::Error ElevateUninstall(const base::Context& ctx, bool eraseData);

}  // namespace tavmin::desktop::firstrun
