/*
 * Locks, reads and atomically replaces files, and reports failures as base::Error values. The
 * write functions all end in WriteFileFrom, which fills a temporary file beside the target and
 * renames it into place; the private variants check the directory and the target first. Both
 * whole-file reads go through ReadUpTo with a cap. Lock passes its descriptor to a Release::File
 * that the copies of a Release share. The fault hook is process-wide state behind its own mutex,
 * and WriteFileFrom consults it before its steps.
 */
#include "store/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <random>
#include <utility>

#include "base/pass.h"
#include "base/unique_fd.h"
#include "filesecurity/filesecurity.h"

namespace tavmin::store {

// Owns the locked descriptor, with -1 once it is dropped. It cannot be copied, since two owners
// would close the same number twice; Release shares it through a shared_ptr instead.
struct Release::File {
  explicit File(int descriptor) : fd(descriptor) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Drop(); }

  void Drop() {
    // The exchange gives the descriptor to one caller only, so threads that release at the same
    // moment cannot close a number that may already belong to another file. LOCK_UN ends the lock
    // even if a forked child still has the descriptor open, which close alone would not do.
    int old = fd.exchange(-1);
    if (old < 0) return;
    ::flock(old, LOCK_UN);
    ::close(old);
  }

  std::atomic<int> fd;
};

void Release::operator()() const {
  if (file_) file_->Drop();
}

bool Release::held() const { return file_ && file_->fd.load() >= 0; }

namespace {

// The directory of path as a path of its own: "." for a bare name, "/" for a name at the root.
std::string DirOf(const std::string& path) {
  if (path.empty()) return ".";
  // Trailing slashes do not count as a name: "x/" is treated as the bare name "x" and gives ".".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  // Skips a run of slashes before the name: for "/var//x" slash is 5 and keep is 3, which gives
  // "/var". Nothing but slashes before the name means the root.
  size_t keep = path.find_last_not_of('/', slash);
  if (keep == std::string::npos) return "/";
  return path.substr(0, keep + 1);
}

std::string JoinName(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Returns at most cap bytes and does not say whether more follow; ReadFile finds that out by
// asking for one byte more than its limit.
base::Result<std::string> ReadUpTo(const std::string& path, size_t cap) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Errno(errno, "open", path);
  std::string out;
  struct ::stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    // The extra byte leaves room for the read that returns 0 at the end, so a file of the expected
    // size needs no second buffer.
    out.reserve(std::min(cap, static_cast<size_t>(st.st_size) + 1));
  }
  size_t chunk = 64 * 1024;
  while (out.size() < cap) {
    size_t want = std::min(chunk, cap - out.size());
    // Within what was reserved for the file's size, so that reading a file to its end never makes
    // (and fills) a buffer twice its size; past it, the file grew while it was read.
    if (out.capacity() > out.size()) want = std::min(want, out.capacity() - out.size());
    size_t old = out.size();
    out.resize(old + want);
    ssize_t n = ::read(fd.get(), out.data() + old, want);
    if (n < 0) {
      // errno is saved before another call can change it, and the bytes added for this read are
      // taken off again, since nothing was read into them.
      int e = errno;
      out.resize(old);
      if (e == EINTR) continue;
      return base::Errno(e, "read", path);
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
    if (chunk < 4 * 1024 * 1024) chunk *= 2;
  }
  return out;
}

std::mutex g_hook_mu;
detail::FaultHook g_hook;

base::Error Hook(detail::WriteStep step, int fd) {
  detail::FaultHook hook;
  {
    std::lock_guard lock(g_hook_mu);
    if (!g_hook) return {};
    // The hook is copied under the mutex and called after it is released, so a slow hook holds up
    // nobody and one that installs or clears a hook does not deadlock.
    hook = g_hook;
  }
  return hook(step, fd);
}

// One generator per thread needs no lock. Two callers may still draw the same number, for example
// after a fork copies the generator's state; O_EXCL in CreateTemp then refuses the second name and
// another is drawn.
uint64_t RandomSuffix() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  return gen() & 0xffffffffu;
}

