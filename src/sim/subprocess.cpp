/*
 * Starts a child process with a chosen set of descriptors and ids, feeds its input, gathers its
 * output and collects its exit status. Start prepares everything in the parent and clones into
 * ChildMain, which reports a failure before exec through shared memory. Wait then polls the
 * child's pidfd, the context and the pipes until the child is reaped and the pipes are closed or
 * the grace period ends. The flag reaped_ ties the methods together: while it is false, destroying
 * or overwriting the object kills the child and waits for it.
 */
#include "sim/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tavmin::sim {
namespace {

using base::Errno;
using base::Error;
using base::UniqueFd;

#ifndef P_PIDFD
// The kernel's id type for waitid on a pidfd, for C libraries whose headers lack it.
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

// Everything the child needs, prepared by the parent: between clone and exec the child shares the
// parent's memory and may not allocate, lock or touch anything the parent's threads might hold.
struct ChildArgs {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // The parent's descriptor that becomes 0 to 4 in the child; -1 leaves that number closed. With
  // src[1] = 7, the child's standard output is the parent's 7.
  int src[5] = {-1, -1, -1, -1, -1};
  bool drop_groups = false;
  bool set_gid = false;
  gid_t gid = 0;
  bool set_uid = false;
  uid_t uid = 0;
  // Written by a child that fails before exec; read by the parent once clone returns.
  int err = 0;
  // Points to a string literal, so it stays valid after the child is gone.
  const char* step = nullptr;
};

// Runs on its own small stack in the parent's address space until exec. Only raw system calls: no
// libc state, no sanitizer bookkeeping.
__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* arg) {
  ChildArgs* a = static_cast<ChildArgs*>(arg);
  // A signal arriving before exec must not run one of the parent's handlers on this stack. The
  // kernel's sigaction record for SIG_DFL with no flags and an empty mask is all zero bytes.
  for (int sig = 1; sig < 65; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    unsigned long kact[4] = {0, 0, 0, 0};
    // The size is that of the kernel's mask, not of libc's larger sigset_t. Without CLONE_SIGHAND
    // the child has its own handler table, so the parent's handlers stay in place.
    syscall(SYS_rt_sigaction, sig, kact, nullptr, sizeof(unsigned long));
  }
  // Declared before the first goto, because C++ forbids a jump past an initialised variable into
  // its scope.
  int tmp[5] = {-1, -1, -1, -1, -1};
  // The child becomes leader of a new session and group whose id is its pid, which is what
  // SignalGroup relies on.
  if (syscall(SYS_setsid) < 0) {
    a->step = "setsid";
    goto fail;
  }
  // Groups go first, then gid, then uid: once setuid has given up root, the other two would be
  // refused.
  if (a->drop_groups && syscall(SYS_setgroups, 0, nullptr) < 0) {
    a->step = "setgroups";
    goto fail;
  }
  if (a->set_gid && syscall(SYS_setgid, a->gid) < 0) {
    a->step = "setgid";
    goto fail;
  }
  if (a->set_uid && syscall(SYS_setuid, a->uid) < 0) {
    a->step = "setuid";
    goto fail;
  }
  // Move every source above the map first, so that a source that is itself 0 to 4 is not
  // overwritten before it is placed.
  for (int i = 0; i < 5; ++i) {
    if (a->src[i] < 0) continue;
    // Takes the lowest free number from 5 up. With src {1, 0}, the copies might be 5 and 6;
    // placing 1 onto 0 directly would lose the old 0 before it reached 1.
    tmp[i] = static_cast<int>(syscall(SYS_fcntl, a->src[i], F_DUPFD_CLOEXEC, 5));
    if (tmp[i] < 0) {
      a->step = "dup";
      goto fail;
    }
  }
  for (int i = 0; i < 5; ++i) {
    if (tmp[i] < 0) {
      syscall(SYS_close, i);
    } else if (syscall(SYS_dup3, tmp[i], i, 0) < 0) {
      a->step = "dup";
      goto fail;
    }
  }
  // Also closes the temporary copies. The descriptor table is the child's own, so the parent loses
  // nothing. Kernels without close_range take the loop.
  if (syscall(SYS_close_range, 5U, ~0U, 0U) < 0) {
    for (int fd = 5; fd < 65536; ++fd) syscall(SYS_close, fd);
  }
  {
    // The child inherited a fully blocked mask from Start, and a mask survives exec. It is cleared
    // only now, after the handlers were reset.
    unsigned long empty = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof(empty));
  }
  syscall(SYS_execve, a->path, a->argv, a->envp);
  a->step = "exec";
