/*
 * Decides which local administrators to report as extra and under what name. AdminBaseline narrows
 * the recorded baseline at each audit, and ExtraAdmins compares the current ids with that baseline
 * and the policy. Names pass through decode and displayName, which work on code points so that a
 * cut never splits a character. No state is kept here: the caller must hand the last baseline back
 * in.
 */
#include "core/engine/admins.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"
#include "core/engine/policy.h"

namespace tavmin::core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code points of text; a byte that does not start a well-formed sequence reads as U+FFFD, so
// a damaged name is still shown and still counted one character per bad byte.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  for (size_t i = 0; i < text.size();) {
    const uint8_t b = byte(i);
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // C0 and C1 are left out because they could only start overlong forms. min is the smallest
    // code point that needs the given length.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      min = 0x10000;
    }
    // The length is tested before the loop reads ahead, so a sequence cut off by the end of text
    // fails without reading past it.
    bool ok = len != 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF fail here: E0 80 80 gives 0, below
    // 0x800. Only one byte is consumed, so a trailing E2 82 becomes two replacement characters.
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Unicode white space.
bool space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string displayName(std::string_view name, std::string_view id) {
  const std::u32string points = decode(name);
  auto first = std::find_if_not(points.begin(), points.end(), space);
  // The backward search stops at first, so a name of white space alone gives an empty range.
  auto last = std::find_if_not(points.rbegin(), std::make_reverse_iterator(first), space).base();
  std::string out;
  size_t kept = 0;
  for (auto it = first; it != last && kept < kMaxAdminNameLength; ++it) {
    // Control characters don't use up the limit. A tab inside the name is dropped, not turned into
    // a space.
    if (control(*it)) continue;
    base::AppendUtf8(out, *it);
    ++kept;
  }
  // The id stands in for a missing name and is cut like one (it is ASCII: bytes are code points).
  if (out.empty()) return std::string(id.substr(0, kMaxAdminNameLength));
  return out;
}

bool contains(const AdminIDs& ids, std::string_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

}  // namespace

bool AdminAllowed(const std::optional<wire::DesiredState>& policy, std::string_view id) {
  return policy.has_value() && contains(policy->allowed_admins, id);
}

AdminIDs AdminBaseline(const std::optional<AdminIDs>& previous, const AdminIDs& current) {
  if (!previous) return current;
  AdminIDs kept;
  for (const wire::AdminID& id : current) {
    // Ids are taken only from the previous baseline, so one that is missing from a single audit is
    // lost from the baseline for good.
    if (contains(*previous, id)) kept.push_back(id);
  }
  return kept;
}

std::vector<wire::AdminAccount> ExtraAdmins(const std::optional<AdminIDs>& baseline, const AdminIDs& current,
                                            const std::map<std::string, std::string>& names,
                                            const std::optional<wire::DesiredState>& policy) {
  std::vector<wire::AdminAccount> extra;
  if (!baseline) return extra;
  for (const wire::AdminID& id : current) {
    // Only reported accounts count towards the limit, and the order of current decides which ones
    // fit.
    if (extra.size() >= kMaxExtraAdmins) break;
    if (contains(*baseline, id) || AdminAllowed(policy, id) || !AdminIDValid(id)) continue;
    auto name = names.find(id);
    // An unknown name is passed as empty text, which displayName replaces with the id.
    extra.push_back(wire::AdminAccount{.id = id, .name = displayName(name == names.end() ? "" : name->second, id)});
  }
  return extra;
}

}  // namespace tavmin::core
