/*
 * Finds the host's login accounts, resolves names to identities, and answers whether ssh is denied
 * to a name. The listing always comes from a child process; each name in it is then inspected,
 * through the helper's inspect role when unprivileged or through the directory code in process
 * when privileged. In-process reads first pass the install gate, then run on the worker thread of
 * one of two single-slot gates while the caller waits under its context. Failures of one account
 * become placeholders in a list, while the end of the context fails the list.
 */
#include "macos/accounts.h"

#include <unistd.h>

#include <charconv>
#include <mutex>

#include "base/pass.h"
#include "macos/helper/access.h"
#include "macos/helper/directory.h"
#include "macos/helper/entry.h"
#include "strictjson/record.h"
#include "sim/root.h"
#include "sim/subprocess.h"

namespace tavmin::macos {
namespace {

// Guards both functions below, and is held only while they are replaced or copied, not while they
// run.
std::mutex gate_mu;
std::function<base::Error()> bound_gate;
std::function<bool()> bound_root_core;

// The helper's resolution as the daemon's record.
Identity identityOf(const helper::Identity& h) {
  return Identity{h.GeneratedUID, h.UID, h.RecordName, h.IsAdministrator, h.IsSystemAccount};
}

// Splits at runs of blanks, so "  bob \t501\r" gives "bob" and "501". The views point into line
// and are valid only as long as its text. No field is ever empty, which lets the caller use
// front() without a check.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                               line[i] == '\f')) {
      ++i;
    }
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\v' &&
           line[i] != '\f') {
      ++i;
    }
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Inspection unavailableInspection() { return Inspection{"1.0", "failed", "account_unavailable", std::nullopt}; }

// The flag is set under mu_ so that serve cannot test it, miss the notification and sleep forever.
// The join then lasts until the queued and running reads have returned; a gate that was never used
// has no thread to join.
directoryGate::~directoryGate() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (task_.joinable()) task_.join();
}

void directoryGate::run(std::function<void()> read) {
  {
    std::lock_guard lock(mu_);
    reads_.push_back(std::move(read));
    // Tested and started under mu_, so two first callers cannot both start a thread. The new
    // thread waits for the lock in serve until this block ends.
    if (!task_.joinable()) task_ = std::thread([this] { serve(); });
  }
  cv_.notify_all();
}

void directoryGate::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !reads_.empty() || stopping_; });
    if (reads_.empty()) return;  // stopping, with every read given done
    std::function<void()> read = std::move(reads_.front());
    reads_.pop_front();
    // Set before the lock is dropped: the queue may already be empty, and without this flag await
    // would return while the read is still running.
    reading_ = true;
    // The lock is free during the read because readDirectory's task gives up the slot before it
    // returns, so the next holder may already be calling run.
    lock.unlock();
    read();
    lock.lock();
    reading_ = false;
    // The worker and the callers of await share cv_, so all are woken; a single wake-up could go
    // to the wrong one.
    cv_.notify_all();
  }
}

void directoryGate::await() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return reads_.empty() && !reading_; });
}

directoryGate& directoryReads() {
  static directoryGate gate;
  return gate;
}

directoryGate& directoryAudits() {
  static directoryGate gate;
  return gate;
}

// The gates are awaited in turn, so a read given to the first while the second is being awaited is
// not covered.
void awaitDirectoryReads() {
  directoryReads().await();
  directoryAudits().await();
}

void bindInstallGate(std::function<base::Error()> gate) {
  std::lock_guard lock(gate_mu);
  bound_gate = std::move(gate);
}

// Calls a copy after unlocking, so a slow gate does not hold up binding, and a gate that itself
// binds another does not deadlock on gate_mu.
base::Error installGate() {
  std::function<base::Error()> gate;
  {
    std::lock_guard lock(gate_mu);
    gate = bound_gate;
  }
  return gate ? gate() : RequirePrivilegedInstall();
}

void bindRootCoreGate(std::function<bool()> gate) {
  std::lock_guard lock(gate_mu);
  bound_root_core = std::move(gate);
}

bool rootCoreGate() {
  std::function<bool()> gate;
  {
    std::lock_guard lock(gate_mu);
    gate = bound_root_core;
  }
  return gate ? gate() : installedRootCore();
}

base::Result<std::vector<std::string>> parseLoginListing(std::string_view listing) {
  std::vector<std::string> names;
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    const std::string_view line = listing.substr(0, nl);
    // A last line without a newline consumes the rest. Adding 1 to npos would wrap to 0, remove
    // nothing and loop forever.
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    // An overlong line fails the whole listing, whereas a malformed one is merely skipped below.
    if (line.size() > kMaxListingLine) return ErrUnavailable.error();
    const std::vector<std::string_view> f = fields(line);
    if (f.size() != 2 || !AccountName(f[0]) || f[0].front() == '_') continue;
    uint32_t uid = 0;
    const std::string_view number = f[1];
    if (number.front() < '0' || number.front() > '9') continue;  // no sign
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), uid);
    // The number must fill its field: "501x" stops at the x and is skipped, "4294967296" is out of
    // range for 32 bits, and "499" parses but is too low.
    if (ec != std::errc() || end != number.data() + number.size() || uid < 500) continue;
    names.emplace_back(f[0]);
  }
  return names;
}

