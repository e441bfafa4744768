/*
 * Watches the console user, power changes and login sessions for one account and reports them to
 * the parent process as numbered JSON frames. RunObserver checks the requested account, publishes
 * the hooks and starts the run loop on a second thread; native callbacks then reach the observer
 * and its Emitter through those hooks. When the endpoint-security client cannot be set up, the
 * lock state is polled from the console registry instead. Failures on other threads signal a
 * descriptor, and the main thread does the cleaning up. The console watches further down are
 * independent of the role, each with a thread and a channel of its own.
 */
#include "macos/helper/observer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "macos/helper/console.h"
#include "macos/helper/directory.h"
#include "macos/helper/frame.h"
#include "macos/helper/native.h"
#include "sim/console.h"
#include "sim/es.h"
#include "sim/root.h"
#include "strictjson/writer.h"

namespace tavmin::macos::helper {
namespace {

constexpr std::string_view kConsoleUserFile = "ConsoleUser.json";
constexpr std::string_view kPowerFile = "power.jsonl";
// A delay must exceed this to mark an event as delayed; exactly 1000 ms does not.
constexpr uint64_t kDelayedMs = 1000;

// The 14 notification events: the login-window session events, then the directory events.
constexpr int kSessionLogin = 114, kSessionLogout = 115, kSessionLock = 116, kSessionUnlock = 117;
// The first four are told apart by tavmin_es_observe; the other ten all end up as
// directory_changed.
const std::vector<int> kSubscribed{114, 115, 116, 117, 141, 143, 142, 144, 132, 133, 134, 140, 138, 139};

std::atomic<std::shared_ptr<const nativeHooks>>& hooks() {
  static std::atomic<std::shared_ptr<const nativeHooks>> h;
  return h;
}

// Adds one to an eventfd counter. The descriptor stays readable until drained, so a signal sent
// before anyone polls is not lost.
void signalFd(int fd) {
  const uint64_t one = 1;
  (void)::write(fd, &one, sizeof one);
}

// Needs a non-blocking descriptor, since the loop ends when a read finds nothing left. It serves
// eventfds and timerfds alike, as both deliver an 8-byte count.
void drainFd(int fd) {
  uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
}

// The run loop's stop signal, made once per process.
int runLoopStop() {
  // Lives as long as the process, so a stop sent before the loop reaches its wait stays pending
  // and ends it at once.
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

// New complete lines of the power file since offset; a file that shrank was replaced and is read
// from its start.
std::vector<std::string> powerLines(const std::string& path, off_t* offset) {
  std::vector<std::string> lines;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return lines;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return lines;
  if (st.st_size < *offset) *offset = 0;
  // Bounded per wake-up; the rest is read at the next change.
  const size_t want = static_cast<size_t>(std::min<off_t>(st.st_size - *offset, 64 << 10));
  std::string bytes(want, '\0');
  const ssize_t n = ::pread(fd.get(), bytes.data(), want, *offset);
  if (n <= 0) return lines;
  bytes.resize(static_cast<size_t>(n));
  size_t start = 0, nl;
  // Only whole lines are consumed. From offset 0, "sleep\nwa" yields "sleep" and moves the offset
  // to 6; "wa" is read again once the rest of its line has been written.
  while ((nl = bytes.find('\n', start)) != std::string::npos) {
    lines.push_back(bytes.substr(start, nl - start));
    start = nl + 1;
  }
  *offset += static_cast<off_t>(start);
  return lines;
}

// Maps a watch's id to its channel. Native callbacks carry the id instead of a pointer, so one
// that comes after the watch was removed finds no entry and does nothing.
struct ConsoleWatches {
  std::mutex mu;
  uint64_t next = 0;
  std::map<uint64_t, std::shared_ptr<base::Chan<bool>>> live;
};
ConsoleWatches& consoleWatches() {
  // Never freed, so a watch thread still running while the process exits can use the map and its
  // mutex.
  static ConsoleWatches* w = new ConsoleWatches;
  return *w;
}

// A console-user watch: a serial thread of its own over an inotify watch of the console folder.
struct nativeWatch {
  // Both descriptors are declared before the thread, so they are destroyed after it and the thread
  // does not poll a closed descriptor.
  base::UniqueFd inotify;
  base::UniqueFd stop;
  std::jthread thread;
};

std::mutex es_mu;
std::unique_ptr<sim::es::Client> es_client;  // kept for the life of the role

}  // namespace

// Keys are written in alphabetical order, which a new field has to keep. Unset and empty fields
// are left out, and delayed appears only when true, so a missing console or locked means unknown
// or not applicable.
std::string EncodeObservationEvent(const ObservationEvent& e) {
  strictjson::Writer w(160);
  w.BeginObject();
  if (!e.Code.empty()) w.Key("code"), w.String(e.Code);
  if (e.Console) w.Key("console"), w.Bool(*e.Console);
  w.Key("continuous_ms"), w.Uint(e.ContinuousMS);
  if (e.Delayed) w.Key("delayed"), w.Bool(true);
  if (!e.ESCode.empty()) w.Key("es_code"), w.String(e.ESCode);
  w.Key("kind"), w.String(e.Kind);
  if (e.Locked) w.Key("locked"), w.Bool(*e.Locked);
  w.Key("observe_version"), w.String(e.ObserveVersion);
  w.Key("sequence"), w.Uint(e.Sequence);
  if (!e.Source.empty()) w.Key("source"), w.String(e.Source);
  w.EndObject();
  return std::move(w.out());
}

// May be called from several threads. The mutex is held until the frame is written, so frames
// leave in the order of their sequence numbers.
void Emitter::Emit(std::string_view kind, std::optional<bool> console, std::optional<uint64_t> mach_time,
                   std::optional<bool> locked, std::string_view code, std::string_view source,
                   std::string_view es_code) {
  std::lock_guard lock(mu_);
  if (failed_) return;
  // started and failed share one opening slot: the first of them is sent and a second is dropped.
  // Other events are dropped until then, because the hooks are live before the opening event goes
  // out.
  const bool first = kind == "started" || kind == "failed";
  if (first) {
    if (started_) return;
    started_ = true;
  } else if (!started_) {
    return;
  }
  ObservationEvent e;
  // Numbered after the checks above, so dropped events leave no gap in the sequence.
  e.Sequence = ++seq_;
  uint64_t instant = now_();
  if (mach_time) {
    // Moves the time back to when the event happened: at 10000 ms with a delay of 1500 ms it is
    // 8500, marked delayed. A delay longer than the clock's value gives 0 instead of wrapping
    // round.
    const uint64_t delay = delay_(*mach_time);
    instant = delay < instant ? instant - delay : 0;
    e.Delayed = delay > kDelayedMs;
  }
  // Reported times do not run backwards. If 9000 was already sent, an event at 8500 goes out as
  // 9000 and is marked delayed.
  if (instant < last_ms_) {
    e.ContinuousMS = last_ms_;
    e.Delayed = true;
  } else {
    e.ContinuousMS = instant;
    last_ms_ = instant;
  }
  e.Kind = std::string(kind);
  e.Console = console;
  if (kind == "started" || kind == "lock_state") e.Locked = locked;
  if (kind == "failed") e.Code = std::string(code);
  if (kind == "started") {
    e.Source = std::string(source);
    e.ESCode = std::string(es_code);
  }
  // The first write error is final, and later events are discarded. fail_ runs with mu_ held, so
  // it must not call Emit; RunObserver's callback only signals a descriptor.
  if (sink_(EncodeObservationEvent(e))) {
    failed_ = true;
    if (fail_) fail_();
  }
}

// Storing null turns later callbacks into no-ops; a callback already running keeps the hooks it
// loaded.
void publishHooks(std::shared_ptr<const nativeHooks> h) { hooks().store(std::move(h)); }

// Like the callbacks below, it loads the hooks once into a local pointer, so the check and the
// call use the same object even when another thread replaces it in between.
void tavminConsoleChanged() {
  auto h = hooks().load();
  if (h && h->consoleChanged) h->consoleChanged();
}
void tavminPowerChanged(int kind) {
  auto h = hooks().load();
  if (h && h->powerChanged) h->powerChanged(kind);
}
void tavminObserverReady() {
  auto h = hooks().load();
  if (h && h->observerReady) h->observerReady();
}
void tavminESObserved(int kind, uint32_t version, uint64_t global, uint64_t mach_time, const char* name,
                      size_t length) {
  auto h = hooks().load();
  if (!h || !h->esObserved) return;
  std::string user;
  // Copied by length, so the name need not end in a NUL.
  if (name != nullptr && length > 0) user.assign(name, length);
  h->esObserved(kind, version, global, mach_time, user);
}
void tavminConsoleWatchChanged(uint64_t id) { notifyConsoleWatch(id); }
void tavminESExec(void* client, const void* message, uint32_t version, uint64_t global, int start, uint32_t euid,
                  const char* hash) {
  auto h = hooks().load();
  if (!h || !h->esExec) return;
  // The hash is passed as a view of the caller's bytes, so a hook that keeps it must copy it. A
  // null hash becomes an empty view.
  h->esExec(client, message, version, global, start != 0, euid, hash != nullptr ? std::string_view(hash) : std::string_view());
}

// Three answers: a negative state is unknown, zero means not this account, and otherwise both name
// and UID must match. An account that reuses the name under another UID is therefore not taken for
// this one.
std::optional<bool> observer::consoleIsAccount() {
  const ConsoleUserFact fact = consoleUser();
  if (fact.state < 0) return std::nullopt;
  if (fact.state == 0) return false;
  return fact.name == account_.RecordName && fact.uid == account_.UID;
}

// The lock state has a meaning only while the account is at the console; when it is not, or that
// is unknown, so is the lock.
std::optional<bool> observer::lockFact(std::optional<bool> console) {
  if (!console || !*console) return std::nullopt;
  std::optional<strictjson::Value> sessions = consoleUsers();
  return LockSnapshot(sessions ? &*sessions : nullptr, account_.UID);
}

// Records what the started event reports, so the first poll does not send the same state again.
void observer::recordLock(std::optional<bool> locked) {
  std::lock_guard lock(mu_);
  last_locked_ = locked;
  reported_ = true;
}

// Reports the lock state when it differs from the last one, with unknown as a value of its own:
// locked to unknown is a change. force reports it regardless. The facts are gathered before mu_ is
// taken and the event is sent after it is released, so the lock covers just the comparison.
void observer::pollLock(bool force) {
  const std::optional<bool> locked = lockFact(consoleIsAccount());
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = force || !reported_ || locked != last_locked_;
    last_locked_ = locked;
    reported_ = true;
  }
  if (changed) emitter_.Emit("lock_state", std::nullopt, std::nullopt, locked);
}

void observer::esEvent(int kind, uint32_t version, uint64_t global, uint64_t mach_time, const std::string& user) {
  bool loss;
  {
    std::lock_guard lock(sequence_);
    if (version < 4) {
      loss = true;  // no global number: the event may follow a loss
    } else {
      // A gap in the global numbers means lost events: after 41, 42 is in order and 43 is a loss.
      // The first numbered event has nothing to compare with and sets the starting point.
      loss = have_global_ && global != last_global_ + 1;
      last_global_ = global;
      have_global_ = true;
    }
  }
  // Sent ahead of the event that revealed the gap, so the reader learns of the loss first.
  if (loss) emitter_.Emit("loss", std::nullopt, mach_time);
  static constexpr std::string_view kNames[] = {"", "login", "logout", "lock", "unlock"};
  if (kind >= 1 && kind <= 4) {
    // Session events of other users are dropped here, after their number was counted; dropped any
    // earlier, they would look like gaps.
    if (user == account_.RecordName) emitter_.Emit(kNames[kind], std::nullopt, mach_time);
    return;
  }
  emitter_.Emit("directory_changed", std::nullopt, mach_time);
}

// Returns 1 when the set-up fails, before readiness is announced, so the waiting main thread sees
// the failure signal and no ready signal.
int tavmin_observer_run() {
  const std::string dir = sim::Path(sim::console::kConsoleDir);
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  base::UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const int stop = runLoopStop();
  if (epoll.get() < 0 || inotify.get() < 0 || stop < 0) return 1;
  if (::inotify_add_watch(inotify.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MODIFY) <
      0) {
    return 1;
  }
  for (int fd : {inotify.get(), stop}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 1;
  }
  const std::string power = dir + "/" + std::string(kPowerFile);
  // The folder is already being watched when the size is taken, so a line appended after that
  // raises an event.
  off_t power_offset = 0;
  {
    struct stat st {};
    if (::stat(power.c_str(), &st) == 0) power_offset = st.st_size;  // only what happens from now on
  }
  setObserverStore(true);
  tavminObserverReady();
  alignas(inotify_event) char buf[4096];
  for (;;) {
    epoll_event events[2];
    const int n = ::epoll_wait(epoll.get(), events, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    // Gathered over the whole batch, so several changes read together cause one console callback.
    bool stopping = false, console = false, power_changed = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == stop) {
        stopping = true;
        continue;
      }
      ssize_t len;
      while ((len = ::read(inotify.get(), buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          // The kernel pads names with NULs, so the view is built up to the first NUL and not from
          // ev->len, which counts the padding.
          const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
          // Creation and modification of the console file are ignored, as it may be half written
          // then. The power file reacts to any change, because powerLines holds back an unfinished
          // line.
          if (name == kConsoleUserFile && (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE)) != 0) console = true;
          if (name == kPowerFile) power_changed = true;
          p += sizeof(inotify_event) + ev->len;
        }
      }
    }
    if (stopping) {
      // Drained so that a later run in the same process does not stop at once on this old signal.
      drainFd(stop);
      break;
    }
    if (console) tavminConsoleChanged();
    if (power_changed) {
      for (const std::string& line : powerLines(power, &power_offset)) {
        // A line may hold the bare word or the word in JSON quotes; other lines are skipped.
        if (line == "sleep" || line == "\"sleep\"") tavminPowerChanged(1);
        if (line == "wake" || line == "\"wake\"") tavminPowerChanged(2);
      }
    }
  }
  setObserverStore(false);
  return 0;
}

