/*
 * Serialises account-access calls and carries the mutating ones to a helper child over two pipes.
 * Perform takes the in-process turn (busy_), then the file lock, and then either reads the status
 * in place or goes on to mutate. mutate journals the call, starts the child, writes one request
 * frame, reads one reply frame and waits for the exit before it decodes the reply. A failure to
 * start the child takes the journal entry back; a later failure leaves it there. The opening
 * functions at the end check the directory and its lock file once, and later calls open that lock
 * file anew.
 */
#include "macos/access_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "base/chan.h"
#include "base/tasks.h"
#include "filesecurity/filesecurity.h"
#include "macos/accounts.h"
#include "macos/frame.h"
#include "macos/helper/access.h"
#include "macos/network_removal.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/record.h"

namespace tavmin::macos {
namespace {

using steady = std::chrono::steady_clock;

// The waits for children of earlier calls. A child is never killed, so its wait may outlive the
// call that started it; the process does not end under it.
base::TaskRegistry& childWaits() {
  static base::TaskRegistry r;
  return r;
}

// Rounds up, so 0.4 ms left gives 1 and poll still sleeps instead of spinning on a zero timeout.
// The cap of 60,000 keeps the value within an int; with 90 s left the first poll ends after 60 s
// and the caller's loop asks again for the rest.
int remainingMS(steady::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

// The request pipe, written until a deadline.
class requestWriter final : public FrameWriter {
 public:
  requestWriter(int fd, steady::time_point until) : fd_(fd), until_(until) {}

  base::Result<size_t> Write(std::span<const char> buf) override {
    for (;;) {
      const int wait = remainingMS(until_);
      if (wait == 0 && steady::now() >= until_) return base::Errno(ETIMEDOUT, "write request");
      pollfd p{fd_, POLLOUT, 0};
      const int n = ::poll(&p, 1, wait);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errno(errno, "poll");
      // A poll that timed out proves nothing by itself, since its wait may have been capped; the
      // top of the loop decides by the clock.
      if (n == 0) continue;
      // Ready without POLLOUT means an error or hang-up on the pipe, which is reported as a broken
      // pipe without trying the write.
      if ((p.revents & POLLOUT) == 0) return base::Errno(EPIPE, "write request");
      const ssize_t put = sim::WriteQuietly(fd_, buf.data(), buf.size());
      if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (put < 0) return base::Errno(errno, "write request");
      // The count may be smaller than the buffer, because a non-blocking pipe takes what fits.
      return static_cast<size_t>(put);
    }
  }

 private:
  int fd_;
  steady::time_point until_;
};

// The reply pipe, read until a deadline. Only the deadline ends the read: a cancelled caller still
// hears the reply, so the child's answer is never cut off half-way.
class replyReader final : public FrameReader {
 public:
  replyReader(int fd, steady::time_point until) : fd_(fd), until_(until) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const int wait = remainingMS(until_);
      if (wait == 0 && steady::now() >= until_) return base::Errno(ETIMEDOUT, "read reply");
      pollfd p{fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, wait);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errno(errno, "poll");
      if (n == 0) continue;
      // The poll events are not looked at: when the child has closed its end, read returns 0 and
      // the caller sees the end of the stream.
      const ssize_t got = ::read(fd_, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return base::Errno(errno, "read reply");
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  steady::time_point until_;
};

base::Error unavailable() { return ErrUnavailable.error(); }

}  // namespace

base::Result<base::UniqueFd> lockNative(const base::Context& ctx, const std::string& path, int flags,
                                        std::chrono::milliseconds step) {
  base::UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return unavailable();
  for (;;) {
    // The lock is tried before the context is looked at, so a free lock is granted even to a
    // context that has already ended. On the error returns fd closes the file again.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return unavailable();
    // Polling the context's descriptor makes the pause between two tries end early when the
    // context does.
    pollfd wake{ctx.WaitFd(), POLLIN, 0};
    const int n = ::poll(&wake, 1, static_cast<int>(step.count()));
    if (n < 0 && errno != EINTR) return unavailable();
    if (ctx.Done()) return ctx.Err();
  }
}

// mu for one call: taken as long as the context allows, released on every way out.
class AccessClient::guard {
 public:
  explicit guard(AccessClient& client) : client_(client) {}
  guard(const guard&) = delete;
  guard& operator=(const guard&) = delete;
  ~guard() {
    if (held_) client_.release();
  }
  base::Error take(const base::Context& ctx) {
    base::Error err = client_.acquire(ctx);
    // Set only after a successful acquire; otherwise the destructor would end the turn of
    // whichever call really holds it.
    held_ = err.ok();
    return err;
  }

 private:
  AccessClient& client_;
  bool held_ = false;
};

// The turn is a flag and mu_ guards only the flag, so a waiter sleeps on the condition variable
// and can be stopped, which a plain lock of mu_ would not allow. A wait that is stopped while the
// client is busy returns false; one that finds it free succeeds even if the stop was already
// requested.
base::Error AccessClient::acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!free_.wait(lock, ctx.StopToken(), [&] { return !busy_; })) {
    return ctx.Err().ok() ? base::Canceled() : ctx.Err();
  }
  busy_ = true;
  return {};
}

void AccessClient::release() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  free_.notify_one();
}

