/*
 * Drives Decode and Encode against the embedded contract schema, after holding that document to
 * its source file. Bodies come from literals and from SyncRequest fixtures, some altered as a
 * generic value and written back to bytes. A refusal is told by its message, and an empty message
 * means acceptance, so the message that wins shows which check ran first. Records are compared
 * through their marshalled bytes. The last test calls Decode from several threads at once.
 */
#include "wire/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "strictjson/writer.h"
#include "testing/temp_dir.h"
#include "wire/contracts_schema.h"
#include "wire/sync_request.h"
#include "wire/testing_fixtures.h"

namespace tavmin::wire {
namespace {

using testkit::ReadTestdata;

TEST(ContractsDocument, EmbeddedBytesAndShape) {
  // The build embeds the file byte for byte: the daemon and the desktop application must carry
  // identical bytes.
  EXPECT_EQ(ContractsSchema(), tavmin::testing::ReadFileOrDie(std::string(TAVMIN_SOURCE_DIR) +
                                                              "/contracts/contracts.schema.json"));
  auto doc = strictjson::Decode(ContractsSchema());
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  std::vector<std::string> top;
  for (const auto& m : doc->object()) top.push_back(m.first);
  // The names are compared in document order, so a reordered top level fails just like a missing
  // or added member.
  EXPECT_EQ(top, (std::vector<std::string>{"$schema", "$id", "$defs"}));
  EXPECT_EQ(doc->Find("$schema")->text(), "https://json-schema.org/draft/2020-12/schema");
  const std::string id = doc->Find("$id")->text();
  // rfind with position 0 can match only at the start, which makes this a prefix test; the host
  // between prefix and suffix is left open.
  EXPECT_EQ(id.rfind("https://", 0), 0u) << id;
  EXPECT_TRUE(id.ends_with(".invalid/contracts/redesign/contracts.schema.json")) << id;

  // Every contract that passes through the codec, and the definitions they reference.
  const strictjson::Value* defs = doc->Find("$defs");
  ASSERT_NE(defs, nullptr);
  // An exact count: adding or removing a definition must change it, even when the name is not in
  // the list below.
  EXPECT_EQ(defs->object().size(), 90u);
  for (const char* name :
       {"AgentEvent", "AgentProblem", "Capabilities", "DesiredState", "Detection", "DoctorCheck",
        "ID", "Inventory", "LeaseRequest", "NativeIdentity", "PairingRequest", "PairingResponse",
        "PollRequest", "PollResponse", "RedeemRequest", "RedeemResponse", "RotateRequest",
        "RotateResponse", "SessionEndingMessage", "SessionLogoutReadyMessage",
        "SessionRequestTimeMessage", "SessionStatusMessage", "SessionWarningShownMessage",
        "SyncRequest", "SyncResponse", "UsageBatch"}) {
    EXPECT_NE(defs->Find(name), nullptr) << name;
  }
}

// Traced through IntegerTokenOK: 9007199254740992 has 16 digits, so it passes the length test and
// fails the final comparison by one. The values of 19 digits and more stop at the length test,
// before any arithmetic. "1e3" stops at the "e", and "-1" is read as 1 and refused because a minus
// sign needs a zero.
TEST(Codec, IntegerRule) {
  struct Case {
    const char* body;
    const char* want;
  };
  // The contract (Counter) would admit the integers 1 and 1000; the rule refuses their other
  // spellings before any contract is looked at.
  for (const Case& c : std::vector<Case>{
           {"0", ""},
           {"-0", ""},  // negative zero reads as 0
           {"1", ""},
           {"9007199254740991", ""},
           {"9007199254740992", "invalid integer token"},
           {"9223372036854775807", "invalid integer token"},
           {"9223372036854775808", "invalid integer token"},
           {"123456789012345678901234567890", "invalid integer token"},
           {"1.0", "invalid integer token"},
           {"1e3", "invalid integer token"},
           {"1E3", "invalid integer token"},
           {"0.5", "invalid integer token"},
           {"-1", "invalid integer token"},
           {"-0.0", "invalid integer token"},
           {"-9007199254740991", "invalid integer token"},
       }) {
    strictjson::Value v;
    EXPECT_EQ(Decode("Counter", c.body, v).Message(), c.want) << c.body;
  }
  // Anywhere in the value, keys and strings aside.
  strictjson::Value v;
  // The check descends from the object to its array, to the nested object and to 2.5. In the next
  // body only a key and a string look like numbers, so it passes the integer rule and Counter
  // refuses the object.
  EXPECT_EQ(Decode("Counter", R"({"a":[1,{"b":[2.5]}]})", v).Message(), "invalid integer token");
  EXPECT_EQ(Decode("Counter", R"({"1.5":"2.5"})", v).Message(), "invalid Counter contract");
}

TEST(Codec, ChecksRunInOrder) {
  struct Case {
    const char* kind;
    std::string body;
    const char* want;
  };
  // Padding of spaces keeps the body well-formed JSON, so only its size can get it refused.
  const std::string big(strictjson::kMaxBytes + 1, ' ');
  for (const Case& c : std::vector<Case>{
           // Every strict JSON failure has the one text, whatever its own.
           {"Counter", "", "invalid wire JSON"},
           {"Counter", "{\"a\":1,\"\\u0061\":2}", "invalid wire JSON"},
           {"Counter", "1 2", "invalid wire JSON"},
           {"Counter", "\xEF\xBB\xBF" "1", "invalid wire JSON"},
           {"Counter", "\"\\ud800\"", "invalid wire JSON"},
           {"Counter", "[" + big + "1]", "invalid wire JSON"},
           {"Counter", std::string(65, '[') + std::string(65, ']'), "invalid wire JSON"},
           // An unknown name is refused only after the JSON and integer checks.
           {"NoSuchContract", "{", "invalid wire JSON"},
           {"NoSuchContract", "[1.5]", "invalid integer token"},
           {"NoSuchContract", "[1]", "unknown wire contract"},
           {"", "1", "unknown wire contract"},
           // Names are looked up exactly: no pointer syntax, no other case.
           {"counter", "1", "unknown wire contract"},
           {"#/$defs/Counter", "1", "unknown wire contract"},
           {"Counter", "\"1\"", "invalid Counter contract"},
           {"Counter", "1", ""},
       }) {
    strictjson::Value v;
    // Only the first 40 bytes are printed, since one body is longer than kMaxBytes.
    EXPECT_EQ(Decode(c.kind, c.body, v).Message(), c.want) << c.kind << " " << c.body.substr(0, 40);
  }
}

TEST(Codec, ErrorsMatchTheirSentinels) {
  strictjson::Value v;
  EXPECT_TRUE(base::Is(Decode("Counter", "x", v), ErrInvalidWireJSON));
  EXPECT_TRUE(base::Is(Decode("Counter", "1.5", v), ErrInvalidIntegerToken));
  EXPECT_TRUE(base::Is(Decode("Nope", "1", v), ErrUnknownWireContract));
  base::Error err = Decode("SyncRequest", "{}", v);
  // A contract breach has no sentinel: Check makes a new node for each one, so it is found by
  // type, and the kind is read from it. err keeps the node alive while ce is used.
  const ContractError* ce = base::As<ContractError>(err);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->kind(), "SyncRequest");
  EXPECT_EQ(err.Message(), "invalid SyncRequest contract");
}

TEST(Codec, RefusedBodyLeavesTargetUnchanged) {
  const std::string good = ReadTestdata("sync_request_full.golden");
  SyncRequest before;
  // An error tests true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(Decode("SyncRequest", good, before));
  const std::string before_bytes = strictjson::Marshal(before);

  strictjson::Value extra = testkit::ParseOrDie(good);
  testkit::Set(extra, "status.unknown_member", "true");
  strictjson::Value bad_int = testkit::ParseOrDie(good);
  testkit::Set(bad_int, "request_sequence", "43.0");
  strictjson::Value other = testkit::ParseOrDie(good);
  // The new sequence is a plain integer and only device_id has the wrong type, so a decoder that
  // filled the target member by member could leave the 7 behind.
  testkit::Set(other, "request_sequence", "7");
  testkit::Set(other, "device_id", "1");

  struct Case {
    const char* kind;
    std::string body;
    const char* want;
  };
  // Each layer refuses at least one body: the schema, the integer rule, the JSON reader (the last
  // byte is cut off) and the name lookup.
  for (const Case& c : std::vector<Case>{
           {"SyncRequest", strictjson::WriteValue(extra), "invalid SyncRequest contract"},
           {"SyncRequest", strictjson::WriteValue(bad_int), "invalid integer token"},
           {"SyncRequest", strictjson::WriteValue(other), "invalid SyncRequest contract"},
           {"SyncRequest", good.substr(0, good.size() - 1), "invalid wire JSON"},
           {"NoSuchContract", good, "unknown wire contract"},
       }) {
    SyncRequest target = before;
    EXPECT_EQ(Decode(c.kind, c.body, target).Message(), c.want);
    EXPECT_EQ(strictjson::Marshal(target), before_bytes) << c.want;

    // A strictjson::Value target selects the non-template Decode, which moves the checked value in
    // without Bind, so it needs its own check.
    strictjson::Value generic = testkit::ParseOrDie(R"({"kept":true})");
    EXPECT_EQ(Decode(c.kind, c.body, generic).Message(), c.want);
    EXPECT_EQ(strictjson::WriteValue(generic), R"({"kept":true})");
  }
}

TEST(Codec, DecodingTwiceGivesTheSameRecord) {
  const std::string body = ReadTestdata("sync_request_full.json");
  // Both calls read the same compiled table, so a difference would point to state carried over
  // between calls or a member left unset.
  SyncRequest a, b;
  ASSERT_FALSE(Decode("SyncRequest", body, a));
  ASSERT_FALSE(Decode("SyncRequest", body, b));
  EXPECT_EQ(strictjson::Marshal(a), strictjson::Marshal(b));
}

TEST(Codec, MembersTheRecordDoesNotHoldAreIgnored) {
  // The contract admits the member; a record that does not hold it still decodes.
  struct Narrow {
    std::string health;
    static constexpr auto JsonFields() { return std::tuple{strictjson::Field("health", &Narrow::health)}; }
  };
  Narrow n;
  // The whole body must satisfy WebsiteStatus first; only then does the lenient Bind pass over the
  // three members that Narrow lacks.
  ASSERT_FALSE(Decode("WebsiteStatus",
                      R"({"health":"unknown","enforcement":"active","code":null,"observed_at":null})", n));
  EXPECT_EQ(n.health, "unknown");
}

TEST(Codec, EncodeRunsTheDecodeChecksOnItsOwnBytes) {
  SyncRequest req;
  ASSERT_FALSE(Decode("SyncRequest", ReadTestdata("sync_request_full.json"), req));

  // Over the size bound: refused before the contract (whose name limit it also breaks) is asked.
  SyncRequest huge = req;
  // The name alone fills kMaxBytes, so its quotes and the other members take the bytes over the
  // bound. The fixture must hold at least one extra admin and, for the next case, one time
  // request.
  huge.status.extra_admins[0].name.assign(strictjson::kMaxBytes, 'n');
  auto bytes = Encode("SyncRequest", huge);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Message(), "invalid wire JSON");

