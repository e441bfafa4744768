#include "sim/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/kcmp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_set>

namespace tavmin::sim {
namespace {

using base::Errno;
using base::Error;
using base::UniqueFd;

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

constexpr size_t kStatLimit = 4096;
// Status carries one line per supplementary group list and mask; 64 KiB is far beyond any real one.
constexpr size_t kStatusLimit = 65536;

std::string ProcPath(pid_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// A process that is gone reads as ESRCH whichever way its /proc folder disappeared.
Error ProcErrno(int err, const std::string& path) {
  return Errno(err == ENOENT ? ESRCH : err, "read", path);
}

base::Result<std::string> ReadProcFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ProcErrno(errno, path);
  std::string text(limit + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ProcErrno(errno, path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return base::Annotate(path + " is too large", ErrProcRecord);
  text.resize(got);
  return text;
}

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc() && p == end;
}

Error Malformed(std::string_view what) { return base::Annotate(what, ErrProcRecord); }

}  // namespace

base::Result<ProcStat> ParseStat(std::string_view text) {
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so it ends at the last ")".
  const size_t open = text.find(" (");
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) {
    return Malformed("stat: no command name");
  }
  ProcStat st;
  if (!ParseNumber(text.substr(0, open), st.pid) || st.pid <= 0) return Malformed("stat: pid");
  st.comm = std::string(text.substr(open + 2, close - open - 2));
  std::string_view rest = text.substr(close + 1);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);

  // Fields from the state (field 3) to the start time (field 22).
  std::array<std::string_view, 20> f;
  size_t count = 0;
  while (count < f.size()) {
    if (rest.empty() || rest.front() != ' ') return Malformed("stat: too few fields");
    rest.remove_prefix(1);
    const size_t end = std::min(rest.find(' '), rest.size());
    f[count++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (f[0].size() != 1) return Malformed("stat: state");
  st.state = f[0][0];
  int tty = 0;
  if (!ParseNumber(f[1], st.ppid) || st.ppid < 0 || !ParseNumber(f[2], st.pgrp) ||
      !ParseNumber(f[3], st.session) || !ParseNumber(f[4], tty)) {
    return Malformed("stat: ids");
  }
  st.tty_nr = static_cast<uint32_t>(tty);
  // Fields 8 to 21 are counters and priorities; each must still be a number.
  for (size_t i = 5; i < 19; ++i) {
    int64_t ignored = 0;
    if (!ParseNumber(f[i], ignored)) return Malformed("stat: counters");
  }
  if (!ParseNumber(f[19], st.starttime)) return Malformed("stat: start time");
  return st;
}

base::Result<ProcStatus> ParseStatus(std::string_view text) {
  ProcStatus st;
  bool have_ppid = false, have_uid = false, have_gid = false;
  auto ids = [](std::string_view value, uint32_t (&out)[4]) {
    for (int i = 0; i < 4; ++i) {
      const size_t start = value.find_first_not_of("\t ");
      if (start == std::string_view::npos) return false;
      value.remove_prefix(start);
      const size_t end = std::min(value.find_first_of("\t "), value.size());
      if (!ParseNumber(value.substr(0, end), out[i])) return false;
      value.remove_prefix(end);
    }
    return value.find_first_not_of("\t ") == std::string_view::npos;
  };
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Malformed("status: line without a key");
    const std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (key == "PPid") {
      if (have_ppid) return Malformed("status: repeated PPid");
      const size_t start = value.find_first_not_of("\t ");
      if (start == std::string_view::npos || !ParseNumber(value.substr(start), st.ppid) || st.ppid < 0) {
        return Malformed("status: PPid");
      }
      have_ppid = true;
    } else if (key == "Uid") {
      uint32_t v[4];
      if (have_uid || !ids(value, v)) return Malformed("status: Uid");
      st.ruid = v[0], st.euid = v[1], st.suid = v[2];
      have_uid = true;
    } else if (key == "Gid") {
      uint32_t v[4];
      if (have_gid || !ids(value, v)) return Malformed("status: Gid");
      st.rgid = v[0], st.egid = v[1], st.sgid = v[2];
      have_gid = true;
    }
  }
  if (!have_ppid || !have_uid || !have_gid) return Malformed("status: missing ids");
  return st;
}

base::Result<ProcStat> ReadStat(pid_t pid) {
  const std::string path = ProcPath(pid, "stat");
  auto text = ReadProcFile(path, kStatLimit);
  if (!text.ok()) return text.error();
  auto st = ParseStat(*text);
  if (!st.ok()) return base::Annotate(path, st.error());
  if (st->pid != pid) return base::Annotate(path, Malformed("stat: another pid"));
  return st;
}

base::Result<ProcStatus> ReadStatus(pid_t pid) {
  const std::string path = ProcPath(pid, "status");
  auto text = ReadProcFile(path, kStatusLimit);
  if (!text.ok()) return text.error();
  auto st = ParseStatus(*text);
  if (!st.ok()) return base::Annotate(path, st.error());
  return st;
}

base::Result<PeerToken> PeerTokenOf(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return Errno(errno, "getsockopt SO_PEERCRED");
  if (len != sizeof(cred) || cred.pid <= 0) return base::Annotate("peer credentials", ErrProcessGone);
  // A descriptor of the peer process itself, where the kernel offers one, proves that the records
  // read below belong to the process that connected and not to a later holder of its pid.
  int raw = -1;
  len = sizeof(raw);
  UniqueFd peer_pidfd;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &raw, &len) == 0 && len == sizeof(raw)) peer_pidfd = UniqueFd(raw);

  auto stat = ReadStat(cred.pid);
  if (!stat.ok()) return stat.error();
  auto status = ReadStatus(cred.pid);
  if (!status.ok()) return status.error();
  PeerToken token{cred.pid, cred.uid, cred.gid, status->ruid, status->rgid, stat->starttime};
  if (peer_pidfd.get() >= 0) {
    if (syscall(SYS_pidfd_send_signal, peer_pidfd.get(), 0, nullptr, 0) < 0) {
      return base::Annotate("peer " + std::to_string(cred.pid), ErrProcessGone);
    }
  } else if (Error err = Recheck(token)) {
    return err;
  }
  return token;
}