base::Result<base::UniqueFd> AccessClient::lock(const base::Context& ctx) const {
  return lockNative(ctx, lockPath_, O_RDWR, timing_.lock_step);
}

base::Error AccessClient::VerifyInstall() const { return installGate(); }

base::Result<AccessState> AccessClient::Perform(const base::Context& ctx, std::string_view call_id,
                                                AccessRequest request) {
  guard held(*this);
  if (base::Error err = held.take(ctx)) return err;
  if (base::Error err = installGate()) return err;
  // The nonce is the journal's to give; a caller's would let one call pass for another.
  if (!request.fence_nonce.empty()) return ErrAccessProtocol;
  // Declared after the turn, so it is destroyed first: the file is closed before another thread of
  // this client may proceed. With a child still running, closing this descriptor does not unlock
  // the file, because the child's inherited copy shares the same lock.
  base::Result<base::UniqueFd> locked = lock(ctx);
  if (!locked.ok()) return locked.error();
  if (request.operation == "network_enable" && NetworkRemovalInProgress()) return unavailable();
  if (!request.Mutating()) return readAccessStatus(ctx, request);
  return mutate(ctx, call_id, std::move(request), locked->get());
}

base::Result<AccessState> AccessClient::mutate(const base::Context& ctx, std::string_view call_id,
                                               AccessRequest request, int lock_fd) {
  const std::string operation = request.operation;
  // Begin hands the nonce to the callback, which puts it into the request before encoding, so the
  // bytes sent later are the ones that carry this call's nonce.
  base::Result<std::string> body = fence_.Begin(call_id, operation, [&](const std::string& nonce) -> base::Result<std::string> {
    request.fence_nonce = nonce;
    base::Result<std::string> encoded = strictjson::MarshalChecked(request);
    if (!encoded.ok()) return ErrAccessProtocol;
    // Refused before the journal records a call that could never be sent.
    if (encoded->empty() || encoded->size() > kMaxFrameBody) return ErrBrokerProtocol;
    return encoded;
  });
  if (!body.ok()) return body.error();

  // Opened before the child starts, because the child inherits it; at this point no child exists,
  // so the journal entry can still be aborted.
  base::UniqueFd fence_dir(::open(fence_.Directory().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fence_dir.get() < 0) {
    (void)fence_.Abort(call_id);
    return unavailable();
  }

  sim::Command command;
  command.path = sim::Path(kInstalledHelper);
  command.args = {std::string(kAccessRole)};
  command.env = sim::DefaultEnvironment();
  // The position is the child's descriptor number: 0 request, 1 reply, 2 discarded, 3 the locked
  // file, 4 the fence directory.
  command.fds = {sim::Descriptor::Pipe(), sim::Descriptor::Pipe(), sim::Descriptor::Null(),
                 sim::Descriptor::Parent(lock_fd), sim::Descriptor::Parent(fence_dir.get())};
  command.on_deadline = sim::DeadlineAction::kNever;
  base::Result<sim::Subprocess> started = sim::Subprocess::Start(command);
  if (!started.ok()) {
    (void)fence_.Abort(call_id);
    return unavailable();
  }
  // Both pipes are taken out here because the process object is moved into shared ownership for
  // the waiting task below.
  base::UniqueFd input = started->TakePipe(0);
  base::UniqueFd output = started->TakePipe(1);
  // The waits below have deadlines of their own; a pipe that blocked would outlast them.
  (void)::fcntl(input.get(), F_SETFL, O_NONBLOCK);
  (void)::fcntl(output.get(), F_SETFL, O_NONBLOCK);
  // Room for one status lets the waiting task deliver and finish even when this call has returned
  // and nobody receives. Shared ownership keeps the channel and the child alive until both sides
  // are done.
  auto exited = std::make_shared<base::Chan<sim::ExitStatus>>(1);
  auto child = std::make_shared<sim::Subprocess>(std::move(*started));
  childWaits().Start([child, exited] {
    (void)child->Wait(base::Context::Background());
    (void)exited->TrySend(child->exit_status().value_or(sim::ExitStatus{}));
  });

  // From here on the pending record stays: the next call decides from the child's own records
  // whether this one is over.
  requestWriter writer(input.get(), steady::now() + timing_.write);
  if (writeNativeFrame(writer, *body)) return unavailable();
  // The read time starts after the write has finished, so with the default timing the two frames
  // may take up to 5 s plus 60 s. A context with 10 s left shortens the read to those 10 s.
  steady::time_point until = steady::now() + timing_.read;
  if (std::optional<std::chrono::nanoseconds> left = ctx.Remaining()) {
    until = std::min(until, steady::now() + std::chrono::duration_cast<steady::duration>(*left));
  }
  replyReader reader(output.get(), until);
  base::Result<std::string> reply = readNativeFrame(reader);
  if (!reply.ok()) return unavailable();
  // The child's exit, not its status, is what this waits for: the reply alone decides.
  base::Result<sim::ExitStatus> ended = exited->Receive(ctx);
  if (!ended.ok()) return ctx.Err().ok() ? ended.error() : ctx.Err();
  return DecodeAccessResponse(*reply);
}

base::Result<bool> AccessClient::Quiescent(const base::Context& ctx) {
  // Asked before and after the turn is taken, because a free client grants the turn to an ended
  // context too, and the context may end while waiting.
  if (ctx.Done()) return ctx.Err();
  guard held(*this);
  if (base::Error err = held.take(ctx)) return err;
  if (ctx.Done()) return ctx.Err();
  // Needs the turn, since fence_ is shared by the calls of this client, but spares the file lock.
  if (fence_.Unchanged()) return true;
  base::Result<base::UniqueFd> locked = lock(ctx);
  if (!locked.ok()) return locked.error();
  return fence_.Quiescent();
}

base::Error AccessClient::EnforcePackageRecovery(const base::Context& ctx, const Account& account) {
  guard held(*this);
  if (base::Error err = held.take(ctx)) return err;
  // Here a passing installGate is the refusal: recovery is for an installation whose check fails,
  // while the root core gate must still hold.
  if (!rootCoreGate() || !installGate()) return ErrPrivileged;
  base::Result<base::UniqueFd> locked = lock(ctx);
  if (!locked.ok()) return locked.error();
  if (ctx.Done()) return ctx.Err();
  return helper::EnforcePackageRecovery(helper::Account{account.generated_uid, account.record_name, account.uid});
}

base::Result<std::unique_ptr<AccessClient>> openAccessClient(const std::string& dir, const AccessTiming& timing) {
  const std::string path = dir + "/" + std::string(kNativeCallLock);
  {
    // Opened only to create and check the file, then closed. Calls later open it without O_CREAT,
    // so a lock file that has been removed makes them fail instead of locking a fresh one.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return unavailable();
    struct ::stat st {};
    // The checks read the opened descriptor, so they describe the very file that was opened. The
    // mask 07777 includes the set-id and sticky bits: mode 04600 is refused as well.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_uid != 0 ||
        st.st_nlink != 1) {
      return unavailable();
    }
  }
  base::Result<Fence> fence = OpenFence(dir);
  if (!fence.ok()) return fence.error();
  return std::unique_ptr<AccessClient>(new AccessClient(path, std::move(*fence), timing));
}

