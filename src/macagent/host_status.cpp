// The host's status reports: the agent status of every sync request, the website status and the
// native health word of the session facts, and the local status map of the daemon's status
// command. They only read the host's state (under mu); none of them asks the privileged helper.

#include <chrono>

#include "macagent/host.h"

namespace tavmin::macagent {

using namespace std::chrono_literals;

namespace {

// Whether stamp, when set, lies between 0 and limit before now; a stamp in the future does not
// count.
bool within(const base::Time& stamp, const base::Time& now, nanoseconds limit) {
  if (stamp.IsZero()) return false;
  const nanoseconds age = now.Sub(stamp);
  return age >= 0ns && age <= limit;
}

}  // namespace

bool Host::enforcementVerified(const base::Time& now) const { return within(verifiedAt_, now, kVerifiedFor); }

bool Host::websitesVerified() {
  return web_ != nullptr && !webFailed_ && !websiteProbeFailed_.load() && !web_->Verify(true);
}

wire::WebsiteStatus Host::websiteStatus(const wire::Instant& at) {
  wire::WebsiteStatus s;
  s.health = "degraded";
  if (websitesVerified()) {
    if (!firefoxFailed_) s.health = "healthy";
    s.enforcement = "active";
    s.observed_at = at;
    return s;
  }
  s.enforcement = "unavailable";
  if (web_ == nullptr) {
    s.code = "unsupported_capability";
  } else if (websites_->ApprovalPending()) {
    s.code = "system_approval_required";
  } else {
    s.code = "native_denial_unverified";
  }
  return s;
}

void Host::UpdateStatus(wire::AgentStatus& status) {
  const bool recovery = recoveryMarker();
  if (recovery) status.health = "recovery";
  guard lock(mu_);
  const base::Time now = now_();
  if (recovery || !enforcementVerified(now) || sessionAgentUnstable()) {
    status.enforcement.status = "unverified";
    status.enforcement.verified_at.reset();
  }
  wire::AgentStatusApplications& apps = status.applications;
  // Closing applications is best effort: never healthy, only active while it keeps working.
  apps.health = "degraded";
  if (within(appEvidence_, now, kApplicationsFor) && !appFailed_) {
    apps.enforcement = "active";
    apps.code.reset();
    apps.observed_at = status.observed_at;
  } else {
    apps.enforcement = "unavailable";
    apps.code = "unsupported_capability";
  }
  status.websites = websiteStatus(status.observed_at);
}

wire::WebsiteStatus Host::WebsiteStatus() {
  guard lock(mu_);
  return websiteStatus(now_().StripMonotonic().UTC().Format());
}

std::string Host::NativeHealth() {
  guard lock(mu_);
  const base::Time now = now_();
  bool unstable = auditFailed_ || auditIncomplete_ || websiteProbeFailed_.load();
  if (!unstable && sessionAgentWake_ != nullptr) {
    unstable = sessionAgent_.peers > 0
                   ? sessionAgentUnstable()
                   : sessionAgent_.dropped || sessionAgentAbsent() || sessionAgentUnstable();
  }
  const Meter& meter = observing_.meter;
  const bool healthy = !unstable && meter.tracker.Foreground().known && observing_.stream != nullptr &&
                       within(meter.last, now, kSampleFresh);
  return healthy ? "healthy" : "degraded";
}

strictjson::Value Host::LocalStatus() {
  using V = strictjson::Value;
  guard lock(mu_);
  V::Object out;
  out.emplace_back("enforcement", V::String(enforcementVerified(now_()) ? "verified" : "unverified"));
  out.emplace_back("observer_known", V::Bool(observing_.meter.tracker.Foreground().known));
  out.emplace_back("remote_session", V::String(remote_.empty() ? "unknown" : remote_));
  out.emplace_back("applications", V::String("quit_best_effort"));
  const char* websites = web_ == nullptr ? "unsupported" : websitesVerified() ? "verified_partial" : "unverified";
  out.emplace_back("websites", V::String(websites));
  if (firefoxFailed_) out.emplace_back("firefox", V::String("unverified"));
  if (protected_) out.emplace_back("code", V::String("protected_account"));
  return V::MakeObject(std::move(out));
}

}  // namespace tavmin::macagent
