/*
 * Ends an account's sessions in a fixed order around the ledger. endSession demands a denial in
 * force and returns early when neither the console nor launchd knows the account; otherwise
 * bootout takes over. It checks the identity, begins the ledger, waits for launchctl inside Mutate
 * and then, inside Settled, lets finishSessionBootout repeat the identity and denial checks before
 * the sweep kills what is left. The last step waits for the console session to go. Domain queries
 * that overrun stay in one mutex-guarded list until endLingeringCommands empties it.
 */
#include "macos/helper/session_end.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "macos/helper/console.h"
#include "macos/helper/directory.h"
#include "macos/helper/observer.h"
#include "macos/helper/policies.h"
#include "sessionend/sessionend.h"
#include "sim/process.h"
#include "sim/root.h"
#include "sim/subprocess.h"

namespace tavmin::macos::helper {
namespace {

// At four bytes a pid this is 16384 entries: 16383 pids take 65532 bytes and pass, one more makes
// the sweep give up with EIO.
constexpr size_t kPidListBytes = 65536;
constexpr size_t kUserEntryBuffer = 16 * 1024;

// "/bin/launchctl VERB gui/<uid>", with nothing of ours on its descriptors.
sim::Command launchctl(std::string_view verb, uint32_t uid) {
  sim::Command c;
  c.path = sim::Path("/bin/launchctl");
  c.args = {std::string(verb), "gui/" + std::to_string(uid)};
  c.fds = {sim::Descriptor::Null(), sim::Descriptor::Null(), sim::Descriptor::Null(), sim::Descriptor::Closed(),
           sim::Descriptor::Closed()};
  return c;
}

// Domain queries that outlived their 5 s. They run on while the bootout goes ahead, and end
// with the role, never after it.
struct Lingering {
  std::mutex mu;
  std::vector<sim::Subprocess> commands;
};
Lingering& lingering() {
  static Lingering l;
  return l;
}

int64_t unixNow(base::Clock& clock) { return clock.Now().UnixSeconds(); }

// A denial ends at its release second: with ReleaseAt 100 it holds at 99 and no longer at 100. An
// empty list denies nothing.
bool denialInForce(const std::vector<OwnedPolicy>& policies, int64_t now) {
  return std::any_of(policies.begin(), policies.end(), [now](const OwnedPolicy& p) { return now < p.ReleaseAt; });
}

int64_t monotonicNs() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Reaps the child, repeating interrupted waits: its wait status, or -1 when it cannot be reaped.
int reap(pid_t child, int* status) {
  for (;;) {
    if (::waitpid(child, status, 0) == child) return 0;
    if (errno != EINTR) return -1;
  }
}

// The sweep's child: nothing but raw system calls between fork and exit. The identity changes
// affect this one thread, which is all the child has.
[[noreturn]] void killAsAccount(uint32_t uid, gid_t gid, const std::vector<pid_t>& pids) {
  // Groups and gid go first, because once the uid is no longer root's the kernel refuses to change
  // them. The calls are raw since the C library's wrappers try to change every thread of the
  // process.
  if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setgid, gid) != 0 ||
      ::syscall(SYS_setuid, uid) != 0) {
    ::_exit(1);
  }
  if (static_cast<uint32_t>(::syscall(SYS_getuid)) != uid || static_cast<uint32_t>(::syscall(SYS_geteuid)) != uid) {
    ::_exit(1);
  }
  const pid_t self = static_cast<pid_t>(::syscall(SYS_getpid));
  for (pid_t pid : pids) {
    // kill reads 0 and negative numbers as process groups or as everything it may signal, so they
    // must not get through. The child spares itself because its exit status is the answer.
    if (pid <= 0 || pid == self) continue;
    // ESRCH means the process is already gone. EPERM means the account may not signal it, as when
    // the number now belongs to another user's process. Both leave the sweep successful.
    if (::syscall(SYS_kill, pid, SIGKILL) != 0 && errno != ESRCH && errno != EPERM) ::_exit(1);
  }
  ::_exit(0);
}

}  // namespace

