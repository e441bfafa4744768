/*
 * Takes an installation apart in a fixed order: a gate first, then the command-line link, the
 * bundles, the daemon and last the receipt and run-time files. The helpers open the directory that
 * holds a path, examine the name without following a link, and act relative to that descriptor, so
 * a swapped parent cannot redirect them. A directory is examined again once open, and device and
 * inode must match what was seen by name. An entry that is already gone mostly counts as success,
 * so an interrupted removal can be repeated.
 */
#include "macos/removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

#include "base/unique_fd.h"
#include "filesecurity/filesecurity.h"
#include "macos/launchd.h"
#include "macos/network_removal.h"
#include "macos/trust.h"
#include "sim/root.h"
#include "sim/subprocess.h"

namespace tavmin::macos {

using base::Error;
using namespace std::chrono_literals;

namespace {

// Bounds the wait for pkgutil, whose outcome does not change the result.
constexpr auto kReceiptDeadline = 10s;
// Deeper trees are not what the installer put there; nothing of ours nests anywhere near this.
constexpr int kMaxDepth = 256;

// Maps a platform path to the real one. System calls take the mapped path, while the list of
// removed paths keeps the platform spelling.
std::string P(std::string_view platform_path) { return sim::Path(platform_path); }

// Puts the stable failure code around the system error, so that callers can match the code and
// still see the cause.
Error removalFailed(Error cause) { return failure::Wrap(ErrInstallationRemovalFailed, std::move(cause)); }

// Removes every entry below the directory open at fd, by descriptor, never following a link.
Error removeEntries(int fd, const std::string& shown, int depth) {
  // The directory to remove is depth 0, so 256 levels below it are still emptied and the next one
  // is refused. Entries removed before the refusal stay removed.
  if (depth > kMaxDepth) return base::New(shown + ": nested too deeply");
  // fdopendir takes over its descriptor and closedir closes it. The duplicate goes that way, which
  // leaves fd usable for the fstatat and unlinkat calls below.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::Errno(errno, "dup", shown);
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    const int e = errno;
    ::close(dup);
    return base::Errno(e, "opendir", shown);
  }
  // The names are read first: a directory that changes while it is read may skip or repeat entries.
  std::vector<std::string> names;
  // readdir answers null both at the end and on failure, and only errno tells them apart. It is
  // cleared again after each entry because storing the name may change it.
  errno = 0;
  while (const struct ::dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may set errno itself.
  const int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return base::Errno(read_errno, "readdir", shown);

  for (const std::string& name : names) {
    const std::string child_shown = shown + "/" + name;
    struct ::stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Someone else removed the entry after it was listed, which is the wanted result.
      if (errno == ENOENT) continue;
      return base::Errno(errno, "stat", child_shown);
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW and O_DIRECTORY make the open fail if the directory was replaced by a link or a
      // file since the stat.
      base::UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) return base::Errno(errno, "open", child_shown);
      // The child is emptied first because AT_REMOVEDIR takes only an empty directory. The first
      // error ends the whole walk, leaving the remaining entries in place.
      if (Error err = removeEntries(child.get(), child_shown, depth + 1)) return err;
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return base::Errno(errno, "rmdir", child_shown);
      }
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Errno(errno, "unlink", child_shown);
    }
  }
  return {};
}

// The directory holding path (opened without following its last element's link) and the name in it.
struct parentEntry {
  base::UniqueFd dir;
  std::string name;
};

// "/usr/local/bin/tavmin" splits into "/usr/local/bin" and "tavmin", and "/tavmin" into "/" and
// "tavmin". A path without a slash or ending in one has no usable last name and gives EINVAL.
// Links in the parent part are followed.
base::Result<parentEntry> openParent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return base::Errno(EINVAL, "remove", path);
  const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  parentEntry e;
  e.dir = base::UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (e.dir.get() < 0) return base::Errno(errno, "open", parent);
  e.name = path.substr(slash + 1);
  return e;
}

