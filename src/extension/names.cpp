#include "extension/names.h"

namespace tavmin::extension {

std::string_view websiteCategoryText(WebsiteCategory category) {
  switch (category) {
    case WebsiteCategory::adult:
      return "adult";
    case WebsiteCategory::gambling:
      return "gambling";
  }
  return {};
}

std::optional<WebsiteCategory> websiteCategoryFromText(std::string_view text) {
  for (WebsiteCategory c : kWebsiteCategories) {
    if (websiteCategoryText(c) == text) return c;
  }
  return std::nullopt;
}

namespace {

bool labelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool validLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!labelByte(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> normalizeWebsiteName(std::string_view name, WebsiteNameBuffer& buffer) {
  // The bound comes before the dots are stripped, so a long run of them costs nothing.
  if (name.size() > kMaxWebsiteNameInput) return std::nullopt;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxWebsiteName) return std::nullopt;

  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    buffer[i] = c;
  }
  const std::string_view out(buffer.data(), name.size());

  std::string_view rest = out;
  std::string_view last;
  for (;;) {
    const size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    if (!validLabel(last)) return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (last.starts_with("0x")) return std::nullopt;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return std::nullopt;
  return out;
}

std::optional<std::string> normalizeWebsiteName(std::string_view name) {
  WebsiteNameBuffer buffer;
  const std::optional<std::string_view> out = normalizeWebsiteName(name, buffer);
  if (!out) return std::nullopt;
  return std::string(*out);
}

}  // namespace tavmin::extension
