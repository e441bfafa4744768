/*
 * Decides whether a whole string matches a date, date-time, UUID, URI or email syntax. The public
 * functions at the end split the text into parts and hand these to the grammar helpers above them,
 * which work on views, share no state and report a mismatch by returning false. URIs and emails
 * use the same IP address parsers, with a parameter choosing between the two sets of rules.
 */
#include "schema/formats.h"

#include <cstdint>

namespace tavmin::schema::detail {

namespace {

// Plain range tests limit this to ASCII whatever the locale, and bytes above 127 fail whether char
// is signed or unsigned.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly n digits at s[at...]; false when any is missing.
bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  // Callers may pass positions near the end of the text; *out is written only on success.
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// By these rules 2000 is a leap year and 1900 is not.
bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table without a check.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

bool FullDate(std::string_view s) {
  int y, m, d;
  // The length test comes first so that positions 4 and 7 exist.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!Digits(s, 0, 4, &y) || !Digits(s, 5, 2, &m) || !Digits(s, 8, 2, &d)) return false;
  // The month range has to be tested before DaysInMonth is called with it.
  return m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

// time-hour ":" time-minute ":" time-second [time-secfrac] time-offset
bool FullTime(std::string_view s) {
  int h, mi, sec;
  // Eight characters of time and at least one of offset make 9, so s[8] below can be read.
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  if (!Digits(s, 0, 2, &h) || !Digits(s, 3, 2, &mi) || !Digits(s, 6, 2, &sec)) return false;
  // Second 60 passes for now; whether it is allowed depends on the offset, which is not yet known.
  if (h > 23 || mi > 59 || sec > 60) return false;
  size_t i = 8;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // A point needs at least one digit after it; there is no upper limit on the digits.
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return false;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // An offset is exactly six characters, as in +01:00, which also rules out trailing text.
    if (s.size() - i != 6 || s[i + 3] != ':') return false;
    if (!Digits(s, i + 1, 2, &oh) || !Digits(s, i + 4, 2, &om)) return false;
    if (oh > 23 || om > 59) return false;
    // Local time is UTC plus the offset, so the offset is subtracted below to get back to UTC.
    offset_minutes = (s[i] == '+' ? 1 : -1) * (oh * 60 + om);
  } else {
    return false;
  }
  if (sec == 60) {
    // A leap second is inserted at the end of a UTC day only.
    int utc = ((h * 60 + mi - offset_minutes) % 1440 + 1440) % 1440;
    // For 15:59:60-08:00 this is 959 + 480 = 1439, which is 23:59. For 00:59:60+01:00 the
    // difference is -1, which the added 1440 wraps to 1439 as well. The date is not consulted, so
    // a leap second passes on any day.
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

bool Unreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool SubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Whether s consists of characters for which allowed() holds and of percent-encoded octets.
template <class Allowed>
bool PctString(std::string_view s, Allowed allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both hex digits must lie inside s, so a "%4" at the end fails. An escape is accepted
      // without asking allowed().
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

// '/', '?' and '#' are left out because they separate URI parts; callers add those that their part
// permits.
bool PChar(char c) { return Unreserved(c) || SubDelim(c) || c == ':' || c == '@'; }

// dec-octet "." dec-octet "." dec-octet "." dec-octet, without leading zeros (RFC 3986) or with
// up to three digits of value 255 at most (RFC 5321 Snum).
bool IPv4(std::string_view s, bool allow_leading_zero) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    size_t len = i - start;
    // At most three digits are read, so v cannot exceed 999. A fourth digit is left over and fails
    // the dot or end test below.
    if (len == 0 || v > 255) return false;
    // A lone "0" is fine; "01" passes only under the mail rules.
    if (!allow_leading_zero && len > 1 && s[start] == '0') return false;
    ++parts;
    if (parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

// An IPv6 address in the text forms of RFC 3986 (and RFC 5321, which wants "::" to stand for at
// least two groups and allows leading zeros in the IPv4 tail): up to eight groups of 1 to 4 hex
// digits, at most one "::", and an IPv4 address in place of the last two groups.
bool IPv6(std::string_view s, int min_elided) {
  // min_elided is the least number of groups "::" must replace: 1 for URIs, 2 for mail, where it
  // also selects the looser IPv4 tail.
  int groups = 0;
  bool elided = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    elided = true;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && IsHex(s[i]) && i - start < 5) ++i;
    // The scan takes up to five digits, one more than allowed, so that an overlong group shows up
    // here as length 5.
    size_t len = i - start;
    // The digits just scanned were the first octet, so the tail is parsed again from start.
    if (i < s.size() && s[i] == '.') {
      // The IPv4 tail counts as two groups and ends the address.
      if (!IPv4(s.substr(start), min_elided > 1)) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (len == 0 || len > 4) return false;
    ++groups;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (elided) return false;
      elided = true;
      ++i;
    } else if (i == s.size()) {
      return false;  // a single trailing colon
    }
  }
  // "1:2:3:4:5:6:7::" has 7 groups: allowed when one group may be elided (7 <= 7), refused when
  // two must be (7 <= 6). A bare "::" has none and passes.
  if (elided) return groups <= 8 - min_elided;
  return groups == 8;
}

bool Authority(std::string_view a) {
  // Splitting at the first '@' suffices, because a second one is valid in neither host nor port.
  if (size_t at = a.find('@'); at != std::string_view::npos) {
    std::string_view userinfo = a.substr(0, at);
    if (!PctString(userinfo, [](char c) { return Unreserved(c) || SubDelim(c) || c == ':'; })) return false;
    a.remove_prefix(at + 1);
  }
  std::string_view host = a, port;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view literal = a.substr(1, close - 1);
    if (!literal.empty() && (literal[0] == 'v' || literal[0] == 'V')) {
      // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
      size_t dot = literal.find('.');
      // dot < 2 means there is no hex digit between the 'v' and the dot.
      if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
      for (size_t i = 1; i < dot; ++i) {
        if (!IsHex(literal[i])) return false;
      }
      for (size_t i = dot + 1; i < literal.size(); ++i) {
        char c = literal[i];
        if (!Unreserved(c) && !SubDelim(c) && c != ':') return false;
      }
    } else if (!IPv6(literal, 1)) {
      return false;
    }
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
    // The bracketed literal has been checked, and its brackets would fail the reg-name test below.
    host = {};
  } else if (size_t colon = a.find(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  // An empty port is accepted, as in "example.com:".
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  // reg-name; an IPv4 address is a reg-name as far as the characters go.
  return PctString(host, [](char c) { return Unreserved(c) || SubDelim(c); });
}

// The dot is missing on purpose: IsEmail checks its placement separately.
bool Atext(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

bool LetDig(char c) { return IsAlpha(c) || IsDigit(c); }

// sub-domain *("." sub-domain), sub-domain = Let-dig [Ldh-str]
bool MailDomain(std::string_view d) {
  size_t i = 0;
  while (true) {
    size_t start = i;
    while (i < d.size() && d[i] != '.') {
      if (!LetDig(d[i]) && d[i] != '-') return false;
      ++i;
    }
    // The empty-label test must come first, as the others read the label's first and last
    // characters. It also refuses an empty domain and a trailing dot, which leads to one more,
    // empty label.
    if (i == start || !LetDig(d[start]) || !LetDig(d[i - 1])) return false;
    if (i == d.size()) return true;
    ++i;  // the dot
  }
}

}  // namespace

bool IsDate(std::string_view s) { return FullDate(s); }

bool IsDateTime(std::string_view s) {
  // The shortest form is 10 characters of date, the 'T' and 9 of time, which makes 20.
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't')) return false;
  return FullDate(s.substr(0, 10)) && FullTime(s.substr(11));
}

bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsHex(s[i])) {
      return false;
    }
  }
  return true;
}

