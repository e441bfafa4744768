// The audit worker. Until the tamper audit runs in it, it only waits for the host to stop.

#include "macagent/host.h"

namespace tavmin::macagent {

void Host::auditWorker(const base::Context& ctx) {
  while (auditChanges_->Receive(ctx).ok()) {
  }
  auditDone_->Close();
}

}  // namespace tavmin::macagent
