#pragma once
// Login accounts and account inspection: which login accounts exist, which of them are standard
// accounts that may be managed, and exactly who a named account is. An unprivileged daemon asks
// the helper's "inspect" role; a root daemon reads the local directory in its own process, through
// single-slot gates, so that a stuck directory service never piles up work: a second read is
// refused at once, and a read whose caller stopped waiting keeps its slot until it returns.
//
// The children run here (the directory listing and the inspection role) get the platform's
// environment, a deadline after which they are killed, a grace for their output, and a captured
// standard output bounded at sim::kOutputLimit, past which nothing more is taken and the run
// fails with "native_output_limit".

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/pass.h"
#include "base/result.h"
#include "filesecurity/filesecurity.h"
#include "macos/access.h"
#include "macos/helper/ssh.h"
#include "macos/trust.h"

namespace tavmin::macos {

inline constexpr std::string_view kDirectoryTool = "/usr/bin/dscl";
// The longest line of the directory listing that is read.
inline constexpr size_t kMaxListingLine = 65536;

// How long the commands and the in-process reads may take. Tests shorten them.
struct AccountTiming {
  std::chrono::milliseconds command{5000};  // the directory listing and the inspection role
  std::chrono::milliseconds read{5000};     // a privileged inspection's wait for the directory
};

// The inspection that stands in a listing for an account that could not be inspected.
Inspection unavailableInspection();

// A single slot, taken without waiting, and the task that runs its holders' reads. The slot is
// held from the start of a read until the read returns, so the task has at most one read to run
// besides the one it is finishing; keeping it saves a thread start per read. Destroying the gate
// waits for the reads it was given.
class directoryGate {
 public:
  directoryGate() = default;
  directoryGate(const directoryGate&) = delete;
  directoryGate& operator=(const directoryGate&) = delete;
  ~directoryGate();

  bool take() { return !busy_.exchange(true, std::memory_order_acquire); }
  void release() { busy_.store(false, std::memory_order_release); }

  // Runs read on the gate's task, started at first use.
  void run(std::function<void()> read);
  // Returns once every read given so far has returned.
  void await();

 private:
  void serve();

  std::atomic<bool> busy_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> reads_;  // guarded by mu_
  bool reading_ = false;                     // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::thread task_;
};

// Privileged inspections (and the access-status read) share one slot; the audit listing has its own.
directoryGate& directoryReads();
directoryGate& directoryAudits();

// Returns once every read of the two gates has returned.
void awaitDirectoryReads();

// The gate every in-process read passes first: RequirePrivilegedInstall unless another is bound.
// Tests of the reading logic bind their own; an empty function binds RequirePrivilegedInstall again.
void bindInstallGate(std::function<base::Error()> gate);
base::Error installGate();
// Whether this is the installed root daemon (installedRootCore unless another answer is bound),
// which alone may enforce the package-recovery denial without a verified helper.
void bindRootCoreGate(std::function<bool()> gate);
bool rootCoreGate();

// Runs read on its own task while holding gate's slot: ErrUnavailable at once when the slot is
// taken; the context's error when it ends first (the read goes on and keeps the slot until it
// returns) or ended meanwhile; otherwise what read answered.
template <class T>
base::Result<T> readDirectory(const base::Context& ctx, directoryGate& gate,
                              std::function<base::Result<T>(const base::Context&)> read) {
  if (ctx.Done()) return ctx.Err();
  if (!gate.take()) return ErrUnavailable.error();
  auto result = std::make_shared<base::Chan<base::Result<T>>>(1);
  gate.run([&gate, ctx, read = std::move(read), result] {
    base::Result<T> answer = read(ctx);
    gate.release();
    (void)result->TrySend(std::move(answer));
  });
  base::Result<base::Result<T>> got = result->Receive(ctx);
  if (!got.ok() || ctx.Done()) return ctx.Done() ? ctx.Err() : got.error();
  return std::move(*got);
}

// The names of a directory listing ("name uid" per line) that may be login accounts, in listing
// order: two fields, an account name that does not begin with "_", a decimal uid of 32 bits that
// is 500 or more. ErrUnavailable for a line longer than kMaxListingLine.
base::Result<std::vector<std::string>> parseLoginListing(std::string_view listing);

// Each name inspected under ctx, in order. A failed inspection, or one without an account, is the
// placeholder unless ctx has ended, which fails the whole list with its error.
base::Result<std::vector<Inspection>> inspectEach(
    const base::Context& ctx, const std::vector<std::string>& names,
    const std::function<base::Result<Inspection>(const base::Context&, const std::string&)>& inspect);

// The login accounts the directory listing names, inspected in process when privileged, else by
// the helper's inspection role. ErrUnavailable when the listing cannot be had.
base::Result<std::vector<Inspection>> LoginAccounts(const base::Context& ctx, bool privileged,
                                                    const AccountTiming& timing = {});
// The record names of the listed accounts that are neither administrators nor system accounts.
base::Result<std::vector<std::string>> StandardAccounts(const base::Context& ctx, bool privileged,
                                                        const AccountTiming& timing = {});

// The account by the helper's inspection role; refused (ErrPrivileged) when this process runs as
// root, which reads the directory itself.
base::Result<Inspection> InspectAccount(const base::Context& ctx, std::string_view name,
                                        const AccountTiming& timing = {});
// The account read in this process, as root, through directoryReads.
base::Result<Inspection> InspectAccountPrivileged(const base::Context& ctx, std::string_view name,
                                                  const AccountTiming& timing = {});
// One local account resolved by the helper's directory code: ErrUnavailable when it cannot be
// resolved, ErrIdentity when what was resolved is not exactly that account.
base::Result<Inspection> inspectLocalAccount(std::string_view name);

// Every local login account, in name order, read in process through directoryAudits.
base::Result<std::vector<Inspection>> AuditLoginAccounts(const base::Context& ctx);

// The "status" operation answered in this process, through directoryReads within timing.read: the
// helper's own reading of the request and of the account, and the daemon's acceptance of the
// reply, exactly as for a child. ErrAccessProtocol for a request that is not a valid "status",
// failure::ErrAccessFailed with the helper's code, ErrUnavailable for any other failure.
base::Result<AccessState> readAccessStatus(const base::Context& ctx, const AccessRequest& request,
                                           const AccountTiming& timing = {});

// Whether the ssh server's configuration denies name, asked on the host's frequent idle path: a
// "yes" is remembered for kSSHDenialFor while the main configuration, the drop-in directory and
// the deny file keep their versions, so the configuration is read about once a minute while the
// account stays denied. A "no" is never remembered. Safe for concurrent use.
inline constexpr std::chrono::seconds kSSHDenialFor{60};
class sshDenial {
 public:
  explicit sshDenial(helper::sshConfig config, base::Clock& clock = base::SystemClock())
      : config_(std::move(config)), clock_(&clock) {}

  bool Denied(std::string_view name);

 private:
  using versions = std::array<filesecurity::FileStatus, 3>;
  versions current() const;
  static bool same(const versions& a, const versions& b);

  const helper::sshConfig config_;
  base::Clock* const clock_;
  std::mutex mu_;
  std::string name_;  // empty: nothing remembered
  versions versions_;
  std::chrono::nanoseconds at_{0};  // monotonic
  base::PassMark pass_;             // the pass in which versions_ were last current
};

// The process-wide answer for the system's configuration, bound to the platform root at first use.
bool SSHDenied(std::string_view name);

}  // namespace tavmin::macos