// An inode number is unique only within its device, so both must agree.
bool sameFile(const struct ::stat& a, const struct ::stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool ownedBy(const struct ::stat& st, mode_t type) { return (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid(); }

std::pair<bool, base::Error> removeRootPath(const std::string& path) {
  auto parent = openParent(path);
  if (!parent.ok()) {
    // A missing parent means the path is absent too, which is no error.
    if (base::IsErrno(parent.error(), ENOENT)) return {false, Error()};
    return {false, parent.error()};
  }
  const int pfd = parent->dir.get();
  const char* name = parent->name.c_str();
  struct ::stat st {};
  if (::fstatat(pfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {false, Error()};
    return {false, base::Errno(errno, "stat", path)};
  }
  // Judged before anything is opened or changed. The owner must be uid 0 itself, unlike ownedBy,
  // which compares with the effective uid.
  if (S_ISLNK(st.st_mode) || st.st_uid != 0) return {false, ErrInstallationUntrusted};
  if (S_ISDIR(st.st_mode)) {
    base::UniqueFd dir(::openat(pfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return {false, removalFailed(base::Errno(errno, "open", path))};
    // The name may have been replaced since it was examined; only the examined directory goes.
    struct ::stat opened {};
    if (::fstat(dir.get(), &opened) != 0) return {false, removalFailed(base::Errno(errno, "stat", path))};
    if (!sameFile(st, opened)) return {false, ErrInstallationUntrusted};
    if (Error err = removeEntries(dir.get(), path, 0)) return {false, removalFailed(err)};
    // Here ENOENT is a failure, unlike inside the walk: the emptied directory should still be at
    // its name.
    if (::unlinkat(pfd, name, AT_REMOVEDIR) != 0) return {false, removalFailed(base::Errno(errno, "rmdir", path))};
  } else if (::unlinkat(pfd, name, 0) != 0) {
    return {false, removalFailed(base::Errno(errno, "unlink", path))};
  }
  return {true, Error()};
}

std::pair<std::vector<std::string>, base::Error> removeCLILink(const std::string& link, const std::string& expected) {
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink fails for an absent path and for anything that is not a link, and both mean there is
  // nothing to remove. It writes no terminating zero, so the length n bounds the text. The target
  // must match letter for letter; a different spelling of the same file does not count.
  if (n < 0 || std::string_view(buf.data(), static_cast<size_t>(n)) != expected) return {{}, Error()};
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
    return {{}, failure::Wrap(ErrCLILinkRemovalFailed, base::Errno(errno, "unlink", link))};
  }
  return {{link}, Error()};
}

// Removes the two known sockets and then the directory if that left it empty. A directory that
// still has entries is a success, and rmdir may report it as ENOTEMPTY or EEXIST.
base::Error removeSessionDirectory(const std::string& directory) {
  auto parent = openParent(directory);
  if (!parent.ok()) return base::IsErrno(parent.error(), ENOENT) ? Error() : parent.error();
  struct ::stat st {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : base::Errno(errno, "stat", directory);
  }
  if (!ownedBy(st, S_IFDIR)) return ErrRuntimeUntrusted;
  base::UniqueFd dir(::openat(parent->dir.get(), parent->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return base::Errno(errno, "open", directory);
  struct ::stat opened {};
  if (::fstat(dir.get(), &opened) != 0 || !sameFile(st, opened)) return ErrRuntimeUntrusted;
  for (const char* socket : {"agent.sock", "network.sock"}) {
    struct ::stat sst {};
    if (::fstatat(dir.get(), socket, &sst, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::Errno(errno, "stat", directory + "/" + socket);
    }
    // Anything else by that name is not ours to remove, and is no failure either.
    if (!ownedBy(sst, S_IFSOCK)) continue;
    if (::unlinkat(dir.get(), socket, 0) != 0 && errno != ENOENT) {
      return base::Errno(errno, "unlink", directory + "/" + socket);
    }
  }
  // Whatever else lives there keeps the directory.
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
      errno != ENOTEMPTY && errno != EEXIST) {
    return base::Errno(errno, "rmdir", directory);
  }
  return {};
}

base::Error removeSaveLock(const std::string& path) {
  // O_NOFOLLOW turns a link at this name into ELOOP, which is answered as untrusted below.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return ErrRuntimeUntrusted;
    return base::Errno(errno, "open", path);
  }
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Errno(errno, "stat", path);
  if (!ownedBy(st, S_IFREG)) return ErrRuntimeUntrusted;
  // LOCK_NB returns at once instead of waiting for a running save. The lock lasts until fd closes
  // on return, so it is held across the unlink.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A running save holds it: the file stays for that save.
    if (errno == EWOULDBLOCK) return {};
    return base::Errno(errno, "flock", path);
  }
  struct ::stat named {};
  // The name may have been given to a new file between the open and the lock. Only the file that
  // is locked here is unlinked; otherwise the new one stays and no error is reported.
  if (::lstat(path.c_str(), &named) == 0 && sameFile(st, named) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errno(errno, "unlink", path);
  }
  return {};
}

// Without the lease the file may belong to another process, so it is left alone and this counts as
// success.
base::Error removeLease(const std::string& path, bool held) {
  if (!held) return {};
  // Never opened: closing any descriptor of the lock file would drop the lease this process holds.
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : base::Errno(errno, "stat", path);
  if (!ownedBy(st, S_IFREG)) return ErrRuntimeUntrusted;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Errno(errno, "unlink", path);
  return {};
}

base::Error removeRuntimeFiles(const std::string& session_directory, const std::string& save_lock,
                               const std::string& lease, bool lease_held) {
  // The braced list evaluates all three calls in order before Join sees them, so an error in one
  // does not keep the next from running.
  return base::Join({removeSessionDirectory(session_directory), removeSaveLock(save_lock), removeLease(lease, lease_held)});
}

removalSteps installedRemoval() {
  removalSteps s;
  s.serviceGate = RequireServiceInstall;
  s.appTrusted = trustedAppSignature;
  s.leaseHeld = RemovalLeaseHeld;
  return s;
}

// Stops at the first error up to the daemon and returns what was already removed along with it.
std::pair<std::vector<std::string>, base::Error> RemoveInstallation(const base::Context& ctx,
                                                                    const removalSteps& steps) {
  std::vector<std::string> removed;
  // Nothing has been touched yet, so a refusal here returns an empty list.
  if (Error err = steps.serviceGate()) return {removed, err};

  auto [link, link_err] = removeCLILink(P(kCLILinkPath), P(kInstalledDaemon));
  if (link_err) return {removed, link_err};
  if (!link.empty()) removed.emplace_back(kCLILinkPath);

  auto remove = [&](std::string_view path) -> Error {
    auto [gone, err] = removeRootPath(P(path));
    if (err) return err;
    if (gone) removed.emplace_back(path);
    return {};
  };
  // A copy in "/Applications" that is not our signed bundle belongs to someone else.
  for (const auto& [bundle, identifier] : {std::pair{kApplicationsBundle, kApplicationIdentifier},
                                           std::pair{kUninstallerBundle, kUninstallerIdentifier}}) {
    // An error from appTrusted means the bundle did not pass, and it is skipped without failing
    // the removal.
    if (steps.appTrusted(P(bundle), identifier)) continue;
    if (Error err = remove(bundle)) return {removed, err};
  }
  // These two get no signature check; removeRootPath still demands that root owns them and that
  // they are not links.
  for (std::string_view path : {kInstalledBundle, kInstalledDaemon}) {
    if (Error err = remove(path)) return {removed, err};
  }

  // The receipt and the run-time files are best effort: the program is gone either way.
  sim::Command forget;
  forget.path = P(kPkgutilPath);
  forget.args = {"--forget", std::string(kPackageReceipt)};
  forget.fds[1] = sim::Descriptor::Null();
  forget.fds[2] = sim::Descriptor::Null();
  {
    auto [bounded, cancel] = base::WithTimeout(ctx, kReceiptDeadline);
    (void)sim::Run(bounded, forget);
  }
  (void)removeRuntimeFiles(P(kSessionSocketDirectory), P(kSaveLockPath), P(kRemovalLockPath), steps.leaseHeld());
  // The list names neither the receipt nor the run-time files, even when they were removed.
  return {removed, Error()};
}

}  // namespace tavmin::macos
