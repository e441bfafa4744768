/*
 * Keeps the private directories that stand beside an installed state directory while a new setup
 * is staged, and the recovery target saved in one of them. Names are built from the cleaned
 * installed path and looked up on disk in each call, so the directory entries themselves are the
 * shared state. Staging clears foreign entries, then erases earlier private replacements, stopping
 * at one whose lock is held, and at last initializes a new one. Erasing checks the whole tree
 * before the first removal; clearing foreign entries skips that check but needs trusted ancestors.
 */
#include "agent/startover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>

#include "agent/repository.h"
#include "filesecurity/filesecurity.h"
#include "strictjson/record.h"

namespace tavmin::agent {
namespace startover {
namespace {

// Adds a slash only when dir does not end in one, so the parent "/" that ParentDir can return
// gives "/B" and not "//B" for the entry "B".
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// An open directory descriptor, closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes early so that the caller sees a close error, which the destructor would drop. The
  // exchange leaves -1 behind whatever the result, so the destructor cannot close the same number
  // again after it has been given to another file. A second call returns success.
  base::Error Close(const std::string& path) {
    if (fd_ < 0) return {};
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? base::Error() : base::Errno(errno, "close", path);
  }

 private:
  int fd_;
};

// Opens name below dirfd as a directory, never through a symbolic link.
base::Result<int> openDirAt(int dirfd, const std::string& name, const std::string& shown) {
  // O_NOFOLLOW fails the open when name itself is a link, even one swapped in after the caller's
  // fstatat saw a directory. It guards only the last path element, which is why the tree walks
  // pass single entry names relative to an open handle.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Errno(errno, "open", shown);
  return fd;
}

// The sorted entry names of an open directory; the descriptor stays open.
base::Result<std::vector<std::string>> namesAt(int dirfd, const std::string& shown) {
  // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and dirfd
  // stays usable. The two share one read position, hence the rewind below: eraseTree lists the
  // same handle twice, and without it the second listing would start at the end and come back
  // empty.
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::Errno(errno, "dup", shown);
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int e = errno;
    ::close(copy);
    return base::Errno(e, "opendir", shown);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and leaves errno alone at the end. With
  // errno zeroed ahead of each call, a non-zero value after the loop means a listing cut short.
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Errno(e, "readdir", shown);
  std::sort(names.begin(), names.end());
  return names;
}

// Checks that everything below dirfd is a directory or a regular file.
base::Error checkTreeAt(int dirfd, const std::string& shown) {
  base::Result<std::vector<std::string>> names = namesAt(dirfd, shown);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    const std::string path = joinPath(shown, name);
    struct ::stat st {};
    // The flag describes the entry itself, so a link to a directory shows up as a link and is
    // refused below instead of being entered.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Errno(errno, "lstat", path);
    if (S_ISREG(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) return base::Annotate(path, ErrEraseRefused);
    base::Result<int> sub = openDirAt(dirfd, name, path);
    if (!sub.ok()) return sub.error();
    Fd fd(*sub);
    if (base::Error err = checkTreeAt(fd.get(), path)) return err;
  }
  return {};
}

// Removes name below dirfd with its subtree, never following a link.
base::Error removeAt(int dirfd, const std::string& name, const std::string& shown) {
  struct ::stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Errno(errno, "lstat", shown);
  if (S_ISDIR(st.st_mode)) {
    base::Result<int> sub = openDirAt(dirfd, name, shown);
    if (!sub.ok()) return sub.error();
    Fd fd(*sub);
    // The full list is taken before the first removal, so deleting children does not disturb a
    // directory read in progress. Children go first because the AT_REMOVEDIR call below fails on a
    // directory that still has entries.
    base::Result<std::vector<std::string>> names = namesAt(fd.get(), shown);
    if (!names.ok()) return names.error();
    for (const std::string& child : *names) {
      if (base::Error err = removeAt(fd.get(), child, joinPath(shown, child))) return err;
    }
    if (base::Error err = fd.Close(shown)) return err;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return base::Errno(errno, "remove", shown);
    return {};
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return base::Errno(errno, "remove", shown);
  return {};
}

// Erases a private tree: checked whole first, then removed through one confined handle.
base::Error eraseTree(const std::string& clean) {
  // Nothing is removed unless the whole tree is known to hold only directories and files.
  if (base::Error err = CheckErasable(clean)) return err;
  // The check closed its own handle, so the path is opened anew and may name something else by
  // now. The listing, the second check and the removals all use this one handle.
  base::Result<int> opened = openDirAt(AT_FDCWD, clean, clean);
  if (!opened.ok()) return base::Wrap(ErrEraseRefused, opened.error());
  Fd handle(*opened);
  base::Error failure;
  std::vector<std::string> names;
  if (base::Result<std::vector<std::string>> listed = namesAt(handle.get(), clean); !listed.ok()) {
    failure = listed.error();
  } else {
    // These names are taken before the second check. An entry added at this level later is not in
    // the list, so it is not removed, and the final rmdir fails on the directory that still holds
    // it.
    names = std::move(listed).value();
    // The tree may have changed since the check; the walk through the handle is what counts.
    failure = checkTreeAt(handle.get(), clean);
  }
  if (!failure) {
    for (const std::string& name : names) {
      if ((failure = removeAt(handle.get(), name, joinPath(clean, name)))) break;
    }
  }
  base::Error closed = handle.Close(clean);
  if (failure || closed) return base::Join({failure, closed});
  if (::rmdir(clean.c_str()) != 0) return base::Errno(errno, "remove", clean);
  return store::SyncDir(ParentDir(clean));
}

bool isPrivateDirectory(const std::string& path) { return filesecurity::CheckPrivate(path, true).ok(); }

bool isSiblingOfAnyKind(std::string_view base, std::string_view name) {
  for (std::string_view kind : {kReplacementKind, kOldKind, kRecoveryKind, kEraseKind}) {
    if (SiblingIndex(base, kind, name)) return true;
  }
  return false;
}

}  // namespace

// Works on the text alone and never asks where a link leads. A ".." removes the last kept part
// unless that is itself ".."; with nothing to remove it is kept in a relative path and dropped at
// the root. "/x/y/../B" becomes "/x/B", "a/../../b" becomes "../b" and "/../x" becomes "/x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string BaseName(std::string_view clean) {
  size_t slash = clean.rfind('/');
  if (slash == std::string_view::npos) return std::string(clean);
  if (slash + 1 == clean.size()) return "/";
  return std::string(clean.substr(slash + 1));
}

std::string ParentDir(std::string_view clean) {
  size_t slash = clean.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(clean.substr(0, slash));
}

// Strips the base, the dot and the kind, then judges the rest: nothing means index 0, otherwise a
// dash and a number must follow. For base "B" and kind "old", "B.old-42" leaves "-42" and gives
// 42, while "B.older" leaves "er" and is refused. An accepted name is the one SiblingName writes
// for its index.
std::optional<uint64_t> SiblingIndex(std::string_view base, std::string_view kind, std::string_view name) {
  if (name.size() < base.size() + 1 + kind.size()) return std::nullopt;
  if (name.substr(0, base.size()) != base || name[base.size()] != '.') return std::nullopt;
  name.remove_prefix(base.size() + 1);
  if (name.substr(0, kind.size()) != kind) return std::nullopt;
  name.remove_prefix(kind.size());
  if (name.empty()) return 0;
  if (name.front() != '-') return std::nullopt;
  name.remove_prefix(1);
  // Canonical positive decimal only: no sign, no leading zero, and no overflow.
  if (name.empty() || name.front() == '0' || name.size() > 19) return std::nullopt;
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the loop cannot
  // overflow. A suffix of "-0" has been refused already, since index 0 is written without one.
  uint64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::string SiblingName(std::string_view base, std::string_view kind, uint64_t index) {
  std::string name = std::string(base) + "." + std::string(kind);
  if (index > 0) name += "-" + std::to_string(index);
  return name;
}

base::Result<std::vector<std::string>> Entries(const std::string& dir) {
  base::Result<int> fd = openDirAt(AT_FDCWD, dir, dir);
  if (!fd.ok()) return fd.error();
  Fd handle(*fd);
  return namesAt(handle.get(), dir);
}

std::vector<std::string> Listing(const std::string& installed, std::string_view kind) {
  const std::string clean = CleanPath(installed);
  const std::string base = BaseName(clean), parent = ParentDir(clean);
  base::Result<std::vector<std::string>> names = Entries(parent);
  if (!names.ok()) return {};
  std::vector<std::pair<uint64_t, std::string>> found;
  for (const std::string& name : *names) {
    std::optional<uint64_t> index = SiblingIndex(base, kind, name);
    if (!index) continue;
    std::string path = joinPath(parent, name);
    if (isPrivateDirectory(path)) found.emplace_back(*index, std::move(path));
  }
  // Pairs compare by index first, which puts 9 ahead of 10; the sorted names from Entries have
  // "B.erase-10" before "B.erase-9".
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [index, path] : found) out.push_back(std::move(path));
  return out;
}

// Walks the sorted indexes and raises free while they follow on from 0: used 0 and 2 give 1, used
// 0 and 1 give 2. Privacy is not asked, so a foreign "B.old" still takes index 0. Nothing is
// created or reserved, and an unreadable parent gives index 0.
std::string NextFreeName(const std::string& installed, std::string_view kind) {
  const std::string clean = CleanPath(installed);
  const std::string base = BaseName(clean), parent = ParentDir(clean);
  std::vector<uint64_t> used;
  if (base::Result<std::vector<std::string>> names = Entries(parent); names.ok()) {
    for (const std::string& name : *names) {
      if (std::optional<uint64_t> index = SiblingIndex(base, kind, name)) used.push_back(*index);
    }
  }
  std::sort(used.begin(), used.end());
  uint64_t free = 0;
  for (uint64_t index : used) {
    if (index == free) ++free;
    else if (index > free) break;
  }
  return joinPath(parent, SiblingName(base, kind, free));
}

// With several private recovery siblings the lowest index wins, so saving, reading and clearing
// the target agree on one directory. With none, the result is only a name for one.
std::string RecoveryDirectory(const std::string& installed) {
  std::vector<std::string> listed = Listing(installed, kRecoveryKind);
  return listed.empty() ? NextFreeName(installed, kRecoveryKind) : listed.front();
}

base::Result<std::string> EnsureRecoveryDirectory(const std::string& installed) {
  std::string dir = RecoveryDirectory(installed);
  if (base::Error err = PrivateDirectory(dir)) return err;
  return dir;
}

// lstat refuses a link or a file at path itself before anything is opened, and a failed open
// counts as a refusal too. A missing path keeps its plain errno error instead.
base::Error CheckErasable(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Errno(errno, "lstat", path);
  if (!S_ISDIR(st.st_mode)) return base::Annotate(path, ErrEraseRefused);
  base::Result<int> fd = openDirAt(AT_FDCWD, path, path);
  if (!fd.ok()) return base::Wrap(ErrEraseRefused, fd.error());
  Fd handle(*fd);
  return checkTreeAt(handle.get(), path);
}

// Unlike eraseTree this does not check the tree first: links and special files below target are
// unlinked as they are met, and a failure part way leaves the earlier removals done.
base::Error RemoveForeign(const std::string& target) {
  const std::string clean = CleanPath(target);
  struct ::stat st {};
  if (::lstat(clean.c_str(), &st) != 0) return base::Errno(errno, "lstat", clean);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(clean.c_str()) != 0) return base::Errno(errno, "remove", clean);
    return {};
  }
  base::Result<int> fd = openDirAt(AT_FDCWD, clean, clean);
  if (!fd.ok()) return fd.error();
  Fd handle(*fd);
  base::Error failure;
  if (base::Result<std::vector<std::string>> names = namesAt(handle.get(), clean); !names.ok()) {
    failure = names.error();
  } else {
    for (const std::string& name : *names) {
      if ((failure = removeAt(handle.get(), name, joinPath(clean, name)))) break;
    }
  }
  base::Error closed = handle.Close(clean);
  if (failure || closed) return base::Join({failure, closed});
  if (::rmdir(clean.c_str()) != 0) return base::Errno(errno, "remove", clean);
  return {};
}

