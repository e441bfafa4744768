// daemon_startover_driver: a Start over of the installed state folder of a platform root, reached
// the way an administrator's setup reaches it: the pairing engine with hooks finds the state
// unusable and hands over to the Start over bound as in main. Test support for the `service run`
// tests, signed there as the daemon so that the helper's root roles accept it as their parent.
//
//   daemon_startover_driver ROOT LOGIN ORIGIN SERVER_CA_FILE CLIENT_CA_FILE
//
// The join is confirmed without asking and no service is started: the daemon that serves recovery
// mode sees the swap and opens the new state itself. Prints each setup hint on standard output;
// on failure prints "CODE: MESSAGE" on standard error and exits 1.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/context.h"
#include "cli/frame.h"
#include "cli/pair_core.h"
#include "cli/writer.h"
#include "daemon/core_platform.h"
#include "daemon/mac_release.h"
#include "daemon/start_over.h"
#include "macos/accounts.h"
#include "macos/trust.h"
#include "sim/root.h"

int main(int argc, char** argv) {
  namespace t = tavmin;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ROOT LOGIN ORIGIN SERVER_CA_FILE CLIENT_CA_FILE\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1], login = argv[2], origin = argv[3], server_ca = argv[4], client_ca = argv[5];
  t::sim::ScopedRoot scope(root);
  // This program stands in for the installed daemon, whose installation gate passes; it is never
  // installed itself.
  t::macos::bindInstallGate([] { return t::base::Error(); });

  t::cli::CliHooks hooks;
  hooks.installedState = [] { return t::sim::Path(t::macos::kInstalledStateDirectory); };
  t::daemon::bindMacRelease(hooks);
  t::daemon::bindStartOver(hooks);

  t::cli::cli c;
  c.state = t::sim::Path(t::macos::kInstalledStateDirectory);
  c.hooks = &hooks;
  c.o.out = std::make_shared<t::cli::FdWriter>(STDOUT_FILENO);
  c.o.err = std::make_shared<t::cli::FdWriter>(STDERR_FILENO);
  c.env = [&](std::string_view name) -> std::string {
    if (name == "TAVMIN_CONTROLLER_URL") return origin;
    if (name == "TAVMIN_SERVER_CA_FILE") return server_ca;
    if (name == "TAVMIN_CLIENT_CA_FILE") return client_ca;
    return {};
  };
  t::cli::setupHooks setup;
  setup.code = [](const t::wire::PairingResponse&) {};
  setup.confirm = [](const t::base::Context&, const t::core::PairingOffer&) { return t::base::Error(); };
  t::daemon::coreIdentity identity;
  // A pairing that the controller never approves ends with the deadline, not with the caller.
  auto [ctx, cancel] = t::base::WithTimeout(t::base::Context::Background(), std::chrono::minutes(2));
  const t::cli::pairingOutcome outcome = t::cli::pairCore(c, ctx, login, true, identity, &setup);
  for (const std::string& hint : c.setup_hints) std::printf("%s\n", hint.c_str());
  if (!outcome.ok()) {
    std::fprintf(stderr, "%s: %s\n", outcome.code.c_str(), outcome.message.c_str());
    return 1;
  }
  return 0;
}
