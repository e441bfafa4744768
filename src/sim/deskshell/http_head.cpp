/*
 * Turns the raw bytes of a request into checked values. A head is parsed in one pass over its CRLF
 * lines, and the first violation ends the parse with an error, so a caller gets a complete
 * RequestHead or none. Path decoding is a separate step on the still-encoded target_path. Chunked
 * bodies go through Feed, which keeps its position in the reader between calls, so the input may
 * be split at any byte.
 */
#include "sim/deskshell/http_head.h"

#include <cctype>

namespace tavmin::sim::deskshell {
namespace {

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// holding a byte above 0x7f can be.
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

// Tab is the one control character let through. Bytes from 0x80 up pass unchanged, and so does an
// empty value.
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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

base::Result<RequestHead> ParseRequestHead(std::string_view head) {
  if (head.size() > kMaxHead) return Bad("head too large");
  // The length test comes first: on a shorter head the subtraction would wrap and substr would
  // throw.
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return Bad("unterminated head");
  head.remove_suffix(2);  // the blank line; every line now ends in CRLF
  RequestHead out;
  bool first = true;
  bool have_coding = false;
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    if (eol == std::string_view::npos) return Bad("bare line end");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    // The search above stops at the first CRLF pair, so a CR or LF still inside the line stands
    // alone.
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return Bad("bare line end");
    }
    if (first) {
      first = false;
      size_t sp1 = line.find(' ');
      if (sp1 == std::string_view::npos) return Bad("request line");
      size_t sp2 = line.find(' ', sp1 + 1);
      // Exactly two spaces are allowed, so "GET  / HTTP/1.1" with its doubled space fails on the
      // third.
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
      size_t q = target.find('?');
      // Without a "?" q is npos, and substr then takes the whole target. "/a?" and "/a" both leave
      // query empty.
      out.target_path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
      continue;
    }
    // Only a blank line before the end of the input gets here, as when two heads are passed in one
    // call.
    if (line.empty()) return Bad("empty header line");
    if (line[0] == ' ' || line[0] == '\t') return Bad("folded header");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Bad("header without colon");
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    // The token check also refuses an empty name and a blank before the colon, as in "Host : x".
    if (!IsToken(name)) return Bad("header name");
    if (!IsFieldValue(value)) return Bad("header value");
    if (out.headers.size() >= 128) return Bad("too many headers");
    if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      // Only the one coding a client of ours sends, once; anything else is a framing a proxy in
      // between could read differently.
      if (have_coding || !EqualsIgnoreCase(value, "chunked")) return Bad("transfer coding");
      have_coding = true;
      out.chunked = true;
    }
    if (EqualsIgnoreCase(name, "Content-Length")) {
      // Eighteen digits stay below 10^18, so the sum below cannot overflow 64 bits. Leading zeros
      // count toward the eighteen.
      if (value.empty() || value.size() > 18) return Bad("content length");
      uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return Bad("content length");
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      // Repeats are compared as numbers: "3" followed by "03" is accepted, "1" followed by "2" is
      // not.
      if (out.content_length && *out.content_length != n) return Bad("conflicting content lengths");
      out.content_length = n;
    }
    if (EqualsIgnoreCase(name, "Connection") && EqualsIgnoreCase(value, "close")) out.keep_alive = false;
    out.headers.emplace_back(std::string(name), std::string(value));
  }
  if (first) return Bad("request line");
  // Checked after the loop because the two fields may come in either order.
  if (out.chunked && out.content_length) return Bad("both a length and a transfer coding");
  return out;
}

