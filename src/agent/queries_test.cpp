/*
 * Checks what a state directory yields when its files are read by path, and which accounting
 * evidence an open repository will write beside them. Most tests are tables: a row changes a good
 * record, a StateDir puts the result on disk, and the call under test gets only the directory's
 * path. Records are compared whole through BodyOf, so a member that should have stayed empty fails
 * a test just as a wrong one does. The evidence tests go through OpenCore instead, because
 * PreserveRevokedAccounting belongs to the repository and takes the record as an argument. The
 * last test covers the UUID parsing and formatting helpers by themselves.
 */
#include "agent/queries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/detail.h"
#include "agent/repository.h"
#include "agent/test_support.h"
#include "filesecurity/filesecurity.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace tavmin::agent {
namespace {

using namespace testsupport;
using strictjson::Value;
using tavmin::testing::FakeClock;
using tavmin::testing::ReadFileOrDie;
using tavmin::testing::TempDir;

// A record that is not paired: nothing selected, no enrollment.
core::Capsule Fresh() {
  // Origin and incarnation are both needed for a storable record: InitializeCore refuses an
  // invalid origin and replaces an empty incarnation with a new ID. Fixed values keep the record
  // the same in every run.
  core::Capsule c;
  c.origin = "https://controller.example.invalid";
  c.store_incarnation = kIncarnation;
  return c;
}

// Still holds the enrollment of Record(); only the recovery code marks it as revoked. Tests can
// therefore add one more mark, such as cleanup_prepared, and see which of the two decides.
core::Capsule Revoked() {
  core::Capsule c = Record();
  c.recovery_code = "enrollment_revoked";
  return c;
}

// Both queries are asked about the same directory, because their answers are independent: an
// enrolled record gives kRun whether or not the package's service is required.
TEST(ServiceQueries, WorkAndPackageServiceFollowTheRecord) {
  struct Case {
    const char* name;
    std::function<void(core::Capsule&)> edit;
    ServiceWork work;
    bool package_service;
  };
  const base::Time removed = base::Time::Unix(1'767'000'000);
  // Each edit starts from the enrolled Record(), so a row shows the effect of just the members it
  // sets. removed_at alone does not end an enrollment: with the enrollment still present the work
  // stays kRun.
  const std::vector<Case> cases = {
      {"not set up", [](core::Capsule& c) { c = Fresh(); }, ServiceWork::kNone, false},
      {"enrolled", [](core::Capsule&) {}, ServiceWork::kRun, false},
      {"enrolled, cleanup prepared", [](core::Capsule& c) { c.cleanup_prepared = true; }, ServiceWork::kRun, true},
      {"enrolled, uninstall reported", [](core::Capsule& c) { c.uninstall_reported = true; }, ServiceWork::kRun, true},
      {"enrolled, uninstall detected",
       [](core::Capsule& c) {
         // The deciding detection comes second, so a query that looked only at the first entry
         // would fail. Both texts count: the row after this one pairs "tamper_detected" with
         // "agent_stopped" and expects false.
         c.detections = std::vector<wire::Detection>{{"health", "agent_stopped", "", false},
                                                     {"tamper_detected", "agent_uninstalled", "", false}};
       },
       ServiceWork::kRun, true},
      {"enrolled, other detections",
       [](core::Capsule& c) { c.detections = std::vector<wire::Detection>{{"tamper_detected", "agent_stopped", "", false}}; },
       ServiceWork::kRun, false},
      {"enrolled and removed at", [=](core::Capsule& c) { c.removed_at = removed; }, ServiceWork::kRun, false},
      {"enrollment removed", [](core::Capsule& c) { c.enrollment_removed = true; }, ServiceWork::kFinishRemoval, true},
      {"enrollment removed and removed at",
       [=](core::Capsule& c) {
         // With both marks set, the unfinished removal wins over the removal time: kFinishRemoval,
         // not kRemoved.
         c.enrollment_removed = true;
         c.removed_at = removed;
       },
       ServiceWork::kFinishRemoval, true},
      {"removed",
       [=](core::Capsule& c) {
         // The assignment replaces the whole record, so removed_at has to be set after it. Without
         // an enrollment the same time now means kRemoved, where the enrolled record gave kRun.
         c = Fresh();
         c.removed_at = removed;
       },
       ServiceWork::kRemoved, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Capsule record = Record();
    c.edit(record);
    StateDir state(record);
    base::Result<ServiceWork> work = CoreServiceWork(state.path());
    // Stops the test on an error, since the value is dereferenced on the next line.
    ASSERT_TRUE(work.ok()) << work.error().Message();
    EXPECT_EQ(*work, c.work);
    base::Result<bool> required = CorePackageServiceRequired(state.path());
    ASSERT_TRUE(required.ok()) << required.error().Message();
    EXPECT_EQ(*required, c.package_service);
  }
}

// Separates two conditions that must not be confused: no directory means nothing is set up, while
// a directory whose record cannot be read is an error that calls for recovery.
TEST(ServiceQueries, MissingOrDamagedDirectory) {
  TempDir temp;
  const std::string missing = temp.Join("none");
  base::Result<core::Capsule> record = readCoreServiceState(missing);
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(BodyOf(*record), BodyOf(core::Capsule()));
  // The fallback is the opposite of the expected answer, so an error cannot pass for it: kRun
  // would come back where kNone is wanted. The next check does the same with true and false.
  EXPECT_EQ(CoreServiceWork(missing).value_or(ServiceWork::kRun), ServiceWork::kNone);
  EXPECT_EQ(CorePackageServiceRequired(missing).value_or(true), false);
  // Setup reads the record itself: a missing directory is an error there.
  EXPECT_FALSE(CoreSetupAllowed(missing).ok());

  StateDir state;
  // Valid JSON, but not a record: its one member is unknown and the required ones are absent.
  WritePrivate(state.File(kCapsuleFile), "{\"surprise\":1}");
  // The braced list holds copies of the errors, so they outlive the temporary results they are
  // taken from.
  for (const base::Error& err : {CoreServiceWork(state.path()).error(), CorePackageServiceRequired(state.path()).error(),
                                 CoreSetupAllowed(state.path()).error(), readCoreServiceState(state.path()).error()}) {
    EXPECT_TRUE(base::Is(err, ErrRecovery)) << err.Message();
  }
}

TEST(ServiceQueries, SetupAllowedOnlyForAFreshOrRevokedRecord) {
  struct Case {
    const char* name;
    core::Capsule record;
    bool allowed;
  };
  // Revocation alone would allow a new pairing; a cleanup that has begun takes that permission
  // away again.
  core::Capsule revoked_cleaning = Revoked();
  revoked_cleaning.cleanup_prepared = true;
  const std::vector<Case> cases = {
      {"fresh", Fresh(), true},
      {"enrolled", Record(), false},
      {"revoked", Revoked(), true},
      {"revoked while cleaning up", revoked_cleaning, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir state(c.record);
    base::Result<bool> allowed = CoreSetupAllowed(state.path());
    // A refusal is an ordinary false, not an error, so the call has to succeed in every row.
    ASSERT_TRUE(allowed.ok()) << allowed.error().Message();
    EXPECT_EQ(*allowed, c.allowed);
  }
}

// The tolerant reading works in two steps of strictness. Login, identity and incarnation stand or
// fall together: damage to one of them empties the whole selection. A bad enrollment costs only
// the enrollment ID, and damage elsewhere in the record costs nothing.
TEST(RecoverySelection, ReadsOnlyTheSelectionFromADamagedRecord) {
  // The identity is held as text, so the order of its keys is part of the expected value:
  // generated_uid, platform, record_name, uid.
  const std::string sorted_identity =
      R"({"generated_uid":"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3","platform":"macos","record_name":"robin","uid":501})";
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    bool selected;
    // Matters only when selected is true; the default lets rows with an intact enrollment leave it
    // out.
    bool enrollment = true;
  };
  // InitializeCore stores the incarnation in the identity file as well as in the record. The row
  // with another incarnation is well formed in itself and fails because the two files no longer
  // agree.
  const std::vector<Case> cases = {
      {"intact", [](Value&) {}, true},
      {"unreadable policy", [](Value& v) { Member(Member(v, "desired_state"), "daily_ms") = Value::Number("1"); }, true},
      {"lease results of the wrong shape", [](Value& v) { Member(v, "lease_results") = Value::String("x"); }, true},
      {"unknown member", [](Value& v) { Member(v, "from_the_future") = Value::MakeObject(); }, true},
      {"damaged strict member", [](Value& v) { Member(v, "session") = Value::Number("7"); }, true},
      {"enrollment in upper case",
       [](Value& v) {
         // The selection takes only the canonical form of the ID, although detail::ParseUUID also
         // reads upper case. The cast to unsigned char is needed because toupper is undefined for
         // negative char values.
         std::string id = kEnrollment;
         for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         Member(Member(v, "enrollment"), "enrollment_id") = Value::String(id);
       },
       true, false},
      {"enrollment without hyphens",
       [](Value& v) {
         // The same 32 digits without hyphens, another form that ParseUUID reads and the selection
         // drops.
         Member(Member(v, "enrollment"), "enrollment_id") = Value::String("01890a5dac96701080000000000000e1");
       },
       true, false},
      {"enrollment of another shape", [](Value& v) { Member(v, "enrollment") = Value::MakeArray(); }, true, false},
      {"enrollment with extra members",
       [](Value& v) { Member(Member(v, "enrollment"), "later") = Value::Bool(true); }, true},
      {"no enrollment", [](Value& v) { Member(v, "enrollment") = Value::Null(); }, true, false},
      {"empty login", [](Value& v) { Member(v, "selected_login") = Value::String(""); }, false},
      {"login not a text", [](Value& v) { Member(v, "selected_login") = Value::Number("5"); }, false},
      {"identity of no contract",
       [](Value& v) { Member(v, "selected_identity") = JSON(R"({"platform":"macos","uid":501})"); }, false},
      {"identity null", [](Value& v) { Member(v, "selected_identity") = Value::Null(); }, false},
      {"incarnation of another record",
       [](Value& v) { Member(v, "store_incarnation") = Value::String("01890a5d-ac96-7010-8000-000000000099"); },
       false},
      {"incarnation missing",
       [](Value& v) {
         // Takes the key out altogether, which is a different case from a member that is present
         // but null or empty.
         auto& members = v.object();
         std::erase_if(members, [](const auto& m) { return m.first == "store_incarnation"; });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir state;
    // Written as edited JSON text over the finished directory, since a Capsule could not hold most
    // of these damaged shapes.
    WritePrivate(state.File(kCapsuleFile), Edited(Record(), c.edit));
    core::Capsule selection = CoreRecoverySelection(state.path());
    core::Capsule want;
    // An unselected row leaves want as the empty record, so a partial selection, such as a login
    // without its identity, fails the comparison.
    if (c.selected) {
      want.store_incarnation = kIncarnation;
      want.selected_login = "robin";
      want.selected_identity.text = sorted_identity;
      if (c.enrollment) want.enrollment.enrollment_id = kEnrollment;
    }
    EXPECT_EQ(BodyOf(selection), BodyOf(want));
  }
}

TEST(RecoverySelection, DamageThatStillAnswersTheServiceQueries) {
  // A policy that no longer reads is dropped by the strict reading, so the service still runs.
  StateDir state;
  WritePrivate(state.File(kCapsuleFile),
               Edited(Record(), [](Value& v) { Member(v, "desired_state") = Value::MakeArray(); }));
  // The fallback kNone differs from the expected kRun, so a failed reading cannot pass.
  EXPECT_EQ(CoreServiceWork(state.path()).value_or(ServiceWork::kNone), ServiceWork::kRun);
  EXPECT_EQ(CoreRecoverySelection(state.path()).selected_login, "robin");

  // Results of the wrong shape are dropped by the strict reading, ignored by the selection.
  WritePrivate(state.File(kCapsuleFile),
               Edited(Record(), [](Value& v) { Member(v, "lease_results") = Value::MakeObject(); }));
  base::Result<core::Capsule> read = readCoreCapsule(state.path());
  ASSERT_TRUE(read.ok()) << read.error().Message();
  // The dropped results read as absent, not as an empty list and not as an error.
  EXPECT_FALSE(read->lease_results.has_value());
  EXPECT_EQ(CoreRecoverySelection(state.path()).enrollment.enrollment_id, kEnrollment);
}

// Damage to a member can be read around, but a problem with the files themselves cannot: the
// selection is then empty even where the record's text is still intact.
TEST(RecoverySelection, FileProblemsGiveNoSelection) {
  struct Case {
    const char* name;
    std::function<void(const StateDir&)> damage;
  };
  // Permissions count as much as contents: read access for others on the record (0644), or mere
  // search access on the directory (0711), is enough to refuse it.
  const std::vector<Case> cases = {
      {"not JSON", [](const StateDir& s) { WritePrivate(s.File(kCapsuleFile), "{\"selected_login\":"); }},
      {"not an object", [](const StateDir& s) { WritePrivate(s.File(kCapsuleFile), "[1,2]"); }},
      {"trailing data", [](const StateDir& s) { WritePrivate(s.File(kCapsuleFile), DiskOf(Record()) + "[]"); }},
      {"too large",
       [](const StateDir& s) {
         // Trailing newlines are harmless in JSON, so a good record padded to one byte over the
         // limit can be refused only for its size.
         std::string disk = DiskOf(Record());
         disk.resize(static_cast<size_t>(kMaxCapsuleBytes) + 1, '\n');
         WritePrivate(s.File(kCapsuleFile), disk);
       }},
      {"record open to others", [](const StateDir& s) { ::chmod(s.File(kCapsuleFile).c_str(), 0644); }},
      {"directory open to others", [](const StateDir& s) { ::chmod(s.path().c_str(), 0711); }},
      {"identity missing", [](const StateDir& s) { ::unlink(s.File(kIdentityFile).c_str()); }},
      {"identity with an extra key",
       [](const StateDir& s) {
         // The incarnation is the right one, which leaves the extra key as the only reason to
         // refuse the file.
         WritePrivate(s.File(kIdentityFile), std::string(R"({"store_incarnation":")") + kIncarnation + R"(","x":1})");
       }},
      {"no state directory", [](const StateDir& s) { std::filesystem::remove_all(s.path()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateDir state;
    c.damage(state);
    EXPECT_EQ(BodyOf(CoreRecoverySelection(state.path())), BodyOf(core::Capsule()));
  }
}

// ---- Evidence of a revoked enrollment.

TEST(PreserveRevokedAccounting, WritesTheAccountingWithoutTheCredential) {
  // The evidence must come from the record passed in, not from the repository's own state, which
  // is neither revoked here nor changed by the call.
  StateDir state;
  FakeClock clock;
  base::Result<std::unique_ptr<CoreRepository>> repo = OpenCore(state.path(), clock);
  ASSERT_TRUE(repo.ok()) << repo.error().Message();

  core::Capsule revoked = Revoked();
  revoked.enrollment.enrollment_id = "{01890A5D-AC96-7010-8000-0000000000E1}";  // any form that parses
  revoked.pending = core::Pending{};
  revoked.pending.edit().sequence = 12;
  revoked.usage_batches = std::vector<wire::UsageBatch>(2);
  revoked.lease_spent = core::Table<int64_t>{{"g", 5}};
  revoked.overflow = core::Span{base::Time::Unix(10), base::Time::Unix(20)};
  // These texts serve as markers: "KEY" and "CHAIN" are searched for in the written file below.
  revoked.previous_credential = core::Credential{"-----KEY-----", "-----CHAIN-----", base::Time::Unix(30)};
  const std::string before = BodyOf((*repo)->Snapshot());
  // The name carries the canonical ID although the record has it in braces and upper case. The
  // evidence itself keeps the form it was given, as want.enrollment below is a plain copy.
  const std::string path = state.File(std::string("revoked-accounting-") + kEnrollment + ".json");
  // A file already at that path must be replaced as a whole; the exact comparison below would show
  // a refusal to write or leftover text.
  WritePrivate(path, "older evidence");

  // An Error converts to true when it is set, so this demands success.
  ASSERT_FALSE((*repo)->PreserveRevokedAccounting(base::Context(), revoked));

  const std::string text = ReadFileOrDie(path);
  base::Result<core::Capsule> evidence = core::DecodeCapsule(text);
  ASSERT_TRUE(evidence.ok()) << evidence.error().Message();
  // Starting from an empty record makes this the full list of what may be kept. Neither the
  // recovery code nor the previous credential is copied, so their presence in the file would fail
  // the comparison.
  core::Capsule want;
  want.enrollment = revoked.enrollment;
  // The certificate chain sits inside the enrollment that was just copied and has to be taken out
  // separately.
  want.enrollment.certificate_chain_pem.clear();
  want.desired_state = revoked.desired_state;
  want.request_sequence = revoked.request_sequence;
  want.pending = revoked.pending;
  want.usage_batches = revoked.usage_batches;
  want.overflow = revoked.overflow;
  want.lease_spent = revoked.lease_spent;
  EXPECT_EQ(text, DiskOf(want));
  // Searches the raw text as well, so that the absence of credentials does not rest on want being
  // right.
  for (const char* secret : {"KEY", "CHAIN", "ENROLLED", "SERVER", "CLIENT"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  struct ::stat st {};
  // lstat does not follow a symbolic link, so the mode checked is that of the entry itself. The
  // mask drops the file type but keeps the set-ID and sticky bits, which must be clear too.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Beside the record, not through it.
  EXPECT_EQ(BodyOf((*repo)->Snapshot()), before);
  EXPECT_TRUE(readCoreCapsule(state.path()).ok());
}

// Each row spoils one condition of an otherwise acceptable revoked record, so the refusal can be
// traced to that condition.
TEST(PreserveRevokedAccounting, RefusesAnythingButARevokedEnrollment) {
  struct Case {
    const char* name;
    std::function<void(core::Capsule&)> edit;
  };
  // The enrollment ID becomes part of a file name, which is why it must parse as a UUID first;
  // "../../capsule" would otherwise bring path separators into the name.
  const std::vector<Case> cases = {
      {"enrollment not a UUID", [](core::Capsule& c) { c.enrollment.enrollment_id = "../../capsule"; }},
      {"enrollment empty", [](core::Capsule& c) { c.enrollment.enrollment_id.clear(); }},
      {"healthy", [](core::Capsule& c) { c.recovery_code.clear(); }},
      {"damaged local state", [](core::Capsule& c) { c.recovery_code = "agent_state_corrupt"; }},
      {"cleanup begun", [](core::Capsule& c) { c.cleanup_prepared = true; }},
      {"enrollment removed", [](core::Capsule& c) { c.enrollment_removed = true; }},
  };
  // One directory serves all rows, because a refusal must leave nothing behind. The count at the
  // end expects only the lock, record and identity files; no commit or Maintain runs here, so no
  // reserve file is made either.
  StateDir state;
  FakeClock clock;
  base::Result<std::unique_ptr<CoreRepository>> repo = OpenCore(state.path(), clock);
  ASSERT_TRUE(repo.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Capsule record = Revoked();
    c.edit(record);
    base::Error err = (*repo)->PreserveRevokedAccounting(base::Context(), record);
    EXPECT_TRUE(base::Is(err, ErrNotRevoked)) << err.Message();
  }
  // The record passed with the canceled context is a valid revoked one, so cancellation is the
  // only possible reason for the error.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_TRUE(base::Is((*repo)->PreserveRevokedAccounting(ctx, Revoked()), base::Canceled()));
  // Nothing but the three files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state.path()), std::filesystem::directory_iterator()),
            3);
}

// Evidence file names are built from the canonical form, so every accepted spelling of one ID has
// to format to the same text.
TEST(UUID, ParsesTheUsualFormsAndFormatsTheCanonicalOne) {
  const std::string canonical = "01890a5d-ac96-7010-8000-0000000000e1";
  for (const char* text : {"01890a5d-ac96-7010-8000-0000000000e1", "01890A5D-AC96-7010-8000-0000000000E1",
                           "{01890a5d-ac96-7010-8000-0000000000e1}", "urn:uuid:01890a5d-ac96-7010-8000-0000000000e1",
                           "URN:UUID:01890a5d-ac96-7010-8000-0000000000e1", "01890a5dac96701080000000000000e1"}) {
    auto uuid = detail::ParseUUID(text);
    ASSERT_TRUE(uuid.has_value()) << text;
    EXPECT_EQ(detail::FormatUUID(*uuid), canonical) << text;
  }
  // Near misses, each wrong in its own way: a digit short, a character too many, a wrong
  // separator, a digit that is not hexadecimal, the wrong brackets, a misspelt prefix. The last
  // has 36 characters, exactly the canonical length, so a check of the length alone would let it
  // through.
  for (const char* text : {"", "01890a5d-ac96-7010-8000-0000000000e", "01890a5d-ac96-7010-8000-0000000000e1x",
                           "01890a5dxac96-7010-8000-0000000000e1", "01890a5d-ac96-7010-8000-0000000000g1",
                           "(01890a5d-ac96-7010-8000-0000000000e1)", "urn:uuix:01890a5d-ac96-7010-8000-0000000000e1",
                           "../01890a5d-ac96-7010-8000-0000000e1"}) {
    EXPECT_FALSE(detail::ParseUUID(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace tavmin::agent
