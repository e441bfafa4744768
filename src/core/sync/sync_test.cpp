/*
 * Runs the sync cycle against a fake clock, platform and transport with a repository in memory.
 * SyncRig wires these into a real Runtime; a test shapes the starting Capsule, queues refusals or
 * edits the accepting answer, then calls SyncOnce, Produce or observeSyncClock. Results are read
 * from the committed snapshot, the recorded transport calls, the log lines and the wake hint. Time
 * moves when a test advances the clock, so limits can be tested to the millisecond.
 */
#include "core/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/holds.h"
#include "core/engine/native_plan.h"
#include "core/engine/status.h"
#include "core/sync/accept.h"
#include "core/sync/journal.h"
#include "core/sync/runtime.h"
#include "strictjson/record.h"
#include "testing/fake_clock.h"
#include "testing/fake_platform.h"
#include "testing/fake_transport.h"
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
constexpr char kLogin[] = "robin";
// Used for the capsule's selected identity and for the platform's fact about the login, so that
// the two agree.
constexpr char kNative[] = R"({"uid":501})";
// The fake clock starts here. Many literals below spell out this instant or one relative to it, so
// moving it means changing them too.
const base::Time kT0 = At("2026-11-20T09:00:00Z");

// Built on first use and then shared by all tests of the process, as is the credential below.
const testing::TestPki& Pki() {
  static const testing::TestPki pki;
  return pki;
}

const testing::TestCredential& Credential() {
  // From one day before kT0 to 89 days after it: one day into a 90-day life, far from the 60 days
  // at which the rotation test finds a credential due.
  static const testing::TestCredential credential = Pki().ReadyCredential(kT0.Add(-hours(24)), kT0.Add(hours(24 * 89)));
  return credential;
}

// An enrolled record with a credential valid for 89 more days, managing robin.
Capsule Enrolled() {
  Capsule s = testing::EnrolledCapsule("Europe/Berlin");
  // Seven daily budgets of 3'600'000 ms, one hour for each day.
  s.desired_state.edit().daily_ms = wire::DailyBudgets(7, int64_t{3'600'000});
  // The rig replaces NewTransport, so syncs do not dial this address. The keys and certificates
  // are real because the cached-client test builds a controller client from this record.
  s.origin = "https://127.0.0.1:1";
  s.server_ca_pem = Pki().server_ca_pem();
  s.client_ca_pem = Pki().client_ca_pem();
  s.key_pem = Credential().key_pem;
  s.certificate_chain_pem = Credential().chain_pem;
  s.enrollment.credential_expires_at = Credential().not_after.UTC().Format();
  s.selected_login = kLogin;
  s.selected_identity.text = kNative;
  return s;
}

// The repository the runtime sees: the memory repository, which refuses a growing usage queue as
// a full journal while full is set.
class UsageFull final : public Repository {
 public:
  explicit UsageFull(testing::MemoryRepository& inner) : inner_(inner) {}
  base::Error Commit(const base::Context& ctx, const Change& change) override {
    if (!full) return inner_.Commit(ctx, change);
    return inner_.Commit(ctx, [&](Capsule& s) -> base::Error {
      // Taken before the change runs, because the change edits s in place. Comparing the
      // serialised batches lets commits that leave the usage queue alone pass through while full
      // is set.
      const std::string batches = strictjson::Marshal(s.usage_batches);
      if (base::Error err = change(s)) return err;
      if (strictjson::Marshal(s.usage_batches) == batches) return {};
      ++refused;
      // Returned from inside the commit after the change has run, so the runtime meets the failure
      // where a full journal would raise it.
      return ErrJournalFull();
    });
  }
  Capsule Snapshot() const override { return inner_.Snapshot(); }
  std::atomic<bool> full = false;
  std::atomic<int> refused = 0;

 private:
  testing::MemoryRepository& inner_;
};

// Owns the fakes and the runtime for one test. The hooks installed by the constructor capture
// this, so a rig has to stay where it was built.
struct SyncRig {
  explicit SyncRig(const Capsule& initial = Enrolled()) : repo(initial) {
    rt = std::move(NewRuntime(usage, platform, clock)).value();
    rt->BootClock = [this] { return clock::BootReading{"boot-1", clock.Monotonic()}; };
    // Hands out the same fake transport each time and counts the calls, so a test can tell whether
    // a cycle opened a transport at all and whether rotation made a second one.
    rt->NewTransport = [this](const Capsule&) -> base::Result<std::shared_ptr<ControllerTransport>> {
      ++transports_made;
      return std::shared_ptr<ControllerTransport>(transport);
    };
    IdentityFact fact;
    fact.native.text = kNative;
    fact.protection = "standard";
    fact.available = true;
    platform.SetIdentity(kLogin, fact);
    platform.SetCapabilities(*testing::RequestSkeleton().capabilities);
    // By default the controller accepts whatever is journalled.
    transport->OnSyncWith([this](std::string_view) -> base::Result<std::string> {
      wire::SyncResponse r = testing::ResponseTo(repo.Snapshot(), server_time);
      // Runs before encoding, so a test can change any field of an otherwise matching answer.
      if (edit) edit(r);
      return testing::Encoded(r);
    });
  }

