/*
 * Tests the session channel's records and their contract in both directions. A full status fixture
 * is decoded and encoded again to golden bytes, and messages built in code are compared with
 * literal JSON. The rule tables then edit that one valid fixture, or write small messages out by
 * hand, and expect either no error or the kind's single error text. The last test breaks decoded
 * records in memory and expects Encode to refuse them with the same text that Decode gives.
 */
#include "wire/session.h"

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

// Dotted paths name records nested in a status; for the list usage.hours it is the record of one
// hour.
TAVMIN_WIRE_SHAPE("SessionStatus", SessionStatus);
TAVMIN_WIRE_SHAPE("SessionStatus.deadline", StatusDeadline);
TAVMIN_WIRE_SHAPE("SessionStatus.lease", StatusLease);
TAVMIN_WIRE_SHAPE("SessionStatus.ask", StatusAsk);
TAVMIN_WIRE_SHAPE("SessionStatus.request", StatusRequest);
TAVMIN_WIRE_SHAPE("SessionStatus.usage", StatusUsage);
TAVMIN_WIRE_SHAPE("SessionStatus.usage.hours", StatusHour);
TAVMIN_WIRE_SHAPE("SessionStatus.usage_summary", StatusUsageSummary);
// Health goes by a contract name of its own, although here it is reached as the health member of
// SessionStatus.
TAVMIN_WIRE_SHAPE("Health", Health);
TAVMIN_WIRE_SHAPE("SessionStatusMessage", SessionStatusMessage);
TAVMIN_WIRE_SHAPE("SessionEndingMessage", SessionEndingMessage);
TAVMIN_WIRE_SHAPE("SessionEndingMessage.payload", SessionEndingPayload);
TAVMIN_WIRE_SHAPE("SessionRequestTimeMessage", SessionRequestTimeMessage);
TAVMIN_WIRE_SHAPE("SessionRequestTimeMessage.payload", SessionRequestTimePayload);
TAVMIN_WIRE_SHAPE("SessionLogoutReadyMessage", SessionLogoutReadyMessage);
TAVMIN_WIRE_SHAPE("SessionLogoutReadyMessage.payload", SessionLogoutReadyPayload);
TAVMIN_WIRE_SHAPE("SessionWarningShownMessage", SessionWarningShownMessage);
TAVMIN_WIRE_SHAPE("SessionWarningShownMessage.payload", SessionWarningShownPayload);

// The same text whichever member is wrong, so a failing row can be told apart only by the case
// name printed with it.
constexpr char kInvalidStatus[] = "invalid SessionStatusMessage contract";

// 64 lower-case hex digits, the form that warning_period requires; upper case or 63 digits are
// refused in StatusRules.
const std::string kPeriod(64, 'a');

TEST(SessionTest, FullStatusMessageRoundTripsToGoldenBytes) {
  SessionStatusMessage msg;
  ASSERT_EQ(Decode("SessionStatusMessage", wt::ReadTestdata("session_status_message_full.json"), msg).Message(), "");
  auto bytes = Encode("SessionStatusMessage", msg);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // The expected bytes come from a separate file, so the input need not be laid out the way Encode
  // writes it.
  EXPECT_EQ(*bytes, wt::ReadTestdata("session_status_message_full.golden"));

  // These checks find what the round trip cannot: decoding and encoding share JsonFields, so a
  // name tied to the wrong member of the same type would still give back the same bytes. Comparing
  // an optional with a plain value also fails when it is empty, so only members reached through ->
  // need has_value first.
  EXPECT_EQ(msg.warning_minutes, 5);
  const SessionStatus& s = msg.payload;
  EXPECT_EQ(s.remaining_ms, 300000);
  ASSERT_TRUE(s.deadline.has_value());
  EXPECT_EQ(s.deadline->kind, "sign_out");
  ASSERT_TRUE(s.lease.has_value());
  EXPECT_EQ(s.lease->spent_ms, 60000);
  EXPECT_EQ(s.ask.reason_code, "pending");
  // The && matters: answered_by may be read only once the request is known to be there.
  ASSERT_TRUE(s.request.has_value() && s.request->answered_by.has_value());
  EXPECT_EQ(s.request->answered_by->name, "Robin");
  // Guards the index 1 on the next line.
  ASSERT_EQ(s.usage.hours.size(), 2u);
  EXPECT_EQ(s.usage.hours[1].quality, "partial");
  EXPECT_EQ(s.usage_summary.member_charged_ms, 3000000);
  EXPECT_EQ(s.websites.enforcement, "active");
  EXPECT_EQ(s.health.until, "2026-11-20T20:00:00Z");
  EXPECT_EQ(s.protection_off_until, "2026-11-20T20:00:00Z");
}