fail:
  // A nonzero err is how Start learns that exec was not reached.
  a->err = errno;
  syscall(SYS_exit, 127);
  return 127;
}

// An exit with code 3 becomes {false, 3}; a death by SIGKILL becomes {true, 9}.
ExitStatus StatusOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {false, info.si_status};
  return {true, info.si_status};
}

// A pidfd keeps naming the same process, even if its number is given to another.
Error SendSignal(int pidfd, int sig) {
  if (syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) < 0) return Errno(errno, "pidfd_send_signal");
  return {};
}

}  // namespace

// Writes without letting a closed pipe raise SIGPIPE in the process. The signal is blocked for
// this thread, and the one this write caused is taken off the queue before the mask is restored.
// One that was pending beforehand is left for its owner. The caller still sees EPIPE, as errno is
// put back at the end.
ssize_t WriteQuietly(int fd, const char* data, size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

std::vector<std::string> DefaultEnvironment() { return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C"}; }

// Returns once the child has reached exec or failed. The argument and environment arrays point
// into the command's strings, which is enough because the parent sleeps until then. The path must
// be absolute, as execve does no search.
base::Result<Subprocess> Subprocess::Start(const Command& c) {
  if (c.path.empty() || c.path.front() != '/') return Errno(EINVAL, "start child with a relative path", c.path);

  std::vector<char*> argv;
  argv.reserve(c.args.size() + 2);
  argv.push_back(const_cast<char*>(c.argv0.empty() ? c.path.c_str() : c.argv0.c_str()));
  for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(c.env.size() + 1);
  for (const auto& e : c.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  ChildArgs args;
  args.path = c.path.c_str();
  args.argv = argv.data();
  args.envp = envp.data();
  args.drop_groups = c.uid.has_value() || c.gid.has_value();
  args.set_gid = c.gid.has_value();
  args.gid = c.gid.value_or(0);
  args.set_uid = c.uid.has_value();
  args.uid = c.uid.value_or(0);

  Subprocess p;
  UniqueFd devnull;
  // Holds the child's pipe ends until Start returns and then closes them. A write end left open in
  // the parent would keep Wait from seeing end of file.
  std::array<UniqueFd, 3> child_ends;
  for (int i = 0; i < 5; ++i) {
    const Descriptor& d = c.fds[static_cast<size_t>(i)];
    switch (d.kind) {
      case Descriptor::Kind::kClosed:
        break;
      case Descriptor::Kind::kNull:
        if (devnull.get() < 0) {
          devnull = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (devnull.get() < 0) return Errno(errno, "open", "/dev/null");
        }
        args.src[i] = devnull.get();
        break;
      case Descriptor::Kind::kParent:
        // A descriptor of the caller's is only lent: it is not closed here.
        if (d.fd < 0) return Errno(EBADF, "start child with descriptor map", c.path);
        args.src[i] = d.fd;
        break;
      case Descriptor::Kind::kPipe: {
        if (i > 2) return Errno(EINVAL, "start child with a pipe above descriptor 2", c.path);
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) < 0) return Errno(errno, "pipe2");
        const size_t slot = static_cast<size_t>(i);
        // Descriptor 0 is the child's input: it reads, we write.
        const int ours = i == 0 ? ends[1] : ends[0];
        const int theirs = i == 0 ? ends[0] : ends[1];
        p.pipes_[slot] = UniqueFd(ours);
        child_ends[slot] = UniqueFd(theirs);
        // Only our end is made non-blocking; the child's end has its own flags and blocks as
        // programs expect.
        if (::fcntl(ours, F_SETFL, O_NONBLOCK) < 0) return Errno(errno, "fcntl");
        args.src[i] = theirs;
        break;
      }
    }
  }

  constexpr size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Errno(errno, "mmap");
  sigset_t all, old;
  // With every signal blocked, no handler can run in the child before ChildMain has reset them.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  // The parent sleeps until the child has called exec or exited, as with vfork, so nothing here is
  // copied and the child's failure lands in args.
  const pid_t pid = ::clone(ChildMain, static_cast<char*>(stack) + kStackSize,
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &args, &pidfd);
  // Saved at once, since the calls below may change errno.
  const int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackSize);
  if (pid < 0) return Errno(clone_errno, "clone", c.path);

  p.pid_ = pid;
  p.pidfd_ = UniqueFd(pidfd);
  // From here on the destructor kills and reaps the child.
  p.reaped_ = false;
  // The child has already exited, so Reap just collects it. A missing program, for example, comes
  // back as ENOENT with the step "exec".
  if (args.err != 0) {
    p.Reap();
    return Errno(args.err, args.step != nullptr ? args.step : "exec", c.path);
  }
  p.input_ = c.input;
  p.on_deadline_ = c.on_deadline;
  p.pipe_grace_ = c.pipe_grace;
  p.output_limit_ = c.output_limit;
  return p;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      pipes_(std::move(other.pipes_)),
      input_(std::move(other.input_)),
      on_deadline_(other.on_deadline_),
      pipe_grace_(other.pipe_grace_),
      output_limit_(other.output_limit_),
      reaped_(std::exchange(other.reaped_, true)),
      status_(other.status_) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its handles are replaced; the
    // self-assignment check keeps an object from killing its own child.
    Reap();
    pid_ = other.pid_;
    pidfd_ = std::move(other.pidfd_);
    pipes_ = std::move(other.pipes_);
    input_ = std::move(other.input_);
    on_deadline_ = other.on_deadline_;
    pipe_grace_ = other.pipe_grace_;
    output_limit_ = other.output_limit_;
    reaped_ = std::exchange(other.reaped_, true);
    status_ = other.status_;
  }
  return *this;
}

