/*
 * Tests the request checks at their exact limits and the replies byte for byte. Small builders
 * produce JSON of a chosen depth, value count or content; the tables pass it to strictObject,
 * integral or DecodeObservationRequest and compare the result, where nullopt or false stands for a
 * refusal. The last test fixes the encoded form of each reply, including which members are left
 * out.
 */
#include "macos/helper/records.h"

#include <gtest/gtest.h>

#include <string>

#include "macos/helper/frame.h"
#include "strictjson/strictjson.h"

namespace tavmin::macos::helper {
namespace {

const char kGUID[] = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// {"a":[[...0...]]} with the 0 at level 1 + arrays.
std::string Nested(int arrays) { return "{\"a\":" + Repeat("[", arrays) + "0" + Repeat("]", arrays) + "}"; }

// {"a":[0,...]}: 2 + zeros values.
std::string Wide(int zeros) {
  std::string out = "{\"a\":[";
  for (int i = 0; i < zeros; ++i) out += i == 0 ? "0" : ",0";
  return out + "]}";
}

// {"k0":0,...}: 1 + members values, and as many names.
std::string Members(int members) {
  std::string out = "{";
  // The first member opens without a comma, and the number in each name keeps the names distinct,
  // since the strict reader refuses duplicates.
  for (int i = 0; i < members; ++i) out += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
  return out + "}";
}

TEST(StrictObject, Bounds) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // Nested(15) has arrays at levels 1 to 15 and the 0 at level 16, the deepest allowed. Wide(8190)
  // makes 8,192 values: the object, the array and the zeros. Members(8191) also makes 8,192 and
  // would fail if its names counted. In the two size cases the 8 subtracted is the text around the
  // x's: six bytes before them and two after.
  const Case cases[] = {
      {"16 levels below the top", Nested(15), true},
      {"17 levels below the top", Nested(16), false},
      {"8,192 values", Wide(8190), true},
      {"8,193 values", Wide(8191), false},
      {"member names are not counted", Members(8191), true},
      {"empty object", "{}", true},
      {"empty body", "", false},
      {"array at the top", "[]", false},
      {"string at the top", "\"x\"", false},
      {"duplicate key", R"({"a":1,"a":1})", false},
      {"invalid UTF-8", "{\"a\":\"\xFF\"}", false},
      {"trailing data", "{} {}", false},
      {"262,144 bytes", "{\"a\":\"" + std::string(262144 - 8, 'x') + "\"}", true},
      {"262,145 bytes", "{\"a\":\"" + std::string(262145 - 8, 'x') + "\"}", false},
  };
  for (const Case& c : cases) {
    base::Result<strictjson::Value> v = strictObject(c.body);
    EXPECT_EQ(v.ok(), c.ok) << c.name;
    if (!v.ok()) {
      // Every refusal carries the same code, whichever bound or syntax rule was broken.
      EXPECT_EQ(v.error().Message(), "invalid_invocation") << c.name;
    }
  }
}

TEST(StrictObject, IntegralTable) {
  struct Case {
    const char* json;
    std::optional<int64_t> want;
  };
  // The forms 5, 5.0 and 1e3 count as whole numbers. 9223372036854775807 must come back exactly,
  // which a reading through double alone could not do. 9223372036854775808 is 2^63, one past the
  // range, and 9.3e18 lies above it too; 1e400 does not fit a double at all.
  const Case cases[] = {
      {"5", 5},
      {"5.0", 5},
      {"1e3", 1000},
      {"1000.0", 1000},
      {"-0", 0},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"9.3e18", std::nullopt},
      {"5.5", std::nullopt},
      {"1e-1", std::nullopt},
      {"1e400", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    base::Result<strictjson::Value> v = strictjson::Decode(c.json);
    // The decoder has to accept each text, so that a nullopt below is the verdict of integral and
    // not a syntax error.
    ASSERT_TRUE(v.ok()) << c.json;
    EXPECT_EQ(integral(*v), c.want) << c.json;
  }
}

TEST(StrictObject, NamesAndUUIDs) {
  // Mixed case is accepted and comes back in upper case.
  EXPECT_EQ(canonicalUUID("2f1c7e4a-93d0-4B6E-8a51-0c3d9e7f1a22"), kGUID);
  // The first text has the right length of 36, but its first dash has moved to the end. The second
  // is one digit short, the third ends in a letter that is no hexadecimal digit, and the braces
  // make the fourth 37 bytes long.
  for (const char* bad : {"2F1C7E4A93D0-4B6E-8A51-0C3D9E7F1A22-", "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A2",
                          "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A2G", "{2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A2}"}) {
    EXPECT_EQ(canonicalUUID(bad), std::nullopt) << bad;
  }
  // A leading underscore is allowed, and 64 bytes is the longest name.
  for (const std::string& good : {std::string("kid"), std::string("_mbsetupuser"), std::string("a.b-c_9"),
                                  std::string(64, 'a')}) {
    EXPECT_TRUE(validLocalName(good)) << good;
  }
  // Digits and dashes are allowed inside a name but not at its start. The last text ends in a
  // two-byte UTF-8 letter, and neither byte is among the accepted ASCII characters.
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("9kid"), std::string("-kid"),
                                 std::string("ki d"), std::string("kid/"), std::string("k\xC3\xA9")}) {
    EXPECT_FALSE(validLocalName(bad)) << bad;
  }
}

