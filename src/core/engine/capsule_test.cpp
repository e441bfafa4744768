/*
 * Pins how a Capsule is written as stored text and read back. Golden files fix key order and
 * layout, tables of small cases fix single value forms and refusals, and most tests compare
 * encoded bodies rather than objects, so a value that gets lost in the text shows up as a
 * difference in bytes. The stored form is read in two steps: DecodeStoredCapsule sets some
 * sections aside as text, and DecodeCachedSections then puts them into the record or reports that
 * one was dropped. The CapsuleBody tests hand an earlier body and the record it reads back to into
 * the next encoding, so those two have to move forward together. The last test covers two answers
 * a Capsule derives from its own fields.
 */
#include "core/engine/capsule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "calendar/calendar.h"
#include "core/engine/accounting.h"
#include "strictjson/reader.h"
#include "testing/temp_dir.h"

namespace tavmin::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Testdata(const std::string& name) {
  return testing::ReadFileOrDie(std::string(TAVMIN_SOURCE_DIR) + "/src/core/engine/testdata/" + name);
}

// The ASSERT macros return without a value and so cannot be used in a helper that returns one. A
// failed encoding is recorded as a test failure here and the caller goes on with an empty string;
// two failed encodings would then compare equal, but the test is already marked as failed.
std::string Body(const Capsule& c) {
  base::Result<std::string> body = EncodeCapsule(c);
  EXPECT_TRUE(body.ok()) << body.error().Message();
  return body.ok() ? *body : std::string();
}

// Keeps the order in which the parsed value holds its members, which is their order in the text.
// The tests compare these vectors directly, so a key in the wrong place fails just as a missing
// one does.
std::vector<std::string> KeysOf(const strictjson::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [key, member] : v.object()) keys.push_back(key);
  return keys;
}

// What DecodeFirst hands back in rest is not looked at, so this helper is no check for trailing
// data; that is tested through the capsule decoders themselves. A text that does not parse marks
// the test failed and gives a default value.
strictjson::Value Parse(std::string_view json) {
  std::string_view rest;
  base::Result<strictjson::Value> v = strictjson::DecodeFirst(json, &rest);
  EXPECT_TRUE(v.ok());
  return v.ok() ? *v : strictjson::Value();
}

