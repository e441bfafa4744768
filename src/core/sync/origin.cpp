#include "core/sync/origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tavmin::core {
namespace {

bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// A host name or IPv4 literal of RFC 3986's unreserved characters; percent-encoding and the
// sub-delimiters, which no reachable host needs, are refused.
bool HostChar(char c) { return Alpha(c) || Digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

}  // namespace

std::optional<Origin> ReadOrigin(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxOriginBytes || !Alpha(raw.front())) return std::nullopt;
  size_t colon = 0;
  while (colon < raw.size() && raw[colon] != ':') {
    const char c = raw[colon];
    if (!Alpha(c) && !Digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    ++colon;
  }
  if (colon == raw.size()) return std::nullopt;
  Origin url;
  for (size_t i = 0; i < colon; ++i) {
    url.scheme += static_cast<char>(raw[i] >= 'A' && raw[i] <= 'Z' ? raw[i] - 'A' + 'a' : raw[i]);
  }
  std::string_view rest = raw.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // opaque, or no authority
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!tail.empty() && tail != "/") return std::nullopt;

  std::string_view port;
  bool has_port = false;
  if (authority.starts_with("[")) {
    // An IPv6 literal holds colons itself, so the port can only be looked for after the bracket.
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string literal(authority.substr(1, close - 1));
    in6_addr addr{};
    // The parsed address is only a check; the literal is stored as spelled, so 0:0::1 isn't
    // shortened to ::1.
    if (::inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return std::nullopt;
    url.hostname = literal;
    url.ipv6 = true;
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return std::nullopt;
      has_port = true;
      port = authority.substr(1);
    }
  } else {
    const size_t sep = authority.find(':');
    const std::string_view host = authority.substr(0, sep);
    for (char c : host) {
      if (!HostChar(c)) return std::nullopt;  // '@' of user information among them
    }
    url.hostname = std::string(host);
    if (sep != std::string_view::npos) {
      has_port = true;
      port = authority.substr(sep + 1);
    }
  }
  if (url.hostname.empty()) return std::nullopt;
  if (has_port) {
    // Five digits at most keep value at 99999 or below, so the sum can't overflow before the range
    // check. A colon with nothing after it is refused.
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (!Digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    url.port = std::string(port);
  }
  return url;
}

std::string Origin::Host() const {
  std::string out = ipv6 ? "[" + hostname + "]" : hostname;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string Origin::String() const { return scheme + "://" + Host(); }

}  // namespace tavmin::core
