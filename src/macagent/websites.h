#pragma once
// The host's website side. The engine hands over the effective website rules on every tick; the
// website worker publishes them to the network-filter policy server and checks that the extension
// took them. When the content filter is not switched on yet, the system must save and enable its
// configuration, which the user approves in a system prompt: the save runs in the background for
// up to 600 s while the approval hold tells the controller that the filter waits for the user.
//
// Filter switching is a small state machine over the approval hold: no rules -> hold released and
// any save cancelled; rules with the filter enabled -> hold released; rules without it -> hold open
// and a save started (one at a time, at most every 600 s after a failure, never while the
// extension is being removed). A save ends by success, failure, cancellation (rules gone, removal
// begun, host closed) or its deadline.
//
// Locks: mu() (the host's webMu) serialises reconciliations and is held across the server's
// Publish, which may call Configure back on the same task. The host's own mu is taken only inside
// the WebsiteHost callbacks, always after mu() and never across a helper or server call. Offer,
// ApprovalPending and SaveRunning take neither; the approval anchor's lock is a leaf.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "failure/failure.h"
#include "logfmt/logfmt.h"
#include "macos/access.h"
#include "macagent/host_deps.h"
#include "macos/network_filter.h"
#include "wire/desired_state.h"

namespace tavmin::macagent {

inline constexpr std::string_view kApprovalHoldCode = "website_approval_needed";
inline constexpr std::string_view kApprovalHoldSource = "macos.website_approval";
inline const failure::Code ErrApprovalRequired{"system_approval_required"};

inline constexpr std::chrono::seconds kWebsiteReconcileDeadline{5};
inline constexpr std::chrono::seconds kFilterSaveDeadline{600};
inline constexpr std::chrono::seconds kFilterSaveRetry{600};
inline constexpr std::chrono::milliseconds kRemovalWatch{250};
inline constexpr std::chrono::seconds kApprovalOverdue{600};

// The website rules of one effective policy: the blocked domains in the policy's order and the
// categories as given (the server sorts them).
struct WebsitePlan {
  std::vector<std::string> domains;
  std::vector<std::string> categories;

  bool Required() const { return !domains.empty() || !categories.empty(); }
};
using PlanPtr = std::shared_ptr<const WebsitePlan>;

PlanPtr websitePlan(const wire::DesiredState& desired);

// The snapshot holds the approval hold and it has been open for at least 600 s at now, on the
// wall clock: the judgement for a hold an earlier process opened (Websites::ApprovalOverdue).
bool approvalOverdue(const core::Capsule& snapshot, const base::Time& now);

// What the website side asks of the system, one function value each; tests hand fakes.
struct WebsiteSystem {
  // The network extension is activated and enabled; empty: not asked.
  std::function<base::Result<bool>(const base::Context&)> extensionActive;
  // The content-filter configuration is saved and enabled.
  std::function<base::Result<bool>(const base::Context&)> filterEnabled;
  // Saves and enables the configuration (the helper's network-enable role); empty: the website
  // access client is asked instead.
  std::function<base::Error(const base::Context&)> saveFilter;
  // The extension's removal is in progress.
  std::function<bool()> removing;
  // A helper holds the filter-save lock.
  std::function<bool()> saveRunning;
  std::function<base::Error(const base::Context&)> removeOrphan;
  std::function<base::Error(const base::Context&)> reactivateWebsites;
};

// What the website side asks of the host; each callback takes the host's mu itself.
struct WebsiteHost {
  // webFailed = failed.
  std::function<void(bool failed)> setFailed;
  // The account check before a publish: rules to enforce always inspect the account afresh,
  // otherwise a recent inspection will do.
  std::function<base::Result<macos::Account>(const base::Context&, bool required)> select;
  // A fresh account check.
  std::function<base::Result<macos::Account>(const base::Context&)> selected;
};

// The save of the content-filter configuration, co-owned by the save's two tasks: a save whose
// helper has not ended when its host closes touches only this.
struct filterSave {
  base::Clock* clock = nullptr;
  logfmt::Logger logger;
  std::function<base::Error(const base::Context&)> saveFilter;
  std::function<bool()> removing;
  std::atomic<bool> saving{false};
  // No new save before this monotonic instant (ns); 0: none.
  std::atomic<int64_t> retryAt{0};

