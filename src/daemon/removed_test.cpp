/*
 * Exercises the removed-device modes over a real state directory with a fake clock, mostly through
 * runCore and in two tests by direct calls. The Removal fixture replaces the release hook and both
 * status channels with doubles that log to one shared recorder, so a test can compare the order of
 * release, open, run and close. A test of the whole task writes the record with Initialize, calls
 * Start, checks with Saw that the channels run, questions the captured handlers, cancels, and
 * reads the record back after Finish.
 */
#include "daemon/removed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "agent/repository.h"
#include "agent/startover.h"
#include "daemon/channel_doubles.h"
#include "strictjson/reader.h"
#include "testing/fake_clock.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"

namespace tavmin::daemon {
namespace {

using doubles::kPatience;
using std::chrono::seconds;

constexpr char kIdentity[] = R"({"platform":"macos","uid":4501,"record_name":"robin"})";

// What the channel doubles saw, and the handler they were opened with.
struct Channels {
  // The fake servers receive this recorder too, so the events of both channels form one sequence.
  doubles::Recorder rec;
  // The openers fill these in on the engine task, so a test uses them only after Saw has confirmed
  // that the channel runs.
  localcontrol::Handler local_handler, public_handler;
  base::Error local_error, public_error;
  // A channel whose Run returns at once, as a server that failed while the daemon lives.
  bool local_ends = false, public_ends = false;

  void Add(std::string e) { rec.Add(std::move(e)); }
  bool Saw(const std::string& e) const { return rec.Saw(e); }
  std::vector<std::string> Events() const { return rec.Events(); }

  // Any name other than "local" selects the public settings. The errors and end flags are read
  // when the channel is opened, not when the opener is built, so a test can still set them after
  // the Removal constructor has run.
  StatusOpener Opener(std::string name, std::string want_dir) {
    return [this, name, want_dir](std::string_view directory,
                                  localcontrol::Handler handler) -> base::Result<std::unique_ptr<coreStatusServer>> {
      Add("open " + name);
      EXPECT_EQ(directory, want_dir);
      const bool local = name == "local";
      // The attempt is already recorded here, but no handler is stored and no server is made, so a
      // failed open leaves an "open" event without a matching "close".
      if (base::Error err = local ? local_error : public_error) return err;
      (local ? local_handler : public_handler) = std::move(handler);
      const bool ends = local ? local_ends : public_ends;
      return std::unique_ptr<coreStatusServer>(
          std::make_unique<doubles::FakeServer>(rec, name, ends ? base::New("listener failed") : base::Error()));
    };
  }
};

// Calls the handler directly, without a channel. The default actor and the background context are
// enough because the removed handler looks only at the operation.
localcontrol::Response Ask(const localcontrol::Handler& handler, std::string_view operation) {
  localcontrol::Request request;
  request.operation = std::string(operation);
  return handler(base::Context::Background(), localcontrol::Actor{}, request);
}

// The state between the controller's removal and the local reset: the flag is set, while the
// enrollment and the selected login are still there. Tests that need the reset form apply
// UnenrollChange to it.
core::Capsule RemovedEnrollment() {
  core::Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  s.origin = "https://controller.test";
  s.selected_login = "robin";
  s.selected_identity.text = kIdentity;
  s.enrollment_removed = true;
  return s;
}

// The engine task over a real state directory whose enrollment the controller removed, with the
// removed-device modes bound and channel doubles.
struct Removal {
  Removal() {
    cli_hooks.releaseRemovedCore = [this](const base::Context&, core::Repository& repo,
                                          std::string_view directory) -> base::Result<std::string> {
      ch.Add("release");
      EXPECT_EQ(directory, dir);
      // Sampled inside the hook because the reset clears the flag: had the reset run first, this
      // would be false.
      released_removed = repo.Snapshot().enrollment_removed;
      if (release_error) return release_error;
      return std::string(kHintFromRelease);
    };
    // JSON output with both streams in one writer lets Member decode the whole text as a single
    // result, so extra output on either stream makes the decoding fail.
    c.o.json = true;
    c.o.out = out;
    c.o.err = out;
    c.o.clock = &clock;
    c.hooks = &cli_hooks;
    c.state = dir;
    hooks.clock = &clock;
    hooks.installed = std::string();
    // hooks.clock has to be set before this call, which picks the clock while binding; otherwise
    // removed_at would come from the system clock and not match the expected time.
    bindRemovedDevice(hooks);
    openers.listenSession = [this](const core::Capsule&, macos::SessionServe) -> base::Result<std::unique_ptr<macos::Closer>> {
      // An attempt to open a session channel would add an event and break the exact comparison in
      // the first test.
      ch.Add("open session");
      return base::New("a removed device has no session channel");
    };
    openers.listenStatus = ch.Opener("local", dir);
    openers.listenPublic = ch.Opener("public", dir);
  }
  ~Removal() { cancel(); }

