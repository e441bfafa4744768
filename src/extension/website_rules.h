#pragma once
// The website rules engine: one host name judged against the member blocks and category blocks of
// the account's policy, the bypass tables and the category lists, answered with a verdict. Pure
// computation over values the caller holds: nothing here reads, writes, locks or logs, and any
// number of threads may decide at once.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "extension/names.h"
#include "extension/website_lists.h"
#include "extension/website_tables.h"
#include "strictjson/record.h"

namespace tavmin::extension {

enum class YouTubeMode { off, moderate, strict };

// "off", "moderate", "strict".
std::string_view youTubeModeText(YouTubeMode mode);
std::optional<YouTubeMode> youTubeModeFromText(std::string_view text);

}  // namespace tavmin::extension

namespace tavmin::strictjson {

// Categories and modes travel as their texts; any other text is refused.
template <>
struct Codec<extension::WebsiteCategory> {
  static void Write(Writer& w, const extension::WebsiteCategory& v) { w.String(extension::websiteCategoryText(v)); }
  static base::Error Read(const Value& v, extension::WebsiteCategory& out, Mode mode);
  static bool IsEmpty(const extension::WebsiteCategory&) { return false; }
};

template <>
struct Codec<extension::YouTubeMode> {
  static void Write(Writer& w, const extension::YouTubeMode& v) { w.String(extension::youTubeModeText(v)); }
  static base::Error Read(const Value& v, extension::YouTubeMode& out, Mode mode);
  static bool IsEmpty(const extension::YouTubeMode& v) { return v == extension::YouTubeMode::off; }
};

}  // namespace tavmin::strictjson

namespace tavmin::extension {

struct WebsiteRulesView;

// The rules of one judgement. Member blocks and always-allowed entries are exact host names or "*."
// followed by a name (every name strictly below it); entries are taken as written, never normalised.
struct WebsiteRules {
  std::vector<std::string> blocked;
  std::vector<std::string> always_allowed;
  std::vector<WebsiteCategory> categories;  // in the policy's order: the first that lists a name reports it
  bool safe_search = false;
  YouTubeMode youtube = YouTubeMode::off;

  WebsiteRules() = default;
  WebsiteRules(std::vector<std::string> blocked_entries, std::vector<std::string> allowed_entries,
               std::vector<WebsiteCategory> category_blocks, bool safe, YouTubeMode mode)
      : blocked(std::move(blocked_entries)),
        always_allowed(std::move(allowed_entries)),
        categories(std::move(category_blocks)),
        safe_search(safe),
        youtube(mode) {}

  // A view of these rules for an engine; not of a temporary, which would be gone before the engine.
  operator WebsiteRulesView() const&;
  operator WebsiteRulesView() const&& = delete;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("blocked", &WebsiteRules::blocked),
                      strictjson::Field("always_allowed", &WebsiteRules::always_allowed),
                      strictjson::Field("categories", &WebsiteRules::categories),
                      strictjson::Field("safe_search", &WebsiteRules::safe_search),
                      strictjson::Field("youtube", &WebsiteRules::youtube)};
  }
  static constexpr std::array<std::string_view, 5> jsonKeys{"blocked", "always_allowed", "categories", "safe_search",
                                                            "youtube"};

  // The JSON form: an object with exactly the five keys, each present and not null, no list item
  // null, categories and mode by their texts. Anything else is an error and no rules.
  static base::Result<WebsiteRules> decode(std::string_view json);
  static base::Result<WebsiteRules> decode(const strictjson::Value& value);
  // Compact canonical JSON, keys in the order above.
  std::string encode() const;

  friend bool operator==(const WebsiteRules&, const WebsiteRules&) = default;
};

// The rules as an engine borrows them: views into lists the caller keeps (the held policy), so that
// judging a flow copies no list.
struct WebsiteRulesView {
  std::span<const std::string> blocked;
  std::span<const std::string> always_allowed;
  std::span<const WebsiteCategory> categories;
  bool safe_search = false;
  YouTubeMode youtube = YouTubeMode::off;
};

