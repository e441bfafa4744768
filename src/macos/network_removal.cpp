/*
 * Takes the network extension out of the system and clears the filter configuration it leaves
 * behind, under a lease that one process holds at a time. BeginNetworkRemoval locks the removal
 * file and sets removalFlag; later questions look at that flag first and at the file only when it
 * is clear. Deactivation goes from the listing to the console user's uid, a verified copy of the
 * application and a launched request, then reads the listing again, because an exit status does
 * not prove the new state. Deactivating and waiting for saves are refused unless a lease is in
 * force, so it has to be taken first.
 */
#include "macos/network_removal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "failure/failure.h"
#include "macos/network_filter.h"
#include "macos/trust.h"
#include "sim/root.h"
#include "sim/subprocess.h"

namespace tavmin::macos {

using base::Error;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kExtensionIdentifier = helper::kNetworkExtensionIdentifier;
// Within counts each of these from the moment it is called, so a slow earlier step does not
// shorten a later one. kCopyDeadline covers both signature checks and the copy; kOrphanDeadline is
// shared by the removal and its verification.
constexpr auto kListingDeadline = 5s;
constexpr auto kRequestDeadline = 315s;
constexpr auto kCopyDeadline = 15s;
constexpr auto kOrphanDeadline = 8s;

// Set once the lock is granted and cleared just before its descriptor closes. Readers take no
// mutex, hence the atomic.
std::atomic<bool> removalFlag{false};

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on runs of white space, so two tabs in a row give no empty field. The views point into
// line and must not outlive its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && Space(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !Space(line[i])) ++i;
    // Trailing white space leaves i equal to start at the end of the line, which must not become a
    // field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Callers declare cancel before the bounded call and keep it until that call has returned.
base::Context Within(const base::Context& ctx, std::chrono::nanoseconds limit, base::CancelFunc& cancel) {
  auto [bounded, c] = base::WithDeadline(ctx, base::SystemClock(), base::SystemClock().Monotonic() + limit);
  cancel = std::move(c);
  return bounded;
}

// Folds a run into one error: the failure to run as it is, nothing on success, otherwise a text
// such as "ditto exited with status 1".
Error ExitError(std::string_view what, const base::Result<sim::Outcome>& out) {
  if (!out.ok()) return out.error();
  if (out->status.Success()) return {};
  return base::New(std::string(what) + (out->status.signaled ? " ended by signal " : " exited with status ") +
                   std::to_string(out->status.value));
}

}  // namespace

// --- The listing

base::Result<int> parseNetworkExtension(std::string_view listing) {
  listing = Trim(listing);
  const size_t newline = listing.find('\n');
  const std::string_view first = Trim(listing.substr(0, newline));
  std::string_view rest = newline == std::string_view::npos ? std::string_view() : listing.substr(newline + 1);

  constexpr std::string_view kCountSuffix = " extension(s)";
  // The suffix begins with a space, so a bare "extension(s)" without a number already fails here.
  if (!first.ends_with(kCountSuffix)) return Error(ErrUnavailable);
  const std::string_view count_text = first.substr(0, first.size() - kCountSuffix.size());
  if (count_text.empty()) return Error(ErrUnavailable);
  uint64_t expected = 0;
  for (char c : count_text) {
    if (c < '0' || c > '9') return Error(ErrUnavailable);
    expected = expected * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit: expected is below 2^32 before each step, so the multiplication
    // cannot wrap. 4294967295 passes, 4294967296 is refused.
    if (expected >= (uint64_t{1} << 32)) return Error(ErrUnavailable);
  }

  int state = kExtensionAbsent;
  uint64_t counted = 0;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = Trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Category headings, column titles and blank lines are not entries and must stay out of the
    // count.
    if (line.empty() || line.starts_with("--- ") || line.ends_with("[state]")) continue;
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() <= 3 || !line.ends_with("]")) return Error(ErrUnavailable);
    // Counts entries of other extensions too, since the announced number covers them.
    ++counted;
    bool ours = false;
    // Whole fields are compared, so an identifier that merely starts with ours does not match.
    for (std::string_view f : fields) ours = ours || f == kExtensionIdentifier;
    if (!ours) continue;
    // The extension can be listed more than once. Active wins in either order, an entry that only
    // waits for the reboot changes nothing, and another state counts as present unless active was
    // seen.
    if (line.ends_with("[activated enabled]")) {
      state = kExtensionActive;
    } else if (!line.ends_with("[terminated waiting to uninstall on reboot]") && state != kExtensionActive) {
      state = kExtensionPresent;
    }
  }
  // Two announced and three listed is refused just like three announced and two listed: the text
  // was not understood, and "absent" would be a guess.
  if (counted != expected) return Error(ErrUnavailable);
  return state;
}

