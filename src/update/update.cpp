/*
 * Decides when to look for a newer release, carries one attempt through to a started installer and
 * keeps its outcome. Run sleeps for the time nextCheck gives, or until UpdateRequired wakes it,
 * then calls Check, which fetches the pointer, downloads, verifies and installs, recording a
 * status at the step that ends the attempt. That status sits in a Block shared with the
 * installer's exit callback, so an exit can still be recorded after the Updater is gone. New loads
 * the stored status first, because the schedule and the Installing guard both depend on it.
 */
#include "update/update.h"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "failure/failure.h"
#include "store/store.h"
#include "update/files.h"

namespace tavmin::update {

namespace detail {

// Has its own directory string and logger reference, so it needs nothing from the Updater;
// changing Updater::Directory later does not move where the status is written.
struct Block {
  std::string directory;
  std::shared_ptr<const logfmt::Logger> logger;

  mutable std::mutex mu;
  update::Status status;
  base::Time started;  // zero when no installation runs

  // Replaces the status and the start, then writes the file (outside the lock: two records racing
  // may write in either order, the one made last stays in memory).
  void record(const update::Status& next, base::Time start) {
    {
      std::lock_guard lock(mu);
      status = next;
      started = start;
    }
    write(next);
  }

  void write(const update::Status& next) const {
    if (base::Error err = store::Write(directory + "/" + std::string(kStatusFile), next)) {
      if (logger) logger->Warn("Cannot record the update outcome", "update.record_failed", {logfmt::Err(err)});
    }
  }

  // An installer that ended with err: the installation it started failed, unless the status has
  // moved on since.
  void exited(const std::string& version, const base::Error& err) {
    if (!err) return;  // the next daemon, running the installed version, finds it complete
    update::Status next;
    {
      // Comparison and replacement share one lock, so a newer record cannot slip in between and be
      // overwritten. An exit for 2026.12.3 is dropped once the status names 2026.12.4.
      std::lock_guard lock(mu);
      if (status.state != "installing" || status.version != version) return;
      next = status;
      next.state = "failed";
      next.code = "install_failed";
      next.started_at.reset();
      status = next;
      started = {};
    }
    write(next);
    if (logger) {
      logger->Warn("The installer failed", "update.failed", {{"error_code", "install_failed"}, {"version", version}});
    }
  }
};

}  // namespace detail

namespace {

// The guard avoids a modulo by zero. Without random bytes the delay is zero, so a check comes
// early rather than not at all.
nanoseconds UniformJitter(nanoseconds d) {
  if (d <= nanoseconds::zero()) return nanoseconds::zero();
  uint64_t r = 0;
  if (base::RandomBytes(&r, sizeof r)) return nanoseconds::zero();
  return nanoseconds(static_cast<int64_t>(r % static_cast<uint64_t>(d.count())));
}

}  // namespace

std::string_view BuiltinOrigin() { return TAVMIN_UPDATE_ORIGIN; }

Updater::~Updater() = default;

std::unique_ptr<Updater> New(release::Version current, std::string directory, std::shared_ptr<Platform> platform,
                             std::shared_ptr<const logfmt::Logger> logger, base::Clock& clock) {
  std::unique_ptr<Updater> u(new Updater());
  u->Current = current;
  u->Directory = std::move(directory);
  u->Origin = std::string(BuiltinOrigin());
  u->Client = std::make_shared<const update::Client>();
  u->Platform = std::move(platform);
  u->Logger = std::move(logger);
  u->jitter = UniformJitter;
  u->clock_ = &clock;
  u->block_ = std::make_shared<detail::Block>();
  u->block_->directory = u->Directory;
  u->block_->logger = u->Logger;
  u->load();
  return u;
}

base::Time Updater::now() const { return clock_->Now(); }

void Updater::load() {
  const base::Time at = now();
  update::Status stored;
  update::Status next{"current", Current.String(), "", std::nullopt, std::nullopt};
  // Stays zero unless a stored installation is still inside its window. A start at 07:50 loaded at
  // 08:00 becomes ten minutes before now, leaving twenty minutes of the thirty.
  base::Time start;
  if (!store::Read(Directory + "/" + std::string(kStatusFile), stored)) {
    next = stored;
    if (stored.state == "installing") {
      base::Result<release::Version> version = release::Parse(stored.version);
      // This daemon already runs the installed version or a newer one, so the installation is
      // complete. checked_at is kept so the schedule continues from the last check.
      if (version.ok() && version->Compare(Current) <= 0) {
        next = {"current", Current.String(), "", stored.checked_at, std::nullopt};
        (void)clean();
      } else if (stored.started_at && at.Sub(*stored.started_at) < kInstallWindow) {
        // A start stamped in the future (the wall clock went back) counts from now, so it holds
        // checks off for one installation window at most.
        start = at.Add(-std::max(at.Sub(*stored.started_at), nanoseconds::zero()));
      } else {
        next.state = "failed";
        next.code = "install_incomplete";
        next.started_at.reset();
      }
    }
  }
  std::lock_guard lock(block_->mu);
  block_->status = next;
  block_->started = start;
}

update::Status Updater::Status() const {
  std::lock_guard lock(block_->mu);
  return block_->status;
}

// The window is half-open: at exactly 30 minutes this turns false, although the status may still
// say "installing".
bool Updater::Installing() const {
  std::lock_guard lock(block_->mu);
  if (block_->status.state != "installing" || block_->started.IsZero()) return false;
  return now().Sub(block_->started) < kInstallWindow;
}

void Updater::UpdateRequired() { required_.Notify(); }

void Updater::record(const update::Status& status, base::Time started) { block_->record(status, started); }

base::Error Updater::clean() const { return detail::RemoveEntries(Directory, kStatusFile); }

nanoseconds Updater::nextCheck() const {
  std::optional<base::Time> checked;
  {
    std::lock_guard lock(block_->mu);
    checked = block_->status.checked_at;
  }
  if (!checked) return jitter(kFirstCheckSpread);
  const base::Time at = now().StripMonotonic();
  if (checked->After(at)) return nanoseconds::zero();
  // Checked at 08:00 and asked at 08:03 with zero jitter, the wait is 20 h less 3 min, or 19 h 57
  // min. A result of zero or less means the check is overdue, and a fresh delay under 30 minutes
  // is drawn instead.
  const nanoseconds wait = checked->Add(kCheckInterval + jitter(kCheckSpread)).Sub(at);
  if (wait > nanoseconds::zero()) return std::min(wait, kLongestWait);
  return jitter(kFirstCheckSpread);
}

bool Updater::requiredDue() const {
  std::optional<base::Time> checked;
  {
    std::lock_guard lock(block_->mu);
    checked = block_->status.checked_at;
  }
  if (!checked) return true;
  const base::Time at = now().StripMonotonic();
  return checked->After(at) || at.Sub(*checked) >= kRequiredInterval;
}

void Updater::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    const nanoseconds wait = nextCheck();
    if (waiting) waiting(wait);
    // The wait is a deadline on the clock's timer; a required update ends it early.
    auto [timed, stop_timer] = base::WithTimeout(ctx, wait, *clock_);
    // An empty error means the signal came. The timer and the end of ctx both give an error, so
    // ctx must be tested before a check starts.
    const bool required = !required_.Wait(timed);
    stop_timer();
    if (ctx.Done()) return;
    // Skipping leaves checked_at alone; the loop asks nextCheck for a new wait.
    if (required && !requiredDue()) continue;
    auto [bounded, stop_check] = base::WithTimeout(ctx, kCheckLimit, *clock_);
    Check(bounded);
  }
}

