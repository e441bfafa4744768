/*
 * Turns the desired website rules into plans and applies them through the network filter, with an
 * approval hold and a background save while the filter is not yet on. Offer puts a plan into a
 * one-slot queue, Run takes it out, and Reconcile publishes and verifies it; a publish may call
 * Configure back, which reaches the save through saveWebsiteFilter. ErrApprovalRequired is
 * therefore an ordinary interim answer: a later pass finds the filter enabled and releases the
 * hold. Save tasks share a filterSave rather than the Websites object, so they can finish after it
 * is gone.
 */
#include "macagent/websites.h"

#include <algorithm>
#include <utility>

#include "base/tasks.h"

#include "core/engine/holds.h"
#include "core/sync/newid.h"
#include "macos/fence.h"
#include "macos/trust.h"

namespace tavmin::macagent {

using base::Error;

PlanPtr websitePlan(const wire::DesiredState& desired) {
  auto plan = std::make_shared<WebsitePlan>();
  plan->domains = desired.website_blocks;
  plan->categories = desired.website_categories;
  return plan;
}

bool approvalOverdue(const core::Capsule& snapshot, const base::Time& now) {
  const std::optional<base::Time> since = core::HoldSince(snapshot, kApprovalHoldCode, kApprovalHoldSource);
  // The limit itself counts: a hold opened at 12:00:00 is not overdue at 12:09:59 but is at
  // 12:10:00. Without a hold the answer is false.
  return since && now.Sub(*since) >= kApprovalOverdue;
}

Websites::Websites(Options options)
    : host_(std::move(options.host)),
      system_(std::move(options.system)),
      repo_(options.repo),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock()),
      logger_(std::move(options.logger)),
      access_(std::move(options.access)),
      mu_(options.webMu != nullptr ? *options.webMu : ownMu_),
      save_(std::make_shared<filterSave>(logger_)) {
  std::tie(background_, stop_) = base::WithCancel(options.background);
  // This is the address of the clock that clock_ refers to, not of a member, so a save outliving
  // this object can still use it as long as the clock itself lives. The two functions below are
  // copied for the same reason.
  save_->clock = &clock_;
  save_->saveFilter = system_.saveFilter;
  save_->removing = system_.removing;
}

// Run must have returned by now: stop_ only signals the worker, which still reads plans_ and other
// members until it leaves its loop.
Websites::~Websites() { stop_(); }

// web_ has no lock, and Offer reads it as well as Run, so attach before either can be running.
void Websites::Attach(std::shared_ptr<macos::NetworkFilter> web) { web_ = std::move(web); }

void Websites::Run() {
  if (web_) {
    if (system_.removeOrphan) {
      Error err = system_.removeOrphan(background_);
      // A failed start-up step is logged and the worker carries on; once the context has ended the
      // error is just the shutdown and stays quiet.
      if (err && !background_.Done()) {
        logger_.Warn("Cannot remove an orphaned website filter configuration", "macos.website_orphan_removal_failed",
                     {logfmt::Err(err)});
      }
    }
    if (system_.reactivateWebsites) {
      Error err = system_.reactivateWebsites(background_);
      if (err && !background_.Done()) {
        logger_.Warn("Cannot reactivate the website filter", "macos.network_reactivation_failed", {logfmt::Err(err)});
      }
    }
  }
  for (;;) {
    base::Result<PlanPtr> plan = plans_.Receive(background_);
    if (!plan.ok()) return;
    const auto [ctx, cancel] = base::WithTimeout(background_, kWebsiteReconcileDeadline, clock_);
    (void)Reconcile(ctx, **plan);
  }
}

void Websites::Offer(PlanPtr plan) {
  // With plan A being reconciled and B queued, offering C drops B. If the worker takes B in
  // between, the TryReceive below finds nothing and C still gets the free slot.
  if (plans_.TrySend(plan)) return;
  // Full: the worker has not taken the older plan yet, and only the newest counts.
  (void)plans_.TryReceive();
  (void)plans_.TrySend(std::move(plan));
}

void Websites::Offer(const wire::DesiredState& desired) {
  PlanPtr plan;
  {
    std::lock_guard lock(offerMu_);
    // The comparison is order-sensitive: the same domains in another order make a new plan.
    // Unchanged rules are still offered when a filter is attached, so that each pass verifies it
    // again.
    if (!last_ || last_->domains != desired.website_blocks || last_->categories != desired.website_categories) {
      last_ = websitePlan(desired);
    } else if (!web_ && !approvalInRecord()) {
      // Without a website filter a reconciliation publishes and verifies nothing: it releases the
      // approval hold and marks the websites failed, the same for the same plan every time. The
      // plan handed over last has done that, unless its release of the hold did not land.
      return;
    }
    plan = last_;
  }
  Offer(std::move(plan));
}

