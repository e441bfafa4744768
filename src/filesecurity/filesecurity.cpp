#include "filesecurity/filesecurity.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <vector>

#include "base/pass.h"
#include "base/unique_fd.h"

namespace tavmin::filesecurity {
namespace {

class Acl {
 public:
  explicit Acl(acl_t acl) : acl_(acl) {}
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  ~Acl() {
    if (acl_ != nullptr) ::acl_free(acl_);
  }
  acl_t get() const { return acl_; }

 private:
  acl_t acl_;
};

// rwx of an entry as the low three mode bits; -1 when the permission set cannot be read.
int EntryPerms(acl_entry_t entry) {
  acl_permset_t set = nullptr;
  if (::acl_get_permset(entry, &set) != 0) return -1;
  int bits = 0;
  const std::pair<acl_perm_t, int> perms[] = {{ACL_READ, 4}, {ACL_WRITE, 2}, {ACL_EXECUTE, 1}};
  for (const auto& [perm, bit] : perms) {
    int has = ::acl_get_perm(set, perm);
    if (has < 0) return -1;
    if (has > 0) bits |= bit;
  }
  return bits;
}

// The native check: true when the ACL of path delegates nothing (strict) or no write (not
// strict) to anyone but root and the effective user.
bool AclTrusted(const std::string& path, bool strict) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;

  int extended = ::acl_extended_fd(fd.get());
  if (extended < 0) {
    // A file system without ACLs has no list to delegate through.
    return errno == ENOTSUP || errno == EOPNOTSUPP;
  }
  if (extended == 0) return true;

  Acl acl(::acl_get_fd(fd.get()));
  if (acl.get() == nullptr || ::acl_valid(acl.get()) != 0) return false;

  // The mask caps every named entry; a valid list with named entries always has one.
  int mask = 7;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    int got = ::acl_get_entry(acl.get(), which, &entry);
    if (got < 0) return false;
    if (got == 0) break;
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &tag) != 0) return false;
    if (tag == ACL_MASK) {
      mask = EntryPerms(entry);
      if (mask < 0) return false;
    }
  }

  const uid_t self = base::EffectiveUid();
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    int got = ::acl_get_entry(acl.get(), which, &entry);
    if (got < 0) return false;
    if (got == 0) return true;
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &tag) != 0) return false;
    switch (tag) {
      case ACL_USER_OBJ:
      case ACL_GROUP_OBJ:
      case ACL_OTHER:
      case ACL_MASK:
        continue;  // the permission bits: the callers judge them through the mode
      case ACL_USER:
      case ACL_GROUP:
        break;
      default:
        return false;
    }
    int perms = EntryPerms(entry);
    if (perms < 0) return false;
    perms &= mask;
    if (perms == 0) continue;
    if (!strict && (perms & 2) == 0) continue;
    if (tag == ACL_GROUP) return false;
    void* qualifier = ::acl_get_qualifier(entry);
    if (qualifier == nullptr) return false;
    const uid_t uid = *static_cast<const uid_t*>(qualifier);
    ::acl_free(qualifier);
    if (uid != 0 && uid != self) return false;
  }
}

// AclTrusted of a path that a status call has just found not to be a symbolic link: one read of
// its access list by name, and the full reading only when it has one. Files and folders without a
// list of their own (nearly all) cost that one call. A default list, which a folder hands to the
// entries created in it later, never grants anything on the folder itself, so it is not read.
bool AclTrustedExamined(const std::string& path, bool strict) {
  if (::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) < 0) {
    // No list: the permission bits alone, which the callers judge. A file system without ACLs has
    // no list to delegate through.
    return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
  }
  return AclTrusted(path, strict);
}

// The private test of what lstat found at path: owner, kind and mode, then its ACL.
base::Error CheckPrivateExamined(const std::string& path, const struct ::stat& st, bool directory) {
  const bool kind_ok = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (st.st_uid != base::EffectiveUid() || !kind_ok || (st.st_mode & 0077) != 0) return ErrNotPrivate;
  return AclTrustedExamined(path, true) ? base::Error() : ErrACL;
}

}  // namespace

base::Result<std::string> Absolute(const std::string& path) {
  std::string joined;
  if (path.empty() || path.front() != '/') {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return base::Errno(errno, "getwd");
      buf.resize(buf.size() * 2);
    }
    joined = buf.data();
    joined += '/';
  }
  joined += path;

  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}


base::Error CheckACL(const std::string& path, bool strict) {
  return AclTrusted(path, strict) ? base::Error() : ErrACL;
}