base::Result<PeerIds> PeerIdsOf(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return Errno(errno, "getsockopt SO_PEERCRED");
  if (len != sizeof(cred)) return base::Annotate("peer credentials", ErrProcRecord);
  return PeerIds{cred.pid, cred.uid, cred.gid};
}

Error Recheck(const PeerToken& token) {
  auto stat = ReadStat(token.pid);
  if (!stat.ok()) {
    if (base::IsErrno(stat.error(), ESRCH)) return base::Annotate("process " + std::to_string(token.pid), ErrProcessGone);
    return stat.error();
  }
  if (stat->starttime != token.starttime) return base::Annotate("process " + std::to_string(token.pid), ErrProcessGone);
  return {};
}

base::Result<std::vector<pid_t>> PidsOfUid(uid_t uid) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return Errno(errno, "opendir", "/proc");
  std::vector<pid_t> pids;
  // A process's own /proc folder is owned by its effective ids whether or not it is dumpable (the
  // files inside are root's when it is not), so one status call per process tells its effective
  // uid without reading and parsing its status record.
  const int proc_fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    if (!ParseNumber(std::string_view(e->d_name), pid) || pid <= 0) continue;
    struct stat st{};
    if (::fstatat(proc_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
      if (errno == ENOENT || errno == ESRCH) continue;  // ended while we listed
      const int err = errno;
      ::closedir(dir);
      return Errno(err, "stat", ProcPath(pid, ""));
    }
    if (st.st_uid == uid) pids.push_back(pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

base::Result<std::string> ExecutablePath(pid_t pid) {
  const std::string path = ProcPath(pid, "exe");
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return ProcErrno(errno, path);
  if (static_cast<size_t>(n) >= buf.size()) return Errno(ENAMETOOLONG, "readlink", path);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

base::Result<UniqueFd> OpenImage(pid_t pid) {
  const std::string path = ProcPath(pid, "exe");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return ProcErrno(errno, path);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) < 0) return Errno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return base::Annotate(path + " is not a regular file", ErrProcRecord);
  return fd;
}

namespace {

// How long a connection is given to be accepted by its listener before its peer end is searched.
constexpr auto kAcceptWait = std::chrono::seconds(2);

// The inode of the socket at the other end of socket_fd, from the kernel's Unix socket diagnostics;
// 0 while that end has none: the connection is still in its listener's queue, or the end closed.
base::Result<ino_t> PeerEndInode(int socket_fd) {
  struct ::stat st {};
  if (::fstat(socket_fd, &st) < 0) return Errno(errno, "stat", "socket");
  if (!S_ISSOCK(st.st_mode)) return base::Annotate("not a socket", ErrProcRecord);
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return Errno(errno, "socket", "sock_diag");
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = 1;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0u;
  ask.request.udiag_ino = static_cast<uint32_t>(st.st_ino);
  ask.request.udiag_show = UDIAG_SHOW_PEER;
  ask.request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Errno(errno, "send", "sock_diag");
  }
  // The kernel answers while the request is sent; the answer is one message well under this size.
  alignas(nlmsghdr) char buf[1024];
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf, sizeof buf, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Errno(errno, "receive", "sock_diag");
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<size_t>(n))) return Malformed("sock_diag: short answer");
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) return Malformed("sock_diag: short error");
    return Errno(e->error < 0 ? -e->error : EPROTO, "sock_diag", "socket");
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
    return Malformed("sock_diag: answer");
  }
  const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
  if (m->udiag_ino != st.st_ino) return Malformed("sock_diag: another socket");
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
  for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(m) + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) == sizeof(uint32_t)) {
      uint32_t peer = 0;
      std::memcpy(&peer, RTA_DATA(a), sizeof peer);
      return static_cast<ino_t>(peer);
    }
  }
  return base::Annotate("socket without a peer", ErrProcessGone);
}

