/*
 * Works on one directory through a descriptor that Open obtains, so renaming or replacing the path
 * later does not redirect the calls. SetMode refreshes the status Open read, and Listen records
 * the name and inode of the socket it made. RemoveSocket compares the entry with that record
 * before unlinking it; path_ serves for messages and the accessor.
 */
#include "macos/socket_directory.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavmin::macos {

using base::Error;

Error SocketDirectory::Create(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return base::Errno(errno, "mkdir", path);
  return {};
}

base::Result<SocketDirectory> SocketDirectory::Open(const std::string& path) {
  SocketDirectory dir;
  dir.path_ = path;
  dir.fd_ = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd_.get() < 0) return base::Errno(errno, "open", path);
  if (::fstat(dir.fd_.get(), &dir.status_) != 0) return base::Errno(errno, "fstat", path);
  return dir;
}

Error SocketDirectory::SetMode(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) return base::Errno(errno, "chmod", path_);
  if (::fstat(fd_.get(), &status_) != 0) return base::Errno(errno, "fstat", path_);
  return {};
}

base::Result<struct ::stat> SocketDirectory::Entry(std::string_view name) const {
  const std::string n(name);
  struct ::stat st {};
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Errno(errno, "lstat", path_ + "/" + n);
  return st;
}

Error SocketDirectory::Remove(std::string_view name) const {
  const std::string n(name);
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0) return base::Errno(errno, "unlink", path_ + "/" + n);
  return {};
}

std::string SocketDirectory::Through(std::string_view name) const {
  // bind takes a path and no directory descriptor, so the descriptor is named through /proc.
  // Descriptor 7 and "agent.sock" give "/proc/self/fd/7/agent.sock", 26 characters however long
  // path_ is.
  return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + std::string(name);
}

base::Result<base::UniqueFd> SocketDirectory::Listen(std::string_view name,
                                                     const std::function<Error(const std::string&)>& permissions) {
  const std::string shown = path_ + "/" + std::string(name);
  const std::string bound = Through(name);
  struct ::sockaddr_un addr {};
  // Equality is refused too, which leaves room for the terminating zero that the cleared addr
  // supplies.
  if (bound.size() >= sizeof addr.sun_path) return base::Errno(ENAMETOOLONG, "bind", shown);
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return base::Errno(errno, "socket", shown);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, bound.data(), bound.size());
  // The umask is the process's: the daemon already runs under 077, so this only matters where it
  // does not, and there a file created by another thread meanwhile is at worst stricter.
  const mode_t old_mask = ::umask(077);
  const int rc = ::bind(sock.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  // Nothing is removed here: when bind fails, an entry at name was not made by this call.
  if (rc != 0) return base::Errno(bind_errno, "bind", shown);

  // Permissions come before listen, so no peer can connect until the file has its final owner and
  // mode.
  Error err = permissions(bound);
  if (!err && ::listen(sock.get(), SOMAXCONN) != 0) err = base::Errno(errno, "listen", shown);
  // An earlier error is carried into st, so all three failures share the cleanup below.
  auto st = err ? base::Result<struct ::stat>(err) : Entry(name);
  if (!st.ok()) {
    static_cast<void>(Remove(name));
    return st.error();
  }
  socket_name_ = std::string(name);
  socket_inode_ = st->st_ino;
  return sock;
}

void SocketDirectory::RemoveSocket() {
  if (socket_name_.empty() || fd_.get() < 0) return;
  auto st = Entry(socket_name_);
  // An inode number is unique just within a device, so both are compared. If inode 41 was recorded
  // and name now has inode 52, another socket took its place and stays.
  if (st.ok() && S_ISSOCK(st->st_mode) && st->st_ino == socket_inode_ && st->st_dev == status_.st_dev) {
    static_cast<void>(Remove(socket_name_));
  }
  socket_name_.clear();
}

}  // namespace tavmin::macos