  std::mutex mu;  // guards cancel and running
  std::shared_ptr<base::CancelFunc> cancel;
  int running = 0;
  std::condition_variable_any idle;

  explicit filterSave(logfmt::Logger l) : logger(std::move(l)) {}
};

class Websites {
 public:
  struct Options {
    WebsiteHost host;
    WebsiteSystem system;
    core::Repository* repo = nullptr;
    base::Clock* clock = nullptr;  // absent: the system clock
    logfmt::Logger logger;
    // The workers' context: the worker and every save end with it.
    base::Context background;
    // The website access client; absent: requests to the helper are unavailable.
    std::unique_ptr<AccessPort> access;
    // The host's webMu; absent: one of this object's own.
    std::mutex* webMu = nullptr;
  };

  explicit Websites(Options options);
  Websites(const Websites&) = delete;
  Websites& operator=(const Websites&) = delete;
  // Cancels a running save; does not wait for it (AwaitSaves does).
  ~Websites();

  // The policy server whose Configure callback is this object's Configure; set before Run.
  void Attach(std::shared_ptr<macos::NetworkFilter> web);
  const std::shared_ptr<macos::NetworkFilter>& filter() const { return web_; }

  // The website worker, on the caller's task: first the orphan removal and the reactivation of the
  // extension, then one reconciliation per plan, each under a 5 s deadline, until the workers'
  // context ends.
  void Run();

  // Hands the newest rules to the worker; an older plan still queued is dropped. Never waits.
  void Offer(PlanPtr plan);
  // ReconcileWebsites: the website rules of the effective policy, offered as above. Rules equal to
  // the last ones offered are offered as the same plan, so the tick copies nothing; without a
  // website filter they are not offered again, as long as the record holds no approval hold.
  void Offer(const wire::DesiredState& desired);

  // One reconciliation (the worker's step; tests call it directly).
  base::Error Reconcile(const base::Context& ctx, const WebsitePlan& plan);
  // The server's callback when the filter must be switched on (enabled) or off.
  base::Error Configure(const base::Context& ctx, bool enabled);
  // No earlier website call of the helper can still be in flight: macos_native_unavailable
  // without a website access client, native_call_unresolved when one may be.
  base::Error Quiescent(const base::Context& ctx);
  // Opens or releases the approval hold; a failed commit is tried again by the next call.
  void SetApproval(const base::Context& ctx, bool pending);

  bool ApprovalPending() const { return approval_.load(); }
  // The snapshot's approval hold has been open for 600 s: measured on the monotonic clock when
  // this object opened it, so a wall clock set either way moves the prompt neither sooner nor
  // later; on wall time at now for a hold seeded from the record.
  bool ApprovalOverdue(const core::Capsule& snapshot, const base::Time& now);
  bool SaveRunning() const { return save_->saving.load(); }
  // Waits for both tasks of every save to end, at most limit on the clock; true when they did.
  bool AwaitSaves(base::nanoseconds limit);

  // webMu.
  std::mutex& mu() { return mu_; }

 private:
  base::Error saveWebsiteFilter(const base::Context& ctx);
  base::Error setWebsiteFilter(const base::Context& ctx, bool enabled, const macos::Account& account);
  bool retryPending() const;
  void cancelSave();
  // The state record holds the approval hold.
  bool approvalInRecord() const;

  WebsiteHost host_;
  WebsiteSystem system_;
  core::Repository* repo_;
  base::Clock& clock_;
  logfmt::Logger logger_;
  base::Context background_;
  base::CancelFunc stop_;  // ends background_ (a child of the host's) when this object goes
  std::unique_ptr<AccessPort> access_;
  std::shared_ptr<macos::NetworkFilter> web_;
  base::Chan<PlanPtr> plans_{1};
  std::mutex offerMu_;  // guards last_; taken only by the tick's offer
  PlanPtr last_;

  std::mutex ownMu_;
  std::mutex& mu_;        // webMu
  std::string webError_;  // guarded by mu_: the last publish error logged
  std::atomic<bool> approval_{false};  // websiteApproval
  // The approval hold this object opened: its stored instant and the monotonic reading then.
  struct approvalOpened {
    base::Time since;
    base::nanoseconds monotonic{0};
  };
  std::mutex approvalMu_;  // a leaf; guards opened_
  std::optional<approvalOpened> opened_;
  std::shared_ptr<filterSave> save_;
};

}  // namespace tavmin::macagent
