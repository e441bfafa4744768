/*
 * Decides whether a desired state may be stored and whether one application is blocked under it,
 * and checks the form of administrator identifiers. ValidatePolicy returns at the first failure
 * and compares application rules through a text key built by target. AppBlocked does not validate;
 * it walks the member rules and then, unless they block, the account rules, matching by name
 * before category.
 */
#include "core/engine/policy.h"

#include <set>
#include <string>
#include <vector>

#include "calendar/calendar.h"
#include "core/engine/protection.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

constexpr std::string_view kModeAlwaysAllowed = "always_allowed";
constexpr std::string_view kModeBlocked = "blocked";

// An empty string counts as absent, so a rule with a platform but an empty native_id has no
// target.
bool present(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

std::string target(const wire::AppRule& rule) {
  // A category wins over a platform and native_id in the same rule. The prefix keeps category
  // "games" (category:games) apart from a macos application "games" (macos:games).
  if (present(rule.category)) return "category:" + *rule.category;
  if (present(rule.platform) && present(rule.native_id)) return *rule.platform + ":" + *rule.native_id;
  return {};
}

base::Error uniqueTargets(const std::vector<wire::AppRule>& rules) {
  std::set<std::string, std::less<>> seen;
  for (const wire::AppRule& rule : rules) {
    std::string key = target(rule);
    // The mode is not in the key, so a blocked and an always_allowed rule for one target count as
    // duplicates.
    if (key.empty() || !seen.insert(std::move(key)).second) return ErrDuplicateApplicationTarget();
  }
  return {};
}

bool names(const wire::AppRule& rule, std::string_view platform, std::string_view native) {
  return present(rule.platform) && present(rule.native_id) && *rule.platform == platform &&
         *rule.native_id == native;
}

bool blocksCategory(const wire::AppRule& rule, std::string_view category) {
  return present(rule.category) && *rule.category == category && rule.mode == kModeBlocked;
}

}  // namespace

const base::Error& ErrInvalidPolicyTimezone() {
  // A function-local static is built once, on the first call, so callers can keep the reference
  // and compare against the same object.
  static const base::Error err = base::New("invalid policy timezone");
  return err;
}

const base::Error& ErrDuplicateApplicationTarget() {
  static const base::Error err = base::New("duplicate application target");
  return err;
}

const base::Error& ErrDuplicateCreditIdentity() {
  static const base::Error err = base::New("duplicate credit identity");
  return err;
}

const base::Error& ErrDuplicateWebsiteBlock() {
  static const base::Error err = base::New("duplicate website block");
  return err;
}

base::Error ValidatePolicy(const wire::DesiredState& desired) {
  if (auto encoded = wire::Encode("DesiredState", desired); !encoded.ok()) return encoded.error();
  // During a pause the lists in force are empty by design; what must hold together is what the
  // pause's end will put in force.
  const wire::DesiredState view = resumeProtection(desired);
  if (!calendar::Location(view.timezone).ok()) return ErrInvalidPolicyTimezone();
  if (base::Error err = uniqueTargets(view.application_rules.member)) return err;
  if (base::Error err = uniqueTargets(view.application_rules.account)) return err;
  // The sets hold views into the strings of view, so view must outlive them and the loops must
  // bind by reference; a copied credit would leave its view dangling.
  std::set<std::string_view> credits;
  for (const wire::Credit& credit : view.extra) {
    if (!credits.insert(credit.id).second) return ErrDuplicateCreditIdentity();
  }
  std::set<std::string_view> domains;
  for (const wire::Domain& domain : view.website_blocks) {
    if (!domains.insert(domain).second) return ErrDuplicateWebsiteBlock();
  }
  return {};
}

bool AppBlocked(const wire::DesiredState& policy, std::string_view platform, std::string_view native,
                std::string_view category) {
  bool blocked = false;
  for (const wire::AppRule& rule : policy.application_rules.member) {
    if (names(rule, platform, native)) {
      if (rule.mode == kModeAlwaysAllowed) {
        blocked = false;
        // Leaves the loop rather than the function, because the account rules must still be read.
        break;
      }
      // The loop goes on, since a later always_allowed rule naming the application can still clear
      // the block.
      blocked = true;
    } else if (blocksCategory(rule, category)) {
      blocked = true;
    }
  }
  if (blocked) return true;
  for (const wire::AppRule& rule : policy.application_rules.account) {
    if (names(rule, platform, native)) {
      if (rule.mode == kModeAlwaysAllowed) return false;
      blocked = true;
    } else if (blocksCategory(rule, category)) {
      blocked = true;
    }
  }
  return blocked;
}

bool AdminIDValid(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (unsigned char c : id) {
    // Bytes from 0x80 up, as UTF-8 uses for accented letters, lie above '~' and fail; the length
    // limit counts bytes too.
    if (c < '!' || c > '~') return false;
  }
  return true;
}

}  // namespace tavmin::core
