#pragma once
// The request head of the test controller's HTTP/1.1 server: request line and header fields, kept
// in arrival order. Strict on purpose: whatever a client sends that a careful server would refuse
// is refused here too, so a test sees it as a malformed request instead of a guess.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tavmin::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kMaxRequestHead = 64 * 1024;
inline constexpr size_t kMaxRequestBody = 2 * 1024 * 1024;

struct RequestHead {
  std::string method;
  std::string path;   // the target up to "?"
  std::string query;  // after "?", without it
  Headers headers;
  size_t content_length = 0;
  bool keep_alive = true;
};

// head: everything up to and including the blank line that ends the head.
base::Result<RequestHead> ParseRequestHead(std::string_view head);

// The value of the first header named name (case-insensitive), if any.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace tavmin::testing