// Signals the loop without waiting for it, so the caller has to join its thread.
void tavmin_observer_stop() {
  if (runLoopStop() >= 0) signalFd(runLoopStop());
}

std::string_view tavmin_es_result_name(int result) {
  switch (result) {
    case 0: return "success";
    case 1: return "invalid_argument";
    case 2: return "internal";
    case 3: return "not_entitled";
    case 4: return "not_permitted";
    case 5: return "not_privileged";
    case 6: return "too_many_clients";
    default: return "internal";
  }
}

std::string tavmin_es_observe() {
  std::unique_ptr<sim::es::Client> client;
  const int result = sim::es::Client::New(
      [](sim::es::Client&, const sim::es::Message& m) {
        // 5 stands for everything that is not a session event.
        int kind = 5;
        std::string user;
        switch (m.event) {
          case kSessionLogin: kind = 1; break;
          case kSessionLogout: kind = 2; break;
          case kSessionLock: kind = 3; break;
          case kSessionUnlock: kind = 4; break;
          default: break;
        }
        // An absent, empty or over-long name (more than 256 bytes) is passed on as empty, so it is
        // not matched by a truncated form.
        if (kind <= 4 && m.user && !m.user->empty() && m.user->size() <= 256) user = *m.user;
        tavminESObserved(kind, m.version, m.global_seq, m.mach_time_ns, user.data(), user.size());
      },
      &client);
  if (result != 0) return std::string(tavmin_es_result_name(result));
  if (!client) return "internal";
  // On a failure here the local pointer still owns the client and destroys it on return, so
  // es_client holds only a subscribed one.
  if (client->UnmuteAllPaths() != 0 || client->UnmuteAllTargetPaths() != 0 || client->Subscribe(kSubscribed) != 0) {
    return "subscribe_failed";
  }
  std::lock_guard lock(es_mu);
  es_client = std::move(client);
  return "success";
}

