/*
 * Serves a local socket to one proven peer at a time. listenSession prepares the directory and
 * listener, then starts the acceptor thread; accept gives a connection its own Task and thread,
 * where admit judges it, displaces the current peer and runs the handler. The threads share peer_,
 * closed_ and tasks_ under mu_, while proving and serving run outside it. Close stops the acceptor
 * before it joins the tasks, so none can appear meanwhile.
 */
#include "macos/session_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "macos/trust.h"
#include "sim/process.h"
#include "sim/root.h"

namespace tavmin::macos {

namespace codesign = sim::codesign;
using base::Error;

namespace {

constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kSocketMode = 0666;

bool RootDirectory(const struct ::stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == 0; }

// The session directory, created if missing; a link, a file or another owner's directory is refused
// and other permission bits are corrected.
base::Result<SocketDirectory> OpenSessionDirectory() {
  const std::string path = sim::Path(kSessionDirectory);
  if (SocketDirectory::Create(path, kDirectoryMode)) return Error(ErrSessionChannel);
  auto dir = SocketDirectory::Open(path);
  if (!dir.ok() || !RootDirectory(dir->status())) return Error(ErrSessionChannel);
  // mkdir applies the umask, so under 077 a new directory starts as 0755 & ~077 = 0700 and is
  // widened here. The mask 07777 also catches a sticky bit, as in 01755.
  if ((dir->status().st_mode & 07777) != kDirectoryMode) {
    if (dir->SetMode(kDirectoryMode) || !RootDirectory(dir->status()) ||
        (dir->status().st_mode & 07777) != kDirectoryMode) {
      return Error(ErrSessionChannel);
    }
  }
  return dir;
}

}  // namespace

int tavmin_session_peer_trusted(int descriptor, uid_t uid, const codesign::StaticCode* own_code) {
  if (own_code == nullptr) return 0;
  auto requirement = codesign::CompileRequirement(RequirementFor(kApplicationIdentifier));
  if (!requirement.ok()) return 0;
  const std::string executables[] = {sim::Path(kInstalledHelper), sim::Path(kApplicationsExecutable)};
  auto peer = codesign::CodeOfConnection(descriptor, *requirement, executables);
  // A set-user-id program carries its file owner's effective uid, which does not tell who started
  // it, so differing uids give 0.
  if (!peer.ok() || peer->token.euid != peer->token.ruid) return 0;
  auto peer_team = tavmin_session_team(peer->code);
  auto own_team = tavmin_session_team(*own_code);
  // A team missing on either side refuses before the comparison, so two codes without a team never
  // match.
  if (!peer_team || !own_team || *peer_team != *own_team) return 0;
  return peer->token.euid == uid ? 1 : 2;
}

int tavmin_session_peer_trusted(int descriptor, uid_t uid) {
  auto self = codesign::SelfCode();
  return tavmin_session_peer_trusted(descriptor, uid, self.ok() ? &*self : nullptr);
}

base::Result<std::unique_ptr<SessionChannel>> listenSession(uid_t uid, SessionServe serve,
                                                            std::optional<codesign::StaticCode> own_code) {
  if (::geteuid() != 0) return Error(ErrPrivileged);
  auto dir = OpenSessionDirectory();
  if (!dir.ok()) return dir.error();
  // Whatever is named "agent.sock" is a leftover of an earlier daemon.
  static_cast<void>(dir->Remove(kSessionSocketName));
  auto listener = dir->Listen(kSessionSocketName, [](const std::string& path) {
    return ::chmod(path.c_str(), kSocketMode) == 0 ? Error() : base::Errno(errno, "chmod", path);
  });
  if (!listener.ok()) return Error(ErrSessionChannel);

  // If this process's code cannot be read, own_code stays empty: the channel still opens, but
  // admit gets verdict 0 for each peer.
  if (!own_code) {
    auto self = codesign::SelfCode();
    if (self.ok()) own_code = std::move(*self);
  }
  std::unique_ptr<SessionChannel> channel(new SessionChannel());
  channel->serve_ = std::move(serve);
  channel->uid_ = uid;
  channel->own_code_ = std::move(own_code);
  channel->directory_ = std::move(*dir);
  channel->listener_ = std::move(*listener);
  std::tie(channel->ctx_, channel->cancel_) = base::WithCancel(base::Context::Background());
  // Started last, since accept reads the listener and context without mu_. The raw pointer stays
  // valid because Close joins this thread before the channel is destroyed.
  channel->acceptor_ = std::jthread([c = channel.get()] { c->accept(); });
  return channel;
}

base::Result<std::unique_ptr<Closer>> ListenSessionV1(uid_t uid, SessionServe serve) {
  auto channel = listenSession(uid, std::move(serve));
  if (!channel.ok()) return channel.error();
  return std::unique_ptr<Closer>(std::move(*channel));
}

SessionChannel::~SessionChannel() { static_cast<void>(Close()); }

void SessionChannel::accept() {
  // close() does not wake a thread blocked in accept() on Linux: the loop waits in poll() beside the
  // context's descriptor, and Close ends the context before it closes the listener.
  for (;;) {
    struct ::pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {ctx_.WaitFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ctx_.Done()) return;
    // The listener is non-blocking, so a connection gone since poll gives EAGAIN and the loop
    // returns to poll, instead of blocking where the context cannot wake it.
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Joining under mu_ cannot deadlock: admit sets done as its last step under that lock, so a
    // thread seen as done needs it no more.
    std::erase_if(tasks_, [](const Task& t) { return t.done.load(); });  // joins the finished
    Task& task = tasks_.emplace_back();
    task.connection = std::move(conn);
    task.thread = std::jthread([this, &task] { admit(task); });
  }
}

void SessionChannel::admit(Task& task) {
  const int fd = task.connection.get();
  bool admitted = false;
  if (tavmin_session_peer_trusted(fd, uid_, own_code_ ? &*own_code_ : nullptr) == 1) {
    std::lock_guard lock(mu_);
    // Close may have run while the peer was being proven, so closed_ is read again before
    // admission.
    if (!closed_) {
      if (peer_ != nullptr) ::shutdown(peer_->connection.get(), SHUT_RDWR);
      peer_ = &task;
      admitted = true;
    }
  }
  if (admitted) serve_(fd);
  // The descriptor is closed under mu_, so no shutdown by another task can reach a reused number.
  std::lock_guard lock(mu_);
  // When B has replaced A, peer_ already points to B's task, and A's ending must not clear it.
  if (peer_ == &task) peer_ = nullptr;
  task.connection.reset();
  task.done = true;
}

Error SessionChannel::Close() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    peer_ = nullptr;
    // Every connection, admitted or still being proven, is shut down so that its task ends.
    for (Task& t : tasks_) {
      if (t.connection.get() >= 0) ::shutdown(t.connection.get(), SHUT_RDWR);
    }
  }
  cancel_();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // The tasks are moved out so that they are joined without mu_, which admit needs to finish.
    // Splicing keeps each Task at its address, so the references held by running threads stay
    // valid.
    tasks.splice(tasks.end(), tasks_);
  }
  tasks.clear();  // joins each task

  if (directory_) directory_->RemoveSocket();
  directory_.reset();
  if (::close(listener_.release()) != 0) return base::Errno(errno, "close", sim::Path(kSessionDirectory));
  return {};
}

}  // namespace tavmin::macos