base::Result<std::unique_ptr<AccessClient>> NewAccessClient(const std::string& state_dir, const AccessTiming& timing) {
  if (base::Error err = installGate()) return err;
  return openAccessClient(state_dir, timing);
}

// Leaves installGate out, since a client for recovery must open when that check fails.
base::Result<std::unique_ptr<AccessClient>> OpenServiceAccessClient(const std::string& state_dir,
                                                                    const AccessTiming& timing) {
  if (!rootCoreGate()) return ErrPrivileged.error();
  if (filesecurity::CheckPrivate(state_dir, true)) return unavailable();
  return openAccessClient(state_dir, timing);
}

base::Result<std::unique_ptr<AccessClient>> NewWebsiteAccessClient(const std::string& state_dir,
                                                                   const AccessTiming& timing) {
  if (base::Error err = installGate()) return err;
  const std::string dir = state_dir + "/" + std::string(kWebsitesDirectory);
  // An existing entry is accepted here and judged below; lstat does not follow links, so a link to
  // a directory is refused.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unavailable();
  struct ::stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 || st.st_uid != 0 ||
      filesecurity::CheckACL(dir, false)) {
    return unavailable();
  }
  // The subdirectory gets a lock file and a fence of its own, so website calls and calls on the
  // state directory do not wait for each other's lock.
  return NewAccessClient(dir, timing);
}

// Blocks for as long as the slowest child runs, as nothing here ends one.
void awaitAccessChildren() { childWaits().AwaitAll(); }

}  // namespace tavmin::macos