// The status of a daemon that knows nothing yet: the nullable members are written as null, the
// two left-out-when-empty instants are absent.
TEST(SessionTest, StatusWithoutEvidence) {
  // A default-made record leaves state, phase and the health texts empty, so they are set here;
  // schema, type, the figures, the flags and the empty optionals come from the member defaults.
  SessionStatusMessage msg;
  msg.payload.state = "unknown";
  msg.payload.phase = "normal";
  // Filled by position: health, enforcement, code, observed_at. The first two are both texts, so
  // swapping them would still compile.
  msg.payload.websites = {"unknown", "unavailable", std::nullopt, std::nullopt};
  msg.payload.health.health = "unknown";
  // Needed because as_of is empty: HealthRules shows that a status without evidence is refused
  // unless it is marked stale.
  msg.payload.health.stale = true;
  auto bytes = Encode("SessionStatusMessage", msg);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // The members stand in the order of JsonFields, so moving an entry there changes this text. An
  // empty list is written as [], not null.
  EXPECT_EQ(*bytes,
            R"({"schema":"tavmin.session/1","type":"status","warning_minutes":null,"payload":{)"
            R"("state":"unknown","phase":"normal","warning_period":null,"remaining_ms":null,"lower_bound":false,)"
            R"("deadline":null,"state_ends_at":null,"timezone":null,"lease":null,"connected":false,)"
            R"("ask":{"allowed":false,"reason_code":null},"request":null,"usage":{"reported_ms":0,"hours":[]},)"
            R"("usage_summary":{"local_date":null,"member_reported_ms":null,"member_charged_ms":null,"as_of":null},)"
            R"("website_blocks":[],"websites":{"health":"unknown","enforcement":"unavailable","code":null,"observed_at":null},)"
            R"("health":{"reason_code":null,"health":"unknown","as_of":null,"stale":true},"update_required":false}})");
}

