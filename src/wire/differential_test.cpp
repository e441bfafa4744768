// Holds the codec's verdicts against an independent draft 2020-12 validator (python3's jsonschema
// with format checking), over valid fixtures and single-member changes of them. Skipped where
// python3 or its jsonschema module is missing.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "strictjson/strictjson.h"
#include "strictjson/writer.h"
#include "testing/temp_dir.h"
#include "wire/codec.h"
#include "wire/contracts_schema.h"
#include "wire/testing_fixtures.h"

namespace tavmin::wire {
namespace {

using strictjson::Value;

constexpr const char* kScript = R"PY(
import json, sys
try:
    import jsonschema
except ImportError:
    sys.exit(77)
schema = json.load(open(sys.argv[1], encoding="utf-8"))
cases = json.load(open(sys.argv[2], encoding="utf-8"))
checker = jsonschema.Draft202012Validator.FORMAT_CHECKER
validators = {}
out = []
for kind, body in cases:
    v = validators.get(kind)
    if v is None:
        v = jsonschema.Draft202012Validator(dict(schema, **{"$ref": "#/$defs/" + kind}),
                                            format_checker=checker)
        validators[kind] = v
    out.append(v.is_valid(json.loads(body)))
json.dump(out, open(sys.argv[3], "w"))
)PY";

struct Case {
  std::string kind;
  std::string body;
};

// Every member path of v ("a.b.0.c"), parents before children.
void Paths(const Value& v, const std::string& prefix, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [key, sub] : v.object()) {
      std::string p = prefix.empty() ? key : prefix + "." + key;
      out.push_back(p);
      Paths(sub, p, out);
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.array().size(); ++i) {
      std::string p = prefix + "." + std::to_string(i);
      out.push_back(p);
      Paths(v.array()[i], p, out);
    }
  }
}

std::vector<Case> MutationCases(const std::string& kind, const std::string& fixture) {
  std::vector<Case> cases{{kind, fixture}};
  const Value base = testkit::ParseOrDie(fixture);
  std::vector<std::string> paths;
  Paths(base, "", paths);
  for (const auto& path : paths) {
    Value v = base;
    const Value* node = testkit::At(v, path);
    // Removed, null, the wrong type, and a value at the edge of the member's own type. Only
    // integers the integer rule admits: that rule is the codec's own, not the schema's.
    std::vector<std::string> replacements = {"", "null", node->is_string() ? "0" : R"("x")"};
    if (node->is_number()) replacements.push_back("9007199254740991");
    if (node->is_string()) replacements.push_back(R"("")");
    if (node->is_array()) replacements.push_back("[]");
    for (const auto& r : replacements) {
      Value edited = base;
      testkit::Set(edited, path, r);
      cases.push_back({kind, strictjson::WriteValue(edited)});
    }
    if (node->is_object()) {
      testkit::Set(v, path + ".zz_extra", "1");
      cases.push_back({kind, strictjson::WriteValue(v)});
    }
  }
  return cases;
}

