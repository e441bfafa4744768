/*
 * Judges one host name against a policy's rules, and reads and writes those rules as JSON.
 * decide() normalises the name once and passes that one view through a chain of checks; the first
 * that matches returns, so the order of the checks is the precedence of the rules. Member blocks
 * are matched by a linear pass or through a hash index, and the two must agree, because decide()
 * takes whichever the caller set up. The category search comes last and needs loaded lists.
 * Decoding fills a local value, so an error does not hand back partly read rules.
 */
#include "extension/website_rules.h"

#include <array>

#include "extension/json_members.h"
#include "strictjson/reader.h"
#include "strictjson/value.h"

namespace tavmin::extension {

std::string_view youTubeModeText(YouTubeMode mode) {
  switch (mode) {
    case YouTubeMode::off:
      return "off";
    case YouTubeMode::moderate:
      return "moderate";
    case YouTubeMode::strict:
      return "strict";
  }
  return {};
}

// Compares text with youTubeModeText's own output, so each spelling is kept in one place and the
// match is by exact bytes: "Strict" finds nothing. A new mode has to join this list, or its
// written text could not be read back.
std::optional<YouTubeMode> youTubeModeFromText(std::string_view text) {
  for (YouTubeMode m : {YouTubeMode::off, YouTubeMode::moderate, YouTubeMode::strict}) {
    if (youTubeModeText(m) == text) return m;
  }
  return std::nullopt;
}

std::string_view websiteActionText(WebsiteAction action) {
  switch (action) {
    case WebsiteAction::allow:
      return "allow";
    case WebsiteAction::block:
      return "block";
    case WebsiteAction::rewrite:
      return "rewrite";
  }
  return {};
}

std::string_view websiteReasonText(WebsiteReason reason) {
  switch (reason) {
    case WebsiteReason::none:
      return "";
    case WebsiteReason::bypass:
      return "bypass";
    case WebsiteReason::member_block:
      return "member_block";
    case WebsiteReason::category:
      return "category";
    case WebsiteReason::invalid:
      return "invalid";
  }
  return {};
}

// ---- the JSON form ----

base::Result<WebsiteRules> WebsiteRules::decode(const strictjson::Value& value) {
  // The codecs at the end of the file take null without an error and leave their target as it was,
  // so refusing a null member cannot be left to them.
  if (base::Error err = requireMembers(value, WebsiteRules::jsonKeys)) return err;
  WebsiteRules rules;
  if (base::Error err = strictjson::Bind(value, rules, strictjson::Mode::kStrict)) return err;
  return rules;
}

base::Result<WebsiteRules> WebsiteRules::decode(std::string_view json) {
  base::Result<strictjson::Value> value = strictjson::Decode(json);
  if (!value.ok()) return value.error();
  return decode(*value);
}

std::string WebsiteRules::encode() const { return strictjson::Marshal(*this); }

// ---- matching ----

namespace {

// Where a wildcard's suffix (".example.com") may begin in name: at a dot that is neither the first
// byte nor preceded by a dot, so something other than a dot stands before it.
bool wildcardMatches(std::string_view suffix, std::string_view name) {
  // The length test must be strict: it leaves a byte in front of the suffix for the next line to
  // read. For "shop.example.com" and ".example.com" that is index 16 - 12 - 1 = 3, the "p".
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  return name[name.size() - suffix.size() - 1] != '.';
}

}  // namespace

bool websiteListed(std::span<const std::string> list, std::string_view name) {
  for (const std::string& entry : list) {
    if (entry.starts_with("*.")) {
      if (wildcardMatches(std::string_view(entry).substr(1), name)) return true;
    } else if (entry == name) {
      return true;
    }
  }
  return false;
}

MemberBlockIndex::MemberBlockIndex(std::span<const std::string> entries) : entries_(entries.size()) {
  for (const std::string& entry : entries) {
    if (entry.starts_with("*.")) {
      // Drops the star and keeps the dot, the same split websiteListed makes. Duplicates collapse
      // in the sets, while entries_ still counts them.
      suffixes_.insert(entry.substr(1));
    } else {
      exact_.insert(entry);
    }
  }
}

bool MemberBlockIndex::listed(std::string_view name) const {
  if (exact_.find(name) != exact_.end()) return true;
  if (suffixes_.empty()) return false;
  // Starting at index 1 skips a leading dot and keeps name[dot - 1] in range. "a.b.example.com" is
  // tried as ".b.example.com", ".example.com" and ".com".
  for (size_t dot = name.find('.', 1); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    if (name[dot - 1] != '.' && suffixes_.find(name.substr(dot)) != suffixes_.end()) return true;
  }
  return false;
}

// ---- the decision ----

bool WebsiteEngine::bypassAddress(std::string_view text) {
  // Text that is no address answers false. The search is by parsed value, not by spelling, and
  // decide() does not make this check itself.
  const std::optional<WebsiteLists::Address> address = WebsiteLists::address(text);
  if (!address) return false;
  const auto& set = Bypass::addressSet();
  return set.find(*address) != set.end();
}

std::optional<WebsiteCategory> WebsiteEngine::listedCategory(std::string_view name) const {
  // front() below needs at least one category. lists_ must not be null either, which decide() has
  // checked before it calls.
  if (rules_.categories.empty()) return std::nullopt;
  // Each candidate (the name, then each parent domain; a normalised name has at most 127 labels)
  // is hashed once, and every section the rules ask about is searched with that key. All keys come
  // first, so the searches run back to back and their cache misses overlap.
  std::array<uint64_t, kMaxWebsiteName / 2 + 1> keys;
  size_t count = 0;
  for (std::string_view candidate = name;;) {
    keys[count++] = WebsiteLists::key(candidate);
    const size_t dot = candidate.find('.');
    // The count test ends the walk before it could write past the end of keys.
    if (dot == std::string_view::npos || count == keys.size()) break;
    candidate.remove_prefix(dot + 1);
  }

  // The answer is that of asking category after category in the rules' order: the first category
  // that lists any candidate. Only that first category can end the walk early.
  const WebsiteCategory first = rules_.categories.front();
  std::array<bool, kWebsiteCategories.size()> wanted{};
  for (WebsiteCategory category : rules_.categories) wanted[static_cast<size_t>(category)] = true;
  std::array<bool, kWebsiteCategories.size()> listed{};
  for (size_t i = 0; i < count; ++i) {
    for (WebsiteCategory category : kWebsiteCategories) {
      const size_t c = static_cast<size_t>(category);
      if (!wanted[c] || listed[c] || !lists_->containsKey(lists_->section(category), keys[i])) continue;
      // A hit on a later category has to wait, since the first one may still list a parent. With
      // adult before gambling, x.parent.example under gambling and parent.example under adult, the
      // answer is adult.
      if (category == first) return category;
      listed[c] = true;
    }
  }
  for (WebsiteCategory category : rules_.categories) {
    if (listed[static_cast<size_t>(category)]) return category;
  }
  return std::nullopt;
}

WebsiteVerdict WebsiteEngine::decide(std::string_view raw) const {
  // The normalised name may point into this buffer, so the buffer has to live as long as name is
  // used.
  WebsiteNameBuffer buffer;
  const std::optional<std::string_view> normalised = normalizeWebsiteName(raw, buffer);
  if (!normalised) return {WebsiteAction::block, WebsiteReason::invalid};
  const std::string_view name = *normalised;

  if (Bypass::name(name)) return {WebsiteAction::block, WebsiteReason::bypass};

  const bool blocked =
      blocked_index_ != nullptr ? blocked_index_->listed(name) : websiteListed(rules_.blocked, name);
  if (blocked) return {WebsiteAction::block, WebsiteReason::member_block};

  // Rewrites come before the always-allowed entries, so allowing a search or video host does not
  // lift its rewrite.
  if (rules_.safe_search) {
    if (SafeSearch::googleDomains().contains(name)) {
      return {WebsiteAction::rewrite, WebsiteReason::none, std::nullopt, std::string(SafeSearch::googleTarget)};
    }
    const TextMap& targets = SafeSearch::searchTargets();
    if (auto it = targets.find(name); it != targets.end()) {
      return {WebsiteAction::rewrite, WebsiteReason::none, std::nullopt, it->second};
    }
  }

  if (rules_.youtube != YouTubeMode::off && SafeSearch::youTubeHosts().contains(name)) {
    const std::string_view target =
        rules_.youtube == YouTubeMode::strict ? SafeSearch::youTubeStrict : SafeSearch::youTubeModerate;
    return {WebsiteAction::rewrite, WebsiteReason::none, std::nullopt, std::string(target)};
  }

  if (websiteListed(rules_.always_allowed, name)) return {WebsiteAction::allow, WebsiteReason::none};

  // Without the list file the category blocks cannot be enforced.
  if (lists_ == nullptr) return {WebsiteAction::allow, WebsiteReason::none};

  if (const std::optional<WebsiteCategory> category = listedCategory(name)) {
    return {WebsiteAction::block, WebsiteReason::category, category};
  }
  return {WebsiteAction::allow, WebsiteReason::none};
}

}  // namespace tavmin::extension

// ---- codecs ----

namespace tavmin::strictjson {

base::Error Codec<extension::WebsiteCategory>::Read(const Value& v, extension::WebsiteCategory& out, Mode) {
  // Null succeeds and leaves out unchanged; an unknown text fails before out is written.
  if (v.is_null()) return {};
  if (!v.is_string()) return detail::TypeError("string", v);
  const std::optional<extension::WebsiteCategory> category = extension::websiteCategoryFromText(v.text());
  if (!category) return base::New("unknown website category");
  out = *category;
  return {};
}

base::Error Codec<extension::YouTubeMode>::Read(const Value& v, extension::YouTubeMode& out, Mode) {
  if (v.is_null()) return {};
  if (!v.is_string()) return detail::TypeError("string", v);
  const std::optional<extension::YouTubeMode> mode = extension::youTubeModeFromText(v.text());
  if (!mode) return base::New("unknown video mode");
  out = *mode;
  return {};
}

}  // namespace tavmin::strictjson
