#pragma once
// The parts of the session channel below Serve, open to its tests, fuzz target and benchmarks.

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "session/session.h"

namespace tavmin::session::detail {

// Splits the agent's byte stream into lines. A line ends at LF and loses one CR before it; the
// pending bytes of a line never exceed kMaxLine before the line is refused, so the buffer stays
// within kMaxLine plus one appended chunk.
class LineBuffer {
 public:
  void Append(std::string_view bytes);
  // The next complete line, none while the line is still open, or ErrLineTooLong. A line stays
  // valid until the next call of Append.
  base::Result<std::optional<std::string_view>> Next();
  // At the end of the stream: the unterminated last line, if any bytes of one are left.
  std::optional<std::string_view> Last();

 private:
  std::string buf_;
  size_t begin_ = 0;    // start of the first unread line
  size_t scanned_ = 0;  // bytes from begin_ already known to hold no LF
};

// Handles one line that the bucket admitted: the type, the contract, the authority's call.
base::Error Dispatch(const base::Context& ctx, std::string_view line, Authority& authority);

// The inbound side of one connection: lines, the bucket asked before each, then Dispatch. The
// first failure ends it.
class Inbound {
 public:
  Inbound(Authority& authority, base::Clock& clock, nanoseconds start)
      : authority_(authority), clock_(clock), limit_(start) {}
  base::Error Feed(const base::Context& ctx, std::string_view bytes);
  // The stream ended: a last line without LF still counts.
  base::Error Finish(const base::Context& ctx);

 private:
  base::Error handle(const base::Context& ctx, std::string_view line);

  Authority& authority_;
  base::Clock& clock_;
  messageLimit limit_;
  LineBuffer lines_;
};

// Reads the connection until it or ctx ends, handing the bytes to an Inbound.
base::Error Read(const base::Context& ctx, int conn, Authority& authority, base::Clock& clock, nanoseconds start);

// One push: the status line under a write deadline of kWriteDeadline, the delivered operation
// with given, then the ending line under the same deadline.
base::Error Push(const base::Context& given, const base::Context& serving, int conn, const StatusSource& update,
                 base::Clock& clock);

// One push as it goes out: asked of the source, then written part by part.
struct Outgoing {
  std::string status;  // the status line with its LF
  core::DeliveredFunc delivered;
  std::optional<wire::SessionEndingMessage> ending;
  std::string ending_line;  // encoded once the status line and the delivery are done
  bool status_done = false;
  size_t sent = 0;  // of the line being written
  nanoseconds deadline{0};
};

// "session write would wait": a push that may not wait found the socket full.
const base::Error& ErrWouldWait();

// Asks the source and encodes the status line; the write deadline starts now.
base::Result<Outgoing> Prepare(const base::Context& serving, const StatusSource& update, base::Clock& clock);
// Writes what is left of out; with wait false it stops with ErrWouldWait where the socket is full,
// and out keeps its place for another call.
base::Error Send(const base::Context& given, const base::Context& serving, int conn, base::Clock& clock, Outgoing& out,
                 bool wait);

}  // namespace tavmin::session::detail
