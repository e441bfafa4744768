/*
 * Checks the contract's scalar and code-set rules by decoding small JSON bodies under a kind name
 * and comparing the error text. Most tables go through RunCases, which decodes into a generic
 * strictjson::Value, so the schema alone is tested and no C++ record takes part. Problem builds
 * whole AgentProblem bodies, and one of them also goes through the record and back to identical
 * bytes. The last test calls RequiresSyncRecovery directly, with no JSON involved.
 */
#include "wire/scalars.h"

#include <gtest/gtest.h>

#include <string>

#include "strictjson/value.h"
#include "wire/codec.h"
#include "wire/problem.h"
#include "wire/testing_shapes.h"

namespace tavmin::wire {
namespace {

// Each pair ties a contract name to the record that carries it. A dotted path names a nested
// member; for the errors list the record is that of one element, not of the list.
TAVMIN_WIRE_SHAPE("AgentProblem", AgentProblem);
TAVMIN_WIRE_SHAPE("AgentProblem.errors", AgentProblemError);
TAVMIN_WIRE_SHAPE("Actor", Actor);

// One row: the body is raw JSON decoded under this kind, so a text value has to bring its own
// quotes.
struct ContractCase {
  const char* kind;
  std::string body;
  const char* want;  // error text, or "" for a body the contract admits
};

// Adds the quotes and escapes nothing, so the text must hold no quote, backslash or control
// character. Quote("") gives an empty JSON string, which is not the same as an empty body.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

void RunCases(const std::vector<ContractCase>& cases) {
  for (const auto& c : cases) {
    // A fresh value for each row, so that nothing decoded earlier can affect a later one.
    strictjson::Value v;
    base::Error err = Decode(c.kind, c.body, v);
    // EXPECT lets the remaining rows run after a mismatch. The printed body is cut to 120
    // characters because some rows carry more than a thousand.
    EXPECT_EQ(err.Message(), c.want) << c.kind << " " << c.body.substr(0, 120);
  }
}

// Most limits are tested from both sides. 86400000 ms is a full day; 86460000 is one minute more,
// still whole minutes, so only the range refuses it, while 90000 is in range but not a multiple of
// 60000. Cadence counts in whole seconds instead, so 61000 passes and 60500 does not.
TEST(Scalars, RangesFormatsAndPatterns) {
  // The refused ID rows are this text with one thing changed (case, version digit, variant digit
  // or hyphens), so each has a single cause.
  const std::string id = "01890a5d-ac96-774b-bcce-b302099a8057";
  // A PollSecret is "pair_" and 43 more characters: 42 letters and a "-" pass, 42 letters alone
  // are one short, and the row ending in "=" has the right length but a character outside the set.
  // Likewise 2026-02-30 has the form of a Date but is no calendar day.
  RunCases({
      {"Counter", "0", ""},
      {"Counter", "9007199254740991", ""},
      {"Counter", "\"1\"", "invalid Counter contract"},
      {"Instant", Quote("2026-11-20T08:15:30Z"), ""},
      {"Instant", Quote("2026-11-20T08:15:30.123456789Z"), ""},
      // Valid RFC 3339, but not in UTC with the suffix "Z".
      {"Instant", Quote("2026-11-20T09:15:30+01:00"), "invalid Instant contract"},
      {"Instant", Quote("2026-11-20 08:15:30Z"), "invalid Instant contract"},
      {"Instant", Quote("2026-13-20T08:15:30Z"), "invalid Instant contract"},
      {"ID", Quote(id), ""},
      {"ID", Quote("01890A5D-AC96-774B-BCCE-B302099A8057"), "invalid ID contract"},
      {"ID", Quote("01890a5d-ac96-474b-bcce-b302099a8057"), "invalid ID contract"},  // version 4
      {"ID", Quote("01890a5d-ac96-774b-cbce-b302099a8057"), "invalid ID contract"},  // variant
      {"ID", Quote("01890a5dac96774bbcceb302099a8057"), "invalid ID contract"},
      {"Date", Quote("2026-02-28"), ""},
      {"Date", Quote("2026-02-30"), "invalid Date contract"},
      {"Date", Quote("2026-2-28"), "invalid Date contract"},
      {"Timezone", Quote("Europe/Berlin"), ""},
      {"Timezone", Quote(""), "invalid Timezone contract"},
      {"Timezone", Quote(std::string(129, 'a')), "invalid Timezone contract"},
      {"DailyBudget", "0", ""},
      {"DailyBudget", "86400000", ""},
      {"DailyBudget", "90000", "invalid DailyBudget contract"},  // a minute and a half
      {"DailyBudget", "86460000", "invalid DailyBudget contract"},
      {"RequestedTime", "60000", ""},
      {"RequestedTime", "14400000", ""},
      {"RequestedTime", "0", "invalid RequestedTime contract"},
      {"RequestedTime", "14460000", "invalid RequestedTime contract"},
      {"Cadence", "60000", ""},
      {"Cadence", "61000", ""},
      {"Cadence", "60500", "invalid Cadence contract"},
      {"Cadence", "59000", "invalid Cadence contract"},
      {"MappingVersion", Quote("2026.11.1"), ""},
      {"MappingVersion", Quote("2026.11.2"), "invalid MappingVersion contract"},
      {"AdminID", Quote("A1B2-C3"), ""},
      {"AdminID", Quote("has space"), "invalid AdminID contract"},
      {"AdminID", Quote(std::string(129, 'x')), "invalid AdminID contract"},
      {"AnswerNote", Quote(std::string(200, 'x')), ""},
      {"AnswerNote", Quote(std::string(201, 'x')), "invalid AnswerNote contract"},
      {"Locator", Quote("ABCD-2345"), ""},
      {"Locator", Quote("ABCI-2345"), "invalid Locator contract"},  // no I
      {"Locator", Quote("ABCD-2305"), "invalid Locator contract"},  // no 0
      {"Locator", Quote("abcd-2345"), "invalid Locator contract"},
      {"PollSecret", Quote("pair_" + std::string(42, 'A') + "-"), ""},
      {"PollSecret", Quote("pair_" + std::string(42, 'A')), "invalid PollSecret contract"},
      {"PollSecret", Quote("Pair_" + std::string(43, 'A')), "invalid PollSecret contract"},
      {"PollSecret", Quote("pair_" + std::string(42, 'A') + "="), "invalid PollSecret contract"},
      {"Proof", Quote(std::string(1024, 'a')), ""},
      {"Proof", Quote(std::string(1025, 'a')), "invalid Proof contract"},
      {"Proof", Quote(""), "invalid Proof contract"},
      {"Proof", Quote("abc="), "invalid Proof contract"},
  });
}

TEST(Scalars, DomainHostNameRule) {
  // 63 characters is the longest label admitted; a row below shows 64 refused.
  const std::string label63(63, 'a');
  const std::string three = label63 + "." + label63 + "." + label63 + ".";
  // Three labels with their dots take 3 * 64 = 192 bytes, and 61 more make 253. The last label
  // stays under 63, so adding "c" breaks only the total length. With the prefix, 2 + 192 + 59 is
  // 253 again.
  const std::string longest = three + std::string(61, 'b');  // 253 bytes
  // Stops here if the sum is off, since the rows below would then no longer sit on the limit.
  ASSERT_EQ(longest.size(), 253u);
  RunCases({
      {"Domain", Quote("example.com"), ""},
      {"Domain", Quote("*.example.com"), ""},
      {"Domain", Quote("a-b.c0"), ""},
      {"Domain", Quote(longest), ""},
      {"Domain", Quote(longest + "c"), "invalid Domain contract"},
      // The whole text, prefix included, is bounded by 253 characters.
      {"Domain", Quote("*." + three + std::string(59, 'b')), ""},
      {"Domain", Quote("*." + longest), "invalid Domain contract"},
      {"Domain", Quote("*." + std::string(254, 'a')), "invalid Domain contract"},
      {"Domain", Quote("10.0.0.1"), "invalid Domain contract"},
      {"Domain", Quote("Example.com"), "invalid Domain contract"},
      {"Domain", Quote("localhost"), "invalid Domain contract"},
      {"Domain", Quote("example.1com"), "invalid Domain contract"},
      {"Domain", Quote("-a.com"), "invalid Domain contract"},
      {"Domain", Quote(std::string(64, 'a') + ".com"), "invalid Domain contract"},
      {"Domain", Quote("**.example.com"), "invalid Domain contract"},
  });
}

// Membership depends on the kind: "identity_mismatch" is a RecoveryCode but not a NativeCode. Case
// counts, and neither the empty text nor null stands for "no code" in the rows that try them.
TEST(Scalars, CodeSetsAreClosed) {
  RunCases({
      {"Platform", Quote("macos"), ""},
      {"Platform", Quote("MacOS"), "invalid Platform contract"},
      {"NativeCode", Quote("system_approval_required"), ""},
      {"NativeCode", Quote("identity_mismatch"), "invalid NativeCode contract"},
      {"RecoveryCode", Quote("identity_mismatch"), ""},
      // A local recovery code that never appears on the wire.
      {"RecoveryCode", Quote("enrollment_revoked"), "invalid RecoveryCode contract"},
      {"DetectionCode", Quote("safe_mode_used"), ""},
      {"ConditionCode", Quote("website_approval_needed"), ""},
      {"ConditionCode", Quote("clock_changed"), "invalid ConditionCode contract"},
      {"AgentErrorCode", Quote("temporarily_unavailable"), ""},
      {"AgentErrorCode", Quote(""), "invalid AgentErrorCode contract"},
      {"Quality", "null", "invalid Quality contract"},
  });
}

// Writes the members without spaces and in the order Encode gives them, so the result also serves
// as the expected output of a round trip. The code goes into both type and code. The extra text is
// pasted into the errors array as raw JSON; left empty, it gives [].
std::string Problem(const std::string& code, int status, const std::string& extra = "") {
  return R"({"type":"https://errors.example.invalid/)" + code + R"(","title":"Refused","status":)" +
         std::to_string(status) + R"(,"code":")" + code +
         R"(","request_id":"01890a5d-ac96-774b-bcce-b302099a8057","detail":"Try later.","errors":[)" +
         extra + "]}";
}

// The pair is what counts: 503 is right for "temporarily_unavailable" but refused for
// "rate_limited", which needs 429. An entry of errors needs a non-empty field and a code, and
// admits no further member.
TEST(AgentProblem, StatusIsFixedByCode) {
  RunCases({
      {"AgentProblem", Problem("rate_limited", 429), ""},
      {"AgentProblem", Problem("rate_limited", 503), "invalid AgentProblem contract"},
      {"AgentProblem", Problem("temporarily_unavailable", 503), ""},
      {"AgentProblem", Problem("pairing_unauthorized", 401), ""},
      {"AgentProblem", Problem("controller_recovery_required", 409), ""},
      {"AgentProblem", Problem("controller_recovery_required", 403), "invalid AgentProblem contract"},
      {"AgentProblem", Problem("accounting_conflict", 422), ""},
      {"AgentProblem", Problem("body_too_large", 413), ""},
      {"AgentProblem", Problem("unsupported_media", 415), ""},
      {"AgentProblem", Problem("invalid_json", 400), ""},
      {"AgentProblem", Problem("pairing_expired", 410), ""},
      {"AgentProblem", Problem("scope_forbidden", 403), ""},
      {"AgentProblem", Problem("no_such_code", 400), "invalid AgentProblem contract"},
      {"AgentProblem", Problem("invalid_request", 400, R"({"field":"status","code":"bad"})"), ""},
      {"AgentProblem", Problem("invalid_request", 400, R"({"field":"status"})"),
       "invalid AgentProblem contract"},
      {"AgentProblem", Problem("invalid_request", 400, R"({"field":"","code":"bad"})"),
       "invalid AgentProblem contract"},
      {"AgentProblem",
       Problem("invalid_request", 400, R"({"field":"status","code":"bad","hint":"x"})"),
       "invalid AgentProblem contract"},
  });
}

TEST(AgentProblem, DecodesIntoRecord) {
  AgentProblem p;
  // An Error converts to true on failure, hence ASSERT_FALSE; the checks below mean nothing on a
  // record that was not filled.
  ASSERT_FALSE(Decode("AgentProblem", Problem("invalid_request", 400, R"({"field":"a","code":"b"})"), p));
  EXPECT_EQ(p.status, 400);
  EXPECT_EQ(p.code, "invalid_request");
  // Must hold before errors[0] is read.
  ASSERT_EQ(p.errors.size(), 1u);
  EXPECT_EQ(p.errors[0].field, "a");
  auto bytes = Encode("AgentProblem", p);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(*bytes, Problem("invalid_request", 400, R"({"field":"a","code":"b"})"));
}

TEST(RequiresSyncRecovery, ExactlyTheFourSettleableCodes) {
  struct Case {
    const char* code;
    bool want;
  };
  // The near misses show that nothing is folded or trimmed: a capital first letter or a trailing
  // space is enough for false. "identity_mismatch" is a valid RecoveryCode on the wire, yet not
  // one of the four.
  for (const Case& c : std::vector<Case>{{"enrollment_revoked", true},
                                         {"agent_state_regression", true},
                                         {"controller_recovery_required", true},
                                         {"native_release_unverified", true},
                                         {"", false},
                                         {"identity_mismatch", false},
                                         {"native_denial_unverified", false},
                                         {"Enrollment_revoked", false},
                                         {"enrollment_revoked ", false}}) {
    EXPECT_EQ(RequiresSyncRecovery(c.code), c.want) << c.code;
  }
}

}  // namespace
}  // namespace tavmin::wire
