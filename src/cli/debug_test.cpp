/*
 * Tests the account inspection command and the three commands that run the agent's core once:
 * sync, tick and rotate. inspectAccount is a plain mapping from a scripted answer to a result.
 * debugCore runs through the Debug fixture on a real state directory with a fake platform, and the
 * successful runs talk to a controller served by the test. Initialize must write the record before
 * Run, and Stored and Unlocked reopen the state afterwards. The state can be held by one opener at
 * a time, so each helper closes what it opened.
 */
#include "cli/debug.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/repository.h"
#include "base/error.h"
#include "macos/trust.h"
#include "testing/controller/served.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

using Args = std::vector<std::string>;
using std::chrono::hours;

// ---- inspect

macos::Inspection Inspected() {
  return macos::Inspection{"1.0", "unchanged", "",
                           macos::Identity{"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3", 4501, "tvmtest1", false, false}};
}

// Joined errors show the precedence: cancellation wins over an uncertain identity, and so does the
// privilege error, although the identity error is listed first in both joins. Errors with no
// message of their own, such as an exceeded deadline, get the advice for an unavailable helper.
TEST(InspectAccount, TheInspectionOrWhatToDoAboutItsFailure) {
  struct Case {
    std::string name;
    base::Result<macos::Inspection> answer;
    std::string status, code, message;
  } cases[] = {
      {"tvmtest1", Inspected(), "unchanged", "", ""},
      {"", Inspected(), "failed", "invalid_arguments", "Use tavmin debug inspect --user NAME."},
      {"tvmtest1", base::Canceled(), "cancelled", "cancelled", ""},
      {"tvmtest1", macos::ErrPrivileged.error(), "failed", "macos_privileged_helper_unavailable",
       "Run read-only inspection without sudo."},
      {"tvmtest1", macos::ErrIdentity.error(), "failed", "macos_identity_uncertain",
       "Use an exact local account short name; unverified native identity cannot be managed."},
      {"tvmtest1", macos::ErrUnavailable.error(), "failed", "macos_native_unavailable",
       "Install the native macOS helper and verify the local account is available."},
      {"tvmtest1", base::DeadlineExceeded(), "failed", "macos_native_unavailable",
       "Install the native macOS helper and verify the local account is available."},
      // The first matching row decides.
      {"tvmtest1", base::Join({macos::ErrIdentity.error(), base::Canceled()}), "cancelled", "cancelled", ""},
      {"tvmtest1", base::Join({macos::ErrIdentity.error(), macos::ErrPrivileged.error()}), "failed",
       "macos_privileged_helper_unavailable", "Run read-only inspection without sudo."},
  };
  for (const Case& c : cases) {
    // Counts the calls to the inspector: an empty name has to be answered without asking it, other
    // names with exactly one call.
    int asked = 0;
    const result r = inspectAccount(base::Context::Background(), c.name,
                                    [&](const base::Context&, std::string_view name) {
                                      ++asked;
                                      EXPECT_EQ(name, c.name);
                                      return c.answer;
                                    });
    const std::string label = c.answer.ok() ? c.name : c.answer.error().Message();
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.message, c.message) << label;
    EXPECT_EQ(asked, c.name.empty() ? 0 : 1) << label;
    // The inspection is shown on success only; a failed or cancelled result carries none, even
    // where the scripted answer held one, as in the row with the empty name.
    EXPECT_EQ(r.inspection, c.status == "unchanged" ? std::optional(Inspected()) : std::nullopt) << label;
  }
}

// ---- sync, tick, rotate

constexpr std::string_view kU1 =
    "Use --state DIR or TAVMIN_STATE_DIR (the installed service's state is the default for the installed command).";

// One invocation of debugCore on a state directory, with a scriptable platform whose building and
// closing are counted, and a summary that names the revision of the record's desired state.
struct Debug {
  // Declared before state, which is built from it: members are initialised in the order of
  // declaration. The subdirectory is not created here, so a Debug without Initialize has no state
  // to open.
  testing::TempDir root;
  std::string state = root.Join("s");
  // Starts at the real current time, and the tests derive the validity of their certificates from
  // this clock.
  testing::FakeClock clock{base::SystemClock().Now(), std::chrono::seconds(1000)};
  std::shared_ptr<testing::FakePlatform> platform = std::make_shared<testing::FakePlatform>();
  int built = 0, closed = 0;
  bool build_fails = false;
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  CliHooks hooks;

