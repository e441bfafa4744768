#include "release/release.h"

#include <cstdio>

namespace tavmin::release {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of at most max_digits digits at text[pos] with no leading zero (a lone "0" only when
// zero_ok). Advances pos past it; -1 when there is no such number.
int64_t ReadNumber(std::string_view text, size_t& pos, size_t max_digits, bool zero_ok) {
  size_t end = pos;
  while (end < text.size() && IsDigit(text[end])) ++end;
  const size_t len = end - pos;
  if (len == 0 || len > max_digits) return -1;
  if (text[pos] == '0' && (len > 1 || !zero_ok)) return -1;
  int64_t value = 0;
  for (size_t i = pos; i < end; ++i) value = value * 10 + (text[i] - '0');
  pos = end;
  return value;
}

bool Expect(std::string_view text, size_t& pos, std::string_view literal) {
  if (text.substr(pos, literal.size()) != literal) return false;
  pos += literal.size();
  return true;
}

// Decodes one UTF-8 sequence at s[i]; returns its length and sets cp, or 0 when the bytes there are
// not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters that are valid but invisible or move text around; shown escaped so an error text
// always shows what was really received.
bool Invisible(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// The input as a double-quoted string with backslash escapes: control characters, invalid bytes
// and invisible characters are escaped, everything else is kept.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t len = DecodeRune(s, i, cp);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          out += buf;
        } else if (Invisible(cp)) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace

const base::Error& ErrNotRelease() {
  static const base::Error err = base::New("not a release version");
  return err;
}

base::Result<Version> Parse(std::string_view text) {
  Version v;
  size_t pos = 0;
  bool ok = false;
  // The year is exactly four digits starting with 2; ReadNumber's limits handle the rest.
  if (text.size() >= 4 && text[0] == '2' && IsDigit(text[1]) && IsDigit(text[2]) && IsDigit(text[3])) {
    v.year_ = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
    pos = 4;
    const int64_t month = Expect(text, pos, ".") ? ReadNumber(text, pos, 2, false) : -1;
    const int64_t build = month >= 1 && month <= 12 && Expect(text, pos, ".") ? ReadNumber(text, pos, 9, true) : -1;
    if (build >= 0) {
      v.month_ = static_cast<int>(month);
      v.build_ = build;
      if (pos == text.size()) {
        ok = true;
      } else if (Expect(text, pos, "-beta.")) {
        v.prerelease_ = ReadNumber(text, pos, 9, false);
        v.beta_ = true;
        ok = v.prerelease_ > 0 && pos == text.size();
      }
    }
  }
  if (!ok) return base::Wrap(ErrNotRelease(), base::New(Quote(text)));
  return v;
}

int Version::Compare(const Version& w) const {
  auto cmp = [](int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (int c = cmp(year_, w.year_)) return c;
  if (int c = cmp(month_, w.month_)) return c;
  if (int c = cmp(build_, w.build_)) return c;
  if (beta_ && w.beta_) return cmp(prerelease_, w.prerelease_);
  if (beta_ != w.beta_) return beta_ ? -1 : 1;
  return 0;
}

std::string Version::Base() const {
  return std::to_string(year_) + "." + std::to_string(month_) + "." + std::to_string(build_);
}

std::string Version::String() const {
  std::string out = Base();
  if (beta_) out += "-beta." + std::to_string(prerelease_);
  return out;
}

std::string Version::Channel() const { return beta_ ? "beta" : "stable"; }

}  // namespace tavmin::release
