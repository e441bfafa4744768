#include "cli/debug.h"

#include <memory>
#include <utility>

#include "agent/repository.h"
#include "base/error.h"
#include "clock/clock.h"
#include "core/engine/native_plan.h"
#include "core/sync/rotation.h"
#include "core/sync/runtime.h"
#include "core/sync/transport.h"
#include "macos/accounts.h"
#include "macos/trust.h"

namespace tavmin::cli {

namespace {

constexpr std::string_view kInspectUsage = "Use tavmin debug inspect --user NAME.";
constexpr std::string_view kInspectUnderSudo = "Run read-only inspection without sudo.";
constexpr std::string_view kInspectUncertain =
    "Use an exact local account short name; unverified native identity cannot be managed.";
constexpr std::string_view kInspectUnavailable =
    "Install the native macOS helper and verify the local account is available.";

result failed(std::string_view code, std::string_view message) {
  return result{.status = std::string(kFailed), .code = std::string(code), .message = std::string(message)};
}

// What one run builds, torn down in the reverse order: the runtime refers to the platform, and
// both to the repository, whose lock is the last thing to go.
struct debugRun {
  std::unique_ptr<agent::CoreRepository> repository;
  std::shared_ptr<core::Platform> platform;
  std::function<void()> close_platform;
  std::unique_ptr<core::Runtime> runtime;

  debugRun() = default;
  debugRun(const debugRun&) = delete;
  debugRun& operator=(const debugRun&) = delete;
  ~debugRun() {
    runtime.reset();
    if (close_platform) close_platform();
    platform.reset();
    if (repository) repository->Close();
  }
};

// The operation itself; its error is the command's failure.
base::Error operate(cli& c, std::string_view command, core::Runtime& rt, agent::CoreRepository& repository,
                    bool& no_credential) {
  if (command == "rotate") {
    base::Result<core::HTTP> transport = core::NewHTTP(repository.Snapshot(), true);
    if (!transport.ok()) {
      no_credential = true;
      return transport.error();
    }
    base::Error err = core::Rotate(c.ctx, repository, *transport, rt.Now());
    // A client of its own keeps its pool only for this command.
    if (!transport->shared) transport->Close();
    return err;
  }
  if (base::Error err = rt.SyncOnce(c.ctx)) return err;
  if (command == "tick") return rt.Step(c.ctx).err;
  return {};
}

}  // namespace

int debugCore(cli& c, std::string_view command, const std::vector<std::string>& args) {
  if (!flags(c, "debug " + std::string(command), args, true).ok) return c.o.usage(kUsageState);
  const CliHooks& hooks = *c.hooks;
  if (!hooks.coreSummary) {
    return c.o.fail("unsupported_capability", "tavmin debug " + std::string(command) + " is not available in this build.");
  }

  debugRun run;
  base::Result<std::unique_ptr<agent::CoreRepository>> opened = agent::OpenCore(c.state, *c.clock);
  if (!opened.ok()) return c.o.fail("state_unavailable", kDebugStateUnavailable);
  run.repository = std::move(*opened);
  agent::CoreRepository& repository = *run.repository;

  if (!hooks.newCorePlatform) return c.o.fail("native_unavailable", kDebugNativeUnavailable);
  auto built = hooks.newCorePlatform(c.ctx, repository, c.state);
  if (!built.ok() || built->first == nullptr) return c.o.fail("native_unavailable", kDebugNativeUnavailable);
  run.platform = std::move(built->first);
  run.close_platform = std::move(built->second);

  base::Result<std::unique_ptr<core::Runtime>> runtime = core::NewRuntime(repository, *run.platform, *c.clock);
  if (!runtime.ok() || *runtime == nullptr) return c.o.fail("service_failed", kDebugRuntimeUnavailable);
  run.runtime = std::move(*runtime);
  core::Runtime& rt = *run.runtime;
  if (core::RuntimeBinder* binder = run.platform->AsRuntimeBinder()) binder->Bind(rt);

  bool no_credential = false;
  if (base::Error err = operate(c, command, rt, repository, no_credential)) {
    if (no_credential) return c.o.fail("credential_unavailable", kDebugCredentialUnavailable);
    return c.o.fail("agent_failed", kDebugOperationFailed);
  }

  // The summary is judged at the trusted clock's latest bound, the runtime's only trusted fact a
  // single run can vouch for; without a bound it is judged untrusted.
  core::LocalEvidence evidence;
  if (base::Result<clock::Bounds> bounds = rt.Clock.Bounds(rt.Now()); bounds.ok()) {
    evidence.trusted_now = bounds->Latest;
  }
  const core::Capsule record = repository.Snapshot();
  const std::string code = core::LocalEnforcementCode(record, evidence);
  return c.o.emit(result{.value = hooks.coreSummary(code, record), .status = std::string(kCompleted)});
}

accountInspector macAccountInspector() {
  return [](const base::Context& ctx, std::string_view name) { return macos::InspectAccount(ctx, name); };
}

result inspectAccount(const base::Context& ctx, std::string_view name, const accountInspector& inspect) {
  if (name.empty()) return failed("invalid_arguments", kInspectUsage);
  base::Result<macos::Inspection> inspection = inspect(ctx, name);
  if (inspection.ok()) return result{.status = std::string(kUnchanged), .inspection = std::move(*inspection)};
  const base::Error& err = inspection.error();
  if (base::Is(err, base::Canceled())) return resultCancelled();
  if (failure::Is(err, macos::ErrPrivileged)) return failed(macos::ErrPrivileged.text(), kInspectUnderSudo);
  if (failure::Is(err, macos::ErrIdentity)) return failed(macos::ErrIdentity.text(), kInspectUncertain);
  return failed(macos::ErrUnavailable.text(), kInspectUnavailable);
}

}  // namespace tavmin::cli
