/*
 * Derives the two socket paths of a state directory, claims, dials or removes the sockets there,
 * and works out who is connected. Place maps a directory to a socket folder and file name, which
 * endpoint and statusEndpoint join for the other calls. listenAt checks both folders, takes the
 * lock file, probes any socket already there and then binds; the Listener it returns owns
 * listener, folder and lock until Release. A socket file is removed or replaced only while its
 * lock is held. The peer functions build on PeerUID and differ in whom they admit and whom they
 * call administrator.
 */
#include "localcontrol/endpoint.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/bytes.h"
#include "filesecurity/filesecurity.h"
#include "sim/codesign.h"
#include "sim/process.h"
#include "sim/root.h"

namespace tavmin::localcontrol {

using base::Error;
using base::UniqueFd;

namespace {

constexpr gid_t kAdminGroup = 80;
// Bounds the probe of an existing socket in listenAt: a listener whose queue stays full would
// otherwise keep Connect retrying and the daemon from starting.
constexpr auto kStaleDialLimit = std::chrono::seconds(1);

using filesecurity::Parent;

// The resolved path of path, or empty when it cannot be resolved.
std::string Resolved(const std::string& path) {
  // Callers compare the result with their input: equal means no component is a link. The empty
  // string of a failed lookup never equals an absolute path, so failure counts as refusal.
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// Sixteen bytes give 32 digits, so a socket name has the same length however long the state
// directory's path is; socket addresses have little room.
std::string Hex16(std::string_view bytes) { return base::LowerHex(base::Sha256(bytes).data(), 16); }

// The socket directory and the file name of a state directory's control socket.
base::Result<std::pair<std::string, std::string>> Place(std::string_view directory) {
  // The name is hashed from the cleaned absolute path, so every spelling of one path agrees, while
  // a link to the directory gets a name of its own.
  auto abs = absolutePath(directory);
  if (!abs.ok()) return abs.error();
  struct ::stat st {};
  uid_t owner = 0;
  if (::stat(abs->c_str(), &st) == 0) {
    owner = st.st_uid;
  } else if (errno == ENOENT) {
    // A missing directory keeps owner 0 and so lands in root's socket folder. That holds only
    // where root alone could create it, which is what setupParent checks.
    if (Error err = setupParent(*abs)) return err;
  } else {
    return base::Errno(errno, "stat", *abs);
  }
  std::string dir = owner == 0 ? sim::Path(kRootSocketDirectory)
                               : sim::Path(std::string(kUserSocketDirectory) + std::to_string(owner));
  return std::pair{std::move(dir), Hex16(*abs) + ".sock"};
}

// Relies on the name ending in the five characters ".sock": "ab12.sock" becomes "ab12.lock".
std::string LockName(const std::string& socket_name) {
  return socket_name.substr(0, socket_name.size() - 5) + ".lock";
}

// A path that fits a socket address; a longer one is reached through the descriptor of its folder.
bool Address(const std::string& path, struct ::sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  // A path that exactly fills the field is refused too, so at least one zero byte from the
  // clearing above ends the string.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Connects a non-blocking stream socket to path, waiting while ctx lasts.
base::Result<UniqueFd> Connect(const base::Context& ctx, const std::string& path) {
  struct ::sockaddr_un addr {};
  if (!Address(path, addr)) return base::Errno(ENAMETOOLONG, "connect", path);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return base::Errno(errno, "socket", path);
  if (::connect(sock.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr) == 0) return sock;
  // A Unix listener whose queue is full makes a non-blocking connect fail with EAGAIN; it is
  // tried again until the queue has room or ctx ends.
  while (errno == EAGAIN || errno == EINTR || errno == EINPROGRESS) {
    if (errno == EINPROGRESS) {
      // The wait has no timeout of its own; watching the context's descriptor beside the socket is
      // what lets a cancelled or expired ctx end it.
      struct ::pollfd fds[2] = {{sock.get(), POLLOUT, 0}, {ctx.WaitFd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::Errno(errno, "poll", path);
      if (ctx.Done()) return ctx.Err();
      if (fds[0].revents == 0) continue;
      // Being writable only says the attempt is over. SO_ERROR tells how: 0 for connected,
      // otherwise the errno of the failure.
      int so = 0;
      socklen_t len = sizeof so;
      if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so, &len) != 0) return base::Errno(errno, "connect", path);
      if (so == 0) return sock;
      return base::Errno(so, "connect", path);
    }
    if (errno == EAGAIN) {
      // A full queue offers no event to wait for, so this pauses for at most 1 ms before the next
      // attempt, and less if ctx ends.
      struct ::pollfd wake = {ctx.WaitFd(), POLLIN, 0};
      ::poll(&wake, 1, 1);
    }
    if (ctx.Done()) return ctx.Err();
    if (::connect(sock.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr) == 0) return sock;
  }
  return base::Errno(errno, "connect", path);
}

bool InGroupList(const char* name, gid_t primary) {
  if (primary == kAdminGroup) return true;
  int count = 32;
  // Starts with room for 32 groups. If the call fails and reports 40, the list grows to 40 and the
  // call is repeated; a failure that asks for no more room ends as false, since repeating it would
  // change nothing.
  std::vector<gid_t> groups(static_cast<size_t>(count));
  while (::getgrouplist(name, primary, groups.data(), &count) < 0) {
    // The user database names how many it holds; a bound keeps a broken one from growing this.
    if (count <= static_cast<int>(groups.size()) || count > 65536) return false;
    groups.resize(static_cast<size_t>(count));
  }
  // Only the first count entries were filled in; the rest of the vector is padding and must stay
  // out of the search.
  return std::find(groups.begin(), groups.begin() + count, kAdminGroup) != groups.begin() + count;
}

// Uid 501 becomes "uid:501". The flag is passed in because the callers apply different rules for
// it.
Actor ActorOf(uid_t uid, bool administrator) { return Actor{"uid:" + std::to_string(uid), administrator}; }

}  // namespace

base::Result<std::string> absolutePath(std::string_view path) { return filesecurity::Absolute(std::string(path)); }

base::Result<std::string> endpoint(std::string_view directory) {
  auto place = Place(directory);
  if (!place.ok()) return place.error();
  return place->first + "/" + place->second;
}

base::Result<std::string> statusEndpoint(std::string_view directory) {
  auto place = Place(directory);
  if (!place.ok()) return place.error();
  return place->first + std::string(kStatusSuffix) + "/" + place->second;
}

Error setupParent(std::string_view directory) {
  auto abs = absolutePath(directory);
  if (!abs.ok()) return abs.error();
  std::string ancestor = *abs;
  struct ::stat st {};
  // Starts at the parent, so the directory itself is never judged. With only /Library present,
  // /Library/New/Tavmin tries /Library/New, gets ENOENT, and stops at /Library.
  do {
    ancestor = Parent(ancestor);
    if (::lstat(ancestor.c_str(), &st) == 0) break;
    if (errno != ENOENT) return base::Errno(errno, "lstat", ancestor);
  } while (ancestor != "/");
  // lstat exposes a link in the last component, and the comparison with the resolved path exposes
  // one further up.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      Resolved(ancestor) != ancestor) {
    return base::NotePath(ancestor, ErrUnauthorized);
  }
  return {};
}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    // The claim held so far is given up first, while its folder and lock are still at hand to
    // remove its socket file.
    Release();
    path_ = std::move(other.path_);
    listener_ = std::move(other.listener_);
    directory_ = std::move(other.directory_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

void Listener::Release() {
  // The lock descriptor marks whether anything is claimed, so default-made and already released
  // objects stop here.
  if (lock_.get() < 0) return;
  listener_.reset();
  // The socket file goes before the lock does. In the other order a new daemon could take the lock
  // and bind while this one is still removing. path_ is kept, so path() still answers afterwards.
  if (directory_) directory_->RemoveSocket();
  directory_.reset();
  ::flock(lock_.get(), LOCK_UN);
  lock_.reset();
}

base::Result<Listener> listenAt(std::string_view directory, const std::string& path, bool shared) {
  auto abs = absolutePath(directory);
  if (!abs.ok()) return abs.error();
  const uid_t euid = ::geteuid();
  const mode_t socket_mode = shared ? 0666 : 0600;

  struct ::stat st {};
  const int found = ::stat(abs->c_str(), &st);
  // errno still belongs to the stat above, so no call may come between. A missing directory is
  // accepted for the status socket of a root process alone; for the control socket it falls into
  // the refusal below.
  if (shared && found != 0 && errno == ENOENT && euid == 0) {
    // The status socket answers before setup has made the state directory.
    if (Error err = setupParent(*abs)) return err;
  } else if (found != 0 || Resolved(*abs) != *abs || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 ||
             st.st_uid != euid) {
    return base::NotePath(*abs, ErrUnauthorized);
  }

  const std::string dir_path = Parent(path);
  const std::string name = path.substr(dir_path.size() + 1);
  if (Error err = macos::SocketDirectory::Create(dir_path, shared ? 0755 : 0700)) return err;
  auto dir = macos::SocketDirectory::Open(dir_path);
  if (!dir.ok()) {
    // These errors mean that a link or a non-directory sits where the folder belongs, so they are
    // reported as a refusal, not as an I/O failure.
    if (base::IsErrno(dir.error(), ELOOP) || base::IsErrno(dir.error(), ENOTDIR)) {
      return base::NotePath(dir_path, ErrUnauthorized);
    }
    return dir.error();
  }
  // Others may read and enter the status folder but not write to it; the control folder must give
  // them nothing. Mode 0750 leaves 050 under the mask 077 and is refused.
  const mode_t forbidden = shared ? (S_IWGRP | S_IWOTH) : 077;
  if (dir->status().st_uid != euid || (dir->status().st_mode & forbidden) != 0 || Resolved(dir_path) != dir_path) {
    return base::NotePath(dir_path, ErrUnauthorized);
  }
  // A status folder at 0700 passes the check above, yet other users could not reach the socket
  // inside, so the mode is set to exactly 0755.
  if (shared && (dir->status().st_mode & 07777) != 0755) {
    if (Error err = dir->SetMode(0755)) return err;
  }

  // The folder is its owner's alone to change, so its entries are opened by their paths.
  const std::string lock_path = dir_path + "/" + LockName(name);
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return base::Errno(errno, "open", lock_path);
  // The opened descriptor is examined, not the path, so the file that is checked is the file that
  // gets locked.
  if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != euid || (st.st_mode & 077) != 0) {
    return base::NotePath(lock_path, ErrUnauthorized);
  }
  // Without waiting: a second daemon fails at once with EWOULDBLOCK.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return base::Errno(errno, "flock", lock_path);
  // From here every failure returns with the lock file unlocked and closed.
  struct Unlock {
    // Unlocking explicitly matters because a flock lock belongs to the open file, and a descriptor
    // inherited by a child process would keep it alive after the close here.
    int fd;
    ~Unlock() {
      if (fd >= 0) ::flock(fd, LOCK_UN);
    }
  } unlock{lock.get()};

  auto existing = dir->Entry(name);
  if (existing.ok()) {
    // The existing socket may be narrower than wanted but not wider: 0666 at the control path
    // leaves 066 outside 0600 and is refused.
    if (!S_ISSOCK(existing->st_mode) || existing->st_uid != euid || (existing->st_mode & 0777 & ~socket_mode) != 0) {
      return base::NotePath(path, ErrUnauthorized);
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kStaleDialLimit);
    // An answer means something serves here without holding this lock. Only a refused connection
    // proves the file stale; any other failure, the time limit included, leaves it in place.
    auto live = Connect(ctx, path);
    if (live.ok()) return ErrAlreadyRunning.error();
    if (!base::IsErrno(live.error(), ECONNREFUSED)) return live.error();
    if (Error err = dir->Remove(name); err && !base::IsErrno(err, ENOENT)) return err;
  } else if (!base::IsErrno(existing.error(), ENOENT)) {
    return existing.error();
  }

  // bind creates the file under the process's umask, so the mode is set explicitly.
  auto sock = dir->Listen(name, [socket_mode](const std::string& bound) -> Error {
    if (::chmod(bound.c_str(), socket_mode) != 0) return base::Errno(errno, "chmod", bound);
    return {};
  });
  if (!sock.ok()) return sock.error();

  // The guard is disarmed because the lock now passes to the Listener. No failing return may be
  // added below this point, or the lock would miss its explicit unlock.
  unlock.fd = -1;
  Listener l;
  l.path_ = path;
  l.listener_ = std::move(*sock);
  l.directory_ = std::move(*dir);
  l.lock_ = std::move(lock);
  return l;
}

base::Result<Listener> listen(std::string_view directory) {
  auto path = endpoint(directory);
  if (!path.ok()) return path.error();
  return listenAt(directory, *path, false);
}

base::Result<Listener> listenStatus(std::string_view directory) {
  auto path = statusEndpoint(directory);
  if (!path.ok()) return path.error();
  return listenAt(directory, *path, true);
}

namespace {

Error RemoveEndpoint(const std::string& path) {
  const std::string dir_path = Parent(path);
  const std::string lock_path = dir_path + "/" + LockName(path.substr(dir_path.size() + 1));
  const uid_t euid = ::geteuid();
  // Opened without O_CREAT, so removal never makes a lock file. If there is none, a socket file is
  // left alone and only the folder is tried.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (lock.get() < 0 && errno != ENOENT) return base::Errno(errno, "open", lock_path);
  if (lock.get() >= 0) {
    struct ::stat st {};
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != euid) {
      return base::NotePath(lock_path, ErrUnauthorized);
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return {};  // a daemon serves: nothing of it is removed
      return base::Errno(errno, "flock", lock_path);
    }
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode) || st.st_uid != euid) return base::NotePath(path, ErrUnauthorized);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Errno(errno, "unlink", path);
    } else if (errno != ENOENT) {
      return base::Errno(errno, "lstat", path);
    }
    // Unlinked while still held, so no daemon claims it between the unlink and the close.
    if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) return base::Errno(errno, "unlink", lock_path);
  }
  // The folder is shared by all state directories of one owner, so finding other entries in it is
  // normal and not an error.
  if (::rmdir(dir_path.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    return base::Errno(errno, "rmdir", dir_path);
  }
  return {};
}

}  // namespace