  void Initialize(const core::Capsule& state) {
    base::Error e = agent::InitializeCore(dir, state);
    ASSERT_FALSE(e) << e.Message();
  }
  void Start() {
    std::tie(task_ctx, cancel) = base::WithCancel(base::Context::Background());
    result = std::async(std::launch::async, [this] { return runCore(c, task_ctx, openers, hooks); });
  }
  // Can be called once for each Start, since get() leaves the future without a result.
  int Finish() {
    if (result.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the engine task did not return";
      // Returning or throwing here would not help: the destructor of a std::async future waits for
      // its task, so a stuck task would hang the test run.
      std::abort();
    }
    return result.get();
  }
  // The state record, read once the task has let go of it.
  core::Capsule Record() {
    auto repo = agent::OpenCore(dir, clock);
    EXPECT_TRUE(repo.ok()) << repo.error().Message();
    return repo.ok() ? (*repo)->Snapshot() : core::Capsule();
  }
  // Text that is not one JSON value is returned with a prefix, so a failed comparison shows it; a
  // missing or non-string member gives an empty string.
  std::string Member(std::string_view key) const {
    auto v = strictjson::Decode(out->text());
    if (!v.ok()) return "not one result: " + out->text();
    const strictjson::Value* m = v->Find(key);
    return m != nullptr && m->is_string() ? m->text() : std::string();
  }

