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

// The session directory, created if missing and opened without following a link; its mode is
// corrected through the descriptor, so what is checked is what is changed.
base::Result<base::UniqueFd> OpenSessionDirectory() {
  const std::string path = sim::Path(kSessionDirectory);
  if (::mkdir(path.c_str(), kDirectoryMode) != 0 && errno != EEXIST) return Error(ErrSessionChannel);
  base::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct ::stat st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0 || !RootDirectory(st)) return Error(ErrSessionChannel);
  if ((st.st_mode & 07777) != kDirectoryMode) {
    if (::fchmod(dir.get(), kDirectoryMode) != 0 || ::fstat(dir.get(), &st) != 0 || !RootDirectory(st) ||
        (st.st_mode & 07777) != kDirectoryMode) {
      return Error(ErrSessionChannel);
    }
  }
  return dir;
}

// A socket file cannot be changed through a descriptor, so it is bound through the directory's
// descriptor (the directory checked above, whatever its path names by now) and its mode set at once.
base::Result<base::UniqueFd> ListenIn(int dir, ino_t& inode) {
  const std::string name(kSessionSocketName);
  ::unlinkat(dir, name.c_str(), 0);
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return Error(ErrSessionChannel);
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(sock.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr) != 0) {
    return Error(ErrSessionChannel);
  }
  struct ::stat st {};
  if (::listen(sock.get(), SOMAXCONN) != 0 || ::fchmodat(dir, name.c_str(), kSocketMode, 0) != 0 ||
      ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ::unlinkat(dir, name.c_str(), 0);
    return Error(ErrSessionChannel);
  }
  inode = st.st_ino;
  return sock;
}

}  // namespace

int tavmin_session_peer_trusted(int descriptor, uid_t uid, const codesign::StaticCode* own_code) {
  auto token = sim::PeerTokenOf(descriptor);
  if (!token.ok() || token->euid != token->ruid || own_code == nullptr) return 0;
  auto requirement = codesign::CompileRequirement(RequirementFor(kApplicationIdentifier));
  auto code = codesign::CodeOfPeer(*token);
  if (!requirement.ok() || !code.ok() || codesign::CheckValidity(*code, &*requirement)) return 0;
  auto peer_team = tavmin_session_team(*code);
  auto own_team = tavmin_session_team(*own_code);
  if (!peer_team || !own_team || *peer_team != *own_team) return 0;
  // What was read of /proc/<pid>/exe is the peer's only if the pid still names the peer.
  if (sim::Recheck(*token)) return 0;
  return token->euid == uid ? 1 : 2;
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
  ino_t inode = 0;
  auto listener = ListenIn(dir->get(), inode);
  if (!listener.ok()) return listener.error();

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
  channel->socket_inode_ = inode;
  std::tie(channel->ctx_, channel->cancel_) = base::WithCancel(base::Context::Background());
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
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (closed_) return;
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
    if (!closed_) {
      if (peer_ != nullptr) ::shutdown(peer_->connection.get(), SHUT_RDWR);
      peer_ = &task;
      admitted = true;
    }
  }
  if (admitted) serve_(fd);
  // The descriptor is closed under mu_, so no shutdown by another task can reach a reused number.
  std::lock_guard lock(mu_);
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
    tasks.splice(tasks.end(), tasks_);
  }
  tasks.clear();  // joins each task

  const std::string name(kSessionSocketName);
  struct ::stat st {};
  if (::fstatat(directory_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == socket_inode_ &&
      S_ISSOCK(st.st_mode)) {
    ::unlinkat(directory_.get(), name.c_str(), 0);
  }
  directory_.reset();
  if (::close(listener_.release()) != 0) return base::Errno(errno, "close", sim::Path(kSessionDirectory));
  return {};
}

}  // namespace tavmin::macos
