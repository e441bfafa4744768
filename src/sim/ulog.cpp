/*
 * Writes and reads the log store, a file of JSON lines. ulog builds a record, encodes it and
 * appends it through one descriptor that all threads share under a mutex. In the other direction
 * LogRecordReader cuts the store's bytes into lines and passes each complete one to ReadLogRecord,
 * which accepts just the shape that EncodeLogRecord writes.
 */
#include "sim/ulog.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "sim/root.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"

namespace tavmin::sim {

namespace {

using base::UniqueFd;

constexpr std::string_view kDefaultType = "default";
constexpr std::string_view kErrorType = "error";

// Linux adds " (deleted)" to the link's text once the executable is unlinked, as after an upgrade,
// and that is cut off. If the link cannot be read the name is empty: rfind then gives npos, and
// npos + 1 is 0.
std::string ProcessName() {
  std::array<char, PATH_MAX> buf{};
  const ssize_t len = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  std::string exe = len > 0 ? std::string(buf.data(), static_cast<size_t>(len)) : std::string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe.substr(exe.rfind('/') + 1);
}

// The store stays open between messages: opening it, or even asking whether it is still linked,
// costs as much as the write itself. Whether it was removed underneath (its link count 0) is
// asked at most once a second, so a removed store loses at most a second of messages before the
// next message opens a new one; the store of another root is opened at once.
constexpr std::chrono::seconds kRecheck{1};

// mu guards the other members. path is the file fd was opened for, and checked is when fd was
// opened or last asked for its link count.
struct Store {
  std::mutex mu;
  std::string path;
  UniqueFd fd;
  std::chrono::steady_clock::time_point checked;
};

// getpid is a system call as dear as the write; the pid is kept, and taken again in a forked child.
std::atomic<pid_t> cached_pid{0};

pid_t OwnPid() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { cached_pid.store(::getpid(), std::memory_order_relaxed); });
    cached_pid.store(::getpid(), std::memory_order_relaxed);
    return true;
  }();
  (void)registered;
  return cached_pid.load(std::memory_order_relaxed);
}

Store& TheStore() {
  static Store store;
  return store;
}

// Folders are made only after an open failed with ENOENT, so the usual open costs one call. For
// "/a/b/log" the loop makes "/a" and then "/a/b"; one that exists already is no error, which also
// covers another process making it first.
UniqueFd OpenStore(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), kFlags, 0600));
  if (fd.get() >= 0 || errno != ENOENT) return fd;
  const std::string dir = path.substr(0, path.rfind('/'));
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    if (::mkdir(dir.substr(0, i).c_str(), 0755) < 0 && errno != EEXIST) return UniqueFd();
  }
  return UniqueFd(::open(path.c_str(), kFlags, 0600));
}

bool StillLinked(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

std::string EncodeLogRecord(const LogRecord& r) {
  strictjson::Writer w(r.line.size() + 128);
  w.BeginObject();
  w.Key("time");
  w.String(r.time.Format());
  w.Key("process");
  w.String(r.process);
  w.Key("pid");
  w.Int(r.pid);
  w.Key("type");
  w.String(r.error ? kErrorType : kDefaultType);
  w.Key("line");
  w.String(r.line);
  w.EndObject();
  return std::move(w.out());
}

void ulog(bool error, std::string_view message) {
  static const std::string process = ProcessName();
  LogRecord r;
  r.time = base::SystemClock().Now();
  r.process = process;
  r.pid = OwnPid();
  r.error = error;
  r.line.assign(message.substr(0, kLogMessageLimit));
  std::string record = EncodeLogRecord(r);
  record.push_back('\n');

  const std::string path = Path(kUnifiedLog);
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  const auto now = std::chrono::steady_clock::now();
  // If the store is opened at 0 s and removed at 0.2 s, a message at 0.9 s still goes to the
  // removed file. One at 1.0 s finds the link count 0, closes the descriptor and so falls into the
  // open below.
  if (store.fd.get() >= 0 && store.path == path && now - store.checked >= kRecheck) {
    store.checked = now;
    if (!StillLinked(store.fd.get())) store.fd.reset();
  }
  if (store.fd.get() < 0 || store.path != path) {
    store.fd = OpenStore(path);
    store.path = path;
    store.checked = now;
    // The descriptor stays invalid, so this message is dropped and the next one tries to open
    // again.
    if (store.fd.get() < 0) return;
  }
  // One write: a short one is not retried, since a second write could land after another
  // process's record and split this one.
  ssize_t n;
  // A write that fails with EINTR has stored nothing, so repeating it cannot double the record.
  do {
    n = ::write(store.fd.get(), record.data(), record.size());
  } while (n < 0 && errno == EINTR);
}

base::Result<LogRecord> ReadLogRecord(std::string_view text) {
  if (text.size() > kLogRecordLimit) return base::New("log record too long");
  auto value = strictjson::Decode(text);
  if (!value.ok()) return value.error();
  // Five members here and all five names found below together mean that no other member is
  // present.
  if (!value->is_object() || value->object().size() != 5) return base::New("log record is not a record object");
  const strictjson::Value* time = value->Find("time");
  const strictjson::Value* process = value->Find("process");
  const strictjson::Value* pid = value->Find("pid");
  const strictjson::Value* type = value->Find("type");
  const strictjson::Value* line = value->Find("line");
  if (time == nullptr || process == nullptr || pid == nullptr || type == nullptr || line == nullptr) {
    return base::New("log record is not a record object");
  }
  if (!time->is_string() || !process->is_string() || !pid->is_number() || !type->is_string() ||
      !line->is_string()) {
    return base::New("log record member of the wrong type");
  }
  LogRecord r;
  auto t = base::Time::Parse(time->text());
  if (!t.ok()) return t.error();
  r.time = *t;
  const std::string& digits = pid->text();
  // The number is checked as text, so "-1", "1.0", "1e3" and "007" are refused. Ten digits always
  // fit 64 bits, so the conversion cannot overflow, and a value such as 4294967295 is then caught
  // by the INT32_MAX check.
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos ||
      (digits.size() > 1 && digits[0] == '0')) {
    return base::New("log record pid out of range");
  }
  r.pid = std::strtoll(digits.c_str(), nullptr, 10);
  if (r.pid > INT32_MAX) return base::New("log record pid out of range");
  if (type->text() == kErrorType) {
    r.error = true;
  } else if (type->text() != kDefaultType) {
    return base::New("log record type unknown");
  }
  r.process = process->text();
  r.line = line->text();
  return r;
}

// With "ab" held, feeding "c\nde" hands on the line "abc" and keeps "de" for the next call.
void LogRecordReader::Feed(std::string_view bytes, const std::function<void(const LogRecord&)>& record) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    // Tested before appending, so partial_ never grows past the limit. The rest of the long line
    // is dropped up to its line feed, where reading starts afresh.
    if (!skipping_ && partial_.size() + piece.size() > kLogRecordLimit) {
      skipping_ = true;
      partial_.clear();
    }
    if (!skipping_) partial_.append(piece);
    if (nl == std::string_view::npos) return;
    if (!skipping_) {
      auto r = ReadLogRecord(partial_);
      if (r.ok()) record(*r);
    }
    partial_.clear();
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

// Without this the old store's tail would be joined to the new store's first line, or that line
// would be skipped as the rest of an overlong one.
void LogRecordReader::Reset() {
  partial_.clear();
  skipping_ = false;
}

}  // namespace tavmin::sim