// Decodes in one pass without rescanning its output, so "%2525" becomes "%25" and not "%". "%2F"
// turns into a plain "/", no longer distinguishable from a separator, and "+" stays as it is.
base::Result<std::string> DecodePath(std::string_view target_path) {
  std::string out;
  out.reserve(target_path.size());
  for (size_t i = 0; i < target_path.size(); ++i) {
    char c = target_path[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must lie inside the path: in "/%2" the escape starts at 1, and 1 + 2 reaches the
    // size of 3.
    if (i + 2 >= target_path.size()) return Bad("path escape");
    int hi = HexValue(target_path[i + 1]);
    int lo = HexValue(target_path[i + 2]);
    if (hi < 0 || lo < 0) return Bad("path escape");
    char d = static_cast<char>(hi * 16 + lo);
    if (d == '\0') return Bad("path escape");
    out.push_back(d);
    i += 2;
  }
  return out;
}

ChunkedReader::State ChunkedReader::state() const {
  switch (step_) {
    case Step::kDone: return State::kDone;
    case Step::kBad: return State::kBad;
    case Step::kTooLarge: return State::kTooLarge;
    default: return State::kMore;
  }
}

// Runs a state machine: size line, data, the CRLF after the data, then the next size line, until a
// zero size leads to the trailer and its blank line ends the body. A partial line waits in line_
// and the rest of a chunk in left_ for the next call.
ChunkedReader::State ChunkedReader::Feed(std::string_view in, size_t& used) {
  used = 0;
  while (used < in.size()) {
    switch (step_) {
      case Step::kDone:
      case Step::kBad:
      case Step::kTooLarge:
        return state();
      case Step::kData: {
        // The minimum is taken in 64 bits, since left_ may exceed size_t. The result is bounded by
        // the input at hand, so the cast loses nothing.
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - used));
        body_.append(in.substr(used, n));
        used += n;
        left_ -= n;
        if (left_ == 0) step_ = Step::kDataEnd;
        continue;
      }
      case Step::kSize:
      case Step::kDataEnd:
      case Step::kTrailer:
        break;
    }
    // A line-oriented step: gather up to the line feed.
    char c = in[used++];
    if (c != '\n') {
      // The carriage return is stored too and counts toward the limit.
      if (line_.size() >= kMaxLine) {
        step_ = Step::kBad;
        return state();
      }
      line_.push_back(c);
      // Counts across all trailer lines, so many short ones are bounded as well as a single long
      // one. Line feeds are not counted.
      if (step_ == Step::kTrailer && ++trailer_ > kMaxTrailer) {
        step_ = Step::kBad;
        return state();
      }
      continue;
    }
    if (line_.empty() || line_.back() != '\r') {
      step_ = Step::kBad;
      return state();
    }
    line_.pop_back();
    std::string line = std::move(line_);
    // A moved-from string has an unspecified value, so it is emptied explicitly before the next
    // line is gathered.
    line_.clear();
    if (step_ == Step::kDataEnd) {
      // Anything between the data and its CRLF means the chunk was longer than announced: "3",
      // then "abcd", leaves "d" here.
      step_ = line.empty() ? Step::kSize : Step::kBad;
      continue;
    }
    if (step_ == Step::kTrailer) {
      if (line.empty()) {
        step_ = Step::kDone;
        return state();
      }
      // Trailer fields are checked for shape and then dropped. The next pass, or the return after
      // the loop, reports kBad.
      if (line.find(':') == std::string::npos || line[0] == ' ' || line[0] == '\t') step_ = Step::kBad;
      continue;
    }
    // The size line: hexadecimal digits, then optional extensions after ";" (ignored).
    std::string_view size = line;
    size_t semi = size.find(';');
    if (semi != std::string_view::npos) size = size.substr(0, semi);
    while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
    // Sixteen hexadecimal digits fill 64 bits exactly, so the sum below cannot overflow. Leading
    // zeros count here too.
    if (size.empty() || size.size() > 16) {
      step_ = Step::kBad;
      return state();
    }
    uint64_t n = 0;
    for (char h : size) {
      int v = HexValue(h);
      if (v < 0) {
        step_ = Step::kBad;
        return state();
      }
      n = n * 16 + static_cast<uint64_t>(v);
    }
    if (n == 0) {
      step_ = Step::kTrailer;
      continue;
    }
    // Compared by subtraction because body_.size() + n could wrap for a size such as
    // ffffffffffffffff. The body stays within limit_, so the difference does not wrap, and an
    // oversized chunk is refused before its data is stored.
    if (n > limit_ - body_.size()) {
      step_ = Step::kTooLarge;
      return state();
    }
    left_ = n;
    step_ = Step::kData;
  }
  return state();
}

}  // namespace tavmin::sim::deskshell
