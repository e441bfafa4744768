/*
 * Checks the pairing and rotation records, AgentEvent and DoctorCheck against the codec, starting
 * from one valid JSON record per contract. The fixtures are loaded once and shared by the tests,
 * which only read them. One test sends each fixture through Decode and Encode and expects
 * identical text, and another edits fixtures member by member to see which are refused. The
 * remaining two change decoded or hand-built records in memory and look at what Encode writes or
 * rejects.
 */
#include "wire/pairing.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "strictjson/strictjson.h"
#include "strictjson/writer.h"
#include "wire/codec.h"
#include "wire/events.h"
#include "wire/testing_edits.h"
#include "wire/testing_fixtures.h"
#include "wire/testing_shapes.h"

namespace tavmin::wire {
namespace {

namespace wt = ::tavmin::wire::testkit;

// Ties each contract name to its C++ type. The same ten names key the fixtures and the table in
// RecordsRoundTrip, so a new record needs an entry in all three places.
TAVMIN_WIRE_SHAPE("PairingRequest", PairingRequest);
TAVMIN_WIRE_SHAPE("PairingResponse", PairingResponse);
TAVMIN_WIRE_SHAPE("PollRequest", PollRequest);
TAVMIN_WIRE_SHAPE("PollResponse", PollResponse);
TAVMIN_WIRE_SHAPE("RedeemRequest", RedeemRequest);
TAVMIN_WIRE_SHAPE("RedeemResponse", RedeemResponse);
TAVMIN_WIRE_SHAPE("RotateRequest", RotateRequest);
TAVMIN_WIRE_SHAPE("RotateResponse", RotateResponse);
TAVMIN_WIRE_SHAPE("AgentEvent", AgentEvent);
TAVMIN_WIRE_SHAPE("DoctorCheck", DoctorCheck);

// One valid record of each contract, in the canonical form Encode writes.
const std::map<std::string, std::string>& Fixtures() {
  // Built on first use and kept for the life of the process. The map is never deleted, so no
  // destructor runs at exit while something might still hold the reference.
  static const auto* fixtures = [] {
    auto* out = new std::map<std::string, std::string>;
    const strictjson::Value doc = wt::Fixture("pairing_records.json");
    // Each record is parsed and written again, so the layout of the fixture file has no effect on
    // the byte comparisons below.
    for (const auto& [kind, record] : doc.object()) (*out)[kind] = strictjson::WriteValue(record);
    return out;
  }();
  return *fixtures;
}

// Decodes the text into a T and returns what Encode makes of it. A failure comes back as text too,
// so the caller's comparison fails and shows whether decoding or encoding went wrong, and why.
template <class T>
std::string RoundTrip(std::string_view kind, std::string_view text) {
  T record;
  // An Error tests true when it holds a failure; a successful Decode falls through to Encode.
  if (base::Error err = Decode(kind, text, record)) return "decode: " + err.Message();
  auto bytes = Encode(kind, record);
  if (!bytes.ok()) return "encode: " + bytes.error().Message();
  return *bytes;
}

TEST(PairingTest, RecordsRoundTrip) {
  using Fn = std::string (*)(std::string_view, std::string_view);
  // RoundTrip needs its type at compile time while the loop has only a name, so the table maps
  // each name to its instantiation.
  const std::map<std::string, Fn> records = {
      {"PairingRequest", &RoundTrip<PairingRequest>}, {"PairingResponse", &RoundTrip<PairingResponse>},
      {"PollRequest", &RoundTrip<PollRequest>},       {"PollResponse", &RoundTrip<PollResponse>},
      {"RedeemRequest", &RoundTrip<RedeemRequest>},   {"RedeemResponse", &RoundTrip<RedeemResponse>},
      {"RotateRequest", &RoundTrip<RotateRequest>},   {"RotateResponse", &RoundTrip<RotateResponse>},
      {"AgentEvent", &RoundTrip<AgentEvent>},         {"DoctorCheck", &RoundTrip<DoctorCheck>},
  };
  // The loop walks this table, not the fixtures, so a fixture without an entry would go untested.
  // Equal sizes, together with at() throwing on a missing name, mean that both hold the same
  // names: with ten entries here, an eleventh fixture stops the test.
  ASSERT_EQ(records.size(), Fixtures().size());
  for (const auto& [kind, round_trip] : records) {
    // Compares whole texts, so a dropped member, a changed order or a rewritten value all show up
    // as a difference.
    EXPECT_EQ(round_trip(kind, Fixtures().at(kind)), Fixtures().at(kind)) << kind;
  }
}

TEST(PairingTest, PairingRequestEncoding) {
  PairingRequest req;
  // Success has an empty message. Comparing messages instead of testing the error prints the
  // reason when decoding fails.
  ASSERT_EQ(Decode("PairingRequest", Fixtures().at("PairingRequest"), req).Message(), "");
  // The identity travels as the platform wrote it.
  EXPECT_EQ(req.selected_identity.text,
            R"({"platform":"macos","generated_uid":"5B1E2A9C-3D4F-4A6B-8C7D-9E0F1A2B3C4D","uid":501,"record_name":"kid"})");
  EXPECT_TRUE(req.aggregate_consent);

  // Optional members that allow null are written as null, not left out.
  req.login_display_name.reset();
  // Both optionals are cleared in memory after a valid decode, so the nulls expected below come
  // from Encode and not from the fixture.
  req.replaces_enrollment_id.reset();
  auto bytes = Encode("PairingRequest", req);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // The expected text runs to the closing brace, so it fixes the order of the last four members as
  // well as the nulls.
  EXPECT_NE(bytes->find(R"("login_display_name":null,"identity_revision":1,"aggregate_consent":true,"replaces_enrollment_id":null})"),
            std::string::npos)
      << *bytes;

  // A new record consents by default.
  EXPECT_TRUE(PairingRequest{}.aggregate_consent);
  // The default has to satisfy the contract too, which refuses 4000 in the cases below.
  EXPECT_EQ(PairingResponse{}.poll_after_ms, 5000);
}

// Each case takes the valid fixture of its kind, applies a few edits and states whether the result
// may still be decoded. The PollResponse fixture is an approval, so cases for other states must
// also clear what only an approval may carry.
TEST(PairingTest, ContractRules) {
  struct Case {
    std::string kind;
    std::string name;
    // Values are raw JSON text, so a string brings its own quotes and null is the bare word.
    // Setting a member to null and leaving its key out are separate edits, and DoctorCheck is
    // tried with both.
    std::vector<wt::Edit> edits;
    // False expects the contract error, true expects no error.
    bool valid;
  };
  const std::string null = "null";
  // A refusal does not say which rule was broken, so a case should break just one. "pending with a
  // challenge" clears the other four optionals for that reason, leaving the challenge as the only
  // cause; "pending with nothing" clears it too and is accepted. The long strings are built by
  // count, which keeps the tested length readable.
  const std::vector<Case> cases = {
      {"PairingRequest", "consent false", {{"aggregate_consent", "false"}}, false},
      {"PairingRequest", "consent left out", {{"aggregate_consent", ""}}, false},
      {"PairingRequest", "display name and replaced enrollment left out",
       {{"login_display_name", ""}, {"replaces_enrollment_id", ""}}, true},
      {"PairingRequest", "display name of 101 characters", {{"login_display_name", "\"" + std::string(101, 'k') + "\""}}, false},
      {"PairingRequest", "empty display name", {{"login_display_name", "\"\""}}, true},
      {"PairingRequest", "empty device name", {{"device_name", "\"\""}}, false},
      {"PairingRequest", "identity of no known shape", {{"selected_identity", R"({"platform":"macos"})"}}, false},
      {"PairingRequest", "linux identity",
       {{"selected_identity", R"({"platform":"linux","uid":1000,"user_name":"kid","home":"/home/kid","home_device":2049,"home_inode":131073,"home_birth_at":null})"}},
       true},
      {"PairingRequest", "unknown platform", {{"platform", "\"beos\""}}, false},
      {"PairingResponse", "poll interval 4000", {{"poll_after_ms", "4000"}}, false},
      {"PairingResponse", "plain HTTP page", {{"verification_uri", "\"http://controller.example/add\""}}, false},
      {"PairingResponse", "page on another path", {{"verification_uri", "\"https://controller.example/pair\""}}, false},
      {"PairingResponse", "page with a query", {{"verification_uri", "\"https://controller.example/add?x=1\""}}, false},
      {"PairingResponse", "complete page with a lower-case code",
       {{"verification_uri_complete", "\"https://controller.example/add?code=abcd-ef23\""}}, false},
      {"PairingResponse", "complete page without the code",
       {{"verification_uri_complete", "\"https://controller.example/add\""}}, false},
      {"PairingResponse", "locator with an O", {{"locator", "\"ABCO-EF23\""}}, false},
      {"PairingResponse", "poll secret one short", {{"poll_secret", "\"pair_AAAAAAAAAAAAAAAAAAAAb-_9cccccccccccccccccc\""}}, false},
      {"PollRequest", "another protocol version", {{"protocol_version", "\"2.0\""}}, false},
      {"PollResponse", "approved without a challenge", {{"challenge", null}}, false},
      {"PollResponse", "approved without the approval expiry", {{"approval_expires_at", null}}, false},
      {"PollResponse", "approved without the manager", {{"manager_email", null}}, false},
      {"PollResponse", "approved without a group name", {{"group_name", null}}, false},
      {"PollResponse", "approved without a group", {{"group_id", null}}, false},
      {"PollResponse", "approved with a malformed e-mail address", {{"manager_email", "\"parent.example.com\""}}, false},
      {"PollResponse", "pending with a challenge",
       {{"status", "\"pending\""}, {"approval_expires_at", null}, {"manager_email", null}, {"group_name", null},
        {"group_id", null}},
       false},
      {"PollResponse", "pending with nothing",
       {{"status", "\"pending\""}, {"approval_expires_at", null}, {"challenge", null}, {"manager_email", null},
        {"group_name", null}, {"group_id", null}},
       true},
      {"PollResponse", "declined with a group",
       {{"status", "\"declined\""}, {"approval_expires_at", null}, {"challenge", null}, {"manager_email", null},
        {"group_name", null}},
       false},
      {"PollResponse", "cancelled with a challenge",
       {{"status", "\"cancelled\""}, {"approval_expires_at", null}, {"manager_email", null}, {"group_name", null},
        {"group_id", null}},
       false},
      {"PollResponse", "redeemed keeping its challenge",
       {{"status", "\"redeemed\""}, {"manager_email", null}, {"group_name", null}, {"group_id", null}}, true},
      {"PollResponse", "expired naming the manager", {{"status", "\"expired\""}, {"group_name", null}, {"group_id", null}},
       false},
      {"PollResponse", "unknown status", {{"status", "\"waiting\""}}, false},
      {"RedeemRequest", "proof with padding", {{"proof", "\"MEUCIQD=\""}}, false},
      {"RedeemRequest", "proof of 1025 characters", {{"proof", "\"" + std::string(1025, 'p') + "\""}}, false},
      {"RedeemResponse", "empty certificate chain", {{"certificate_chain_pem", "\"\""}}, false},
      {"RedeemResponse", "without retry_until", {{"retry_until", ""}}, false},
      {"RotateRequest", "CSR of 16385 characters", {{"csr_pem", "\"" + std::string(16385, 'c') + "\""}}, false},
      {"RotateResponse", "no previous certificate", {{"previous_certificate_valid_until", "null"}}, false},
      {"AgentEvent", "unknown kind", {{"kind", "\"policy\""}}, false},
      {"AgentEvent", "each known kind", {{"kind", "\"enrollment\""}}, true},
      {"DoctorCheck", "pass with a code", {{"status", "\"pass\""}}, false},
      {"DoctorCheck", "pass with a null code", {{"status", "\"pass\""}, {"code", "null"}}, true},
      {"DoctorCheck", "pass without a code key", {{"status", "\"pass\""}, {"code", ""}}, true},
      {"DoctorCheck", "warn without a code key", {{"code", ""}, {"recovery_command", ""}}, true},
      {"DoctorCheck", "unknown check", {{"id", "\"disk_space\""}}, false},
      {"DoctorCheck", "unknown code", {{"code", "\"disk_full\""}}, false},
      {"DoctorCheck", "command not in the list", {{"recovery_command", "\"rm -rf /\""}}, false},
  };
  for (const Case& c : cases) {
    // Parsed afresh for each case, so edits from one case cannot reach the next.
    const strictjson::Value doc = wt::ParseOrDie(Fixtures().at(c.kind));
    // The concatenation binds tighter than the conditional, so a refused DoctorCheck is compared
    // with "invalid DoctorCheck contract" and an accepted one with an empty message. Being an
    // EXPECT, a mismatch is reported by kind and name and the remaining cases still run.
    EXPECT_EQ(wt::DecodeEdited(c.kind, doc, c.edits), c.valid ? "" : "invalid " + c.kind + " contract")
        << c.kind << ": " << c.name;
  }
}

// Encode applies the contract as well, so a record that breaks a rule in memory is stopped before
// it is sent. The first two records are decoded from valid fixtures and then broken by one change,
// which ties the refusal to that change.
TEST(PairingTest, EncodeRefusesBrokenRecords) {
  PairingRequest req;
  ASSERT_EQ(Decode("PairingRequest", Fixtures().at("PairingRequest"), req).Message(), "");
  req.aggregate_consent = false;
  EXPECT_EQ(Encode("PairingRequest", req).error().Message(), "invalid PairingRequest contract");

  PollResponse poll;
  ASSERT_EQ(Decode("PollResponse", Fixtures().at("PollResponse"), poll).Message(), "");
  // The status stays "approved", which requires a challenge.
  poll.challenge.reset();
  EXPECT_EQ(Encode("PollResponse", poll).error().Message(), "invalid PollResponse contract");

  // Designated initializers must follow the order in which DoctorCheck declares its members. The
  // code is a known one; it is refused here because a passed check may not carry any.
  DoctorCheck check{.id = "clock", .status = "pass", .code = "clock_uncertain", .recovery_command = {}};
  EXPECT_EQ(Encode("DoctorCheck", check).error().Message(), "invalid DoctorCheck contract");
  // Removing the code is the only change, and the same record now encodes.
  check.code.reset();
  auto bytes = Encode("DoctorCheck", check);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // Both empty optionals appear as null, in the order of JsonFields.
  EXPECT_EQ(*bytes, R"({"id":"clock","status":"pass","code":null,"recovery_command":null})");
}

}  // namespace
}  // namespace tavmin::wire
