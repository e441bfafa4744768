#pragma once
// Trust checks for the files that carry state or trust. A state file is only believed when it is
// private to the process's effective user (root for the daemon), when nobody else can replace it
// through a directory above it, and when no access-control entry hands it to someone else. The
// version test tells a caller whether a file is still the one it last wrote or read.
//
// Access-control lists are the POSIX ACLs of the file system. Their owner, owning-group, mask and
// other entries are the permission bits, which the callers check through the mode; the entries
// examined here are the named user and named group entries, taken with the mask applied.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace tavmin::filesecurity {

inline const base::Error ErrNotPrivate =
    base::New("state requires current ownership, private permissions and no symlinks");
inline const base::Error ErrUntrustedAncestor = base::New("untrusted state ancestor");
inline const base::Error ErrWritableAncestor = base::New("writable state ancestor");
inline const base::Error ErrACL = base::New("filesystem ACL unavailable or delegates access");

// The absolute, lexically clean form of path ("." and ".." resolved, no repeated or trailing
// slash), so that walking up by name visits exactly the directories above it.
base::Result<std::string> Absolute(const std::string& path);
// The directory holding a clean absolute path; "/" for "/" itself.
std::string Parent(const std::string& path);

// The path, which must exist, is a private directory (directory true) or a private regular file
// of the effective user: not a symbolic link, no permission bit for group or others, an ACL that
// grants nothing to anyone but root and the effective user, and trusted ancestors.
base::Error CheckPrivate(const std::string& path, bool directory);

// CheckPrivate of path, an entry of folder, when folder has just passed CheckPrivate(folder, true):
// a private folder is a trusted ancestor, so only path itself is examined, and the folders above
// are not walked a second time. A path that is not directly inside folder gets the whole
// CheckPrivate.
base::Error CheckPrivateIn(const std::string& folder, const std::string& path, bool directory);

// Every directory above the absolute path, up to "/", is a real directory owned by root or the
// effective user, not writable by group or others unless it is root-owned and sticky, and has no
// ACL entry that lets anyone else modify it.
base::Error CheckAncestors(const std::string& path);

// strict: the path's ACL grants nothing to anyone but root and the effective user. Not strict: it
// grants no right to modify to anyone else. A symbolic link is refused.
base::Error CheckACL(const std::string& path, bool strict);

// Reads a root-owned file that nobody else can change. path must be absolute and already clean
// (no ".", "..", doubled or trailing slash). The file and every directory above it up to "/" exist,
// are not symbolic links, are owned by uid 0, are not writable by group or others and have no ACL
// entry that delegates write; the file is a regular file of at most limit bytes with one link. It
// is then opened without following links and read with one read of at most limit + 1 bytes.
// Every failure is ErrRootFile (wrapped with what failed).
inline const base::Error ErrRootFile = base::New("untrusted or unreadable root file");
base::Result<std::string> ReadRootOwned(const std::string& path, size_t limit);

// A file's status as a status call returned it; empty when none was read.
using FileStatus = std::optional<struct ::stat>;

// The status of path, following a final symbolic link (Stat) or not (Lstat).
base::Result<struct ::stat> Stat(const std::string& path);
base::Result<struct ::stat> Lstat(const std::string& path);

// True when both statuses were read and name the same device, inode, size, mode, modification
// time and change time: an atomic replacement always gives a new inode, so a file rewritten with
// equal bytes still counts as changed.
bool SameVersion(const FileStatus& a, const FileStatus& b);

// The inode change time in nanoseconds since the epoch; 0 for an empty status.
int64_t ChangeTime(const FileStatus& status);

// Whether status, read at wall time wall_ns (nanoseconds since the epoch, taken before the status
// call), shows a file whose last change lies more than kSettledAfter before that: every later change
// then gives it a different change time, however coarse the file system's clock, so an equal
// version is the same content. A file changed just before (or with a change time ahead of the wall
// clock, which was set back) may change again without a visible difference: not settled.
inline constexpr int64_t kSettledAfter = 1'000'000'000;
bool Settled(const FileStatus& status, int64_t wall_ns);
// The wall clock in nanoseconds since the epoch, as Settled takes it.
int64_t WallNanos();

}  // namespace tavmin::filesecurity
