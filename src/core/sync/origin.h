#pragma once
// The strict reader of an origin, shared by the controller transport and pairing: a scheme, a
// host and an optional port, nothing a URL may carry besides. A host is a name or IPv4 literal of
// unreserved characters, or an IPv6 literal in brackets; percent-encoding and the sub-delimiters,
// which no reachable host needs, are refused, so what passes is what a connection will dial.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavmin::core {

inline constexpr size_t kMaxOriginBytes = 2048;

// An origin as read: a lower-case scheme, a host and an optional port, no path.
struct Origin {
  std::string scheme;
  std::string hostname;  // an IPv6 literal without its brackets
  std::string port;      // digits of a value up to 65535, or empty
  bool ipv6 = false;

  // host[:port], an IPv6 literal in brackets.
  std::string Host() const;
  // scheme "://" Host().
  std::string String() const;
};

// scheme "://" authority, then at most "/"; nothing when raw is anything else (user information,
// a longer path, a query, a fragment, an opaque part, an empty port, more than kMaxOriginBytes).
std::optional<Origin> ReadOrigin(std::string_view raw);

}  // namespace tavmin::core