  base::Error Sync() { return rt->SyncOnce(kCtx); }
  // From here on the daemon's log lines are kept in lines.
  void KeepLog() {
    rt->Daemon.logger.emplace(logfmt::Handler(
                                  [lines = lines](std::string_view line) {
                                    lines->emplace_back(line);
                                    return base::Error();
                                  },
                                  logfmt::Level::kDebug),
                              clock);
  }
  // The kept lines with this event.
  std::vector<std::string> Logged(std::string_view event) const {
    std::vector<std::string> out;
    // Matches the whole quoted event field, so an event name that is a prefix of another does not
    // match it.
    const std::string needle = "\"event\":\"" + std::string(event) + "\"";
    for (const std::string& line : *lines) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Journals an ordinary envelope as an earlier cycle would have, without posting it.
  void JournalEnvelope() {
    wire::SyncRequest request = testing::RequestSkeleton();
    ASSERT_TRUE(prepare(kCtx, repo, request, false).ok());
  }
  size_t Posts() const { return transport->Calls("Sync").size(); }
  base::Error Change(const std::function<void(Capsule&)>& change) {
    return repo.Commit(kCtx, [&](Capsule& s) {
      change(s);
      return base::Error();
    });
  }
  // Whether the runtime's cached controller client survived since pool was taken from it.
  bool CacheKept(const std::shared_ptr<detail::Pool>& pool) {
    // get builds a new client if the old one was dropped. The caller still holds the old pool, so
    // its address cannot be reused and comparing the pointers is reliable.
    base::Result<HTTP> now = rt->transports().get(repo.Snapshot());
    return now.ok() && now->Client == pool;
  }

  testing::FakeClock clock{kT0, seconds(1000)};
  testing::MemoryRepository repo;
  UsageFull usage{repo};
  testing::FakePlatform platform;
  std::shared_ptr<testing::FakeTransport> transport = std::make_shared<testing::FakeTransport>();
  int transports_made = 0;
  // Declared after the clock, repositories, platform and transport it works with, so it is
  // destroyed before them.
  std::unique_ptr<Runtime> rt;
  // Nine fraction digits, so that a test can see the time being cut to milliseconds on its way to
  // the clock.
  std::string server_time = "2026-11-20T09:00:00.123456789Z";
  std::function<void(wire::SyncResponse&)> edit;
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
};

TEST(SyncOnce, AcceptsInstallsAndTrustsTheClock) {
  SyncRig rig;
  // The capsule starts at revision 1, so finding 2 afterwards proves that the answer was
  // installed.
  rig.edit = [](wire::SyncResponse& r) { r.desired_state->revision = 2; };
  const base::Error err = rig.Sync();
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(rig.Posts(), 1u);
  const Capsule s = rig.repo.Snapshot();
  EXPECT_EQ(s.desired_state->revision, 2);
  EXPECT_FALSE(s.pending) << "the envelope is closed";
  base::Result<clock::Bounds> bounds = rig.rt->Clock.Bounds(rig.clock.Now());
  ASSERT_TRUE(bounds.ok()) << "the server time of the answer is trusted";
  // The answer said .123456789; the clock was offered .123, and the bound begins exactly there.
  EXPECT_TRUE(bounds->Earliest.Equal(At("2026-11-20T09:00:00.123Z"))) << "offered with three fraction digits";
  base::Result<core::SessionFacts> facts = rig.rt->SessionFacts(kCtx);
  ASSERT_TRUE(facts.ok());
  EXPECT_TRUE(facts->connected);

  // The posted request carries the runtime's identity and what it measured.
  wire::SyncRequest sent;
  ASSERT_TRUE(wire::Decode("SyncRequest", rig.transport->Calls("Sync")[0].body, sent).ok());
  EXPECT_EQ(sent.status.clock.boot_id, rig.rt->boot());
  // The request was built before the first answer arrived, when the clock had no bounds yet.
  EXPECT_EQ(sent.status.clock.status, "uncertain");
  EXPECT_EQ(sent.status.account.account_id, s.enrollment.account_id);
  ASSERT_TRUE(sent.capabilities);
}

// Neither recovery code here retires the credential, so not even a control sync may go out.
// Counting transports as well as calls shows that the cycle stops before it opens one.
TEST(SyncOnce, RefusesWithoutTrafficWhenItMayNotSync) {
  struct Case {
    const char* name;
    std::function<void(Capsule&)> edit;
    base::Error want;
  } cases[] = {
      {"removed", [](Capsule& s) { s.enrollment_removed = true; }, ErrEnrollmentRemoved()},
      {"agent state regression", [](Capsule& s) { s.recovery_code = "agent_state_regression"; },
       ErrAgentRecoveryRequired()},
      {"identity mismatch", [](Capsule& s) { s.recovery_code = "identity_mismatch"; }, ErrAgentRecoveryRequired()},
  };
  for (const Case& c : cases) {
    Capsule s = Enrolled();
    c.edit(s);
    SyncRig rig(s);
    EXPECT_TRUE(base::Is(rig.Sync(), c.want)) << c.name;
    EXPECT_TRUE(rig.transport->Calls().empty()) << c.name;
    EXPECT_EQ(rig.transports_made, 0) << c.name;
  }
}

TEST(SyncOnce, WaitingForAReplacementPairingSendsOnlyControlSyncs) {
  SyncRig rig;
  // The envelope is journalled before the recovery code is set, which gives the state of an agent
  // that was told to re-pair while an ordinary sync was unanswered.
  rig.JournalEnvelope();
  const Capsule before = rig.repo.Snapshot();
  ASSERT_TRUE(before.pending && !before.pending->control_only);
  ASSERT_TRUE(rig.Change([](Capsule& s) { s.recovery_code = "controller_recovery_required"; }).ok());
  // A higher revision in the answer would show up in the capsule if the answer were applied.
  rig.edit = [](wire::SyncResponse& r) { r.desired_state->revision = 2; };
  std::vector<std::string> lines;
  rig.rt->Daemon.logger.emplace(logfmt::Handler(
                                    [&](std::string_view line) {
                                      lines.emplace_back(line);
                                      return base::Error();
                                    },
                                    logfmt::Level::kDebug),
                                rig.clock);

  EXPECT_TRUE(base::Is(rig.Sync(), ErrReplacementPairingStillRequired()));
  const Capsule after = rig.repo.Snapshot();
  ASSERT_TRUE(after.replaying);
  EXPECT_EQ(after.replaying->body, before.pending->body) << "the ordinary envelope moved to replaying";
  ASSERT_TRUE(after.pending);
  // The control envelope stays pending because its answer was turned down and nothing closed it.
  EXPECT_TRUE(after.pending->control_only);
  EXPECT_EQ(after.desired_state->revision, 1) << "nothing applied";
  wire::SyncRequest sent;
  ASSERT_TRUE(wire::Decode("SyncRequest", rig.transport->Calls("Sync")[0].body, sent).ok());
  EXPECT_EQ(sent.status.health, "recovery");
  // Produce returns early for a retired credential, before it asks the platform for capabilities.
  EXPECT_FALSE(sent.capabilities);
  // One line comes from syncOnce when the answer arrives, the other from noteSyncOutcome, which
  // treats the returned error like any failed cycle.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"event\":\"agent.waiting_sync_accepted\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"event\":\"agent.sync_failed\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[0].find("Controller accepted a sync while replacement pairing was required"), std::string::npos);
  EXPECT_FALSE(rig.rt->SessionFacts(kCtx)->connected);
}

TEST(SyncOnce, ReplayUnavailableStartsAFreshEnvelope) {
  SyncRig rig;
  rig.JournalEnvelope();
  const Capsule before = rig.repo.Snapshot();
  rig.transport->OnSync(NewHTTPFailure(409, "replay_unavailable", ""));
  // The cycle reports success although the controller refused, because moving the envelope aside
  // settled the refusal.
  EXPECT_TRUE(rig.Sync().ok());
  // The hint is the request for another cycle. That cycle journals the fresh envelope, which is
  // why pending is still empty below.
  EXPECT_TRUE(rig.rt->Hints.TryReceive());
  const Capsule after = rig.repo.Snapshot();
  EXPECT_FALSE(after.pending);
  ASSERT_TRUE(after.replaying);
  EXPECT_EQ(after.replaying->body, before.pending->body);
  // This refusal is handled before recordRejection is reached.
  EXPECT_EQ(after.sync_rejection, "");
}

TEST(SyncOnce, TransientRefusalsAreToleratedForFiveMinutes) {
  SyncRig rig;
  // Queues a single 503 without a problem code, so it has to be called before each sync that
  // should fail.
  auto refuse = [&] { rig.transport->OnSync(NewHTTPFailure(503, "", "")); };
  refuse();
  EXPECT_EQ(base::As<HTTPFailure>(rig.Sync())->Status, 503);
  EXPECT_EQ(rig.repo.Snapshot().sync_rejection, "");
  // The refusals fall at 0 s, 299.999 s and 300.000 s. The first sets the start, the second is one
  // millisecond short of the tolerance and the third meets it.
  rig.clock.Advance(milliseconds(299'999));
  refuse();
  (void)rig.Sync();
  EXPECT_EQ(rig.repo.Snapshot().sync_rejection, "") << "tolerated below 300 s";
  rig.clock.Advance(milliseconds(1));
  refuse();
  (void)rig.Sync();
  // With no problem code the stored text is made from the status.
  EXPECT_EQ(rig.repo.Snapshot().sync_rejection, "http_503");

  // An accepted sync clears both the rejection and the start of the refusals.
  ASSERT_TRUE(rig.Sync().ok());
  EXPECT_EQ(rig.repo.Snapshot().sync_rejection, "");
  EXPECT_TRUE(rig.rt->unavailableSince().IsZero());
}

// A failing cycle leaves a trace: each distinct failure once until a cycle succeeds again, and
// an altered journal as an error.
TEST(SyncOnce, EachDistinctFailureIsLoggedOnceUntilASuccess) {
  SyncRig rig;
  rig.KeepLog();
  // Three equal refusals, then a 429, then the first one again: five failures but two distinct
  // texts, hence two lines. A different failure in between does not make the earlier one new.
  for (int i = 0; i < 3; ++i) {
    rig.transport->OnSync(NewHTTPFailure(503, "", ""));
    EXPECT_FALSE(rig.Sync().ok());
  }
  rig.transport->OnSync(NewHTTPFailure(429, "rate_limited", ""));
  EXPECT_FALSE(rig.Sync().ok());
  rig.transport->OnSync(NewHTTPFailure(503, "", ""));
  EXPECT_FALSE(rig.Sync().ok());
  std::vector<std::string> failed = rig.Logged("agent.sync_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].find("\"level\":\"warn\""), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("Controller sync failed"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("\"error\":\""), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("\"status\":503"), std::string::npos) << failed[0];
  EXPECT_NE(failed[1].find("\"status\":429,\"code\":\"rate_limited\""), std::string::npos) << failed[1];

  // The success empties the remembered texts, so the same 503 is logged again as the third line.
  ASSERT_TRUE(rig.Sync().ok());
  rig.transport->OnSync(NewHTTPFailure(503, "", ""));
  EXPECT_FALSE(rig.Sync().ok());
  EXPECT_EQ(rig.Logged("agent.sync_failed").size(), 3u) << "a new failure after a success";

  // A stopped journal: the envelope's bytes no longer match their digest, on every cycle.
  rig.JournalEnvelope();
  // Overwrites the last byte of the journalled body and leaves the digest alone, so the two no
  // longer match.
  ASSERT_TRUE(rig.Change([](Capsule& s) { s.pending.edit().body.back() = ' '; }).ok());
  // Both cycles fail with the same text and give one line. It has its own event at error level, so
  // the count of agent.sync_failed stays at 3.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(base::Is(rig.Sync(), ErrJournalDigestMismatch()));
  std::vector<std::string> mismatch = rig.Logged("agent.journal_digest_mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_NE(mismatch[0].find("\"level\":\"error\""), std::string::npos) << mismatch[0];
  EXPECT_NE(mismatch[0].find("journal digest mismatch"), std::string::npos) << mismatch[0];
  EXPECT_EQ(rig.Logged("agent.sync_failed").size(), 3u);

  // A record awaiting recovery fails every cycle before any traffic; once is enough.
  ASSERT_TRUE(rig.Change([](Capsule& s) {
                   // Without the altered envelope, the recovery code is the one thing that stops
                   // the next cycles.
                   s.pending.reset();
                   s.recovery_code = "identity_mismatch";
                 }).ok());
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(base::Is(rig.Sync(), ErrAgentRecoveryRequired()));
  failed = rig.Logged("agent.sync_failed");
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_NE(failed[3].find("agent recovery required"), std::string::npos) << failed[3];
}

TEST(SyncOnce, RefusalCodes) {
  SyncRig rig;
  int updates = 0;
  rig.rt->UpdateRequired = [&] { ++updates; };
  rig.transport->OnSync(NewHTTPFailure(400, "client_update_required", ""));
  (void)rig.Sync();
  // A 400 is stored at the first refusal, without the five minutes that a transient one gets.
  EXPECT_EQ(rig.repo.Snapshot().sync_rejection, "client_update_required");
  EXPECT_EQ(updates, 1);
  // Counted when the envelope is already journalled and the code already stored, so the next cycle
  // has nothing left to write.
  const int writes = rig.repo.Writes();
  rig.transport->OnSync(NewHTTPFailure(400, "client_update_required", ""));
  (void)rig.Sync();
  EXPECT_EQ(rig.repo.Writes(), writes) << "a repeated code commits nothing";
  EXPECT_EQ(updates, 2) << "the hook runs at every such refusal";
  // The same code with a 503 is transient and starts the tolerance period, yet the hook has run by
  // then.
  rig.transport->OnSync(NewHTTPFailure(503, "client_update_required", ""));
  (void)rig.Sync();
  EXPECT_EQ(updates, 3) << "also when the refusal is tolerated";

  // Replacement-pairing refusals are left to the loops.
  rig.transport->OnSync(NewHTTPFailure(403, "enrollment_revoked", ""));
  EXPECT_EQ(base::As<HTTPFailure>(rig.Sync())->Code, "enrollment_revoked");
  // recordRejection returns early for this code, so the refusal reaches the caller but leaves the
  // record unchanged.
  EXPECT_EQ(rig.repo.Snapshot().recovery_code, "");
}

// Nothing and "identity_mismatch" give way to the regression, other recovery codes stay, and a
// removed enrollment gets no code at all.
TEST(RecordRejection, AgentStateRegressionOnlyOverNothingOrAMismatch) {
  struct Case {
    std::string code;
    bool removed;
    std::string want;
  } cases[] = {
      {"", false, "agent_state_regression"},
      {"identity_mismatch", false, "agent_state_regression"},
      {"enrollment_revoked", false, "enrollment_revoked"},
      {"native_release_unverified", false, "native_release_unverified"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    Capsule s = Enrolled();
    s.recovery_code = c.code;
    s.enrollment_removed = c.removed;
    // A non-zero time, so that clearing it can be seen. It must go exactly when the regression
    // code is stored.
    s.native_verified_at = kT0;
    SyncRig rig(s);
    const base::Error refusal = NewHTTPFailure(409, "agent_state_regression", "");
    // Called directly, since syncOnce would refuse several of these records before any answer
    // could arrive.
    EXPECT_TRUE(rig.rt->recordRejection(kCtx, refusal).ok()) << c.code;
    const Capsule after = rig.repo.Snapshot();
    EXPECT_EQ(after.recovery_code, c.want) << c.code;
    EXPECT_EQ(after.native_verified_at.IsZero(), c.want == "agent_state_regression") << c.code;
    EXPECT_EQ(after.sync_rejection, "") << c.code;
  }
}

TEST(SyncOnce, AnotherEpochIsAConflict) {
  SyncRig rig;
  // An epoch other than the enrolled one. The controller's answer is itself a success; syncOnce
  // turns the mismatch into a 409 failure.
  rig.edit = [](wire::SyncResponse& r) { r.controller_epoch = testing::TestID(77); };
  base::Error err = rig.Sync();
  const HTTPFailure* failure = base::As<HTTPFailure>(err);
  ASSERT_NE(failure, nullptr) << err.Message();
  EXPECT_EQ(failure->Status, 409);
  EXPECT_EQ(failure->Code, "controller_recovery_required");
  EXPECT_EQ(rig.repo.Snapshot().recovery_code, "controller_recovery_required");
  // The epoch check leaves connected_ false, and SyncOnce disconnects on the returned error as
  // well.
  EXPECT_FALSE(rig.rt->SessionFacts(kCtx)->connected);
}

TEST(SyncOnce, AnEnvelopePendingBeforeIsRepostedWithoutTheClock) {
  SyncRig rig;
  rig.JournalEnvelope();
  // Copied before the sync, because accepting the answer closes the envelope.
  const std::vector<uint8_t> journalled = rig.repo.Snapshot().pending->body;
  ASSERT_TRUE(rig.Sync().ok());
  ASSERT_EQ(rig.Posts(), 1u);
  // The journalled bytes go out unchanged, although Produce built a newer request in this cycle.
  EXPECT_EQ(rig.transport->Calls("Sync")[0].body, std::string(journalled.begin(), journalled.end()));
  EXPECT_TRUE(rig.rt->Hints.TryReceive()) << "the request of this cycle still has to go out";
  EXPECT_FALSE(rig.rt->Clock.Bounds(rig.clock.Now()).ok()) << "no clock observation from a repeated envelope";
}

TEST(SyncOnce, CredentialRotation) {
  // Due: a 90-day credential 60 days old.
  const testing::TestCredential due = Pki().DueCredential(kT0);
  Capsule s = Enrolled();
  s.key_pem = due.key_pem;
  s.certificate_chain_pem = due.chain_pem;
  s.enrollment.credential_expires_at = due.not_after.UTC().Format();
  {
    SyncRig rig(s);
    // A plain error, not an HTTPFailure, so retiring is true and nothing is posted.
    rig.transport->OnRotate(base::New("connection reset"));
    EXPECT_EQ(rig.Sync().Message(), "connection reset") << "a retiring failure ends the cycle";
    EXPECT_EQ(rig.Posts(), 0u);
  }
  {
    SyncRig rig(s);
    // An ordinary refusal is not retiring, so the sync goes out with the old credential.
    rig.transport->OnRotate(NewHTTPFailure(400, "rotation_refused", ""));
    EXPECT_TRUE(rig.Sync().ok());
    EXPECT_EQ(rig.Posts(), 1u);
    // An accepted sync clears sync_rejection, so finding the code here shows that it was written
    // afterwards.
    EXPECT_EQ(rig.repo.Snapshot().sync_rejection, "rotation_refused") << "recorded after the accepted sync";
  }
  {
    SyncRig rig(s);
    // Signs the key that the agent generated and echoes the identifiers of the request, as a
    // controller would for a matching response.
    rig.transport->OnRotateWith([&](const wire::RotateRequest& r) -> base::Result<wire::RotateResponse> {
      auto chain = Pki().IssueClient(r.csr_pem, kT0, kT0.Add(hours(24 * 90)));
      if (!chain.ok()) return chain.error();
      wire::RotateResponse out;
      out.group_id = r.group_id;
      out.device_id = r.device_id;
      out.enrollment_id = r.enrollment_id;
      out.controller_epoch = r.controller_epoch;
      out.request_id = r.request_id;
      out.certificate_chain_pem = *chain;
      out.credential_expires_at = kT0.Add(hours(24 * 90)).UTC().Format();
      out.previous_certificate_valid_until = due.not_after.UTC().Format();
      return out;
    });
    ASSERT_TRUE(rig.Sync().ok());
    // One transport was opened with the old credential to ask for the rotation, the second with
    // the new one to post the sync.
    EXPECT_EQ(rig.transports_made, 2) << "the new credential gets a fresh transport";
    EXPECT_NE(rig.repo.Snapshot().key_pem, due.key_pem);
    EXPECT_EQ(rig.Posts(), 1u);
  }
}

TEST(SyncOnce, TheOverflowFlushIgnoresAFullJournal) {
  Capsule s = Enrolled();
  // A span that ended half an hour before the sync, left over from a time when usage could not be
  // queued.
  s.overflow = Span{kT0.Add(-hours(1)), kT0.Add(-std::chrono::minutes(30))};
  SyncRig rig(s);
  const base::Time now = rig.clock.Now();
  // The flush runs only with trusted bounds, so the clock gets a sample before the cycle starts.
  ASSERT_TRUE(rig.rt->Clock.Observe("2026-11-20T09:00:00.000Z", now, now, false).ok());
  // The same instant as the sample above, so the answer agrees with the bounds the clock already
  // holds.
  rig.server_time = "2026-11-20T09:00:00Z";
  rig.usage.full = true;
  const base::Error err = rig.Sync();
  EXPECT_TRUE(err.ok()) << err.Message();
  // Exactly one refused commit: the flush was attempted, and no other commit of the cycle tried to
  // grow the usage queue.
  EXPECT_EQ(rig.usage.refused, 1) << "the flush was tried";
  EXPECT_EQ(rig.Posts(), 1u);
}

TEST(SyncOnce, TheCachedClientIsDroppedAfterATransportErrorOnly) {
  SyncRig rig;
  // Fills the cache and keeps a share of the client, to be compared after each failure.
  base::Result<HTTP> cached = rig.rt->transports().get(rig.repo.Snapshot());
  ASSERT_TRUE(cached.ok()) << cached.error().Message();
  rig.transport->OnSync(NewHTTPFailure(500, "", ""));
  (void)rig.Sync();
  EXPECT_TRUE(rig.CacheKept(cached->Client)) << "a refusal keeps the connections";
  // Not an HTTPFailure, so SyncOnce closes the pooled clients.
  rig.transport->OnSync(ErrAgentConnectionUnavailable);
  EXPECT_TRUE(base::Is(rig.Sync(), ErrAgentConnectionUnavailable));
  EXPECT_FALSE(rig.CacheKept(cached->Client)) << "a transport error drops them";
}

// ---- The request content.

TEST(Produce, ARetiredCredentialReportsOnlyRecovery) {
  Capsule s = Enrolled();
  s.recovery_code = "enrollment_revoked";
  SyncRig rig(s);
  base::Result<wire::SyncRequest> r = rig.rt->Produce(kCtx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status.health, "recovery");
  EXPECT_FALSE(r->capabilities);
  EXPECT_FALSE(r->inventory);
  // The expected code is computed with the zero time, as Produce does when it has no trusted time
  // to offer.
  EXPECT_EQ(r->status.enforcement.code, NativeVerificationCode(s, base::Time()));
  EXPECT_EQ(rig.platform.Calls("Capabilities") + rig.platform.Calls("Inventory"), 0);
}

TEST(Produce, Conditions) {
  SyncRig rig;
  rig.platform.Offer(testing::FakePlatform::Optional::kConditions);
  // Out of order, with a duplicate and a code that the priority table does not know; two
  // conditions remain.
  rig.platform.SetConditions({{"extra_admin", "cannot_protect", "extra_admin", "made_up"}, {}});
  EXPECT_EQ(rig.rt->Produce(kCtx)->status.active_conditions,
            (std::vector<wire::ConditionCode>{"cannot_protect", "extra_admin"}));
  ASSERT_TRUE(rig.Change([](Capsule& s) {
                   // Holds from two sources give one enforcement_not_applied. It comes last
                   // because it stands after extra_admin in the table.
                   s.holds.push_back({std::string(kHoldNotApplied), std::string(kNoticeSource), kT0});
                   s.holds.push_back({std::string(kHoldNotApplied), std::string(kLockSource), kT0});
                 }).ok());
  EXPECT_EQ(rig.rt->Produce(kCtx)->status.active_conditions,
            (std::vector<wire::ConditionCode>{"cannot_protect", "extra_admin", "enforcement_not_applied"}));
}

TEST(Produce, InventoryAndRecovery) {
  SyncRig rig;
  // The fake platform's default answer leaves the inventory out of the request without failing it.
  base::Result<wire::SyncRequest> unchanged = rig.rt->Produce(kCtx);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_FALSE(unchanged->inventory);
  rig.platform.SetInventoryError(base::New("inventory failed"));
  EXPECT_EQ(rig.rt->Produce(kCtx).error().Message(), "inventory failed");
  // The status hook has to be offered before OnUpdateStatus has any effect on the request.
  rig.platform.Offer(testing::FakePlatform::Optional::kNativeStatus);
  // The inventory error from above is still set. Produce looks at it after this hook has run, so
  // the recovery status gets through.
  rig.platform.OnUpdateStatus([](wire::AgentStatus& status) { status.health = "recovery"; });
  base::Result<wire::SyncRequest> recovering = rig.rt->Produce(kCtx);
  ASSERT_TRUE(recovering.ok()) << "a failing inventory does not stop a recovering status";
  EXPECT_EQ(recovering->status.health, "recovery");

  // An overflow span makes the observation unavailable.
  SyncRig overflowed;
  ASSERT_TRUE(overflowed.Change([](Capsule& s) { s.overflow = Span{kT0.Add(-hours(1)), kT0}; }).ok());
  EXPECT_EQ(overflowed.rt->Produce(kCtx)->status.recovery_code, wire::RecoveryCode("observation_unavailable"));
}

TEST(Produce, AssignmentReadyOnceEverythingIsSettled) {
  // Starts from a record in which everything is settled: quiesced, its one grant closed and no
  // usage batches. Each edit undoes one condition, so a missing assignment_ready can be traced to
  // it.
  auto ready = [](const std::function<void(Capsule&)>& edit) {
    Capsule s = Enrolled();
    wire::AssignmentTransition t;
    t.id = testing::TestID(60);
    t.effective_at = "2026-11-20T08:00:00Z";
    t.status = "activated";
    s.assignment_transition = t;
    s.assignment_quiesced = true;
    s.lease_grants = std::vector<wire::Credit>{{testing::TestID(61), "2026-11-20", 60'000, "2026-11-20T10:00:00Z"}};
    s.lease_closed = Table<bool>{{testing::TestID(61), true}};
    edit(s);
    SyncRig rig(s);
    return rig.rt->Produce(kCtx)->assignment_ready;
  };
  EXPECT_EQ(ready([](Capsule&) {}), testing::TestID(60));
  EXPECT_FALSE(ready([](Capsule& s) { s.assignment_quiesced = false; }));
  // The grant has no entry in the empty table, which counts as still open.
  EXPECT_FALSE(ready([](Capsule& s) { s.lease_closed = Table<bool>{}; }));
  EXPECT_FALSE(ready([](Capsule& s) {
    // One batch that still waits to be reported is enough to hold the assignment back.
    s.usage_batches = std::vector<wire::UsageBatch>{testing::UsageBatchOf("2026-11-20T08:00:00Z", {"2026-11-20"})};
  }));
}

TEST(StatusHealth, Table) {
  // A status that is healthy for the default record. Each row changes it or the record, so the
  // result shows the effect of that change.
  auto verified = [] {
    wire::AgentStatus st;
    st.clock.status = "trusted";
    st.enforcement.status = "verified";
    st.applications.enforcement = "active";
    st.websites.enforcement = "active";
    return st;
  };
  struct Case {
    const char* name;
    std::function<void(Capsule&, wire::AgentStatus&)> edit;
    const char* want;
  } cases[] = {
      {"all verified", [](Capsule&, wire::AgentStatus&) {}, "healthy"},
      {"a recovery code", [](Capsule& s, wire::AgentStatus&) { s.recovery_code = "identity_mismatch"; }, "recovery"},
      {"the platform's recovery", [](Capsule&, wire::AgentStatus& st) { st.health = "recovery"; }, "recovery"},
      {"no desired state", [](Capsule& s, wire::AgentStatus&) { s.desired_state = std::nullopt; }, "degraded"},
      {"a pause", [](Capsule&, wire::AgentStatus& st) { st.protection_off_until = "2026-11-20T10:00:00Z"; },
       "degraded"},
      {"uncertain clock", [](Capsule&, wire::AgentStatus& st) { st.clock.status = "uncertain"; }, "degraded"},
      {"unverified", [](Capsule&, wire::AgentStatus& st) { st.enforcement.status = "unverified"; }, "degraded"},
      {"observation unavailable",
       [](Capsule&, wire::AgentStatus& st) { st.recovery_code = wire::RecoveryCode("observation_unavailable"); },
       "degraded"},
      {"application rules without their enforcement",
       [](Capsule& s, wire::AgentStatus& st) {
         // A "blocked" rule makes application enforcement necessary. The always-allowed row below
         // has the same missing enforcement and stays healthy.
         s.desired_state.edit().application_rules.member.push_back({testing::TestID(70), testing::TestID(71), {},
                                                                     "blocked", "com.example.game", "macos"});
         st.applications.enforcement = "unavailable";
       },
       "degraded"},
      {"always-allowed rules need no enforcement",
       [](Capsule& s, wire::AgentStatus& st) {
         s.desired_state.edit().application_rules.account.push_back({testing::TestID(70), testing::TestID(71), {},
                                                                      "always_allowed", "com.example.app", "macos"});
         st.applications.enforcement = "unavailable";
       },
       "healthy"},
      {"website blocks with a filter code",
       [](Capsule& s, wire::AgentStatus& st) {
         s.desired_state.edit().website_blocks = {"example.com"};
         // Website enforcement is still "active" here; the code alone degrades the result.
         st.websites.code = wire::NativeCode("system_approval_required");
       },
       "degraded"},
      {"no website rules, no filter needed",
       [](Capsule&, wire::AgentStatus& st) { st.websites.enforcement = "unavailable"; }, "healthy"},
  };
  for (const Case& c : cases) {
    Capsule s = Enrolled();
    wire::AgentStatus st = verified();
    c.edit(s, st);
    EXPECT_EQ(statusHealth(s, st, kT0), c.want) << c.name;
  }
}

// ---- The clock.

TEST(ObserveSyncClock, ServerTimeTextAndDrift) {
  EXPECT_EQ(serverTimeText("2026-11-20T09:00:00.123456789Z"), "2026-11-20T09:00:00.123Z");
  // The offset moves the time back to 09:00, and .9999 is cut to .999. Rounding would have carried
  // into the next second.
  EXPECT_EQ(serverTimeText("2026-11-20T10:00:00.9999+01:00"), "2026-11-20T09:00:00.999Z");
  EXPECT_EQ(serverTimeText("2026-11-20T09:00:00Z"), "2026-11-20T09:00:00.000Z");
  EXPECT_EQ(serverTimeText("yesterday"), "");

  // The two sides of the limit: 300 s equals the allowance and passes, 301 s exceeds it.
  for (const auto& [drift, detected] : {std::pair{seconds(300), false}, std::pair{seconds(301), true}}) {
    Capsule s = Enrolled();
    // Without this flag observeSyncClock returns before it measures the drift.
    s.session.untrusted_decision = true;
    SyncRig rig(s);
    const base::Time received = rig.clock.Now();
    const std::string server = instant(received.Add(drift));
    // Sent and received are the same instant, so the round trip adds nothing and the drift is
    // exactly the chosen value.
    ASSERT_TRUE(rig.rt->observeSyncClock(kCtx, server, received, received, "boot-1", seconds(5)).ok());
    const Capsule after = rig.repo.Snapshot();
    EXPECT_FALSE(after.session.untrusted_decision);
    ASSERT_EQ(after.detections ? after.detections->size() : 0u, detected ? 1u : 0u) << drift.count();
    if (detected) {
      EXPECT_EQ(after.detections->front().kind, "tamper_detected");
      EXPECT_EQ(after.detections->front().code, "clock_changed");
      EXPECT_EQ(after.detections->front().observed_at, server) << "the server's text as received";
    }
    // The wake goes with the detection; clearing the flag alone does not ask for another cycle.
    EXPECT_EQ(rig.rt->Hints.TryReceive(), detected);
  }

  // A failed commit leaves the clock untrusted.
  Capsule s = Enrolled();
  s.session.untrusted_decision = true;
  SyncRig rig(s);
  // Hits the commit that clears the flag. By then Observe has accepted the sample, so missing
  // bounds at the end show that the clock was invalidated.
  rig.repo.FailNextWrite(base::New("disk gone"));
  const base::Time received = rig.clock.Now();
  EXPECT_FALSE(rig.rt->observeSyncClock(kCtx, instant(received), received, received, "boot-1", seconds(5)).ok());
  EXPECT_FALSE(rig.rt->Clock.Bounds(received).ok());
}

// A controller clock an hour fast for one answer: every correct answer after it is refused until
// true time passes what the clock already handed out. The first refusal is logged with the sample
// and the bounds, the episode's end once, and the runtime's evidence shows it meanwhile.
TEST(ObserveSyncClock, ARefusedEpisodeIsLoggedAtItsStartAndEnd) {
  SyncRig rig;
  rig.KeepLog();
  // The clock has no earlier interval to compare with, so it accepts even this answer.
  rig.server_time = instant(rig.clock.Now().Add(hours(1)));
  ASSERT_TRUE(rig.Sync().ok());
  EXPECT_FALSE(rig.rt->Evidence().clock_refused);

  for (int i = 0; i < 3; ++i) {
    // True time moves to 09:01:30, 09:03:00 and 09:04:30, while the clock already stands past
    // 10:00.
    rig.clock.Advance(seconds(90));
    rig.server_time = instant(rig.clock.Now());
    EXPECT_FALSE(rig.Sync().ok());
    EXPECT_TRUE(rig.rt->Evidence().clock_refused);
    EXPECT_TRUE(EvidenceOf(rig.rt->Evidence()).clock_refused);
  }
  std::vector<std::string> refused = rig.Logged("agent.clock_sample_refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("\"level\":\"warn\""), std::string::npos) << refused[0];
  // After the loop it is 09:04:30; 180 s less is 09:01:30, the time of the first refused sample.
  EXPECT_NE(refused[0].find("\"server_time\":\"" + instant(rig.clock.Now().Add(-seconds(180))) + "\""),
            std::string::npos)
      << refused[0];
  // The wrong sample of 10:00:00 plus the 90 s that passed before the first refusal gives bounds
  // around 10:01:30.
  EXPECT_NE(refused[0].find("\"earliest\":\"2026-11-20T10:01:29"), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find("\"latest\":\"2026-11-20T10:01:30"), std::string::npos) << refused[0];
  EXPECT_TRUE(rig.Logged("agent.clock_sample_accepted").empty());

  // True time is now 10:04:30, past the 10:01:30 that the clock had handed out, so the sample can
  // be accepted again.
  rig.clock.Advance(hours(1));
  rig.server_time = instant(rig.clock.Now());
  ASSERT_TRUE(rig.Sync().ok());
  EXPECT_FALSE(rig.rt->Evidence().clock_refused);
  EXPECT_EQ(rig.Logged("agent.clock_sample_accepted").size(), 1u);
  // A second accepted sample is no edge and adds no line.
  rig.clock.Advance(seconds(60));
  rig.server_time = instant(rig.clock.Now());
  ASSERT_TRUE(rig.Sync().ok());
  EXPECT_EQ(rig.Logged("agent.clock_sample_accepted").size(), 1u);
  EXPECT_EQ(rig.Logged("agent.clock_sample_refused").size(), 1u);
}

TEST(ReconcileReplay, Errors) {
  Capsule s = Enrolled();
  EXPECT_TRUE(base::Is(reconcileReplay(s), ErrNoAmbiguousSync()));
  s.pending = Pending{};
  // Sequence 4 against 5 is a mismatch. The call leaves pending in place, which is why the same
  // envelope can be corrected and used below.
  s.pending.edit().sequence = 4;
  s.request_sequence = 5;
  EXPECT_TRUE(base::Is(reconcileReplay(s), ErrPendingSequenceMismatch()));
  s.pending.edit().sequence = 5;
  s.pending.edit().control_only = true;
  ASSERT_TRUE(reconcileReplay(s).ok());
  EXPECT_FALSE(s.pending);
  EXPECT_FALSE(s.replaying) << "a control envelope is dropped";
}

}  // namespace
}  // namespace tavmin::core
