// The tamper audit: the worker and its schedule, one audit (the application and the website filter,
// then the administrators and the time zone against the stored evidence), and the standing
// conditions that every sync reports. mu is taken only for short steps, never across a read of the
// system or a commit of the evidence.

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/engine/admins.h"
#include "core/engine/detections.h"
#include "macagent/evidence.h"
#include "macagent/host.h"
#include "macos/accounts.h"
#include "macos/fence.h"
#include "macos/network_filter.h"
#include "macos/network_removal.h"
#include "macos/trust.h"

namespace tavmin::macagent {

using namespace std::chrono_literals;

AuditSystem MakeAuditSystem() {
  return AuditSystem{
      .accounts = [](const base::Context& ctx) { return macos::AuditLoginAccounts(ctx); },
      .boot = [] { return macos::BootSession(); },
      .filterAvailable = [] { return macos::NetworkFilterAvailable(); },
      .removing = [] { return macos::NetworkRemovalInProgress(); },
      .probe = [](const base::Context& ctx) { return macos::WebsiteFilterActive(ctx); },
      .applicationExists = [] { return macos::ApplicationsBundleExists(); },
      .applicationTrusted = [] { return macos::TrustedApplicationsBundle(); },
      .adhocSigned = [] { return macos::AdhocSigned(); },
  };
}

// Clamps the place in the streak into the table: 1 gives 10 s, 3 gives 60 s, and 9 is cut to 4 and
// gives 300 s. A count of 0 also gives 10 s and does not index below the table.
nanoseconds filterRetry(int failures) {
  const auto last = static_cast<int>(kFilterRetries.size());
  return kFilterRetries[static_cast<size_t>(std::clamp(failures, 1, last) - 1)];
}

namespace {

std::optional<wire::DesiredState> desiredOf(const core::Capsule& snapshot) {
  if (!snapshot.desired_state) return std::nullopt;
  return *snapshot.desired_state;
}

wire::Detection tamper(std::string_view code, const base::Time& at) {
  wire::Detection d;
  d.kind = "tamper_detected";
  d.code = std::string(code);
  d.observed_at = at.StripMonotonic().UTC().Format();
  return d;
}

}  // namespace

// ---- The worker.

auditSources Host::auditSourcesOf(const AuditSystem& system) {
  auditSources s;
  s.accounts = system.accounts;
  s.boot = system.boot;
  s.filterAvailable = system.filterAvailable;
  s.removing = system.removing;
  s.updating = [this] {
    // Loaded anew on each call, so a callback set after the worker started still counts. The local
    // pointer keeps the function alive while it runs; null means that nothing is installing.
    const std::shared_ptr<const std::function<bool()>> installing = installing_.load();
    return installing != nullptr && (*installing)();
  };
  s.probe = system.probe;
  s.applicationExists = system.applicationExists;
  s.applicationTrusted = system.applicationTrusted;
  s.adhoc = system.adhocSigned();
  return s;
}

void Host::auditWorker(const base::Context& ctx) {
  if (auditSystem_) {
    auditSources sources = auditSourcesOf(*auditSystem_);
    auditLoop(
        ctx, [&](const base::Context& c) { return auditOnce(c, sources); },
        [&](const base::Context& c, nanoseconds delay) {
          // A probe that falls due sooner than the next audit brings the audit forward.
          if (sources.filterNextAt) {
            // After a success with a filter probe due in 10 s, the 60 s delay becomes 10 s.
            const nanoseconds left = *sources.filterNextAt - clock_->Monotonic();
            if (left > 0ns && left < delay) delay = left;
          }
          return waitAudit(c, delay);
        });
  } else {
    // A host built without the audit's reads (other roads' tests) only waits to be closed, leaving
    // the wake-ups to whoever waits for them.
    base::Signal closed;
    (void)closed.Wait(ctx);
  }
  auditDone_->Close();
}

// Runs attempt, records its outcome under mu_ and lets go of the lock before it waits. Failures in
// a row wait 1, 2, 4, 8, 16, 32 and then 60 s; a success waits 60 s and starts the row over.
void Host::auditLoop(const base::Context& ctx, const std::function<base::Error(const base::Context&)>& attempt,
                     const std::function<bool(const base::Context&, nanoseconds)>& wait) {
  nanoseconds backoff = kAuditFirstBackoff;
  while (!ctx.Done()) {
    const base::Error err = attempt(ctx);
    // An attempt cut short by closing is not a failure of the audit, so it is not recorded as one.
    if (err && ctx.Done()) return;
    nanoseconds delay = kAuditPeriod;
    {
      guard lock(mu_);
      const base::Time now = now_();
      auditFailed_ = static_cast<bool>(err);
      if (err) {
        auditFailure_.Fail(now);
      } else {
        auditFailure_.Succeed(now);
      }
      (void)holdEpisode(ctx, auditFailure_, kAuditSource, now);
    }
    if (err) {
      delay = backoff;
      backoff = std::min(backoff * 2, kAuditPeriod);
    } else {
      backoff = kAuditFirstBackoff;
    }
    if (!wait(ctx, delay)) return;
  }
}

bool Host::waitAudit(const base::Context& ctx, nanoseconds delay) {
  if (clock_->Sleep(ctx, kAuditSpacing)) return false;
  if (delay > kAuditSpacing) {
    // The spacing has been slept already, so a 60 s delay leaves 59 s here. A change and the
    // timeout both lead to the next audit, so the result is dropped.
    auto [timed, cancel] = base::WithTimeout(ctx, delay - kAuditSpacing, *clock_);
    (void)auditChanges_->Wait(timed);
  }
  return !ctx.Done();
}

// ---- One audit.

base::Error Host::auditOnce(const base::Context& ctx, auditSources& sources) {
  // One limit covers the reads and all of auditProtection, its commit included. The detections and
  // the commit below run on ctx, so slow reads do not use up their time.
  auto [reads, cancel] = base::WithTimeout(ctx, kAuditReadLimit, *clock_);

  base::Result<evidence> previous = decodeEvidence(repo_.Current()->native_evidence.text);
  if (!previous.ok()) return previous.error();
  // Updates previous in place once its commit succeeds, so the evidence built below carries the
  // new flags and does not write the old ones back.
  if (base::Error err = auditProtection(reads, *previous, sources)) return err;

  base::Result<std::vector<macos::Inspection>> accounts = sources.accounts(reads);
  if (!accounts.ok()) return accounts.error();

  const base::Time wall = now_();
  // Starts as a copy to keep what is not read again below, such as the filter flags and the
  // administrator baseline. The account fields are then cleared, so nothing of the last audit is
  // left in them when foldAccounts runs.
  evidence current = *previous;
  current.wall = inLocalZone(wall);
  current.zone = zone_();
  current.administrators.reset();
  current.admin_names.clear();
  current.admin_audit_incomplete = false;
  current.website_filter_status = sources.filterStatus;

  base::Result<std::string> boot = sources.boot();
  if (!boot.ok()) return boot.error();
  current.boot = std::move(*boot);

  foldAccounts(current, *previous, *accounts);

  // Detections go out before the evidence is stored. If one fails, the stored evidence is still
  // the old one and the next audit finds the same difference again; stored first, the difference
  // would be lost.
  for (const std::string& code : auditCodes(*previous, current, desiredOf(*repo_.Current()))) {
    guard lock(mu_);
    // Every occurrence is recorded, not only the first of this host's life.
    detected_.erase(code);
    if (base::Error err = detect(ctx, "tamper_detected", code, wall)) return err;
  }

  const std::string encoded = encodeEvidence(current);
  if (base::Error err = repo_.Commit(ctx, [&encoded](core::Capsule& c) {
        c.native_evidence.text = encoded;
        return base::Error();
      })) {
    return err;
  }
  guard lock(mu_);
  auditIncomplete_ = current.admin_audit_incomplete;
  return {};
}

base::Error Host::auditProtection(const base::Context& ctx, evidence& previous, auditSources& sources) {
  const nanoseconds now = clock_->Monotonic();
  // Taking the request before the probe means that one raised while the probe runs is kept for the
  // next audit.
  const bool pending = filterAuditPending_.exchange(false);
  const bool due = pending || !sources.filterNextAt || now >= *sources.filterNextAt;

  // Removing the extension or installing a package switches both off for a while: nothing read now
  // would mean anything.
  if (sources.busy()) {
    if (due) {
      sources.filterNextAt = now + kFilterProbePeriod;
      sources.filterStatus = "unknown";
    }
    return {};
  }

  evidence updated = previous;
  const auto [exists, unreadable] = sources.applicationExists();
  // Unreadable is not the same as absent: the flag keeps its stored value, so a failed read
  // neither raises nor clears it.
  if (unreadable) {
    logger_.Warn("Cannot read the Applications bundle", "macos.application_probe_failed", {logfmt::Err(unreadable)});
  } else if (!exists) {
    updated.application_missing = true;
  } else {
    // An ad-hoc signed daemon (a development build) has no signature to hold the copy to.
    updated.application_missing = !sources.adhoc && !sources.applicationTrusted();
  }

  if (due) {
    sources.filterNextAt = now + kFilterProbePeriod;
    sources.filterStatus.clear();
    bool failed = false;
    // A filter once seen active is probed even when its executable is no longer available, or its
    // loss would go unnoticed. With neither, the status stays empty and the probe counts as not
    // failed.
    if (updated.website_filter_seen || sources.filterAvailable()) {
      base::Result<bool> active = sources.probe(ctx);
      if (!active.ok()) {
        sources.filterStatus = "unknown";
        failed = true;
      } else {
        sources.filterStatus = *active ? "active" : "inactive";
        updated.website_filter_seen = updated.website_filter_seen || *active;
        // A filter that was never active is not missing; one seen active before and inactive now
        // is.
        updated.website_filter_missing = updated.website_filter_seen && !*active;
      }
    }
    if (base::Error err = observeFilterProbe(ctx, sources, failed, now)) return err;
  }

  // Checked again because a removal or installation may have begun during the reads. The readings
  // are then dropped uncommitted.
  if (sources.busy()) {
    sources.filterStatus = "unknown";
    return {};
  }

  if (updated.application_missing == previous.application_missing &&
      updated.website_filter_seen == previous.website_filter_seen &&
      updated.website_filter_missing == previous.website_filter_missing) {
    return {};
  }
  const base::Time at = now_();
  std::vector<wire::Detection> detections;
  // A detection marks the step from present to missing. A flag that stays set adds none, and one
  // that clears is stored without a detection.
  if (updated.application_missing && !previous.application_missing) detections.push_back(tamper("application_removed", at));
  if (updated.website_filter_missing && !previous.website_filter_missing) detections.push_back(tamper("protection_off", at));
  const std::string encoded = encodeEvidence(updated);
  if (base::Error err = repo_.Commit(ctx, [&](core::Capsule& c) {
        for (const wire::Detection& d : detections) {
          if (base::Error e = core::Detect(c, d)) return e;
        }
        c.native_evidence.text = encoded;
        return base::Error();
      })) {
    return err;
  }
  previous = std::move(updated);
  return {};
}

base::Error Host::observeFilterProbe(const base::Context& ctx, auditSources& sources, bool failed, nanoseconds now) {
  websiteProbeFailed_.store(failed);
  if (!failed) {
    sources.filterFailures = 0;
    sources.filterFailingSince = 0ns;
    sources.filterReported = false;
    if (base::Error err = observeHold(ctx, holds_.filter, false).err) {
      // With no time set, the probe is due again at the next audit, so the hold is retried after
      // the back-off and not an hour later.
      sources.filterNextAt.reset();
      return err;
    }
    return {};
  }

  if (sources.filterFailures == 0) sources.filterFailingSince = now;
  ++sources.filterFailures;
  if (sources.filterReported) return {};
  const nanoseconds reportAt = sources.filterFailingSince + kFilterReportAfter;
  if (now < reportAt) {
    // Example with failures from 0 s on: probes follow at 10, 40, 100, 400 and 700 s, and the next
    // would fall at 1000 s but is cut to 900 s, when the hold is raised.
    sources.filterNextAt = std::min(now + filterRetry(sources.filterFailures), reportAt);
    return {};
  }
  if (base::Error err = observeHold(ctx, holds_.filter, true).err) {
    sources.filterNextAt.reset();
    return err;
  }
  sources.filterReported = true;
  std::function<void()> wake;
  {
    guard lock(mu_);
    // Copied under mu_ and called after its release, so the callback may take mu_ itself.
    wake = wake_;
  }
  // The next sync carries the hold.
  if (wake) wake();
  return {};
}

// ---- Standing conditions.

core::ActiveConditionReport Host::ActiveConditions(const base::Context& ctx) {
  core::ActiveConditionReport report;
  const std::shared_ptr<const core::Capsule> current = repo_.Current();
  const core::Capsule& snapshot = *current;
  // Evidence that cannot be decoded adds no condition here, and the rest of the report still goes
  // out.
  if (base::Result<evidence> e = decodeEvidence(snapshot.native_evidence.text); e.ok()) {
    if (e->application_missing) report.conditions.emplace_back("application_removed");
    if (e->website_filter_missing) report.conditions.emplace_back("protection_off");
    // Both lists are needed: without a baseline or a current reading no administrator can be
    // called extra.
    if (e->admin_baseline && e->administrators) {
      report.extra_admins = core::ExtraAdmins(e->admin_baseline, *e->administrators, e->admin_names, desiredOf(snapshot));
    }
  }
  if (!report.extra_admins.empty()) report.conditions.emplace_back("extra_admin");
  if (syncHold(ctx, holds_.bypass)) report.conditions.emplace_back("protected_bypass");
  {
    guard lock(mu_);
    if (observeHelper(ctx)) report.conditions.emplace_back("desktop_helper_off");
  }
  const base::Time now = now_();
  const bool audit = holdEpisode(ctx, auditFailure_, kAuditSource, now).held;
  const bool session = holdEpisode(ctx, sessionFailure_, kSessionSource, now).held;
  // The three holds share one condition, so it is listed once however many of them stand.
  if (audit || session || syncHold(ctx, holds_.filter)) report.conditions.emplace_back("enforcement_not_applied");
  if (approvalOverdue(snapshot)) report.conditions.emplace_back("website_approval_needed");
  return report;
}

}  // namespace tavmin::macagent