// A tool that fails, times out or prints something unexpected gives an error, so callers cannot
// take it for an absent extension.
base::Result<int> readNetworkExtension(const base::Context& ctx) {
  sim::Command c;
  c.path = sim::Path(kListingTool);
  c.args = {"list"};
  base::CancelFunc cancel;
  auto out = sim::Run(Within(ctx, kListingDeadline, cancel), c);
  if (!out.ok() || !out->status.Success()) return Error(ErrUnavailable);
  return parseNetworkExtension(out->out);
}

base::Result<bool> NetworkExtensionActive(const base::Context& ctx) {
  auto state = readNetworkExtension(ctx);
  if (!state.ok()) return state.error();
  return *state == kExtensionActive;
}

// --- The lease

base::Result<base::UniqueFd> openNetworkRemovalLock(bool create) {
  const std::string path = sim::Path(kRemovalLockPath);
  // A write record lock needs a descriptor open for writing. Without O_CREAT a missing file is an
  // error, which NetworkRemovalInProgress reads as no removal.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
  if (fd.get() < 0) return base::Errno(errno, "open", path);
  struct ::stat st {};
  // Checks the open descriptor and not the path, so the file examined is the one that gets locked.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 ||
      (st.st_mode & 07777) != 0600) {
    return Error(ErrPrivileged);
  }
  return fd;
}

Error AcquireLease(int fd) {
  struct ::flock lease {};
  lease.l_type = F_WRLCK;
  lease.l_whence = SEEK_SET;
  lease.l_start = 0;
  // Zero length means up to the end of the file however it grows, so an empty file can be locked.
  lease.l_len = 0;
  if (::fcntl(fd, F_SETLK, &lease) == 0) return {};
  // POSIX allows either value for a lock held by another process.
  if (errno == EAGAIN || errno == EACCES) return ErrRemovalInProgress;
  return base::Errno(errno, "fcntl", sim::Path(kRemovalLockPath));
}

base::Result<ReleaseLease> BeginNetworkRemoval() {
  if (Error err = RequirePrivilegedInstall()) return err;
  auto fd = openNetworkRemovalLock(true);
  if (!fd.ok()) return fd.error();
  if (Error err = AcquireLease(fd->get())) return err;
  removalFlag = true;
  // std::function needs a copyable callable and UniqueFd can only be moved, so the copies of the
  // release share one descriptor.
  auto held = std::make_shared<base::UniqueFd>(std::move(*fd));
  // Shared by the copies too: a second call does nothing and cannot clear the flag of a later
  // removal. Only a call clears removalFlag; letting the last copy go does not.
  auto once = std::make_shared<std::once_flag>();
  return ReleaseLease([held, once] {
    std::call_once(*once, [&] {
      removalFlag = false;
      held->reset();
    });
  });
}

bool RemovalLeaseHeld() { return removalFlag; }

bool NetworkRemovalInProgress() {
  // The holder must not open the file again: closing that descriptor would drop its lease.
  if (removalFlag) return true;
  // Asking must not create the file. A file that cannot be opened or fails the checks counts as no
  // removal.
  auto fd = openNetworkRemovalLock(false);
  return fd.ok() && helper::LeaseHeldByOther(fd->get());
}

base::Result<std::string> consoleUser() {
  struct ::stat st {};
  if (::stat(sim::Path("/dev/console").c_str(), &st) != 0 || st.st_uid == 0) return Error(ErrUnavailable);
  return std::to_string(st.st_uid);
}