std::string esObserve() { return tavmin_es_observe(); }

// Takes the client out under the lock and destroys it after the lock is released, so es_mu is not
// held while it shuts down. With no client it does nothing, which lets RunObserver call it in
// registry mode too.
void tavmin_es_release() {
  std::unique_ptr<sim::es::Client> client;
  {
    std::lock_guard lock(es_mu);
    client = std::move(es_client);
  }
}

ConsoleWatch watchConsole() {
  ConsoleWatches& w = consoleWatches();
  auto changes = std::make_shared<base::Chan<bool>>(1);
  uint64_t id;
  {
    std::lock_guard lock(w.mu);
    id = ++w.next;
    // Registered before the native watch starts, so a change signalled straight away finds its
    // channel.
    w.live[id] = changes;
  }
  void* handle = tavmin_console_watch_start(id);
  if (handle == nullptr) {
    std::lock_guard lock(w.mu);
    w.live.erase(id);
    return {};
  }
  // Must run once, as it frees the handle, and not on the watch's own thread, which it joins. The
  // entry is erased after the join, when no further callback can come.
  auto stop = [handle, id] {
    tavmin_console_watch_stop(handle);
    ConsoleWatches& watches = consoleWatches();
    std::lock_guard lock(watches.mu);
    watches.live.erase(id);
  };
  return ConsoleWatch{changes, std::move(stop), true};
}

