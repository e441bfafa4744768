#pragma once
// The desktop log: JSON lines of the session agent and the two windows, to standard error and to
// one size-limited file per role in "$HOME/Library/Logs/Tavmin" ("tavmin-<role>.log", its previous
// generation ".1" and its lock file ".lock" beside it; the command-line tool's logs command reads
// exactly these). Every line carries "service" = "tavmin.desktop" and "role" after "timestamp",
// "level" and "message", and passes the redactor first.
//
// Locks: File's mu is a leaf, taken inside the handler's write lock. Across processes the first
// process of a role holds the lock file and is the only writer of that role's files.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "logfmt/logfmt.h"

namespace tavmin::desktop::applog {

// A variable of the environment by name ("" when unset); the process environment in production.
using EnvLookup = std::function<std::string(std::string_view)>;

inline const base::Error ErrLocked = base::New("log file in use by another process");
// A write after Close.
inline const base::Error ErrClosed = base::New("file already closed");

inline constexpr std::string_view kSession = "session";  // the session agent
inline constexpr std::string_view kWindow = "window";    // the session window, setup shown in it too
inline constexpr std::string_view kSetup = "setup";      // the first-run window

// The largest part of one record written, and the size of one generation.
inline constexpr int64_t kLimit = 1'048'576;

// "$HOME/Library/Logs/Tavmin"; an empty HOME fails with "HOME is not set".
base::Result<std::string> Dir(const EnvLookup& lookup);

struct Written {
  size_t count = 0;
  base::Error err;
};

// The file side of the log, and what the entry point closes once after its last record.
class Output {
 public:
  virtual ~Output() = default;
  virtual Written Write(std::string_view p) = 0;
  virtual base::Error Close() = 0;
};

// A size-limited log file with one previous generation. A record longer than limit is cut to its
// first limit bytes; a record that would take the file past threshold rotates it first, so a
// record is never split between generations and each is at most limit long.
class File final : public Output {
 public:
  File(std::string path, int64_t limit, base::UniqueFd file, int64_t size, base::UniqueFd lock);
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The full length of p on success; the bytes written and the failure otherwise. After a failed
  // rotation nothing is written and the file stays closed: ErrClosed from then on.
  Written Write(std::string_view p) override;
  // Closes the file and lets go of the lock; again, nothing.
  base::Error Close() override;

 private:
  base::Error rotate(const std::lock_guard<std::mutex>& held);

  std::mutex mu_;
  const std::string path_;
  const int64_t limit_;
  int64_t threshold_;
  base::UniqueFd file_;
  int64_t size_;
  base::UniqueFd lock_;
};

// Creates the directory of path (0700), takes the lock file path + ".lock" (0600, exclusive and
// non-blocking: ErrLocked while another process holds it) and opens path for appending (0600). No
// symbolic link is followed as the last element of either file.
base::Result<std::shared_ptr<File>> Open(const std::string& path, int64_t limit);

struct Log {
  logfmt::Logger logger;
  std::shared_ptr<Output> closer;
};

// The log of role: lines to standard_error and then to the role's file, at the level that
// "TAVMIN_LOG_LEVEL" names (info unless "debug", "warn" or "error" in any case). Never fails:
// without a usable file it logs to standard error only, says why in its first record, and the
// closer does nothing.
Log New(const EnvLookup& lookup, logfmt::LineWriter standard_error, std::string_view role,
        base::Clock& clock = base::SystemClock());

// The process's standard error (descriptor 2) as a line writer.
logfmt::LineWriter StandardError();

// The logger every desktop component logs through: standard error only until the entry point
// sets the role's log.
logfmt::Logger Default();
void SetDefault(logfmt::Logger logger);

// What the entry point of a window mode calls before the mode runs: the role's log over the
// process environment and standard error, made the default. The entry closes the result once,
// after its last record.
std::shared_ptr<Output> Start(std::string_view role);

}  // namespace tavmin::desktop::applog
