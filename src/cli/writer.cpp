#include "cli/writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tavmin::cli {

base::Error FdWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return base::Errno(errno, "poll");
      continue;
    }
    // write(2) of a non-empty buffer that returns 0 makes no progress; count it as a failure
    // rather than spinning.
    return base::Errno(n < 0 ? errno : EIO, "write");
  }
  return {};
}

base::Error FailingWriter::Write(std::string_view) { return base::Errno(EPIPE, "write"); }

}  // namespace tavmin::cli
