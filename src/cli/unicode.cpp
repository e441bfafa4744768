/*
 * Decodes UTF-8 strictly, trims white space, compares text without regard to case and recognises a
 * typed yes. DecodeUtf8Char does the decoding for both DecodeUtf8 and the byte version of
 * TrimWhiteSpace, and its length of 0 tells them that the input is malformed or at its end.
 */
#include "cli/unicode.h"

#include <utf8proc.h>

#include <array>

namespace tavmin::cli {

// Failure is told by the length, not the character, since a NUL byte decodes to {0, 1}. E2 82 AC
// starts as 2, grows to 0x82 and ends as {0x20AC, 3}.
std::pair<char32_t, size_t> DecodeUtf8Char(std::string_view s) {
  if (s.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t cp = 0, min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms such as E0 80 80, surrogates, and values past the last code point,
  // which F4 90 80 80 would reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

std::optional<std::u32string> DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [cp, len] = DecodeUtf8Char(s);
    // One malformed byte refuses the whole text; empty input gives an empty string instead.
    if (len == 0) return std::nullopt;
    out.push_back(cp);
    s.remove_prefix(len);
  }
  return out;
}

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimWhiteSpace(std::string_view s) {
  size_t begin = 0;
  for (;;) {
    const auto [cp, len] = DecodeUtf8Char(s.substr(begin));
    if (len == 0 || !IsWhiteSpace(cp)) break;
    begin += len;
  }
  // Forwards again to the end of the last character that is not white space: UTF-8 cannot be
  // split reliably from the back once it may be malformed.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    const auto [cp, len] = DecodeUtf8Char(s.substr(i));
    const size_t step = len == 0 ? 1 : len;
    // A malformed byte counts as text one byte long and is kept: "a", space, FF, space is cut
    // after the FF.
    if (len == 0 || !IsWhiteSpace(cp)) end = i + step;
    i += step;
  }
  return s.substr(begin, end - begin);
}

std::u32string_view TrimWhiteSpace(std::u32string_view s) {
  while (!s.empty() && IsWhiteSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhiteSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

std::u32string CaseFold(std::u32string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // No full folding is longer than three characters.
  std::array<utf8proc_int32_t, 8> buf{};
  for (char32_t c : s) {
    int last_boundclass = 0;
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf.data(), buf.size(),
                                                       UTF8PROC_CASEFOLD, &last_boundclass);
    // A character that utf8proc cannot fold stands for itself.
    if (n <= 0 || static_cast<size_t>(n) > buf.size()) {
      out.push_back(c);
      continue;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) out.push_back(static_cast<char32_t>(buf[static_cast<size_t>(i)]));
  }
  return out;
}

}  // namespace

// Full folding may change the length, so "ß" equals "ss".
bool EqualCaseFolded(std::u32string_view a, std::u32string_view b) { return a == b || CaseFold(a) == CaseFold(b); }

bool AnswersYes(std::string_view answer) {
  const std::string_view trimmed = TrimWhiteSpace(answer);
  // Counted in bytes, which is enough because "yes" is the longest answer accepted.
  if (trimmed.size() > 3) return false;
  std::string lower(trimmed);
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return lower == "y" || lower == "yes";
}

}  // namespace tavmin::cli