  // Just under the bound still goes: 128 time requests with long reasons fit, the limit is bytes.
  SyncRequest wide = req;
  wide.time_requests.assign(128, req.time_requests[0]);
  // Only the first entry differs; the other 127 are identical copies, which the contract accepts.
  wide.time_requests[0].reason = std::string(500, 'r');
  EXPECT_TRUE(Encode("SyncRequest", wide).ok());

  SyncRequest over_int = req;
  // The record takes the value without complaint; it is refused when Encode checks the bytes it
  // has written. The same goes for the -1 below.
  over_int.request_sequence = kMaxWireInteger + 1;
  bytes = Encode("SyncRequest", over_int);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Message(), "invalid integer token");

  SyncRequest negative = req;
  negative.status.journal_bytes = -1;
  bytes = Encode("SyncRequest", negative);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Message(), "invalid integer token");

  bytes = Encode("NoSuchContract", req);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Message(), "unknown wire contract");

  // A generic value takes the non-template Encode, which writes it and puts the bytes through the
  // same Check.
  auto generic = Encode("Counter", testkit::ParseOrDie("12"));
  ASSERT_TRUE(generic.ok());
  EXPECT_EQ(*generic, "12");
}

TEST(Codec, ConcurrentFirstCallsShareOneTable) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated. i is captured by value because the loop goes on changing it.
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      strictjson::Value v;
      // Even the unknown name needs the table, as the lookup comes after Table(); call_once makes
      // other threads wait until the build is done.
      results[i] = Decode(i % 2 ? "Counter" : "Nope", "1", v).Message();
    });
  }
  // All threads must be joined before results is read, or the reads would race with the writes.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i], i % 2 ? "" : "unknown wire contract");
  }
}

}  // namespace
}  // namespace tavmin::wire