Error RemoveEndpoints(std::string_view directory) {
  std::vector<Error> errors;
  // Both endpoints are tried even if the first fails. Call this while the state directory still
  // exists: its owner selects the socket folder, and a missing one is looked up as root's.
  for (auto which : {endpoint, statusEndpoint}) {
    auto path = which(directory);
    errors.push_back(path.ok() ? RemoveEndpoint(*path) : path.error());
  }
  return base::Join(std::move(errors));
}

base::Result<UniqueFd> dialPath(const base::Context& ctx, const std::string& path) { return Connect(ctx, path); }

base::Result<UniqueFd> dial(const base::Context& ctx, std::string_view directory) {
  auto path = endpoint(directory);
  if (!path.ok()) return path.error();
  return Connect(ctx, *path);
}

base::Result<UniqueFd> dialStatus(const base::Context& ctx, std::string_view directory) {
  auto path = statusEndpoint(directory);
  if (!path.ok()) return path.error();
  return Connect(ctx, *path);
}

// --- Peers.

base::Result<uid_t> PeerUID(int connection) {
  int domain = 0;
  int type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(connection, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
    return ErrUnauthorized.error();
  }
  // getsockopt writes the length back, so it is set again before the second call.
  len = sizeof type;
  if (::getsockopt(connection, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
    return ErrUnauthorized.error();
  }
  auto ids = sim::PeerIdsOf(connection);
  if (!ids.ok()) return ids.error();
  return ids->euid;
}

base::Result<Actor> authorizePeer(uid_t uid, uid_t endpoint_uid) {
  // With an endpoint of uid 501, peer 501 passes without administrator rights, 0 passes with them,
  // and 502 is refused.
  if (uid != 0 && uid != endpoint_uid) return ErrUnauthorized.error();
  return ActorOf(uid, uid == 0);
}

base::Result<Actor> peer(int connection) {
  auto uid = PeerUID(connection);
  if (!uid.ok()) return uid.error();
  return authorizePeer(*uid, ::geteuid());
}

base::Result<StatusPeer> statusPeer(int connection) {
  auto uid = PeerUID(connection);
  if (!uid.ok()) return uid.error();
  const bool administrator = *uid == 0 || administratorUID(*uid);
  // A stranger still gets a result, with admitted false, so the caller decides what to show; only
  // an unreadable uid is an error.
  return StatusPeer{ActorOf(*uid, administrator), administrator || *uid == ::geteuid()};
}

base::Result<Actor> PeerActor(int connection) {
  auto uid = PeerUID(connection);
  // Wrapping lets callers test for ErrUnauthorized while the cause stays attached.
  if (!uid.ok()) return failure::Wrap(ErrUnauthorized, uid.error());
  return ActorOf(*uid, *uid == 0 || administratorUID(*uid));
}

bool administratorUID(uid_t uid) {
  struct ::passwd pw {};
  struct ::passwd* found = nullptr;
  // The strings of pw point into this buffer, so it must outlive the group check below. A record
  // too large for it makes the lookup fail, which counts as no administrator.
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  return InGroupList(pw.pw_name, pw.pw_gid);
}

base::Result<Actor> CurrentActor() {
  const uid_t euid = ::geteuid();
  return ActorOf(euid, euid == 0);
}

// Wider than CurrentActor: a process of a group 80 member that is not root is an administrator
// here but not in its actor.
bool CurrentAdministrator() {
  const uid_t euid = ::geteuid();
  return euid == 0 || administratorUID(euid);
}

int tavmin_signed_peer(int socket) {
  int domain = 0;
  int type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(socket, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) return 0;
  len = sizeof type;
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return 0;
  auto requirement = sim::codesign::CompileRequirement(kApplicationRequirement);
  // A requirement that does not compile counts as no match, so the answer fails closed.
  if (!requirement.ok()) return 0;
  // The application runs from its installed bundle or from the copy in the Applications folder.
  const std::string executables[] = {sim::Path(sim::kInstalledHelper), sim::Path(sim::kApplicationsExecutable)};
  return sim::codesign::CodeOfConnection(socket, *requirement, executables).ok() ? 1 : 0;
}

bool signedTavminPeer(int connection) { return tavmin_signed_peer(connection) == 1; }

}  // namespace tavmin::localcontrol