// The peer end's inode once the connection has been accepted. A connecting socket reaches its
// server before the server accepts: until then the peer end waits in the listener's queue, held by
// no process and without an inode, so the search waits for the accept (looking again at growing
// intervals, as nothing tells the connecting side of it) until the end closes or kAcceptWait passed.
base::Result<ino_t> AcceptedPeerEnd(int socket_fd) {
  using std::chrono::steady_clock;
  const steady_clock::time_point until = steady_clock::now() + kAcceptWait;
  std::chrono::microseconds pause(100);
  for (;;) {
    auto peer = PeerEndInode(socket_fd);
    if (!peer.ok() || *peer != 0) return peer;
    // A listener that dropped the connection, or an accepted end since closed, hangs the socket up.
    pollfd p{socket_fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0 && errno != EINTR) return Errno(errno, "poll", "socket");
    if ((p.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) {
      return base::Annotate("socket without a peer", ErrProcessGone);
    }
    const steady_clock::time_point now = steady_clock::now();
    if (now >= until) return base::Annotate("connection not accepted", ErrProcessGone);
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
}

enum class Table { kGone, kLacks, kHolds, kUnreadable };

// The names in the open folder fd other than "." and "..", read with getdents64 straight into a
// buffer on the stack: a search of every process's table opens a few hundred folders, and the
// directory stream's own set-up (a status call and two descriptor-flag calls each) was a fifth of
// its system calls. each returns false to stop; a read error ends the listing, as it ends readdir.
template <class Each>
void EachName(int fd, Each each) {
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      dirent64 entry_head;
      std::memcpy(&entry_head, buffer + at, offsetof(dirent64, d_name));
      const char* name = buffer + at + offsetof(dirent64, d_name);
      at += entry_head.d_reclen;
      if (entry_head.d_reclen == 0) return;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (!each(name)) return;
    }
  }
}

// Whether this kernel gives a descriptor folder's size as the number of descriptors open in its
// table (older ones give 0 for every folder). Asked once, of this process's own folder, which holds
// at least the descriptor the question opens.
bool FolderSizeCountsDescriptors() {
  static const bool counts = [] {
    const int raw = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return false;
    const UniqueFd own(raw);
    struct ::stat st {};
    return ::fstat(own.get(), &st) == 0 && st.st_size > 0;
  }();
  return counts;
}

// Whether the descriptor table at dir_path (relative to proc_fd) holds target.
base::Result<Table> SearchTable(int proc_fd, const std::string& dir_path, std::string_view target) {
  // Most of a machine's processes are kernel threads, which have no table: where the kernel counts
  // a folder's descriptors, an empty table is known from one status call instead of the folder's
  // opening, listing and closing. A folder that cannot be looked at is opened as before, which
  // tells why.
  if (FolderSizeCountsDescriptors()) {
    struct ::stat st {};
    if (::fstatat(proc_fd, dir_path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode) && st.st_size == 0) {
      return Table::kLacks;
    }
  }
  const int raw = ::openat(proc_fd, dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT || errno == ESRCH) return Table::kGone;
    if (errno == EACCES || errno == EPERM) return Table::kUnreadable;
    return Errno(errno, "open", "/proc/" + dir_path);
  }
  const UniqueFd dir(raw);
  Table found = Table::kLacks;
  char link[64];
  EachName(dir.get(), [&](const char* name) {
    const ssize_t n = ::readlinkat(dir.get(), name, link, sizeof link);
    if (n < 0 && (errno == EACCES || errno == EPERM)) {
      found = Table::kUnreadable;
      return false;
    }
    // Any other failure is a descriptor closed meanwhile, or a process that ended.
    if (n == static_cast<ssize_t>(target.size()) && std::string_view(link, target.size()) == target) {
      found = Table::kHolds;
      return false;
    }
    return true;
  });
  return found;
}