bool IsUri(std::string_view s) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
  size_t colon = s.find(':');
  // The earlier conditions guard s[0], since an empty string has no colon.
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(s[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = s.substr(colon + 1);
  std::string_view fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment is cut off before looking for '?', because a '?' after the '#' belongs to the
  // fragment and does not start a query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  auto query_char = [](char c) { return PChar(c) || c == '/' || c == '?'; };
  if (has_fragment && !PctString(fragment, query_char)) return false;
  if (has_query && !PctString(query, query_char)) return false;
  std::string_view path = rest;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    // Without a slash the count is npos, and substr takes all that remains.
    std::string_view authority = rest.substr(0, slash);
    // The npos case is handled apart because substr throws when its start is past the end.
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (!Authority(authority)) return false;
  }
  return PctString(path, [](char c) { return PChar(c) || c == '/'; });
}

// Finds the '@' that ends the local part, then checks the domain. A quoted local part may itself
// contain '@', so it is scanned to its closing quote instead of searched.
bool IsEmail(std::string_view s) {
  size_t at;
  if (!s.empty() && s[0] == '"') {
    // Quoted-string = DQUOTE *QcontentSMTP DQUOTE
    size_t i = 1;
    while (true) {
      if (i >= s.size()) return false;
      char c = s[i];
      if (c == '"') break;
      if (c == '\\') {
        // An escaped character may be any printable one, including a quote or backslash. Non-ASCII
        // bytes fail one bound or the other, whichever signedness char has.
        if (i + 1 >= s.size() || s[i + 1] < 32 || s[i + 1] > 126) return false;
        i += 2;
        continue;
      }
      if (c < 32 || c > 126) return false;
      ++i;
    }
    at = i + 1;
    // Nothing may stand between the closing quote and the '@'.
    if (at >= s.size() || s[at] != '@') return false;
  } else {
    // Dot-string = Atom *("." Atom)
    at = s.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view local = s.substr(0, at);
    // front() and back() need a non-empty local part, which the at == 0 test above ensures.
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
    for (char c : local) {
      if (c != '.' && !Atext(c)) return false;
    }
  }
  std::string_view domain = s.substr(at + 1);
  if (!domain.empty() && domain.front() == '[') {
    if (domain.back() != ']') return false;
    // The size is at least 2 here: a lone "[" fails the test for a closing bracket, so the
    // subtraction cannot wrap.
    std::string_view literal = domain.substr(1, domain.size() - 2);
    if (literal.substr(0, 5) == "IPv6:") return IPv6(literal.substr(5), 2);
    // General-address-literal needs a registered tag; "IPv6" is the only one.
    return IPv4(literal, true);
  }
  return MailDomain(domain);
}

}  // namespace tavmin::schema::detail
