#pragma once
// The daemon's half of the native frame: a 4-byte big-endian body length from 1 to 262,144, then
// the body. The helper's half, with its deadlines, is macos/helper/frame.h.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace tavmin::base {
class Context;
}  // namespace tavmin::base
#include "macos/helper/frame.h"

namespace tavmin::macos {

inline constexpr size_t kMaxFrameBody = helper::kMaxFrameBody;

// A frame length outside 1 to 262,144. A plain error: callers treat it as a broken peer.
inline const base::Error ErrBrokerProtocol = base::New("macos_broker_protocol");
// The stream ended inside a frame, or a write took less than it was given.
inline const base::Error ErrShortFrame = base::New("unexpected end of native frame");
inline const base::Error ErrShortWrite = base::New("short write");

// What the frame codec reads from: Read returns how many bytes it placed in buf (at least one),
// 0 at the end of the stream, or the stream's error. Deadlines are the stream's business.
class FrameReader {
 public:
  virtual ~FrameReader() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// The boot clock in nanoseconds: it goes on through sleep and is never set, so a deadline on it
// holds whatever happens to the wall clock.
int64_t BootNs();

// Reads a child's pipe for the frame codec until ctx ends (its error) or, given a deadline on
// BootNs, until the deadline passes (`late`).
class PipeFrameReader final : public FrameReader {
 public:
  PipeFrameReader(int fd, const base::Context& ctx, int64_t deadline_ns = std::numeric_limits<int64_t>::max(),
                  base::Error late = {})
      : fd_(fd), ctx_(ctx), deadline_(deadline_ns), late_(std::move(late)) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
  const base::Context& ctx_;
  int64_t deadline_;
  base::Error late_;
};

// What the frame codec writes to: Write returns how many bytes of buf it took, or its error.
class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  virtual base::Result<size_t> Write(std::span<const char> buf) = 0;
};

// One frame's body. A bad length is refused before any of the body is read, so the body's size
// is never chosen by the peer beyond the bound.
base::Result<std::string> readNativeFrame(FrameReader& reader);

// Header and body as one buffer, partial writes repeated. Nothing is written for a body outside
// the bounds.
base::Error writeNativeFrame(FrameWriter& writer, std::string_view body);

}  // namespace tavmin::macos
