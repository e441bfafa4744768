#pragma once
// The helper's half of the native frame, on its standard input and output: a 4-byte big-endian
// body length from 1 to 262,144, then the body. Every read and write has a deadline on the
// continuous clock, which counts time asleep, so a machine that slept in between is not taken
// for a slow peer, and a peer that stalls cannot hold a privileged role open.
//
// A Pipe belongs to one task; a role that writes frames from several tasks holds its own lock
// around each WriteFrame so that frames never interleave.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "macos/helper/entry.h"

namespace tavmin::macos::helper {

// Failure codes of the frames, records and fence writes, reported to the daemon as they are.
inline const base::Error ErrInvalidInvocation = Native("invalid_invocation");
inline const base::Error ErrExecutionUnavailable = Native("native_execution_unavailable");
inline const base::Error ErrAccessUnavailable = Native("native_access_unavailable");

inline constexpr size_t kMaxFrameBody = 262144;

// The frame deadlines. Tests shorten them; the system uses the defaults.
struct FrameTiming {
  std::chrono::milliseconds header{15000};  // for the 4 header bytes
  std::chrono::milliseconds body{5000};     // for the body once the header is in, and for a whole reply
  std::chrono::milliseconds poll{15000};    // the longest single wait for the descriptor
};

// The frame layout both halves share. The body length of a 4-byte header, or 0 when it is outside
// 1 to 262,144 (the frame is then refused before any of its body is read).
size_t frameBodyLength(const char* header);
// The frame of body: its header, then body. body must be 1 to 262,144 bytes.
std::string encodeFrame(std::string_view body);

// Milliseconds of the continuous clock (CLOCK_BOOTTIME).
int64_t continuousMS();

class Pipe {
 public:
  // The next frame's body. invalid_invocation for a length of 0 or over 262,144 (no body is read);
  // native_execution_unavailable for a missed deadline, the end of the pipe or a read error.
  base::Result<std::string> ReadFrame();
  // invalid_invocation for a body of 0 or over 262,144 bytes (nothing is written);
  // native_execution_unavailable for a missed deadline or a write error.
  base::Error WriteFrame(std::string_view body);

  // Exactly count bytes from the input by deadline (a continuousMS() reading).
  base::Result<std::string> read(size_t count, int64_t deadline);

  int input() const { return input_; }
  int output() const { return output_; }
  uid_t owner() const { return owner_; }

 private:
  friend base::Result<Pipe> NewPipe(int input, int output, uid_t owner, FrameTiming timing);
  Pipe(int input, int output, uid_t owner, FrameTiming timing)
      : input_(input), output_(output), owner_(owner), timing_(timing) {}

  int input_;
  int output_;
  uid_t owner_;
  FrameTiming timing_;
};

// The frame pipe over two descriptors, each of which must be an anonymous pipe owned by owner;
// a named FIFO, a file or a socket is refused with invalid_invocation. Both are switched to
// non-blocking mode. The descriptors stay the caller's.
base::Result<Pipe> NewPipe(int input, int output, uid_t owner, FrameTiming timing = {});

enum class WaitFor { kReadable, kWritable };

// Waits until fd is ready for the event or deadline passes (native_execution_unavailable), as
// does a poll that reports only other conditions, such as a peer gone with nothing to read.
base::Error wait(int fd, WaitFor event, int64_t deadline, std::chrono::milliseconds poll_slice);

}  // namespace tavmin::macos::helper