// Both arguments are inserted as raw JSON, so a caller writes the quotes of a text version itself
// and can also pass a number or null.
std::string Request(std::string_view version, std::string_view account) {
  return std::string(R"({"observe_version":)") + std::string(version) + R"(,"account":)" + std::string(account) + "}";
}

// The UUID and name are quoted here, but uid is raw JSON, which lets a case pass 5.0, -1 or a
// quoted "5".
std::string AccountJSON(std::string_view guid, std::string_view uid, std::string_view name) {
  return std::string(R"({"generated_uid":")") + std::string(guid) + R"(","uid":)" + std::string(uid) +
         R"(,"record_name":")" + std::string(name) + "\"}";
}

TEST(ObservationRequest, AcceptsExactlyTheRecord) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<Account> want;
  };
  // The initializer follows the order of the struct's fields, with the name before the uid, not
  // the order of the JSON members.
  const Account kid{kGUID, "kid", 501};
  // The uid limit is tried on both sides: 4294967295 is the largest uint32_t and 4294967296 is
  // refused rather than wrapped to 0. A lower-case UUID is refused here although canonicalUUID
  // would convert it, because a request must already carry the canonical form. Missing and extra
  // members are refused at both levels or in the account, even an extra one whose value is null.
  const Case cases[] = {
      {"plain", Request(R"("1.2")", AccountJSON(kGUID, "501", "kid")), kid},
      {"members in any order",
       std::string(R"({"account":{"record_name":"kid","uid":501,"generated_uid":")") + kGUID +
           R"("},"observe_version":"1.2"})",
       kid},
      {"uid 5.0 is 5", Request(R"("1.2")", AccountJSON(kGUID, "5.0", "kid")), Account{kGUID, "kid", 5}},
      {"uid 4294967295", Request(R"("1.2")", AccountJSON(kGUID, "4294967295", "kid")),
       Account{kGUID, "kid", 4294967295u}},
      {"uid 4294967296", Request(R"("1.2")", AccountJSON(kGUID, "4294967296", "kid")), std::nullopt},
      {"uid 5.5", Request(R"("1.2")", AccountJSON(kGUID, "5.5", "kid")), std::nullopt},
      {"uid as text", Request(R"("1.2")", AccountJSON(kGUID, "\"5\"", "kid")), std::nullopt},
      {"uid -1", Request(R"("1.2")", AccountJSON(kGUID, "-1", "kid")), std::nullopt},
      {"lower-case UUID", Request(R"("1.2")", AccountJSON("2f1c7e4a-93d0-4b6e-8a51-0c3d9e7f1a22", "501", "kid")),
       std::nullopt},
      {"name of 65 bytes", Request(R"("1.2")", AccountJSON(kGUID, "501", std::string(65, 'k'))), std::nullopt},
      {"version 1.1", Request(R"("1.1")", AccountJSON(kGUID, "501", "kid")), std::nullopt},
      {"version as a number", Request("1.2", AccountJSON(kGUID, "501", "kid")), std::nullopt},
      {"account null", Request(R"("1.2")", "null"), std::nullopt},
      {"extra member in the account",
       Request(R"("1.2")", std::string(R"({"generated_uid":")") + kGUID + R"(","uid":501,"record_name":"kid","x":1})"),
       std::nullopt},
      {"member missing", Request(R"("1.2")", std::string(R"({"generated_uid":")") + kGUID + R"(","uid":501})"),
       std::nullopt},
      {"extra top-level member",
       std::string(R"({"observe_version":"1.2","account":)") + AccountJSON(kGUID, "501", "kid") + R"(,"x":null})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    base::Result<Account> got = DecodeObservationRequest(c.body);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), "invalid_invocation") << c.name;
    }
  }
}

