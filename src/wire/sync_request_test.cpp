/*
 * Checks the sync request records against their contract, with one full JSON document from the
 * test data as the common base. The record tests get it through FullRequest, change the C++ object
 * and look at the text that Encode gives. The table test works from the other end: it edits the
 * parsed JSON tree, writes it out and hands the text to Decode, which allows edits no record could
 * express, such as an unknown member. Tests share no parsed document. List positions and expected
 * values come from the test data, so a change there must be matched here.
 */
#include "wire/sync_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "strictjson/writer.h"
#include "wire/codec.h"
#include "wire/testing_fixtures.h"
#include "wire/testing_shapes.h"

namespace tavmin::wire {
namespace {

using testkit::ParseOrDie;
using testkit::ReadTestdata;

// Ties a contract name to a record type. A nested object goes by the path of its member, so the
// text on the left need not match the type on the right: "UsageBatch.settlements" belongs to
// Settlement.
TAVMIN_WIRE_SHAPE("SyncRequest", SyncRequest);
TAVMIN_WIRE_SHAPE("AgentStatus", AgentStatus);
TAVMIN_WIRE_SHAPE("AgentStatus.account", AgentStatusAccount);
TAVMIN_WIRE_SHAPE("AgentStatus.enforcement", AgentStatusEnforcement);
TAVMIN_WIRE_SHAPE("AgentStatus.applications", AgentStatusApplications);
TAVMIN_WIRE_SHAPE("Clock", Clock);
TAVMIN_WIRE_SHAPE("WebsiteStatus", WebsiteStatus);
TAVMIN_WIRE_SHAPE("Detection", Detection);
TAVMIN_WIRE_SHAPE("AdminAccount", AdminAccount);
TAVMIN_WIRE_SHAPE("Inventory", Inventory);
TAVMIN_WIRE_SHAPE("InventoryAccount", InventoryAccount);
TAVMIN_WIRE_SHAPE("InventoryApplication", InventoryApplication);
// The five alternatives of a native identity. Decode knows them under the one name
// "NativeIdentity", so its caller picks the record to read into.
TAVMIN_WIRE_SHAPE("MacIdentity", MacIdentity);
TAVMIN_WIRE_SHAPE("LinuxIdentity", LinuxIdentity);
TAVMIN_WIRE_SHAPE("WindowsIdentity", WindowsIdentity);
TAVMIN_WIRE_SHAPE("ProfileIdentity", ProfileIdentity);
TAVMIN_WIRE_SHAPE("AndroidUserIdentity", AndroidUserIdentity);
TAVMIN_WIRE_SHAPE("Capabilities", Capabilities);
TAVMIN_WIRE_SHAPE("Capabilities.applications", CapabilitiesApplications);
TAVMIN_WIRE_SHAPE("Capabilities.websites", CapabilitiesWebsites);
TAVMIN_WIRE_SHAPE("UsageBatch", UsageBatch);
TAVMIN_WIRE_SHAPE("UsageBatch.settlements", Settlement);
TAVMIN_WIRE_SHAPE("UsageDay", UsageDay);
TAVMIN_WIRE_SHAPE("Hour", Hour);
TAVMIN_WIRE_SHAPE("Interval", Interval);
TAVMIN_WIRE_SHAPE("LeaseRequest", LeaseRequest);
TAVMIN_WIRE_SHAPE("TimeRequest", TimeRequest);
TAVMIN_WIRE_SHAPE("SessionEvent", SessionEvent);
TAVMIN_WIRE_SHAPE("PushToken", PushToken);

// Reads the document anew on each call, so a test may change its copy freely. It uses ADD_FAILURE
// because the fatal gtest macros return without a value and do not compile in a function that has
// a result. After a failed decode the test therefore carries on with whatever req holds.
SyncRequest FullRequest() {
  SyncRequest req;
  base::Error err = Decode("SyncRequest", ReadTestdata("sync_request_full.json"), req);
  if (err) ADD_FAILURE() << err.Message();
  return req;
}

// The input and the golden file are separate: the first is only read, the second is the exact text
// Encode must give, so a change of member order or spacing fails here.
TEST(SyncRequest, GoldenEncodingOfAFullRequest) {
  const std::string golden = ReadTestdata("sync_request_full.golden");
  SyncRequest req = FullRequest();

  // Spot checks that every kind of member was bound, not just carried through.
  EXPECT_EQ(req.request_sequence, 42);
  // Compared as an optional, so an absent value fails the check without being dereferenced.
  EXPECT_EQ(req.status.protection_off_until, std::optional<Instant>("2026-11-20T09:00:00Z"));
  EXPECT_EQ(req.status.enforcement.code, std::nullopt);
  // Fatal, because the next line indexes the list. The inventory is checked the same way before it
  // is read.
  ASSERT_EQ(req.status.detections.size(), 2u);
  EXPECT_TRUE(req.status.detections[0].erased);
  ASSERT_TRUE(req.inventory.has_value());
  EXPECT_EQ(req.inventory->applications[1].bundle_id, std::nullopt);
  ASSERT_TRUE(req.push_token.has_value());
  // at() throws when an entry is missing, which gtest by default reports as a failure of this
  // test; operator[] would read past the end.
  EXPECT_EQ(req.usage_batches.at(0).days.at(0).hours.at(0).uncharged_ms, 60000);

  auto bytes = Encode("SyncRequest", req);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(*bytes, golden);

  // The golden bytes read back give the same bytes again: the journal compares them.
  SyncRequest again;
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the decode passed.
  ASSERT_FALSE(Decode("SyncRequest", golden, again));
  auto again_bytes = Encode("SyncRequest", again);
  ASSERT_TRUE(again_bytes.ok());
  EXPECT_EQ(*again_bytes, golden);
}

TEST(SyncRequest, NativeIdentityKeepsItsTextAndReadsAsItsRecord) {
  SyncRequest req = FullRequest();
  ASSERT_TRUE(req.inventory.has_value());
  // A reference into req, valid only as long as req and its accounts list stay as they are. The
  // text is the JSON object itself, so member order and spacing are part of the comparison.
  const std::string& raw = req.inventory->accounts.at(0).native_identity.text;
  EXPECT_EQ(raw,
            R"({"platform":"macos","generated_uid":"0E1F2A3B-4C5D-4E6F-8A9B-0C1D2E3F4A5B",)"
            R"("uid":502,"record_name":"kid"})");
  MacIdentity mac;
  // Second stage of reading an identity: the kept text is decoded by itself, here into the macOS
  // record, and uid comes out as a number.
  ASSERT_FALSE(Decode("NativeIdentity", raw, mac));
  EXPECT_EQ(mac.uid, 502);
  EXPECT_EQ(mac.record_name, "kid");
}

// Some members disappear when they hold nothing, others must stay as null or []. The record still
// has to pass Encode after all these changes, so they must keep to the contract.
TEST(SyncRequest, LeftOutWhenEmptyAndNullWhenAbsent) {
  SyncRequest req = FullRequest();
  req.status.protection_off_until.reset();
  // Needed for the next line: the code "agent_stopped" is refused while erased is true.
  req.status.detections[0].erased = false;
  req.status.detections[0].code = "agent_stopped";
  // A day, its hour and its interval each have an uncharged member. All three are cleared, since
  // one left over would be found by the search below.
  req.usage_batches[0].days[0].uncharged_ms = 0;
  req.usage_batches[0].days[0].hours[0].uncharged_ms = 0;
  req.usage_batches[0].days[0].intervals[0].uncharged = false;
  req.inventory->applications[0].bundle_id.reset();
  req.capabilities.reset();
  req.push_token.reset();
  req.assignment_ready.reset();
  req.lease_requests.clear();
  auto bytes = Encode("SyncRequest", req);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();

  // Searches the whole text, so a hit in a nested object fails too. "uncharged" is also the start
  // of "uncharged_ms" and covers both members.
  for (const char* gone : {"protection_off_until", "erased", "uncharged"}) {
    EXPECT_EQ(bytes->find(gone), std::string::npos) << gone;
  }
  // Neighbouring text ties a null to its place: "Game" picks out one application, and the brace
  // after push_token shows that no member follows it in its object.
  for (const char* kept :
       {R"("name":"Game","bundle_id":null,)", R"("capabilities":null,)", R"("push_token":null})",
        R"("assignment_ready":null,)", R"("lease_requests":[],)"}) {
    EXPECT_NE(bytes->find(kept), std::string::npos) << kept;
  }
}

TEST(SyncRequest, EncodeRefusesARecordThatBreaksAContractRule) {
  // The values are kind, code, observed_at and erased, in that order. What fails is the pair of
  // "agent_stopped" and erased.
  Detection d{"tamper_detected", "agent_stopped", "2026-11-20T08:00:00Z", true};
  auto bytes = Encode("Detection", d);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Message(), "invalid Detection contract");