std::function<base::Error(const std::string&)> removeForeignEntry = RemoveForeign;

}  // namespace startover

using startover::CleanPath;

base::Error PrivateDirectory(const std::string& dir) {
  // EEXIST says only that some entry has the name, perhaps a file or a link; the privacy check
  // that follows decides whether it will do. A missing parent is an error, since only the last
  // element is created.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Errno(errno, "mkdir", dir);
  if (base::Error err = filesecurity::CheckPrivate(dir, true)) return err;
  // The directory is an entry of its parent: until the parent is flushed a power cut may take it
  // back, and with it every file written into it and flushed since. An existing one is flushed
  // too, since a call that made it may have ended before its flush.
  return store::SyncDir(startover::ParentDir(CleanPath(dir)));
}

bool SamePath(std::string_view a, std::string_view b) { return CleanPath(a) == CleanPath(b); }

bool StateUnavailable(const std::string& dir) {
  if (dir.empty()) return false;
  struct ::stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno != ENOENT;
  base::Result<core::Capsule> record = readCoreCapsule(dir);
  if (record.ok()) return false;
  // The directory was found by lstat above, so ENOENT here stands for a missing file inside it.
  // Other read errors, such as a directory that is not private, give false.
  return base::Is(record.error(), ErrRecovery) || base::IsErrno(record.error(), ENOENT);
}