void notifyConsoleWatch(uint64_t id) {
  std::shared_ptr<base::Chan<bool>> changes;
  {
    ConsoleWatches& w = consoleWatches();
    std::lock_guard lock(w.mu);
    auto it = w.live.find(id);
    // The copied pointer keeps the channel alive for the send below, which happens outside the
    // lock.
    if (it != w.live.end()) changes = it->second;
  }
  // A signal already waiting absorbs this one: bursts coalesce.
  if (changes) (void)changes->TrySend(true);
}

void* tavmin_console_watch_start(uint64_t id) {
  auto watch = std::make_unique<nativeWatch>();
  watch->inotify = base::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  watch->stop = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (watch->inotify.get() < 0 || watch->stop.get() < 0) return nullptr;
  const std::string dir = sim::Path(sim::console::kConsoleDir);
  // Creation and modification are left out, so a file still being written does not wake the
  // watcher.
  if (::inotify_add_watch(watch->inotify.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE) < 0) {
    return nullptr;
  }
  // The thread gets the bare descriptors by value; they stay open because the handle is not
  // destroyed until the thread has been joined.
  const int in = watch->inotify.get(), stop = watch->stop.get();
  watch->thread = std::jthread([in, stop, id] {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before any reading, so a stop wins over changes that are still queued.
      if (fds[1].revents != 0) return;
      bool changed = false;
      ssize_t len;
      while ((len = ::read(in, buf, sizeof buf)) > 0) {
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->len > 0 && std::string_view(ev->name) == kConsoleUserFile) changed = true;
          p += sizeof(inotify_event) + ev->len;
        }
      }
      if (changed) tavminConsoleWatchChanged(id);
    }
  });
  // Ownership passes to the caller as an opaque handle, which tavmin_console_watch_stop takes back
  // and frees.
  return watch.release();
}

