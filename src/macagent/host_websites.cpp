// The host's website road: the tick's hand-over of the website rules, the website worker on the
// host's task, and what the website side asks of the host (the account check and webFailed, under
// mu). The website side itself is websites.h.

#include <chrono>

#include "macagent/host.h"

namespace tavmin::macagent {

using namespace std::chrono_literals;

void Host::ReconcileWebsites(const base::Context&, const wire::DesiredState& policy) { websites_->Offer(policy); }

base::Error Host::configureWebsites(const base::Context& ctx, bool enable) { return websites_->Configure(ctx, enable); }

void Host::websiteWorker(const base::Context&) {
  websites_->Run();
  websiteDone_->Close();
}

WebsiteHost Host::websiteHost() {
  return WebsiteHost{
      .setFailed =
          [this](bool failed) {
            guard lock(mu_);
            webFailed_ = failed;
          },
      .select = [this](const base::Context& ctx, bool required) -> base::Result<macos::Account> {
        guard lock(mu_);
        // Rules to enforce always inspect the account afresh.
        if (base::Error err = selectAccount(ctx, required ? base::nanoseconds{0} : directoryAge(5s))) return err;
        return account_;
      },
      .selected = [this](const base::Context& ctx) -> base::Result<macos::Account> {
        guard lock(mu_);
        if (base::Error err = selected(ctx)) return err;
        return account_;
      },
  };
}

base::Error Host::websiteQuiescent(const base::Context& ctx) { return websites_->Quiescent(ctx); }

bool Host::approvalOverdue(const core::Capsule& snapshot) { return websites_->ApprovalOverdue(snapshot, now_()); }

}  // namespace tavmin::macagent
