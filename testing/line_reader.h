#pragma once
// LineReader: lines read from a descriptor as they come, for tests that talk to another process or
// over a socket. Bytes after a line stay buffered for the next call.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tavmin::testing {

class LineReader {
 public:
  // The next line of fd without its line feed, or "" once timeout passed or the other end closed.
  std::string Next(int fd, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return "";
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[512];
      const ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  std::string buf_;
};

}  // namespace tavmin::testing
