#include "extension/names.h"

#include <algorithm>
#include <array>
#include <cstring>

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

// Each byte as it stands in a canonical name (capitals lowered), or 0 for a byte no label may hold;
// the full stop maps to itself.
constexpr std::array<char, 256> nameByteTable() {
  std::array<char, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<char>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<char>(c - 'A' + 'a');
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<char>(c);
  t['_'] = '_';
  t['-'] = '-';
  t['.'] = '.';
  return t;
}
constexpr std::array<char, 256> kNameByte = nameByteTable();

bool validLabel(std::string_view label) {
  return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-';
}

}  // namespace

std::optional<std::string_view> normalizeWebsiteName(std::string_view name, WebsiteNameBuffer& buffer) {
  // The bound comes before the dots are stripped, so a long run of them costs nothing.
  if (name.size() > kMaxWebsiteNameInput) return std::nullopt;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxWebsiteName) return std::nullopt;

  // One pass: every name a flow yields comes through here, often several times a connection.
  const size_t n = name.size();
  size_t label = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = kNameByte[static_cast<unsigned char>(name[i])];
    if (c == 0) return std::nullopt;
    buffer[i] = c;
    if (c == '.') {
      if (!validLabel(std::string_view(buffer.data() + label, i - label))) return std::nullopt;
      label = i + 1;
    }
  }
  const std::string_view last(buffer.data() + label, n - label);
  if (!validLabel(last) || (last.size() >= 2 && last[0] == '0' && last[1] == 'x')) return std::nullopt;
  if (std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::string_view(buffer.data(), n);
}

std::optional<std::string> normalizeWebsiteName(std::string_view name) {
  constexpr size_t kShort = 15;  // what std::string holds without allocating
  WebsiteNameBuffer buffer;
  std::memset(buffer.data(), 0, kShort);
  const std::optional<std::string_view> out = normalizeWebsiteName(name, buffer);
  if (!out) return std::nullopt;
  // A short name is copied as a fixed 15 bytes and then cut: the library's copy of a variable length
  // this small costs about as much as the walk above.
  if (out->size() <= kShort) {
    std::string result(kShort, '\0');
    std::memcpy(result.data(), buffer.data(), kShort);
    result.resize(out->size());
    return result;
  }
  return std::string(*out);
}

}  // namespace tavmin::extension