void Updater::fail(const update::Status& attempt, std::string code, std::string version, const base::Error& err) {
  update::Status next = attempt;
  next.state = "failed";
  next.code = std::move(code);
  next.version = std::move(version);
  next.started_at.reset();
  record(next, {});
  if (err && Logger) {
    std::vector<logfmt::Attr> attrs{{"error_code", next.code}};
    if (!next.version.empty()) attrs.push_back({"version", next.version});
    Logger->Warn("Automatic update did not complete", "update.failed", std::move(attrs));
  }
}

void Updater::Check(const base::Context& ctx) {
  // Must come before clean(), which would delete the package a running installer may still be
  // reading. The status is left as it was.
  if (Installing() || (Enrolled && !Enrolled())) return;
  update::Status attempt;
  // Every outcome below carries this time, so a failed attempt also waits for the normal schedule.
  attempt.checked_at = now().StripMonotonic().UTC();
  // A code the failure carries names it better than the step does.
  auto carried = [](const base::Error& err, std::string_view step) {
    const failure::Code code = failure::Of(err);
    return code.empty() ? std::string(step) : code.text();
  };

  if (base::Error err = clean()) return fail(attempt, "download_failed", "", err);
  const std::string channel = Current.beta() ? "beta" : "stable";
  base::Result<Pointer> pointer = Fetch(ctx, *Client, Origin, channel);
  if (!pointer.ok()) return fail(attempt, "pointer_unavailable", "", pointer.error());

  const release::Version& target = pointer->parsed;
  const std::string version = target.String();
  // An equal or older release ends here, so the updater never downgrades.
  if (target.Compare(Current) <= 0) {
    return record({"current", Current.String(), "", attempt.checked_at, std::nullopt}, {});
  }
  const std::string asset = Platform->Asset(target);
  const std::optional<FileRecord> file = asset.empty() ? std::nullopt : pointer->File(asset);
  if (!file) return record({"unavailable", version, "package_unpublished", attempt.checked_at, std::nullopt}, {});

  base::Result<std::string> path = Download(ctx, *Client, Directory, *file);
  if (!path.ok()) return fail(attempt, carried(path.error(), "download_failed"), version, path.error());
  if (base::Error err = Platform->Verify(ctx, *path, target, Current)) {
    ::unlink(path->c_str());
    return fail(attempt, carried(err, "package_unverified"), version, err);
  }

  // The block keeps the clock's own reading for Installing, while the file gets plain UTC wall
  // time. Recording precedes Install because exited() ignores an exit unless the status already
  // says "installing" for this version.
  const base::Time started = now();
  record({"installing", version, "", attempt.checked_at, started.StripMonotonic().UTC()}, started);
  auto exited = [block = block_, version](base::Error err) {
    block->exited(version, err);
  };
  if (base::Error err = Platform->Install(ctx, *path, std::move(exited))) {
    return fail(attempt, "install_failed", version, err);
  }
  if (Logger) Logger->Info("Installing a newer release", "update.installing", {{"version", version}});
}

}  // namespace tavmin::update
