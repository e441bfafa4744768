/*
 * Empties or deletes a directory tree through open descriptors. The recursive helper first
 * collects the names in a directory, then examines and removes each one relative to the caller's
 * descriptor, going one level down for a real subdirectory. Failures are gathered and joined, so
 * one stubborn entry does not stop the removal of its siblings.
 */
#include "update/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/unique_fd.h"

namespace tavmin::update::detail {
namespace {

// The update directory holds one level of transient folders; anything far deeper is not ours.
constexpr int kCleanDepth = 32;

// Removes every entry of the open directory dir (except keep at the top), never following a
// link: a link is removed as itself, a directory emptied through its own descriptor first.
base::Error RemoveIn(int dir, std::string_view keep, int depth, const std::string& where) {
  if (depth > kCleanDepth) return base::Errno(ELOOP, "clean", where);
  // Opening "." gives the listing its own read position and leaves dir usable for the calls below.
  base::UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (listing.get() < 0) return base::Errno(errno, "open", where);
  // On success the stream owns the descriptor and closedir closes it, hence the release below; on
  // failure listing still closes it.
  DIR* d = ::fdopendir(listing.get());
  if (d == nullptr) return base::Errno(errno, "open", where);
  (void)listing.release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == keep) continue;
    names.emplace_back(name);
  }
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return base::Errno(read_err, "read", where);

  std::vector<base::Error> errs;
  for (const std::string& name : names) {
    const std::string path = where + "/" + name;
    struct ::stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
      // An entry that vanished after the listing counts as removed.
      if (errno != ENOENT) errs.push_back(base::Errno(errno, "stat", path));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      base::UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) {
        errs.push_back(base::Errno(errno, "open", path));
        continue;
      }
      // The empty keep matches no name, so a deeper entry called like the kept one is removed too.
      if (base::Error err = RemoveIn(sub.get(), {}, depth + 1, path)) {
        errs.push_back(err);
        continue;
      }
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) < 0 && errno != ENOENT) {
        errs.push_back(base::Errno(errno, "remove", path));
      }
    } else if (::unlinkat(dir, name.c_str(), 0) < 0 && errno != ENOENT) {
      errs.push_back(base::Errno(errno, "remove", path));
    }
  }
  return base::Join(std::move(errs));
}

}  // namespace

base::Error RemoveEntries(const std::string& dir, std::string_view keep) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Errno(errno, "open", dir);
  return RemoveIn(fd.get(), keep, 0, dir);
}

base::Error RemoveTree(const std::string& dir) {
  if (base::Error err = RemoveEntries(dir, {})) return err;
  if (::rmdir(dir.c_str()) < 0 && errno != ENOENT) return base::Errno(errno, "remove", dir);
  return {};
}

}  // namespace tavmin::update::detail