Subprocess::~Subprocess() { Reap(); }

// Kills the child and blocks until it is gone. The status is kept for a later Wait.
void Subprocess::Reap() {
  if (reaped_) return;
  (void)SendSignal(pidfd_.get(), SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = StatusOf(info);
}

// Lets the child run on: nothing signals it or waits for it, and its exit status is no longer
// collected here.
void Subprocess::Release() {
  reaped_ = true;
  pidfd_.reset();
  for (auto& pipe : pipes_) pipe.reset();
}

// Hands our end of the pipe to the caller, who must close it: the writing end for 0, a reading end
// for 1 and 2.
UniqueFd Subprocess::TakePipe(int child_fd) {
  if (child_fd < 0 || child_fd > 2) return UniqueFd();
  UniqueFd fd = std::move(pipes_[static_cast<size_t>(child_fd)]);
  // Wait polls its own ends; a caller's end blocks like any other descriptor.
  if (fd.get() >= 0) (void)::fcntl(fd.get(), F_SETFL, 0);
  return fd;
}

Error Subprocess::Signal(int sig) const {
  if (reaped_) return Errno(ESRCH, "signal child");
  return SendSignal(pidfd_.get(), sig);
}

// Reaches descendants that stayed in the child's group. It does not look at reaped_, so it can be
// used after the child itself has ended.
Error Subprocess::SignalGroup(int sig) const {
  if (::kill(-pid_, sig) < 0) return Errno(errno, "signal child's group");
  return {};
}

// When the context ends, this acts once and still waits for the child to exit, then returns the
// context's error in place of the outcome.
base::Result<Outcome> Subprocess::Wait(const base::Context& ctx) {
  using Clock = std::chrono::steady_clock;
  Outcome outcome;
  if (status_) outcome.status = *status_;
  std::string* sinks[3] = {nullptr, &outcome.out, &outcome.err};
  bool overflow = false;
  size_t written = 0;
  // With no input to send, closing the pipe at once gives the child end of file.
  if (pipes_[0].get() >= 0 && input_.empty()) pipes_[0].reset();

  bool exited = reaped_;
  // Once acted is true the context leaves the poll set; its descriptor stays readable and would
  // otherwise make the loop spin.
  bool acted = on_deadline_ == DeadlineAction::kNever;
  Error ctx_err;
  Clock::time_point grace_end = Clock::now() + pipe_grace_;
  std::array<char, 65536> chunk;

  for (;;) {
    const bool any_pipe = pipes_[0].get() >= 0 || pipes_[1].get() >= 0 || pipes_[2].get() >= 0;
    if (exited && !any_pipe) break;
    int timeout = -1;
    if (exited) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of ending early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(grace_end - Clock::now());
      if (left.count() <= 0) break;  // a descendant still holds a pipe: leave it to them
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[5];
    int n = 0;
    int pid_slot = -1, ctx_slot = -1, pipe_slot[3] = {-1, -1, -1};
    if (!exited) {
      pid_slot = n;
      fds[n++] = {pidfd_.get(), POLLIN, 0};
      if (!acted) {
        ctx_slot = n;
        fds[n++] = {ctx.WaitFd(), POLLIN, 0};
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (pipes_[static_cast<size_t>(i)].get() < 0) continue;
      pipe_slot[i] = n;
      fds[n++] = {pipes_[static_cast<size_t>(i)].get(), static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), timeout) < 0) {
      if (errno == EINTR) continue;
      return Errno(errno, "poll");
    }

    // Checked before the context, so a child that exits just as the deadline passes counts as
    // finished.
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) {
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0) {
        if (errno == EINTR) continue;
        return Errno(errno, "waitid");
      }
      reaped_ = true;
      exited = true;
      outcome.status = StatusOf(info);
      status_ = outcome.status;
      grace_end = Clock::now() + pipe_grace_;
      pipes_[0].reset();  // nobody is left to read the rest of the input
    } else if (ctx_slot >= 0 && fds[ctx_slot].revents != 0) {
      acted = true;
      ctx_err = ctx.Err();
      switch (on_deadline_) {
        case DeadlineAction::kKill:
          (void)SendSignal(pidfd_.get(), SIGKILL);
          break;
        // No second signal follows, so a child that ignores SIGTERM is waited for until it ends by
        // itself.
        case DeadlineAction::kTerminate:
          (void)SendSignal(pidfd_.get(), SIGTERM);
          break;
        case DeadlineAction::kKillGroup:
          (void)SignalGroup(SIGKILL);
          break;
        case DeadlineAction::kNever:
          break;
      }
    }

    // The pipe is tested again because the exit branch may have closed it in this pass.
    if (pipe_slot[0] >= 0 && fds[pipe_slot[0]].revents != 0 && pipes_[0].get() >= 0) {
      const ssize_t w = WriteQuietly(pipes_[0].get(), input_.data() + written, input_.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A full pipe or an interruption is tried again later. Any other error drops the rest of the
      // input without failing the call, and a finished input is closed to give end of file.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input_.size()) pipes_[0].reset();
    }
    for (int i = 1; i < 3; ++i) {
      UniqueFd& pipe = pipes_[static_cast<size_t>(i)];
      if (pipe_slot[i] < 0 || fds[pipe_slot[i]].revents == 0 || pipe.get() < 0) continue;
      std::string& sink = *sinks[i];
      // One byte more than the room left tells a full buffer from one that would overflow.
      const size_t want = std::min(chunk.size(), output_limit_ - sink.size() + 1);
      const ssize_t r = ::read(pipe.get(), chunk.data(), want);
      if (r < 0) {
        if (errno != EAGAIN && errno != EINTR) pipe.reset();
      } else if (r == 0) {
        pipe.reset();
      } else if (sink.size() + static_cast<size_t>(r) > output_limit_) {
        // The read that would pass the limit takes nothing; the child meets a closed pipe.
        overflow = true;
        pipe.reset();
      } else {
        sink.append(chunk.data(), static_cast<size_t>(r));
      }
    }
  }
  // Descendants that outlived the grace period lose their reader here.
  for (auto& pipe : pipes_) pipe.reset();

  if (ctx_err) return ctx_err;
  if (overflow) return ErrOutputLimit;
  return outcome;
}

// If Wait fails midway, the local child's destructor still kills and reaps it.
base::Result<Outcome> Run(const base::Context& ctx, const Command& command) {
  auto child = Subprocess::Start(command);
  if (!child.ok()) return child.error();
  return child->Wait(ctx);
}

}  // namespace tavmin::sim