  // The platform hook captures this, so a Debug must not be copied or moved once constructed.
  Debug() {
    platform->SetCapabilities(*testing::RequestSkeleton().capabilities);
    platform->Offer(testing::FakePlatform::Optional::kRuntimeBinder);
    hooks.newCorePlatform = [this](const base::Context&, core::Repository&, std::string_view directory)
        -> base::Result<std::pair<std::shared_ptr<core::Platform>, std::function<void()>>> {
      // Counted before build_fails is looked at, so a failed build counts too. closed grows only
      // when the function handed out with the platform is run.
      ++built;
      EXPECT_EQ(directory, state);
      if (build_fails) return macos::ErrUnavailable.error();
      return std::pair<std::shared_ptr<core::Platform>, std::function<void()>>(platform, [this] { ++closed; });
    };
    hooks.coreSummary = [](std::string_view, const core::Capsule& record) {
      // Revision 0 means the record has no desired state. The text is JSON because the command
      // embeds it as an object under "result", not as a quoted string.
      return R"({"revision":)" + std::to_string(record.desired_state ? record.desired_state->revision : 0) + "}";
    };
  }

  // Returns void because gtest's ASSERT macros return from the function they are used in without a
  // value.
  void Initialize(const core::Capsule& record) {
    base::Error initialized = agent::InitializeCore(state, record);
    ASSERT_FALSE(initialized) << initialized.Message();
  }

  // Returns the exit code: 0 for completed, 1 for a failed operation, 2 for wrong usage. The flags
  // are added after the test's own arguments, so "extra" comes first on the command line.
  int Run(const std::string& command, Args args = {}) {
    cli c;
    c.o.json = true;
    c.o.out = out;
    c.o.err = err;
    c.hooks = &hooks;
    c.clock = &clock;
    c.ctx = base::Context::Background();
    args.insert(args.end(), {"--json", "--state", state});
    return debugCore(c, command, args);
  }

  // Whether the lock was given back.
  bool Unlocked() {
    // Opening is the probe: it fails while another holder has the state. The close that follows
    // matters, as the probe would otherwise keep the lock itself.
    auto again = agent::OpenCore(state);
    if (!again.ok()) return false;
    (*again)->Close();
    return true;
  }

  core::Capsule Stored() {
    auto opened = agent::OpenCore(state);
    EXPECT_TRUE(opened.ok());
    if (!opened.ok()) return {};
    // Copied out before the close, so the record stays usable once the state is released.
    core::Capsule record = (*opened)->Snapshot();
    (*opened)->Close();
    return record;
  }
};

// Builds the exact line printed with --json, newline included. Nothing is escaped, so code and
// message must not contain quotes or backslashes.
std::string Failure(std::string_view code, std::string_view message) {
  return R"({"schema":"tavmin.cli/1","status":"failed","code":")" + std::string(code) + R"(","message":")" +
         std::string(message) + "\"}\n";
}

// An enrolled record whose controller refuses every connection at once.
core::Capsule Unreachable() {
  core::Capsule record = testing::EnrolledCapsule();
  record.origin = "https://127.0.0.1:1";
  return record;
}

// A state held elsewhere and a state that was never created give the same answer and exit code 1.
// Wrong usage exits with 2.
TEST(DebugCore, UsageAndAStateThatCannotBeOpened) {
  for (const std::string command : {"sync", "tick", "rotate"}) {
    Debug d;
    d.Initialize(Unreachable());
    EXPECT_EQ(d.Run(command, {"extra"}), 2);
    EXPECT_EQ(d.out->text(), Failure("invalid_arguments", kU1));

    // The daemon holds the state.
    auto held = agent::OpenCore(d.state);
    ASSERT_TRUE(held.ok());
    Debug locked;
    // Points a second fixture at the state the first one holds. The platform hook compares against
    // this field, so it follows the change.
    locked.state = d.state;
    EXPECT_EQ(locked.Run(command), 1);
    EXPECT_EQ(locked.out->text(), Failure("state_unavailable", "A 1.0 capsule is required."));
    // The state has to be open before a platform is built, so a locked state costs no native
    // setup.
    EXPECT_EQ(locked.built, 0);
    (*held)->Close();

    Debug missing;
    EXPECT_EQ(missing.Run(command), 1);
    EXPECT_EQ(missing.out->text(), Failure("state_unavailable", "A 1.0 capsule is required."));
  }
}

TEST(DebugCore, APlatformThatCannotBeBuiltFailsAndGivesTheLockBack) {
  Debug d;
  d.Initialize(Unreachable());
  d.build_fails = true;
  EXPECT_EQ(d.Run("sync"), 1);
  EXPECT_EQ(d.out->text(), Failure("native_unavailable", "Cannot initialize the installed native adapter."));
  EXPECT_TRUE(d.Unlocked());

  Debug unbound;
  unbound.Initialize(Unreachable());
  // An unset hook is reported exactly like a platform that fails to build.
  unbound.hooks.newCorePlatform = nullptr;
  EXPECT_EQ(unbound.Run("tick"), 1);
  EXPECT_EQ(unbound.out->text(), Failure("native_unavailable", "Cannot initialize the installed native adapter."));
}

