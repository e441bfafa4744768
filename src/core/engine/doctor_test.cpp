/*
 * Runs Doctor on small probe tables and EvidenceOf on hand-made facts, then compares the answers
 * with expected values written out in the tests. Check builds a wire answer and Answer wraps it as
 * a probe, so a table row goes from registered id through Doctor to a position in the ordered
 * list. The evidence tests hold the wall clock at kNow and move the recorded instants around it,
 * which makes the age windows exact to the millisecond. No state is shared between tests apart
 * from constants.
 */
#include "core/engine/doctor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "strictjson/record.h"

namespace tavmin::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 2026-01-05T09:00:00Z. Ages are worked out from this fixed instant, so the results do not depend
// on when the test runs.
const base::Time kNow = base::Time::Unix(1767603600);

wire::DoctorCheck Check(std::string id, std::string status, std::optional<std::string> code = {},
                        std::optional<std::string> command = {}) {
  return wire::DoctorCheck{.id = std::move(id), .status = std::move(status), .code = std::move(code),
                           .recovery_command = std::move(command)};
}

// The probe keeps its own copy of the answer, so it stays valid after the argument is gone. It
// ignores the context and gives the same answer on every call.
DoctorProbe Answer(wire::DoctorCheck check) {
  return [check](const base::Context&) { return check; };
}

TEST(Doctor, EmptyTableGivesSixteenUnknownChecksInOrder) {
  const std::vector<wire::DoctorCheck> checks = Doctor(base::Context(), {});
  // Written out instead of read from DoctorIDs: reordering or renaming an entry of that array
  // fails here, while a comparison with the array itself would still pass.
  const std::vector<std::string> want = {
      "package_signature", "package_layout",    "service_privilege", "capsule_permissions",
      "key_access",        "identity",          "account_protection", "native_ownership",
      "native_settlement", "observer_coverage", "clock",              "certificate_validity",
      "sync_age",          "sse_age",           "journal_pressure",   "enforcement_verified"};
  ASSERT_EQ(checks.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(checks[i].id, want[i]);
    EXPECT_EQ(checks[i].status, "unknown");
    EXPECT_FALSE(checks[i].code);
    EXPECT_FALSE(checks[i].recovery_command);
  }
}

