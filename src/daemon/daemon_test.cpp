/*
 * Exercises the commit broadcast, the fallback platform, the status summary, the request handler
 * and operator stops against in-memory and fake parts. Managed and Standard supply a matching
 * record and identity, and Verified adds a native verification to the record. The handler and stop
 * tests go through Rig, which puts a commitSignal between the repository and both the runtime and
 * the stop. Time there is a fake clock, so a deadline passes only when a test advances it. A test
 * that expects a stop to wait asks from a second thread and lets it set its timer before moving
 * the clock.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/engine/detections.h"
#include "core/engine/interfaces.h"
#include "core/sync/runtime.h"
#include "daemon/commit_signal.h"
#include "daemon/core_platform.h"
#include "daemon/handler.h"
#include "strictjson/reader.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/memory_repository.h"
#include "testing/sync_fixtures.h"
#include "macos/accounts.h"
#include "wire/codec.h"

namespace tavmin::daemon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::At;
namespace sj = strictjson;

const base::Context kCtx = base::Context::Background();
constexpr char kLogin[] = "robin";
// The key order and spacing matter: one test compares this with the text identityFact writes, and
// another splices it into the expected inventory bytes.
constexpr char kNative[] =
    R"({"platform":"macos","generated_uid":"0A1B2C3D-0000-4000-8000-000000000001","uid":501,"record_name":"robin"})";

// Agrees with Managed on the native text, so the identity the fake platform reports is the one the
// record has selected.
core::IdentityFact Standard() {
  core::IdentityFact fact;
  fact.native.text = kNative;
  fact.revision = 1;
  fact.protection = "standard";
  fact.available = true;
  return fact;
}

// The zone matters to the pause test, which expects its instant in Berlin time.
core::Capsule Managed() {
  core::Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  s.selected_login = kLogin;
  s.selected_identity.text = kNative;
  return s;
}

// The change always returns ok, so an error comes from the repository. Pass the commitSignal to
// wake waiters, or the bare repository to alter the record without a broadcast.
base::Error Edit(core::Repository& repo, const std::function<void(core::Capsule&)>& edit) {
  return repo.Commit(kCtx, [&](core::Capsule& s) {
    edit(s);
    return base::Error();
  });
}

// ---- The commit broadcast.

TEST(CommitSignal, EveryCommitAttemptWakesWhoTookTheChannelBeforeIt) {
  testing::MemoryRepository repo(Managed());
  commitSignal signal(repo);
  auto [ended, cancel] = base::WithCancel(kCtx);
  // Cancelling up front turns Wait into a probe that does not block: it returns ok if the
  // generation has moved and an error if it has not.
  cancel();

  // Nothing committed since the channel was taken: only the context ends the wait.
  EXPECT_FALSE(signal.Changed().Wait(ended).ok());

  struct Case {
    const char* name;
    std::function<base::Error()> commit;
  };
  const Case cases[] = {
      {"stored", [&] { return Edit(signal, [](core::Capsule& s) { s.applied_revision += 1; }); }},
      {"refused by its change",
       [&] { return signal.Commit(kCtx, [](core::Capsule&) { return base::Error(core::ErrUnsupportedNative()); }); }},
      {"failed to write",
       [&] {
         // Here the change itself returns ok and the failure is armed in the repository, unlike
         // the case above, where the change refuses.
         repo.FailNextWrite(base::Error(core::ErrUnsupportedNative()));
         return Edit(signal, [](core::Capsule& s) { s.applied_revision += 1; });
       }},
  };
  for (const Case& c : cases) {
    // Taken after the commit, this would hold the new generation and the probe below would fail.
    const commitSignal::Waitable changed = signal.Changed();
    (void)signal.Snapshot();
    (void)c.commit();
    EXPECT_TRUE(changed.Wait(ended).ok()) << c.name;
  }

  // A waiter blocked in another thread is woken by a commit attempt.
  const commitSignal::Waitable changed = signal.Changed();
  // The thread may reach Wait before or after the commit. Both orders end well, because the
  // generation was recorded before the thread started. This wait uses a context that is not
  // cancelled, so the commit has to end it.
  auto waited = std::async(std::launch::async, [&] { return changed.Wait(kCtx); });
  (void)signal.Commit(kCtx, [](core::Capsule&) { return base::Error(core::ErrUnsupportedNative()); });
  EXPECT_TRUE(waited.get().ok());
}

// ---- The fallback platform.

TEST(CorePlatform, RefusesEveryNativeOperation) {
  testing::MemoryRepository repo(Managed());
  // No identity is set up, as none of the operations below asks for one.
  testing::FakePlatform identity;
  corePlatform platform(repo, identity);
  const core::NativePlan plan;

  EXPECT_TRUE(failure::Is(platform.Sample(kCtx).error(), ErrObservationUnavailable));
  // Sampling has a code of its own; the other four operations share "unsupported_capability".
  EXPECT_EQ(platform.Sample(kCtx).error().Message(), "observation_unavailable");
  EXPECT_TRUE(base::Is(platform.Apply(kCtx, plan), core::ErrUnsupportedNative()));
  EXPECT_TRUE(base::Is(platform.Verify(kCtx, plan), core::ErrUnsupportedNative()));
  EXPECT_TRUE(base::Is(platform.Settle(kCtx, plan).error(), core::ErrUnsupportedNative()));
  EXPECT_TRUE(base::Is(platform.PrepareLock(kCtx).error(), core::ErrUnsupportedNative()));
  EXPECT_EQ(core::ErrUnsupportedNative().Message(), "unsupported_capability");
}

TEST(CorePlatform, CapabilitiesAndInventoryBytes) {
  testing::MemoryRepository repo(Managed());
  testing::FakePlatform identity;
  identity.SetIdentity(kLogin, Standard());
  corePlatform platform(repo, identity);

  auto capabilities = platform.Capabilities(kCtx);
  ASSERT_TRUE(capabilities.ok()) << capabilities.error().Message();
  // The value has been decoded and is encoded again here, so the order is the encoder's and not
  // the one Capabilities writes in: "websites" is written before "limitations" there but comes
  // last here. The agent version is spelled out, so a change of agent::Version must be made here
  // too.
  EXPECT_EQ(*wire::Encode("Capabilities", *capabilities),
            R"({"revision":1,"platform":"macos","os_version":"darwin","os_build":"unqualified",)"
            R"("agent_version":"2026.12.1-beta.2","measurement":"unsupported","step_ms":null,)"
            R"("enforcement":"unsupported","applications":{"measurement":"unsupported",)"
            R"("enforcement":"unsupported","mapping_version":"2026.11.1"},"limitations":)"
            R"(["observer_unavailable","enforcement_unavailable","website_filter_unavailable"],)"
            R"("tamper_signals":[],"heartbeat_ms":null,"websites":{"enforcement":"unsupported"}})");

  const core::Capsule state = repo.Snapshot();
  auto inventory = platform.Inventory(kCtx, state);
  ASSERT_TRUE(inventory.ok()) << inventory.error().Message();
  // The account id and identity revision come from the fixture's record, while the protection
  // comes from the fake identity.
  EXPECT_EQ(*wire::Encode("Inventory", *inventory),
            R"({"revision":1,"accounts":[{"account_id":")" + state.enrollment.account_id +
                R"(","native_identity":)" + kNative + R"(,"identity_revision":)" +
                std::to_string(state.enrollment.identity_revision) +
                R"(,"protection":"standard","label":"robin","status":"available"}],"applications":[]})");

  // The identity's failure is the inventory's, unchanged: here no login is selected.
  core::Capsule unselected = state;
  unselected.selected_login.clear();
  const base::Error failed = base::Error(failure::Code{"identity unavailable"}.error());
  // Inventory hands the empty login on without checking it, so the fake can refuse that login and
  // accept others.
  identity.OnInspect([&](const base::Context&, std::string_view login) -> base::Result<core::IdentityFact> {
    if (login.empty()) return failed;
    return Standard();
  });
  EXPECT_EQ(platform.Inventory(kCtx, unselected).error().Message(), "identity unavailable");
}

TEST(CoreIdentity, FactOfAnInspection) {
  const macos::Identity robin{"0A1B2C3D-0000-4000-8000-000000000001", 501, "robin", false, false};
  struct Case {
    const char* name;
    base::Result<macos::Inspection> inspected;
    const char* protection;  // null: the fact fails
    // Null when the contract's own error is the answer: the case must fail, but its wording is not
    // pinned.
    const char* error;
  };
  auto with = [](macos::Identity account) {
    return base::Result<macos::Inspection>(macos::Inspection{"1.0", "unchanged", "", std::move(account)});
  };
  macos::Identity admin = robin;
  admin.is_administrator = true;
  macos::Identity system{"0A1B2C3D-0000-4000-8000-000000000002", 0, "root", false, true};
  macos::Identity broken = robin;
  // The account is present, so this gets past the first check in identityFact and fails only when
  // the contract decodes the text.
  broken.generated_uid = "not-a-uuid";
  const Case cases[] = {
      {"standard", with(robin), "standard", ""},
      {"administrator", with(admin), "protected", ""},
      {"system account", with(system), "protected", ""},
      {"no account", base::Result<macos::Inspection>(macos::unavailableInspection()), nullptr, "identity unavailable"},
      {"inspection failed", base::Result<macos::Inspection>(macos::ErrUnavailable.error()), nullptr,
       "identity unavailable"},
      {"refused by the contract", with(broken), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto fact = identityFact(c.inspected);
    if (c.protection == nullptr) {
      ASSERT_FALSE(fact.ok()) << c.name;
      if (c.error != nullptr) {
        EXPECT_EQ(fact.error().Message(), c.error) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(fact.ok()) << c.name << ": " << fact.error().Message();
    EXPECT_EQ(fact->protection, c.protection) << c.name;
    EXPECT_EQ(fact->revision, 1) << c.name;
    EXPECT_TRUE(fact->available) << c.name;
    // identityFact does not set the instant, so the fact carries no time of its own.
    EXPECT_TRUE(fact->observed_at.IsZero()) << c.name;
  }
  // Compared as text, so reordering the keys in identityFact fails here even though the JSON would
  // mean the same.
  EXPECT_EQ(identityFact(with(robin))->native.text, kNative);
}

// ---- The status summary.

TEST(CoreSummary, WhatTheRecordSays) {
  core::Capsule s = Managed();
  s.applied_revision = 7;
  s.failed_revision = 3;
  // Neither instant is set in this record, so "removed_at" and "native_as_of" are missing from the
  // expected text. An empty native code gives both the null and the "verified".
  EXPECT_EQ(EncodeSummary(coreSummary(s, "")),
            R"({"account_id":")" + s.enrollment.account_id +
                R"(","applied_revision":7,"enrolled":true,"failed_revision":3,"failure_code":null,)"
                R"("native_code":null,"native_enforcement":"verified","protocol_version":"1.0","recovery_code":""})");

  struct Case {
    const char* name;
    std::function<void(core::Capsule&)> edit;
    // Passed to coreSummary as the native code; the recovery and failure codes are set on the
    // record by edit.
    std::string code;
    std::vector<std::pair<std::string, std::string>> members;  // name, compact value; "-" for absent
  };
  const Case cases[] = {
      {"a local recovery code leaves the enrollment in place but not enrolled",
       [](core::Capsule& c) { c.recovery_code = "agent_state_regression"; },
       "",
       {{"enrolled", "false"}, {"recovery_code", "\"agent_state_regression\""}}},
      {"another recovery code still counts as enrolled",
       [](core::Capsule& c) { c.recovery_code = "identity_mismatch"; }, "", {{"enrolled", "true"}}},
      {"unpaired", [](core::Capsule& c) { c.enrollment = core::UnpairedEnrollment(); }, "",
       {{"enrolled", "false"}, {"account_id", "\"\""}}},
      {"a native code", [](core::Capsule& c) { c.failure_code = "native_denial_failed"; }, "clock_uncertain",
       {{"native_code", "\"clock_uncertain\""},
        {"native_enforcement", "\"unverified\""},
        {"failure_code", "\"native_denial_failed\""}}},
      {"instants only when set, in UTC",
       [](core::Capsule& c) {
         // 10:00:00.5 at +01:00 is 09:00:00.5 in UTC, which checks both the conversion and that
         // the fraction is kept without padding.
         c.removed_at = At("2026-11-20T10:00:00.5+01:00");
         c.native_verified_at = At("2026-11-20T08:59:59.123456789Z");
       },
       "",
       {{"removed_at", "\"2026-11-20T09:00:00.5Z\""}, {"native_as_of", "\"2026-11-20T08:59:59.123456789Z\""}}},
      {"no instants", [](core::Capsule&) {}, "", {{"removed_at", "-"}, {"native_as_of", "-"}}},
  };
  for (const Case& c : cases) {
    // Each case edits a new record, so no change carries over to the next.
    core::Capsule state = Managed();
    c.edit(state);
    const statusSummary summary = coreSummary(state, c.code);
    for (const auto& [name, want] : c.members) {
      auto it = summary.find(name);
      if (want == "-") {
        EXPECT_EQ(it, summary.end()) << c.name << ": " << name;
      } else {
        // This has to stop the test, because the next line dereferences the iterator.
        ASSERT_NE(it, summary.end()) << c.name << ": " << name;
        EXPECT_EQ(sj::WriteValue(it->second), want) << c.name << ": " << name;
      }
    }
  }
}

// ---- The handler.

// Managed, with native enforcement verified a moment before the rig's clock starts.
core::Capsule Verified() {
  core::Capsule s = Managed();
  s.native_verified_at = At("2026-11-20T08:59:59Z");
  return s;
}

// A handler with its surroundings. The runtime, the stop and the handler all use signal, so a
// commit through it wakes a waiting stop. The member order matters: signal refers to repo, and
// stop refers to signal and clock, so each is declared after what it uses. The parts hold plain
// pointers into this object, which therefore has to stay in place.
struct Rig {
  explicit Rig(const core::Capsule& initial = Verified()) : repo(initial) {
    platform.SetIdentity(kLogin, Standard());
    runtime = std::move(core::NewRuntime(signal, platform, clock)).value();
    parts.repository = &signal;
    parts.platform = &platform;
    parts.stop = &stop;
    parts.runtime = runtime.get();
    // The two directories start out equal, which is what makes the doctor see an installed agent.
    // The doctor test changes one of them to get the opposite.
    parts.state_directory = "/Library/Application Support/Tavmin";
    parts.installed_directory = "/Library/Application Support/Tavmin";
    // A trusted clock, so that the engine's own code is empty.
    const base::Time now = clock.Now();
    // The time given here equals the fake clock's start, 09:00:00Z, so the two do not disagree.
    EXPECT_TRUE(runtime->Clock.Observe("2026-11-20T09:00:00.000Z", now, now, false).ok());
    runtime->Clock.AnchorProtection(now, "boot-1", clock.Monotonic());
    // Uses the boot id and the fake monotonic time of the anchor above, so both describe the same
    // boot.
    runtime->BootClock = [this] { return clock::BootReading{"boot-1", clock.Monotonic()}; };
  }

  // The handler is built again from parts on every call, so a test can change parts between two
  // questions.
  localcontrol::Response Ask(std::string_view operation, const localcontrol::Actor& actor = {"uid:501", false}) {
    localcontrol::Request request;
    request.operation = std::string(operation);
    return Handler(parts)(kCtx, actor, request);
  }
  // Only for answers that should carry no code; a test that expects one calls Ask itself. If the
  // data does not decode, an empty value is returned, so the failed result is not dereferenced.
  sj::Value AskStatus() {
    const localcontrol::Response r = Ask("status");
    EXPECT_EQ(r.status, "completed");
    EXPECT_EQ(r.code, "");
    auto value = sj::Decode(r.data.text);
    EXPECT_TRUE(value.ok());
    return value.ok() ? *value : sj::Value();
  }
  // A queued stop is a detection with the code "agent_stopped"; other codes, such as the fillers
  // in RecordingRules, do not count.
  size_t Stops() const {
    size_t n = 0;
    for (const wire::Detection& d : *repo.Snapshot().detections) n += d.code == "agent_stopped" ? 1 : 0;
    return n;
  }

  testing::FakeClock clock{At("2026-11-20T09:00:00Z"), seconds(1000)};
  testing::MemoryRepository repo;
  commitSignal signal{repo};
  testing::FakePlatform platform;
  std::unique_ptr<core::Runtime> runtime;
  // Atomic because the stop tests raise it on the asking thread while the test thread reads it.
  std::atomic<int> wakes = 0;
  serviceStop stop{signal, [this] { ++wakes; }, clock};
  handlerParts parts;
};

TEST(Handler, StatusMembers) {
  const sj::Value verified = sj::Value::MakeObject({{"enforcement", sj::Value::String("verified")}});
  const sj::Value pending = sj::Value::MakeObject({{"enforcement", sj::Value::String("pending")}});
  const sj::Value silent = sj::Value::MakeObject({{"website_filter", sj::Value::String("verified")}});
  struct Case {
    const char* name;
    const sj::Value* local;  // null: the platform has no local status
    bool updater;
    const char* native_code;  // compact
  };
  // Only an absent local status or the exact word "verified" leaves the native code null. A
  // different word and a missing "enforcement" member are treated alike.
  const Case cases[] = {
      {"no host status", nullptr, false, "null"},
      {"verified by the host", &verified, true, "null"},
      {"another word", &pending, false, "\"native_denial_unverified\""},
      {"no word on enforcement", &silent, true, "\"native_denial_unverified\""},
  };
  for (const Case& c : cases) {
    Rig rig;
    // Without the offer the platform has no local status at all, and the "native" member must then
    // be missing from the answer.
    if (c.local != nullptr) {
      rig.platform.Offer(testing::FakePlatform::Optional::kLocalStatus);
      rig.platform.SetLocalStatus(*c.local);
    }
    if (c.updater) {
      rig.parts.update_status = [] { return sj::Value::MakeObject({{"state", sj::Value::String("idle")}}); };
    }
    const sj::Value status = rig.AskStatus();
    ASSERT_TRUE(status.is_object()) << c.name;
    // coreSummary writes this member in every summary, if only as null, so the result of Find is
    // used directly.
    EXPECT_EQ(sj::WriteValue(*status.Find("native_code")), c.native_code) << c.name;
    EXPECT_EQ(status.Find("native") != nullptr, c.local != nullptr) << c.name;
    if (c.local != nullptr) {
      EXPECT_EQ(sj::WriteValue(*status.Find("native")), sj::WriteValue(*c.local)) << c.name;
    }
    EXPECT_EQ(status.Find("update") != nullptr, c.updater) << c.name;
    EXPECT_EQ(status.Find("protection_off_until"), nullptr) << c.name << ": no pause in force";
  }
}

TEST(Handler, StatusCarriesTheProtectionPauseInThePolicyZone) {
  core::Capsule paused = Verified();
  paused.desired_state.edit().protection_off_until = "2026-11-20T10:00:00Z";
  Rig rig(paused);
  rig.clock.Advance(seconds(1));
  (void)rig.runtime->Step(kCtx);
  // The step above has to carry the pause from the record into the runtime; if it did not, the
  // status would have no pause to show.
  ASSERT_FALSE(rig.runtime->ProtectionOffDeadline().IsZero());
  const sj::Value status = rig.AskStatus();
  ASSERT_NE(status.Find("protection_off_until"), nullptr);
  // Berlin is one hour ahead of UTC in November, so the stored 10:00Z is shown as 11:00+01:00.
  EXPECT_EQ(status.Find("protection_off_until")->text(), "2026-11-20T11:00:00+01:00");
}

TEST(Handler, PairingStatus) {
  struct Case {
    const char* recovery;
    const char* rejection;
    const char* code;
    const char* data;
  };
  // The two results follow different rules. The code repeats a recovery code only if
  // LocalRecoveryCode knows it, so "identity_mismatch" gives an empty one. The data is withheld
  // under any recovery code, so in the last row "identity_mismatch" hides the required update
  // while the code stays empty as well.
  const Case cases[] = {
      {"", "", "", ""},
      {"identity_mismatch", "", "", ""},
      {"enrollment_revoked", "", "enrollment_revoked", ""},
      {"native_release_unverified", "", "native_release_unverified", ""},
      {"", "client_update_required", "", R"({"update_required":true})"},
      {"controller_recovery_required", "client_update_required", "controller_recovery_required", ""},
      {"identity_mismatch", "client_update_required", "", ""},
  };
  for (const Case& c : cases) {
    core::Capsule s = Verified();
    s.recovery_code = c.recovery;
    s.sync_rejection = c.rejection;
    Rig rig(s);
    const localcontrol::Response r = rig.Ask("pairing_status");
    EXPECT_EQ(r.status, "completed") << c.recovery << "/" << c.rejection;
    EXPECT_EQ(r.code, c.code) << c.recovery << "/" << c.rejection;
    EXPECT_EQ(r.data.text, c.data) << c.recovery << "/" << c.rejection;
  }
}

TEST(Handler, AVolumeThatRefusesTheRecordIsShownAsStorageFailed) {
  Rig rig;
  // This doctor turns the evidence it receives into one word, which lets the test see what the
  // handler passed in. It sets no code.
  rig.parts.doctor = [&](const base::Context&, std::string_view, std::string_view, bool, const core::Capsule&,
                         const core::LocalEvidence& evidence) {
    localcontrol::Response r;
    r.status = "completed";
    r.data.text = evidence.storage_failed ? "failed" : evidence.reserve_missing ? "no reserve" : "fine";
    return r;
  };
  // The baseline: with no fault set, neither answer carries a code, so the codes further down come
  // from the fault.
  EXPECT_EQ(rig.Ask("status").code, "");
  EXPECT_EQ(rig.Ask("doctor").code, "");
  EXPECT_EQ(rig.Ask("doctor").data.text, "fine");

  rig.repo.SetStorageFault(base::Errno(ENOSPC, "write", "/state/.tavmin-1"));
  // An error converts to true, so this asserts that the commit reports no error although the
  // volume refuses the write. The fault is visible only in the answers that follow.
  ASSERT_FALSE(rig.signal.Commit(kCtx, [](core::Capsule& s) {
    s.request_sequence += 1;
    return base::Error();
  }));
  const localcontrol::Response status = rig.Ask("status");
  // A storage fault does not fail the request: the status stays "completed" and the code carries
  // the news.
  EXPECT_EQ(status.status, "completed");
  EXPECT_EQ(status.code, "storage_failed");
  auto summary = sj::Decode(status.data.text);
  ASSERT_TRUE(summary.ok());
  EXPECT_NE(summary->Find("protocol_version"), nullptr) << "the status itself still answers";
  const localcontrol::Response doctor = rig.Ask("doctor");
  // The doctor above leaves its code empty, so this one is added by the handler.
  EXPECT_EQ(doctor.code, "storage_failed");
  EXPECT_EQ(doctor.data.text, "failed");

  rig.repo.SetStorageFault(base::Error());
  // Maintain runs once the fault is lifted and before the codes are expected to be gone; no
  // further commit is made.
  ASSERT_FALSE(rig.repo.Maintain(kCtx));
  EXPECT_EQ(rig.Ask("status").code, "");
  EXPECT_EQ(rig.Ask("doctor").code, "");
}

TEST(Handler, DoctorAndUnservedOperations) {
  Rig rig;
  // "doctor" is in this list because no doctor function has been set yet; the same operation is
  // served once one is set below.
  for (const char* op : {"planned_stop", "doctor", "mac_setup", "nonsense"}) {
    const localcontrol::Response r = rig.Ask(op);
    EXPECT_EQ(r.status, "failed") << op;
    EXPECT_EQ(r.code, "unsupported_capability") << op;
  }

  std::vector<bool> installed;
  std::string code = "-";
  std::vector<std::string> directories;
  // Records its arguments instead of checking anything, so the assertions after the calls can
  // compare what the handler passed in each time.
  rig.parts.doctor = [&](const base::Context&, std::string_view directory, std::string_view native_code,
                         bool is_installed, const core::Capsule& snapshot, const core::LocalEvidence&) {
    directories.emplace_back(directory);
    EXPECT_EQ(snapshot.selected_login, kLogin);
    installed.push_back(is_installed);
    code = native_code;
    localcontrol::Response r;
    r.status = "completed";
    r.data.text = R"({"checks":[]})";
    return r;
  };
  rig.platform.Offer(testing::FakePlatform::Optional::kLocalStatus);  // a null status: not verified
  EXPECT_EQ(rig.Ask("doctor").data.text, R"({"checks":[]})");
  EXPECT_EQ(code, "native_denial_unverified");
  rig.parts.state_directory += "/";  // byte for byte, not the same folder
  (void)rig.Ask("doctor");
  // The first call saw equal paths; the second saw one with an extra slash, which does not count
  // as installed.
  EXPECT_EQ(installed, (std::vector<bool>{true, false}));
  // The doctor is given the state directory. The first entry can be compared with the installed
  // one only because the two were equal at that time.
  EXPECT_EQ(directories, (std::vector<std::string>{rig.parts.installed_directory, rig.parts.state_directory}));
}

// ---- Operator stops.

TEST(ServiceStop, AnUndeliveredStopAnswersAfterThreeSecondsAndStaysQueued) {
  Rig rig;
  // The question does not return until the stop is delivered or its deadline passes, so it needs a
  // thread of its own while this one moves the clock.
  auto answer = std::async(std::launch::async, [&] { return rig.Ask("operator_stop"); });
  // If the clock moved before the timer was set, the deadline would be counted from the later time
  // and 3000 ms would not reach it.
  rig.clock.AwaitTimers(1);  // the delivery deadline
  EXPECT_EQ(rig.wakes, 1);
  rig.clock.Advance(milliseconds(2999));
  // These 50 ms are real time, while the deadline runs on the fake clock. At 2999 ms the answer
  // must still be pending; one more makes the 3000.
  EXPECT_EQ(answer.wait_for(milliseconds(50)), std::future_status::timeout);
  rig.clock.Advance(milliseconds(1));
  const localcontrol::Response r = answer.get();
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.code, "");
  // Giving up the wait does not take the detection back: it is still in the record after the
  // answer.
  ASSERT_EQ(rig.Stops(), 1u);
  const wire::Detection d = rig.repo.Snapshot().detections->front();
  EXPECT_EQ(d.kind, "tamper_detected");
  // The time of the request, not of the answer three fake seconds later.
  EXPECT_EQ(d.observed_at, "2026-11-20T09:00:00Z");
  EXPECT_FALSE(d.erased);
}

TEST(ServiceStop, ADeliveredStopAnswersOnceTheControllerHasIt) {
  Rig rig;
  const base::nanoseconds started = rig.clock.Monotonic();
  auto answer = std::async(std::launch::async, [&] { return rig.Ask("operator_stop"); });
  rig.clock.AwaitTimers(1);
  rig.clock.Advance(seconds(1));
  // Other commits do not end the wait while the stop is still queued.
  ASSERT_TRUE(Edit(rig.signal, [](core::Capsule& s) { s.applied_revision += 1; }).ok());
  // The edit went through signal and so woke the waiting stop, which must find its detection still
  // queued and go on waiting.
  EXPECT_EQ(answer.wait_for(milliseconds(50)), std::future_status::timeout);
  // The sync acknowledges it.
  ASSERT_TRUE(Edit(rig.signal, [](core::Capsule& s) { s.detections.edit().clear(); }).ok());
  EXPECT_EQ(answer.get().status, "completed");
  // One fake second has passed, less than the three of the deadline, so it was the acknowledgement
  // that ended the wait.
  EXPECT_EQ(rig.clock.Monotonic() - started, seconds(1));
}

TEST(ServiceStop, RecordingRules) {
  Rig rig;
  const base::Time now = rig.clock.Now();
  // The same instant twice is one detection; another instant is another.
  ASSERT_TRUE(rig.stop.record(kCtx, now).ok());
  ASSERT_TRUE(rig.stop.record(kCtx, now).ok());
  EXPECT_EQ(rig.Stops(), 1u);
  // One millisecond is enough to make a new detection, so the instant is compared more finely than
  // in whole seconds.
  ASSERT_TRUE(rig.stop.record(kCtx, now.Add(milliseconds(1))).ok());
  EXPECT_EQ(rig.Stops(), 2u);

  // A full queue and an unwritable record both refuse the stop, and nothing waits or wakes.
  ASSERT_TRUE(Edit(rig.repo, [&](core::Capsule& s) {
                auto& list = s.detections.edit();
                list.clear();
                // Each filler gets a different instant from the current list size, and a code
                // other than "agent_stopped", so none can pass for the stop that is asked for
                // next.
                while (list.size() < core::kMaxDetections) {
                  list.push_back({.kind = "tamper_detected", .code = "clock_changed",
                                  .observed_at = now.Add(seconds(list.size())).UTC().Format()});
                }
              }).ok());
  // Asked on the test's own thread with the clock standing still, so a handler that waited here
  // would never return.
  EXPECT_EQ(rig.Ask("operator_stop").code, "state_unavailable");
  // With the queue empty again, the next refusal can come only from the failed write.
  ASSERT_TRUE(Edit(rig.repo, [](core::Capsule& s) { s.detections.edit().clear(); }).ok());
  rig.repo.FailNextWrite(base::Error(core::ErrUnsupportedNative()));
  const localcontrol::Response r = rig.Ask("operator_stop");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.code, "state_unavailable");
  // Still zero after the calls to record above as well: recording on its own does not wake, and
  // both refused requests stop before that step.
  EXPECT_EQ(rig.wakes, 0);
}

}  // namespace
}  // namespace tavmin::daemon
