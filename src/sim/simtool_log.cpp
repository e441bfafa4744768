// The stand-in "/usr/bin/log": "show" and "stream" over the unified log's store (sim/ulog.h).
// Only the forms that this system runs are understood:
//   log show [--last N(s|m|h|d)] [--style compact] [--predicate P]
//   log stream [--style compact] [--predicate P]
// where P is `process == "NAME"` terms joined by " OR ". Anything else exits 64. Records print in
// the compact style, one line each: time, type ("Df" or "E "), process[pid], the message.
//
// The store is root's and mode 0600, so a reader that is not root fails as the platform's tool
// does without sudo. "stream" says "Filtering the log data using ..." once it follows the store,
// then prints each record appended after that until SIGINT or SIGTERM, and exits 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "sim/root.h"
#include "sim/simtool.h"
#include "sim/ulog.h"

namespace tavmin::sim::simtool {

namespace {

using base::UniqueFd;

constexpr std::string_view kLogUsage =
    "show [--last N(s|m|h|d)] [--style compact] [--predicate PREDICATE] | "
    "stream [--style compact] [--predicate PREDICATE]";
constexpr size_t kChunk = 64 << 10;

struct LogOptions {
  std::optional<std::chrono::seconds> last;
  std::optional<std::vector<std::string>> processes;  // none: every process
  std::string predicate;
};

int Usage(Call& call) {
  call.err = "usage: log " + std::string(kLogUsage) + "\n";
  return kExitUsage;
}

// "N" followed by one unit; N of one to six digits.
std::optional<std::chrono::seconds> ParseLast(std::string_view text) {
  if (text.size() < 2 || text.size() > 7) return std::nullopt;
  const std::string_view digits = text.substr(0, text.size() - 1);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  switch (text.back()) {
    case 's': return std::chrono::seconds(n);
    case 'm': return std::chrono::seconds(n * 60);
    case 'h': return std::chrono::seconds(n * 3600);
    case 'd': return std::chrono::seconds(n * 86400);
    default: return std::nullopt;
  }
}

// `process == "NAME"` terms joined by " OR ", spaces around the operators free.
std::optional<std::vector<std::string>> ParsePredicate(std::string_view text) {
  std::vector<std::string> names;
  auto skip_spaces = [&text] {
    const size_t n = std::min(text.find_first_not_of(' '), text.size());
    text.remove_prefix(n);
    return n;
  };
  auto take = [&text](std::string_view word) {
    if (!text.starts_with(word)) return false;
    text.remove_prefix(word.size());
    return true;
  };
  skip_spaces();
  for (;;) {
    if (!take("process")) return std::nullopt;
    skip_spaces();
    if (!take("==")) return std::nullopt;
    skip_spaces();
    if (!take("\"")) return std::nullopt;
    const size_t close = text.find('"');
    if (close == 0 || close == std::string_view::npos) return std::nullopt;
    names.emplace_back(text.substr(0, close));
    text.remove_prefix(close + 1);
    const bool spaced = skip_spaces() > 0;
    if (text.empty()) return names;
    if (!spaced || !take("OR") || skip_spaces() == 0) return std::nullopt;
  }
}

std::optional<LogOptions> ParseOptions(const std::vector<std::string>& args, bool show) {
  LogOptions o;
  bool style = false, predicate = false;
  for (size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    if (name == "--last" && show && !o.last) {
      o.last = ParseLast(value);
      if (!o.last) return std::nullopt;
    } else if (name == "--style" && !style) {
      if (value != "compact") return std::nullopt;
      style = true;
    } else if (name == "--predicate" && !predicate) {
      o.processes = ParsePredicate(value);
      if (!o.processes) return std::nullopt;
      o.predicate = value;
      predicate = true;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

bool Selected(const LogOptions& o, const LogRecord& r) {
  return !o.processes || std::find(o.processes->begin(), o.processes->end(), r.process) != o.processes->end();
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void AppendCompact(std::string& out, const LogRecord& r) {
  out.append(r.time.Format())
      .append(r.error ? " E  " : " Df ")
      .append(r.process)
      .append("[")
      .append(std::to_string(r.pid))
      .append("] ")
      .append(r.line)
      .append("\n");
}

// Reads fd to its current end, printing the selected records as they come. False on a read error.
bool Drain(int fd, LogRecordReader& reader, const std::function<bool(const LogRecord&)>& select) {
  std::string buf(kChunk, '\0');
  std::string out;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    reader.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), [&](const LogRecord& r) {
      if (select(r)) AppendCompact(out, r);
    });
    WriteAll(1, out);
    out.clear();
  }
}

int CannotRead(Call& call, int err) {
  call.err = std::string("log: Cannot read the unified log: ") + std::strerror(err) +
             (err == EACCES ? "; run as root\n" : "\n");
  return 1;
}

UniqueFd OpenStore() {
  return UniqueFd(::open(Path(kUnifiedLog).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

void SayFiltering(const LogOptions& o) {
  if (!o.predicate.empty()) WriteAll(1, "Filtering the log data using \"" + o.predicate + "\"\n");
}

}  // namespace

int ShowLog(Call& call) {
  const std::optional<LogOptions> o = ParseOptions(call.args, true);
  if (!o) return Usage(call);
  UniqueFd fd = OpenStore();
  if (fd.get() < 0 && errno != ENOENT) return CannotRead(call, errno);
  SayFiltering(*o);
  if (fd.get() < 0) return 0;
  const std::optional<base::Time> since =
      o->last ? std::optional(base::SystemClock().Now().Add(-*o->last)) : std::nullopt;
  LogRecordReader reader;
  const bool read = Drain(fd.get(), reader, [&](const LogRecord& r) {
    return Selected(*o, r) && (!since || !r.time.Before(*since));
  });
  return read ? 0 : CannotRead(call, errno);
}

int StreamLog(Call& call) {
  const std::optional<LogOptions> o = ParseOptions(call.args, false);
  if (!o) return Usage(call);

  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  UniqueFd signals(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const std::string store = Path(kUnifiedLog);
  const std::string dir = store.substr(0, store.rfind('/'));
  // The folder is watched, not the file: the store may not exist yet, or be replaced.
  if (signals.get() < 0 || watch.get() < 0 ||
      ::inotify_add_watch(watch.get(), dir.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
    call.err = std::string("log: cannot follow the unified log: ") + std::strerror(errno) + "\n";
    return 1;
  }
  // Watching first, then finding the end: a record appended in between is read, never lost.
  UniqueFd fd = OpenStore();
  if (fd.get() < 0 && errno != ENOENT) return CannotRead(call, errno);
  if (fd.get() >= 0 && ::lseek(fd.get(), 0, SEEK_END) < 0) return CannotRead(call, errno);
  SayFiltering(*o);

  LogRecordReader reader;
  const auto select = [&](const LogRecord& r) { return Selected(*o, r); };
  std::string events(sizeof(inotify_event) + NAME_MAX + 1, '\0');
  for (;;) {
    pollfd fds[2] = {{.fd = signals.get(), .events = POLLIN, .revents = 0},
                     {.fd = watch.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return CannotRead(call, errno);
    }
    if (fds[0].revents != 0) return 0;
    // The events only say that something changed; the store itself says what.
    while (::read(watch.get(), events.data(), events.size()) > 0) {
    }
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) {
      UniqueFd fresh = OpenStore();
      if (fresh.get() < 0 && errno != ENOENT) return CannotRead(call, errno);
      if (fresh.get() >= 0) {
        // The old store's last bytes first, then the new one from its start.
        if (fd.get() >= 0 && !Drain(fd.get(), reader, select)) return CannotRead(call, errno);
        fd = std::move(fresh);
        reader.Reset();
      }
    }
    if (fd.get() >= 0 && !Drain(fd.get(), reader, select)) return CannotRead(call, errno);
  }
}

}  // namespace tavmin::sim::simtool
