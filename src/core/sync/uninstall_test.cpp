/*
 * Follows an uninstallation from the prepared record to the last message the controller gets.
 * PrepareUninstall and ClearUninstallPreparation are checked on a bare Capsule. The SyncUninstall
 * tests put a prepared record into a MemoryRepository, run the report against a served controller,
 * and compare the requests received with the snapshot left behind. SyncUninstallErased takes a
 * record instead of a repository and reports only after uninstall_reported is set, so its tests
 * set that flag by hand. Deadlines and report times come from a fake clock, so the bound on a slow
 * controller is reached by advancing it.
 */
#include "core/sync/uninstall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/detections.h"
#include "core/engine/holds.h"
#include "core/engine/status.h"
#include "core/sync/journal.h"
#include "strictjson/record.h"
#include "testing/controller/served.h"
#include "testing/fake_clock.h"
#include "testing/memory_repository.h"
#include "testing/pki/test_pki.h"
#include "testing/sync_fixtures.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::At;

const base::Context kCtx = base::Context::Background();
// The instant of preparation lies one minute before the fake clock in Reporting starts. An
// observed_at of 09:30 therefore comes from PrepareUninstall and one of 09:31 from the moment of
// sending.
const base::Time kAt = At("2026-11-20T09:30:00Z");

wire::Detection DetectionAt(std::string code, std::string observed_at) {
  wire::Detection d;
  d.kind = "tamper_detected";
  d.code = std::move(code);
  d.observed_at = std::move(observed_at);
  return d;
}

// An enrolled record managing robin.
Capsule Managed() {
  Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  s.selected_login = "robin";
  s.selected_identity.text = R"({"uid":501})";
  return s;
}

// An absent list and an empty one both give an empty vector, so expectations need not tell them
// apart.
std::vector<std::string> Codes(const Capsule& s) {
  std::vector<std::string> codes;
  if (s.detections) {
    for (const wire::Detection& d : *s.detections) codes.push_back(d.code);
  }
  return codes;
}

// kMaxDetections distinct detections, oldest first.
std::vector<wire::Detection> FullJournal() {
  // The entries share kind and code and differ only in observed_at, one second apart: full[0] is
  // 00:00:00Z and full[1] is 00:00:01Z. That is enough to see which one was dropped.
  std::vector<wire::Detection> full;
  for (int64_t i = 0; i < int64_t{kMaxDetections}; ++i) {
    full.push_back(DetectionAt("clock_changed", instant(At("2026-11-01T00:00:00Z").Add(seconds(i)))));
  }
  return full;
}