// Leap seconds are left out: python's checker refuses every one, while the draft's own test
// suite admits 23:59:60 in UTC, as our validator does.
std::vector<Case> ScalarCases() {
  const std::vector<std::string> texts = {
      "", "x", "2026-11-20", "2026-02-29", "2024-02-29", "2026-11-20T08:15:30Z",
      "2026-11-20T08:15:30.123456789Z", "2026-11-20t08:15:30z", "2026-11-20T08:15:30+01:00",
      "2026-11-20T24:00:00Z", "2026-11-20T22:59:60Z", "2026-11-20T08:15Z",
      "01890a5d-ac96-774b-bcce-b302099a8057", "01890A5D-AC96-774B-BCCE-B302099A8057",
      "01890a5d-ac96-474b-bcce-b302099a8057", "01890a5d-ac96-774b-7cce-b302099a8057",
      "{01890a5d-ac96-774b-bcce-b302099a8057}", "01890a5dac96774bbcceb302099a8057",
      "Europe/Berlin", "example.com", "*.example.com", "10.0.0.1", "a.b", "*.a.b", "xn--bcher-kva.ch",
      "ABCD-2345", "ABCI-2345", "pair_" + std::string(43, 'A'), "pair_" + std::string(43, '='),
      "abc_-", "ab=", "2026.11.1", "has space", "tab\there", "\xC3\xA9t\xC3\xA9", "macos", "linux",
      "rate_limited", "agent_uninstalled", "protection_off", "complete", "sandbox",
      std::string(129, 'a'), std::string(200, 'b'), std::string(201, 'c'), std::string(253, 'd'),
      "\xF0\x9F\x98\x80", "S-1-5-21-7",
  };
  const std::vector<std::string> numbers = {"0", "1", "59000", "60000", "60500", "61000", "90000",
                                            "86400000", "86460000", "14400000", "14460000",
                                            "9007199254740991"};
  const std::vector<std::string> string_kinds = {
      "Instant", "ID", "Date", "Timezone", "MappingVersion", "AdminID", "AnswerNote", "Domain",
      "Locator", "PollSecret", "Proof", "Platform", "DeviceForm", "Category", "Mode", "Quality",
      "WebsiteCategory", "NativeCode", "RecoveryCode", "LeaseCode", "RequestStatus", "RequestCode",
      "DetectionKind", "DetectionCode", "ConditionCode", "PushEnvironment", "AgentErrorCode"};
  const std::vector<std::string> number_kinds = {"Counter", "DailyBudget", "RequestedTime",
                                                 "Cadence"};
  std::vector<Case> cases;
  for (const auto& kind : string_kinds) {
    for (const auto& t : texts) cases.push_back({kind, strictjson::WriteValue(Value::String(t))});
    cases.push_back({kind, "null"});
    cases.push_back({kind, "7"});
  }
  for (const auto& kind : number_kinds) {
    for (const auto& n : numbers) cases.push_back({kind, n});
    cases.push_back({kind, R"("60000")"});
  }
  return cases;
}

// Runs the cases through both validators and expects the same verdict from each.
void ExpectAgreement(const std::vector<Case>& cases) {
  tavmin::testing::TempDir dir;
  Value list = Value::MakeArray();
  for (const auto& c : cases) {
    list.array().push_back(
        Value::MakeArray({Value::String(c.kind), Value::String(c.body)}));
  }
  tavmin::testing::WriteFileOrDie(dir.Join("schema.json"), std::string(ContractsSchema()));
  tavmin::testing::WriteFileOrDie(dir.Join("cases.json"), strictjson::WriteValue(list));
  tavmin::testing::WriteFileOrDie(dir.Join("check.py"), kScript);
  const std::string cmd = "python3 " + dir.Join("check.py") + " " + dir.Join("schema.json") + " " +
                          dir.Join("cases.json") + " " + dir.Join("verdicts.json");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto verdicts = strictjson::Decode(tavmin::testing::ReadFileOrDie(dir.Join("verdicts.json")));
  ASSERT_TRUE(verdicts.ok());
  ASSERT_EQ(verdicts->array().size(), cases.size());

  size_t valid = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const bool want = verdicts->array()[i].as_bool();
    Value v;
    base::Error err = Decode(cases[i].kind, cases[i].body, v);
    valid += want;
    EXPECT_EQ(err.ok(), want) << cases[i].kind << " " << cases[i].body.substr(0, 300) << " -> "
                              << err.Message();
  }
  // Both verdicts occur in numbers, or the comparison proves little.
  EXPECT_GT(valid, cases.size() / 10);
  EXPECT_LT(valid, cases.size() - cases.size() / 10);
}

TEST(Differential, AgreesWithAnIndependentValidator) {
  if (std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with jsonschema is not available";
  }
  std::vector<Case> cases = ScalarCases();
  // Each part of the full request is changed within its own contract, which keeps every
  // validation small; the envelope itself is changed with its big lists emptied.
  Value full = testkit::ParseOrDie(testkit::ReadTestdata("sync_request_full.json"));
  struct Part {
    const char* kind;
    const char* path;
  };
  for (const Part& p : std::vector<Part>{{"Inventory", "inventory"},
                                         {"Capabilities", "capabilities"},
                                         {"UsageBatch", "usage_batches.0"},
                                         {"LeaseRequest", "lease_requests.0"},
                                         {"TimeRequest", "time_requests.0"},
                                         {"SessionEvent", "session_events.0"},
                                         {"PushToken", "push_token"}}) {
    for (auto& c : MutationCases(p.kind, strictjson::WriteValue(*testkit::At(full, p.path)))) {
      cases.push_back(std::move(c));
    }
  }
  Value envelope = full;
  for (const char* list : {"usage_batches", "lease_requests", "time_requests", "session_events"}) {
    testkit::Set(envelope, list, "[]");
  }
  testkit::Set(envelope, "inventory", "null");
  testkit::Set(envelope, "capabilities", "null");
  for (auto& c : MutationCases("SyncRequest", strictjson::WriteValue(envelope))) {
    cases.push_back(std::move(c));
  }

  ExpectAgreement(cases);
}