// A bad time text marks the test failed and yields a default Time, so the test goes on with a
// wrong value instead of stopping here.
base::Time At(std::string_view rfc3339) {
  base::Result<base::Time> t = base::Time::Parse(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : base::Time();
}

// The file order of the record's keys.
const std::vector<std::string> kTopLevelKeys = {
    "native_evidence", "assignment_transition", "assignment_quiesced", "accounting_attribution",
    "lease_history", "overflow", "native_verified_at", "verified_plan", "enforcement_code", "renewing",
    "lease_retry_at", "lease_backoff", "lease_intents", "rotation", "previous_credential",
    "awaiting_credential_confirmation", "replaying", "last_event", "selected_login", "selected_identity",
    "time_intents", "request_amounts", "lease_spent", "untrusted_lease_use", "lease_closed", "native_plan",
    "pairing", "origin", "server_ca_pem", "client_ca_pem", "key_pem", "certificate_chain_pem",
    "store_incarnation", "last_group_id", "request_sequence", "enrollment", "paired_at", "paired_boot_id",
    "pending", "usage_batches", "lease_requests", "time_requests", "desired_state", "lease_grants",
    "lease_basis", "usage_summary", "time_request_results", "lease_results", "last_sync", "applied_revision",
    "failed_revision", "failure_code", "retry_at", "recovery_code", "sync_rejection", "cleanup_prepared",
    "uninstall_reported", "enrollment_removed", "removed_at", "session", "accounting", "detections", "holds"};

// Keys left out of the file when their value is empty, zero, false or absent.
const std::vector<std::string> kLeftOutWhenEmpty = {
    "native_evidence", "overflow", "renewing", "untrusted_lease_use", "last_group_id", "paired_at",
    "paired_boot_id", "lease_basis", "sync_rejection", "cleanup_prepared", "uninstall_reported",
    "removed_at", "holds"};

TEST(CapsuleGoldenTest, RoundTripsByteForByte) {
  for (const char* name : {"capsule_full.json", "capsule_fresh.json"}) {
    SCOPED_TRACE(name);
    const std::string file = Testdata(name);
    base::Result<Capsule> read = DecodeCapsule(file);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    const std::string body = Body(*read);
    // Compared as text, so white space counts: a golden file must keep exactly the layout
    // IndentCapsule gives, and running another formatter over it fails this line.
    EXPECT_EQ(IndentCapsule(body), file);
    // The compact body reads back to the same body: what a commit compares.
    base::Result<Capsule> again = DecodeCapsule(body);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(Body(*again), body);
  }
}

// Keys that hold invalid UTF-8 are written with U+FFFD for each invalid byte; a record read from
// such text must already hold them that way, or two keys are written under one name and a table
// is no longer in the order of what it writes.
TEST(CapsuleGoldenTest, KeysWithInvalidUtf8RoundTrip) {
  // The stored text holds raw invalid bytes, while want is matched against the compact body, where
  // a replaced byte stands as the six characters of the escape and not as the three bytes of
  // U+FFFD.
  struct Case {
    const char* name;
    std::string stored;
    std::string want;  // a fragment of the body
  };
  // In the first case a+FF and a+FE both become a+U+FFFD, and the later value 2 stands. In the
  // third, F5 would sort after the emoji's F0, but its replacement starts with EF and so comes
  // first. In the case with records, the last one replaces the first whole, so account_id is empty
  // and not the x of the first. In the nested case E2 82 and E2 83 are cut-off sequences of two
  // bytes, so each becomes two U+FFFD; they fall together, and value 3 takes the first one's
  // place.
  const Case cases[] = {
      {"raw member, keys alike once written", "{\"native_evidence\":{\"a\xFF\":1,\"a\xFE\":2}}",
       R"({"native_evidence":{"a\ufffd":2},)"},
      {"table, keys alike once written", "{\"lease_spent\":{\"a\xFF\":1,\"a\xFE\":2}}",
       R"("lease_spent":{"a\ufffd":2},)"},
      {"table, replaced key sorts by what is written", "{\"lease_closed\":{\"\xF5\":true,\"\xF0\x9F\x98\x80\":false}}",
       "\"lease_closed\":{\"\\ufffd\":true,\"\xF0\x9F\x98\x80\":false},"},
      {"table, invalid byte and escaped U+FFFD", "{\"lease_spent\":{\"b\\ufffd\":1,\"b\xC0\":2,\"a\":3}}",
       R"("lease_spent":{"a":3,"b\ufffd":2},)"},
      {"table of records, the last record whole",
       "{\"accounting_attribution\":{\"\xFF\":{\"account_id\":\"x\"},\"\xFE\":{\"member_id\":\"y\"}}}",
       R"("accounting_attribution":{"\ufffd":{"account_id":"","member_id":"y",)"},
      {"nested in a raw member, one U+FFFD per byte",
       "{\"native_evidence\":{\"k\":[{\"\xE2\x82\":1,\"\xE2\x82\xAC\":2,\"\xE2\x83\":3}]}}",
       "{\"native_evidence\":{\"k\":[{\"\\ufffd\\ufffd\":3,\"\xE2\x82\xAC\":2}]},"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Capsule> first = DecodeCapsule(c.stored);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    const std::string body = Body(*first);
    EXPECT_NE(body.find(c.want), std::string::npos) << body;

    // No repeated key anywhere (the strict reader refuses one), and every table in key order.
    base::Result<strictjson::Value> strict = strictjson::Decode(body);
    ASSERT_TRUE(strict.ok()) << strict.error().Message();
    // These three tables are written even when absent, as null, so Find gives a member for each
    // and only the null form has to be skipped. A table that is left out when empty, such as
    // untrusted_lease_use, would need a check for a missing member before being added here.
    for (const char* table : {"accounting_attribution", "lease_spent", "lease_closed"}) {
      const strictjson::Value* v = strict->Find(table);
      if (!v->is_object()) continue;
      const std::vector<std::string> keys = KeysOf(*v);
      // Strings compare by unsigned bytes, and the comparison is strict, so this also catches a
      // repeated key. Comparing neighbours is enough to show that the whole table is in order.
      for (size_t i = 1; i < keys.size(); ++i) EXPECT_LT(keys[i - 1], keys[i]) << table;
    }

    base::Result<Capsule> second = DecodeCapsule(IndentCapsule(body));
    ASSERT_TRUE(second.ok()) << second.error().Message();
    // Comparing members, not only bodies, shows that the first reading had already replaced the
    // invalid bytes. Had it kept FF in memory, both bodies would still agree, but the second
    // record would hold U+FFFD and differ here.
    EXPECT_EQ(second->native_evidence, first->native_evidence);
    EXPECT_EQ(second->lease_spent, first->lease_spent);
    EXPECT_EQ(second->lease_closed, first->lease_closed);
    EXPECT_EQ(second->accounting_attribution, first->accounting_attribution);
    EXPECT_EQ(Body(*second), body);
  }
}

TEST(CapsuleGoldenTest, FullRecordCarriesEveryKeyInFileOrder) {
  const strictjson::Value full = Parse(Testdata("capsule_full.json"));
  EXPECT_EQ(KeysOf(full), kTopLevelKeys);
  // A null member would satisfy the key list while leaving its written form untested, and the
  // lookups further down go straight into records, which have to be there.
  for (const auto& [key, member] : full.object()) EXPECT_FALSE(member.is_null()) << key;

  // From here on the first entry of a list or table stands for its type, so the golden file must
  // keep at least one entry in each list or table that is indexed below.
  const strictjson::Value& session = *full.Find("session");
  EXPECT_EQ(KeysOf(session),
            (std::vector<std::string>{"protection_usage", "protection_resumed_until", "protection_active_until",
                                      "protection_anchor", "policy_time", "untrusted_decision", "notice",
                                      "no_credit", "no_credit_date", "exhausted", "warning", "warning_period",
                                      "warning_report"}));
  EXPECT_EQ(KeysOf(*session.Find("notice")), (std::vector<std::string>{"key", "present"}));
  EXPECT_EQ(KeysOf(session.Find("protection_usage")->array()[0]),
            (std::vector<std::string>{"Start", "End", "offset"}));
  EXPECT_EQ(KeysOf(*session.Find("protection_anchor")),
            (std::vector<std::string>{"until", "at", "wall", "age", "boot"}));

  // A day mixes declared names and field names; so does an hour.
  const strictjson::Value& day = full.Find("accounting")->Find("days")->object()[0].second;
  // The keys synced_uncharged_ms, synced_reported_ms and unbucketed_ms are left out at zero, so
  // this list holds only as long as the golden day has a value in all three.
  EXPECT_EQ(KeysOf(day), (std::vector<std::string>{"accepted", "synced_uncharged_ms", "UnchargedMS",
                                                   "synced_reported_ms", "Date", "ReportedMS", "CoveredMS",
                                                   "RemoteMS", "unbucketed_ms", "Hours"}));
  EXPECT_EQ(KeysOf(day.Find("Hours")->array()[0]),
            (std::vector<std::string>{"hour_ordinal", "StartsAt", "EndsAt", "ReportedMS", "CoveredMS", "RemoteMS",
                                      "Quality", "Used", "Covered", "Remote", "Uncharged", "UnchargedMS"}));

  EXPECT_EQ(KeysOf(*full.Find("pending")),
            (std::vector<std::string>{"coverage_gap", "created_at", "control_only", "sequence", "body", "digest"}));
  EXPECT_EQ(KeysOf(*full.Find("pairing")), (std::vector<std::string>{"selection", "request", "response", "redeem",
                                                                      "key_pem", "approval_expires_at"}));
  EXPECT_EQ(KeysOf(*full.Find("native_plan")), (std::vector<std::string>{"id", "desired", "phase"}));
  EXPECT_EQ(KeysOf(*full.Find("previous_credential")),
            (std::vector<std::string>{"key_pem", "certificate_chain_pem", "valid_until"}));
  EXPECT_EQ(KeysOf(full.Find("lease_basis")->object()[0].second),
            (std::vector<std::string>{"revision", "local_date", "member_charged_ms"}));
  EXPECT_EQ(KeysOf(full.Find("lease_history")->object()[0].second),
            (std::vector<std::string>{"request_id", "settled_at"}));
  EXPECT_EQ(KeysOf(full.Find("accounting_attribution")->object()[0].second),
            (std::vector<std::string>{"account_id", "member_id", "assignment_id", "identity_revision"}));
  EXPECT_EQ(KeysOf(full.Find("holds")->array()[0]), (std::vector<std::string>{"code", "source", "since"}));
}

TEST(CapsuleGoldenTest, FreshRecordLeavesOutExactlyTheEmptyKeys) {
  // What the golden holds must also be what a record built in code writes.
  Capsule fresh;
  // These four fields are the ones a fresh record has filled; the rest stays as the default
  // constructor leaves it. A new field whose default is written differently from the golden file
  // shows up in the comparison below.
  fresh.origin = "https://controller.example.invalid";
  fresh.server_ca_pem = "-----BEGIN CERTIFICATE-----\nSERVER\n-----END CERTIFICATE-----\n";
  fresh.client_ca_pem = "-----BEGIN CERTIFICATE-----\nCLIENT\n-----END CERTIFICATE-----\n";
  fresh.store_incarnation = "01890a5d-ac96-7010-8000-000000000010";
  const std::string body = Body(fresh);
  EXPECT_EQ(IndentCapsule(body), Testdata("capsule_fresh.json"));

  // The 63 keys in file order, less the 13 that are left out when empty, leave 50, still in file
  // order. A new record key therefore belongs in kTopLevelKeys at its place in the file, and also
  // in kLeftOutWhenEmpty if an empty value is not written.
  std::vector<std::string> expected;
  for (const std::string& key : kTopLevelKeys) {
    if (std::find(kLeftOutWhenEmpty.begin(), kLeftOutWhenEmpty.end(), key) == kLeftOutWhenEmpty.end()) {
      expected.push_back(key);
    }
  }
  const strictjson::Value v = Parse(body);
  EXPECT_EQ(KeysOf(v), expected);
  // These records are held by value and are written as objects even with nothing in them, unlike
  // pending, which the fresh file holds as null.
  for (const char* record : {"enrollment", "usage_summary", "session", "accounting"}) {
    EXPECT_TRUE(v.Find(record)->is_object()) << record;
  }
  EXPECT_EQ(v.Find("enrollment")->Find("protocol_version")->text(), "");
  // Of the 13 session keys in the full record, only these four are written for an empty session.
  // The zero time, the empty notice and the zero counts are kept, while the others appear only
  // once they hold something.
  EXPECT_EQ(strictjson::WriteValue(*v.Find("session")),
            R"({"policy_time":"0001-01-01T00:00:00Z","notice":{},"no_credit":0,"warning":0})");
  EXPECT_EQ(strictjson::WriteValue(*v.Find("accounting")), R"({"days":null})");
}

// One change to a default Capsule and what it must do to the compact body. An empty want or
// unwanted means that this side is not checked, so a case with both empty would test only that the
// record reads back.
struct FormCase {
  const char* name;
  std::function<void(Capsule&)> change;
  std::string want;      // a fragment of the compact body
  std::string unwanted;  // a fragment that must not appear
};

TEST(CapsuleEncodingTest, ValueForms) {
  // Durations are written as whole nanoseconds, so 1500 ms becomes 1500000000 and minus 250 ms
  // becomes -250000000. Time fractions lose trailing zeros, .500 becoming .5, but keep their
  // offset. Table keys go by byte value: B is 0x42, a is 0x61, b is 0x62 and the umlaut starts
  // with 0xC3, hence the order B, a, b, ä. Absent and empty are kept apart as null and as {} or
  // [], except for members that are left out when empty.
  const std::vector<FormCase> cases = {
      {"duration in nanoseconds", [](Capsule& c) { c.lease_backoff = milliseconds(1500); },
       R"("lease_backoff":1500000000,)", ""},
      {"negative duration", [](Capsule& c) { c.session.protection_usage = {{At("2026-11-20T09:00:00+01:00"), At("2026-11-20T10:00:00+01:00"), -milliseconds(250)}}; },
       R"("protection_usage":[{"Start":"2026-11-20T09:00:00+01:00","End":"2026-11-20T10:00:00+01:00","offset":-250000000}])", ""},
      {"zero time kept", [](Capsule&) {}, R"("last_sync":"0001-01-01T00:00:00Z",)", ""},
      {"zero time left out", [](Capsule&) {}, "", R"("paired_at")"},
      {"time keeps its offset, fraction trimmed",
       [](Capsule& c) { c.native_verified_at = At("2026-11-20T09:15:00.500+01:00"); },
       R"("native_verified_at":"2026-11-20T09:15:00.5+01:00",)", ""},
      {"time with nanoseconds", [](Capsule& c) { c.paired_at = At("2026-11-20T08:00:00.000000001Z"); },
       R"("paired_at":"2026-11-20T08:00:00.000000001Z",)", ""},
      {"table keys in byte order",
       [](Capsule& c) { c.lease_spent = Table<int64_t>{{"b", 1}, {"\xC3\xA4", 4}, {"a", 2}, {"B", 3}}; },
       R"("lease_spent":{"B":3,"a":2,"b":1,"ä":4},)", ""},
      {"absent table is null", [](Capsule&) {}, R"("lease_closed":null,)", ""},
      {"empty table is {}", [](Capsule& c) { c.lease_closed.emplace(); }, R"("lease_closed":{},)", ""},
      {"absent list is null", [](Capsule&) {}, R"("usage_batches":null,)", ""},
      {"empty list is []", [](Capsule& c) { c.usage_batches.emplace(); }, R"("usage_batches":[],)", ""},
      {"empty left-out list", [](Capsule& c) { c.holds = {}; }, "", R"("holds")"},
      {"held left-out list",
       [](Capsule& c) { c.holds = {{"extra_admin", "core.audit", At("2026-11-20T08:00:00Z")}}; },
       R"("holds":[{"code":"extra_admin","source":"core.audit","since":"2026-11-20T08:00:00Z"}]})", ""},
      {"empty left-out table", [](Capsule& c) { c.untrusted_lease_use = {}; }, "", "untrusted_lease_use"},
      {"absent left-out record", [](Capsule&) {}, "", R"("overflow")"},
      {"present left-out record",
       [](Capsule& c) { c.overflow = Span{At("2026-11-19T23:00:00Z"), At("2026-11-20T01:00:00Z")}; },
       R"("overflow":{"Start":"2026-11-19T23:00:00Z","End":"2026-11-20T01:00:00Z"},)", ""},
      {"day of zeros keeps its mixed keys",
       [](Capsule& c) {
         // Only the date is set. The two synced totals and unbucketed_ms vanish at zero, whereas
         // accepted and the other counters are written as false and 0, and hours that were not set
         // are written as null.
         DayTotal day;
         day.date = "2026-11-20";
         c.accounting.days = DayTable{{"2026-11-20", day}};
       },
       R"("days":{"2026-11-20":{"accepted":false,"UnchargedMS":0,"Date":"2026-11-20","ReportedMS":0,)"
       R"("CoveredMS":0,"RemoteMS":0,"Hours":null}})",
       ""},
      {"synced day totals between the field-named ones",
       [](Capsule& c) {
         // Each number is different, so two fields written under each other's key would change the
         // expected fragment. The empty hours list must come out as [] and not as null.
         DayTotal day;
         day.accepted = true;
         day.synced_uncharged_ms = 1;
         day.uncharged_ms = 2;
         day.synced_reported_ms = 3;
         day.date = "2026-11-20";
         day.reported_ms = 4;
         day.covered_ms = 5;
         day.remote_ms = 6;
         day.unbucketed_ms = 7;
         day.hours.emplace();
         c.accounting.days = DayTable{{"2026-11-20", day}};
       },
       R"({"accepted":true,"synced_uncharged_ms":1,"UnchargedMS":2,"synced_reported_ms":3,"Date":"2026-11-20",)"
       R"("ReportedMS":4,"CoveredMS":5,"RemoteMS":6,"unbucketed_ms":7,"Hours":[]})",
       ""},
      {"hour spans: null and [] differ",
       [](Capsule& c) {
         // Only covered is given an empty list; used, remote and uncharged stay absent. The
         // fragment therefore holds both [] and null side by side, and a writer that merged the
         // two forms would fail.
         HourTotal hour;
         hour.hour_ordinal = 9;
         hour.starts_at = At("2026-11-20T09:00:00+01:00");
         hour.ends_at = At("2026-11-20T10:00:00+01:00");
         hour.quality = "unknown";
         hour.covered.emplace();
         DayTotal day;
         day.hours = std::vector<HourTotal>{hour};
         c.accounting.days = DayTable{{"2026-11-20", day}};
       },
       R"("Hours":[{"hour_ordinal":9,"StartsAt":"2026-11-20T09:00:00+01:00","EndsAt":"2026-11-20T10:00:00+01:00",)"
       R"("ReportedMS":0,"CoveredMS":0,"RemoteMS":0,"Quality":"unknown","Used":null,"Covered":[],"Remote":null,)"
       R"("Uncharged":null,"UnchargedMS":0}])",
       ""},
      {"bytes in standard Base64 with padding",
       [](Capsule& c) {
         // Worked through: 00 FF 3C gives AP88, and the single byte FB left over gives +w followed
         // by two padding signs. The plus sign tells the standard alphabet from the URL one, which
         // has a minus there, and shows that it is not escaped in the text.
         Pending p;
         p.body = {0x00, 0xFF, '<', 0xFB};
         c.pending = p;
       },
       R"("body":"AP88+w==")", ""},
      {"notice of nothing", [](Capsule&) {}, R"("notice":{})", ""},
      {"notice shown",
       [](Capsule& c) {
         // All four notice fields are set, but the expected fragment closes its brace right after
         // present, so since_gap and shown must not be written. The 12 seconds appear as
         // 12000000000 nanoseconds.
         c.session.notice.key = "warning:5";
         c.session.notice.present = seconds(12);
         c.session.notice.since_gap = seconds(3);
         c.session.notice.shown = true;
       },
       R"("notice":{"key":"warning:5","present":12000000000})", ""},
      {"escaped text", [](Capsule& c) { c.selected_login = "<a>&\xE2\x80\xA8\xE2\x80\xA9"; },
       R"("selected_login":"\u003ca\u003e\u0026\u2028\u2029",)", ""},
      {"invalid UTF-8 from the system", [](Capsule& c) { c.selected_login = "ro\xFF" "bin\xC3"; },
       R"("selected_login":"ro\ufffdbin\ufffd",)", ""},
      {"raw member compacted", [](Capsule& c) { c.native_evidence.text = "{ \"boot\" : \"B\",\n \"administrators\" : [ ] }"; },
       R"({"native_evidence":{"boot":"B","administrators":[]},)", ""},
      {"invalid UTF-8 inside a raw member",
       [](Capsule& c) { c.selected_identity.text = "{\"short_name\":\"ro\xFF" "bin\"}"; },
       R"("selected_identity":{"short_name":"ro\ufffdbin"},)", ""},
      {"empty raw member left out", [](Capsule&) {}, "", "native_evidence"},
      {"empty raw member null", [](Capsule&) {}, R"("selected_identity":null,)", ""},
      {"unpaired enrollment is all empty", [](Capsule&) {}, R"("enrollment":{"protocol_version":"","group_id":"",)", ""},
  };
  for (const FormCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Capsule c;
    tc.change(c);
    const std::string body = Body(c);
    // An empty fragment is found at position 0 of whatever body there is: as want it would pass
    // without proving anything, and as unwanted it would fail each time. Both are therefore
    // checked only when given.
    if (!tc.want.empty()) {
      EXPECT_NE(body.find(tc.want), std::string::npos) << body;
    }
    if (!tc.unwanted.empty()) {
      EXPECT_EQ(body.find(tc.unwanted), std::string::npos) << body;
    }
    // Every form reads back to the same bytes, so the daemon never writes what it cannot read.
    base::Result<Capsule> read = DecodeCapsule(IndentCapsule(body));
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_EQ(Body(*read), body);
  }
}

TEST(CapsuleEncodingTest, PendingBodySurvivesByteForByte) {
  Capsule c;
  Pending p;
  // Runs through each byte value from 255 down to 0, and one more zero byte follows. That makes
  // 257 bytes, two more than a multiple of three, so the Base64 text ends in padding, and a reader
  // that treated zero as the end would lose data.
  for (int i = 0; i < 256; ++i) p.body.push_back(static_cast<uint8_t>(255 - i));
  p.body.push_back(0);
  c.pending = p;
  base::Result<Capsule> read = DecodeCapsule(IndentCapsule(Body(c)));
  ASSERT_TRUE(read.ok()) << read.error().Message();
  ASSERT_TRUE(read->pending.has_value());
  EXPECT_EQ(read->pending->body, p.body);
}

// Neither since_gap nor shown has a key in the stored form, so reading into a new record leaves
// them at zero and false. The refusal test below relies on the same rule when it treats a stored
// shown key as unknown.
TEST(CapsuleEncodingTest, LiveNoticeFieldsAreNotStored) {
  Capsule c;
  c.session.notice.key = "warning:5";
  c.session.notice.since_gap = seconds(3);
  c.session.notice.shown = true;
  base::Result<Capsule> read = DecodeCapsule(Body(c));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->session.notice.key, "warning:5");
  EXPECT_EQ(read->session.notice.since_gap, nanoseconds(0));
  EXPECT_FALSE(read->session.notice.shown);
}

// Raw members are put into the body as JSON text of their own, so text that is cut off, followed
// by more text or malformed would make the whole record unreadable. Encoding has to fail instead
// of writing null in its place. Both raw members are tried because they differ when empty: one is
// left out, the other is written as null.
TEST(CapsuleEncodingTest, RawMemberThatIsNoJsonFailsInsteadOfBeingReplaced) {
  for (const char* raw : {"{", "not json", "{\"a\":1} trailing", "[1,]"}) {
    SCOPED_TRACE(raw);
    Capsule c;
    c.native_evidence.text = raw;
    EXPECT_FALSE(EncodeCapsule(c).ok());
    Capsule d;
    d.selected_identity.text = raw;
    EXPECT_FALSE(EncodeCapsule(d).ok());
  }
}

TEST(CapsuleDecodingTest, RefusesWhatTheRecordDoesNotHold) {
  const std::string fresh = Testdata("capsule_fresh.json");
  // Starts each time from the fresh file, which is readable as it stands, so a refusal comes from
  // the one edit. The patterns have a space after the colon because the file is in its indented
  // form. A pattern that no longer matches is reported here, as the unchanged text would otherwise
  // be decoded without a hint why it was accepted.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = fresh;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"unknown top-level key", replace("\"assignment_quiesced\"", "\"unknown_key\": 1,\n  \"assignment_quiesced\"")},
      {"unknown nested key", replace("\"notice\": {}", "\"notice\": {\"shown\": true}")},
      {"unknown day key", replace("\"days\": null", "\"days\": {\"2026-11-20\": {\"Total\": 1}}")},
      {"trailing data", fresh + "{}"},
      {"wrong type", replace("\"lease_backoff\": 0", "\"lease_backoff\": \"1s\"")},
      {"fractional duration", replace("\"lease_backoff\": 0", "\"lease_backoff\": 1.5")},
      {"time without zone", replace("\"last_sync\": \"0001-01-01T00:00:00Z\"", "\"last_sync\": \"2026-11-20T08:00:00\"")},
      {"bytes that are no Base64", replace("\"pending\": null", "\"pending\": {\"body\": \"***\"}")},
      {"not an object", "[]"},
      {"empty", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_FALSE(DecodeCapsule(tc.bytes).ok());
  }
  // Key names match exactly: the hour's field names are not interchangeable with snake_case.
  EXPECT_FALSE(DecodeCapsule(replace("\"days\": null",
                                     "\"days\": {\"d\": {\"Hours\": [{\"starts_at\": \"2026-11-20T09:00:00Z\"}]}}"))
                   .ok());
}

// The golden full record with the member at a dotted path set to json (added when missing,
// removed when json is empty). List entries are named by their index.
std::string FullWith(std::string_view path, std::string_view json) {
  // Walks one path component per round. For lease_results.0.granted_ms it steps from the root into
  // the list, then to its entry 0, and there sets the member and leaves the loop. The path has to
  // end in the name of an object member, because the loop ends only at one; an index can stand
  // only in between.
  strictjson::Value root = Parse(Testdata("capsule_full.json"));
  strictjson::Value* node = &root;
  while (true) {
    size_t dot = path.find('.');
    std::string key(path.substr(0, dot));
    if (node->is_array()) {
      node = &node->array().at(std::stoul(key));
    } else {
      auto& members = node->object();
      auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
      // The last component is handled while node is still the parent, since adding or removing a
      // member needs the parent's list of members. A new member goes to the end, and removing one
      // that is not there changes nothing.
      if (dot == std::string_view::npos) {
        if (json.empty()) {
          if (it != members.end()) members.erase(it);
        } else if (it == members.end()) {
          members.emplace_back(key, Parse(json));
        } else {
          it->second = Parse(json);
        }
        break;
      }
      EXPECT_NE(it, members.end()) << key;
      if (it == members.end()) return "";
      // Pointing into the member list is sound here because nothing is added or removed until the
      // last component, after which the loop ends.
      node = &it->second;
    }
    path = path.substr(dot + 1);
  }
  return strictjson::WriteValue(root);
}

// Goes through both steps of reading a stored record and returns its body with the decoded
// sections back in place. On a refused record dropped is left untouched, so callers set it
// beforehand to the opposite of what they expect.
std::string StoredBody(std::string_view bytes, bool* dropped) {
  base::Result<StoredCapsule> stored = DecodeStoredCapsule(bytes);
  EXPECT_TRUE(stored.ok()) << stored.error().Message();
  if (!stored.ok()) return "";
  *dropped = DecodeCachedSections(stored->cached, stored->record);
  return Body(stored->record);
}

TEST(CapsuleStoredFormTest, IntactSectionsReadAsTheWholeRecord) {
  for (const char* name : {"capsule_full.json", "capsule_fresh.json"}) {
    SCOPED_TRACE(name);
    const std::string file = Testdata(name);
    bool dropped = true;
    EXPECT_EQ(IndentCapsule(StoredBody(file, &dropped)), file);
    EXPECT_FALSE(dropped);
  }
  base::Result<StoredCapsule> stored = DecodeStoredCapsule(Testdata("capsule_full.json"));
  ASSERT_TRUE(stored.ok());
  // A search limited to position 0 is a test for the beginning of the text. The file has a space
  // after each colon and this text has none, so a section is set aside in compact form.
  EXPECT_EQ(stored->cached.usage_summary.text.rfind(R"({"local_date":"2026-11-20",)", 0), 0u);
  EXPECT_FALSE(stored->record.desired_state.has_value());  // set aside until decoded
}

TEST(CapsuleStoredFormTest, DamagedSectionIsDroppedAndTheRestKept) {
  // The damage goes in at path, and emptied makes the same loss by hand on the intact record.
  // Equal bodies then show that exactly this section was lost and nothing else.
  struct Case {
    const char* path;
    const char* damage;
    std::function<void(Capsule&)> emptied;  // the intact record with the section dropped
  };
  // One bad value costs its whole section: a granted_ms of 1.5 in the first lease result drops the
  // entire list. For the two plans the section is only the desired part, so the plan itself with
  // its id and phase stays. An unknown key counts as damage just as a wrong type does.
  const std::vector<Case> cases = {
      {"desired_state.retired_key", "1", [](Capsule& c) { c.desired_state.reset(); }},
      {"desired_state.revision", "\"13\"", [](Capsule& c) { c.desired_state.reset(); }},
      {"assignment_transition.status", "[]", [](Capsule& c) { c.assignment_transition.reset(); }},
      {"usage_summary", "42", [](Capsule& c) { c.usage_summary = {}; }},
      {"time_request_results", "{}", [](Capsule& c) { c.time_request_results.reset(); }},
      {"lease_results.0.granted_ms", "1.5", [](Capsule& c) { c.lease_results.reset(); }},
      {"native_plan.desired.timezone", "false", [](Capsule& c) { c.native_plan.edit().desired = {}; }},
      {"verified_plan.desired.retired_key", "true", [](Capsule& c) { c.verified_plan.edit().desired = {}; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    bool dropped = false;
    const std::string body = StoredBody(FullWith(tc.path, tc.damage), &dropped);
    EXPECT_TRUE(dropped);
    base::Result<Capsule> expected = DecodeCapsule(Testdata("capsule_full.json"));
    ASSERT_TRUE(expected.ok());
    tc.emptied(*expected);
    EXPECT_EQ(body, Body(*expected));
  }
}

TEST(CapsuleStoredFormTest, NullSectionIsNoDamageAndDamageElsewhereIsRefused) {
  // The flag starts as true, so each check shows that DecodeCachedSections really cleared it. The
  // first record holds the section as null, the second has no such key at all.
  bool dropped = true;
  StoredBody(FullWith("desired_state", "null"), &dropped);
  EXPECT_FALSE(dropped);
  dropped = true;
  StoredBody(FullWith("lease_results", ""), &dropped);
  EXPECT_FALSE(dropped);

  // Dropping is limited to sections that are set aside. These members are bound directly, so an
  // error in one of them refuses the whole record already in DecodeStoredCapsule, before any
  // section is decoded.
  for (auto [path, damage] : std::vector<std::pair<const char*, const char*>>{
           {"native_plan.id", "5"},            // the plan's own members are read strictly
           {"native_plan", "[]"},
           {"session.notice.present", "\"12s\""},
           {"pending.body", "\"not base64!\""}}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(DecodeStoredCapsule(FullWith(path, damage)).ok());
  }
  EXPECT_FALSE(DecodeStoredCapsule(Testdata("capsule_fresh.json") + "x").ok());
}

// The stored record is bound while it is read; its answers must be those of the reading through
// the generic value, sections set aside included.
TEST(CapsuleStoredFormTest, BindingWhileReadingAnswersAsTheGenericReading) {
  const std::string full = Testdata("capsule_full.json");
  // The full record without its closing brace, so that a case can append a member and close the
  // object again. Appending desired_state, for example, gives a text that holds this key twice.
  const std::string tail = full.substr(0, full.rfind('}'));
  const std::vector<std::string> inputs = {
      full,
      Testdata("capsule_fresh.json"),
      "null",
      "{}",
      FullWith("desired_state", "null"),
      FullWith("desired_state.revision", "\"13\""),
      FullWith("native_plan", "null"),
      FullWith("native_plan", "[]"),
      FullWith("native_plan.desired", "null"),
      FullWith("native_plan.desired.timezone", "false"),
      FullWith("verified_plan.id", "5"),
      FullWith("lease_results", ""),
      FullWith("session.notice.present", "\"12s\""),
      // Repeated keys: the last value stands, in the first one's place.
      tail + R"(, "desired_state": null})",
      tail + R"(, "native_plan": {"id": "x", "phase": "applying"}})",
      tail + R"(, "lease_history": {}})",
      tail + R"(, "selected_login": 5})",
      tail + R"(, "unknown_key": 5})",
      full + "x",
      full.substr(0, full.size() / 2),
  };
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    base::Result<StoredCapsule> streamed = DecodeStoredCapsule(inputs[i]);
    base::Result<StoredCapsule> generic = reference::DecodeStoredCapsule(inputs[i]);
    // Stops the test on a mismatch, as one of the two results would have no record to compare.
    // When both refuse, their messages must agree as well, so the two readers have to name the
    // same error when an input could be refused in more than one way.
    ASSERT_EQ(streamed.ok(), generic.ok());
    if (!streamed.ok()) {
      EXPECT_EQ(streamed.error().Message(), generic.error().Message());
      continue;
    }
    EXPECT_EQ(Body(streamed->record), Body(generic->record));
    // The sections have not been decoded into the records at this point, so the bodies just
    // compared cannot show a difference in them. Their seven texts are compared one by one; a new
    // section has to be added to this list by hand.
    const CachedSections& a = streamed->cached;
    const CachedSections& b = generic->cached;
    EXPECT_EQ(a.assignment_transition, b.assignment_transition);
    EXPECT_EQ(a.desired_state, b.desired_state);
    EXPECT_EQ(a.usage_summary, b.usage_summary);
    EXPECT_EQ(a.time_request_results, b.time_request_results);
    EXPECT_EQ(a.lease_results, b.lease_results);
    EXPECT_EQ(a.native_plan_desired, b.native_plan_desired);
    EXPECT_EQ(a.verified_plan_desired, b.verified_plan_desired);
  }
}

// A body read back member by member in place of its record is the reading of the whole body.
TEST(CapsuleEncodingTest, ReadBackIsTheReadingOfTheWholeBody) {
  base::Result<Capsule> record = DecodeCapsule(Testdata("capsule_full.json"));
  ASSERT_TRUE(record.ok());
  record->session.notice.since_gap = std::chrono::seconds(5);  // lives only in memory
  record->selected_login = "r\xFFobin";                          // written as U+FFFD
  base::Result<CapsuleBody> body = CapsuleBody::Encode(*record);
  ASSERT_TRUE(body.ok());
  base::Result<Capsule> whole = DecodeCapsule(body->Text());
  ASSERT_TRUE(whole.ok());
  // Starts as a copy of the record in memory, so the values that writing does not keep are there
  // to be overwritten. Reading back must turn the 5 seconds of since_gap into zero and the byte FF
  // into EF BF BD; a ReadBack that skipped either member would leave the old value.
  Capsule read = *record;
  ASSERT_TRUE(body->ReadBack(read).ok());
  EXPECT_EQ(Body(read), Body(*whole));
  EXPECT_EQ(read.selected_login, "r\xEF\xBF\xBDobin");
  EXPECT_EQ(read.session.notice.since_gap, std::chrono::nanoseconds(0));
  // Members changed since an earlier body are read the same way.
  Capsule changed = read;
  changed.lease_history = Table<LeaseRetention>{{"a", LeaseRetention{"b", base::Time::Unix(5)}}};
  changed.selected_login = "x\xFEy";
  // The earlier body is passed together with read, the record it reads back to, and not with the
  // original record, which still holds values that the text does not. DecodeChanged then starts
  // from a copy of read and has to bring over the two changed members.
  base::Result<CapsuleBody> next = CapsuleBody::Encode(changed, &*body, &read);
  ASSERT_TRUE(next.ok());
  Capsule target = read;
  ASSERT_TRUE(next->DecodeChanged(*body, target).ok());
  base::Result<Capsule> next_whole = DecodeCapsule(next->Text());
  ASSERT_TRUE(next_whole.ok());
  EXPECT_EQ(Body(target), Body(*next_whole));
  EXPECT_EQ(target.selected_login, "x\xEF\xBF\xBDy");
}

// The accounting member keeps each day's bytes apart, so that a commit encodes and reads back only
// the days it changed. Over a sequence of changes each body must still be the full encoding, indent
// to the full disk form, and read back as the whole member reads, odd keys and an empty or absent
// table included.
TEST(CapsuleEncodingTest, AccountingDaysKeptApartWriteAndReadAsTheWholeMember) {
  // With hours set, the date has to be a real one, because At parses it for the start times; that
  // is why the step with an odd key passes x as the date only without hours. Hour h holds one used
  // span of h seconds from its start, so hour 0 has a span of no length and no two hours look the
  // same.
  auto day = [](const std::string& date, bool hours) {
    DayTotal d;
    d.date = date;
    d.reported_ms = 1000;
    if (hours) {
      d.hours.emplace();
      for (int h = 0; h < 24; ++h) {
        HourTotal hour;
        hour.hour_ordinal = h;
        hour.starts_at = At(date + "T00:00:00Z").Add(std::chrono::hours(h));
        hour.ends_at = hour.starts_at.Add(std::chrono::hours(1));
        hour.quality = "unknown";
        hour.used = std::vector<Span>{{hour.starts_at, hour.starts_at.Add(seconds(h))}};
        d.hours.edit().push_back(hour);
      }
    }
    return d;
  };
  // Creates the table when it is absent, so the step after the one that removes it can add a day
  // without further ado.
  auto days = [](Capsule& c) -> DayTable& {
    if (!c.accounting.days) c.accounting.days.emplace();
    return c.accounting.days.edit();
  };
  struct Step {
    const char* name;
    std::function<void(Capsule&)> change;
  };
  // The steps build on each other and their order matters. Both steps on the oldest day mean
  // 2026-11-16, which first loses its hours and then goes, and 2026-11-20 must have begun before
  // it is changed again. After each odd key another day is changed, so that bytes kept from the
  // earlier body are used right beside a key that is written differently from how it was given.
  const std::vector<Step> steps = {
      {"today's counter moves", [&](Capsule& c) { days(c)["2026-11-19"].reported_ms += 1000; }},
      {"a span of today grows",
       [&](Capsule& c) {
         Span& span = days(c)["2026-11-19"].hours.edit()[15].used->back();
         span.end = span.end.Add(seconds(1));
       }},
      {"the next day begins", [&](Capsule& c) { days(c)["2026-11-20"] = day("2026-11-20", true); }},
      {"the oldest day keeps no hours", [&](Capsule& c) { days(c).begin()->second.hours.reset(); }},
      {"the oldest day is let go", [&](Capsule& c) { days(c).erase(days(c).begin()); }},
      {"another member changes", [&](Capsule& c) { c.selected_login = "robin"; }},
      {"a day in the middle changes", [&](Capsule& c) { days(c)["2026-11-19"].accepted = true; }},
      {"a key the writer escapes", [&](Capsule& c) { days(c)["2026<11>\"x"] = day("x", false); }},
      {"today again beside it", [&](Capsule& c) { days(c)["2026-11-20"].reported_ms += 1000; }},
      {"a key of invalid UTF-8", [&](Capsule& c) { days(c)["2026-11-\xFF"] = day("2026-11-21", true); }},
      {"today again beside that", [&](Capsule& c) { days(c)["2026-11-20"].reported_ms += 1000; }},
      {"an empty table", [&](Capsule& c) { days(c).clear(); }},
      {"no table", [&](Capsule& c) { c.accounting.days.reset(); }},
      {"a first day", [&](Capsule& c) { days(c)["2026-11-21"] = day("2026-11-21", true); }},
      {"its counter moves", [&](Capsule& c) { days(c)["2026-11-21"].covered_ms += 1000; }},
  };
  Capsule read;
  for (const char* date : {"2026-11-16", "2026-11-17", "2026-11-18", "2026-11-19"}) days(read)[date] = day(date, true);
  base::Result<CapsuleBody> body = CapsuleBody::Encode(read);
  ASSERT_TRUE(body.ok());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Works on a copy, as the encoding below needs the unchanged record to tell which members and
    // days differ.
    Capsule changed = read;
    step.change(changed);
    base::Result<CapsuleBody> next = CapsuleBody::Encode(changed, &*body, &read);
    ASSERT_TRUE(next.ok());
    const std::string want = Body(changed);
    ASSERT_EQ(next->Text(), want);
    ASSERT_EQ(next->Disk(), IndentCapsule(want));
    ASSERT_EQ(next->DiskSize(), static_cast<int64_t>(IndentCapsule(want).size()));
    base::Result<Capsule> whole = DecodeCapsule(want);
    ASSERT_TRUE(whole.ok());
    Capsule target = read;
    ASSERT_TRUE(next->DecodeChanged(*body, target).ok());
    ASSERT_EQ(target.accounting, whole->accounting);
    ASSERT_EQ(Body(target), want);
    // The new body and the record read back from it become the earlier pair for the next step.
    // This comes last because DecodeChanged still needs the previous body, and it takes target
    // rather than changed because only target holds keys as they were written.
    body = std::move(next);
    read = std::move(target);
  }
}

// The disk form, made from pieces written indented, is the compact body indented afterwards (the
// file's bytes as they always were) byte for byte, and the body is the compact encoding. Handed
// out a chunk at a time it is the same whatever the chunk size, and no chunk holds much more than
// asked; a refusing sink ends the write at once.
TEST(CapsuleEncodingTest, DiskFormInChunksIsTheIndentedBody) {
  base::Result<Capsule> full = DecodeCapsule(Testdata("capsule_full.json"));
  ASSERT_TRUE(full.ok());
  // Each round holds a quote and a line break, both written as two characters, so small chunks
  // meet escapes at many different offsets.
  Capsule long_string = *full;
  // One token far longer than any chunk, with escapes that must not be cut apart.
  for (int i = 0; i < 3000; ++i) long_string.sync_rejection += "a\"\n\u00e9 ";
  // The daemon's own: the full record metered as the step meters it, three stretches of use an
  // hour over four days in a zone with an offset, a raw member given with white space of its own.
  Capsule metered = *full;
  // The string inside has a colon, braces, brackets and a comma, which the indenting must not take
  // for structure. The empty list and object and the stray spaces check that the indented form
  // does not depend on how the raw text was laid out.
  metered.native_evidence.text = " { \"checks\" : [ { \"id\" : \"a: {b}, [c]\" , \"ok\" : true } , [ ] , { } ] } ";
  metered.accounting.days.reset();
  const base::Result<calendar::Zone> zone = calendar::Location("Europe/Berlin");
  ASSERT_TRUE(zone.ok());
  for (const char* date : {"2026-11-16", "2026-11-17", "2026-11-18", "2026-11-19"}) {
    Observation o;
    o.selected = o.foreground = o.unlocked = o.awake = o.known = true;
    // Fourteen hours with three stretches of ten minutes, at 0, 20 and 40 minutes past, on four
    // days give 168 observations. The gaps of ten minutes keep the stretches apart, and the times
    // rise throughout.
    for (int hour = 8; hour < 22; ++hour) {
      for (int stretch = 0; stretch < 3; ++stretch) {
        o.start = At(std::string(date) + "T00:00:00+01:00").Add(std::chrono::hours(hour) + std::chrono::minutes(20 * stretch));
        o.end = o.start.Add(std::chrono::minutes(10));
        o.last_input = o.start;
        ASSERT_FALSE(Observe(metered.accounting, &*zone, o));
      }
    }
  }
  const std::vector<std::pair<const char*, Capsule>> records = {
      {"fresh", Capsule()}, {"full", *full}, {"long string", long_string}, {"metered", metered}};
  for (const auto& [name, record] : records) {
    base::Result<CapsuleBody> body = CapsuleBody::Encode(record);
    ASSERT_TRUE(body.ok());
    const std::string want = IndentCapsule(Body(record));
    EXPECT_EQ(body->Text(), Body(record)) << name;
    EXPECT_EQ(body->Disk(), want) << name;
    EXPECT_EQ(body->DiskSize(), static_cast<int64_t>(want.size())) << name;
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}, CapsuleBody::kDiskChunk}) {
      SCOPED_TRACE(::testing::Message() << name << ", chunk " << chunk);
      std::string got;
      size_t calls = 0;
      size_t largest = 0;
      base::Error err = body->WriteDisk(
          [&](std::string_view bytes) {
            ++calls;
            largest = std::max(largest, bytes.size());
            got.append(bytes);
            return base::Error();
          },
          chunk);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(got, want);
      // A chunk may run over the size asked for by at most 32 bytes. With 64 asked for, a call
      // gets at most 96 bytes, so a text of 9600 bytes needs at least 100 calls, which is what the
      // next line counts. Handing over everything at once would fail both checks for the small
      // sizes.
      EXPECT_LE(largest, chunk + 32);
      EXPECT_GE(calls, want.size() / (chunk + 32));
    }
  }

  base::Result<CapsuleBody> body = CapsuleBody::Encode(long_string);
  ASSERT_TRUE(body.ok());
  const base::Error full_disk = base::New("no room");
  // The sink refuses on its third call only. Had the writing gone on, the count would pass 3, so
  // the two checks together show that it stops there and that the sink's own error reaches the
  // caller.
  int calls = 0;
  base::Error err = body->WriteDisk(
      [&](std::string_view) {
        return ++calls == 3 ? full_disk : base::Error();
      },
      64);
  EXPECT_TRUE(base::Is(err, full_disk)) << err.Message();
  EXPECT_EQ(calls, 3);
}

