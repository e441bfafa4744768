/*
 * Builds a role's logger and keeps its log file within a size limit. Start calls New, which finds
 * the directory with Dir, opens the file with Open and joins it with standard error behind one
 * redacting handler; when that fails, a discard output takes the file's place. A record goes to
 * standard error first and then to File::Write, which rotates the file when needed. The default
 * logger is shared by the whole process behind a mutex. The returned output is closed after the
 * last record, since later ones reach standard error alone.
 */
#include "desktop/applog/applog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "desktop/applog/redact.h"

namespace tavmin::desktop::applog {

namespace {

// The lexically clean form of path: no empty or "." elements, ".." folded where it can be.
std::string clean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A relative path keeps its leading ".." elements, since there is nothing to fold them into;
      // a rooted one drops them, as the parent of the root is the root. For example
      // "/Users/a//b/../Library" becomes "/Users/a/Library".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates dir and every missing directory above it with mode 0700; an existing directory (a link
// to one included) is left as it is.
base::Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errno(ENOTDIR, "mkdir", dir);
  }
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && dir[start - 1] != '/') --start;
  // A start of 1 or 0 leaves only the root or the current directory above. For "/a/b" start is 3
  // and the call is for "/a"; there start is 1 and the recursion ends.
  if (start > 1) {
    if (base::Error err = mkdirAll(dir.substr(0, start - 1))) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int saved = errno;
    // Another process may have made the directory since the stat above, which is no failure. errno
    // is saved first because lstat can overwrite it.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Errno(saved, "mkdir", dir);
  }
  return {};
}

struct Opened {
  base::UniqueFd fd;
  int64_t size = 0;
};

// The log file for appending. O_NONBLOCK keeps a FIFO put in its place from stopping the process.
base::Result<Opened> openLog(const std::string& path) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.get() < 0) return base::Errno(errno, "open", path);
  struct stat st {};
  // What an earlier run left counts towards the limit, so the size starts from the file and not
  // from zero.
  if (::fstat(fd.get(), &st) != 0) return base::Errno(errno, "stat", path);
  return Opened{std::move(fd), static_cast<int64_t>(st.st_size)};
}

// Writes reporting success whatever they are given: the file side when no file can be used.
class discard final : public Output {
 public:
  Written Write(std::string_view p) override { return {p.size(), {}}; }
  base::Error Close() override { return {}; }
};

logfmt::Level levelOf(std::string value) {
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (value == "debug") return logfmt::Level::kDebug;
  if (value == "warn") return logfmt::Level::kWarn;
  if (value == "error") return logfmt::Level::kError;
  return logfmt::Level::kInfo;
}

logfmt::Handler redacting(logfmt::LineWriter writer, logfmt::Level level) {
  return logfmt::Handler(std::move(writer), level, std::make_shared<const redactor>());
}

// mu is held only while the logger is copied or replaced; records are written through a copy,
// outside this lock.
struct DefaultSlot {
  std::mutex mu;
  logfmt::Logger logger;
};

DefaultSlot& defaultSlot() {
  // Never destroyed: a component may still log while the process exits.
  static DefaultSlot* slot = new DefaultSlot{
      {}, logfmt::Logger(redacting(StandardError(), logfmt::Level::kInfo)).With({{"service", "tavmin.desktop"}})};
  return *slot;
}

}  // namespace

base::Result<std::string> Dir(const EnvLookup& lookup) {
  const std::string home = lookup("HOME");
  if (home.empty()) return base::New("HOME is not set");
  return clean(home + "/Library/Logs/Tavmin");
}

File::File(std::string path, int64_t limit, base::UniqueFd file, int64_t size, base::UniqueFd lock)
    : path_(std::move(path)),
      limit_(limit),
      threshold_(limit),
      file_(std::move(file)),
      size_(size),
      lock_(std::move(lock)) {}

base::Result<std::shared_ptr<File>> Open(const std::string& path, int64_t limit) {
  if (base::Error err = mkdirAll(parentOf(path))) return err;
  const std::string lock_path = path + ".lock";
  // The lock is taken before the log is opened, so a process that loses never touches the log. It
  // lasts as long as the open descriptor, and O_CLOEXEC keeps a program started later from
  // inheriting it and holding the lock on.
  base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (lock.get() < 0) return base::Errno(errno, "open", lock_path);
  int rc = 0;
  do {
    rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return ErrLocked;
    return base::Errno(errno, "flock", lock_path);
  }
  auto opened = openLog(path);
  if (!opened.ok()) return opened.error();
  return std::make_shared<File>(path, limit, std::move(opened->fd), opened->size, std::move(lock));
}