constexpr std::string_view kTempPrefix = ".tavmin-";

// A new temporary file in dir, created exclusively with mode 0600 from the start, so that nobody
// else ever holds it open or sees it with wider permissions.
base::Result<std::pair<int, std::string>> CreateTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = JoinName(dir, std::string(kTempPrefix) + std::to_string(RandomSuffix()));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(name)};
    // Only a taken name is worth another try; a missing directory or a full disk would fail the
    // same way each time.
    if (errno != EEXIST) return base::Errno(errno, "open", name);
  }
  return base::Errno(EEXIST, "createtemp", JoinName(dir, std::string(kTempPrefix) + "*"));
}

// write may take fewer bytes than it was offered, so the loop goes on with the rest: 10 bytes with
// 4 taken leave 6. Empty data succeeds without a call.
base::Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno, "write", name);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<Release> Lock(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::Errno(errno, "open", path);

  // Judge the file actually opened, not what a check saw at this path a moment ago.
  struct ::stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::Errno(errno, "fstat", path);
  // The mask 0077 picks out the group's and others' bits: 0600 leaves 0 and passes, 0644 leaves
  // 0044 and is refused.
  if (!S_ISREG(opened.st_mode) || opened.st_uid != base::EffectiveUid() || (opened.st_mode & 0077) != 0) {
    return filesecurity::ErrNotPrivate;
  }

  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    // The text is ErrLocked's and the system's alone; the path stays readable for a log line.
    if (e == EWOULDBLOCK) return base::Wrap(ErrLocked, base::NotePath(path, base::Errno(e, "")));
    return base::Annotate("cannot lock state directory", base::Errno(e, "flock", path));
  }

  // A lock on a file that was unlinked or replaced meanwhile would keep nobody out.
  struct ::stat now {};
  if (::lstat(path.c_str(), &now) != 0) return base::Errno(errno, "lstat", path);
  if (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) return filesecurity::ErrNotPrivate;

  return Release(std::make_shared<Release::File>(fd.release()));
}

base::Result<std::string> ReadFile(const std::string& path, size_t limit) {
  // At the largest size_t, limit + 1 would wrap to 0 and nothing would be read.
  const size_t cap = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  base::Result<std::string> bytes = ReadUpTo(path, cap);
  if (!bytes.ok()) return bytes;
  if (bytes->size() > limit) return ErrTooLarge;
  return bytes;
}

namespace detail {
base::Result<std::string> ReadAll(const std::string& path) {
  return ReadUpTo(path, std::numeric_limits<size_t>::max());
}
}  // namespace detail

base::Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileFrom(path, [data](const Sink& sink) { return sink(data); }, mode);
}

// failed keeps the first error, and later steps run only while it is empty. Closing is the
// exception: it happens on every path once the temporary file exists.
base::Error WriteFileFrom(const std::string& path, const Producer& produce, mode_t mode) {
  using detail::WriteStep;
  const std::string dir = DirOf(path);
  auto temp = CreateTemp(dir);
  if (!temp.ok()) return temp.error();
  base::UniqueFd fd(temp->first);
  const std::string& name = temp->second;

  base::Error failed = Hook(WriteStep::kMode, fd.get());
  // open's mode is narrowed by the umask, while fchmod sets the bits exactly, before any content
  // is written.
  if (!failed && ::fchmod(fd.get(), mode) != 0) failed = base::Errno(errno, "chmod", name);
  if (!failed) failed = Hook(WriteStep::kWrite, fd.get());
  if (!failed) failed = produce([&](std::string_view bytes) { return WriteAll(fd.get(), bytes, name); });
  if (!failed) failed = Hook(WriteStep::kSync, fd.get());
  // The data must reach the disk before the rename, or a crash could leave path naming a file
  // whose contents were never stored.
  if (!failed && ::fsync(fd.get()) != 0) failed = base::Errno(errno, "sync", name);
  base::Error close_failed = Hook(WriteStep::kClose, fd.get());
  // release takes the descriptor from the UniqueFd first, so it is not closed a second time when
  // fd goes out of scope.
  if (::close(fd.release()) != 0 && !close_failed) close_failed = base::Errno(errno, "close", name);
  if (!failed) failed = close_failed;
  if (failed) {
    ::unlink(name.c_str());
    return failed;
  }

  failed = Hook(WriteStep::kRename, -1);
  if (!failed && ::rename(name.c_str(), path.c_str()) != 0) {
    failed = base::Errno(errno, "rename", name + " " + path);
  }
  if (failed) {
    ::unlink(name.c_str());
    return failed;
  }

  // The target is already replaced here, so an error from this point on no longer means that the
  // old contents are in place.
  if (auto err = Hook(WriteStep::kSyncDir, -1)) return err;
  return SyncDir(dir);
}

