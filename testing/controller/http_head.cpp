/*
 * Turns the raw bytes of a request head into a RequestHead, or into an error naming the first rule
 * they break. ParseRequestHead checks the size and the closing blank line, then cuts CRLF lines
 * off the front: the first gives method, target and version, the others one header each. The small
 * predicates decide which characters each part may hold. The result owns its strings, so the
 * caller's buffer need not outlive the call.
 */
#include "testing/controller/http_head.h"

#include <cctype>

namespace tavmin::testing {
namespace {

// Takes unsigned char because std::isalnum is undefined for the negative values that a plain char
// above 0x7f can have.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Visible ASCII, blanks and tabs, and bytes above 0x7f (obs-text).
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Accepts only targets that start with a slash, so "*" and absolute URLs are refused.
bool IsTarget(std::string_view s) {
  if (s.empty() || s[0] != '/') return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

base::Error Bad(const char* why) { return base::New(std::string("malformed request: ") + why); }

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

base::Result<RequestHead> ParseRequestHead(std::string_view head) {
  if (head.size() > kMaxRequestHead) return Bad("head too large");
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return Bad("unterminated head");
  head.remove_suffix(2);  // the blank line; every line now ends in CRLF
  RequestHead out;
  bool first = true;
  bool have_length = false;
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    if (eol == std::string_view::npos) return Bad("bare line end");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    // The search stops at a full CRLF, so a lone CR or LF is still inside the line: "GET /
    // HTTP/1.1\nA: 1" arrives here as one line.
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return Bad("bare line end");
    }
    if (first) {
      first = false;
      size_t sp1 = line.find(' ');
      if (sp1 == std::string_view::npos) return Bad("request line");
      size_t sp2 = line.find(' ', sp1 + 1);
      // Exactly two blanks are allowed; a doubled or trailing one makes a third and is refused.
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return Bad("request line");
      }
      std::string_view method = line.substr(0, sp1);
      std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string_view version = line.substr(sp2 + 1);
      if (!IsToken(method) || method.size() > 16) return Bad("method");
      if (!IsTarget(target)) return Bad("target");
      if (version == "HTTP/1.0") {
        out.keep_alive = false;
      } else if (version != "HTTP/1.1") {
        return Bad("version");
      }
      out.method = std::string(method);
      // "/a?x=1" gives q = 2, path "/a" and query "x=1". Without a "?" substr takes the whole
      // target, and a second "?" stays in the query.
      size_t q = target.find('?');
      out.path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
      continue;
    }
    if (line.empty()) return Bad("empty header line");
    if (line[0] == ' ' || line[0] == '\t') return Bad("folded header");
    // Splits at the first colon, so a value may contain more of them. A blank before the colon
    // stays in the name and fails the token check.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Bad("header without colon");
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (!IsToken(name)) return Bad("header name");
    if (!IsFieldValue(value)) return Bad("header value");
    if (out.headers.size() >= 256) return Bad("too many headers");
    // Only Content-Length can give the size of a body here, so a transfer coding is refused
    // whatever its value.
    if (EqualsIgnoreCase(name, "Transfer-Encoding")) return Bad("request transfer coding");
    if (EqualsIgnoreCase(name, "Content-Length")) {
      // Eight digits reach at most 99999999, so the sum below cannot overflow before it is
      // compared with kMaxRequestBody. Leading zeros count as digits.
      if (value.empty() || value.size() > 8) return Bad("content length");
      size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return Bad("content length");
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      // have_length tells a declared 0 from no header at all: 0 followed by 5 is a conflict, while
      // the same number twice is accepted.
      if (have_length && n != out.content_length) return Bad("conflicting content lengths");
      if (n > kMaxRequestBody) return Bad("body too large");
      out.content_length = n;
      have_length = true;
    }
    if (EqualsIgnoreCase(name, "Connection") && EqualsIgnoreCase(value, "close")) {
      out.keep_alive = false;
    }
    out.headers.emplace_back(std::string(name), std::string(value));
  }
  if (first) return Bad("request line");
  return out;
}

}  // namespace tavmin::testing
