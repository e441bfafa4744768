/*
 * Turns a login's record in the user database into a display name, or into none. loginDisplayName
 * fetches the record, gecosFullName takes the text before the first comma, and displayName trims,
 * shortens and judges it. Nothing is repaired: one hidden character rejects the whole name.
 */
#include "cli/display_name.h"

#include <pwd.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <vector>

#include "base/utf8.h"
#include "cli/unicode.h"

namespace tavmin::cli {

namespace {

constexpr size_t kMaxCharacters = 100;
// The user database answers in a buffer we size; a record larger than this is not a login we
// show a name for.
constexpr size_t kMaxPasswdBuffer = 1 << 20;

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
  const std::optional<std::u32string> decoded = DecodeUtf8(name);
  if (!decoded) return std::nullopt;
  std::u32string_view chars = TrimWhiteSpace(std::u32string_view(*decoded));
  // Counts code points, not bytes. The second trim is needed because the cut can end on a space:
  // 99 letters, a space and more text give 99 characters.
  if (chars.size() > kMaxCharacters) chars = TrimWhiteSpace(chars.substr(0, kMaxCharacters));
  if (chars.empty()) return std::nullopt;
  if (const std::optional<std::u32string> login_chars = DecodeUtf8(login);
      login_chars && EqualCaseFolded(chars, *login_chars)) {
    return std::nullopt;
  }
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
  // c_str() would end at an embedded NUL and look up a different login.
  if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
  std::vector<char> buf;
  for (;;) {
    buf.resize(size);
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // Starting at 1024, ten doublings reach the limit; ERANGE there gives none.
    if (rc == ERANGE && size < kMaxPasswdBuffer) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_gecos == nullptr) return std::nullopt;
    return displayName(gecosFullName(pw.pw_gecos), login);
  }
}

}  // namespace tavmin::cli
