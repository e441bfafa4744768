/*
 * Checks the sync response records and the rules between their members, starting from one full
 * reply in the test data. The record tests decode it, compare or change fields and encode it
 * again; the table tests edit the JSON tree and compare the message that Decode gives. Broken data
 * is tried in both directions, since Encode and Decode must refuse it with the same text. Cases
 * address list entries by position, so reordering the test data changes what they test.
 */
#include "wire/sync_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strictjson/writer.h"
#include "wire/codec.h"
#include "wire/testing_edits.h"
#include "wire/testing_fixtures.h"
#include "wire/testing_shapes.h"

namespace tavmin::wire {
namespace {

namespace wt = ::tavmin::wire::testkit;

// One line for each record that the response header declares. Types it only uses as members, such
// as DesiredState and Credit, are not listed here.
TAVMIN_WIRE_SHAPE("SyncResponse", SyncResponse);
TAVMIN_WIRE_SHAPE("Rejection", Rejection);
TAVMIN_WIRE_SHAPE("LeaseResult", LeaseResult);
TAVMIN_WIRE_SHAPE("TimeRequestResult", TimeRequestResult);
TAVMIN_WIRE_SHAPE("UsageSummary", UsageSummary);
TAVMIN_WIRE_SHAPE("BudgetUsageDay", BudgetUsageDay);
TAVMIN_WIRE_SHAPE("AssignmentTransition", AssignmentTransition);

// The same text is expected whichever rule is broken and however deep it lies, so the tests print
// the case name to tell failures apart.
constexpr char kInvalid[] = "invalid SyncResponse contract";

TEST(SyncResponseTest, FullResponseRoundTripsToGoldenBytes) {
  SyncResponse sr;
  // Comparing the message with an empty string, instead of testing the Error as a bool, puts the
  // reason in the test output.
  ASSERT_EQ(Decode("SyncResponse", wt::ReadTestdata("sync_response_full.json"), sr).Message(), "");
  auto bytes = Encode("SyncResponse", sr);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // A comparison of bytes: member order and spacing count as well as values.
  EXPECT_EQ(*bytes, wt::ReadTestdata("sync_response_full.golden"));

  EXPECT_EQ(sr.request_sequence, 42);
  // All nine decimals must survive; a conversion to milliseconds on the way would lose the last
  // six.
  EXPECT_EQ(sr.server_time, "2026-11-20T08:15:31.123456789Z");
  ASSERT_TRUE(sr.desired_state.has_value());
  EXPECT_EQ(sr.desired_state->protection_off_until, "2026-11-20T20:00:00Z");
  ASSERT_TRUE(sr.desired_state->protection_resume_rules.has_value());
  EXPECT_EQ(sr.desired_state->protection_resume_rules->website_categories, std::vector<std::string>{"adult"});
  ASSERT_EQ(sr.lease_results.size(), 2u);
  // lease_id and code are optional. An empty optional is unequal to any value, so these
  // comparisons need no presence check first.
  EXPECT_EQ(sr.lease_results[0].lease_id, "01890a5d-ac96-7026-8000-000000000026");
  EXPECT_EQ(sr.lease_results[1].code, "downtime");
  ASSERT_EQ(sr.time_request_results.size(), 2u);
  // Here the presence check has to come first and be fatal, since the next line reads through the
  // optional.
  ASSERT_TRUE(sr.time_request_results[0].answered_by.has_value());
  EXPECT_EQ(sr.time_request_results[0].answered_by->name, "Robin");
  EXPECT_EQ(sr.time_request_results[1].answer_ms, std::nullopt);
  ASSERT_TRUE(sr.assignment_transition.has_value());
  EXPECT_EQ(sr.assignment_transition->assignment_id, std::nullopt);
  // The days start on Monday, so position 1 is the Tuesday.
  EXPECT_EQ(sr.usage_summary.budget_days.at(1).local_date, "2026-11-17");
  EXPECT_TRUE(sr.account_continued);
  EXPECT_TRUE(sr.inventory_required);
}

// The two flags are left out when false; every other member is always written, null or [] when
// it holds nothing.
TEST(SyncResponseTest, FlagsLeftOutWhenFalse) {
  SyncResponse sr;
  ASSERT_EQ(Decode("SyncResponse", wt::ReadTestdata("sync_response_full.json"), sr).Message(), "");
  sr.account_continued = false;
  sr.inventory_required = false;
  // Emptied to get null and [] beside the omitted flags. A reply without a desired state is still
  // valid, so Encode accepts the record.
  sr.desired_state.reset();
  sr.assignment_transition.reset();
  sr.previous_certificate_valid_until.reset();
  sr.rejections.clear();
  auto bytes = Encode("SyncResponse", sr);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(bytes->find("account_continued"), std::string::npos);
  EXPECT_EQ(bytes->find("inventory_required"), std::string::npos);
  // Two neighbours in one piece of text, which also fixes their order.
  EXPECT_NE(bytes->find("\"rejections\":[],\"desired_state\":null,"), std::string::npos);
  // The closing brace matters: the flags are the last entries of JsonFields, so with both omitted
  // the object ends right after assignment_transition.
  EXPECT_NE(bytes->find("\"previous_certificate_valid_until\":null,\"supported_protocol_versions\":[\"1.0\"],"
                        "\"assignment_transition\":null}"),
            std::string::npos);

  // And a reply without them reads as false.
  SyncResponse back;
  // Decode accepts a missing flag, unlike a missing next_poll_after_ms, which is refused in the
  // table below.
  ASSERT_EQ(Decode("SyncResponse", *bytes, back).Message(), "");
  EXPECT_FALSE(back.account_continued);
  EXPECT_FALSE(back.inventory_required);
}

TEST(SyncResponseTest, ContractRules) {
  // Parsed once and const, so every case starts from the same document.
  const strictjson::Value full = wt::Fixture("sync_response_full.json");
  // lease_results.0 is a grant, lease_results.1 a denial; time_request_results.0 is approved,
  // time_request_results.1 pending.
  const std::string id = "\"01890a5d-ac96-7063-8000-000000000063\"";
  const std::string instant = "\"2026-11-20T09:00:00Z\"";
  const std::string actor = R"({"id":"01890a5d-ac96-7040-8000-000000000040","name":"Sam"})";
  // A case holds a name, its edits and whether the result is valid; an empty text removes the
  // member. The edits of one case apply together, because the allowed members depend on status: a
  // note is refused on a pending request and accepted once the status is "declined". A grant may
  // be 0 ms long, but 900001 is one past fifteen minutes and fails. A rejection index is a
  // position in a request list of at most 128 entries, so 127 is the last that can occur and 128
  // is refused.
  const std::vector<wt::EditCase> cases = {
      // Protocol versions: exactly the one entry "1.0".
      {"no supported protocol version", {{"supported_protocol_versions", "[]"}}, false},
      {"a second supported protocol version", {{"supported_protocol_versions", R"(["1.0","1.0"])"}}, false},
      {"another supported protocol version", {{"supported_protocol_versions", R"(["2.0"])"}}, false},
      {"another protocol version", {{"protocol_version", "\"1.1\""}}, false},
      // Leases.
      {"denial granting a minute", {{"lease_results.1.granted_ms", "60000"}}, false},
      {"denial naming a lease", {{"lease_results.1.lease_id", id}}, false},
      {"denial with an expiry", {{"lease_results.1.expires_at", instant}}, false},
      {"denial without a code", {{"lease_results.1.code", "null"}}, false},
      {"grant with a code", {{"lease_results.0.code", "\"downtime\""}}, false},
      {"grant without a lease", {{"lease_results.0.lease_id", "null"}}, false},
      {"grant without an expiry", {{"lease_results.0.expires_at", "null"}}, false},
      {"grant of nothing", {{"lease_results.0.granted_ms", "0"}}, true},
      {"grant over fifteen minutes", {{"lease_results.0.granted_ms", "900001"}}, false},
      {"unknown outcome", {{"lease_results.0.outcome", "\"partial\""}}, false},
      // Time requests by status.
      {"approval without who answered", {{"time_request_results.0.answered_by", "null"}}, false},
      {"approval without a change", {{"time_request_results.0.change_id", "null"}}, false},
      {"approval without an amount", {{"time_request_results.0.answer_ms", "null"}}, false},
      {"approval with a code", {{"time_request_results.0.code", "\"throttled\""}}, false},
      {"approval without a note", {{"time_request_results.0.answer_note", "null"}}, true},
      {"pending with a note", {{"time_request_results.1.answer_note", "\"later\""}}, false},
      {"pending with a code", {{"time_request_results.1.code", "\"pending\""}}, false},
      {"pending with who answered", {{"time_request_results.1.answered_by", actor}}, false},
      {"declined with an amount",
       {{"time_request_results.1.status", "\"declined\""}, {"time_request_results.1.answer_ms", "600000"}}, false},
      {"declined with who answered and a note",
       {{"time_request_results.1.status", "\"declined\""},
        {"time_request_results.1.answered_by", actor},
        {"time_request_results.1.answer_note", "\"not today\""}},
       true},
      {"expired with a note",
       {{"time_request_results.1.status", "\"expired\""}, {"time_request_results.1.answer_note", "\"x\""}}, false},
      {"expired with an answer time",
       {{"time_request_results.1.status", "\"expired\""}, {"time_request_results.1.answered_at", instant}}, true},
      {"rejected with a code and an amount",
       {{"time_request_results.1.status", "\"rejected\""},
        {"time_request_results.1.code", "\"stale_request\""},
        {"time_request_results.1.answer_ms", "600000"}},
       true},
      {"requested time of 90 seconds", {{"time_request_results.1.requested_ms", "90000"}}, false},
      {"note of 201 characters", {{"time_request_results.0.answer_note", "\"" + std::string(201, 'n') + "\""}}, false},
      // Rejections, summary and transition.
      {"rejection index 128", {{"rejections.1.index", "128"}}, false},
      {"rejection of another list", {{"rejections.0.collection", "\"detections\""}}, false},
      {"rejection code of another set", {{"rejections.0.code", "\"rate_limited\""}}, false},
      {"no desired state", {{"desired_state", "null"}}, true},
      {"desired state that breaks its own rules", {{"desired_state.protection_resume_rules", ""}}, false},
      {"server time with an offset", {{"server_time", "\"2026-11-20T09:15:31+01:00\""}}, false},
      {"no previous certificate", {{"previous_certificate_valid_until", "null"}}, true},
      {"no transition", {{"assignment_transition", "null"}}, true},
      {"transition of another status", {{"assignment_transition.status", "\"done\""}}, false},
      {"flags left out", {{"account_continued", ""}, {"inventory_required", ""}}, true},
      {"flag as a string", {{"account_continued", "\"true\""}}, false},
      {"next poll left out", {{"next_poll_after_ms", ""}}, false},
      {"usage summary without its date", {{"usage_summary.local_date", ""}}, false},
  };
  // A wrong result does not stop the loop, so one run shows all the failing cases by name.
  for (const auto& c : cases) {
    EXPECT_EQ(wt::DecodeEdited("SyncResponse", full, c.edits), c.valid ? "" : kInvalid) << c.name;
  }
}

TEST(SyncResponseTest, ListBounds) {
  struct Case {
    std::string path;
    // The largest count that is still accepted.
    size_t max;
  };
  for (const Case& c : std::vector<Case>{{"rejections", 384},
                                         {"leases", 128},
                                         {"lease_results", 128},
                                         {"time_request_results", 128},
                                         {"usage_summary.budget_days", 7}}) {
    // Tries the limit and one above it: 384 rejections pass, 385 are refused.
    for (size_t n : {c.max, c.max + 1}) {
      // Loaded again for each count, because Repeat changes the tree in place.
      strictjson::Value doc = wt::Fixture("sync_response_full.json");
      // Fills the list with copies of its first entry. Seven equal budget days pass this way, so
      // Decode limits their number but does not require the dates to differ.
      wt::Repeat(doc, c.path, n);
      // A plain Value takes the place of the record, so the result does not depend on binding the
      // members of SyncResponse.
      strictjson::Value out;
      EXPECT_EQ(Decode("SyncResponse", strictjson::WriteValue(doc), out).Message(), n <= c.max ? "" : kInvalid)
          << c.path << " with " << n << " entries";
    }
  }
}

TEST(SyncResponseTest, EncodeRefusesBrokenRecords) {
  // Decoded once as the pattern for all cases. It is valid, so a refusal below comes from the one
  // change made to its copy.
  SyncResponse base;
  ASSERT_EQ(Decode("SyncResponse", wt::ReadTestdata("sync_response_full.json"), base).Message(), "");
  struct Case {
    std::string name;
    // A plain function pointer: the lambdas below cannot capture anything and work only on the
    // record passed in.
    void (*change)(SyncResponse&);
  };
  // The C++ types allow combinations that the contract forbids, such as a denial with granted_ms
  // set, so Encode has to catch them. The last case breaks a rule inside desired_state, which
  // shows that nested objects are checked too and reported under the name of the outer record.
  const std::vector<Case> cases = {
      {"denial that grants time", [](SyncResponse& s) { s.lease_results[1].granted_ms = 60000; }},
      {"grant without a lease", [](SyncResponse& s) { s.lease_results[0].lease_id.reset(); }},
      {"pending request with a note", [](SyncResponse& s) { s.time_request_results[1].answer_note = "x"; }},
      {"two protocol versions", [](SyncResponse& s) { s.supported_protocol_versions.push_back("1.0"); }},
      {"no protocol version", [](SyncResponse& s) { s.supported_protocol_versions.clear(); }},
      {"paused policy with a downtime window",
       [](SyncResponse& s) { s.desired_state->downtime.push_back(Downtime{0, 0, 60}); }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps base unchanged.
    SyncResponse sr = base;
    c.change(sr);
    auto bytes = Encode("SyncResponse", sr);
    // Fatal, since the next line reads an error that exists only after a refusal. The first record
    // that Encode accepts therefore ends the whole test.
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_EQ(bytes.error().Message(), kInvalid) << c.name;
  }
}

}  // namespace
}  // namespace tavmin::wire
