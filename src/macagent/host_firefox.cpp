// The Firefox worker: every 30 s and whenever the account check first selects the account, it
// forces the managed account's two Firefox preferences (and puts back those of accounts managed
// before). mu is held only to read and write the worker's flags, never across the pass.

#include "macagent/firefox_worker.h"
#include "macagent/host.h"

namespace tavmin::macagent {

void Host::firefoxWorker(const base::Context& ctx) {
  runFirefoxSchedule(ctx, *clock_, kFirefoxPeriod, *firefoxWake_, [this](const base::Context& c) { firefoxPass(c); });
  firefoxDone_->Close();
}

bool Host::firefoxSelectionCurrent() {
  const std::shared_ptr<const core::Capsule> current = repo_.Current();
  const core::Capsule& snapshot = *current;
  return macagent::firefoxSelectionCurrent(firefoxSelected_, snapshot, inspected_.cached(snapshot.selected_login));
}

void Host::firefoxPass(const base::Context& ctx) {
  macos::Account account;
  uint64_t generation = 0;
  {
    guard lock(mu_);
    if (!firefoxSelectionCurrent()) {
      firefoxFailed_ = false;
      return;
    }
    account = account_;
    generation = firefoxGeneration_;
  }
  const macos::FirefoxOutcome outcome = firefoxPolicy_(ctx, account);
  if (ctx.Done()) return;
  bool newRestoreFailure = false;
  {
    guard lock(mu_);
    newRestoreFailure = !firefoxRestoreFailed_ && outcome.restore;
    firefoxRestoreFailed_ = static_cast<bool>(outcome.restore);
    // A selection lost meanwhile bumped the generation: this result speaks of an account that is
    // no longer the one selected.
    if (generation == firefoxGeneration_) firefoxFailed_ = firefoxSelectionCurrent() && outcome.apply;
  }
  if (newRestoreFailure) {
    logger_.Warn("Tavmin couldn\u2019t restore all Firefox settings for a previous account",
                 "macos.firefox_restore_incomplete", {logfmt::Err(outcome.restore)});
  }
}

}  // namespace tavmin::macagent