bool IsTempName(std::string_view name) { return name.size() > kTempPrefix.size() && name.starts_with(kTempPrefix); }

base::Error SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errno(errno, "open", path);
  base::Error sync_err;
  if (::fsync(fd) != 0) sync_err = base::Errno(errno, "sync", path);
  base::Error close_err;
  if (::close(fd) != 0) close_err = base::Errno(errno, "close", path);
  return sync_err ? sync_err : close_err;
}

bool OutOfSpace(const base::Error& err) { return base::IsErrno(err, ENOSPC) || base::IsErrno(err, EDQUOT); }

bool StorageFault(const base::Error& err) { return OutOfSpace(err) || base::IsErrno(err, EIO); }

base::Error Preallocate(const std::string& path, int64_t size) {
  // Noted before the open creates the file, so that a failed fallocate removes only a file that
  // was not there before.
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.get() < 0) return base::Errno(errno, "open", path);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Errno(errno, "fstat", path);
  if (!S_ISREG(st.st_mode) || st.st_uid != base::EffectiveUid() || (st.st_mode & 0077) != 0) {
    return filesecurity::ErrNotPrivate;
  }
  // Blocks, not the length: a sparse file of the right length would give nothing back.
  if (st.st_blocks * 512 >= size && st.st_size >= size) return {};
  // Mode 0 allocates the blocks and extends a shorter file to size; bytes already in the file stay
  // as they are.
  if (::fallocate(fd.get(), 0, 0, size) != 0) {
    base::Error err = base::Errno(errno, "fallocate", path);
    if (!existed) (void)::unlink(path.c_str());
    return err;
  }
  if (::fsync(fd.get()) != 0) return base::Errno(errno, "sync", path);
  return {};
}

base::Error writePrivateFile(const std::string& path, std::string_view data) {
  return writePrivateFileFrom(path, [data](const Sink& sink) { return sink(data); });
}

base::Error checkPrivateTarget(const std::string& path) {
  const std::string dir = DirOf(path);
  if (auto err = filesecurity::CheckPrivate(dir, true)) return err;
  base::Error err = filesecurity::CheckPrivateIn(dir, path, false);
  // Only the target may be missing. A missing directory has already returned its own ENOENT above.
  if (base::IsErrno(err, ENOENT)) return {};
  return err;
}

base::Error writePrivateFileFrom(const std::string& path, const Producer& produce) {
  if (auto err = checkPrivateTarget(path)) return err;
  return WriteFileFrom(path, produce, 0600);
}

namespace detail {

ScopedFaultHook::ScopedFaultHook(FaultHook hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook = std::move(hook);
}

// Clears the hook rather than restoring an earlier one, so the end of a nested hook leaves none
// installed.
ScopedFaultHook::~ScopedFaultHook() {
  std::lock_guard lock(g_hook_mu);
  g_hook = nullptr;
}

}  // namespace detail

}  // namespace tavmin::store