TEST(Doctor, ProbeAnswersAreNormalised) {
  struct Case {
    const char* name;
    std::string id;  // registered under
    wire::DoctorCheck answer;
    wire::DoctorCheck want;
  };
  // The two pass rows fix the order of work in Doctor: code and command are dropped before the
  // contract is checked. The other way round, "no_such_code" on a pass would give "unknown". For
  // other statuses a single refused field costs the whole answer, leaving just the id and
  // "unknown".
  const Case cases[] = {
      {"a failing check passes through", "clock", Check("clock", "fail", "clock_uncertain", "tavmin doctor"),
       Check("clock", "fail", "clock_uncertain", "tavmin doctor")},
      {"the registered id wins", "clock", Check("sync_age", "warn", "sync_stale"), Check("clock", "warn", "sync_stale")},
      {"an empty id is overwritten too", "sse_age", Check("", "warn", "sse_stale"), Check("sse_age", "warn", "sse_stale")},
      {"a pass loses code and command", "key_access",
       Check("key_access", "pass", "key_unavailable", "tavmin setup"), Check("key_access", "pass")},
      {"a pass with a code outside the contract still passes", "key_access",
       Check("key_access", "pass", "no_such_code", "rm -rf /"), Check("key_access", "pass")},
      {"a code outside the contract", "identity", Check("identity", "fail", "identity_gone"),
       Check("identity", "unknown")},
      {"a command outside the contract", "identity", Check("identity", "fail", "identity_mismatch", "sh -c reboot"),
       Check("identity", "unknown")},
      {"a status outside the contract", "identity", Check("identity", "broken"), Check("identity", "unknown")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<wire::DoctorCheck> checks = Doctor(base::Context(), {{c.id, Answer(c.answer)}});
    ASSERT_EQ(checks.size(), DoctorIDs.size());
    // The search has no end check, so the id of a new row must be in DoctorIDs. "clock", for
    // example, stops at index 10.
    size_t at = 0;
    while (DoctorIDs[at] != c.id) ++at;
    // Comparing the encoded text covers the optional code and command too, including whether they
    // are null.
    EXPECT_EQ(strictjson::Marshal(checks[at]), strictjson::Marshal(c.want));
    // One registered probe must not affect the other fifteen checks, which have no probe here.
    for (size_t i = 0; i < checks.size(); ++i) {
      if (i != at) {
        EXPECT_EQ(checks[i].status, "unknown") << DoctorIDs[i];
      }
    }
  }
}

TEST(Doctor, ProbesRunOnceInOrderAndUnknownIdsAreIgnored) {
  std::vector<std::string> ran;
  DoctorProbes probes;
  // Registration order, the map's sorted order (clock, not_a_check, package_signature, sse_age)
  // and the order of DoctorIDs all differ, so the expected run order can come only from walking
  // DoctorIDs. The views captured below point at string literals, which outlive the probes.
  for (std::string_view id : {"sse_age", "package_signature", "clock", "not_a_check"}) {
    probes[std::string(id)] = [&ran, id](const base::Context&) {
      ran.emplace_back(id);
      return Check(std::string(id), "pass");
    };
  }
  probes["sync_age"] = nullptr;  // an empty probe counts as missing
  const std::vector<wire::DoctorCheck> checks = Doctor(base::Context(), probes);
  EXPECT_EQ(ran, (std::vector<std::string>{"package_signature", "clock", "sse_age"}));
  // Positions 0, 10, 12 and 13 are package_signature, clock, sync_age and sse_age.
  EXPECT_EQ(checks[0].status, "pass");
  EXPECT_EQ(checks[10].status, "pass");
  EXPECT_EQ(checks[12].status, "unknown");
  EXPECT_EQ(checks[13].status, "pass");
}

TEST(Doctor, ResultEncodesAsChecksList) {
  // The command is left unset, and the expected text shows that an unset optional is written as
  // null and not left out.
  DoctorResult result{.checks = {Check("clock", "fail", "clock_uncertain")}};
  EXPECT_EQ(strictjson::Marshal(result),
            R"({"checks":[{"id":"clock","status":"fail","code":"clock_uncertain","recovery_command":null}]})");
}

TEST(LocalEvidence, AgeWindows) {
  const nanoseconds ms(milliseconds(1));
  struct Case {
    const char* name;
    base::Time identity_at;
    base::Time native_at;
    base::Time observation_at;
    bool known;
    base::Time event_at;
    LocalEvidence want;
  };
  // The rows pin both ends of the windows. An age of exactly 5 s or 45 s still counts, and one
  // millisecond more does not: -seconds(5) - ms is 5.001 s before kNow. An instant 1 ms after kNow
  // is not recent either, yet observer_checked and event_seen stay true, because they ask whether
  // something was ever recorded, not when.
  const Case cases[] = {
      {"never", {}, {}, {}, false, {}, LocalEvidence{}},
      {"just now", kNow, kNow, kNow, true, kNow,
       LocalEvidence{.trusted_now = {}, .identity_checked = true, .identity_code = "protected_account",
                     .native_code = "permission_required", .observer_checked = true, .observer_covered = true,
                     .event_seen = true, .event_recent = true}},
      {"exactly at the windows", kNow.Add(-seconds(5)), kNow.Add(-seconds(5)), kNow.Add(-seconds(5)), true,
       kNow.Add(-seconds(45)),
       LocalEvidence{.trusted_now = {}, .identity_checked = true, .identity_code = "protected_account",
                     .native_code = "permission_required", .observer_checked = true, .observer_covered = true,
                     .event_seen = true, .event_recent = true}},
      {"a millisecond past the windows", kNow.Add(-seconds(5) - ms), kNow.Add(-seconds(5) - ms),
       kNow.Add(-seconds(5) - ms), true, kNow.Add(-seconds(45) - ms),
       LocalEvidence{.trusted_now = {}, .identity_checked = false, .identity_code = "", .native_code = "",
                     .observer_checked = true, .observer_covered = false, .event_seen = true, .event_recent = false}},
      {"recorded after now (clock set back)", kNow.Add(ms), kNow.Add(ms), kNow.Add(ms), true, kNow.Add(ms),
       LocalEvidence{.trusted_now = {}, .identity_checked = false, .identity_code = "", .native_code = "",
                     .observer_checked = true, .observer_covered = false, .event_seen = true, .event_recent = false}},
      {"an unknown sample checks but does not cover", kNow, kNow, kNow, false, kNow,
       LocalEvidence{.trusted_now = {}, .identity_checked = true, .identity_code = "protected_account",
                     .native_code = "permission_required", .observer_checked = true, .observer_covered = false,
                     .event_seen = true, .event_recent = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both codes are filled in for every row, so an empty code in the result shows that EvidenceOf
    // withheld it because the instant was zero, too old or in the future.
    const EvidenceFacts facts{.now = kNow, .trusted_latest = {}, .identity_diagnosis_at = c.identity_at,
                              .identity_diagnosis = "protected_account", .native_diagnosis_at = c.native_at,
                              .native_diagnosis = "permission_required", .observation_at = c.observation_at,
                              .observation_known = c.known, .event_activity_at = c.event_at};
    const LocalEvidence got = EvidenceOf(facts);
    EXPECT_EQ(got.identity_checked, c.want.identity_checked);
    EXPECT_EQ(got.identity_code, c.want.identity_code);
    EXPECT_EQ(got.native_code, c.want.native_code);
    EXPECT_EQ(got.observer_checked, c.want.observer_checked);
    EXPECT_EQ(got.observer_covered, c.want.observer_covered);
    EXPECT_EQ(got.event_seen, c.want.event_seen);
    EXPECT_EQ(got.event_recent, c.want.event_recent);
    // A zero trusted bound must come through as zero; the wall clock in facts.now does not stand
    // in for it.
    EXPECT_TRUE(got.trusted_now.IsZero());
  }
}

TEST(LocalEvidence, TrustedNowIsTheLatestBound) {
  // Two seconds ahead of the wall clock, so the test fails if the bound is replaced by now or cut
  // down to it.
  const base::Time latest = kNow.Add(seconds(2));
  EvidenceFacts facts;
  facts.now = kNow;
  facts.trusted_latest = latest;
  EXPECT_TRUE(EvidenceOf(facts).trusted_now.Equal(latest));
}

}  // namespace
}  // namespace tavmin::core
