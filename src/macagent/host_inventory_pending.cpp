// Placeholders of the capabilities and inventory reports: the fallback platform's. Replaced, with
// this file, when the host's own reports land.

#include "macagent/host.h"

namespace tavmin::macagent {

base::Result<wire::Capabilities> Host::Capabilities(const base::Context& ctx) { return fallback_->Capabilities(ctx); }

base::Result<wire::Inventory> Host::Inventory(const base::Context& ctx, const core::Capsule& capsule) {
  return fallback_->Inventory(ctx, capsule);
}

}  // namespace tavmin::macagent