// Root is refused as well when no removal runs. The comparison is textual: with 4501 at the
// console "uid:4501" matches, "4501" does not.
bool NetworkRemovalAuthorized(std::string_view actor) {
  if (!NetworkRemovalInProgress()) return false;
  if (actor == "uid:0") return true;
  auto console = consoleUser();
  return console.ok() && actor == "uid:" + *console;
}

bool NetworkSaveRunning() { return helper::SaveLockHeld(sim::Path(kSaveLockPath)); }

std::pair<bool, Error> WaitForNetworkSaves(const base::Context& ctx) {
  if (!NetworkRemovalInProgress()) return {false, Error(ErrPrivileged)};
  return helper::WaitForNetworkSaves(ctx, sim::Path(kSaveLockPath));
}

// --- The "/Applications" copy and the requests it makes

Error ensureNetworkRemovalBundle(const base::Context& ctx, const std::string& bundle, const std::string& installed,
                                 const std::function<Error(const std::string&)>& verify) {
  struct ::stat st {};
  // lstat makes a dangling link count as existing, so it goes to verify and is not taken for a
  // missing bundle.
  if (::lstat(bundle.c_str(), &st) == 0) return verify(bundle);
  if (errno != ENOENT) return base::Errno(errno, "lstat", bundle);
  if (Error err = verify(installed)) return err;

  // bundle must contain a slash. "/Applications/X.app" gives the parent "/Applications" and later
  // the copy "/X.app" inside the staging directory.
  const size_t slash = bundle.rfind('/');
  const std::string parent = slash == 0 ? "/" : bundle.substr(0, slash);
  // Staging beside the target keeps both on one file system, which the final rename requires.
  // mkdtemp fills in the X's and makes the directory accessible to its owner only.
  std::string staging = parent + "/.tavmin-uninstall-XXXXXX";
  if (::mkdtemp(staging.data()) == nullptr) return base::Errno(errno, "mkdtemp", parent);
  // Runs on every return below, after a success too, when only the empty directory is left. The
  // error_code keeps the destructor from throwing.
  struct RemoveStaging {
    std::string path;
    ~RemoveStaging() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{staging};

  const std::string copy = staging + bundle.substr(slash);
  sim::Command c;
  c.path = sim::Path("/usr/bin/ditto");
  c.args = {installed, copy};
  if (Error err = ExitError("ditto", sim::Run(ctx, c))) return err;
  // The first check covered the source before ditto read it; this one covers the very files that
  // are about to move.
  if (Error err = verify(copy)) return err;
  // Whatever appeared at the bundle path meanwhile is not replaced.
  if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, bundle.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Errno(errno, "rename", bundle);
  }
  return {};
}

Error runNetworkRequest(const base::Context& ctx, const std::string& uid, std::string_view operation) {
  sim::Command c;
  c.path = sim::Path("/bin/launchctl");
  // asuser enters the user's session but stays root, so sudo switches to the uid, "#" marking it
  // as a number, and -n forbids a password prompt. open -W waits for the application to quit and
  // -n starts a new instance.
  c.args = {"asuser",   uid,  sim::Path("/usr/bin/sudo"), "-n", "-u", "#" + uid, "--", sim::Path("/usr/bin/open"), "-W",
            "-n",       "-a", sim::Path(kApplicationsBundle), "--args", std::string(operation)};
  base::CancelFunc cancel;
  return ExitError(operation, sim::Run(Within(ctx, kRequestDeadline, cancel), c));
}

namespace {

// An unreadable first listing does not stop the attempt. The second one decides: an extension left
// waiting for approval reads as present and is reported as unavailable.
Error Restore(const base::Context& ctx, const std::string& uid) {
  auto state = readNetworkExtension(ctx);
  if (state.ok() && *state == kExtensionActive) return {};
  if (Error err = trustedAppSignature(sim::Path(kApplicationsBundle), kApplicationIdentifier)) return err;
  if (Error err = runNetworkRequest(ctx, uid, "network-activate")) return err;
  state = readNetworkExtension(ctx);
  return state.ok() && *state == kExtensionActive ? Error() : Error(ErrUnavailable);
}

}  // namespace