Written File::Write(std::string_view p) {
  std::lock_guard held(mu_);
  if (file_.get() < 0) return {0, ErrClosed};
  // With a limit of 100, a record of 250 bytes is cut to 100 but reported as 250 on success, so a
  // cut does not look like a short write.
  const size_t n = std::min(p.size(), static_cast<size_t>(limit_));
  if (size_ > 0 && size_ + static_cast<int64_t>(n) > threshold_) {
    if (base::Error err = rotate(held)) return {0, err};
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(file_.get(), p.data() + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const base::Error err = w < 0 ? base::Errno(errno, "write", path_) : base::Errno(EIO, "write", path_);
      // The bytes already written are in the file and have to count, or the next rotation would
      // come late.
      size_ += static_cast<int64_t>(done);
      return {done, err};
    }
    done += static_cast<size_t>(w);
  }
  size_ += static_cast<int64_t>(n);
  return {p.size(), {}};
}

base::Error File::rotate(const std::lock_guard<std::mutex>&) {
  // Closed first because an open descriptor follows its file through a rename; only opening the
  // path again reaches the next generation.
  file_.reset();
  // Where the rename fails (something in the way at ".1"), the same file grows by one more
  // generation before the next attempt.
  threshold_ = ::rename(path_.c_str(), (path_ + ".1").c_str()) == 0 ? limit_ : size_ + limit_;
  // After a failed rename this opens the old file again: with a limit of 100 and a size of 90,
  // threshold_ is now 190 and writing goes on behind the 90 bytes.
  auto opened = openLog(path_);
  if (!opened.ok()) return opened.error();
  file_ = std::move(opened->fd);
  size_ = opened->size;
  return {};
}

base::Error File::Close() {
  std::lock_guard held(mu_);
  base::Error err;
  // release gives up the descriptor before close runs, so it is not closed twice even when close
  // fails, and a second Close finds none.
  if (file_.get() >= 0 && ::close(file_.release()) != 0) err = base::Errno(errno, "close", path_);
  // Also after a failed rotation left the file closed: the lock is the role's, not the file's.
  lock_.reset();
  return err;
}

Log New(const EnvLookup& lookup, logfmt::LineWriter standard_error, std::string_view role, base::Clock& clock) {
  std::shared_ptr<Output> file;
  base::Error failure;
  auto dir = Dir(lookup);
  if (!dir.ok()) {
    failure = dir.error();
  } else if (auto opened = Open(*dir + "/tavmin-" + std::string(role) + ".log", kLimit); !opened.ok()) {
    failure = opened.error();
  } else {
    file = *std::move(opened);
  }
  if (!file) file = std::make_shared<discard>();

  // Standard error first, then the file; neither one's failure stops the other.
  logfmt::LineWriter writers = [standard_error = std::move(standard_error), file](std::string_view line) {
    if (standard_error) (void)standard_error(line);
    (void)file->Write(line);
    return base::Error();
  };
  const logfmt::Logger logger =
      logfmt::Logger(redacting(std::move(writers), levelOf(lookup("TAVMIN_LOG_LEVEL"))), clock)
          .With({{"service", "tavmin.desktop"}, {"role", std::string(role)}});
  // A held lock is expected when the role already runs elsewhere, so it is a note and not a
  // warning.
  if (base::Is(failure, ErrLocked)) {
    logger.Info("Desktop log file in use; logging to stderr", "desktop.log.in_use");
  } else if (failure) {
    logger.Warn("Desktop log file unavailable", "desktop.log.unavailable", {logfmt::Err(failure)});
  }
  return Log{logger, file};
}

logfmt::LineWriter StandardError() {
  return [](std::string_view line) -> base::Error {
    while (!line.empty()) {
      const ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes becomes EIO, since trying again could loop forever.
      if (w <= 0) return base::Errno(w < 0 ? errno : EIO, "write", "/dev/stderr");
      line.remove_prefix(static_cast<size_t>(w));
    }
    return {};
  };
}

logfmt::Logger Default() {
  DefaultSlot& slot = defaultSlot();
  std::lock_guard held(slot.mu);
  return slot.logger;
}

void SetDefault(logfmt::Logger logger) {
  DefaultSlot& slot = defaultSlot();
  std::lock_guard held(slot.mu);
  slot.logger = std::move(logger);
}

std::shared_ptr<Output> Start(std::string_view role) {
  Log log = New(
      [](std::string_view name) {
        // getenv needs a terminated string, which a string_view does not promise, and its null for
        // an unset variable must not reach the string constructor.
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::string(value) : std::string();
      },
      StandardError(), role);
  // Components that call Default from here on get the role's log; a logger copied earlier keeps
  // writing where it did before.
  SetDefault(log.logger);
  return log.closer;
}

}  // namespace tavmin::desktop::applog
