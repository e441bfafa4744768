#pragma once
// The one way this system starts a child process. A child gets an absolute executable path, exactly
// the environment it is given, exactly the descriptors 0 to 4 of its map (nothing else of ours
// survives exec), default signal dispositions, an empty signal mask and a session of its own, and
// optionally another uid and gid without supplementary groups. Between clone and exec the child
// makes only raw system calls.
//
// Waiting pumps the captured pipes, bounds what they collect and applies the deadline action when
// the context ends. Once the child has exited its pipes get a short grace to reach end-of-file; a
// grandchild that keeps a pipe open past it is abandoned with the pipe, never waited for.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tavmin::sim {

// What a child's captured output may hold, per stream.
inline constexpr size_t kOutputLimit = 16384;

// Captured output would pass its limit; the text is what callers report.
inline const base::Error ErrOutputLimit = base::New("native_output_limit");

// "PATH=/usr/bin:/bin:/usr/sbin:/sbin" and "LANG=C".
std::vector<std::string> DefaultEnvironment();

enum class DeadlineAction {
  kKill,       // SIGKILL to the child, then wait for its exit
  kTerminate,  // SIGTERM to the child, then wait for its exit however long it takes
  kKillGroup,  // SIGKILL to the child's process group (the session it leads)
  kNever,      // the child runs to its end; the context is not watched
};

// What a child's descriptor is connected to.
struct Descriptor {
  enum class Kind { kClosed, kNull, kPipe, kParent };
  Kind kind = Kind::kClosed;
  int fd = -1;  // kParent: the parent's descriptor, duplicated into the child

  static Descriptor Closed() { return {}; }
  static Descriptor Null() { return {Kind::kNull, -1}; }
  // Descriptor 0 reads the command's input; any other is captured.
  static Descriptor Pipe() { return {Kind::kPipe, -1}; }
  static Descriptor Parent(int fd) { return {Kind::kParent, fd}; }
};

struct Command {
  std::string path;                // absolute
  std::vector<std::string> args;   // after argv[0]
  std::string argv0;               // empty: path
  std::vector<std::string> env = DefaultEnvironment();
  // Descriptors 0 to 4: by default no input, captured standard output, discarded standard error.
  std::array<Descriptor, 5> fds{Descriptor::Null(), Descriptor::Pipe(), Descriptor::Null(), Descriptor::Closed(),
                                Descriptor::Closed()};
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  DeadlineAction on_deadline = DeadlineAction::kKill;
  // How long pipes may stay open after the child exited.
  std::chrono::milliseconds pipe_grace{1000};
  size_t output_limit = kOutputLimit;
  // Written to descriptor 0 when it is a pipe, which is then closed.
  std::string input;
};

struct ExitStatus {
  bool signaled = false;
  int value = 0;  // the exit code, or the signal that ended the child

  bool Success() const { return !signaled && value == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct Outcome {
  ExitStatus status;
  std::string out;  // descriptor 1 when captured
  std::string err;  // descriptor 2 when captured
};

class Subprocess {
 public:
  // Starts the child. A path that is not absolute, or one that cannot be executed, is an error and
  // no child remains.
  static base::Result<Subprocess> Start(const Command& command);

  Subprocess(Subprocess&&) noexcept;
  Subprocess& operator=(Subprocess&&) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // A child that was not waited for is killed and reaped here, so none outlives its owner unseen.
  ~Subprocess();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }

  // The parent's end of a piped descriptor (0, 1 or 2), in blocking mode, for a caller that reads or
  // writes it itself; Wait then leaves that stream alone.
  base::UniqueFd TakePipe(int child_fd);

  base::Error Signal(int sig) const;
  // The signal to the child's process group, which holds its descendants unless they left it.
  base::Error SignalGroup(int sig) const;

  // Feeds the input, collects the captured output and waits for the exit. When ctx ends first the
  // deadline action is taken, the child is waited for (kTerminate waits as long as it takes), and
  // the answer is ctx's error. Collected output past its limit is ErrOutputLimit.
  base::Result<Outcome> Wait(const base::Context& ctx);

  // Gives the child up without ending it: it runs on, this value neither signals nor waits for it
  // any more, and its exit goes to whoever reaps it (the process that inherits it once this one
  // ends). For a child meant to outlive the task that watched it.
  void Release();

  // How the child ended, once Wait has seen it end (also when Wait answered an error).
  const std::optional<ExitStatus>& exit_status() const { return status_; }

 private:
  Subprocess() = default;
  void Reap();

  pid_t pid_ = -1;
  base::UniqueFd pidfd_;
  std::array<base::UniqueFd, 3> pipes_;
  std::string input_;
  DeadlineAction on_deadline_ = DeadlineAction::kKill;
  std::chrono::milliseconds pipe_grace_{1000};
  size_t output_limit_ = kOutputLimit;
  bool reaped_ = true;
  std::optional<ExitStatus> status_;
};

// Start and Wait.
base::Result<Outcome> Run(const base::Context& ctx, const Command& command);

// A write to a pipe whose reader is gone fails with EPIPE instead of ending this process: SIGPIPE
// is blocked for the write and a SIGPIPE it raised is taken back.
ssize_t WriteQuietly(int fd, const char* data, size_t size);

}  // namespace tavmin::sim