std::pair<RestoreExtension, Error> DeactivateNetworkExtension(const base::Context& ctx) {
  if (!NetworkRemovalInProgress()) return {nullptr, Error(ErrPrivileged)};
  auto state = readNetworkExtension(ctx);
  if (!state.ok()) return {nullptr, state.error()};
  if (*state == kExtensionAbsent) return {nullptr, {}};
  auto console = consoleUser();
  if (!console.ok()) return {nullptr, console.error()};
  {
    base::CancelFunc cancel;
    if (Error err = ensureNetworkRemovalBundle(Within(ctx, kCopyDeadline, cancel), sim::Path(kApplicationsBundle),
                                               sim::Path(kInstalledBundle), trustedBrokerSignature)) {
      return {nullptr, err};
    }
  }
  RestoreExtension restore;
  if (*state == kExtensionActive) {
    // Keeps the uid found now, so the restore goes to the same user even if the console changes
    // hands.
    restore = [uid = *console](const base::Context& c) { return Restore(c, uid); };
  }
  // A failed request may still have changed the extension, so the restore is handed back together
  // with the error.
  if (Error err = runNetworkRequest(ctx, *console, "network-deactivate")) return {restore, err};
  auto after = readNetworkExtension(ctx);
  // An entry that only waits for the reboot reads as absent, so the removal succeeds without one.
  if (!after.ok() || *after != kExtensionAbsent) return {restore, Error(ErrUnavailable)};
  return {restore, {}};
}

Error ReactivateNetworkExtension(const base::Context& ctx) {
  auto state = readNetworkExtension(ctx);
  if (!state.ok()) return state.error();
  if (*state != kExtensionActive) return {};
  // Checked right before this process runs the executable itself, outside the console user's
  // session.
  if (Error err = trustedAppSignature(sim::Path(kApplicationsBundle), kApplicationIdentifier)) return err;
  // The system replaces the running extension when this copy carries another version of it.
  sim::Command c;
  c.path = sim::Path(kApplicationsExecutable);
  c.args = {"network-activate"};
  base::CancelFunc cancel;
  return ExitError("network-activate", sim::Run(Within(ctx, kRequestDeadline, cancel), c));
}

// --- Orphan configuration

Error removeOrphanConfiguration(const base::Context& ctx, const orphanSteps& steps) {
  auto state = steps.extension(ctx);
  if (!state.ok()) return state.error();
  if (*state != kExtensionAbsent) return {};
  auto saved = steps.saved(ctx);
  if (!saved.ok()) return saved.error();
  // saveRunning is asked last, and only if something is saved. A running save may own the
  // configuration, so it is left alone.
  if (!*saved || steps.saveRunning()) return {};
  base::CancelFunc cancel;
  const base::Context bounded = Within(ctx, kOrphanDeadline, cancel);
  // Only the configuration read afterwards tells whether the removal worked.
  static_cast<void>(steps.remove(bounded));
  return steps.verifyRemoved(bounded);
}

Error RemoveOrphanNetworkConfiguration(const base::Context& ctx) {
  if (Error err = RequirePrivilegedInstall()) return err;
  return removeOrphanConfiguration(
      ctx, orphanSteps{
               .extension = readNetworkExtension,
               .saved = NetworkConfigurationSaved,
               .saveRunning = NetworkSaveRunning,
               .remove = [](const base::Context& c) -> Error {
                 // A missing helper and a failed run both end in an error the caller drops; the
                 // helper's exit status is not looked at here.
                 auto helper = helperPath();
                 if (!helper.ok()) return helper.error();
                 sim::Command cmd;
                 cmd.path = *helper;
                 cmd.args = {"network-remove"};
                 cmd.fds[1] = sim::Descriptor::Null();
                 return sim::Run(c, cmd).error();
               },
               .verifyRemoved = VerifyNetworkFilterRemoved,
           });
}

}  // namespace tavmin::macos