inline WebsiteRules::operator WebsiteRulesView() const& {
  return WebsiteRulesView{blocked, always_allowed, categories, safe_search, youtube};
}

enum class WebsiteAction { allow, block, rewrite };
enum class WebsiteReason { none, bypass, member_block, category, invalid };

// "allow", "block", "rewrite".
std::string_view websiteActionText(WebsiteAction action);
// "" for none, else the reason's name ("bypass", "member_block", "category", "invalid").
std::string_view websiteReasonText(WebsiteReason reason);

struct WebsiteVerdict {
  WebsiteAction action = WebsiteAction::allow;
  WebsiteReason reason = WebsiteReason::none;
  std::optional<WebsiteCategory> category;  // only when a category block decided
  std::string target;                       // only for a rewrite: the host the name is pointed at

  WebsiteVerdict(WebsiteAction verdict_action, WebsiteReason verdict_reason,
                 std::optional<WebsiteCategory> verdict_category = std::nullopt, std::string rewrite_target = {})
      : action(verdict_action),
        reason(verdict_reason),
        category(verdict_category),
        target(std::move(rewrite_target)) {}

  friend bool operator==(const WebsiteVerdict&, const WebsiteVerdict&) = default;
};

// Whether an entry of list matches the normalised name, each entry as written: "*.example.com"
// matches every name strictly below example.com (not example.com, not badexample.com); any other
// entry matches only the same bytes.
bool websiteListed(std::span<const std::string> list, std::string_view name);

// The member blocks of one policy made searchable without a pass over every entry: the exact
// entries in one hash set, the wildcard entries' suffixes (".example.com") in another. A name is
// looked up whole and then at each dot that follows a byte other than a dot, which is exactly where
// a wildcard suffix can begin; so listed() answers what websiteListed answers for any bytes. Built
// once per policy and kept beside it; the entries are copied, so it outlives no one.
class MemberBlockIndex {
 public:
  explicit MemberBlockIndex(std::span<const std::string> entries);

  bool listed(std::string_view name) const;
  size_t entries() const { return entries_; }

 private:
  TextSet exact_;
  TextSet suffixes_;
  size_t entries_ = 0;
};

// One judgement's engine. It borrows the lists, the rules' lists and the index: the caller keeps
// them for the engine's life (one judgement). lists null: the list file is not loaded. index, when
// given, must be built from rules.blocked.
class WebsiteEngine {
 public:
  WebsiteEngine(const WebsiteLists* lists, WebsiteRulesView rules, const MemberBlockIndex* blocked_index = nullptr)
      : lists_(lists), rules_(rules), blocked_index_(blocked_index) {}
  WebsiteEngine(const std::optional<WebsiteLists>& lists, WebsiteRulesView rules,
                const MemberBlockIndex* blocked_index = nullptr)
      : WebsiteEngine(lists ? &*lists : nullptr, rules, blocked_index) {}
  WebsiteEngine(std::optional<WebsiteLists>&&, WebsiteRulesView, const MemberBlockIndex* = nullptr) = delete;

  const WebsiteLists* lists() const { return lists_; }
  const WebsiteRulesView& rules() const { return rules_; }

  // The verdict for a host name as a flow gave it (raw or normalised), first match deciding:
  // not a name, bypass name, member block, search rewrite, video rewrite, always allowed, no lists,
  // category blocks in the rules' order, allow. Always-allowed entries lift category blocks only.
  WebsiteVerdict decide(std::string_view name) const;

  // Whether the text is an IP literal of a public resolver (Bypass::addressSet).
  static bool bypassAddress(std::string_view text);

 private:
  std::optional<WebsiteCategory> listedCategory(std::string_view name) const;

  const WebsiteLists* lists_;
  WebsiteRulesView rules_;
  const MemberBlockIndex* blocked_index_;
};

}  // namespace tavmin::extension