  // Only the code changes, which shows that the pairing was the cause of the refusal.
  d.code = "agent_uninstalled";
  bytes = Encode("Detection", d);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(*bytes,
            R"({"kind":"tamper_detected","code":"agent_uninstalled",)"
            R"("observed_at":"2026-11-20T08:00:00Z","erased":true})");

  // A record left at its defaults is not a valid request; it has to be filled before Encode writes
  // it.
  SyncRequest empty;
  bytes = Encode("SyncRequest", empty);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Message(), "invalid SyncRequest contract");
}

// One member of the full request changed (json) or removed (empty json), or a list repeated.
struct Mutation {
  // Steps from the root, parted by dots. A number is a list position: status.detections.0.code is
  // the code of the first detection.
  const char* path;
  // JSON text, so a string carries its own quotes. "null" sets the member to null, which is a
  // different case from removing it.
  std::string json;
  bool valid;
  // Takes precedence over json, which is then ignored.
  size_t repeat = 0;  // when set: the list at path holds this many copies of its first entry
};

// Gives n characters, not n bytes, by repeating the sixteen digits: Hex(18) ends in "01", and
// Hex(64) is a token of 32 bytes.
std::string Hex(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "0123456789abcdef"[i % 16];
  return s;
}

TEST(SyncRequest, ContractRulesOnSingleMembers) {
  const std::string fixture = ReadTestdata("sync_request_full.json");
  const std::string mac_id = R"("0E1F2A3B-4C5D-4E6F-8A9B-0C1D2E3F4A5B")";
  // Several rows sit on the two sides of a limit: 25 hours pass and 26 fail, in step with
  // hour_ordinal, where 24 passes and 25 fails. Removal and null are tried apart, because
  // failure_code may be null but not missing. Repeated lists hold equal copies and still pass at
  // the limit, so entries there need not differ. Hex(65) fails for its odd length, while "ABCDEF"
  // plus Hex(58) has a good length of 64 and fails for its capitals.
  const std::vector<Mutation> cases = {
      // Size of the request's lists.
      {"usage_batches", "", true, 128},
      {"usage_batches", "", false, 129},
      {"lease_requests", "", true, 128},
      {"lease_requests", "", false, 129},
      {"time_requests", "", false, 129},
      {"session_events", "", false, 129},
      {"status.detections", "", false, 129},
      {"status.active_conditions", "", true, 9},
      {"status.active_conditions", "", false, 10},
      {"status.extra_admins", "", false, 9},
      {"inventory.accounts", "", false, 9},
      {"usage_batches.0.days", "", false, 9},
      {"usage_batches.0.days.0.hours", "", true, 25},
      {"usage_batches.0.days.0.hours", "", false, 26},
      {"capabilities.limitations", "", false, 17},
      // Closed objects, constants, nullable and left-out members.
      {"extra", "1", false},
      {"status.account.extra", "1", false},
      {"protocol_version", R"("1.1")", false},
      {"status.protection_off_until", "", true},
      {"status.protection_off_until", R"("2026-11-20T09:00:00+00:00")", false},
      {"status.failure_code", "", false},
      {"status.failure_code", "null", true},
      {"status.recovery_code", R"("enrollment_revoked")", false},
      {"inventory", "null", true},
      {"capabilities", "null", true},
      {"assignment_ready", "null", true},
      {"push_token", "null", true},
      {"lease_requests", "null", false},
      {"inventory.applications.1.bundle_id", "", false},
      {"inventory.applications.1.path", R"("")", false},
      {"time_requests.0.reason", "null", true},
      {"time_requests.0.reason", "\"" + std::string(500, 'r') + "\"", true},
      {"time_requests.0.reason", "\"" + std::string(501, 'r') + "\"", false},
      {"time_requests.0.requested_ms", "90000", false},
      {"usage_batches.0.days.0.uncharged_ms", "", true},
      {"usage_batches.0.days.0.hours.0.hour_ordinal", "24", true},
      {"usage_batches.0.days.0.hours.0.hour_ordinal", "25", false},
      {"usage_batches.0.settlements.0.spent_ms", "900000", true},
      {"usage_batches.0.settlements.0.spent_ms", "900001", false},
      {"usage_batches.0.resolution_ms", "1000", false},
      {"status.clock.boot_id", R"("not-a-uuid")", false},
      {"status.extra_admins.0.name", "\"" + std::string(65, 'n') + "\"", false},
      // Detection: kind and code agree; erased goes only with "agent_uninstalled".
      {"status.detections.0.erased", "false", true},
      {"status.detections.0.code", R"("agent_stopped")", false},
      {"status.detections.1.erased", "true", false},
      {"status.detections.1.code", R"("clock_changed")", false},
      {"status.detections.0.code", R"("policy_not_taken")", false},
      // Capabilities: step_ms only with stepped measurement.
      {"capabilities.step_ms", "60000", false},
      {"capabilities.measurement", R"("threshold_steps")", false},
      {"capabilities.applications.mapping_version", R"("2026.11.0")", false},
      {"capabilities.heartbeat_ms", "null", true},
      // SessionEvent: a start has the reason "picked" or "manager".
      {"session_events.0.reason", R"("manager")", true},
      {"session_events.0.reason", R"("idle")", false},
      // PushToken: apns tokens are 32 to 100 bytes of lower-case hex; others are production.
      {"push_token", R"({"service":"apns","environment":"sandbox","token":")" + Hex(64) + "\"}", true},
      {"push_token", R"({"service":"apns","environment":"sandbox","token":")" + Hex(200) + "\"}", true},
      {"push_token", R"({"service":"apns","environment":"sandbox","token":")" + Hex(62) + "\"}", false},
      {"push_token", R"({"service":"apns","environment":"sandbox","token":")" + Hex(65) + "\"}", false},
      {"push_token", R"({"service":"apns","environment":"sandbox","token":")" + Hex(202) + "\"}", false},
      {"push_token", R"({"service":"apns","environment":"production","token":"ABCDEF)" + Hex(58) + "\"}",
       false},
      {"push_token", R"({"service":"fcm","environment":"sandbox","token":"abc"})", false},
      {"push_token", R"({"service":"fcm","environment":"production","token":"a b"})", false},
      // NativeIdentity: exactly one of the five identities.
      {"inventory.accounts.0.native_identity", R"({"platform":"windows","sid":"S-1-5-21-7"})", true},
      {"inventory.accounts.0.native_identity", R"({"platform":"windows","sid":"S-1"})", false},
      {"inventory.accounts.0.native_identity", R"({"platform":"android","user_serial":10})", true},
      {"inventory.accounts.0.native_identity",
       R"({"platform":"android","profile_id":"5b1e2a9c-3d4f-4a6b-8c7d-9e0f1a2b3c4d"})", true},
      {"inventory.accounts.0.native_identity",
       R"({"platform":"ios","profile_id":"5b1e2a9c-3d4f-4a6b-8c7d-9e0f1a2b3c4d"})", true},
      {"inventory.accounts.0.native_identity",
       R"({"platform":"linux","uid":1000,"user_name":"kid","home":"/home/kid","home_device":2049,)"
       R"("home_inode":131073,"home_birth_at":null})",
       true},
      {"inventory.accounts.0.native_identity", R"({"platform":"macos","uid":502,"record_name":"kid"})",
       false},
      {"inventory.accounts.0.native_identity",
       R"({"platform":"macos","generated_uid":)" + mac_id + R"(,"uid":502,"record_name":"kid","x":1})",
       false},
      {"inventory.accounts.0.native_identity", "null", false},
  };
  for (const Mutation& m : cases) {
    // Parsed again for every row, so an edit does not carry over into the next one.
    strictjson::Value v = ParseOrDie(fixture);
    if (m.repeat > 0) {
      testkit::Repeat(v, m.path, m.repeat);
    } else {
      testkit::Set(v, m.path, m.json);
    }
    // Decode takes text, so the edited tree is written out first and then read like any other
    // body.
    std::string body = strictjson::WriteValue(v);
    SyncRequest req;
    base::Error err = Decode("SyncRequest", body, req);
    // A passing decode has an empty message. Comparing the message on failure as well means that a
    // refusal with a different text does not count. EXPECT lets the remaining rows run.
    EXPECT_EQ(err.Message(), m.valid ? "" : "invalid SyncRequest contract")
        << m.path << " = " << (m.repeat ? std::to_string(m.repeat) + " entries" : m.json);
  }
}

}  // namespace
}  // namespace tavmin::wire