base::Error CheckPrivate(const std::string& path, bool directory) {
  auto abs = Absolute(path);
  if (!abs.ok()) return abs.error();
  struct ::stat st {};
  if (::lstat(abs->c_str(), &st) != 0) return base::Errno(errno, "lstat", *abs);
  if (auto err = CheckPrivateExamined(*abs, st, directory)) return err;
  return CheckAncestors(*abs);
}

base::Error CheckPrivateIn(const std::string& folder, const std::string& path, bool directory) {
  auto abs = Absolute(path);
  if (!abs.ok()) return abs.error();
  auto dir = Absolute(folder);
  if (!dir.ok()) return dir.error();
  // Only an entry of the folder itself has nothing else above it.
  if (*abs == *dir || Parent(*abs) != *dir) return CheckPrivate(*abs, directory);
  struct ::stat st {};
  if (::lstat(abs->c_str(), &st) != 0) return base::Errno(errno, "lstat", *abs);
  return CheckPrivateExamined(*abs, st, directory);
}

base::Error CheckAncestors(const std::string& path) {
  auto abs = Absolute(path);
  if (!abs.ok()) return abs.error();
  const uid_t self = base::EffectiveUid();
  std::string dir = Parent(*abs);
  for (;;) {
    struct ::stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return base::Errno(errno, "lstat", dir);
    if (!S_ISDIR(st.st_mode)) return ErrUntrustedAncestor;
    if (st.st_uid != 0 && st.st_uid != self) return ErrUntrustedAncestor;
    // A root-owned sticky directory (the system's temporary folder) lets others add entries but
    // never remove or rename ours.
    const bool root_sticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & 0022) != 0 && !root_sticky) return ErrWritableAncestor;
    if (!AclTrustedExamined(dir, false)) return ErrACL;
    std::string up = Parent(dir);
    if (up == dir) return {};
    dir = std::move(up);
  }
}

base::Result<struct ::stat> Stat(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Errno(errno, "stat", path);
  return st;
}

base::Result<struct ::stat> Lstat(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Errno(errno, "lstat", path);
  return st;
}

bool SameVersion(const FileStatus& a, const FileStatus& b) {
  if (!a || !b) return false;
  return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
         a->st_mode == b->st_mode && a->st_mtim.tv_sec == b->st_mtim.tv_sec &&
         a->st_mtim.tv_nsec == b->st_mtim.tv_nsec && a->st_ctim.tv_sec == b->st_ctim.tv_sec &&
         a->st_ctim.tv_nsec == b->st_ctim.tv_nsec;
}

int64_t ChangeTime(const FileStatus& status) {
  if (!status) return 0;
  return static_cast<int64_t>(status->st_ctim.tv_sec) * 1'000'000'000 + status->st_ctim.tv_nsec;
}

bool Settled(const FileStatus& status, int64_t wall_ns) {
  if (!status) return false;
  const int64_t changed = ChangeTime(status);
  return changed < wall_ns && wall_ns - changed > kSettledAfter;
}

int64_t WallNanos() {
  struct ::timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace tavmin::filesecurity

namespace tavmin::filesecurity {

base::Result<std::string> ReadRootOwned(const std::string& path, size_t limit) {
  auto fail = [&](std::string_view what) { return base::Annotate(path + ": " + std::string(what), ErrRootFile); };
  if (path.empty() || path.front() != '/') return fail("not absolute");
  auto clean = Absolute(path);
  if (!clean.ok() || *clean != path) return fail("not clean");
  std::string element = path;
  for (bool leaf = true;; leaf = false) {
    struct ::stat st {};
    if (::lstat(element.c_str(), &st) != 0) return fail("cannot examine " + element);
    if (S_ISLNK(st.st_mode)) return fail(element + " is a symbolic link");
    if ((st.st_mode & 022) != 0) return fail(element + " is writable by group or others");
    if (st.st_uid != 0) return fail(element + " is not owned by root");
    if (!AclTrusted(element, false)) return fail(element + " has an ACL that delegates write");
    if (leaf) {
      if (!S_ISREG(st.st_mode)) return fail("not a regular file");
      if (static_cast<uint64_t>(st.st_size) > limit) return fail("larger than the limit");
      if (st.st_nlink != 1) return fail("has more than one link");
    } else if (!S_ISDIR(st.st_mode)) {
      return fail(element + " is not a directory");
    }
    if (element == "/") break;
    element = Parent(element);
  }
  // What was examined may have been replaced since: the open waits on nothing and only the regular
  // file examined above is read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail("cannot open");
  struct ::stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != 0) return fail("not a regular file");
  base::Result<std::string> bytes = base::ReadUpTo(fd.get(), limit, path);
  if (!bytes.ok()) return fail("cannot read");
  if (bytes->size() > limit) return fail("larger than the limit");
  return bytes;
}

}  // namespace tavmin::filesecurity
