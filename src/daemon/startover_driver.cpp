// daemon_startover_driver: a Start over of the installed state folder, reached the way an
// administrator's setup reaches it: the pairing engine with hooks finds the state unusable and hands
// over to the Start over bound as in main. Test support for the `service run` tests, which sign it
// as the daemon and run it from the installed daemon's path, as the administrator runs the installed
// program: it finds its platform root there, passes the installation gate, and the helper's root
// roles accept it as their parent.
//
//   daemon_startover_driver LOGIN ORIGIN SERVER_CA_FILE CLIENT_CA_FILE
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
#include "macos/trust.h"
#include "sim/root.h"

int main(int argc, char** argv) {
  namespace t = tavmin;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s LOGIN ORIGIN SERVER_CA_FILE CLIENT_CA_FILE\n", argv[0]);
    return 2;
  }
  const std::string login = argv[1], origin = argv[2], server_ca = argv[3], client_ca = argv[4];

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
