// decide takes names straight from flows: on any bytes and any rules it must never crash, and its
// verdict must hang together: invalid exactly when the name does not normalise, the same for the
// raw and the normalised name, the same with the member-block index as with the linear pass.
//
// Input: a flags byte (safe search, video mode, lists loaded, categories), then lines; every line
// but the last is an entry (blocked, or always allowed when it starts with "+"), the last the name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "extension/website_lists_writer.h"
#include "extension/website_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using namespace tavmin::extension;

const WebsiteLists& lists() {
  static const WebsiteLists value = [] {
    WebsiteListsBuild b;
    b.sequence = 1;
    b.built_at = "2026-01-01T00:00:00Z";
    b.sources = {{"fuzz", "https://lists.example/f", std::string(40, '0'), std::string(64, '0'), "adult", {"MIT"}}};
    b.adult = {"adult.example", "both.example", "a.b"};
    b.gambling = {"casino.example", "both.example"};
    return *WebsiteLists::parsing(*buildWebsiteLists(b));
  }();
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  WebsiteRules rules;
  rules.safe_search = (flags & 1) != 0;
  rules.youtube = static_cast<YouTubeMode>((flags >> 1) % 3);
  static const std::vector<WebsiteCategory> kCategoryChoices[] = {
      {}, {WebsiteCategory::adult}, {WebsiteCategory::gambling, WebsiteCategory::adult},
      {WebsiteCategory::adult, WebsiteCategory::gambling, WebsiteCategory::adult}};
  rules.categories = kCategoryChoices[(flags >> 4) & 3];
  const WebsiteLists* loaded = (flags & 8) != 0 ? &lists() : nullptr;

  for (size_t line = rest.find('\n'); line != std::string_view::npos && rules.blocked.size() < 128;
       line = rest.find('\n')) {
    const std::string_view entry = rest.substr(0, line);
    if (entry.starts_with("+")) {
      rules.always_allowed.emplace_back(entry.substr(1));
    } else {
      rules.blocked.emplace_back(entry);
    }
    rest.remove_prefix(line + 1);
  }
  const std::string_view name = rest;

  const MemberBlockIndex index(rules.blocked);
  if (index.listed(name) != websiteListed(rules.blocked, name)) std::abort();

  const WebsiteEngine engine(loaded, rules);
  const WebsiteVerdict verdict = engine.decide(name);
  const auto normalised = normalizeWebsiteName(name);
  const bool invalid = verdict == WebsiteVerdict{WebsiteAction::block, WebsiteReason::invalid};
  if (invalid != !normalised) std::abort();
  if (normalised && engine.decide(*normalised) != verdict) std::abort();
  if (WebsiteEngine(loaded, rules, &index).decide(name) != verdict) std::abort();

  if ((verdict.reason == WebsiteReason::category) != verdict.category.has_value()) std::abort();
  if ((verdict.action == WebsiteAction::rewrite) != !verdict.target.empty()) std::abort();
  if (verdict.action == WebsiteAction::rewrite && !rules.safe_search && rules.youtube == YouTubeMode::off) std::abort();
  if (verdict.reason == WebsiteReason::category && loaded == nullptr) std::abort();

  (void)WebsiteEngine::bypassAddress(name);
  return 0;
}