// Polls until done() holds; false after the deadline.
template <class F>
bool Eventually(F done, milliseconds timeout = milliseconds(30'000)) {
  // The deadline uses real time because the served controller and the background thread do not
  // wait for the fake clock. The condition is tested before the deadline, so it is evaluated at
  // least once even with a zero timeout.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// ---- Preparing.

TEST(PrepareUninstall, MarksTheRecordAndRecordsTheDetectionOnce) {
  struct Case {
    const char* name;
    // Changes the managed record before the preparation, so each case shows only its own
    // difference from the plain one.
    std::function<void(Capsule&)> before;
    bool removing;
    std::vector<std::string> codes;  // the stored detections' codes afterwards
    std::string recovery_code;
  } cases[] = {
      {"removing", [](Capsule&) {}, true, {"agent_uninstalled"}, "uninstall_prepared"},
      {"a release without removal records nothing", [](Capsule&) {}, false, {}, "uninstall_prepared"},
      {"another code is kept", [](Capsule& s) { s.recovery_code = "identity_mismatch"; }, true,
       {"agent_uninstalled"}, "identity_mismatch"},
      {"an uninstall detection of another kind counts",
       [](Capsule& s) {
         // Same code, different kind: the search for an earlier uninstall detection goes by code,
         // so this one is kept and no second is added.
         wire::Detection d = DetectionAt("agent_uninstalled", "2026-11-20T08:00:00Z");
         d.kind = "enforcement_failed";
         s.detections = std::vector<wire::Detection>{d};
       },
       true, {"agent_uninstalled"}, "uninstall_prepared"},
      {"reported already and still prepared: nothing new",
       [](Capsule& s) {
         // Both flags are needed to suppress a new detection. The next case sets
         // uninstall_reported alone, which is left from an earlier cleanup and must not silence
         // this one.
         s.cleanup_prepared = true;
         s.uninstall_reported = true;
       },
       true, {}, "uninstall_prepared"},
      {"reported under an earlier cleanup: reported again",
       [](Capsule& s) { s.uninstall_reported = true; }, true, {"agent_uninstalled"}, "uninstall_prepared"},
      {"not enrolled: cleanup without a report",
       [](Capsule& s) { s.enrollment.enrollment_id.clear(); }, true, {}, "uninstall_prepared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capsule s = Managed();
    // Set to a real instant so that the zero check below proves the preparation cleared it.
    s.native_verified_at = At("2026-11-20T09:00:00Z");
    c.before(s);
    // Must be computed before the call, which may reset uninstall_reported. It is true only in the
    // case with both flags set; a report from an earlier cleanup gives true && false, so the flag
    // is expected to be false afterwards.
    const bool reported_before = s.uninstall_reported && s.cleanup_prepared;
    // A base::Error tests as true when it holds an error, so ASSERT_FALSE means the call
    // succeeded.
    ASSERT_FALSE(s.PrepareUninstall(kAt, c.removing));
    EXPECT_EQ(Codes(s), c.codes);
    EXPECT_EQ(s.recovery_code, c.recovery_code);
    EXPECT_TRUE(s.cleanup_prepared);
    EXPECT_TRUE(s.native_verified_at.IsZero());
    EXPECT_EQ(s.uninstall_reported, reported_before) << "a new cleanup must be reported again";
    // Only a detection made by this preparation carries kAt. The kind check leaves out the case
    // that came with its own enforcement_failed detection from 08:00.
    if (!c.codes.empty() && c.codes.back() == "agent_uninstalled" && s.detections->back().kind == "tamper_detected") {
      EXPECT_EQ(s.detections->back().observed_at, "2026-11-20T09:30:00Z");
      EXPECT_FALSE(s.detections->back().erased);
    }
  }

  // A second preparation adds nothing.
  Capsule s = Managed();
  ASSERT_FALSE(s.PrepareUninstall(kAt, true));
  // The later instant would show up as a second agent_uninstalled entry if the call did not look
  // for an existing one.
  ASSERT_FALSE(s.PrepareUninstall(kAt.Add(seconds(5)), true));
  EXPECT_EQ(Codes(s), std::vector<std::string>{"agent_uninstalled"});

  // Nothing to clean up: the record stays as it is.
  Capsule fresh;
  // The whole serialised record is compared, so not even cleanup_prepared may change. This differs
  // from the case without an enrollment id above, where the other managed state still needs
  // cleanup.
  const std::string before = strictjson::Marshal(fresh);
  ASSERT_FALSE(fresh.PrepareUninstall(kAt, true));
  EXPECT_EQ(strictjson::Marshal(fresh), before);
}

TEST(PrepareUninstall, AFullJournalDropsTheOldestToMakeRoom) {
  Capsule s = Managed();
  const std::vector<wire::Detection> full = FullJournal();
  s.detections = full;
  ASSERT_FALSE(s.PrepareUninstall(kAt, true));
  ASSERT_EQ(s.detections->size(), kMaxDetections);
  // With the journal at its limit, adding one entry costs exactly one: the front moves from
  // full[0] to full[1], the size stays at kMaxDetections and the new entry is last.
  EXPECT_EQ(s.detections->front().observed_at, full[1].observed_at) << "only the oldest went";
  EXPECT_EQ(s.detections->back().code, "agent_uninstalled");
}

TEST(PrepareUninstall, EndsThePermissionToPairAgain) {
  Capsule s = Managed();
  EXPECT_FALSE(s.PairingAllowed()) << "enrolled without a code";
  s.recovery_code = "enrollment_revoked";
  EXPECT_TRUE(s.PairingAllowed()) << "a replacement the controller asked for";
  ASSERT_FALSE(s.PrepareUninstall(kAt, true));
  EXPECT_FALSE(s.PairingAllowed()) << "not once cleanup has begun";
  EXPECT_TRUE(Capsule().PairingAllowed());
}

TEST(ClearUninstallPreparation, UndoesThePreparationAndAsksForFreshVerification) {
  Capsule s = Managed();
  ASSERT_FALSE(s.PrepareUninstall(kAt, true));
  // This and the enforcement code are filled in after the preparation, so that the checks below
  // show the clearing itself removes them.
  s.native_verified_at = At("2026-11-20T09:31:00Z");
  s.enforcement_code = wire::NativeCode("native_denial_unverified");
  s.ClearUninstallPreparation();
  EXPECT_FALSE(s.cleanup_prepared);
  EXPECT_EQ(s.recovery_code, "");
  EXPECT_TRUE(s.native_verified_at.IsZero());
  EXPECT_FALSE(s.enforcement_code.has_value());
  // The detection stays: the controller may still hear that an uninstallation began.
  EXPECT_EQ(Codes(s), std::vector<std::string>{"agent_uninstalled"});
  // Compared with a record that was never prepared: clearing must give back the earlier answer,
  // not grant pairing.
  EXPECT_TRUE(s.PairingAllowed() == Managed().PairingAllowed());

  // Another recovery code is not the preparation's to clear.
  Capsule other = Managed();
  other.recovery_code = "identity_mismatch";
  // The preparation leaves identity_mismatch in place, so the clearing must recognise that the
  // code is not its own and undo only cleanup_prepared.
  ASSERT_FALSE(other.PrepareUninstall(kAt, false));
  other.ClearUninstallPreparation();
  EXPECT_EQ(other.recovery_code, "identity_mismatch");
  EXPECT_FALSE(other.cleanup_prepared);
}

// ---- Reporting.

// The served controller, a record paired with it and prepared for uninstallation, and the fake
// clock the report's bound runs on.
struct Reporting {
  Reporting() {
    // The credential is valid around the real system time, from an hour ago to 89 days ahead,
    // while the record and the report run on fixed instants in 2026.
    const base::Time now = base::SystemClock().Now();
    credential = served.pki.ReadyCredential(now.Add(-hours(1)), now.Add(hours(24 * 89)));
    record = Managed();
    served.Pair(record, credential);
  }
  // Prepares the copy held by the repository and leaves the fixture's record alone. Tests that
  // need a prepared record from the start call PrepareUninstall on it before building the
  // repository.
  void Prepare(testing::MemoryRepository& repo) {
    ASSERT_FALSE(repo.Commit(kCtx, [](Capsule& c) { return c.PrepareUninstall(kAt, true); }));
  }
  std::vector<testing::RecordedRequest> Posts() const { return served.controller.RequestsTo("/agent/sync"); }
  // Matches the client_fingerprint of a recorded request when that request was made with this
  // credential's certificate.
  std::string fingerprint() const {
    return testing::Fingerprint(testing::ParseCertPem(credential.chain_pem).get());
  }

  testing::ServedController served;
  testing::TestCredential credential;
  Capsule record;
  testing::FakeClock clock{At("2026-11-20T09:31:00Z"), seconds(1000)};
};

TEST(SyncUninstall, WhatSendsNothing) {
  struct Case {
    const char* name;
    std::function<void(Capsule&)> change;  // applied after the preparation
  } cases[] = {
      {"not prepared", [](Capsule& s) { s.cleanup_prepared = false; }},
      {"no uninstall detection", [](Capsule& s) { s.detections = std::nullopt; }},
      {"removed", [](Capsule& s) { s.enrollment_removed = true; }},
      {"revoked", [](Capsule& s) { s.recovery_code = "enrollment_revoked"; }},
      {"controller recovery", [](Capsule& s) { s.recovery_code = "controller_recovery_required"; }},
      {"no credential", [](Capsule& s) { s.key_pem.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reporting r;
    ASSERT_FALSE(r.served.started) << r.served.started.Message();
    // The record is first made fully ready to report, then the case takes away one condition, so
    // the silence can be traced to that condition alone.
    ASSERT_FALSE(r.record.PrepareUninstall(kAt, true));
    c.change(r.record);
    testing::MemoryRepository repo(r.record);
    SyncUninstall(kCtx, repo, r.clock);
    // No connection at all, not merely no request: the conditions are checked before dialling. The
    // comparison below also shows that no envelope was journalled.
    EXPECT_EQ(r.served.controller.tcp_connections(), 0u);
    EXPECT_EQ(strictjson::Marshal(repo.Snapshot()), strictjson::Marshal(r.record));
  }
}

TEST(SyncUninstall, AnEnvelopeInFlightIsSettledBeforeTheDetectionGoesOut) {
  Reporting r;
  ASSERT_FALSE(r.served.started) << r.served.started.Message();
  testing::MemoryRepository repo(r.record);
  // An ordinary envelope journalled by the sync loop before the release began.
  ASSERT_TRUE(prepare(kCtx, repo, testing::RequestSkeleton(), false).ok());
  // Taken before the preparation to keep the exact bytes and the sequence number of the envelope
  // in flight for comparison later.
  const Capsule journalled = repo.Snapshot();
  r.Prepare(repo);

  SyncUninstall(kCtx, repo, r.clock);

  const auto posts = r.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, std::string(journalled.pending->body.begin(), journalled.pending->body.end()))
      << "the envelope in flight goes out as it was journalled";
  for (const auto& post : posts) EXPECT_EQ(post.client_fingerprint, r.fingerprint());
  const auto sent = r.served.model.SyncRequests();
  ASSERT_EQ(sent.size(), 2u);
  // This envelope was built before the preparation, so it cannot carry the detection. Rewriting it
  // would change a body already journalled, hence the second request.
  EXPECT_TRUE(sent[0].status.detections.empty());
  const wire::SyncRequest& report = sent[1];
  ASSERT_EQ(report.status.detections.size(), 1u);
  EXPECT_EQ(report.status.detections[0].code, "agent_uninstalled");
  EXPECT_EQ(report.status.detections[0].observed_at, "2026-11-20T09:30:00Z");
  EXPECT_EQ(report.status.health, "recovery");
  ASSERT_TRUE(report.status.enforcement.code);
  EXPECT_EQ(*report.status.enforcement.code, "native_denial_unverified");
  // The report has no running engine's clock to quote, so it sends zero continuous time under a
  // boot identifier in UUID form: 36 characters, with the version digit at index 14, after 8
  // digits, a dash, 4 digits and a dash.
  EXPECT_EQ(report.status.clock.continuous_ms, 0);
  EXPECT_EQ(report.status.clock.boot_id.size(), 36u);
  EXPECT_EQ(report.status.clock.boot_id[14], '4') << "a version 4 boot identifier";
  EXPECT_EQ(report.sent_at, "2026-11-20T09:31:00Z");
  // The journalled envelope has already used its number, so the report takes the next one; with 7
  // in the snapshot it would be 8.
  EXPECT_EQ(report.request_sequence, journalled.request_sequence + 1);

  const Capsule after = repo.Snapshot();
  EXPECT_TRUE(after.uninstall_reported);
  // Acknowledgement has three effects that belong together: the flag is set, the detection leaves
  // the journal and the pending envelope is cleared. The recovery code stays, since cleanup is
  // still under way.
  EXPECT_FALSE(uninstallDetected(after)) << "the acknowledged detection left the journal";
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.recovery_code, "uninstall_prepared");
}

TEST(SyncUninstall, WithNothingInFlightOneEnvelopeCarriesTheDetection) {
  Reporting r;
  ASSERT_FALSE(r.served.started) << r.served.started.Message();
  testing::MemoryRepository repo(r.record);
  r.Prepare(repo);
  SyncUninstall(kCtx, repo, r.clock);
  ASSERT_EQ(r.Posts().size(), 1u);
  EXPECT_TRUE(repo.Snapshot().uninstall_reported);

  // Reported: the next call has nothing to send.
  SyncUninstall(kCtx, repo, r.clock);
  EXPECT_EQ(r.Posts().size(), 1u);
}

TEST(SyncUninstall, TheControllerRemovingTheEnrollmentIsStored) {
  Reporting r;
  ASSERT_FALSE(r.served.started) << r.served.started.Message();
  // Gives the record a hold, so that the empty list below shows that removal of the enrollment
  // drops holds.
  r.record.holds.push_back(Hold{"enforcement_not_applied", "core.lock", At("2026-11-20T08:00:00Z")});
  testing::MemoryRepository repo(r.record);
  r.Prepare(repo);
  r.served.model.RefuseSyncs(403, "enrollment_removed");
  SyncUninstall(kCtx, repo, r.clock);
  const Capsule after = repo.Snapshot();
  EXPECT_TRUE(after.enrollment_removed);
  EXPECT_EQ(after.recovery_code, "enrollment_removed");
  EXPECT_TRUE(after.holds.empty());
  // A refusal is not an acknowledgement, even when it ends the enrollment.
  EXPECT_FALSE(after.uninstall_reported);

  // Any other refusal leaves the record as it was.
  Reporting other;
  testing::MemoryRepository kept(other.record);
  other.Prepare(kept);
  // Same status 403 with another code: the code decides whether the enrollment is gone, not the
  // status.
  other.served.model.RefuseSyncs(403, "scope_forbidden");
  SyncUninstall(kCtx, kept, other.clock);
  const Capsule refused = kept.Snapshot();
  EXPECT_FALSE(refused.enrollment_removed);
  EXPECT_EQ(refused.recovery_code, "uninstall_prepared");
  EXPECT_TRUE(uninstallDetected(refused));
  // One request only: a refused report is not retried within the call.
  EXPECT_EQ(other.Posts().size(), 1u);
}

// Runs SyncUninstall on its own thread.
struct Background {
  // The context is captured by value, but the repository and the clock by reference, so both must
  // outlive this object.
  Background(const base::Context& ctx, Repository& repo, base::Clock& clock)
      : thread([&, ctx] {
          SyncUninstall(ctx, repo, clock);
          done = true;
        }) {}
  // Waits for the report to finish. The tests put the object in an inner block so that the thread
  // has ended before they read the repository.
  ~Background() {
    if (thread.joinable()) thread.join();
  }
  // Declared before the thread because members are initialised in this order, and the thread may
  // write the flag as soon as it starts.
  std::atomic<bool> done = false;
  std::thread thread;
};

TEST(SyncUninstall, ASlowControllerIsLeftAtTheBound) {
  Reporting r;
  ASSERT_FALSE(r.served.started) << r.served.started.Message();
  testing::MemoryRepository repo(r.record);
  r.Prepare(repo);
  r.served.controller.Script("POST", "/agent/sync", testing::Action::StallUntilStopped());

  // The caller would wait 30 s; the report keeps its own 3 s.
  auto [caller, cancel] = base::WithTimeout(kCtx, seconds(30), r.clock);
  {
    Background report(caller, repo, r.clock);
    // The clock may move only once the request has arrived. Advanced earlier, the time could pass
    // before the report has set its bound, and the bound would then end later than the test
    // expects.
    ASSERT_TRUE(Eventually([&] { return r.Posts().size() == 1; }));
    r.clock.Advance(seconds(2));
    EXPECT_FALSE(report.done) << "not before the bound";
    // 2 s and 1 s make the 3 s bound exactly, well short of the caller's 30 s.
    r.clock.Advance(seconds(1));
    EXPECT_TRUE(Eventually([&] { return report.done.load(); }));
  }
  // The caller's context is still open, so it was the report's own bound that ended the call.
  EXPECT_FALSE(caller.Done());
  const Capsule after = repo.Snapshot();
  EXPECT_TRUE(uninstallDetected(after));
  EXPECT_FALSE(after.uninstall_reported);
  EXPECT_TRUE(after.pending) << "the envelope stays journalled for the next attempt";

  // Unreported and in flight: no erased report follows.
  const size_t connections = r.served.controller.tcp_connections();
  // The stalled attempt has already connected, so the check is against the earlier count rather
  // than zero.
  SyncUninstallErased(kCtx, after, r.clock);
  EXPECT_EQ(r.served.controller.tcp_connections(), connections);
  EXPECT_EQ(r.Posts().size(), 1u);
}

TEST(SyncUninstall, ACancelledCallerEndsIt) {
  Reporting r;
  ASSERT_FALSE(r.served.started) << r.served.started.Message();
  testing::MemoryRepository repo(r.record);
  r.Prepare(repo);
  r.served.controller.Script("POST", "/agent/sync", testing::Action::StallUntilStopped());
  auto [caller, cancel] = base::WithCancel(kCtx);
  {
    Background report(caller, repo, r.clock);
    ASSERT_TRUE(Eventually([&] { return r.Posts().size() == 1; }));
    // The fake clock has not moved, so the 3 s bound cannot be what ends the call.
    cancel();
    EXPECT_TRUE(Eventually([&] { return report.done.load(); }));
  }
  EXPECT_TRUE(uninstallDetected(repo.Snapshot()));

  // Already cancelled: not even a connection.
  Reporting idle;
  testing::MemoryRepository untouched(idle.record);
  idle.Prepare(untouched);
  // Reuses the context cancelled above with a fresh record that is ready to report, so only the
  // cancellation can hold it back.
  SyncUninstall(caller, untouched, idle.clock);
  EXPECT_EQ(idle.served.controller.tcp_connections(), 0u);
  EXPECT_FALSE(untouched.Snapshot().pending);
}

// ---- After the erasure.

TEST(SyncUninstallErased, WhatSendsNothing) {
  struct Case {
    const char* name;
    std::function<void(Capsule&)> change;
  } cases[] = {
      {"not reported", [](Capsule& s) { s.uninstall_reported = false; }},
      {"an envelope in flight", [](Capsule& s) { s.pending.emplace(); }},
      {"a replay open", [](Capsule& s) { s.replaying.emplace(); }},
      {"removed", [](Capsule& s) { s.enrollment_removed = true; }},
      {"not enrolled", [](Capsule& s) { s.enrollment.enrollment_id.clear(); }},
      {"revoked", [](Capsule& s) { s.recovery_code = "enrollment_revoked"; }},
      {"controller recovery", [](Capsule& s) { s.recovery_code = "controller_recovery_required"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reporting r;
    ASSERT_FALSE(r.served.started) << r.served.started.Message();
    ASSERT_FALSE(r.record.PrepareUninstall(kAt, true));
    // Completes the state in which the erased report would go out; each case then breaks one
    // condition.
    r.record.uninstall_reported = true;
    c.change(r.record);
    SyncUninstallErased(kCtx, r.record, r.clock);
    EXPECT_EQ(r.served.controller.tcp_connections(), 0u);
  }
}

TEST(SyncUninstallErased, SendsOneErasedDetection) {
  Reporting r;
  ASSERT_FALSE(r.served.started) << r.served.started.Message();
  ASSERT_FALSE(r.record.PrepareUninstall(kAt, true));
  r.record.uninstall_reported = true;
  // Detections that were still waiting do not go out with the erasure.
  r.record.detections.edit().push_back(DetectionAt("clock_changed", "2026-11-20T09:10:00Z"));
  // The record now holds two detections, agent_uninstalled from the preparation and clock_changed.
  // The report must contain neither, but one newly made.
  const std::string before = strictjson::Marshal(r.record);

  SyncUninstallErased(kCtx, r.record, r.clock);

  const auto posts = r.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].client_fingerprint, r.fingerprint());
  const auto sent = r.served.model.SyncRequests();
  ASSERT_EQ(sent.size(), 1u);
  const wire::SyncRequest& report = sent[0];
  ASSERT_EQ(report.status.detections.size(), 1u);
  const wire::Detection& erased = report.status.detections[0];
  EXPECT_EQ(erased.kind, "tamper_detected");
  EXPECT_EQ(erased.code, "agent_uninstalled");
  EXPECT_TRUE(erased.erased);
  // Taken from the clock at sending, 09:31, not from the stored detection of 09:30.
  EXPECT_EQ(erased.observed_at, "2026-11-20T09:31:00Z") << "the instant of the report";
  EXPECT_EQ(report.status.health, "recovery");
  ASSERT_TRUE(report.status.enforcement.code);
  EXPECT_EQ(*report.status.enforcement.code, "native_denial_unverified");
  // The next number is used in the message although the caller's record keeps the old one, so a
  // second call with the same record would repeat it.
  EXPECT_EQ(report.request_sequence, r.record.request_sequence + 1);
  EXPECT_TRUE(report.usage_batches.empty());
  EXPECT_EQ(strictjson::Marshal(r.record), before) << "the caller's record is not changed";
}

TEST(ErasedCapsule, CommitsOnlyWhatSucceeds) {
  erasedCapsule repo(Managed());
  const std::string before = strictjson::Marshal(repo.Snapshot());
  // The callback changes the record and then fails. The change must be dropped, so callbacks may
  // edit freely before they know whether they will succeed.
  base::Error err = repo.Commit(kCtx, [](Capsule& s) {
    s.recovery_code = "half done";
    return base::New("refused");
  });
  EXPECT_EQ(err.Message(), "refused");
  EXPECT_EQ(strictjson::Marshal(repo.Snapshot()), before);

  auto [ended, cancel] = base::WithCancel(kCtx);
  cancel();
  bool ran = false;
  // With an ended context the commit returns the cancellation without running the callback, so a
  // callback's side effects cannot happen either.
  err = repo.Commit(ended, [&](Capsule&) {
    ran = true;
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, base::Canceled()));
  EXPECT_FALSE(ran);

  // An empty error is what makes the change stick, and the next snapshot shows it.
  ASSERT_FALSE(repo.Commit(kCtx, [](Capsule& s) {
    s.recovery_code = "uninstall_prepared";
    return base::Error();
  }));
  EXPECT_EQ(repo.Snapshot().recovery_code, "uninstall_prepared");
}

}  // namespace
}  // namespace tavmin::core
