#include "cli/display_name.h"

#include <pwd.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <vector>

#include "base/utf8.h"

namespace tavmin::cli {

namespace {

constexpr size_t kMaxCharacters = 100;
// The user database answers in a buffer we size; a record larger than this is not a login we
// show a name for.
constexpr size_t kMaxPasswdBuffer = 1 << 20;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool DecodeUtf8(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += len;
  }
  return true;
}

// The Unicode White_Space property.
bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

void Trim(std::vector<char32_t>& s) {
  size_t end = s.size();
  while (end > 0 && IsSpace(s[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsSpace(s[begin])) ++begin;
  s.erase(s.begin() + static_cast<ptrdiff_t>(end), s.end());
  s.erase(s.begin(), s.begin() + static_cast<ptrdiff_t>(begin));
}

// Equal under simple case folding, one character against one: the same character, or the same
// simple lower-case or upper-case mapping. Foldings that change the length ("ß" and "ss") do not
// count.
bool EqualFold(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const auto x = static_cast<utf8proc_int32_t>(a[i]);
    const auto y = static_cast<utf8proc_int32_t>(b[i]);
    if (utf8proc_tolower(x) == utf8proc_tolower(y) || utf8proc_toupper(x) == utf8proc_toupper(y)) continue;
    return false;
  }
  return true;
}

}  // namespace

bool hiddenRune(char32_t c) {
  if (c == 0xFFFD || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  if (c > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> displayName(std::string_view name, std::string_view login) {
  std::vector<char32_t> chars;
  if (!DecodeUtf8(name, chars)) return std::nullopt;
  Trim(chars);
  if (chars.size() > kMaxCharacters) {
    chars.resize(kMaxCharacters);
    Trim(chars);
  }
  if (chars.empty()) return std::nullopt;
  std::vector<char32_t> login_chars;
  if (DecodeUtf8(login, login_chars) && EqualFold(chars, login_chars)) return std::nullopt;
  std::string out;
  out.reserve(name.size());
  for (char32_t c : chars) {
    if (hiddenRune(c)) return std::nullopt;
    base::AppendUtf8(out, c);
  }
  return out;
}

std::string_view gecosFullName(std::string_view gecos) { return gecos.substr(0, gecos.find(',')); }

std::optional<std::string> loginDisplayName(std::string_view login) {
  const std::string name(login);
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
  std::vector<char> buf;
  for (;;) {
    buf.resize(size);
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && size < kMaxPasswdBuffer) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_gecos == nullptr) return std::nullopt;
    return displayName(gecosFullName(pw.pw_gecos), login);
  }
}

}  // namespace tavmin::cli
