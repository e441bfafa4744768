/*
 * Ties three operation names to administrator rights, keeps each stored definition equal to one
 * rule, and carries an authorization between processes as an external form. WithAuthorization
 * makes the form, lets one step see it while nothing is granted, prompts, and lets a second step
 * use it. Ungranted suits the first step and VerifyAuthorization the second, which uses the grant
 * up. Prompt and checks alike read the stored rule first, so they refuse until
 * tavmin_install_rights has brought the definitions into line.
 */
#include "adminauth/rights.h"

#include <string.h>

#include <algorithm>

namespace tavmin::adminauth {

namespace auth = sim::auth;
using strictjson::Value;

// Held over a whole check, so two threads cannot both find the same grant before one of them
// destroys it. The tavmin_ functions do not take it, and it is not recursive.
std::mutex authorizationMu;

namespace {

// Indexed by code minus one, so the order must follow tavmin_code: mac_uninstall is 3 and reads
// index 2. The bound 3 is also written out in tavmin_right and tavmin_install_rights.
constexpr std::string_view kRights[] = {"com.quorvane.tavmin.setup", "com.quorvane.tavmin.approve-setup",
                                        "com.quorvane.tavmin.uninstall"};
// The flags of an empty authorization made for the window.
constexpr uint32_t kExternalizeFlags = 32;

bool Bookkeeping(std::string_view key) {
  return std::find(std::begin(kBookkeepingKeys), std::end(kBookkeepingKeys), key) != std::end(kBookkeepingKeys);
}

}  // namespace

int tavmin_code(std::string_view operation) {
  if (operation == "mac_setup") return 1;
  if (operation == "mac_approve_setup") return 2;
  if (operation == "mac_uninstall") return 3;
  return 0;
}

std::optional<std::string_view> tavmin_right(int code) {
  if (code < 1 || code > 3) return std::nullopt;
  return kRights[code - 1];
}

auth::Definition tavmin_rule() {
  return {
      {"class", Value::String("user")},         {"group", Value::String("admin")},
      {"authenticate-user", Value::Bool(true)}, {"allow-root", Value::Bool(false)},
      {"session-owner", Value::Bool(false)},    {"shared", Value::Bool(false)},
      {"timeout", Value::Number("0")},          {"tries", Value::Number("3")},
  };
}

// Every rule entry must be present with the same value; the size then exposes extras. Eight
// entries plus "created" and "modified" give 10 == 8 + 2, while an unknown ninth key gives 9
// against 8 + 0.
bool ruleMatches(const auth::Definition& stored, const auth::Definition& rule) {
  for (const auto& [key, value] : rule) {
    auto it = stored.find(key);
    if (it == stored.end() || !auth::SameValue(it->second, value)) return false;
  }
  const auto bookkeeping = std::count_if(stored.begin(), stored.end(), [&](const auto& entry) {
    return Bookkeeping(entry.first) && !rule.contains(entry.first);
  });
  return stored.size() == rule.size() + static_cast<size_t>(bookkeeping);
}

bool tavmin_rule_matches(std::string_view right, const auth::Definition& rule) {
  auth::Definition stored;
  return auth::AuthorizationRightGet(right, stored) == auth::errAuthorizationSuccess && ruleMatches(stored, rule);
}

// Definitions that already match are not written. The loop stops at the first failure, and rights
// rewritten before it stay rewritten.
int32_t tavmin_install_rights() {
  auth::Authorization authorization;
  if (int32_t status = auth::AuthorizationCreate(auth::kAuthorizationFlagDefaults, authorization)) return status;
  const auth::Definition rule = tavmin_rule();
  int32_t status = auth::errAuthorizationSuccess;
  for (int code = 1; code <= 3 && status == auth::errAuthorizationSuccess; ++code) {
    const std::string_view right = *tavmin_right(code);
    if (tavmin_rule_matches(right, rule)) continue;
    // Reading back makes a write that reports success but leaves another definition count as a
    // failure.
    if (auth::AuthorizationRightSet(authorization, right, rule) != auth::errAuthorizationSuccess ||
        !tavmin_rule_matches(right, rule)) {
      status = kStatusDenied;
    }
  }
  static_cast<void>(auth::AuthorizationFree(authorization, auth::kAuthorizationFlagDefaults));
  return status;
}

int32_t tavmin_copy_right(const auth::Authorization& authorization, std::string_view right, std::string_view prompt,
                          uint32_t flags) {
  return auth::AuthorizationCopyRights(authorization, right, prompt, flags);
}

int32_t tavmin_verify_right(int code, std::span<const uint8_t> form, bool ungranted) {
  const auto right = tavmin_right(code);
  if (!right) return kStatusDenied;
  auth::Authorization authorization;
  if (int32_t status = auth::AuthorizationCreateFromExternalForm(form, authorization)) return status;
  // Stays denied when the stored rule differs, in both modes: an altered rule is never reported as
  // ungranted.
  int32_t status = kStatusDenied;
  if (tavmin_rule_matches(*right, tavmin_rule())) {
    // Without interaction and without extending: only asks whether the right is already held.
    const int32_t copied = tavmin_copy_right(authorization, *right, {}, auth::kAuthorizationFlagDefaults);
    // In ungranted mode only a plain denial proves the right is not held: -60005 becomes 0, while
    // 0 and any other failure become -60005.
    status = ungranted ? (copied == kStatusDenied ? auth::errAuthorizationSuccess : kStatusDenied) : copied;
  }
  // A failed check leaves the grants alone, so asking about the wrong operation does not use up
  // another one's grant.
  const bool consume = !ungranted && status == auth::errAuthorizationSuccess;
  const int32_t freed = auth::AuthorizationFree(
      authorization, consume ? auth::kAuthorizationFlagDestroyRights : auth::kAuthorizationFlagDefaults);
  // A failed free overrides a good check, so success also means that the free which destroys the
  // rights succeeded.
  return status != auth::errAuthorizationSuccess ? status : freed;
}

int32_t tavmin_prompt(int code, std::string_view message, const auth::Authorization& authorization) {
  const auto right = tavmin_right(code);
  // The rule comes before the prompt, so nobody is asked to approve under a different definition.
  if (!right || !tavmin_rule_matches(*right, tavmin_rule())) return kStatusDenied;
  return tavmin_copy_right(authorization, *right, message,
                           auth::kAuthorizationFlagInteractionAllowed | auth::kAuthorizationFlagExtendRights);
}

int32_t tavmin_externalize(auth::ExternalForm& form, auth::Authorization& authorization) {
  if (int32_t status = auth::AuthorizationCreate(kExternalizeFlags, authorization)) return status;
  return auth::AuthorizationMakeExternalForm(authorization, form);
}

bool Ungranted(std::string_view operation, std::span<const uint8_t> form) {
  if (form.size() != auth::kExternalFormSize) return false;
  std::lock_guard lock(authorizationMu);
  return tavmin_verify_right(tavmin_code(operation), form, true) == auth::errAuthorizationSuccess;
}

base::Error VerifyAuthorization(std::string_view operation, std::span<const uint8_t> form) {
  if (form.size() != auth::kExternalFormSize) return ErrAuthorizationDenied;
  std::lock_guard lock(authorizationMu);
  if (tavmin_verify_right(tavmin_code(operation), form, false) != auth::errAuthorizationSuccess) {
    return ErrAuthorizationDenied;
  }
  return {};
}

base::Error authorizationStatusError(int32_t status) {
  switch (status) {
    case auth::errAuthorizationSuccess:
      return {};
    case kStatusCanceled:
      return ErrAuthorizationCancelled;
    case kStatusDenied:
      return ErrAuthorizationDenied;
    default:
      return ErrAuthorizationFailed;
  }
}

base::Error WithAuthorization(std::string_view operation, std::string_view prompt, const AuthorizationStep& prepare,
                              const AuthorizationStep& use) {
  auth::ExternalForm form{};
  auth::Authorization authorization;
  // A grant never used would otherwise stay valid for whoever learns the form.
  struct Release {
    // Declared after both objects it refers to, so it is destroyed first, on every return path.
    // The free comes before the wipe because it still takes the authorization whose form is
    // cleared.
    auth::ExternalForm& form;
    auth::Authorization& authorization;
    ~Release() {
      static_cast<void>(auth::AuthorizationFree(authorization, auth::kAuthorizationFlagDestroyRights));
      ::explicit_bzero(form.data(), form.size());
      ::explicit_bzero(authorization.form.data(), authorization.form.size());
    }
  } release{form, authorization};

  if (base::Error err = authorizationStatusError(tavmin_externalize(form, authorization))) return err;
  if (base::Error err = prepare(form)) return err;
  if (base::Error err = authorizationStatusError(tavmin_prompt(tavmin_code(operation), prompt, authorization))) {
    return err;
  }
  return use(form);
}

}  // namespace tavmin::adminauth
