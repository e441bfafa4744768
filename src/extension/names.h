#pragma once
// Host names as the website filter sees them: the one canonical form every name taken from a flow
// passes through before it is judged, remembered or looked up, and the list categories.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavmin::extension {

// The list categories, in the order the list file holds their sections.
enum class WebsiteCategory { adult, gambling };

inline constexpr std::array<WebsiteCategory, 2> kWebsiteCategories{WebsiteCategory::adult,
                                                                    WebsiteCategory::gambling};

// "adult" or "gambling": how the policy names a category and the list file names its section.
std::string_view websiteCategoryText(WebsiteCategory category);

// The category a text names; none for any other text (no case folding).
std::optional<WebsiteCategory> websiteCategoryFromText(std::string_view text);

// Longest text looked at, and longest name once trailing dots are gone.
inline constexpr size_t kMaxWebsiteNameInput = 1024;
inline constexpr size_t kMaxWebsiteName = 253;

// The canonical form of a host name: trailing dots removed, A-Z lowered, every label 1 to 63 bytes
// of a-z, 0-9, "_" and "-" that neither starts nor ends with "-", and a last label that is neither
// all digits nor starts with "0x" (address literals and numbers are no host names). None when the
// text is no acceptable name. Normalising a result returns it unchanged.
std::optional<std::string> normalizeWebsiteName(std::string_view name);

// The same canonical form written into buffer, for the per-flow path that must not allocate: the
// view points into buffer and lives as long as it does.
using WebsiteNameBuffer = std::array<char, kMaxWebsiteName>;
std::optional<std::string_view> normalizeWebsiteName(std::string_view name, WebsiteNameBuffer& buffer);

}  // namespace tavmin::extension
