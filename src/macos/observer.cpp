#include "macos/observer.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "filesecurity/filesecurity.h"
#include "macos/frame.h"
#include "macos/trust.h"
#include "sim/console.h"
#include "sim/process.h"
#include "sim/process_events.h"
#include "sim/root.h"
#include "strictjson/strictjson.h"
#include "strictjson/writer.h"

namespace tavmin::macos {
namespace {

using strictjson::Value;
using sim::Plist;

constexpr uint64_t kMaxSequence = (uint64_t{1} << 53) - 1;
constexpr size_t kPidBufferBytes = 65536;
constexpr int kSessionCapacity = 64;

std::optional<uint64_t> unsignedNumber(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  const std::string& t = v.text();
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

bool esCodeText(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// A registry number as the registry holds it: an integer, or a real that names one exactly.
std::optional<int64_t> registryInteger(const Plist& p) {
  if (p.kind() == Plist::Kind::kInteger) return p.integer();
  if (p.kind() == Plist::Kind::kReal) {
    const double d = p.real();
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

const Plist* entryValue(const Plist& dict, std::string_view key) {
  for (const auto& [k, v] : dict.dict()) {
    if (k.kind() == Plist::Kind::kString && k.bytes() == key) return &v;
  }
  return nullptr;
}

// The request's frames: each write waits at most until the frame's deadline.
class pipeWriter final : public FrameWriter {
 public:
  pipeWriter(int fd, int64_t deadline_ns) : fd_(fd), deadline_(deadline_ns) {}

  base::Result<size_t> Write(std::span<const char> buf) override {
    for (;;) {
      const int64_t left = deadline_ - BootNs();
      if (left <= 0) return base::Errno(ETIMEDOUT, "write");
      pollfd fd{fd_, POLLOUT, 0};
      const int n = ::poll(&fd, 1, static_cast<int>(left / 1'000'000 + 1));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Errno(errno, "poll");
      if (n == 0) continue;
      if ((fd.revents & POLLOUT) == 0) return base::Errno(EPIPE, "write");
      const ssize_t put = ::write(fd_, buf.data(), buf.size());
      if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (put < 0) return base::Errno(errno, "write");
      return static_cast<size_t>(put);
    }
  }

 private:
  int fd_;
  int64_t deadline_;
};

struct requestRecord {
  Account account;
  std::string observe_version = "1.2";
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("account", &requestRecord::account),
                      strictjson::Field("observe_version", &requestRecord::observe_version)};
  }
};

}  // namespace

base::Result<ObservationEvent> DecodeObservationEvent(std::string_view body) {
  if (body.empty() || body.size() > kMaxObservationEvent) return ErrObservationProtocol;
  auto v = strictjson::Decode(body);
  if (!v.ok() || !v->is_object()) return ErrObservationProtocol;
  ObservationEvent e;
  bool have_version = false, have_sequence = false, have_kind = false;
  bool have_code = false, have_source = false, have_es_code = false;
  for (const auto& [key, member] : v->object()) {
    if (key == "observe_version") {
      if (!member.is_string() || member.text() != "1.2") return ErrObservationProtocol;
      have_version = true;
    } else if (key == "sequence" || key == "continuous_ms") {
      std::optional<uint64_t> n = unsignedNumber(member);
      if (!n) return ErrObservationProtocol;
      (key == "sequence" ? e.sequence : e.continuous_ms) = *n;
      have_sequence = have_sequence || key == "sequence";
    } else if (key == "console" || key == "delayed" || key == "locked") {
      if (!member.is_bool()) return ErrObservationProtocol;
      if (key == "console") e.console = member.as_bool();
      if (key == "locked") e.locked = member.as_bool();
      if (key == "delayed") {
        if (!member.as_bool()) return ErrObservationProtocol;  // written only when true
        e.delayed = true;
      }
    } else if (key == "kind" || key == "code" || key == "source" || key == "es_code") {
      if (!member.is_string()) return ErrObservationProtocol;
      if (key == "kind") e.kind = member.text(), have_kind = true;
      if (key == "code") e.code = member.text(), have_code = true;
      if (key == "source") e.source = member.text(), have_source = true;
      if (key == "es_code") e.es_code = member.text(), have_es_code = true;
    } else {
      return ErrObservationProtocol;
    }
  }
  if (!have_version || !have_sequence || !have_kind) return ErrObservationProtocol;
  if (e.sequence < 1 || e.sequence > kMaxSequence) return ErrObservationProtocol;
  const std::string& k = e.kind;
  if (e.locked && k != "started" && k != "lock_state") return ErrObservationProtocol;
  if (have_code && k != "failed") return ErrObservationProtocol;
  if (have_source != (k == "started")) return ErrObservationProtocol;
  if (have_source && e.source != "endpoint_security" && e.source != "console_registry") return ErrObservationProtocol;
  if (have_es_code && (e.source != "console_registry" || !esCodeText(e.es_code))) return ErrObservationProtocol;
  if (k == "started" || k == "console") return e;
  if (k == "lock" || k == "unlock" || k == "login" || k == "logout" || k == "sleep" || k == "wake" ||
      k == "lock_state" || k == "directory_changed" || k == "heartbeat" || k == "loss") {
    if (e.console) return ErrObservationProtocol;
    return e;
  }
  if (k == "failed" && e.sequence == 1 && !e.console &&
      (e.code == "not_entitled" || e.code == "not_permitted" || e.code == "not_privileged")) {
    return e;
  }
  return ErrObservationProtocol;
}

base::Result<std::string> EncodeObservationRequest(const Account& account) {
  requestRecord r;
  r.account = account;
  auto bytes = strictjson::MarshalChecked(r);
  if (!bytes.ok()) return ErrObservationProtocol;
  return bytes;
}

Tracker::Answer Tracker::Foreground() const {
  if (!started_) return {false, false};
  if (asleep_) return {false, true};
  if (!console_seen_) return {false, false};
  if (!console_) return {false, true};
  if (lock_known_) return {unlocked_, true};
  return {false, false};
}

void Tracker::reset() {
  registry_ = false;
  started_ = false;
  sequence_ = 0;
  lock_known_ = unlocked_ = false;
  console_seen_ = console_ = false;
  asleep_ = false;
}

void Tracker::consoleFact(const ObservationEvent& event) {
  console_seen_ = event.console.has_value();
  console_ = event.console.value_or(false);
  if (registry_) lock_known_ = unlocked_ = false;
}

void Tracker::lockSnapshot(const ObservationEvent& event) {
  if (options_.ConsoleLockSnapshot && console_seen_ && console_ && event.locked) {
    lock_known_ = true;
    unlocked_ = !*event.locked;
  }
}

bool Tracker::Apply(const ObservationEvent& event) {
  const Answer before = Foreground();
  const bool accepted = started_ ? (event.sequence == sequence_ + 1 && event.kind != "started")
                                 : (event.kind == "started" && event.sequence == 1);
  if (!accepted) {
    reset();
    return before.known;
  }
  started_ = true;
  sequence_ = event.sequence;
  const std::string& k = event.kind;
  if (k == "lock" || k == "logout") {
    lock_known_ = true, unlocked_ = false;
  } else if (k == "unlock") {
    lock_known_ = true, unlocked_ = true;
  } else if (k == "login") {
    lock_known_ = options_.LoginEstablishesUnlocked;
    unlocked_ = options_.LoginEstablishesUnlocked;
  } else if (k == "loss") {
    lock_known_ = unlocked_ = false;
  } else if (k == "sleep") {
    asleep_ = true;
  } else if (k == "wake") {
    asleep_ = false;
  } else if (k == "started") {
    registry_ = event.source == "console_registry";
    consoleFact(event);
    lockSnapshot(event);
  } else if (k == "console") {
    consoleFact(event);
  } else if (k == "lock_state") {
    lock_known_ = unlocked_ = false;
    if (registry_) lockSnapshot(event);
  } else if (k == "directory_changed") {
    IdentityDirty = true;
  } else if (k == "failed") {
    reset();
  }
  return Foreground() != before;
}

ObserverStream::~ObserverStream() { Close(); }

std::unique_ptr<ObserverStream> ObserverStream::Over(const base::Context& ctx, base::UniqueFd input,
                                                     base::UniqueFd output, std::optional<sim::Subprocess> child,
                                                     ObserverTiming timing) {
  std::unique_ptr<ObserverStream> s(new ObserverStream);
  s->events_ = std::make_shared<base::Chan<ObservationEvent>>(kObservationQueue);
  s->input_ = std::move(input);
  s->output_ = std::move(output);
  s->child_ = std::move(child);
  auto [reader_ctx, cancel] = base::WithCancel(ctx);
  s->cancel_ = std::move(cancel);
  s->reader_ = std::jthread([stream = s.get(), c = std::move(reader_ctx), timing] { stream->read(c, timing); });
  return s;
}

void ObserverStream::read(base::Context ctx, ObserverTiming timing) {
  const int64_t silence = std::chrono::duration_cast<std::chrono::nanoseconds>(timing.silence).count();
  for (;;) {
    PipeFrameReader reader(output_.get(), ctx, BootNs() + silence, ErrObservationProtocol);
    base::Result<std::string> body = readNativeFrame(reader);
    if (!body.ok()) break;
    base::Result<ObservationEvent> event = DecodeObservationEvent(*body);
    if (!event.ok()) break;
    // A consumer 128 events behind loses the stream rather than stalling the reader.
    if (!events_->TrySend(std::move(*event))) break;
  }
  // An owner that went away takes its child with it.
  if (ctx.Done()) {
    std::lock_guard lock(mu_);
    if (child_) (void)child_->Signal(SIGKILL);
  }
  input_.reset();
  events_->Close();
}

void ObserverStream::Close() {
  std::call_once(once_, [this] {
    {
      std::lock_guard lock(mu_);
      if (child_) (void)child_->Signal(SIGKILL);
    }
    cancel_();
    if (reader_.joinable()) reader_.join();
    output_.reset();
    if (child_) (void)child_->Wait(base::Context::Background());
  });
}

base::Result<std::unique_ptr<ObserverStream>> StartObserver(const base::Context& ctx, const Account& account,
                                                            ObserverTiming timing) {
  if (base::Error err = RequirePrivilegedInstall()) return err;
  base::Result<std::string> request = EncodeObservationRequest(account);
  if (!request.ok()) return request.error();
  sim::Command command;
  command.path = sim::Path(kInstalledHelper);
  command.args = {"session-observer"};
  command.fds[0] = sim::Descriptor::Pipe();
  command.fds[1] = sim::Descriptor::Pipe();
  command.fds[2] = sim::Descriptor::Null();
  command.on_deadline = sim::DeadlineAction::kKill;
  command.pipe_grace = std::chrono::milliseconds(1000);
  base::Result<sim::Subprocess> child = sim::Subprocess::Start(command);
  if (!child.ok()) return ErrUnavailable.error();
  base::UniqueFd input = child->TakePipe(0);
  base::UniqueFd output = child->TakePipe(1);
  pipeWriter writer(input.get(), BootNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(timing.request).count());
  const base::Error written = writeNativeFrame(writer, *request);
  if (written) input.reset();
  std::unique_ptr<ObserverStream> stream =
      ObserverStream::Over(ctx, std::move(input), std::move(output), std::move(*child), timing);
  if (written) {
    stream->Close();
    return ErrUnavailable.error();
  }
  return stream;
}

int consoleFlagsFrom(const base::Result<std::optional<Plist>>& property, uint32_t uid) {
  if (!property.ok()) return -1;
  if (!property->has_value()) return 0;
  const Plist& list = **property;
  if (list.kind() != Plist::Kind::kArray) return -1;
  int flags = 0;
  for (const Plist& entry : list.array()) {
    if (entry.kind() != Plist::Kind::kDict) return -1;
    const Plist* id = entryValue(entry, "kCGSSessionUserIDKey");
    std::optional<int64_t> number = id != nullptr ? registryInteger(*id) : std::nullopt;
    if (!number) return -1;
    if (*number != static_cast<int64_t>(uid)) continue;
    const Plist* on = entryValue(entry, "kCGSSessionOnConsoleKey");
    if (on == nullptr || on->kind() != Plist::Kind::kBool) return -1;
    flags |= on->boolean() ? 1 : 2;
  }
  return flags;
}

int tavmin_console_flags(uint32_t uid) { return consoleFlagsFrom(*sim::console::ConsoleUsersShared(), uid); }

namespace {

// What the processes of an account were found to run, for one program: per pid, the version of the
// process (sim::UidProcesses::Member) when it was looked at and whether it ran the program with the
// account's effective uid then. The answer holds while the pid keeps that version (no exec, no
// change of ids, no exit and new start, no rescan) and the file at the program's path keeps the
// version it had (not replaced, renamed, deleted or created), and that version had settled when it
// was read (filesecurity::Settled), so a later change shows. A process can change the name of its
// executable without executing (prctl PR_SET_MM, mounts in a namespace of its own); with those it
// can make a reading of /proc/PID/exe say what it likes anyway, and a rescan (each minute) looks
// at every process again.
struct ProgramRuns {
  struct Answer {
    uint64_t version = 0;
    bool runs = false;
  };
  std::string path;
  filesecurity::FileStatus file;  // the program's file when the answers were given; nullopt: absent
  bool known = false;             // whether answers may be kept for that version of the file
  std::unordered_map<pid_t, Answer> answers;
};

// An account asked about every second: its processes kept from the kernel's process events, and
// what they run.
struct WatchedAccount {
  explicit WatchedAccount(uid_t uid) : set(uid) {}
  sim::UidProcesses set;
  std::mutex mu;  // guards runs; taken after the table's lock is released
  ProgramRuns runs;
};

// The accounts watched: the few that are asked about (a console has one or two); any further one
// is listed from /proc each time and its processes looked at each time.
WatchedAccount* watchedAccount(uint32_t uid) {
  constexpr size_t kWatchedAccounts = 4;
  static std::mutex mu;
  static auto* watched = new std::map<uint32_t, std::unique_ptr<WatchedAccount>>();
  std::lock_guard lock(mu);
  auto it = watched->find(uid);
  if (it == watched->end() && watched->size() < kWatchedAccounts) {
    it = watched->emplace(uid, std::make_unique<WatchedAccount>(static_cast<uid_t>(uid))).first;
  }
  return it != watched->end() ? it->second.get() : nullptr;
}

// Whether the process runs the program at path with effective uid; nullopt when that cannot be
// read now (it ended meanwhile, or its records could not be read).
std::optional<bool> runsProgram(pid_t pid, uint32_t uid, const char* path) {
  auto exe = sim::ExecutablePath(pid);
  if (!exe.ok()) return std::nullopt;
  if (*exe != path) return false;
  auto status = sim::ReadStatus(pid);
  if (!status.ok()) return std::nullopt;
  return status->euid == uid;
}

// The version of the file at path as its answers are kept by; false when it cannot be told.
bool programFile(const char* path, filesecurity::FileStatus* file, bool* settled) {
  const int64_t now = filesecurity::WallNanos();
  struct ::stat st {};
  if (::lstat(path, &st) != 0) {
    file->reset();
    *settled = true;  // an absent file stays absent until something is created there
    return errno == ENOENT;
  }
  *file = st;
  *settled = filesecurity::Settled(*file, now);
  return true;
}

}  // namespace

int tavmin_uid_runs(uint32_t uid, const char* path) {
  if (path == nullptr) return -1;
  WatchedAccount* account = watchedAccount(uid);
  if (account == nullptr) {
    auto pids = sim::PidsOfUid(uid);
    if (!pids.ok() || pids->size() * sizeof(int32_t) >= kPidBufferBytes) return -1;
    for (pid_t pid : *pids) {
      if (pid > 0 && runsProgram(pid, uid, path).value_or(false)) return 1;
    }
    return 0;
  }
  // The file's version is read before the processes are looked at: a change after it shows at the
  // next call.
  filesecurity::FileStatus file;
  bool settled = false;
  const bool told = programFile(path, &file, &settled);
  auto members = account->set.Members();
  if (!members.ok() || members->size() * sizeof(int32_t) >= kPidBufferBytes) return -1;
  std::lock_guard lock(account->mu);
  ProgramRuns& runs = account->runs;
  const bool same_file = file ? filesecurity::SameVersion(runs.file, file) : !runs.file.has_value();
  if (runs.path != path || !runs.known || !same_file) runs.answers.clear();
  runs.path = path;
  runs.file = file;
  runs.known = told && settled;
  // Only the current members are kept; the first that runs the program answers, as each one is
  // looked at in turn.
  std::unordered_map<pid_t, ProgramRuns::Answer> kept;
  kept.reserve(members->size());
  bool found = false;
  for (const sim::UidProcesses::Member& m : *members) {
    if (m.pid <= 0) continue;
    if (m.version != 0) {
      auto it = runs.answers.find(m.pid);
      if (it != runs.answers.end() && it->second.version == m.version) {
        kept.emplace(m.pid, it->second);
        found = found || it->second.runs;
        continue;
      }
    }
    if (found) continue;
    std::optional<bool> answer = runsProgram(m.pid, uid, path);
    if (answer && m.version != 0 && runs.known) kept.emplace(m.pid, ProgramRuns::Answer{m.version, *answer});
    found = answer.value_or(false);
  }
  runs.answers = std::move(kept);
  return found ? 1 : 0;
}

int sessionUIDsFrom(const base::Result<std::optional<Plist>>& property, uint32_t* buffer, int capacity) {
  if (!property.ok()) return -1;
  if (!property->has_value()) return 0;
  const Plist& list = **property;
  if (list.kind() != Plist::Kind::kArray || buffer == nullptr || capacity < 0) return -1;
  int count = 0;
  for (const Plist& entry : list.array()) {
    if (entry.kind() != Plist::Kind::kDict || count == capacity) return -1;
    const Plist* id = entryValue(entry, "kCGSSessionUserIDKey");
    std::optional<int64_t> number = id != nullptr ? registryInteger(*id) : std::nullopt;
    if (!number || *number < 0 || *number > 4294967295) return -1;
    buffer[count++] = static_cast<uint32_t>(*number);
  }
  return count;
}

int tavmin_session_uids(uint32_t* buffer, int capacity) {
  return sessionUIDsFrom(*sim::console::ConsoleUsersShared(), buffer, capacity);
}

uint64_t tavmin_continuous_ns() { return static_cast<uint64_t>(BootNs()); }

int64_t tavmin_idle_ns() {
  auto idle = sim::console::HIDIdleTime();
  if (!idle.ok() || *idle > static_cast<uint64_t>(INT64_MAX)) return -1;
  return static_cast<int64_t>(*idle);
}

base::Result<Graphical> GraphicalSessions(uint32_t uid) {
  const int flags = tavmin_console_flags(uid);
  if (flags < 0) return ErrSessionEnumeration;
  const std::string agent = sim::Path(kScreenSharingAgent);
  const int runs = tavmin_uid_runs(uid, agent.c_str());
  if (runs < 0) return ErrProcessEnumeration;
  return Graphical{(flags & 1) != 0, (flags & 2) != 0, runs == 1};
}

base::Result<std::vector<uint32_t>> consoleSessionUIDs() {
  uint32_t buffer[kSessionCapacity];
  const int n = tavmin_session_uids(buffer, kSessionCapacity);
  if (n < 0) return ErrSessionEnumeration;
  std::vector<uint32_t> uids;
  for (int i = 0; i < n; ++i) {
    if (std::find(uids.begin(), uids.end(), buffer[i]) == uids.end()) uids.push_back(buffer[i]);
  }
  return uids;
}

int64_t ContinuousMS() { return static_cast<int64_t>(tavmin_continuous_ns() / 1'000'000); }

base::Result<InputIdle> InputState() {
  const int64_t ns = tavmin_idle_ns();
  if (ns < 0) return ErrUnavailable.error();
  return InputIdle{std::chrono::nanoseconds(ns), false};
}

}  // namespace tavmin::macos