bool Websites::approvalInRecord() const {
  return repo_ != nullptr && core::HoldSince(*repo_->Current(), kApprovalHoldCode, kApprovalHoldSource).has_value();
}

Error Websites::Reconcile(const base::Context& ctx, const WebsitePlan& plan) {
  std::lock_guard web_lock(mu_);
  const bool required = plan.Required();
  // This comes before the early returns below, so that dropping the rules ends the hold and the
  // save even with no filter or no usable account.
  if (!required) {
    SetApproval(ctx, false);
    cancelSave();
  }
  // Failed until proven otherwise: each early return below leaves the mark set, and only a
  // successful Verify clears it.
  host_.setFailed(true);
  if (!web_) return macos::ErrUnavailable;
  base::Result<macos::Account> account = host_.select(ctx, required);
  if (!account.ok()) return account.error();

  const macos::NetworkAccount who{account->generated_uid, account->uid, account->record_name};
  Error err = web_->Publish(ctx, who, plan.domains, plan.categories);
  if (err) {
    const std::string text = err.Message();
    // A publish error repeated on every pass is logged once, until its text changes or a Verify
    // succeeds. Verify errors are returned but not logged here.
    if (text != webError_) {
      if (!background_.Done()) {
        logger_.Warn("Cannot publish website rules", "macos.website_publish_failed", {logfmt::Err(err)});
      }
      webError_ = text;
    }
  } else {
    err = web_->Verify(required);
    if (!err) webError_.clear();
  }
  host_.setFailed(static_cast<bool>(err));
  return err;
}

Error Websites::Configure(const base::Context& ctx, bool enabled) {
  if (enabled && system_.extensionActive) {
    base::Result<bool> active = system_.extensionActive(ctx);
    if (!active.ok()) return active.error();
    if (!*active) {
      SetApproval(ctx, true);
      return ErrApprovalRequired;
    }
  }
  base::Result<macos::Account> account = host_.selected(ctx);
  if (!account.ok()) return account.error();
  // The save takes no account, yet the check above must still pass first. Switching off always
  // goes through the access client, even when saveFilter is set.
  if (enabled && system_.saveFilter) return saveWebsiteFilter(ctx);
  Error err = setWebsiteFilter(ctx, enabled, *account);
  if (!err && enabled) SetApproval(ctx, false);
  return err;
}

namespace {

// The tasks of saves, which may outlive the host that started them; joined when the process ends.
base::TaskRegistry& saveTasks() {
  static base::TaskRegistry tasks;
  return tasks;
}

void leave(filterSave& save) {
  std::lock_guard lock(save.mu);
  if (--save.running == 0) save.idle.notify_all();
}

// The save and its removal watcher, on the save's own context (the workers' context with the
// save's deadline).
void startSave(const std::shared_ptr<filterSave>& save, const base::Context& background) {
  auto [save_ctx, cancel] = base::WithTimeout(background, kFilterSaveDeadline, *save->clock);
  auto cancel_save = std::make_shared<base::CancelFunc>(std::move(cancel));
  // Without a removal test there is nothing to watch for.
  const bool watch = static_cast<bool>(save->removing);
  {
    // Both fields are set before either task starts: cancelSave can then reach the save at once,
    // and AwaitSaves cannot see a count of zero between the two starts.
    std::lock_guard lock(save->mu);
    save->cancel = cancel_save;
    save->running += watch ? 2 : 1;
  }
  saveTasks().Start([save, background, save_ctx = save_ctx, cancel_save] {
    Error err = save->saveFilter ? save->saveFilter(save_ctx) : Error(macos::ErrUnavailable);
    if (err) {
      // A cancelled save that did not succeed failed too: the system may still show its prompt.
      save->retryAt = (save->clock->Monotonic() + kFilterSaveRetry).count();
      if (!background.Done()) {
        save->logger.Warn("Website filter configuration not saved", "macos.website_filter_save_failed",
                          {logfmt::Err(err)});
      }
    } else {
      save->retryAt = 0;
    }
    (*cancel_save)();
    // The retry time is stored before this flag is cleared, and leave comes last, so when
    // AwaitSaves returns true both already hold the outcome.
    save->saving = false;
    leave(*save);
  });
  if (!watch) return;
  // The sleep also ends when the first task cancels save_ctx on finishing, so the watcher does not
  // linger until the deadline.
  saveTasks().Start([save, save_ctx = save_ctx, cancel_save] {
    // The removal takes the filter away; a save racing it would put the configuration back.
    while (!save->clock->Sleep(save_ctx, kRemovalWatch)) {
      if (save->removing()) {
        (*cancel_save)();
        break;
      }
    }
    leave(*save);
  });
}

}  // namespace