void tavmin_console_watch_stop(void* handle) {
  std::unique_ptr<nativeWatch> watch(static_cast<nativeWatch*>(handle));
  if (!watch) return;
  signalFd(watch->stop.get());
  // Joined: no callback of this watch runs, or can run, once stop returns.
  if (watch->thread.joinable()) watch->thread.join();
}

int RunObserver() {
  if (requirePrivilegedBroker()) return 1;
  // Noted before the first blocking read; the heartbeat compares against it to notice that the
  // parent has gone.
  const pid_t parent = ::getppid();
  auto pipe = NewPipe(0, 1, 0);
  if (!pipe.ok()) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  auto body = pipe->ReadFrame();
  if (!body.ok()) return 1;
  auto account = DecodeObservationRequest(*body);
  if (!account.ok()) return 1;
  auto identity = ResolveLocalAccount(account->RecordName);
  // The name must still resolve to the very account in the request: both identifiers have to
  // match, and a protected account is refused.
  if (!identity.ok() || identity->GeneratedUID != account->GeneratedUID || identity->UID != account->UID ||
      identity->Protected()) {
    return 1;
  }

  // Failures of any task end the role from its main task, which alone cleans up.
  base::UniqueFd failed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  base::UniqueFd ready(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (failed.get() < 0 || ready.get() < 0) return 1;
  const int failed_fd = failed.get(), ready_fd = ready.get();
  Pipe& frames = *pipe;
  Emitter emitter([&frames](std::string_view b) { return frames.WriteFrame(b); },
                  [] { return tavmin_continuous_ms(); }, [](uint64_t mach) { return machDelayMS(mach); },
                  [failed_fd] { signalFd(failed_fd); });
  observer obs(*account, emitter, false);

  auto h = std::make_shared<nativeHooks>();
  h->observerReady = [ready_fd] { signalFd(ready_fd); };
  // In registry mode a console change forces a lock report as well, even when the lock state is
  // the same as before.
  h->consoleChanged = [&obs, &emitter] {
    emitter.Emit("console", obs.consoleIsAccount());
    if (obs.registry) obs.pollLock(true);
  };
  h->powerChanged = [&emitter](int kind) {
    if (kind == 1) emitter.Emit("sleep");
    if (kind == 2) emitter.Emit("wake");
  };
  h->esObserved = [&obs](int kind, uint32_t version, uint64_t global, uint64_t mach, const std::string& user) {
    obs.esEvent(kind, version, global, mach, user);
  };
  // Published before the loop thread starts, otherwise its ready signal could find no hooks and be
  // lost.
  publishHooks(h);

  std::jthread loop([failed_fd] {
    if (tavmin_observer_run() != 0) signalFd(failed_fd);
  });
  // Each exit from here on goes through this. The loop has to be stopped before its thread is
  // joined, which the thread's destructor alone would not do, and the hooks refer to locals of
  // this function, so the loop must end before they do.
  auto finish = [&](int status) {
    tavmin_es_release();
    tavmin_observer_stop();
    if (loop.joinable()) loop.join();
    publishHooks(nullptr);
    return status;
  };
  {
    pollfd fds[2] = {{ready_fd, POLLIN, 0}, {failed_fd, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    // A failure wins when both descriptors are readable.
    if (fds[1].revents != 0 || fds[0].revents == 0) return finish(1);
  }

  // A failure here does not end the role: it switches to the console registry and sends the reason
  // along as es_code, for example not_permitted.
  const std::string result = esObserve();
  std::string source = "endpoint_security", es_code;
  if (result != "success") {
    source = "console_registry";
    es_code = result;
    obs.registry = true;
  }
  const std::optional<bool> console = obs.consoleIsAccount();
  const std::optional<bool> locked = obs.lockFact(console);
  if (obs.registry) obs.recordLock(locked);
  emitter.Emit("started", console, std::nullopt, locked, "", source, es_code);

  // Fires first after the given seconds and then at that interval. The boot-time clock also counts
  // time spent suspended, so a tick that fell due during sleep is delivered on waking.
  auto ticker = [](int seconds) {
    base::UniqueFd t(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    itimerspec spec{{seconds, 0}, {seconds, 0}};
    if (t.get() >= 0) ::timerfd_settime(t.get(), 0, &spec, nullptr);
    return t;
  };
  base::UniqueFd heartbeat = ticker(2);
  base::UniqueFd poll_lock = obs.registry ? ticker(1) : base::UniqueFd();
  if (heartbeat.get() < 0 || (obs.registry && poll_lock.get() < 0)) return finish(1);
  for (;;) {
    pollfd fds[3] = {{failed_fd, POLLIN, 0}, {heartbeat.get(), POLLIN, 0}, {poll_lock.get(), POLLIN, 0}};
    // Without the registry there is no lock timer, and the count of 2 keeps its invalid descriptor
    // out of the poll.
    if (::poll(fds, poll_lock.get() >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return finish(1);
    }
    if (fds[0].revents != 0) return finish(1);
    if (poll_lock.get() >= 0 && fds[2].revents != 0) {
      drainFd(poll_lock.get());
      obs.pollLock(false);
    }
    if (fds[1].revents != 0) {
      // Draining clears all missed ticks at once, so a long pause is followed by one heartbeat and
      // not a burst.
      drainFd(heartbeat.get());
      // The daemon that started the role is gone: the role was handed to another parent.
      if (::getppid() != parent) return finish(0);
      emitter.Emit("heartbeat");
    }
  }
}

}  // namespace tavmin::macos::helper
