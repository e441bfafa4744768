#pragma once
// The three administrator rights of the desktop's administrator actions, their one rule, and the
// checks the daemon makes of an authorization's 32-byte external form: before the action that the
// right is not yet granted in it, and at the action that it is (and then never again).
//
// Every call into the platform's Authorization Services goes through the status-returning native
// layer below (0 success, -60005 denied, -60006 cancelled by the administrator, anything else a
// platform failure).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "failure/failure.h"
#include "sim/auth.h"

namespace tavmin::adminauth {

inline constexpr int32_t kStatusDenied = sim::auth::errAuthorizationDenied;
inline constexpr int32_t kStatusCanceled = sim::auth::errAuthorizationCanceled;

inline const failure::Code ErrAuthorizationDenied{"administrator_required"};
inline const failure::Code ErrAuthorizationCancelled{"authorization_cancelled"};
inline const failure::Code ErrAuthorizationFailed{"authorization_failed"};

// Keys the authorization database may add to a stored definition; tolerated when comparing.
inline constexpr std::string_view kBookkeepingKeys[] = {"created", "modified",   "version",
                                                        "comment", "identifier", "requirement"};

// Serialises the daemon's checks of external forms.
extern std::mutex authorizationMu;

// 1 "mac_setup", 2 "mac_approve_setup", 3 "mac_uninstall"; 0 for any other operation.
int tavmin_code(std::string_view operation);
// The right of codes 1 to 3.
std::optional<std::string_view> tavmin_right(int code);
// The rule every right is defined by: an administrator authenticates, three tries, no time-out,
// nothing shared, no shortcut for root or the session's owner.
sim::auth::Definition tavmin_rule();
// Whether stored equals rule entry for entry, bookkeeping keys aside.
bool ruleMatches(const sim::auth::Definition& stored, const sim::auth::Definition& rule);
// Whether the right's stored definition matches rule; a missing or unreadable one does not.
bool tavmin_rule_matches(std::string_view right, const sim::auth::Definition& rule);
// Makes the three stored definitions match the rule: 0, or -60005 at the first that cannot be made
// to, or the status of creating the authorization it writes with.
int32_t tavmin_install_rights();
// Copies exactly that one right into the authorization; prompt is the environment's "prompt".
int32_t tavmin_copy_right(const sim::auth::Authorization& authorization, std::string_view right,
                          std::string_view prompt, uint32_t flags);
// Whether the right of code is held by the authorization of form; in ungranted mode 0 exactly when
// it is not. A successful normal-mode check destroys the granted rights.
int32_t tavmin_verify_right(int code, std::span<const uint8_t> form, bool ungranted);
// Prompts an administrator for the right of code on the authorization, with message as the prompt.
int32_t tavmin_prompt(int code, std::string_view message, const sim::auth::Authorization& authorization);
// A new empty authorization and its 32-byte external form.
int32_t tavmin_externalize(sim::auth::ExternalForm& form, sim::auth::Authorization& authorization);

// True only when form is 32 bytes and the operation's right is not yet granted in it.
bool Ungranted(std::string_view operation, std::span<const uint8_t> form);
// Success only when form is 32 bytes and the operation's right is granted in it, which this
// consumes; else "administrator_required".
base::Error VerifyAuthorization(std::string_view operation, std::span<const uint8_t> form);

// --- The window's side: obtaining the grant.

// A step that is handed the authorization's 32-byte external form; the span is valid during the
// call only.
using AuthorizationStep = std::function<base::Error(std::span<const uint8_t> form)>;

// The error of a platform status: -60006 "authorization_cancelled", -60005 "administrator_required",
// any other non-zero status "authorization_failed".
base::Error authorizationStatusError(int32_t status);

// Creates an empty authorization, runs prepare with its form (its error returned as it is), asks
// an administrator for the operation's right with prompt shown (an operation without a right, or
// a right whose stored rule is not ours, is a denial), then runs use with the same form. Whatever
// happens, the authorization is freed with its rights destroyed and the form zeroed.
base::Error WithAuthorization(std::string_view operation, std::string_view prompt, const AuthorizationStep& prepare,
                              const AuthorizationStep& use);

}  // namespace tavmin::adminauth