Error Websites::saveWebsiteFilter(const base::Context& ctx) {
  if (system_.removing && system_.removing()) return macos::ErrUnavailable;
  if (system_.filterEnabled) {
    base::Result<bool> enabled = system_.filterEnabled(ctx);
    if (!enabled.ok()) return enabled.error();
    if (*enabled) {
      SetApproval(ctx, false);
      return {};
    }
  }
  // The hold opens before the retry check, so it stays open through the wait after a failed save.
  SetApproval(ctx, true);
  // A helper's save (ours included) holds the save lock while the system's prompt is open.
  if (retryPending() || (system_.saveRunning && system_.saveRunning())) return ErrApprovalRequired;
  bool idle = false;
  // Of several callers one wins the exchange and starts the save; the others get the same answer
  // without a second prompt.
  if (save_->saving.compare_exchange_strong(idle, true)) startSave(save_, background_);
  // The configuration is saved in the background; the next publish finds it enabled.
  return ErrApprovalRequired;
}

bool Websites::retryPending() const {
  const int64_t at = save_->retryAt.load();
  // A save failing at monotonic 1000 s stores 1600 s: still pending at 1599 s, free again at 1600
  // s without anyone resetting the value.
  return at != 0 && clock_.Monotonic().count() < at;
}

void Websites::cancelSave() {
  std::shared_ptr<base::CancelFunc> cancel;
  {
    std::lock_guard lock(save_->mu);
    // The pointer is copied under the lock and called outside it, because the save's tasks need
    // the same lock to leave. It is null before the first save.
    cancel = save_->cancel;
  }
  if (cancel) (*cancel)();
}

bool Websites::AwaitSaves(base::nanoseconds limit) {
  const auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit, clock_);
  std::unique_lock lock(save_->mu);
  // The predicate decides the result, so tasks that end just as the limit passes still count as
  // true.
  return save_->idle.wait(lock, ctx.StopToken(), [this] { return save_->running == 0; });
}

Error Websites::setWebsiteFilter(const base::Context& ctx, bool enabled, const macos::Account& account) {
  if (ctx.Done()) return ctx.Err();
  if (!access_) return macos::ErrUnavailable;
  base::Result<macos::AccessRequest> request =
      macos::NewAccessRequest(enabled ? "network_enable" : "network_disable", account, "", 0);
  if (!request.ok()) return request.error();
  base::Result<std::string> id = core::NewID();
  if (!id.ok()) return id.error();
  std::erase(*id, '-');
  base::Result<macos::AccessState> state = access_->Perform(ctx, *id, std::move(*request));
  return state.ok() ? Error() : state.error();
}

Error Websites::Quiescent(const base::Context& ctx) {
  if (!access_) return macos::ErrUnavailable;
  base::Result<bool> quiet = access_->Quiescent(ctx);
  if (!quiet.ok()) return quiet.error();
  return *quiet ? Error() : macos::ErrUnresolved;
}

namespace {

bool sameInstant(const base::Time& a, const base::Time& b) {
  return a.StripMonotonic().Sub(b.StripMonotonic()).count() == 0;
}

}  // namespace

void Websites::SetApproval(const base::Context& ctx, bool pending) {
  approval_ = pending;
  if (repo_ == nullptr) return;
  // Both clocks are read together before the commit, so the monotonic reading belongs to the
  // instant the hold will carry.
  const base::Time now = clock_.Now();
  const base::nanoseconds monotonic = clock_.Monotonic();
  (void)core::SetHold(ctx, *repo_, kApprovalHoldCode, kApprovalHoldSource, pending, now);
  const std::optional<base::Time> since = core::HoldSince(*repo_->Current(), kApprovalHoldCode, kApprovalHoldSource);
  std::lock_guard lock(approvalMu_);
  if (!since) {
    opened_.reset();
  } else if (opened_ && sameInstant(opened_->since, *since)) {
    // Still the hold this object opened.
  } else if (sameInstant(*since, now)) {
    opened_ = approvalOpened{.since = *since, .monotonic = monotonic};
  } else {
    opened_.reset();  // seeded from the record
  }
}

bool Websites::ApprovalOverdue(const core::Capsule& snapshot, const base::Time& now) {
  const std::optional<base::Time> since = core::HoldSince(snapshot, kApprovalHoldCode, kApprovalHoldSource);
  if (!since) return false;
  {
    std::lock_guard lock(approvalMu_);
    // The anchor counts only for the very hold in the snapshot; for a different one the wall clock
    // decides below.
    if (opened_ && sameInstant(opened_->since, *since)) {
      return clock_.Monotonic() - opened_->monotonic >= kApprovalOverdue;
    }
  }
  return approvalOverdue(snapshot, now);
}

}  // namespace tavmin::macagent
