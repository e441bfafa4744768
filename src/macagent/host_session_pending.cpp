// Placeholders of the session road and the session-agent supervision: the fallback platform's
// answers (no native effect) and a worker that only waits for the host to stop. Replaced, with this
// file, when those land.

#include "macagent/host.h"

namespace tavmin::macagent {

base::Error Host::Apply(const base::Context& ctx, const core::NativePlan& plan) { return fallback_->Apply(ctx, plan); }

base::Result<bool> Host::Settle(const base::Context& ctx, const core::NativePlan& plan) {
  return fallback_->Settle(ctx, plan);
}

base::Error Host::Verify(const base::Context& ctx, const core::NativePlan& plan) {
  return fallback_->Verify(ctx, plan);
}

base::Result<core::LockSubmit> Host::PrepareLock(const base::Context& ctx) { return fallback_->PrepareLock(ctx); }

bool Host::helperOff() { return sessionAgentOff_; }

void Host::requestSessionAgent() { notify(*sessionAgentWake_); }

void Host::sessionAgentWorker(const base::Context& ctx) {
  while (sessionAgentWake_->Receive(ctx).ok()) {
  }
  sessionAgentDone_->Close();
}

}  // namespace tavmin::macagent
