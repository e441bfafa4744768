// tavmind: the daemon (launchd starts it without arguments) and the command-line tool "tavmin".

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/doctor.h"
#include "cli/frame.h"
#include "cli/hooks.h"
#include "cli/signals.h"
#include "cli/uninstall_steps.h"
#include "daemon/core_platform.h"
#include "daemon/engine.h"
#include "daemon/mac_release.h"
#include "daemon/recovery.h"
#include "daemon/removed.h"
#include "daemon/service.h"
#include "daemon/start_over.h"
#include "daemon/unified_log.h"
#include "daemon/updater.h"
#include "desktop/firstrun/setup_app.h"
#include "macagent/host.h"
#include "macagent/host_recovery.h"
#include "update/platform.h"

extern char** environ;

namespace {

// The engine's platform: the enforcement host over the fallback platform, closed by the engine task.
tavmin::base::Result<std::pair<std::shared_ptr<tavmin::core::Platform>, std::function<void()>>> newEnforcementHost(
    const tavmin::base::Context& ctx, tavmin::core::Repository& repo, std::string_view directory) {
  namespace t = tavmin;
  t::logfmt::Logger logger(t::logfmt::Handler(t::daemon::unifiedLog, t::logfmt::Level::kInfo));
  auto host = t::macagent::Host::New(ctx, repo, t::daemon::sharedCorePlatform(repo), std::string(directory), logger);
  if (!host.ok()) return host.error();
  std::shared_ptr<t::macagent::Host> shared = std::move(*host);
  return std::pair<std::shared_ptr<t::core::Platform>, std::function<void()>>(shared, [shared] { shared->Close(); });
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = tavmin::cli;
  // Before any thread exists, so every thread inherits the mask and only the signal reader sees
  // SIGINT and SIGTERM.
  cli::PrepareSignals();
  // One malloc arena for every thread. The daemon's twenty-odd threads are idle nearly all the
  // time: an arena for each of them kept about 2 MiB more of the enrolled daemon resident, and
  // one lock costs nothing at this rate of allocation.
  mallopt(M_ARENA_MAX, 1);
  auto [ctx, stop] = cli::notifyTermination(tavmin::base::Context::Background());

  std::vector<std::string> env_list;
  for (char** e = environ; *e != nullptr; ++e) env_list.emplace_back(*e);
  cli::CliHooks hooks = cli::macHooks();
  hooks.coreSummary = [](std::string_view code, const tavmin::core::Capsule& capsule) {
    return tavmin::daemon::EncodeSummary(tavmin::daemon::coreSummary(capsule, code));
  };
  hooks.unifiedLog = tavmin::daemon::unifiedLog;
  hooks.newCorePlatform = newEnforcementHost;
  tavmin::daemon::bindMacRelease(hooks);
  // The uninstallation's verified cleanup asks the fallback platform who the selected login is.
  hooks.corePlatform = tavmin::daemon::sharedCorePlatform;
  cli::bindMacRemoval(hooks);
  // Start over of an unusable installed state, driven by pairing.
  tavmin::daemon::bindStartOver(hooks);
  // Recovery mode locks the console of the managed user when that user is at it.
  tavmin::macagent::bindRecoveryLock(tavmin::macagent::MacRecoveryLock());
  hooks.coreIdentity = std::make_shared<tavmin::daemon::coreIdentity>();
  hooks.coreAccountList = tavmin::daemon::coreAccountList;
  hooks.coreStandardAccounts = tavmin::daemon::coreStandardAccounts;
  // One set of installer waiters for the daemon's whole life, across engine restarts.
  const auto waiters = std::make_shared<tavmin::update::Waiters>();
  {
    tavmin::daemon::serviceParts service;
    service.hooks.newUpdater = tavmin::daemon::updaterHook(waiters);
    service.hooks.doctor = cli::serviceDoctor;
    // The desktop's setup conversation, on the daemon's setup task.
    service.runSetupApp = [](cli::cli& c, const tavmin::base::Context& setup_ctx, tavmin::base::UniqueFd conn,
                             bool service_managed) {
      tavmin::daemon::coreIdentity identity;
      const auto ports =
          tavmin::desktop::firstrun::installedSetupPorts(c, identity, tavmin::daemon::coreStandardAccounts);
      return tavmin::desktop::firstrun::runSetupApp(c, setup_ctx, std::move(conn), service_managed, ports);
    };
    // A computer the controller removed: released, reset and answering as removed.
    tavmin::daemon::bindRemovedDevice(service.hooks);
    // A state that cannot be opened: its limited login kept limited until a repair or Start over.
    tavmin::daemon::bindRecovery(service.hooks, tavmin::daemon::macRecoveryHooks());
    tavmin::daemon::bindService(hooks, std::move(service));
  }
  const int status = cli::run(
      ctx, cli::commandArgs(std::vector<std::string>(argv, argv + argc)), STDIN_FILENO,
      std::make_shared<cli::FdWriter>(STDOUT_FILENO), std::make_shared<cli::FdWriter>(STDERR_FILENO),
      [](std::string_view name) {
        const char* v = std::getenv(std::string(name).c_str());
        return v != nullptr ? std::string(v) : std::string();
      },
      env_list, hooks);
  waiters->Close();
  stop();
  return status;
}