base::Result<store::Release> LockState(const std::string& dir) {
  if (base::Error err = filesecurity::CheckPrivate(dir, true)) return err;
  const std::string lock = dir + "/" + std::string(kLockFile);
  if (base::Error err = filesecurity::CheckPrivate(lock, false)) return err;
  return store::Lock(lock);
}

std::string ReplacementDirectory(const std::string& installed) {
  std::vector<std::string> listed = startover::Listing(installed, kReplacementKind);
  return listed.empty() ? startover::NextFreeName(installed, kReplacementKind) : listed.front();
}

// A failure to clear foreign entries is ignored, because ReplacementDirectory passes over a name
// that is still taken. Once the loop has erased the private replacements, that call finds none
// listed and returns the lowest free name, so clearing "B.replacement" and "B.replacement-1" gives
// "B.replacement" again.
base::Error PrepareReplacement(const std::string& installed, const core::Capsule& initial) {
  (void)ClearForeignReplacement(installed);
  for (const std::string& sibling : startover::Listing(installed, kReplacementKind)) {
    // Taking the lock first keeps a pairing that another process still runs from being erased.
    base::Result<store::Release> lock = LockState(sibling);
    // Only a lock held elsewhere stops the staging here. A sibling whose lock fails for another
    // reason goes on to EraseState, which makes its own checks on privacy and content.
    if (!lock.ok() && base::Is(lock.error(), store::ErrLocked)) return lock.error();
    if (lock.ok()) (*lock)();
    if (base::Error err = EraseState(sibling, sibling)) return err;
  }
  return InitializeCore(ReplacementDirectory(installed), initial);
}

