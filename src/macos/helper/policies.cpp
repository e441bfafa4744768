/*
 * Reads and changes the policies this program keeps on an account's directory record: one hold and
 * a bounded set of access policies, each with a release time. recordPolicies is the single reader,
 * and it sorts entries into ours, other people's and conflicting. withdraw and setHold call it
 * first and go to the ledger only when something has to change. Entries under other identifiers
 * are skipped, but one that bears our identifier in a form we would not write makes the whole read
 * fail.
 */
#include "macos/helper/policies.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "macos/helper/directory.h"
#include "macos/helper/frame.h"

namespace tavmin::macos::helper {
namespace {

// Exactly 32 lowercase hex digits. Uppercase is refused, so an id has one spelling and can be
// compared as plain text.
bool resourceID(std::string_view s) {
  return s.size() == 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// The prefix followed by plain decimal digits, so 5 gives the prefix and "5". ParsePolicy accepts
// only this form, so the two must change together.
base::Result<std::string> PolicyContent(int64_t release_at) {
  if (release_at < 1 || release_at > kMaxReleaseAt) return ErrInvalidInvocation;
  std::string content(kReleaseTimePrefix);
  content.append(std::to_string(release_at));
  return content;
}

// Three outcomes: an empty optional for an entry that is not ours, ErrOwnershipConflict for one
// with our prefix but a wrong id or content, and otherwise the parsed policy.
base::Result<std::optional<OwnedPolicy>> ParsePolicy(const strictjson::Value* identifier,
                                                     const strictjson::Value* content) {
  if (identifier == nullptr || !identifier->is_string() ||
      identifier->text().compare(0, kAccessPolicyPrefix.size(), kAccessPolicyPrefix) != 0) {
    return std::optional<OwnedPolicy>();
  }
  const std::string_view id = std::string_view(identifier->text()).substr(kAccessPolicyPrefix.size());
  if (!resourceID(id)) return ErrOwnershipConflict;
  if (content == nullptr || !content->is_string()) return ErrOwnershipConflict;
  std::string_view text = content->text();
  if (text.substr(0, kReleaseTimePrefix.size()) != kReleaseTimePrefix) return ErrOwnershipConflict;
  text.remove_prefix(kReleaseTimePrefix.size());
  // Only the form PolicyContent writes: decimal digits without a sign or a leading zero, within
  // range. Checked in place, as PolicyContent would write it again byte for byte.
  int64_t release_at = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), release_at);
  // Empty text fails in from_chars, so front() is not reached for it. "12x" stops before the end,
  // "007" parses as 7 but starts with a zero, and a number too large for int64_t sets ec.
  if (ec != std::errc() || p != text.data() + text.size() || text.front() < '1' || text.front() > '9' ||
      release_at < 1 || release_at > kMaxReleaseAt) {
    return ErrOwnershipConflict;
  }
  return std::optional<OwnedPolicy>(OwnedPolicy{std::string(id), release_at});
}

base::Result<RecordPolicies> recordPolicies(std::string_view name) {
  DirectoryAnswer answer = odPolicies(name);
  if (answer.status == 4) return ErrAccountUnavailable;
  if (answer.status != 0) return ErrAccessUnavailable;
  RecordPolicies out;
  std::unordered_set<std::string_view> seen;  // views into answer, which outlives the loop
  seen.reserve(answer.value.array().size());
  for (const strictjson::Value& entry : answer.value.array()) {
    if (!entry.is_object()) return ErrAccessUnavailable;
    const strictjson::Value* identifier = entry.Find("identifier");
    const strictjson::Value* content = entry.Find("content");
    // Matched by its full identifier before ParsePolicy sees it. Other content or a second hold is
    // a conflict.
    if (identifier != nullptr && identifier->is_string() && identifier->text() == kHoldIdentifier) {
      if (content == nullptr || !content->is_string() || content->text() != kHoldContent || out.held) {
        return ErrOwnershipConflict;
      }
      out.held = true;
      continue;
    }
    auto owned = ParsePolicy(identifier, content);
    if (!owned.ok()) return owned.error();
    if (!owned->has_value()) continue;
    // Taken from the answer's text and not from owned, whose string is moved into the result and
    // would leave the set with a dangling view.
    const std::string_view id = std::string_view(identifier->text()).substr(kAccessPolicyPrefix.size());
    if (!seen.insert(id).second) return ErrOwnershipConflict;
    // Counted as they come, so a record far past the bound is refused before it is all copied.
    if (out.policies.size() == kMaxOwnedPolicies) return ErrOwnershipConflict;
    out.policies.push_back(std::move(**owned));
  }
  return out;
}

// Removing sends the content as well as the identifier, so the caller needs the policy's release
// time for both directions.
base::Error changePolicy(std::string_view name, bool add, std::string_view resource_id, int64_t release_at) {
  if (!resourceID(resource_id)) return ErrInvalidInvocation;
  auto content = PolicyContent(release_at);
  if (!content.ok()) return content.error();
  std::string identifier(kAccessPolicyPrefix);
  identifier.append(resource_id);
  if (odChangePolicy(name, add, identifier, *content) != 0) return ErrAccessUnavailable;
  return {};
}

// An empty id or a policy already gone is success without a mutation, so a repeated call does
// nothing. Ids are unique after recordPolicies, so the first match is the only one.
base::Error withdraw(std::string_view name, std::string_view resource_id, MutationLedger& ledger) {
  if (resource_id.empty()) return {};
  auto current = recordPolicies(name);
  if (!current.ok()) return current.error();
  for (const OwnedPolicy& p : current->policies) {
    if (p.ResourceID != resource_id) continue;
    return ledger.Mutate([&] { return changePolicy(name, false, p.ResourceID, p.ReleaseAt); });
  }
  return {};
}

base::Error setHold(std::string_view name, bool want, MutationLedger& ledger) {
  auto current = recordPolicies(name);
  if (!current.ok()) return current.error();
  // Already in the wanted state, so the ledger is not touched.
  if (current->held == want) return {};
  return ledger.Mutate([&]() -> base::Error {
    if (odChangePolicy(name, want, kHoldIdentifier, kHoldContent) != 0) return ErrAccessUnavailable;
    return {};
  });
}

// Only 1 and 0 are answers; anything else is an error, so a failed query is not taken for a
// denial.
base::Result<bool> authenticationAllowed(std::string_view name) {
  switch (odAuthenticationAllowed(name)) {
    case 1: return true;
    case 0: return false;
    case -2: return ErrAccountUnavailable;
    default: return ErrAccessUnavailable;
  }
}

}  // namespace tavmin::macos::helper
