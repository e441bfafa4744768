#pragma once
// The request side of the page server's HTTP/1.1: the head (request line and header fields, kept in
// arrival order) and the chunked transfer coding. Strict: whatever a careful server would refuse is
// refused, so a confused or hostile client gets a plain 400 rather than a guess.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tavmin::sim::deskshell {

// A head, request line to blank line included, is at most this long.
inline constexpr size_t kMaxHead = 16 * 1024;
// Bodies are read up to one byte past the routes' largest limit, so that the routes' own limits
// decide; a longer body is refused before it reaches them.
inline constexpr size_t kMaxBody = 1024 * 1024 + 1;

struct RequestHead {
  std::string method;
  std::string target_path;  // the target up to "?", still percent-encoded
  std::string query;        // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool keep_alive = true;
};

// head: everything up to and including the blank line that ends it.
base::Result<RequestHead> ParseRequestHead(std::string_view head);

// The percent-decoded path; an error for a broken escape or a decoded NUL.
base::Result<std::string> DecodePath(std::string_view target_path);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Decodes a chunked body fed in pieces of any size. The body grows to at most limit bytes.
class ChunkedReader {
 public:
  enum class State { kMore, kDone, kBad, kTooLarge };

  explicit ChunkedReader(size_t limit = kMaxBody) : limit_(limit) {}

  // Consumes from in what belongs to the body (used tells how much: bytes after the body's end are
  // the next request's) and reports where the body stands. Once kDone, kBad or kTooLarge, further
  // calls consume nothing.
  State Feed(std::string_view in, size_t& used);
  const std::string& Body() const { return body_; }
  std::string TakeBody() { return std::move(body_); }

 private:
  enum class Step { kSize, kData, kDataEnd, kTrailer, kDone, kBad, kTooLarge };
  State state() const;
  // A size or trailer line longer than this is refused.
  static constexpr size_t kMaxLine = 4096;
  static constexpr size_t kMaxTrailer = 16 * 1024;

  const size_t limit_;
  Step step_ = Step::kSize;
  std::string line_;
  uint64_t left_ = 0;
  size_t trailer_ = 0;
  std::string body_;
};

}  // namespace tavmin::sim::deskshell