extern "C" int tavmin_end_uid_processes(uint32_t uid) {
  if (uid < 500) return EINVAL;
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(kUserEntryBuffer);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      entry.pw_uid != uid || entry.pw_gid == 0) {
    return EINVAL;
  }
  const gid_t gid = entry.pw_gid;

  base::Result<std::vector<pid_t>> pids = sim::PidsOfUid(uid);
  if (!pids.ok()) {
    const auto* system = base::As<base::SystemError>(pids.error());
    return system != nullptr && system->errnum() != 0 ? system->errnum() : EIO;
  }
  // The platform's listing fills a buffer of 64 KiB; a full one may have left processes out.
  if (pids->size() * sizeof(int32_t) >= kPidListBytes) return EIO;

  const int64_t deadline = monotonicNs() + std::chrono::nanoseconds(kSweepLimit).count();
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) killAsAccount(uid, gid, *pids);

  int failure = 0;
  // The pidfd turns readable when the child exits, which gives the wait a deadline that waitpid
  // lacks.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) {
    // A child that has already gone leaves nothing to wait for.
    if (errno != ESRCH) failure = errno;
  } else {
    for (;;) {
      const int64_t left = deadline - monotonicNs();
      if (left <= 0) {
        failure = ETIMEDOUT;
        break;
      }
      struct pollfd p{pidfd, POLLIN, 0};
      // Rounded up to whole milliseconds: 1,500,000 ns becomes 2 ms. Rounding down would turn the
      // last fraction into a timeout of 0 and spin until the deadline.
      const int n = ::poll(&p, 1, static_cast<int>((left + 999'999) / 1'000'000));
      if (n > 0) break;
      if (n == 0) continue;  // the deadline is judged above
      if (errno != EINTR) {
        failure = errno;
        break;
      }
    }
    ::close(pidfd);
  }

  int status = 0;
  if (failure == 0) {
    if (reap(child, &status) != 0) return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
  }
  // On a timeout or a failed poll the child is killed and reaped before returning, so it cannot go
  // on signalling. A failure here returns -1 in place of the first error, because the caller must
  // then treat the outcome as open.
  if (::kill(child, SIGKILL) != 0 && errno != ESRCH) return -1;
  if (reap(child, &status) != 0) return -1;
  return failure;
}

base::Error endUIDProcesses(uint32_t uid) {
  const int rc = tavmin_end_uid_processes(uid);
  if (rc == 0) return {};
  return rc == -1 ? errSweepUnreaped : ErrSessionProcessesUnended;
}

base::Result<std::vector<OwnedPolicy>> sessionDenials(std::string_view name) {
  base::Result<RecordPolicies> current = recordPolicies(name);
  if (!current.ok()) return current.error();
  std::vector<OwnedPolicy> denials = std::move(current->policies);
  std::erase_if(denials, [](const OwnedPolicy& p) { return p.ResourceID == kPackageRecoveryResource; });
  return denials;
}

base::Error validateSessionIdentity(const Account& account) {
  base::Result<Identity> resolved = ResolveLocalUID(account.UID);
  if (!resolved.ok()) return resolved.error();
  if (resolved->UID != account.UID || resolved->GeneratedUID != account.GeneratedUID ||
      resolved->RecordName != account.RecordName || resolved->Protected()) {
    return ErrIdentityChanged;
  }
  return {};
}

Domain domainPresent(uint32_t uid, base::Clock& clock) {
  sim::Command query = launchctl("print", uid);
  query.on_deadline = sim::DeadlineAction::kNever;
  base::Result<sim::Subprocess> started = sim::Subprocess::Start(query);
  if (!started.ok()) return Domain::kUnknown;
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), clock, clock.Monotonic() + kDomainQueryLimit);
  // Past the deadline the handle moves to the shared list instead of being destroyed here, because
  // destroying it would kill the query.
  if (sim::AwaitExit(ctx, started->pidfd())) {
    Lingering& l = lingering();
    std::lock_guard lock(l.mu);
    l.commands.push_back(std::move(*started));
    return Domain::kUnknown;
  }
  base::Result<sim::Outcome> ended = started->Wait(base::Context::Background());
  // A query killed by a signal gave no answer, so it must not pass for an absent domain, which
  // could end endSession early.
  if (!ended.ok() || ended->status.signaled) return Domain::kUnknown;
  return ended->status.value == 0 ? Domain::kPresent : Domain::kAbsent;
}

void endLingeringCommands() {
  std::vector<sim::Subprocess> commands;
  {
    Lingering& l = lingering();
    std::lock_guard lock(l.mu);
    commands.swap(l.commands);
  }
  // Each is killed and reaped as it is destroyed.
  commands.clear();
}

bool readAfter(base::nanoseconds delay, const std::function<bool()>& ended, base::Clock& clock) {
  (void)clock.Sleep(base::Context::Background(), delay);
  return ended();
}