namespace {

// "target.json".
struct TargetFile {
  std::string incarnation;
  std::string login;
  strictjson::RawJSON identity;
  std::string enrollment_id;
  bool website_filter = false;
  static constexpr auto JsonFields() {
    namespace sj = strictjson;
    return std::tuple{sj::Field("incarnation", &TargetFile::incarnation, sj::kOmitEmpty),
                      sj::Field("login", &TargetFile::login),
                      sj::Field("identity", &TargetFile::identity),
                      sj::Field("enrollment_id", &TargetFile::enrollment_id, sj::kOmitEmpty),
                      sj::Field("website_filter", &TargetFile::website_filter, sj::kOmitEmpty)};
  }
};

// An error converts to true, so these checks give up on failure. A missing directory, a file that
// is not private and bytes that do not decode all give nullopt alike.
std::optional<TargetFile> readRecoveryTarget(const std::string& installed) {
  const std::string dir = startover::RecoveryDirectory(installed);
  if (filesecurity::CheckPrivate(dir, true)) return std::nullopt;
  const std::string path = dir + "/" + std::string(startover::kRecoveryTargetFile);
  if (filesecurity::CheckPrivate(path, false)) return std::nullopt;
  // The target is small; a file beyond the record's own limit is not one.
  base::Result<std::string> bytes = store::ReadFile(path, static_cast<size_t>(kMaxCapsuleBytes));
  if (!bytes.ok()) return std::nullopt;
  TargetFile target;
  if (store::Decode(*bytes, target)) return std::nullopt;
  return target;
}

core::Capsule partialRecord(TargetFile file) {
  core::Capsule out;
  // Login and identity count only as a pair: with either missing the whole record stays empty, the
  // incarnation and enrollment id included.
  if (file.login.empty() || file.identity.text.empty()) return out;
  out.store_incarnation = std::move(file.incarnation);
  out.selected_login = std::move(file.login);
  out.selected_identity = std::move(file.identity);
  out.enrollment.enrollment_id = std::move(file.enrollment_id);
  return out;
}

}  // namespace

std::optional<std::pair<core::Capsule, bool>> startover::DecodeRecoveryTarget(std::string_view bytes) {
  TargetFile target;
  if (store::Decode(bytes, target)) return std::nullopt;
  const bool filter = target.website_filter;
  return std::pair{partialRecord(std::move(target)), filter};
}

base::Error SaveRecoveryTarget(const std::string& installed, const core::Capsule& target, bool website_filter) {
  base::Result<std::string> dir = startover::EnsureRecoveryDirectory(installed);
  if (!dir.ok()) return dir.error();
  // Filled by position, so the values must follow the field order of TargetFile.
  TargetFile file{target.store_incarnation, target.selected_login, target.selected_identity,
                  target.enrollment.enrollment_id, website_filter};
  base::Result<std::string> compact = strictjson::MarshalChecked(file);
  if (!compact.ok()) return compact.error();
  return writePrivateFile(*dir + "/" + std::string(startover::kRecoveryTargetFile), *compact);
}