TEST(DebugCore, AFailedSyncFailsTheOperationAndATickThenTakesNoStep) {
  for (const std::string command : {"sync", "tick"}) {
    Debug d;
    d.Initialize(Unreachable());
    EXPECT_EQ(d.Run(command), 1) << command;
    EXPECT_EQ(d.out->text(), Failure("agent_failed", "Operation failed; inspect doctor for safe diagnostic codes."));
    // Sample counts the platform work of a tick. It stays at 0 because the sync comes first and
    // its failure ends the command.
    EXPECT_EQ(d.platform->Calls("Sample"), 0) << command;
    EXPECT_EQ(d.built, 1);
    EXPECT_EQ(d.closed, 1) << "the platform is closed on failure too";
    EXPECT_TRUE(d.Unlocked());
  }
}

TEST(DebugCore, RotateWithoutACredentialCannotOpenOne) {
  Debug d;
  d.Initialize(Unreachable());  // enrolled, but no key or certificate stored
  EXPECT_EQ(d.Run("rotate"), 1);
  EXPECT_EQ(d.out->text(), Failure("credential_unavailable", "Cannot open current credential."));
  EXPECT_TRUE(d.Unlocked());
}

TEST(DebugCore, SyncAndTickShowTheSummaryOfTheRecordTheyLeft) {
  for (const std::string command : {"sync", "tick"}) {
    testing::ServedController served;
    ASSERT_FALSE(served.started) << served.started.Message();
    Debug d;
    // The controller reads the same fake clock as the command, so both sides agree on the time.
    served.model.SetServerClock([&d] { return d.clock.Now(); });
    const base::Time now = d.clock.Now();
    core::Capsule record = testing::EnrolledCapsule();
    // Valid from one hour ago until 89 days ahead, so the certificate is current and nowhere near
    // expiry.
    served.Pair(record, served.pki.ReadyCredential(now.Add(-hours(1)), now.Add(hours(24 * 89))));
    testing::ControllerModel::SyncState answer;
    answer.desired_state = *record.desired_state;
    // Revision 2 marks the controller's answer. Finding it in the printed summary and again in the
    // stored record shows that the sync was applied and saved.
    answer.desired_state->revision = 2;
    served.model.SetSync(answer);
    d.Initialize(record);

    EXPECT_EQ(d.Run(command), 0) << command << " " << d.out->text();
    EXPECT_EQ(d.out->text(), R"({"result":{"revision":2},"schema":"tavmin.cli/1","status":"completed"})"
                             "\n")
        << command;
    EXPECT_EQ(served.model.SyncRequests().size(), 1u) << command;
    EXPECT_EQ(d.platform->BoundRuntime() != nullptr, true) << "the host is bound to the runtime";
    // This is the difference between the two commands: both sync once, but only tick goes on to
    // sample the platform.
    EXPECT_EQ(d.platform->Calls("Sample") > 0, command == "tick") << command;
    EXPECT_EQ(d.closed, 1);
    EXPECT_EQ(d.Stored().desired_state->revision, 2);
    EXPECT_TRUE(d.Unlocked());
  }
}

TEST(DebugCore, RotateNearExpiryStoresTheNewCertificate) {
  testing::ServedController served;
  ASSERT_FALSE(served.started) << served.started.Message();
  Debug d;
  core::Capsule record = testing::EnrolledCapsule();
  const testing::TestCredential due = served.pki.DueCredential(d.clock.Now());
  served.Pair(record, due);
  d.Initialize(record);

  EXPECT_EQ(d.Run("rotate"), 0) << d.out->text();
  const core::Capsule stored = d.Stored();
  // Key and certificate are both replaced. The old chain is kept as the previous credential while
  // the new one still awaits confirmation.
  EXPECT_NE(stored.certificate_chain_pem, due.chain_pem);
  EXPECT_NE(stored.key_pem, due.key_pem);
  EXPECT_TRUE(stored.awaiting_credential_confirmation);
  ASSERT_TRUE(stored.previous_credential);
  EXPECT_EQ(stored.previous_credential->certificate_chain_pem, due.chain_pem);
  EXPECT_EQ(served.controller.RequestsTo("/agent/credentials/rotate").size(), 1u);
  EXPECT_TRUE(served.controller.RequestsTo("/agent/sync").empty()) << "rotate syncs nothing";
  // The rotation request itself is made with the old certificate, the one the controller already
  // knows.
  EXPECT_EQ(served.controller.RequestsTo("/agent/credentials/rotate")[0].client_fingerprint,
            testing::Fingerprint(testing::ParseCertPem(due.chain_pem).get()));
}

}  // namespace
}  // namespace tavmin::cli
