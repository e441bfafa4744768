/*
 * Moves length-prefixed frames over a pair of pipes without ever blocking past a deadline. NewPipe
 * vets both descriptors and makes them non-blocking. ReadFrame and WriteFrame then loop over
 * partial transfers and fall back to wait only on EAGAIN. Deadlines are absolute continuousMS()
 * readings, so retries and signals never extend them.
 */
#include "macos/helper/frame.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "macos/helper/native.h"

namespace tavmin::macos::helper {

namespace {

// An anonymous pipe: a FIFO on the kernel's pipe file system, which no path names. (On Linux it
// reports one link, so the link count cannot tell it from a named FIFO; its file system can.)
bool privatePipe(int fd, uid_t owner) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != owner) return false;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != PIPEFS_MAGIC) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  // Without O_NONBLOCK a read or write could block inside the call, where no deadline is looked
  // at.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

int64_t continuousMS() { return static_cast<int64_t>(tavmin_continuous_ms()); }

base::Result<Pipe> NewPipe(int input, int output, uid_t owner, FrameTiming timing) {
  if (!privatePipe(input, owner) || !privatePipe(output, owner)) return ErrInvalidInvocation;
  return Pipe(input, output, owner, timing);
}

base::Error wait(int fd, WaitFor event, int64_t deadline, std::chrono::milliseconds poll_slice) {
  const short want = event == WaitFor::kReadable ? POLLIN : POLLOUT;
  for (;;) {
    const int64_t now = continuousMS();
    if (now >= deadline) return ErrExecutionUnavailable;
    struct pollfd p = {fd, want, 0};
    // The remaining time is worked out afresh after each interrupted poll. With 700 ms left and a
    // slice of 200, the poll lasts at most 200 ms.
    const int64_t slice = std::min<int64_t>(deadline - now, poll_slice.count());
    const int n = ::poll(&p, 1, static_cast<int>(slice));
    if (n < 0 && errno == EINTR) continue;
    // A slice that runs out (n is 0) fails the wait even if the deadline is still ahead.
    if (n <= 0 || (p.revents & want) == 0) return ErrExecutionUnavailable;
    return {};
  }
}

base::Result<std::string> Pipe::read(size_t count, int64_t deadline) {
  std::string out(count, '\0');
  size_t got = 0;
  // The descriptor is non-blocking: a read that finds the bytes there needs no poll first, and
  // one that finds none waits for them. Nothing is read once the deadline has passed.
  while (got < count) {
    if (continuousMS() >= deadline) return ErrExecutionUnavailable;
    const ssize_t n = ::read(input_, out.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (base::Error err = wait(input_, WaitFor::kReadable, deadline, timing_.poll)) return err;
      continue;
    }
    // Zero is the end of the pipe; the bytes gathered so far are dropped with the error.
    if (n <= 0) return ErrExecutionUnavailable;
    got += static_cast<size_t>(n);
  }
  return out;
}

size_t frameBodyLength(const char* header) {
  const auto* h = reinterpret_cast<const unsigned char*>(header);
  // For example, 00 04 00 00 gives 262144 and is accepted, while 00 04 00 01 gives 262145 and
  // returns 0.
  const uint32_t length = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
  return length <= kMaxFrameBody ? length : 0;
}

std::string encodeFrame(std::string_view body) {
  const auto length = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.append(body);
  return frame;
}

base::Result<std::string> Pipe::ReadFrame() {
  const int64_t header_deadline = continuousMS() + timing_.header.count();
  base::Result<std::string> header = read(4, header_deadline);
  if (!header.ok()) return header.error();
  const size_t length = frameBodyLength(header->data());
  if (length == 0) return ErrInvalidInvocation;
  // With the default timing, a header in after 2 s gives the body until 7 s; one in after 12 s
  // gives it until 15 s, not 17.
  const int64_t body_deadline = std::min(continuousMS() + timing_.body.count(), header_deadline);
  return read(length, body_deadline);
}

base::Error Pipe::WriteFrame(std::string_view body) {
  if (body.empty() || body.size() > kMaxFrameBody) return ErrInvalidInvocation;
  const std::string frame = encodeFrame(body);
  // One deadline covers header and body together. After a failure part of the frame may already be
  // in the pipe, so the stream no longer stands at a frame boundary.
  const int64_t deadline = continuousMS() + timing_.body.count();
  size_t put = 0;
  while (put < frame.size()) {
    if (continuousMS() >= deadline) return ErrExecutionUnavailable;
    // With the reader gone this raises SIGPIPE, so the process must ignore that signal to get the
    // error return instead.
    const ssize_t n = ::write(output_, frame.data() + put, frame.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (base::Error err = wait(output_, WaitFor::kWritable, deadline, timing_.poll)) return err;
      continue;
    }
    if (n <= 0) return ErrExecutionUnavailable;
    put += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tavmin::macos::helper