base::Result<std::vector<Inspection>> inspectEach(
    const base::Context& ctx, const std::vector<std::string>& names,
    const std::function<base::Result<Inspection>(const base::Context&, const std::string&)>& inspect) {
  std::vector<Inspection> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    base::Result<Inspection> inspection = inspect(ctx, name);
    if (inspection.ok() && inspection->account) {
      out.push_back(std::move(*inspection));
      continue;
    }
    // Looked at only after a failure. An inspection that ran out of its own time while ctx is
    // still live costs just this entry a placeholder.
    if (ctx.Done()) return ctx.Err();
    out.push_back(unavailableInspection());
  }
  return out;
}

base::Result<std::vector<Inspection>> LoginAccounts(const base::Context& ctx, bool privileged,
                                                    const AccountTiming& timing) {
  sim::Command listing;
  listing.path = sim::Path(kDirectoryTool);
  listing.args = {".", "-list", "/Users", "UniqueID"};
  // The deadline covers the listing alone. Each inspection later derives its own from ctx, so a
  // slow listing does not shorten them.
  base::Result<sim::Outcome> out = [&] {
    auto [deadline, cancel] = base::WithTimeout(ctx, timing.command);
    return sim::Run(deadline, listing);
  }();
  if (!out.ok() || !out->status.Success()) return ErrUnavailable.error();
  base::Result<std::vector<std::string>> names = parseLoginListing(out->out);
  if (!names.ok()) return names.error();
  return inspectEach(ctx, *names, [&](const base::Context& c, const std::string& name) {
    return privileged ? InspectAccountPrivileged(c, name, timing) : InspectAccount(c, name, timing);
  });
}

base::Result<std::vector<std::string>> StandardAccounts(const base::Context& ctx, bool privileged,
                                                        const AccountTiming& timing) {
  base::Result<std::vector<Inspection>> accounts = LoginAccounts(ctx, privileged, timing);
  if (!accounts.ok()) return accounts.error();
  std::vector<std::string> names;
  for (const Inspection& inspection : *accounts) {
    // Placeholders carry no account, so one that could not be inspected is left out rather than
    // taken for a standard account.
    if (inspection.account && !inspection.account->Protected()) names.push_back(inspection.account->record_name);
  }
  return names;
}

base::Result<Inspection> InspectAccount(const base::Context& ctx, std::string_view name, const AccountTiming& timing) {
  if (!AccountName(name)) return ErrIdentity.error();
  // Either the real or the effective uid being 0 is enough to refuse.
  if (::getuid() == 0 || ::geteuid() == 0) return ErrPrivileged.error();
  base::Result<std::string> helper = helperPath();
  if (!helper.ok()) return helper.error();
  if (base::Error err = trustedHelper(*helper)) return err;

  sim::Command role;
  role.path = *helper;
  role.args = {"inspect", "--user", std::string(name)};
  auto [deadline, cancel] = base::WithTimeout(ctx, timing.command);
  base::Result<sim::Subprocess> child = sim::Subprocess::Start(role);
  if (!child.ok()) return ErrUnavailable.error();
  base::Result<sim::Outcome> out = child->Wait(deadline);
  // Tested before the outcome, so running out of time is reported as the context's error and not
  // as ErrUnavailable, even if output had arrived.
  if (deadline.Done()) return deadline.Err();
  // Output past the bound is not read at all: the helper could not answer in its shape.
  if (!out.ok()) return ErrUnavailable.error();
  // Decoding comes before the exit status, so a decoding error takes precedence over the general
  // ErrUnavailable. A well-formed answer still counts only with a successful exit.
  base::Result<Inspection> inspection = decodeInspection(out->out, name);
  if (!inspection.ok()) return inspection.error();
  if (!out->status.Success()) return ErrUnavailable.error();
  return inspection;
}

base::Result<Inspection> inspectLocalAccount(std::string_view name) {
  base::Result<helper::Identity> resolved = helper::ResolveLocalAccount(name);
  if (!resolved.ok()) return ErrUnavailable.error();
  Identity identity = identityOf(*resolved);
  // The resolved name must match byte for byte: an answer of "Bob" to "bob" is refused, as is an
  // identity for which Validate returns an error.
  if (identity.record_name != name || identity.Validate()) return ErrIdentity.error();
  return Inspection{"1.0", "unchanged", "", std::move(identity)};
}