core::Capsule RecoveryTarget(const std::string& installed) {
  std::optional<TargetFile> file = readRecoveryTarget(installed);
  return file ? partialRecord(std::move(*file)) : core::Capsule();
}

bool RecoveryWebsiteFilter(const std::string& installed) {
  std::optional<TargetFile> file = readRecoveryTarget(installed);
  return file && file->website_filter;
}

base::Error ClearRecoveryTarget(const std::string& installed) {
  const std::string path = startover::RecoveryDirectory(installed) + "/" + std::string(startover::kRecoveryTargetFile);
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? base::Error() : base::Errno(errno, "remove", path);
  // Until the directory is flushed a power cut may bring the cleared target back.
  return store::SyncDir(startover::RecoveryDirectory(installed));
}

bool ReplacementStaged(const std::string& installed, std::string_view login) {
  base::Result<core::Capsule> record = readCoreCapsule(ReplacementDirectory(installed));
  // A fresh replacement has a readable record too, but one that still allows pairing, so reading
  // it is not enough. The login is compared because the staged pairing may be for someone else.
  return record.ok() && !record->PairingAllowed() && record->selected_login == login;
}

base::Error EraseState(const std::string& target, const std::string& fixed) {
  // The empty test is needed beside SamePath: cleaning turns an empty path into ".", so two empty
  // arguments would compare equal and name the working directory.
  if (fixed.empty() || !SamePath(target, fixed)) return ErrEraseRefused;
  const std::string clean = CleanPath(target);
  struct ::stat st {};
  if (::lstat(clean.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Errno(errno, "lstat", clean);
  }
  // ErrEraseRefused is joined in so that callers can match the refusal while the cause stays in
  // the error.
  if (base::Error err = filesecurity::CheckPrivate(clean, true)) return base::Join({ErrEraseRefused, err});
  return startover::eraseTree(clean);
}

namespace startover {
namespace {
// The parent's entries for a clearing, or why there must be none. An entry is private only inside
// trusted ancestors, so under an untrusted parent every sibling would look foreign, the private
// aside that holds the only copy of the old state included: the clearing then removes nothing and
// says why (the state directory's own checks refuse to run there as well). Empty for no parent.
base::Result<std::vector<std::string>> clearable(const std::string& clean, const std::string& parent) {
  base::Result<std::vector<std::string>> names = Entries(parent);
  if (!names.ok()) {
    if (base::IsErrno(names.error(), ENOENT)) return std::vector<std::string>{};
    return names.error();
  }
  if (base::Error err = filesecurity::CheckAncestors(clean)) return err;
  return names;
}
}  // namespace
}  // namespace startover

base::Error ClearForeignReplacement(const std::string& installed) {
  if (installed.empty()) return {};
  const std::string clean = CleanPath(installed);
  const std::string base = startover::BaseName(clean), parent = startover::ParentDir(clean);
  base::Result<std::vector<std::string>> names = startover::clearable(clean, parent);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    if (!startover::isSiblingOfAnyKind(base, name)) continue;
    const std::string path = parent + "/" + name;
    // A private sibling is kept, as it may hold the only copy of a state. The result is dropped,
    // so one failed removal does not keep the loop from the next entry.
    if (!startover::isPrivateDirectory(path)) (void)startover::removeForeignEntry(path);
  }
  return {};
}

// Reaches further than ClearForeignReplacement: it also takes in B itself, non-canonical names
// such as "B.old-01" and others such as "B.notes". A private entry stays whatever its name.
base::Error ClearForeignEntries(const std::string& installed) {
  if (installed.empty()) return {};
  const std::string clean = CleanPath(installed);
  const std::string base = startover::BaseName(clean), parent = startover::ParentDir(clean);
  base::Result<std::vector<std::string>> names = startover::clearable(clean, parent);
  if (!names.ok()) return names.error();
  std::vector<base::Error> failures;
  for (const std::string& name : *names) {
    // Only B itself and names of the B.<something> form: a bare prefix match would take in
    // unrelated entries of a shared parent (B "x" against "xylophone").
    const bool ours = name == base || (name.size() > base.size() && name.compare(0, base.size(), base) == 0 &&
                                       name[base.size()] == '.');
    if (!ours) continue;
    const std::string path = parent + "/" + name;
    if (!startover::isPrivateDirectory(path)) failures.push_back(startover::removeForeignEntry(path));
  }
  // A successful removal adds an empty error to the list, and joining nothing but empty errors
  // gives success.
  return base::Join(std::move(failures));
}

}  // namespace tavmin::agent