// Whether pid's descriptors, or those of one of its threads that keeps a table of its own, hold
// target.
base::Result<Table> SearchProcess(int proc_fd, pid_t pid, std::string_view target) {
  const std::string name = std::to_string(pid);
  auto table = SearchTable(proc_fd, name + "/fd", target);
  if (!table.ok() || *table != Table::kLacks) return table;
  // A thread may keep a table of its own (unshare); the task folder's link count is two more than
  // the number of threads.
  struct ::stat st {};
  if (::fstatat(proc_fd, (name + "/task").c_str(), &st, 0) < 0 || st.st_nlink <= 3) return Table::kLacks;
  const int raw = ::openat(proc_fd, (name + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return Table::kGone;
  const UniqueFd tasks(raw);
  base::Result<Table> found = Table::kLacks;
  EachName(tasks.get(), [&](const char* task) {
    pid_t tid = 0;
    if (!ParseNumber(std::string_view(task), tid) || tid == pid) return true;
    const long same = syscall(SYS_kcmp, pid, tid, KCMP_FILES, 0, 0);
    if (same == 0) return true;  // shares the leader's table
    if (same < 0 && (errno == EPERM || errno == EACCES)) {
      found = Table::kUnreadable;
      return false;
    }
    if (same < 0) return true;  // the thread ended
    found = SearchTable(proc_fd, name + "/task/" + task + "/fd", target);
    if (!found.ok() || *found == Table::kHolds || *found == Table::kUnreadable) return false;
    found = Table::kLacks;
    return true;
  });
  return found;
}

}  // namespace

base::Result<std::vector<pid_t>> PeerEndHolders(int socket_fd) {
  auto peer = AcceptedPeerEnd(socket_fd);
  if (!peer.ok()) return peer.error();
  const std::string target = "socket:[" + std::to_string(*peer) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return Errno(errno, "opendir", "/proc");
  const int proc_fd = ::dirfd(proc);
  std::vector<pid_t> holders;
  Error failed;
  while (const dirent* e = ::readdir(proc)) {
    pid_t pid = 0;
    if (!ParseNumber(std::string_view(e->d_name), pid) || pid <= 0) continue;
    auto found = SearchProcess(proc_fd, pid, target);
    if (!found.ok()) {
      failed = found.error();
      break;
    }
    if (*found == Table::kHolds) holders.push_back(pid);
    if (*found != Table::kUnreadable) continue;
    // Root reads every process of its own system, so a process withheld from it belongs to a
    // system around this one (the supervisor of a container): when root's, it is passed over.
    // Anybody else's must be read.
    struct ::stat st {};
    if (::fstatat(proc_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == 0) continue;
    failed = Errno(EACCES, "read", "/proc/" + std::to_string(pid) + "/fd");
    break;
  }
  ::closedir(proc);
  if (failed) return failed;
  std::sort(holders.begin(), holders.end());
  return holders;
}

namespace {

// More mappings than the kernel allows by default (vm.max_map_count) are not a process we judge.
constexpr size_t kMapsLineLimit = 65536;
constexpr size_t kMapsLineLength = 4096 + PATH_MAX;

bool RootOwnedUnwritable(const struct ::stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// A file mapping's file: path as the kernel shows it, which must still name the mapped inode; the
// file and every folder above it root's and writable by nobody else.
bool SystemLibrary(const std::string& path, dev_t dev, ino_t ino) {
  if (path.empty() || path.front() != '/') return false;
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino ||
      !RootOwnedUnwritable(st)) {
    return false;
  }
  std::string dir = path;
  for (;;) {
    const size_t slash = dir.rfind('/');
    dir.resize(slash == 0 ? 1 : slash);
    if (::lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || !RootOwnedUnwritable(st)) return false;
    if (dir == "/") return true;
  }
}

bool ParseHex(std::string_view s, unsigned long long& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode   path".
Error CheckMapping(std::string_view line, dev_t image_dev, ino_t image_ino,
                   std::unordered_set<std::string>& trusted) {
  std::array<std::string_view, 5> f;
  for (size_t i = 0; i < f.size(); ++i) {
    const size_t end = line.find(' ');
    if (end == std::string_view::npos && i + 1 < f.size()) return Malformed("maps: too few fields");
    f[i] = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  }
  if (f[1].size() != 4) return Malformed("maps: permissions");
  if (f[1][2] != 'x') return {};
  unsigned long long ino = 0, major = 0, minor = 0;
  const size_t colon = f[3].find(':');
  if (colon == std::string_view::npos || !ParseHex(f[3].substr(0, colon), major) ||
      !ParseHex(f[3].substr(colon + 1), minor) || !ParseNumber(f[4], ino)) {
    return Malformed("maps: file");
  }
  if (ino == 0) return {};  // anonymous memory, the vdso
  const dev_t dev = ::makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
  if (dev == image_dev && ino == image_ino) return {};
  const size_t start = line.find_first_not_of(' ');
  const std::string path(start == std::string_view::npos ? std::string_view() : line.substr(start));
  const std::string key = std::to_string(dev) + ":" + std::to_string(ino) + ":" + path;
  if (trusted.contains(key)) return {};
  if (!SystemLibrary(path, dev, static_cast<ino_t>(ino))) {
    return base::New("maps executable code of " + (path.empty() ? std::string("an unnamed file") : path));
  }
  trusted.insert(key);
  return {};
}

}  // namespace

Error RunsOnlyOwnCode(pid_t pid, dev_t image_dev, ino_t image_ino) {
  const std::string path = ProcPath(pid, "maps");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ProcErrno(errno, path);
  std::unordered_set<std::string> trusted;
  std::string pending;
  std::array<char, 16384> buf;
  size_t lines = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ProcErrno(errno, path);
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      if (++lines > kMapsLineLimit) return base::Annotate(path + " is too large", ErrProcRecord);
      if (Error err = CheckMapping(std::string_view(pending).substr(from, nl - from), image_dev, image_ino, trusted)) {
        return base::Annotate(path, err);
      }
    }
    pending.erase(0, from);
    if (pending.size() > kMapsLineLength) return base::Annotate(path + ": line too long", ErrProcRecord);
  }
  if (!pending.empty()) return base::Annotate(path + ": unterminated line", ErrProcRecord);
  return {};
}

base::Result<uint32_t> ControllingTerminal(pid_t pid) {
  auto stat = ReadStat(pid);
  if (!stat.ok()) return stat.error();
  return stat->tty_nr;
}

base::Result<UniqueFd> OpenPidfd(pid_t pid) {
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return Errno(errno, "pidfd_open", std::to_string(pid));
  return UniqueFd(static_cast<int>(fd));
}

Error AwaitExit(const base::Context& ctx, int pidfd) {
  for (;;) {
    if (Error err = ctx.Err()) return err;
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {ctx.WaitFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Errno(errno, "poll");
    }
    if (fds[0].revents != 0) return {};
  }
}

int64_t AbsoluteNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::array<uint8_t, AuditToken::kSize> AuditToken::bytes() const {
  std::array<uint8_t, kSize> out{};
  static_assert(sizeof(val) == kSize);
  std::memcpy(out.data(), val.data(), kSize);
  return out;
}

base::Result<uint32_t> ParseLoginUID(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  uint32_t uid = 0;
  if (!ParseNumber(text, uid)) return Malformed("loginuid");
  return uid;
}

base::Result<AuditToken> AuditTokenOf(const PeerToken& peer) {
  const std::string path = ProcPath(peer.pid, "loginuid");
  auto text = ReadProcFile(path, 32);
  // A kernel built without auditing has no login uid: the token then carries the unset one, as the
  // platform's does for a process that never logged in. A process that is gone is told apart by
  // its stat record below.
  base::Result<uint32_t> auid = kUnsetLoginUID;
  if (text.ok()) {
    auid = ParseLoginUID(*text);
    if (!auid.ok()) return base::Annotate(path, auid.error());
  } else if (!base::IsErrno(text.error(), ESRCH)) {
    return text.error();
  }
  auto stat = ReadStat(peer.pid);
  if (!stat.ok()) {
    if (base::IsErrno(stat.error(), ESRCH)) return base::Annotate("process " + std::to_string(peer.pid), ErrProcessGone);
    return stat.error();
  }
  if (stat->starttime != peer.starttime) return base::Annotate("process " + std::to_string(peer.pid), ErrProcessGone);
  AuditToken token;
  token.val = {*auid,
               static_cast<uint32_t>(peer.euid),
               static_cast<uint32_t>(peer.egid),
               static_cast<uint32_t>(peer.ruid),
               static_cast<uint32_t>(peer.rgid),
               static_cast<uint32_t>(peer.pid),
               static_cast<uint32_t>(stat->session),
               static_cast<uint32_t>(peer.starttime)};
  return token;
}

}  // namespace tavmin::sim
