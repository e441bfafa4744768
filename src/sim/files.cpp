#include "sim/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace tavmin::sim {

base::Result<std::optional<std::string>> ReadStateFile(const std::string& path, size_t limit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Errno(errno, "open", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return base::Errno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return base::Errno(EINVAL, "read", path);
  // Sized by what the file holds now, so small files cost little; a file that grows meanwhile is
  // still read only to the bound.
  const size_t first = static_cast<size_t>(st.st_size) < limit ? static_cast<size_t>(st.st_size) + 1 : limit + 1;
  std::string bytes(first, '\0');
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > limit) break;
      bytes.resize(bytes.size() * 2 > limit + 1 ? limit + 1 : bytes.size() * 2);
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno, "read", path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return base::Errno(EFBIG, "read", path);
  bytes.resize(got);
  return std::optional<std::string>(std::move(bytes));
}

base::Result<std::optional<std::string>> ReadStateFileVersioned(const std::string& path, size_t limit) {
  static auto* cache = new VersionCache<std::string>;
  const int64_t read_at = filesecurity::WallNanos();
  struct stat version {};
  if (::lstat(path.c_str(), &version) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return ReadStateFile(path, limit);
  }
  const bool regular = S_ISREG(version.st_mode);
  if (regular) {
    // An answer read under a larger bound is no answer to this one.
    if (auto bytes = cache->find(path, version); bytes && bytes->size() <= limit) {
      return std::optional<std::string>(std::move(*bytes));
    }
  }
  auto bytes = ReadStateFile(path, limit);
  // The bytes were read after the status: they are at least as new as its version.
  if (regular && bytes.ok() && bytes->has_value()) cache->keep(path, version, read_at, **bytes);
  return bytes;
}

}  // namespace tavmin::sim
