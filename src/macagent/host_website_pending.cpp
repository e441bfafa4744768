// Placeholders of the website and Firefox workers: they only wait for the host to stop. Replaced,
// with this file, when the website road lands.

#include "macagent/host.h"

namespace tavmin::macagent {

base::Error Host::configureWebsites(const base::Context&, bool) { return {}; }

void Host::websiteWorker(const base::Context& ctx) {
  while (websitePlans_->Receive(ctx).ok()) {
  }
  websiteDone_->Close();
}

void Host::firefoxWorker(const base::Context& ctx) {
  while (firefoxWake_->Receive(ctx).ok()) {
  }
  firefoxDone_->Close();
}

}  // namespace tavmin::macagent
