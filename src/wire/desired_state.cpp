/*
 * Answers from the rule lists alone whether a policy needs website filtering or application
 * enforcement.
 */
#include "wire/desired_state.h"

#include <algorithm>

namespace tavmin::wire {

bool DesiredState::HasWebsiteRules() const {
  return !website_blocks.empty() || !website_categories.empty();
}

bool RequiresApplicationEnforcement(const std::vector<AppRule>& member_rules,
                                    const std::vector<AppRule>& account_rules) {
  // Any other mode counts as enforcing, even an empty or unknown one; two empty lists give false.
  auto enforces = [](const AppRule& rule) { return rule.mode != "always_allowed"; };
  return std::ranges::any_of(member_rules, enforces) || std::ranges::any_of(account_rules, enforces);
}

}  // namespace tavmin::wire