base::Error waitSessionEnd(const std::function<bool()>& ended, base::nanoseconds settle, base::Clock& clock) {
  ConsoleWatch watch = watchConsole();
  if (watch.ok) {
    auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), clock, clock.Monotonic() + kSessionEndLimit);
    const base::Error err = sessionend::Await(
        ctx, *watch.changes, [&]() -> base::Result<bool> { return ended(); }, settle, clock);
    cancel();
    watch.stop();
    return err ? ErrSessionStillPresent : base::Error();
  }
  bool done = ended();
  if (done && settle > base::nanoseconds::zero()) done = readAfter(settle, ended, clock);
  return done ? base::Error() : ErrSessionUnavailable;
}

base::Error finishSessionBootout(const Account& account, const sessionBootout& native) {
  // The bootout may have taken up to 30 s, long enough for the uid to change hands or the denial
  // to run out, so both are read afresh. Any failure returns before a process is killed.
  if (base::Error err = native.validate(account)) return err;
  base::Result<std::vector<OwnedPolicy>> denials = native.policies(account.RecordName);
  if (!denials.ok()) return denials.error();
  if (!denialInForce(*denials, native.now())) return ErrReentryNotDenied;
  return native.endProcesses(account.UID);
}

base::Error bootout(const Account& account, MutationLedger& ledger, const PolicyReader& policies,
                    base::Clock& clock) {
  if (base::Error err = validateSessionIdentity(account)) return err;
  // Begun after the identity check, so a mismatch leaves the ledger untouched, and before the
  // start, so the bootout command does not run unrecorded.
  if (base::Error err = ledger.Begin()) return err;

  sim::Command command = launchctl("bootout", account.UID);
  command.on_deadline = sim::DeadlineAction::kKill;
  base::Result<sim::Subprocess> started = sim::Subprocess::Start(command);
  if (!started.ok()) return ErrSessionUnavailable;
  int exit_status = 0;
  // An error from inside Mutate leaves the outcome indeterminate, which fits a bootout cut off
  // midway. A nonzero exit is no error here: it is kept and decides below how the end is proved.
  if (base::Error err = ledger.Mutate([&]() -> base::Error {
        auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), clock, clock.Monotonic() + kBootoutLimit);
        base::Result<sim::Outcome> ended = started->Wait(ctx);
        if (!ended.ok() || ended->status.signaled) return ErrSessionBootoutTimeout;
        exit_status = ended->status.value;
        return {};
      })) {
    return err;
  }

  const uint32_t uid = account.UID;
  const std::string name = account.RecordName;
  const base::Error sweep = ledger.Settled([&]() -> base::Error {
    const sessionBootout native{validateSessionIdentity, policies, [&clock] { return unixNow(clock); },
                                endUIDProcesses};
    if (base::Error err = finishSessionBootout(account, native)) return err;
    if (exit_status == 0) return {};
    // A bootout that reported failure may have left the domain behind: it must be seen gone, and
    // stay gone for the settle period.
    return waitSessionEnd(
        [&] { return !SessionActive(uid, name) && domainPresent(uid, clock) == Domain::kAbsent; }, kBootoutSettle,
        clock);
  });
  if (base::Is(sweep, errSweepUnreaped)) {
    // The unreaped child may still be killing, so this is not a settled result; a failing Mutate
    // reopens it.
    return ledger.Mutate([] { return ErrSessionProcessesUnended; });
  }
  if (sweep) return sweep;
  // Runs outside the ledger, so a session that stays is reported without changing the recorded
  // outcome.
  return waitSessionEnd([&] { return !SessionActive(uid, name); }, base::nanoseconds::zero(), clock);
}

base::Error endSession(const Account& account, MutationLedger& ledger, const PolicyReader& policies,
                       base::Clock& clock) {
  base::Result<std::vector<OwnedPolicy>> denials = policies(account.RecordName);
  if (!denials.ok()) return denials.error();
  if (!denialInForce(*denials, unixNow(clock))) return ErrReentryNotDenied;
  const Domain domain = domainPresent(account.UID, clock);
  // Just a certain absence allows the early return. An unknown domain, say after a hung query,
  // goes on to the bootout even with no session on the console.
  if (!SessionActive(account.UID, account.RecordName) && domain == Domain::kAbsent) return {};
  return bootout(account, ledger, policies, clock);
}

}  // namespace tavmin::macos::helper
