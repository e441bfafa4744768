/*
 * Moves one length-prefixed frame at a time over a byte stream. The reading side takes the four
 * header bytes, turns them into a length, then fills a body of exactly that size; the writing side
 * encodes header and body together and pushes them out until nothing is left. PipeFrameReader
 * supplies bytes from a descriptor, waiting in poll so that the context or a deadline can end the
 * wait.
 */
#include "macos/frame.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/context.h"
#include "macos/helper/frame.h"

namespace tavmin::macos {

int64_t BootNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

base::Result<size_t> PipeFrameReader::Read(std::span<char> buf) {
  const bool timed = deadline_ != std::numeric_limits<int64_t>::max();
  for (;;) {
    if (base::Error err = ctx_.Err()) return err;
    int timeout_ms = -1;
    if (timed) {
      const int64_t left = deadline_ - BootNs();
      if (left <= 0) return late_;
      // Adding one keeps a remainder under a millisecond from becoming a zero timeout: 400,000 ns
      // left gives 1 ms. The cap brings the loop back to the boot clock after at most 15,000 ms of
      // waiting.
      timeout_ms = static_cast<int>(std::min<int64_t>(left / 1'000'000 + 1, 15000));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {ctx_.WaitFd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno, "poll");
    if (n == 0) continue;
    if (fds[1].revents != 0) continue;  // the context check above answers
    const ssize_t got = ::read(fd_, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return base::Errno(errno, "read");
    return static_cast<size_t>(got);
  }
}

namespace {

base::Error readFull(FrameReader& reader, char* p, size_t n) {
  while (n > 0) {
    base::Result<size_t> got = reader.Read(std::span<char>(p, n));
    if (!got.ok()) return got.error();
    // Zero is the end of the stream; a count above n would carry p past the buffer and wrap n.
    if (*got == 0 || *got > n) return ErrShortFrame;
    p += *got;
    n -= *got;
  }
  return {};
}

}  // namespace

base::Result<std::string> readNativeFrame(FrameReader& reader) {
  char header[4];
  if (base::Error err = readFull(reader, header, sizeof header)) return err;
  const size_t length = helper::frameBodyLength(header);
  if (length == 0) return ErrBrokerProtocol;
  std::string body(length, '\0');
  if (base::Error err = readFull(reader, body.data(), body.size())) return err;
  return body;
}

base::Error writeNativeFrame(FrameWriter& writer, std::string_view body) {
  if (body.empty() || body.size() > kMaxFrameBody) return ErrBrokerProtocol;
  const std::string frame = helper::encodeFrame(body);
  std::span<const char> rest(frame);
  while (!rest.empty()) {
    base::Result<size_t> put = writer.Write(rest);
    if (!put.ok()) return put.error();
    if (*put == 0 || *put > rest.size()) return ErrShortWrite;
    rest = rest.subspan(*put);
  }
  return {};
}

}  // namespace tavmin::macos
