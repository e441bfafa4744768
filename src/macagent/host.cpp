/*
 * Builds the host, starts and stops its background workers, and keeps what its steps share: the
 * managed account, the package-recovery marker, the held conditions and the detections already
 * recorded. New opens the access client, seeds the holds from the stored record, commits, and
 * starts the threads last; Close cancels, waits, joins, and only then closes the stream and the
 * filter. In between, selectAccount compares an inspection with the recorded identity and
 * refreshes the cached account, resource name and Firefox selection, dropping earlier verification
 * times when they no longer match.
 */
#include "macagent/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/bytes.h"
#include "core/engine/detections.h"
#include "core/sync/runtime.h"
#include "filesecurity/filesecurity.h"
#include "macos/fence.h"
#include "macos/trust.h"
#include "strictjson/record.h"

namespace tavmin::macagent {

using namespace std::chrono_literals;

// ---- Package-recovery marker.

namespace {

std::string markerPath(const std::string& directory) {
  return directory + "/" + std::string(kPackageRecoveryMarker);
}

}  // namespace

bool MacPackageRecoveryRequired(const std::string& directory) {
  const std::string marker = markerPath(directory);
  // Asked several times a step and nearly always absent: a missing marker costs one status call.
  struct ::stat st {};
  // lstat looks at the entry itself, so a symbolic link in the marker's place is not followed to
  // its target.
  if (::lstat(marker.c_str(), &st) != 0) return false;
  // CheckPrivate returns an error, which is true on failure, so only a marker that passes the
  // check counts.
  return !filesecurity::CheckPrivate(marker, false);
}

// Creates the marker when failed is set and removes it otherwise. Both directions can be repeated:
// removing an absent marker succeeds, and so does creating one that already exists and passes the
// check. A state directory that does not exist is a success with nothing done; one that fails its
// check is an error before the marker is touched.
base::Error RecordMacPackageVerification(const std::string& directory, bool failed) {
  struct ::stat st {};
  if (::lstat(directory.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (base::Error err = filesecurity::CheckPrivate(directory, true)) return err;
  const std::string marker = markerPath(directory);
  if (!failed) {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return base::Errno(errno, "unlink", marker);
    return {};
  }
  // O_EXCL makes the test for an existing marker and its creation one step, and a link at that
  // path is not followed. Nothing is written, since the marker's presence is the whole message.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return filesecurity::CheckPrivate(marker, false);
    return base::Errno(errno, "open", marker);
  }
  ::close(fd);
  return {};
}

// Derives a name from the enrollment: the first 32 hex digits, or 128 bits, of a SHA-256 over a
// fixed prefix and the ID. Equal IDs give equal names, so a changed prefix or length would rename
// the resource of an existing enrollment.
std::string resourceID(std::string_view enrollment_id) {
  std::string input = "tavmin.macos/1/";
  input.append(enrollment_id);
  return base::Sha256Hex(input).substr(0, 32);
}

// ---- Construction and lifecycle.

Host::Host(core::Repository& repo, std::shared_ptr<core::Platform> fallback, std::string directory,
           logfmt::Logger logger, HostDeps& deps)
    : fallback_(std::move(fallback)),
      logger_(std::move(logger)),
      repo_(repo),
      stateDirectory_(std::move(directory)),
      clock_(deps.clock != nullptr ? deps.clock : &base::SystemClock()),
      now_(std::move(deps.now)),
      continuous_(std::move(deps.continuousMS)),
      inspected_(now_),
      sshDenied_(std::move(deps.sshDenied)),
      idle_(std::move(deps.inputState)),
      graphical_(std::move(deps.graphical)),
      startObserver_(std::move(deps.startObserver)),
      zone_(std::move(deps.zoneLink)),
      guiSession_(std::move(deps.guiSession)),
      loadSessionAgent_(std::move(deps.loadSessionAgent)),
      lockScreen_(std::move(deps.lockScreen)) {
  // deps comes by reference and is partly emptied by the moves above; New still takes the website
  // and Firefox functions from it after this constructor returns.
  bindApplications(deps);
  auditSystem_ = std::move(deps.audit);
}

base::Result<std::unique_ptr<Host>> Host::New(const base::Context& ctx, core::Repository& repo,
                                              std::shared_ptr<core::Platform> fallback, const std::string& directory,
                                              logfmt::Logger logger) {
  return New(ctx, repo, std::move(fallback), directory, std::move(logger), MakeHostDeps());
}

base::Result<std::unique_ptr<Host>> Host::New(const base::Context& ctx, core::Repository& repo,
                                              std::shared_ptr<core::Platform> fallback, const std::string& directory,
                                              logfmt::Logger logger, HostDeps deps) {
  // 1. Only Apple silicon with a system newer than 25.
  base::Result<std::string> version = deps.sysctl("kern.osproductversion");
  base::Result<std::string> machine = deps.sysctl("hw.machine");
  // A query that fails is treated like an unsupported system, so nothing is opened or written on a
  // machine that cannot be identified.
  if (!version.ok() || !machine.ok() || !macos::SupportedPlatform(*version, *machine)) {
    return ErrUnsupportedPlatform.error();
  }

  // 2. The privileged access client; after an installation whose helper does not verify, the
  // installed daemon serves as its own helper and the marker says so.
  base::Result<std::unique_ptr<AccessPort>> access = deps.newAccessClient(directory);
  if (!access.ok()) {
    // Only this error leads to the fallback; any other one ends the construction.
    if (!base::Is(access.error(), macos::ErrPrivileged)) return access.error();
    access = deps.openServiceAccessClient(directory);
    if (!access.ok()) return access.error();
    // The marker has to be on disk before the host goes on, because PackageRecoveryRequired learns
    // of the fallback from it alone; if it cannot be written, there is no host.
    if (base::Error err = RecordMacPackageVerification(directory, true)) return err;
  }

  // 3.
  std::unique_ptr<Host> h(new Host(repo, std::move(fallback), directory, std::move(logger), deps));
  h->access_ = std::move(*access);

  // 4, 5. The engine verifies the native state afresh under a new host.
  h->seedHolds();
  if (base::Error err = repo.Commit(ctx, [](core::Capsule& c) {
        c.native_verified_at = base::Time();
        return base::Error();
      })) {
    // Returning destroys h, and its destructor calls Close while workersStarted_ is not yet set,
    // so no worker is waited for.
    return err;
  }

  // 6.
  h->auditChanges_ = std::make_unique<base::Signal>();

  // 7. The website filter, only with a trusted extension; any failure here leaves the host
  // without one and is not an error of the host.
  std::unique_ptr<AccessPort> webAccess;
  WebsiteSystem websiteSystem;
  if (deps.networkFilterAvailable && deps.networkFilterAvailable()) {
    base::Result<std::unique_ptr<AccessPort>> web = deps.newWebsiteAccessClient(directory);
    if (web.ok()) {
      webAccess = std::move(*web);
      // The filter's callbacks keep this plain pointer, so the filter must be closed before the
      // host is gone; Close does that.
      Host* self = h.get();
      auto filter = deps.newNetworkFilter(
          [self](const base::Context& c, bool enable) { return self->configureWebsites(c, enable); },
          [self] { self->requestFilterAudit(); }, h->logger_);
      if (filter.ok() && *filter != nullptr) {
        h->web_ = std::move(*filter);
        // Handed over only once a filter exists; otherwise websiteSystem keeps its empty
        // functions.
        websiteSystem = WebsiteSystem{.extensionActive = std::move(deps.extensionActive),
                                      .filterEnabled = std::move(deps.filterEnabled),
                                      .saveFilter = std::move(deps.saveFilter),
                                      .removing = std::move(deps.removing),
                                      .saveRunning = std::move(deps.saveRunning),
                                      .removeOrphan = std::move(deps.removeOrphan),
                                      .reactivateWebsites = std::move(deps.reactivateWebsites)};
      }
    }
  }

  h->drainHooks_ = h->drainHooks();

  // 8.
  auto [background, cancel] = base::WithCancel(ctx);
  // Derived from ctx, so the workers are told to stop when the caller's context ends as well as on
  // Close.
  h->background_ = std::move(background);
  h->cancel_ = std::move(cancel);
  h->auditDone_ = std::make_unique<Done>(1);
  h->sessionAgentWake_ = std::make_unique<Wake>(1);
  h->sessionAgentDone_ = std::make_unique<Done>(1);
  h->websites_ = std::make_unique<Websites>(Websites::Options{.host = h->websiteHost(),
                                                                .system = std::move(websiteSystem),
                                                                .repo = &repo,
                                                                .clock = h->clock_,
                                                                .logger = h->logger_,
                                                                .background = h->background_,
                                                                .access = std::move(webAccess),
                                                                .webMu = &h->webMu_});
  if (h->web_ != nullptr) h->websites_->Attach(h->web_);
  h->websiteDone_ = std::make_unique<Done>(1);

  // 9, 10. The workers, last, so that nothing of a failed construction runs.
  Host* self = h.get();
  // The threads get the context by value and the host as a raw pointer. That pointer stays valid
  // when the unique_ptr moves to the caller, since the object itself does not move, and Close
  // joins the threads before the host is destroyed.
  const base::Context workers = h->background_;
  // Without a filter there is no Firefox worker, and its wake and done channels stay null;
  // selectAccount and Close test for that.
  if (h->web_ != nullptr) {
    h->firefoxWake_ = std::make_unique<Wake>(1);
    h->firefoxDone_ = std::make_unique<Done>(1);
    // The lambda owns copies of what it needs, because deps and possibly directory are gone once
    // New has returned.
    h->firefoxPolicy_ = [policy = std::move(deps.firefoxPolicy), directory, logger = h->logger_](
                            const base::Context& c, const std::optional<macos::Account>& account) {
      return policy(c, directory, account, logger);
    };
    h->firefoxThread_ = std::jthread([self, workers] { self->firefoxWorker(workers); });
  }
  h->websiteThread_ = std::jthread([self, workers] { self->websiteWorker(workers); });
  h->auditThread_ = std::jthread([self, workers] { self->auditWorker(workers); });
  h->sessionAgentThread_ = std::jthread([self, workers] { self->sessionAgentWorker(workers); });
  // Set after the last thread has started, because Close waits for the done signals only when it
  // is set.
  h->workersStarted_ = true;
  return h;
}

Host::~Host() { Close(); }

void Host::Close() {
  // An explicit Close followed by the destructor does the work once.
  std::call_once(closed_, [this] {
    detachSessionAgents();
    if (workersStarted_) {
      cancel_();
      // The wait needs a context of its own: background_ has just been cancelled and would end
      // each receive at once.
      const base::Context forever = base::Context::Background();
      for (Done* done : {auditDone_.get(), sessionAgentDone_.get(), websiteDone_.get(), firefoxDone_.get()}) {
        if (done != nullptr) (void)done->Receive(forever);
      }
      for (std::jthread* t : {&auditThread_, &sessionAgentThread_, &websiteThread_, &firefoxThread_}) {
        if (t->joinable()) t->join();
      }
      // A save whose helper ignores its cancellation is left to end on its own; it touches only
      // the state it co-owns.
      (void)websites_->AwaitSaves(5s);
    }
    // Taken only after the joins, since a worker that needed one of these locks to finish would
    // otherwise never end.
    std::lock_guard web(webMu_);
    std::lock_guard lock(mu_);
    if (observing_.stream) {
      observing_.stream->Close();
      observing_.stream.reset();
    }
    if (web_ != nullptr) web_->Close();
  });
}

void Host::Bind(core::Runtime& runtime) {
  guard lock(mu_);
  // Both functions keep the bare pointer, so the runtime must outlive their last call.
  core::Runtime* rt = &runtime;
  decision_ = [rt](const base::Context& ctx) { return rt->Daemon.Decision(ctx); };
  wake_ = [rt] { rt->Wake(); };
}

void Host::SetInstalling(std::function<bool()> installing) {
  // The function is replaced as a whole behind a shared_ptr, so a reader that already loaded the
  // old one can finish with it. An empty function is stored as null.
  installing_.store(installing ? std::make_shared<const std::function<bool()>>(std::move(installing)) : nullptr);
}

// ---- Identity and account selection.

base::nanoseconds Host::directoryAge(base::nanoseconds base) const {
  return macagent::directoryAge(base, observing_.directoryEvents);
}

// Takes mu_ and applies pending changes before it looks; the lower-case inspect takes no lock
// itself, which lets selectAccount use it too.
base::Result<core::IdentityFact> Host::Inspect(const base::Context& ctx, std::string_view login) {
  guard lock(mu_);
  (void)drain();
  return inspect(ctx, login, directoryAge(5s));
}

base::Result<core::IdentityFact> Host::inspect(const base::Context& ctx, std::string_view name,
                                               base::nanoseconds maxAge) {
  return inspected_.inspect(ctx, name, maxAge, *fallback_);
}

// Decides whether the recorded account may be worked on. A matching standard account gives no
// error; a matching protected one gives ErrProtected, but only after account_ and resource_ are up
// to date; a mismatch or a failed inspection gives ErrChanged. An identity text that is empty or
// cannot be decoded gives ErrIdentity, and a hold that cannot be saved returns its own error.
base::Error Host::selectAccount(const base::Context& ctx, base::nanoseconds maxAge) {
  const std::shared_ptr<const core::Capsule> current = repo_.Current();
  const core::Capsule& snapshot = *current;
  base::Result<core::IdentityFact> fact = inspect(ctx, snapshot.selected_login, maxAge);
  // The whole text is compared, not the login, so an account recreated under the same name with
  // another generated UID does not match.
  const bool matches = fact.ok() && fact->available && fact->native.text == snapshot.selected_identity.text;
  const bool isProtected = matches && fact->protection == core::kProtectionProtected;
  protected_ = isProtected;

  if (matches && fact->protection == core::kProtectionStandard) {
    if (base::Error err = observeHold(ctx, holds_.bypass, false).err) return err;
  } else {
    // The generation moves only when the selection flips, here on losing it and below on gaining
    // it; a pass that finds the same state leaves it alone.
    if (firefoxSelected_) ++firefoxGeneration_;
    firefoxSelected_ = false;
    firefoxFailed_ = false;
    idleAccessAt_ = base::Time();
    verifiedAt_ = base::Time();
    // A failed or unavailable inspection proves nothing about the account, so it neither sets nor
    // clears the hold.
    if (fact.ok() && fact->available) {
      // An administrator, a system account or another identity under the managed login.
      if (base::Error err = observeHold(ctx, holds_.bypass, true).err) return err;
    }
    if (!isProtected) return macos::ErrChanged.error();
  }

  // The identity text and the enrollment rarely change, and each pass would decode the one and
  // digest the other again: the account decoded from the same text is the one held.
  if (account_.record_name.empty() || snapshot.selected_identity.text != accountText_) {
    macos::Account decoded;
    if (snapshot.selected_identity.text.empty() ||
        strictjson::UnmarshalRecord(snapshot.selected_identity.text, decoded, strictjson::Mode::kLenient)) {
      return macos::ErrIdentity.error();
    }
    // The text may change as long as it decodes to the same account; a different account never
    // replaces the held one here.
    if (!account_.record_name.empty() && decoded != account_) return macos::ErrChanged.error();
    account_ = std::move(decoded);
    accountText_ = snapshot.selected_identity.text;
  }
  if (resourceOf_.empty() || snapshot.enrollment.enrollment_id != resourceOf_) {
    resource_ = resourceID(snapshot.enrollment.enrollment_id);
    resourceOf_ = snapshot.enrollment.enrollment_id;
  }
  if (isProtected) return macos::ErrProtected.error();

  if (firefoxWake_ != nullptr && !firefoxSelected_) {
    ++firefoxGeneration_;
    firefoxSelected_ = true;
    firefoxFailed_ = true;
    // Woken last, after the new selection has been recorded.
    notify(*firefoxWake_);
  }
  return {};
}

base::Error Host::ready(const base::Context& ctx) {
  if (base::Error err = selected(ctx)) return err;
  return quiescent(ctx);
}

base::Error Host::quiescent(const base::Context& ctx) {
  base::Result<bool> quiet = access_->Quiescent(ctx);
  // A question that failed keeps its own error; an answer of not quiet becomes ErrUnresolved.
  if (!quiet.ok()) return quiet.error();
  if (!*quiet) return macos::ErrUnresolved;
  return {};
}

// Forgets the inspections and both verification times together, so that no later step combines a
// new look at the account with an old proof.
void Host::invalidateEvidence() {
  inspected_.forget();
  idleAccessAt_ = base::Time();
  verifiedAt_ = base::Time();
}

// ---- Package recovery.

bool Host::recoveryMarker() {
  if (stateDirectory_.empty()) return false;
  // The step, the decisions and the status push each ask: one look a pass answers them all.
  if (const std::optional<bool> kept = recoveryMarker_.Get()) return *kept;
  const bool present = MacPackageRecoveryRequired(stateDirectory_);
  recoveryMarker_.Keep(present);
  return present;
}

// Ends the recovery by itself: while the marker stands, the installation is verified again, and
// once that succeeds the marker is removed. If the removal fails, recovery stays required and a
// later call tries again.
bool Host::PackageRecoveryRequired() {
  if (!recoveryMarker()) return false;
  if (access_->VerifyInstall()) return true;
  const bool kept = static_cast<bool>(RecordMacPackageVerification(stateDirectory_, false));
  // Replaces the answer kept for this pass, which would otherwise still report the marker just
  // removed.
  if (!kept) recoveryMarker_.Keep(false);
  return kept;
}

base::Error Host::enforcePackageRecovery(const base::Context& ctx) {
  idleAccessAt_ = base::Time();
  verifiedAt_ = base::Time();
  const std::shared_ptr<const core::Capsule> current = repo_.Current();
  const core::Capsule& snapshot = *current;
  macos::Account account;
  // The account is decoded from the stored record and not taken from account_, so this does not
  // depend on an earlier selectAccount. Its name must also equal the selected login.
  if (snapshot.selected_identity.text.empty() ||
      strictjson::UnmarshalRecord(snapshot.selected_identity.text, account, strictjson::Mode::kLenient) ||
      account.record_name.empty() || account.record_name != snapshot.selected_login) {
    return macos::ErrIdentity.error();
  }
  return access_->EnforcePackageRecovery(ctx, account);
}

// ---- Holds and detections.

void Host::seedHolds() {
  const core::Capsule snapshot = repo_.Snapshot();
  // A helper condition found in the record also sets the session agent's off flag, so a restart
  // resumes in the state that was saved.
  const bool helper = holds_.helper.Seed(snapshot).has_value();
  holds_.bypass.Seed(snapshot);
  holds_.filter.Seed(snapshot);
  {
    guard lock(mu_);
    sessionAgent_.off = helper;
  }
  // Both episodes use the same code and differ only by source; each takes up the start time stored
  // under its own.
  if (auto since = core::HoldSince(snapshot, "enforcement_not_applied", kAuditSource)) auditFailure_.Seed(*since);
  if (auto since = core::HoldSince(snapshot, "enforcement_not_applied", kSessionSource)) sessionFailure_.Seed(*since);
}

Host::listedResult Host::observeHold(const base::Context& ctx, core::Condition& condition, bool observed) {
  listedResult r;
  r.err = condition.Observe(ctx, repo_, observed, now_());
  if (r.err) holdFailed(ctx, condition.Source(), r.err);
  // Read after a failed save too, so the caller gets the condition's state along with the error.
  r.listed = condition.Listed();
  return r;
}

bool Host::syncHold(const base::Context& ctx, core::Condition& condition) {
  if (base::Error err = condition.Sync(ctx, repo_, now_())) holdFailed(ctx, condition.Source(), err);
  return condition.Listed();
}

core::FailureEpisode::PersistResult Host::holdEpisode(const base::Context& ctx, core::FailureEpisode& episode,
                                                      std::string_view source, base::Time now) {
  core::FailureEpisode::PersistResult r = episode.Persist(ctx, repo_, "enforcement_not_applied", source, now);
  if (r.err) holdFailed(ctx, source, r.err);
  return r;
}

void Host::holdFailed(const base::Context& ctx, std::string_view source, const base::Error& err) const {
  // A save that failed because the context ended belongs to stopping and is not worth a warning.
  if (ctx.Done()) return;
  logger_.Warn("Cannot persist a held condition; retrying", "agent.hold_commit_failed",
               {{"source", std::string(source)}, logfmt::Err(err)});
}

bool Host::observeHelper(const base::Context& ctx) { return observeHold(ctx, holds_.helper, helperOff()).listed; }

base::Error Host::detect(const base::Context& ctx, std::string_view kind, std::string_view code, base::Time now) {
  // A code already remembered is not recorded again, whatever its kind. It is remembered only
  // after the save succeeded, so a failed one is tried again on the next call.
  if (detected_.contains(code)) return {};
  wire::Detection detection;
  detection.kind = std::string(kind);
  detection.code = std::string(code);
  detection.observed_at = now.StripMonotonic().UTC().Format();
  if (base::Error err = core::Detect(ctx, repo_, detection)) return err;
  detected_.emplace(std::string(code), true);
  return {};
}

void Host::requestFilterAudit() {
  // The flag goes up before the signal, so the audit that the signal wakes finds it set.
  filterAuditPending_.store(true);
  requestAudit();
}

void Host::requestAudit() {
  // The signal does not exist until New has seeded the holds and committed; a request before that
  // is dropped.
  if (auditChanges_ != nullptr) auditChanges_->Notify();
}

}  // namespace tavmin::macagent