// Cleanup is required as soon as there is an identity other than null, a login, a native plan or
// an enrollment id; a verified plan does not count. Pairing is allowed when no cleanup is
// required. It is also allowed with an enrollment id and one of the four recovery codes tried
// below, unless cleanup is prepared or the enrollment is removed.
TEST(CapsuleTest, NativeCleanupAndPairingPermission) {
  struct Case {
    const char* name;
    std::function<void(Capsule&)> change;
    bool cleanup;
    bool pairing;
  };
  // Sets what an enrolled record holds at the least for these cases, so cleanup is required
  // throughout and only the recovery code and the two flags decide about pairing.
  auto enrolled = [](Capsule& c) {
    c.enrollment.enrollment_id = "01890a5d-ac96-7021-8000-000000000021";
    c.selected_login = "robin";
    c.selected_identity.text = R"({"platform":"macos"})";
  };
  const std::vector<Case> cases = {
      {"fresh", [](Capsule&) {}, false, true},
      {"identity null", [](Capsule& c) { c.selected_identity.text = "null"; }, false, true},
      {"identity blank around null", [](Capsule& c) { c.selected_identity.text = " \n null\t"; }, false, true},
      {"identity only", [](Capsule& c) { c.selected_identity.text = R"({"platform":"macos"})"; }, true, false},
      {"login only", [](Capsule& c) { c.selected_login = "robin"; }, true, false},
      {"plan only", [](Capsule& c) { c.native_plan = NativePlan{}; }, true, false},
      {"verified plan alone needs no cleanup", [](Capsule& c) { c.verified_plan = NativePlan{}; }, false, true},
      {"enrollment id only", [](Capsule& c) { c.enrollment.enrollment_id = "e"; }, true, false},
      {"enrolled", enrolled, true, false},
      {"enrolled, unrelated recovery", [&](Capsule& c) { enrolled(c); c.recovery_code = "identity_mismatch"; },
       true, false},
      {"enrolled, revoked", [&](Capsule& c) { enrolled(c); c.recovery_code = "enrollment_revoked"; }, true, true},
      {"enrolled, controller recovery",
       [&](Capsule& c) { enrolled(c); c.recovery_code = "controller_recovery_required"; }, true, true},
      {"enrolled, state regression", [&](Capsule& c) { enrolled(c); c.recovery_code = "agent_state_regression"; },
       true, true},
      {"enrolled, release unverified",
       [&](Capsule& c) { enrolled(c); c.recovery_code = "native_release_unverified"; }, true, true},
      {"revoked but cleanup prepared",
       [&](Capsule& c) {
         // The same code that allows pairing on its own is set here, so the refusal can only come
         // from the prepared cleanup.
         enrolled(c);
         c.recovery_code = "enrollment_revoked";
         c.cleanup_prepared = true;
       },
       true, false},
      {"revoked but removed",
       [&](Capsule& c) {
         enrolled(c);
         c.recovery_code = "enrollment_revoked";
         c.enrollment_removed = true;
       },
       true, false},
      {"revoked without enrollment id",
       [](Capsule& c) {
         // A login alone makes cleanup necessary, but without an enrollment id the recovery code
         // opens no way to pair again.
         c.selected_login = "robin";
         c.recovery_code = "enrollment_revoked";
       },
       true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Capsule c;
    tc.change(c);
    EXPECT_EQ(c.NativeCleanupRequired(), tc.cleanup);
    EXPECT_EQ(c.PairingAllowed(), tc.pairing);
  }
}

}  // namespace
}  // namespace tavmin::core
