/*
 * Saves, switches off, removes and reports the system's network filter and proxy configuration,
 * and requests activation or deactivation of the extension. saveNetworkFilter runs one save under
 * a shared file lock, with a signal task and a watchdog beside it; guardedSave and the commit
 * guard both look at the removal lease before the configuration is handed over. saveCancelled and
 * saveSubmitted link these tasks: the first stops the save, the second picks the watchdog's exit
 * code. WaitForNetworkSaves tries the same lock exclusively to learn when running saves have
 * ended.
 */
#include "macos/helper/network.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include "base/unique_fd.h"
#include "macos/helper/entry.h"
#include "sim/codesign.h"
#include "sim/root.h"

namespace tavmin::macos::helper {

namespace netext = sim::netext;
using base::Error;
using namespace std::chrono_literals;

std::atomic<bool> saveCancelled{false};
std::atomic<bool> saveSubmitted{false};

namespace {

constexpr double kConfigureSeconds = 5;
constexpr double kSaveSeconds = 600;
constexpr double kRequestSeconds = 300;
constexpr double kCancelSettleSeconds = 30;
constexpr auto kRunLoopSlice = 50ms;
constexpr auto kRequestSlice = 100ms;
constexpr auto kSaveTick = 50ms;

const Error ErrAccessUnavailable = Native("native_access_unavailable");

// Published and removed whole, so the native side never sees a half-replaced guard.
std::atomic<std::shared_ptr<const std::function<bool()>>> commitGuard;

void RunLoop(std::chrono::nanoseconds slice) { std::this_thread::sleep_for(slice); }

// The bundle the running application belongs to: ".../X.app" for ".../X.app/Contents/MacOS/X".
std::string OwnBundle() {
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  std::string exe(buf.data(), static_cast<size_t>(n));
  const size_t name = exe.rfind('/');
  if (name == std::string::npos) return {};
  const std::string dir = exe.substr(0, name);
  constexpr std::string_view kTail = "/Contents/MacOS";
  if (!dir.ends_with(kTail)) return {};
  const std::string bundle = dir.substr(0, dir.size() - kTail.size());
  return bundle.ends_with(".app") ? bundle : std::string();
}

std::string OwnTeam() {
  auto self = sim::codesign::SelfCode();
  if (!self.ok()) return {};
  auto info = sim::codesign::ReadSigningInfo(*self);
  return info.ok() && info->team ? *info->team : std::string();
}

}  // namespace

void setCommitGuard(std::function<bool()> guard) {
  // An empty function is stored as null, which tavminNetworkMayCommit reads as no guard and so as
  // permission.
  commitGuard.store(guard ? std::make_shared<const std::function<bool()>>(std::move(guard)) : nullptr);
}

int tavminNetworkMayCommit() {
  // This copy keeps the guard alive through the call, even if setCommitGuard replaces it
  // meanwhile.
  auto guard = commitGuard.load();
  if (!guard) return 1;
  if (!(*guard)()) return 0;
  // Set before the caller hands the configuration over, so an exit during that step already
  // reports it as submitted. Calls without a guard leave the flag alone.
  saveSubmitted = true;
  return 1;
}

int tavminNetworkCancelled() { return saveCancelled ? 1 : 0; }

// --- Native steps

int64_t tavmin_now() {
  struct ::timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Gives an absolute point on the monotonic clock, so one deadline passed through several steps
// bounds their sum and not each of them.
int64_t tavmin_after(double seconds) {
  const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
  return tavmin_now() + netext::Scaled(wait).count();
}

// A finished completion wins even when the deadline has passed. After a cancellation the wait goes
// on for 30 seconds, scaled, from the first turn that sees it, or until the deadline if that is
// sooner.
bool tavmin_wait(const netext::Pending& completion, int64_t deadline) {
  std::optional<int64_t> settle;
  for (;;) {
    if (completion) return true;
    const int64_t now = tavmin_now();
    if (now >= deadline) return false;
    if (tavminNetworkCancelled() == 1) {
      if (!settle) settle = tavmin_after(kCancelSettleSeconds);
      if (now >= *settle) return false;
    }
    RunLoop(kRunLoopSlice);
  }
}

bool tavmin_load(NetworkManager& manager, int64_t deadline) {
  const netext::Pending done = manager.kind == NetworkManager::Kind::kFilter ? netext::LoadFilter(manager.filter)
                                                                              : netext::LoadProxy(manager.proxy_bundle);
  return tavmin_wait(done, deadline) && !done->error;
}

// Answers 0 when stored, 1 for an error from the system and 3 when no answer came in time, which
// leaves the outcome unknown.
int tavmin_store(const NetworkManager& manager, bool remove, int64_t deadline) {
  netext::Pending done;
  if (manager.kind == NetworkManager::Kind::kProxy) {
    done = remove ? netext::RemoveProxy() : netext::Pending(netext::Completion{true});
  } else {
    done = remove ? netext::RemoveFilter() : netext::SaveFilter(manager.filter);
  }
  if (!tavmin_wait(done, deadline)) return 3;
  return done->error ? 1 : 0;
}

// Mode 1 saves the filter, -1 only reports, and other values remove filter and proxy. Each mode
// loads the filter first, and a failed load ends the call before any change.
int tavmin_configure_network(int mode, double timeout_seconds) {
  const int64_t deadline = tavmin_after(timeout_seconds);
  NetworkManager filter{NetworkManager::Kind::kFilter, {}, {}};
  if (!tavmin_load(filter, deadline)) return kNetworkUnavailable;
  if (mode == 1) {
    // A saved configuration is replaced as a whole.
    filter.filter.provider = netext::FilterProvider{true, false, std::string(kNetworkExtensionIdentifier),
                                                    std::string(kFilterDescription)};
    filter.filter.enabled = true;
    // Asked after the load and right before the store, so a cancellation or removal that came
    // during the load still stops the save.
    if (tavminNetworkMayCommit() != 1) return kNetworkUnavailable;
    return tavmin_store(filter, false, deadline);
  }
  NetworkManager proxy{NetworkManager::Kind::kProxy, {}, {}};
  if (!tavmin_load(proxy, deadline)) return kNetworkUnavailable;
  const bool filter_present = filter.filter.provider.has_value();
  const bool proxy_present = !proxy.proxy_bundle.empty();
  if (mode == -1) {
    // An enabled filter outranks a proxy: with both present the answer is 1, and 4 needs a proxy
    // with the filter absent or disabled.
    if (filter_present && filter.filter.enabled) return 1;
    if (proxy_present) return 4;
    return filter_present ? 3 : 0;
  }
  bool failed = false;
  // A failed filter removal does not keep the proxy from being removed.
  if (filter_present && tavmin_store(filter, true, deadline) != 0) failed = true;
  if (proxy_present && tavmin_store(proxy, true, deadline) != 0) failed = true;
  return failed ? kNetworkFailed : kNetworkDone;
}

int tavmin_turn_off_network(double timeout_seconds) {
  const int64_t deadline = tavmin_after(timeout_seconds);
  NetworkManager filter{NetworkManager::Kind::kFilter, {}, {}};
  NetworkManager proxy{NetworkManager::Kind::kProxy, {}, {}};
  // Both must load before either is changed, so kNetworkUnavailable means that nothing was
  // touched.
  if (!tavmin_load(filter, deadline) || !tavmin_load(proxy, deadline)) return kNetworkUnavailable;
  bool failed = false;
  if (filter.filter.provider && filter.filter.enabled) {
    // Switched off, not removed: the configuration stays for the filter to come back.
    filter.filter.enabled = false;
    if (tavmin_store(filter, false, deadline) != 0) failed = true;
  }
  if (!proxy.proxy_bundle.empty() && tavmin_store(proxy, true, deadline) != 0) failed = true;
  return failed ? kNetworkFailed : kNetworkDone;
}

void TavminNetworkRequest::finishedWith(netext::RequestResult result) {
  using R = netext::RequestResult;
  // The system's "extension not found" is success for a deactivation: nothing is left to remove.
  succeeded = result == R::kCompleted || (deactivation && (result == R::kWillCompleteAfterReboot || result == R::kNotFound));
  finished = true;
}

int tavmin_request_network(bool activate) {
  if (OwnBundle() != sim::Path(kRequestingBundle)) return 1;
  TavminNetworkRequest request;
  request.deactivation = !activate;
  const auto result = netext::Request(activate, kNetworkExtensionIdentifier, OwnTeam());
  const int64_t deadline = tavmin_after(kRequestSeconds);
  // Waiting for approval keeps the request open within its bound.
  while (!request.finished && tavmin_now() < deadline) {
    // Without a result the loop runs out its 300 seconds, scaled, and the request counts as
    // failed.
    if (result) {
      request.finishedWith(*result);
      break;
    }
    RunLoop(kRequestSlice);
  }
  return request.succeeded ? 0 : 1;
}

// --- Locks

bool LeaseHeldByOther(int fd) {
  // Kept as its callers rely on it: a probe that cannot be asked answers "not held", so a lock file
  // that cannot be examined never stops the filter's upkeep for good.
  struct ::flock probe {};
  // A write lock conflicts with shared and exclusive locks alike, and a length of 0 covers the
  // file to its end. F_GETLK takes no lock and does not report those of this process.
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;
  if (::fcntl(fd, F_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

bool removalLeaseHeld(const std::string& path) {
  // Closing a descriptor drops the record locks that its process holds on the file, so a process
  // that owns the lease must not call this.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd.get() >= 0 && LeaseHeldByOther(fd.get());
}

int openSaveLock(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool SaveLockHeld(const std::string& path) {
  base::UniqueFd fd(openSaveLock(path));
  if (fd.get() < 0) return false;
  // An exclusive try fails while a save holds its shared lock. Success is undone at once, since
  // only the answer is wanted.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// The first member tells whether a save had to be waited for. The lock is let go before returning,
// so success shows that no save held it at that moment but keeps none from starting.
std::pair<bool, Error> WaitForNetworkSaves(const base::Context& ctx, const std::string& path) {
  base::UniqueFd fd(openSaveLock(path));
  if (fd.get() < 0) return {false, base::Errno(errno, "open", path)};
  bool waited = false;
  for (;;) {
    if (ctx.Done()) return {waited, ctx.Err()};
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      ::flock(fd.get(), LOCK_UN);
      return {waited, {}};
    }
    if (errno != EWOULDBLOCK) return {waited, base::Errno(errno, "flock", path)};
    waited = true;
    struct ::pollfd wake = {ctx.WaitFd(), POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(kSaveTick.count()));
    if (ctx.Done()) return {true, ctx.Err()};
  }
}

// It can return no error with nothing saved: a cancellation or a held lease ends it before save is
// called, so the caller must learn from save itself whether it ran.
Error guardedSave(const std::string& lease, const std::string& saves, const std::function<int(int (*)())>& save) {
  base::UniqueFd fd(openSaveLock(saves));
  if (fd.get() < 0) return base::Errno(errno, "open", saves);
  int rc;
  do {
    // Shared, so saves do not exclude each other. The lock is taken before the lease is read: a
    // process that takes the lease and then calls WaitForNetworkSaves is either seen below or
    // waits for this save.
    rc = ::flock(fd.get(), LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Errno(errno, "flock", saves);
  // The lease is asked here and again by the commit guard just before the system takes the
  // configuration, which may be minutes later behind an approval prompt.
  if (saveCancelled || removalLeaseHeld(lease)) return {};
  if (save(tavminNetworkMayCommit) != 0) return ErrAccessUnavailable;
  return {};
}

// --- Watchdog

void Latch::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Latch::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Latch::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return closed_; });
}

// Calls exit when the deadline passes, or settle after cancelled closes, whichever comes first:
// with 600 and 30 seconds, a cancellation at 100 ends at 130 and one at 590 ends at 600. The
// returned function must be called to stop it, since the task ignores the jthread's own stop
// request, and cancelled must outlive the task.
std::function<void()> saveWatchdog(Latch& cancelled, std::chrono::nanoseconds settle, std::chrono::nanoseconds deadline,
                                   std::function<void()> exit) {
  struct State {
    Latch stop;
    std::once_flag once;
    std::jthread task;
  };
  auto state = std::make_shared<State>();
  // The task gets a plain pointer, because a shared one would form a cycle: state owns the thread
  // that would own state.
  state->task = std::jthread([&cancelled, settle, deadline, exit = std::move(exit), st = state.get()] {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::optional<std::chrono::steady_clock::time_point> settled;
    // Two latches cannot be waited on at once; the slices keep both answered within a few ms.
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end || (settled && now >= *settled)) break;
      if (!settled && cancelled.Closed()) settled = now + settle;
      auto until = std::min(end, now + 5ms);
      if (settled) until = std::min(until, *settled);
      if (st->stop.WaitUntil(until)) return;
    }
    if (!st->stop.Closed()) exit();
  });
  return [state] {
    std::call_once(state->once, [&] {
      // Closed before the join, or the join would wait for the deadline. call_once lets the
      // function be called again without a second join.
      state->stop.Close();
      if (state->task.joinable()) state->task.join();
    });
  };
}

// --- Roles

int saveNetworkFilter() {
  if (requirePrivilegedBroker()) return kNetworkUnavailable;
  // Stays so when guardedSave returns without calling save, so a skipped save is not reported as
  // done.
  int result = kNetworkUnavailable;

  // SIGTERM is taken as a request to stop: blocked before any task starts, so every task inherits
  // the mask and only the signal task's descriptor receives it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  base::UniqueFd signals(::signalfd(-1, &term, SFD_CLOEXEC));
  // A byte in this pipe ends the signal task, whose poll has no timeout.
  int wake_pipe[2] = {-1, -1};
  if (signals.get() < 0 || ::pipe2(wake_pipe, O_CLOEXEC) != 0) return kNetworkUnavailable;
  base::UniqueFd wake_read(wake_pipe[0]), wake_write(wake_pipe[1]);
  Latch cancelled;
  std::jthread signal_task([&] {
    struct ::pollfd fds[2] = {{signals.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents != 0) {
      saveCancelled = true;
      cancelled.Close();
    }
  });
  // _exit ends the process without waiting for a save that hangs; 3 tells that the configuration
  // was already submitted, 2 that it was not.
  auto stop_watchdog = saveWatchdog(
      cancelled, netext::Scaled(std::chrono::seconds(static_cast<int>(kCancelSettleSeconds))),
      netext::Scaled(std::chrono::seconds(static_cast<int>(kSaveSeconds))), [] { ::_exit(saveSubmitted ? 3 : 2); });

  const std::string lease = sim::Path(kRemovalLockPath);
  setCommitGuard([lease] { return !saveCancelled && !removalLeaseHeld(lease); });
  static_cast<void>(guardedSave(lease, sim::Path(kSaveLockPath), [&](int (*)()) {
    result = tavmin_configure_network(1, kSaveSeconds);
    return result;
  }));
  setCommitGuard(nullptr);
  // From here on the watchdog can no longer end the process, so result reaches the caller.
  stop_watchdog();
  static_cast<void>(::write(wake_write.get(), "x", 1));
  signal_task.join();
  return result;
}

int networkFilterStatus() {
  if (requirePrivilegedBroker()) return kNetworkUnavailable;
  return tavmin_configure_network(-1, kConfigureSeconds);
}

int removeNetworkConfiguration() {
  if (requirePrivilegedBroker()) return kNetworkUnavailable;
  return tavmin_configure_network(0, kConfigureSeconds);
}

// A missing authorizeRemoval refuses a deactivation just as an error from it does; an activation
// does not consult it.
Error requestNetworkExtension(bool activate, const std::function<Error()>& authorizeRemoval) {
  // A deactivation needs the daemon's consent before anything is asked of the system.
  if (!activate && (!authorizeRemoval || authorizeRemoval())) return ErrAccessUnavailable;
  if (tavmin_request_network(activate) != 0) return ErrAccessUnavailable;
  return {};
}

namespace {

Error ConfigurationChange(int result, MutationLedger& ledger) {
  switch (result) {
    case kNetworkDone:
      return ledger.Settled([] { return Error(); });
    case kNetworkUnavailable:
      // Both configuration calls name this result only before their first store, so nothing was
      // changed and the ledger is not told of a mutation.
      return ErrAccessUnavailable;
    default:
      // Failed or unanswered: the system may hold either configuration now.
      return ledger.Mutate([] { return ErrAccessUnavailable; });
  }
}

}  // namespace

Error ManageNetworkFilter(bool enabled, MutationLedger& ledger) {
  // Begin comes before the system is asked, so its error leaves the configuration untouched.
  if (Error err = ledger.Begin()) return err;
  return ConfigurationChange(tavmin_configure_network(enabled ? 1 : 0, kConfigureSeconds), ledger);
}

Error TurnOffNetworkFilter(MutationLedger& ledger) {
  if (Error err = ledger.Begin()) return err;
  return ConfigurationChange(tavmin_turn_off_network(kConfigureSeconds), ledger);
}

}  // namespace tavmin::macos::helper