// The limits in numbers: a lease may have spent 15 minutes, 900000 ms, so 900001 is refused;
// reminders are 10, 5, 1 or 0 minutes, so 2 and 15 are refused. In "grace" remaining_ms has to be
// present as 0, and null does not count as nothing left.
TEST(SessionTest, StatusRules) {
  // Every row starts from this valid message, so a refusal comes from the row's own edits.
  const strictjson::Value full = wt::Fixture("session_status_message_full.json");
  // An edit is a dotted path and the raw JSON to put there; a number in the path, as in hours.0,
  // picks a list element. Empty text removes the member, which is not the same as "null":
  // warning_minutes may be null but not left out, while protection_off_until may be either. The
  // last row shows that the websites health has its own set of values, without the "recovery" that
  // the Health record admits.
  const std::vector<wt::EditCase> cases = {
      // One-time reminders.
      {"warning 10 minutes ahead", {{"warning_minutes", "10"}}, true},
      {"warning 1 minute ahead", {{"warning_minutes", "1"}}, true},
      {"warning as the grace period begins", {{"warning_minutes", "0"}}, true},
      {"no warning", {{"warning_minutes", "null"}}, true},
      {"warning 2 minutes ahead", {{"warning_minutes", "2"}}, false},
      {"warning 15 minutes ahead", {{"warning_minutes", "15"}}, false},
      {"warning as a string", {{"warning_minutes", "\"5\""}}, false},
      {"warning left out", {{"warning_minutes", ""}}, false},
      // Channel schema and type.
      {"another schema version", {{"schema", "\"tavmin.session/2\""}}, false},
      {"ending type on a status", {{"type", "\"ending\""}}, false},
      // Grace.
      {"grace with time left", {{"payload.phase", "\"grace\""}, {"payload.remaining_ms", "1000"}}, false},
      {"grace with nothing left", {{"payload.phase", "\"grace\""}, {"payload.remaining_ms", "0"}}, true},
      {"grace without a figure", {{"payload.phase", "\"grace\""}, {"payload.remaining_ms", "null"}}, false},
      // Members.
      {"warning period in upper case", {{"payload.warning_period", "\"" + std::string(64, 'A') + "\""}}, false},
      {"warning period of 63 digits", {{"payload.warning_period", "\"" + std::string(63, 'a') + "\""}}, false},
      {"deadline of another kind", {{"payload.deadline.kind", "\"midnight\""}}, false},
      {"deadline at every known kind", {{"payload.deadline.kind", "\"resets\""}}, true},
      {"lease spent over fifteen minutes", {{"payload.lease.spent_ms", "900001"}}, false},
      {"ask reason of another set", {{"payload.ask.reason_code", "\"throttled_hard\""}}, false},
      {"request without who answered", {{"payload.request.answered_by", "null"}}, true},
      {"request with a change id", {{"payload.request.change_id", "null"}}, false},
      {"hour 25", {{"payload.usage.hours.0.hour_ordinal", "25"}}, false},
      {"hour with an empty label", {{"payload.usage.hours.0.label", "\"\""}}, false},
      {"summary figures unknown",
       {{"payload.usage_summary.local_date", "null"}, {"payload.usage_summary.member_reported_ms", "null"},
        {"payload.usage_summary.member_charged_ms", "null"}, {"payload.usage_summary.as_of", "null"}},
       true},
      {"summary with the controller's extra time", {{"payload.usage_summary.account_extra_remaining_ms", "0"}}, false},
      {"pause end left out", {{"payload.protection_off_until", ""}}, true},
      {"pause end null", {{"payload.protection_off_until", "null"}}, true},
      {"website status of the sync request kind", {{"payload.websites.health", "\"recovery\""}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wt::DecodeEdited("SessionStatusMessage", full, c.edits), c.valid ? "" : kInvalidStatus) << c.name;
  }
}

// The rules tie the members together. Without as_of, stale must be true and the health "unknown"
// or "protection_paused". "healthy" must not be stale. A pause needs a real until, and a healthy
// status may carry until only as null or not at all.
TEST(SessionTest, HealthRules) {
  struct Case {
    std::string name;
    std::string json;
    bool valid;
  };
  // The raw string includes the JSON quotes, so it can be joined in directly as the value of as_of
  // or until.
  const std::string at = R"("2026-11-20T08:00:00Z")";
  // Only some members may be absent: reason_code can be left out altogether. "offline" is refused
  // as a reason here because it belongs to the ask, not to the health.
  const std::vector<Case> cases = {
      {"healthy and fresh", R"({"reason_code":null,"health":"healthy","as_of":)" + at + R"(,"stale":false})", true},
      {"healthy but stale", R"({"reason_code":null,"health":"healthy","as_of":)" + at + R"(,"stale":true})", false},
      {"degraded and stale", R"({"reason_code":null,"health":"degraded","as_of":)" + at + R"(,"stale":true})", true},
      {"no evidence, degraded", R"({"reason_code":null,"health":"degraded","as_of":null,"stale":true})", false},
      {"no evidence, unknown", R"({"reason_code":null,"health":"unknown","as_of":null,"stale":true})", true},
      {"no evidence but not stale", R"({"reason_code":null,"health":"unknown","as_of":null,"stale":false})", false},
      {"no evidence, paused",
       R"({"reason_code":null,"health":"protection_paused","as_of":null,"stale":true,"until":)" + at + "}", true},
      {"paused without an end", R"({"reason_code":null,"health":"protection_paused","as_of":)" + at + R"(,"stale":false})",
       false},
      {"paused with a null end",
       R"({"reason_code":null,"health":"protection_paused","as_of":)" + at + R"(,"stale":false,"until":null})", false},
      {"healthy with an end", R"({"reason_code":null,"health":"healthy","as_of":)" + at + R"(,"stale":false,"until":)" + at + "}",
       false},
      {"healthy with a null end",
       R"({"reason_code":null,"health":"healthy","as_of":)" + at + R"(,"stale":false,"until":null})", true},
      {"reason left out", R"({"health":"recovery","as_of":)" + at + R"(,"stale":false})", true},
      {"reason of another set", R"({"reason_code":"offline","health":"recovery","as_of":)" + at + R"(,"stale":false})",
       false},
  };
  strictjson::Value status = wt::Fixture("session_status_message_full.json");
  for (const Case& c : cases) {
    // The edit replaces the whole health object, so a row without until really has none, instead
    // of keeping the one in the fixture. The rules are tried inside a full message, which is why
    // the error names SessionStatusMessage and not Health.
    EXPECT_EQ(wt::DecodeEdited("SessionStatusMessage", status, {{"payload.health", c.json}}),
              c.valid ? "" : kInvalidStatus)
        << c.name;
  }
}

// The four small messages, each in the exact form the other side reads.
TEST(SessionTest, ChannelMessages) {
  // Has to be version-7 text, since request_id is an ID and Encode checks it.
  const std::string id = "01890a5d-ac96-7043-8000-000000000043";

  SessionEndingMessage ending;
  // All three members are texts filled by position (reason, sign_out_at, action), so a wrong order
  // would compile and show up only when encoded. The schema and type keep the defaults of the
  // record.
  ending.payload = {"allowance", "2026-11-20T08:20:31Z", "sign_out"};
  auto bytes = Encode("SessionEndingMessage", ending);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(*bytes,
            R"({"schema":"tavmin.session/1","type":"ending","payload":{"reason":"allowance","sign_out_at":"2026-11-20T08:20:31Z","action":"sign_out"}})");

  SessionRequestTimeMessage request;
  // 900000 ms is 15 whole minutes, inside the range of 1 minute to 4 hours. The empty reason is
  // still written, as null.
  request.payload = {id, 900000, std::nullopt};
  bytes = Encode("SessionRequestTimeMessage", request);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(*bytes, R"({"schema":"tavmin.session/1","type":"request_time","payload":{"request_id":")" + id +
                        R"(","requested_ms":900000,"reason":null}})");

  // The default-made record is already a complete message, because its payload is always {}.
  bytes = Encode("SessionLogoutReadyMessage", SessionLogoutReadyMessage{});
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(*bytes, R"({"schema":"tavmin.session/1","type":"logout_ready","payload":{}})");

  SessionWarningShownMessage shown;
  shown.payload.warning_period = kPeriod;
  bytes = Encode("SessionWarningShownMessage", shown);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(*bytes, R"({"schema":"tavmin.session/1","type":"warning_shown","payload":{"warning_period":")" + kPeriod +
                        R"("}})");
  // Starts with an empty warning_period, so the comparison below proves that Decode filled it.
  SessionWarningShownMessage back;
  ASSERT_EQ(Decode("SessionWarningShownMessage", *bytes, back).Message(), "");
  EXPECT_EQ(back.payload.warning_period, kPeriod);
}

