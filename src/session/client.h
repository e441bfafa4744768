#pragma once
// The session agent's side of the session channel. The agent of each graphical login keeps one
// connection to the daemon's "agent.sock": it reads the status the daemon pushes every second (and
// the ending notices), checking every line strictly, and writes back requests for more time and
// acknowledgements of a warning on screen. Any fault of a connection is silent here: the
// connection ends and a new one is dialled 5 s later. The agent never tells the daemon it is ready
// to log out.
//
// Run and its reader occupy one task, which alone closes a connection. Writes come from other
// tasks and hold mu_ for the whole write; every read and write polls the socket together with the
// serving context, so the end of Run's context, or of the connection, releases both at once.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "session/session.h"
#include "wire/session.h"

namespace tavmin::session {

// "session disconnected": a write while no connection is open, or one whose connection ended
// before the line was taken.
const base::Error& ErrDisconnected();

inline constexpr nanoseconds kReconnectPause = std::chrono::seconds(5);
// Renewed by each status line; ending lines alone do not keep a connection.
inline constexpr nanoseconds kReadDeadline = std::chrono::seconds(5);
inline constexpr size_t kInitialReadBuffer = 4096;
// kWriteDeadline and kMaxLine are the daemon's own (session.h).

// The session socket of the platform root, fixed at the first call.
const std::string& SocketPath();

// Opens a stream connection to the daemon, or says why not.
using Dialer = std::function<base::Result<base::UniqueFd>(const base::Context& ctx)>;

// Connects to the Unix stream socket at path; the connect stops when ctx ends and has no time
// limit of its own.
Dialer UnixDialer(std::string path);

class Client {
 public:
  explicit Client(Dialer dial, base::Clock& clock = base::SystemClock());
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Set before Run starts. The callbacks run on Run's task, so a slow one delays the next read.
  Dialer Dial;
  std::function<void(const wire::SessionStatusMessage&)> Status;
  std::function<void(const wire::SessionEndingMessage&)> Ending;
  // true on every accepted status line; false once a connection that delivered one has ended.
  std::function<void(bool)> Connection;

  // Dials, serves and redials after kReconnectPause until ctx ends, then returns ctx's error.
  // Called once.
  base::Error Run(const base::Context& ctx);

  // Sends message as built by the caller.
  base::Error RequestTime(const base::Context& ctx, const wire::SessionRequestTimeMessage& message);
  // Tells the daemon that the warning of period is on screen.
  base::Error WarningShown(const base::Context& ctx, std::string_view period);

 private:
  struct connection {
    int fd;
    base::Context serving;  // ends when serving the connection ends
  };

  base::Error serve(const base::Context& ctx);
  base::Error read(const base::Context& serving, int fd, int& statuses);
  base::Error write(const base::Context& ctx, std::string line);

  base::Clock& clock_;
  std::mutex mu_;  // guards conn_ and keeps one write at a time
  std::optional<connection> conn_;
};

}  // namespace tavmin::session