TEST(HelperRecords, GoldenBytes) {
  // The members come out in the order of JsonFields, not in the order they are set here. An
  // optional that holds false is still written, while an unset one is left out; record_absent is a
  // plain bool and disappears when false.
  AccessResponse completed = CompletedResponse();
  completed.AuthenticationAllowed = false;
  completed.ConsoleSession = true;
  completed.Held = false;
  completed.SSHDenied = true;
  completed.ObservedAt = 1763629200;
  completed.Policies = {{"0123456789abcdef0123456789abcdef", 1763632800}};
  EXPECT_EQ(strictjson::Marshal(completed),
            R"({"access_version":"1.0","authentication_allowed":false,"console_session":true,"held":false,)"
            R"("observed_at":1763629200,"policies":[{"resource_id":"0123456789abcdef0123456789abcdef",)"
            R"("release_at":1763632800}],"ssh_denied":true,"status":"completed"})");

  // An empty policy list is written as [] and not omitted. The status is still "completed",
  // because a missing record is an answer and not a failure.
  AccessResponse absent = RecordAbsentResponse();
  absent.AuthenticationError = "account_unavailable";
  absent.ObservedAt = 1;
  EXPECT_EQ(strictjson::Marshal(absent),
            R"({"record_absent":true,"access_version":"1.0","authentication_error":"account_unavailable",)"
            R"("observed_at":1,"policies":[],"status":"completed"})");

  EXPECT_EQ(strictjson::Marshal(FailedResponse("native_session_unavailable", 1763629200)),
            R"({"access_version":"1.0","code":"native_session_unavailable","observed_at":1763629200,)"
            R"("policies":[],"status":"failed"})");

  // With no account set, the member is left out and not written as null.
  InspectResponse invalid;
  invalid.Code = "invalid_invocation";
  invalid.Status = "failed";
  EXPECT_EQ(strictjson::Marshal(invalid), R"({"code":"invalid_invocation","native_version":"1.0","status":"failed"})");

  InspectResponse inspected;
  // The two flags are administrator, then system account.
  inspected.Account = Identity{kGUID, true, false, "parent", 502};
  inspected.Status = "unchanged";
  EXPECT_EQ(strictjson::Marshal(inspected),
            std::string(R"({"account":{"generated_uid":")") + kGUID +
                R"(","is_administrator":true,"is_system_account":false,"record_name":"parent","uid":502},)"
                R"("native_version":"1.0","status":"unchanged"})");
  // The administrator flag alone is enough; this identity is no system account.
  EXPECT_TRUE(inspected.Account->Protected());

  base::Result<std::string> probe = EncodeProbe("ES_NEW_CLIENT_RESULT_SUCCESS");
  ASSERT_TRUE(probe.ok());
  EXPECT_EQ(*probe, R"({"probe_version":"1.0","result":"ES_NEW_CLIENT_RESULT_SUCCESS"})");
}

}  // namespace
}  // namespace tavmin::macos::helper