// One table for the four small kinds, with a valid row for three of them; the valid form of
// SessionWarningShownMessage is covered by the round trip in ChannelMessages.
TEST(SessionTest, ChannelMessageRules) {
  struct Case {
    std::string kind;
    std::string json;
    bool valid;
  };
  const std::string id = "01890a5d-ac96-7043-8000-000000000043";
  // Opens the object and ends in a comma, so each row has to add the remaining members and the
  // closing brace. The row with another schema version writes its own beginning.
  const std::string schema = R"({"schema":"tavmin.session/1",)";
  // 30000 ms is half a minute and 14460000 is 4 hours and 1 minute, one on each side of the range.
  // A reason of 501 characters is too long, and leaving it out is refused although null is fine. A
  // warning_period may be null in a status but not in the message that confirms a warning. The
  // payload of logout_ready must be there and be {}, not null.
  const std::vector<Case> cases = {
      {"SessionLogoutReadyMessage", schema + R"("type":"logout_ready","payload":{}})", true},
      {"SessionLogoutReadyMessage", schema + R"("type":"logout_ready","payload":{"now":true}})", false},
      {"SessionLogoutReadyMessage", schema + R"("type":"logout_ready","payload":null})", false},
      {"SessionLogoutReadyMessage", schema + R"("type":"logout_ready"})", false},
      {"SessionLogoutReadyMessage", R"({"schema":"tavmin.session/1.1","type":"logout_ready","payload":{}})", false},
      {"SessionLogoutReadyMessage", schema + R"("type":"warning_shown","payload":{}})", false},
      {"SessionWarningShownMessage", schema + R"("type":"warning_shown","payload":{"warning_period":null}})", false},
      {"SessionWarningShownMessage", schema + R"("type":"warning_shown","payload":{"warning_period":"abc"}})", false},
      {"SessionRequestTimeMessage",
       schema + R"("type":"request_time","payload":{"request_id":")" + id + R"(","requested_ms":60000,"reason":"homework"}})",
       true},
      {"SessionRequestTimeMessage",
       schema + R"("type":"request_time","payload":{"request_id":")" + id + R"(","requested_ms":30000,"reason":null}})",
       false},
      {"SessionRequestTimeMessage",
       schema + R"("type":"request_time","payload":{"request_id":")" + id + R"(","requested_ms":14460000,"reason":null}})",
       false},
      {"SessionRequestTimeMessage",
       schema + R"("type":"request_time","payload":{"request_id":")" + id + R"(","requested_ms":60000,"reason":")" +
           std::string(501, 'r') + R"("}})",
       false},
      {"SessionRequestTimeMessage",
       schema + R"("type":"request_time","payload":{"request_id":")" + id + R"(","requested_ms":60000}})", false},
      {"SessionEndingMessage",
       schema + R"("type":"ending","payload":{"reason":"revoked","sign_out_at":"2026-11-20T08:20:31Z","action":"lock"}})",
       true},
      {"SessionEndingMessage",
       schema + R"("type":"ending","payload":{"reason":"bedtime","sign_out_at":"2026-11-20T08:20:31Z","action":"lock"}})",
       false},
      {"SessionEndingMessage",
       schema + R"("type":"ending","payload":{"reason":"lease","sign_out_at":"2026-11-20T08:20:31Z","action":"reboot"}})",
       false},
  };
  for (const Case& c : cases) {
    // A generic value, since the rows belong to four different record types.
    strictjson::Value out;
    // The expected text is built from the row's kind, which lets one loop serve all four.
    EXPECT_EQ(Decode(c.kind, c.json, out).Message(), c.valid ? "" : "invalid " + c.kind + " contract") << c.json;
  }
}