base::Result<Inspection> InspectAccountPrivileged(const base::Context& ctx, std::string_view name,
                                                  const AccountTiming& timing) {
  if (!AccountName(name)) return ErrIdentity.error();
  if (base::Error err = installGate()) return err;
  auto [deadline, cancel] = base::WithTimeout(ctx, timing.read);
  // The read owns a copy of the name, because after a timeout it may still be running when the
  // text behind the caller's view is gone.
  return readDirectory<Inspection>(deadline, directoryReads(),
                                   [account = std::string(name)](const base::Context&) {
                                     return inspectLocalAccount(account);
                                   });
}

base::Result<std::vector<Inspection>> AuditLoginAccounts(const base::Context& ctx) {
  if (base::Error err = installGate()) return err;
  return readDirectory<std::vector<Inspection>>(
      ctx, directoryAudits(), [](const base::Context& c) -> base::Result<std::vector<Inspection>> {
        base::Result<std::vector<std::string>> names = helper::LocalLoginNames();
        if (!names.ok()) return names.error();
        std::vector<Inspection> out;
        out.reserve(names->size());
        for (const std::string& name : *names) {
          // Checked before each account, so an audit whose caller has given up stops at the next
          // one and frees the slot. No time limit is added here; only ctx bounds the wait.
          if (c.Done()) return c.Err();
          base::Result<Inspection> inspection = inspectLocalAccount(name);
          out.push_back(inspection.ok() && inspection->account ? std::move(*inspection) : unavailableInspection());
        }
        return out;
      });
}

base::Result<AccessState> readAccessStatus(const base::Context& ctx, const AccessRequest& request,
                                           const AccountTiming& timing) {
  // The helper's own reader decides what a status request is, so the daemon never answers one
  // that the role would have refused.
  base::Result<std::string> body = strictjson::MarshalChecked(request);
  if (!body.ok()) return ErrAccessProtocol;
  base::Result<helper::AccessRequest> decoded = helper::DecodeAccessRequest(*body);
  if (!decoded.ok() || decoded->Operation != "status") return ErrAccessProtocol;

  auto [deadline, cancel] = base::WithTimeout(ctx, timing.read);
  return readDirectory<AccessState>(
      deadline, directoryReads(), [status = std::move(*decoded)](const base::Context&) -> base::Result<AccessState> {
        helper::MutationLedger ledger;
        base::Result<helper::AccessResponse> reply = helper::Perform(status, ledger);
        if (!reply.ok()) {
          // The empty fallback marks an error without a helper code, which becomes ErrUnavailable;
          // a coded one is passed on.
          const std::string code = helper::CodeOf(reply.error(), "");
          if (code.empty()) return ErrUnavailable.error();
          return failure::AccessFailed(code);
        }
        base::Result<std::string> encoded = strictjson::MarshalChecked(*reply);
        if (!encoded.ok()) return ErrUnavailable.error();
        return DecodeAccessResponse(*encoded);
      });
}

sshDenial::versions sshDenial::current() const {
  auto status = [](base::Result<struct ::stat> st) -> filesecurity::FileStatus {
    if (!st.ok()) return std::nullopt;
    return *st;
  };
  // The order is fixed, since same compares by position. Lstat looks at the directory entry
  // itself, so a symbolic link there is versioned as the link and not as its target.
  return {status(filesecurity::Stat(config_.main)), status(filesecurity::Lstat(config_.dir)),
          status(filesecurity::Stat(config_.denyPath()))};
}

bool sshDenial::same(const versions& a, const versions& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (!filesecurity::SameVersion(a[i], b[i])) return false;
  }
  return true;
}

bool sshDenial::Denied(std::string_view name) {
  // Held through the configuration read too, so concurrent callers wait and can then use the
  // verdict just remembered.
  std::lock_guard lock(mu_);
  const std::chrono::nanoseconds now = clock_->Monotonic();
  // A hit does not renew at_. With a verdict taken at 100 s, a call at 130 s may reuse it, but at
  // 160 s the age is 60 s, no longer below the limit, and the configuration is read again.
  const std::chrono::nanoseconds age = now - at_;
  const bool remembered =
      !name_.empty() && name_ == name && age >= std::chrono::nanoseconds(0) && age < kSSHDenialFor;
  // Within one pass the configuration's versions are looked at once.
  if (remembered && pass_.Seen()) return true;
  const versions before = current();
  if (remembered && same(versions_, before)) {
    pass_.Mark();
    return true;
  }
  // Forgotten before the read, so a "no" or a change during the read leaves nothing behind. Only
  // one name is held: asking about another drops the first.
  name_.clear();
  pass_.Clear();
  if (!config_.Denied(name)) return false;
  // Remembered only when nothing changed while the configuration was read: a verdict taken across
  // a change may describe neither version.
  const versions after = current();
  if (same(before, after)) {
    name_ = std::string(name);
    versions_ = after;
    // The clock is read again so that the period starts when the verdict was complete, not before
    // a possibly slow read.
    at_ = clock_->Monotonic();
    pass_.Mark();
  }
  return true;
}

bool SSHDenied(std::string_view name) {
  static sshDenial system(helper::systemSSH());
  return system.Denied(name);
}

}  // namespace tavmin::macos