  static constexpr std::string_view kHintFromRelease = "a hint";
  testing::TempDir temp;
  // Initialized from temp, so it has to be declared after it.
  const std::string dir = temp.Join("state");
  // This wall time becomes removed_at. Its quarter second lets the first test check that fractions
  // survive in both the record and the answers.
  testing::FakeClock clock{testing::At("2026-12-01T08:30:00.25Z"), seconds(100)};
  Channels ch;
  std::shared_ptr<cli::StringWriter> out = std::make_shared<cli::StringWriter>();
  cli::CliHooks cli_hooks;
  cli::cli c;
  coreHooks hooks;
  coreOpeners openers;
  base::Error release_error;
  std::atomic<bool> released_removed = false;
  base::Context task_ctx;
  base::CancelFunc cancel;
  // Declared last and so destroyed first: the future waits for the task while the other members
  // that the task uses still exist.
  std::future<int> result;
};

TEST(RemovedDevice, TheRemovalIsReleasedResetAndServedUntilTheDaemonStops) {
  Removal r;
  const core::Capsule before = RemovedEnrollment();
  r.Initialize(before);
  ASSERT_FALSE(agent::SaveRecoveryTarget(r.dir, before, true));
  // Without this check, the empty target expected at the end could also mean that none was ever
  // saved.
  ASSERT_FALSE(agent::RecoveryTarget(r.dir).selected_login.empty());

  r.Start();
  ASSERT_TRUE(r.ch.Saw("run local"));
  ASSERT_TRUE(r.ch.Saw("run public"));

  constexpr char kRemovedAt[] = R"({"removed_at":"2026-12-01T08:30:00.25Z"})";
  for (const localcontrol::Handler* h : {&r.ch.local_handler, &r.ch.public_handler}) {
    const localcontrol::Response status = Ask(*h, "status");
    EXPECT_EQ(status.status, "completed");
    EXPECT_EQ(status.code, "");
    auto summary = strictjson::Decode(status.data.text);
    ASSERT_TRUE(summary.ok()) << status.data.text;
    ASSERT_NE(summary->Find("removed_at"), nullptr) << status.data.text;
    EXPECT_EQ(summary->Find("removed_at")->text(), "2026-12-01T08:30:00.25Z");
    ASSERT_NE(summary->Find("enrolled"), nullptr) << status.data.text;
    EXPECT_FALSE(summary->Find("enrolled")->as_bool()) << status.data.text;

    const localcontrol::Response pairing = Ask(*h, "pairing_status");
    EXPECT_EQ(pairing.status, "completed");
    EXPECT_EQ(pairing.data.text, kRemovedAt);
    for (std::string_view other : {"doctor", "operator_stop", "mac_activate_runtime"}) {
      const localcontrol::Response refused = Ask(*h, other);
      EXPECT_EQ(refused.status, "failed") << other;
      EXPECT_EQ(refused.code, "unsupported_capability") << other;
    }
  }

  r.cancel();
  // The exit code is 0 because the task's own context was cancelled, not because a channel ended.
  EXPECT_EQ(r.Finish(), 0);
  EXPECT_EQ(r.Member("status"), "completed");
  // The release saw the enrollment it released.
  EXPECT_TRUE(r.released_removed);
  // The two channels run beside each other; everything else happens in this order.
  std::vector<std::string> events = r.ch.Events();
  ASSERT_EQ(events.size(), 9u);
  // Of the nine events, indexes 3 to 6 are the run and ran events of two threads. Sorting just
  // these gives a fixed order, "ran" before "run", while the first three and the last two keep
  // their recorded places.
  std::sort(events.begin() + 3, events.begin() + 7);
  EXPECT_EQ(events, (std::vector<std::string>{"release", "open local", "open public", "ran local", "ran public",
                                              "run local", "run public", "close public", "close local"}));

  const core::Capsule after = r.Record();
  EXPECT_FALSE(after.enrollment_removed);
  EXPECT_TRUE(after.enrollment.enrollment_id.empty());
  EXPECT_TRUE(after.selected_login.empty());
  EXPECT_EQ(after.removed_at, testing::At("2026-12-01T08:30:00.25Z"));
  EXPECT_EQ(after.origin, before.origin);
  EXPECT_EQ(after.store_incarnation, before.store_incarnation);
  EXPECT_EQ(after.last_group_id, before.last_group_id);
  // Keeps the comparison above from passing on two empty strings.
  EXPECT_FALSE(after.last_group_id.empty());
  EXPECT_TRUE(agent::RecoveryTarget(r.dir).selected_login.empty());
}

TEST(RemovedDevice, ALaterStartServesTheRemovedDeviceWithoutReleasingAgain) {
  Removal r;
  core::Capsule removed = RemovedEnrollment();
  // The change is applied in memory before the record is written, so the task starts from an
  // already reset record. Its November time differs from the fixture clock's December, so the
  // answer below shows that the stored time is served and not stamped again.
  ASSERT_FALSE(core::UnenrollChange(removed, testing::At("2026-11-01T10:00:00Z")));
  r.Initialize(removed);
  r.Start();
  ASSERT_TRUE(r.ch.Saw("run local"));
  ASSERT_TRUE(r.ch.Saw("run public"));
  EXPECT_EQ(Ask(r.ch.public_handler, "pairing_status").data.text, R"({"removed_at":"2026-11-01T10:00:00Z"})");
  r.cancel();
  EXPECT_EQ(r.Finish(), 0);
  // A release would have been recorded ahead of this event.
  EXPECT_EQ(r.ch.Events()[0], "open local");
  EXPECT_EQ(r.Record().removed_at, testing::At("2026-11-01T10:00:00Z"));
}

TEST(RemovedDevice, AReleaseThatCannotBeVerifiedLeavesTheRecordForTheNextStart) {
  // In the second round the hook is unbound, so release_error is never read and the failure comes
  // from the error that finishRemoval sets in advance. Both rounds must give the same code and
  // message.
  for (bool bound : {true, false}) {
    SCOPED_TRACE(bound ? "release failed" : "no release");
    Removal r;
    r.release_error = base::New("native_ownership_conflict");
    if (!bound) r.cli_hooks.releaseRemovedCore = nullptr;
    const core::Capsule before = RemovedEnrollment();
    r.Initialize(before);
    ASSERT_FALSE(agent::SaveRecoveryTarget(r.dir, before, false));
    r.Start();
    EXPECT_EQ(r.Finish(), 1);
    EXPECT_EQ(r.Member("code"), "native_release_unverified");
    EXPECT_EQ(r.Member("message"), kReleaseUnverified);
    const core::Capsule after = r.Record();
    EXPECT_TRUE(after.enrollment_removed);
    EXPECT_EQ(after.enrollment.enrollment_id, before.enrollment.enrollment_id);
    EXPECT_TRUE(after.removed_at.IsZero());
    EXPECT_FALSE(agent::RecoveryTarget(r.dir).selected_login.empty());
    // rfind with position 0 matches only at the start of the string, so this asserts that no event
    // begins with "open".
    for (const std::string& e : r.ch.Events()) EXPECT_EQ(e.rfind("open", 0), std::string::npos) << e;
  }
}

TEST(RemovedDevice, ARecordThatWasNotRemovedCannotBeReset) {
  Removal r;
  core::Capsule enrolled = RemovedEnrollment();
  // The release double succeeds whatever this flag says, so the failure expected below comes from
  // core::Unenroll refusing the record.
  enrolled.enrollment_removed = false;
  r.Initialize(enrolled);
  auto repo = agent::OpenCore(r.dir, r.clock);
  ASSERT_TRUE(repo.ok());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_EQ(finishRemoval(r.c, ctx, **repo, r.openers.listenStatus, r.openers.listenPublic, r.clock), 1);
  EXPECT_EQ(r.Member("code"), "state_unavailable");
  EXPECT_EQ(r.Member("message"), kResetFailed);
  EXPECT_EQ((*repo)->Snapshot().enrollment.enrollment_id, enrolled.enrollment.enrollment_id);
  // The failed reset returns before serving, so no channel is opened after the release.
  EXPECT_EQ(r.ch.Events(), std::vector<std::string>{"release"});
}

TEST(RemovedStatus, AChannelThatFailsEndsTheDaemonFailed) {
  struct Case {
    const char* name;
    std::function<void(Channels&)> arrange;
    std::string message;
    std::vector<std::string> closed;  // in order
  };
  // The local channel opens first, which explains the close lists: nothing is open when it fails,
  // and only it is open when the public one fails. Once both run, either one ending cancels the
  // other, and both cases report kRemovedLocalClosed.
  const std::vector<Case> cases = {
      {"local channel cannot open", [](Channels& ch) { ch.local_error = base::New("in use"); },
       std::string(kRemovedLocalUnavailable), {}},
      {"public channel cannot open", [](Channels& ch) { ch.public_error = base::New("in use"); },
       std::string(kRemovedPublicUnavailable), {"close local"}},
      {"local channel ends", [](Channels& ch) { ch.local_ends = true; }, std::string(kRemovedLocalClosed),
       {"close public", "close local"}},
      {"public channel ends", [](Channels& ch) { ch.public_ends = true; }, std::string(kRemovedLocalClosed),
       {"close public", "close local"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Removal r;
    tc.arrange(r.ch);
    core::Capsule removed = RemovedEnrollment();
    ASSERT_FALSE(core::UnenrollChange(removed, testing::At("2026-11-01T10:00:00Z")));
    // The daemon lives on: nothing cancels this context.
    EXPECT_EQ(serveRemovedStatus(r.c, base::Context::Background(), r.openers.listenStatus, r.openers.listenPublic,
                                 removed),
              1);
    EXPECT_EQ(r.Member("status"), "failed");
    EXPECT_EQ(r.Member("code"), "service_failed");
    EXPECT_EQ(r.Member("message"), tc.message);
    std::vector<std::string> closed;
    for (const std::string& e : r.ch.Events()) {
      // Only close events are kept, because the order of the run events varies between the two
      // threads.
      if (e.rfind("close", 0) == 0) closed.push_back(e);
    }
    EXPECT_EQ(closed, tc.closed);
  }
}

}  // namespace
}  // namespace tavmin::daemon