TEST(SessionTest, EncodeRefusesBrokenRecords) {
  SessionStatusMessage base;
  // The changes below rely on this fixture: it has 300000 ms remaining and a health with an end.
  ASSERT_EQ(Decode("SessionStatusMessage", wt::ReadTestdata("session_status_message_full.json"), base).Message(), "");
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(SessionStatusMessage&);
  };
  // Each change breaks one rule through what the fixture already holds. Setting only the phase to
  // "grace" is enough because time remains, and turning the health to "degraded" leaves an until
  // that only a pause may have.
  const std::vector<Case> cases = {
      {"grace with time left", [](SessionStatusMessage& m) { m.payload.phase = "grace"; }},
      {"reminder 2 minutes ahead", [](SessionStatusMessage& m) { m.warning_minutes = 2; }},
      {"stale but healthy",
       [](SessionStatusMessage& m) {
         // Replaces the whole record, in the order reason_code, health, as_of, stale, until. With
         // until empty, being stale while "healthy" is the only rule broken.
         m.payload.health = {std::nullopt, "healthy", "2026-11-20T08:00:00Z", true, std::nullopt};
       }},
      {"paused without an end", [](SessionStatusMessage& m) { m.payload.health.until.reset(); }},
      {"ending a pause that is not one", [](SessionStatusMessage& m) { m.payload.health.health = "degraded"; }},
      {"another channel schema", [](SessionStatusMessage& m) { m.schema = "tavmin.session/2"; }},
  };
  for (const Case& c : cases) {
    // A copy for each row, so that the changes do not add up and hide which one was refused.
    SessionStatusMessage msg = base;
    c.change(msg);
    auto bytes = Encode("SessionStatusMessage", msg);
    // The error may be read only after a failure, so this ends the test instead of going on.
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_EQ(bytes.error().Message(), kInvalidStatus) << c.name;
  }
}

}  // namespace
}  // namespace tavmin::wire