// A policy in force, and the pairing and rotation records, the event frame and the doctor check
// (mostly required members: few of their edits are valid, so they go with the policy's).
TEST(Differential, AgreesOnPolicyAndPairingRecords) {
  if (std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with jsonschema is not available";
  }
  // The profile is changed within its own contract, the policy around it without it, which keeps
  // every validation small.
  Value policy = testkit::ParseOrDie(testkit::ReadTestdata("desired_state_full.json"));
  const std::string profile = strictjson::WriteValue(*testkit::At(policy, "profiles.0"));
  testkit::Set(policy, "profiles", "[]");
  std::vector<std::pair<std::string, std::string>> records = {
      {"ProfilePolicy", profile}, {"DesiredState", strictjson::WriteValue(policy)}};
  const Value pairing = testkit::ParseOrDie(testkit::ReadTestdata("pairing_records.json"));
  for (const auto& [kind, record] : pairing.object()) records.emplace_back(kind, strictjson::WriteValue(record));
  std::vector<Case> cases;
  for (const auto& [kind, body] : records) {
    for (auto& c : MutationCases(kind, body)) cases.push_back(std::move(c));
  }
  ExpectAgreement(cases);
}

// The controller's reply around a paused policy, and the session channel. The resume rules are
// kept minimal: their members are the policy's own, changed in the test above.
TEST(Differential, AgreesOnReplyAndSessionRecords) {
  if (std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with jsonschema is not available";
  }
  Value reply = testkit::ParseOrDie(testkit::ReadTestdata("sync_response_full.json"));
  Value paused = *testkit::At(reply, "desired_state");
  const std::string no_days = "[null,null,null,null,null,null,null]";
  testkit::Set(paused, "protection_resume_rules",
               R"({"daily_ms":)" + no_days + R"(,"weekly_ms":null,"downtime":[],"blocks":[],"extra":[],)"
               R"("account_limits":{"daily_ms":)" + no_days + R"(,"weekly_ms":null},)"
               R"("application_rules":{"member":[],"account":[]},"website_blocks":[]})");
  Value envelope = reply;
  testkit::Set(envelope, "desired_state", "null");
  const std::vector<std::pair<std::string, std::string>> records = {
      {"DesiredState", strictjson::WriteValue(paused)},
      {"SyncResponse", strictjson::WriteValue(envelope)},
      {"SessionStatusMessage", testkit::ReadTestdata("session_status_message_full.json")},
      {"SessionEndingMessage",
       R"({"schema":"tavmin.session/1","type":"ending","payload":{"reason":"lease","sign_out_at":"2026-11-20T08:20:31Z","action":"shield"}})"},
      {"SessionRequestTimeMessage",
       R"({"schema":"tavmin.session/1","type":"request_time","payload":{"request_id":"01890a5d-ac96-7043-8000-000000000043","requested_ms":600000,"reason":"homework"}})"},
      {"SessionLogoutReadyMessage", R"({"schema":"tavmin.session/1","type":"logout_ready","payload":{}})"},
      {"SessionWarningShownMessage",
       R"({"schema":"tavmin.session/1","type":"warning_shown","payload":{"warning_period":")" + std::string(64, 'f') +
           R"("}})"},
  };
  std::vector<Case> cases;
  for (const auto& [kind, body] : records) {
    for (auto& c : MutationCases(kind, body)) cases.push_back(std::move(c));
  }
  ExpectAgreement(cases);
}
}  // namespace
}  // namespace tavmin::wire
