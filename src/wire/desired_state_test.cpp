/*
 * Checks the DesiredState codec and two questions the code asks of a policy. Decode tests start
 * from a valid JSON fixture, change a few members by path and compare the resulting message with
 * either the empty string or the one refusal text. Encode tests work the other way: they build or
 * alter a record and look at the bytes or the error. Between them they pin the exact encoding, the
 * limits on single members, the two shapes of an application rule and the bond between a
 * protection pause and the rules it suspends. The last two tests call the query functions
 * directly, without any JSON.
 */
#include "wire/desired_state.h"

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

// One C++ type can stand under several contract names: AccountBinding is listed for DesiredState
// and for ProfilePolicy, and ApplicationRules for those two and for ProtectionResumeRules. A
// change to such a shared type therefore touches every contract listed with it.
TAVMIN_WIRE_SHAPE("DesiredState", DesiredState);
TAVMIN_WIRE_SHAPE("DesiredState.account", AccountBinding);
TAVMIN_WIRE_SHAPE("DesiredState.application_rules", ApplicationRules);
TAVMIN_WIRE_SHAPE("DesiredState.active", ActiveAccount);
TAVMIN_WIRE_SHAPE("ProfilePolicy", ProfilePolicy);
TAVMIN_WIRE_SHAPE("ProfilePolicy.account", AccountBinding);
TAVMIN_WIRE_SHAPE("ProfilePolicy.application_rules", ApplicationRules);
TAVMIN_WIRE_SHAPE("ProtectionResumeRules", ProtectionResumeRules);
TAVMIN_WIRE_SHAPE("ProtectionResumeRules.application_rules", ApplicationRules);
TAVMIN_WIRE_SHAPE("AccountLimits", AccountLimits);
TAVMIN_WIRE_SHAPE("AppRule", AppRule);
TAVMIN_WIRE_SHAPE("Downtime", Downtime);
TAVMIN_WIRE_SHAPE("Block", Block);
TAVMIN_WIRE_SHAPE("Credit", Credit);
TAVMIN_WIRE_SHAPE("PINVerifier", PINVerifier);

// Decode and Encode give this same text whichever rule was broken, so a failing message does not
// tell the rules apart. A new case should break a single rule, or it may pass for the wrong
// reason.
constexpr char kInvalid[] = "invalid DesiredState contract";

// A paused policy: the desired state carried by the full sync response fixture.
strictjson::Value PausedFixture() {
  // At gives a pointer into the response, which is local here, so the member is copied out before
  // the function returns.
  strictjson::Value response = wt::Fixture("sync_response_full.json");
  return *wt::At(response, "desired_state");
}

TEST(DesiredStateTest, FullPolicyRoundTripsToGoldenBytes) {
  DesiredState ds;
  // An empty message means success. Comparing messages rather than ok() puts the error text into
  // the test output when decoding fails.
  ASSERT_EQ(Decode("DesiredState", wt::ReadTestdata("desired_state_full.json"), ds).Message(), "");
  auto bytes = Encode("DesiredState", ds);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // The golden file is separate from the input file, so the input may be laid out freely while the
  // output is held to exact bytes.
  EXPECT_EQ(*bytes, wt::ReadTestdata("desired_state_full.golden"));

  // The members land where the code reads them, not only back into the same bytes.
  ASSERT_EQ(ds.daily_ms.size(), 7u);
  // The size is asserted first, so these indexes stay in range. An entry without a budget decodes
  // to nullopt, which is not the same as a budget of zero. 5400000 ms is 90 minutes and the weekly
  // 18000000 ms is 5 hours.
  EXPECT_EQ(ds.daily_ms[2], std::nullopt);
  EXPECT_EQ(ds.daily_ms[3], 5400000);
  EXPECT_EQ(ds.weekly_ms, 18000000);
  EXPECT_EQ(ds.account_limits.weekly_ms, std::nullopt);
  EXPECT_EQ(ds.application_rules.member.at(1).category, "social");
  EXPECT_EQ(ds.application_rules.member.at(1).application_id, std::nullopt);
  EXPECT_EQ(ds.website_categories, (std::vector<std::string>{"adult", "gambling"}));
  ASSERT_TRUE(ds.active.has_value());
  EXPECT_EQ(ds.active->revision, 2);
  ASSERT_EQ(ds.profiles.size(), 1u);
  EXPECT_EQ(ds.profiles[0].native_identity.platform, "ipados");
  ASSERT_TRUE(ds.profiles[0].pin_verifier.has_value());
  EXPECT_EQ(ds.profiles[0].pin_verifier->salt, "AAECAwQFBgcICQoLDA0ODw");
  // The decoded label holds the plain characters <, > and &, however the JSON text spells them.
  EXPECT_EQ(ds.profiles[0].label, "Study <tablet> & more");
  EXPECT_FALSE(ds.protection_off_until.has_value());
  EXPECT_FALSE(ds.protection_resume_rules.has_value());
}

// An empty policy shows every encoding choice at once: the seven daily entries and the nullable
// members written as null, the left-out-when-empty members absent.
TEST(DesiredStateTest, EmptyPolicyEncoding) {
  const std::string id = "01890a5d-ac96-7001-8000-000000000001";
  // Only the state id, the account and the time zone are set below. The schema version, the
  // mapping version and the seven null days in the expected text come from the library, not from
  // this test.
  DesiredState ds;
  ds.state_id = id;
  // The aggregate order is account_id, member_id, assignment_id, identity_revision, as the
  // expected text shows. Three of them are strings, so a swap would compile, and it would go
  // unseen here because all three hold the same id.
  ds.account = {id, id, id, 0};
  ds.timezone = "UTC";
  auto bytes = Encode("DesiredState", ds);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  const std::string nulls7 = "[null,null,null,null,null,null,null]";
  // Member order is part of the comparison. An empty website_blocks is written as [], while an
  // empty website_categories is left out, as are protection_off_until and protection_resume_rules
  // when unset.
  EXPECT_EQ(*bytes,
            "{\"policy_schema\":\"1.0\",\"state_id\":\"" + id +
                "\",\"revision\":0,\"account\":{\"account_id\":\"" + id + "\",\"member_id\":\"" + id +
                "\",\"assignment_id\":\"" + id +
                "\",\"identity_revision\":0},\"timezone\":\"UTC\",\"daily_ms\":" + nulls7 +
                ",\"weekly_ms\":null,\"downtime\":[],\"blocks\":[],\"extra\":[],\"account_limits\":{"
                "\"daily_ms\":" +
                nulls7 +
                ",\"weekly_ms\":null},\"application_rules\":{\"member\":[],\"account\":[]},"
                "\"application_mapping_version\":\"2026.11.1\",\"website_blocks\":[],"
                "\"allowed_admins\":[],\"active\":null,\"profiles\":[]}");
}

// A pause end and non-null resume rules must come together, and while they are present the active
// rules must be empty. With no pause end, the resume rules must be absent or null, whether or not
// there are active rules.
TEST(DesiredStateTest, ProtectionPauseRule) {
  const strictjson::Value full = wt::Fixture("desired_state_full.json");
  strictjson::Value paused = PausedFixture();
  // These rules come from the valid paused policy, so when they are added to the policy in force,
  // the missing pause is what gets them refused.
  const std::string resume_rules = strictjson::WriteValue(*wt::At(paused, "protection_resume_rules"));
  // A well-formed window, from minute 0 to minute 60 of weekday 2, so that the pause is the reason
  // for refusing it.
  const std::string window = R"([{"weekday":2,"start_minute":0,"end_minute":60}])";
  // Edit values are JSON text, so a string carries its own quotes. An empty edit value removes the
  // member, which differs from setting it to null.
  const std::string instant = "\"2026-11-20T20:00:00Z\"";
  struct Case {
    std::string name;
    // Points at one of the two locals above, which outlive the table, so the fixtures are not
    // copied for each case.
    const strictjson::Value* fixture;
    std::vector<wt::Edit> edits;
    bool valid;
  };
  // A cap of 0 counts as a rule and breaks the pause; only null means no cap. An empty website
  // category list is accepted on input although the encoder would leave it out. Resume rules are
  // checked like active ones: 90000 ms is one and a half minutes and is refused there too.
  const std::vector<Case> cases = {
      {"paused, active rules empty, resume rules given", &paused, {}, true},
      {"paused with one downtime window", &paused, {{"downtime", window}}, false},
      {"paused without resume rules", &paused, {{"protection_resume_rules", ""}}, false},
      {"paused with null resume rules", &paused, {{"protection_resume_rules", "null"}}, false},
      {"paused with a daily budget", &paused, {{"daily_ms.3", "60000"}}, false},
      {"paused with a weekly budget", &paused, {{"weekly_ms", "60000"}}, false},
      {"paused with an account daily cap", &paused, {{"account_limits.daily_ms.0", "0"}}, false},
      {"paused with an account weekly cap", &paused, {{"account_limits.weekly_ms", "0"}}, false},
      {"paused with a block", &paused,
       {{"blocks", R"([{"id":"01890a5d-ac96-7005-8000-000000000005","starts_at":"2026-11-20T18:00:00Z","ends_at":null}])"}},
       false},
      {"paused with a credit", &paused,
       {{"extra", R"([{"id":"01890a5d-ac96-7007-8000-000000000007","local_date":"2026-11-20","granted_ms":1,"expires_at":"2026-11-21T00:00:00Z"}])"}},
       false},
      {"paused with a website category", &paused, {{"website_categories", R"(["adult"])"}}, false},
      {"paused with an empty website category list", &paused, {{"website_categories", "[]"}}, true},
      {"paused with a blocked site", &paused, {{"website_blocks", R"(["example.com"])"}}, false},
      {"paused with an account rule", &paused,
       {{"application_rules.account",
         R"([{"id":"01890a5d-ac96-7010-8000-00000000000a","application_id":null,"category":"games","mode":"blocked","native_id":null,"platform":null}])"}},
       false},
      {"paused with an active hand-off", &paused,
       {{"active", R"({"account_id":"01890a5d-ac96-7013-8000-000000000013","revision":1})"}}, false},
      {"paused, resume rules of their own kind broken", &paused,
       {{"protection_resume_rules.daily_ms.6", "90000"}}, false},
      {"pause end null with resume rules", &paused, {{"protection_off_until", "null"}}, false},
      {"pause end null, resume rules null", &paused,
       {{"protection_off_until", "null"}, {"protection_resume_rules", "null"}}, true},
      {"rules in force, no pause", &full, {}, true},
      {"rules in force, pause end given", &full, {{"protection_off_until", instant}}, false},
      {"rules in force, resume rules null", &full, {{"protection_resume_rules", "null"}}, true},
      {"rules in force, resume rules given", &full,
       {{"protection_resume_rules", resume_rules}},
       false},
      {"pause end not an instant", &paused, {{"protection_off_until", "\"tomorrow\""}}, false},
  };
  for (const Case& c : cases) {
    // Accepted cases expect the empty message, refused ones the shared text.
    EXPECT_EQ(wt::DecodeEdited("DesiredState", *c.fixture, c.edits), c.valid ? "" : kInvalid) << c.name;
  }
}

// Each case starts from the full policy, which is valid, so the outcome rests on the edits listed
// with it.
TEST(DesiredStateTest, MemberRules) {
  const strictjson::Value full = wt::Fixture("desired_state_full.json");
  // Budgets are whole minutes: 90000 is 1.5 times 60000 and is refused, while 86400000 is 1440
  // minutes, a whole day, and passes. End minute 1441 lies one past the 1440 minutes of a day.
  // Removing one entry of a seven-day list leaves six, which is refused in the policy, the account
  // caps and a profile alike. Unknown keys are refused at the top and inside nested records. The
  // salt of 21 characters is one shorter than the fixture's 22, which is the unpadded base64
  // length of 16 bytes.
  const std::vector<wt::EditCase> cases = {
      {"six daily entries", {{"daily_ms.6", ""}}, false},
      {"eight daily entries", {{"daily_ms", "[0,0,0,0,0,0,0,0]"}}, false},
      {"daily budget of one and a half minutes", {{"daily_ms.0", "90000"}}, false},
      {"daily budget of a whole day", {{"daily_ms.0", "86400000"}}, true},
      {"account caps with six entries", {{"account_limits.daily_ms.0", ""}}, false},
      {"profile with six entries", {{"profiles.0.daily_ms.0", ""}}, false},
      {"repeated website category", {{"website_categories", R"(["adult","adult"])"}}, false},
      {"unknown website category", {{"website_categories", R"(["violence"])"}}, false},
      {"website categories left out", {{"website_categories", ""}}, true},
      {"upper-case blocked site", {{"website_blocks.0", "\"Games.example.com\""}}, false},
      {"dotted numeric blocked site", {{"website_blocks.0", "\"10.0.0.1\""}}, false},
      {"weekday 7", {{"downtime.0.weekday", "7"}}, false},
      {"end minute 1441", {{"downtime.0.end_minute", "1441"}}, false},
      {"block end null", {{"blocks.1.ends_at", "null"}}, true},
      {"block start null", {{"blocks.1.starts_at", "null"}}, false},
      {"credit date with time", {{"extra.0.local_date", "\"2026-11-20T00:00:00Z\""}}, false},
      {"policy schema 1.1", {{"policy_schema", "\"1.1\""}}, false},
      {"other mapping version", {{"application_mapping_version", "\"2026.11.2\""}}, false},
      {"admin id with a blank", {{"allowed_admins.0", "\"A B\""}}, false},
      {"active without revision", {{"active.revision", ""}}, false},
      {"extra key in the account binding", {{"account.note", "\"x\""}}, false},
      {"extra key at the top", {{"note", "\"x\""}}, false},
      {"profile of a computer identity", {{"profiles.0.native_identity.platform", "\"macos\""}}, false},
      {"profile without PIN", {{"profiles.0.pin_verifier", "null"}}, true},
      {"PIN of another iteration count", {{"profiles.0.pin_verifier.iterations", "600001"}}, false},
      {"PIN salt of 21 characters", {{"profiles.0.pin_verifier.salt", "\"AAECAwQFBgcICQoLDA0OD\""}}, false},
      {"PIN of another algorithm", {{"profiles.0.pin_verifier.algorithm", "\"pbkdf2_sha1\""}}, false},
      {"empty profile label", {{"profiles.0.label", "\"\""}}, false},
      {"profile without website categories", {{"profiles.0.website_categories", ""}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wt::DecodeEdited("DesiredState", full, c.edits), c.valid ? "" : kInvalid) << c.name;
  }
}

// A rule names either an application or a category, never both and never neither. An application
// rule also needs a native id and a platform, while a category rule must not carry a native id.
// Native ids for windows must be free of upper-case letters; the fixture's own platform accepts
// them. For the windows paths, four backslashes in the source become two in the JSON text and one
// in the decoded value.
TEST(DesiredStateTest, AppRuleShapes) {
  const strictjson::Value full = wt::Fixture("desired_state_full.json");
  // member.0 is an application rule, member.1 a category rule.
  const std::vector<wt::EditCase> cases = {
      {"application rule with a category as well", {{"application_rules.member.0.category", "\"games\""}}, false},
      {"category rule with an application as well",
       {{"application_rules.member.1.application_id", "\"01890a5d-ac96-7009-8000-000000000009\""}}, false},
      {"category rule with a native id", {{"application_rules.member.1.native_id", "\"com.example\""}}, false},
      {"rule with neither", {{"application_rules.member.1.category", "null"}}, false},
      {"application rule without native id", {{"application_rules.member.0.native_id", "null"}}, false},
      {"application rule without platform", {{"application_rules.member.0.platform", "null"}}, false},
      {"native id of 257 characters", {{"application_rules.member.0.native_id", "\"" + std::string(257, 'a') + "\""}}, false},
      {"windows rule in lower case",
       {{"application_rules.member.0.platform", "\"windows\""},
        {"application_rules.member.0.native_id", "\"c:\\\\games\\\\x.exe\""}},
       true},
      {"windows rule with an upper-case letter",
       {{"application_rules.member.0.platform", "\"windows\""},
        {"application_rules.member.0.native_id", "\"c:\\\\Games\\\\x.exe\""}},
       false},
      {"upper case on another platform", {{"application_rules.member.0.native_id", "\"com.Example.Game\""}}, true},
      {"unknown mode", {{"application_rules.account.0.mode", "\"allowed\""}}, false},
      {"unknown category", {{"application_rules.member.1.category", "\"news\""}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wt::DecodeEdited("DesiredState", full, c.edits), c.valid ? "" : kInvalid) << c.name;
  }
}

// A rule list holds at most 64 application rules and 7 category rules.
TEST(DesiredStateTest, RuleListLimits) {
  strictjson::Value full = wt::Fixture("desired_state_full.json");
  // Both rules are copied out as valid templates, one of each shape, to be repeated below.
  const strictjson::Value app = *wt::At(full, "application_rules.member.0");
  const strictjson::Value category = *wt::At(full, "application_rules.member.1");
  struct Case {
    size_t apps;
    size_t categories;
    bool valid;
  };
  // The two kinds are counted apart: 64 and 7 together make 71 rules and pass, while 8 category
  // rules alone are refused. A bound on the total length would not catch that.
  for (const Case& c : std::vector<Case>{{64, 7, true}, {65, 0, false}, {0, 8, false}, {64, 0, true}, {0, 7, true}}) {
    // The list holds identical copies, ids included, and is still accepted at the limits, so
    // repeated rules are not a reason for refusal here.
    strictjson::Value::Array rules(c.apps, app);
    rules.insert(rules.end(), c.categories, category);
    const std::string list = strictjson::WriteValue(strictjson::Value::MakeArray(rules));
    // The same limits hold for the member list, the account list and a profile's own list, each
    // replaced on its own with the others left as in the fixture.
    for (const char* path : {"application_rules.member", "application_rules.account",
                                   "profiles.0.application_rules.member"}) {
      EXPECT_EQ(wt::DecodeEdited("DesiredState", full, {{path, list}}), c.valid ? "" : kInvalid)
          << path << " with " << c.apps << " application and " << c.categories << " category rules";
    }
  }
}

// Encode checks what it has just written, so a record that breaks a rule between members never
// leaves the process.
TEST(DesiredStateTest, EncodeRefusesBrokenRecords) {
  DesiredState base;
  ASSERT_EQ(Decode("DesiredState", wt::ReadTestdata("desired_state_full.json"), base).Message(), "");
  // The unchanged record must encode first; otherwise the refusals below could come from the
  // fixture instead of the change.
  ASSERT_TRUE(Encode("DesiredState", base).ok());

  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(DesiredState&);
  };
  const std::vector<Case> cases = {
      {"pause while rules are in force", [](DesiredState& d) { d.protection_off_until = "2026-11-20T20:00:00Z"; }},
      {"resume rules without a pause", [](DesiredState& d) { d.protection_resume_rules.emplace(); }},
      {"six daily entries", [](DesiredState& d) { d.daily_ms.pop_back(); }},
      {"both rule shapes at once", [](DesiredState& d) { d.application_rules.member[0].category = "games"; }},
      {"repeated website category", [](DesiredState& d) { d.website_categories = {"adult", "adult"}; }},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy, so one broken rule does not carry over into the next case.
    DesiredState ds = base;
    c.change(ds);
    auto bytes = Encode("DesiredState", ds);
    // This has to be an assertion that stops the test, since the next line reads error(), which is
    // meaningful only after a failure.
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_EQ(bytes.error().Message(), kInvalid) << c.name;
  }

  // The same pause is fine once the active rules are cleared and the resume rules are given.
  DesiredState paused = base;
  paused.protection_off_until = "2026-11-20T20:00:00Z";
  paused.protection_resume_rules.emplace();
  // The list is replaced by seven entries rather than cleared: an empty list would break the
  // seven-entry rule, whereas seven unset entries mean no daily budget.
  paused.daily_ms = DailyBudgets(7);
  paused.weekly_ms.reset();
  paused.downtime.clear();
  paused.blocks.clear();
  paused.extra.clear();
  // Assigning an empty value restores the defaults, under which the account caps still encode as
  // seven null days and a null week.
  paused.account_limits = {};
  paused.application_rules = {};
  paused.website_categories.clear();
  paused.website_blocks.clear();
  paused.active.reset();
  paused.profiles.clear();
  auto bytes = Encode("DesiredState", paused);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  // The match runs across both members up to the opening brace, so it shows that they are
  // adjacent, in this order, and that the resume rules are an object and not null.
  EXPECT_NE(bytes->find("\"protection_off_until\":\"2026-11-20T20:00:00Z\",\"protection_resume_rules\":{"),
            std::string::npos);
}

// One entry in either list is enough; only two empty lists give false. The records are never
// encoded, so their other members can stay at their defaults.
TEST(DesiredStateTest, HasWebsiteRules) {
  struct Case {
    std::vector<std::string> blocks;
    std::vector<std::string> categories;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{{}, {}, false},
                                         {{"example.com"}, {}, true},
                                         {{}, {"gambling"}, true},
                                         {{"example.com"}, {"adult"}, true}}) {
    DesiredState ds;
    ds.website_blocks = c.blocks;
    ds.website_categories = c.categories;
    EXPECT_EQ(ds.HasWebsiteRules(), c.want) << c.blocks.size() << " blocks, " << c.categories.size()
                                            << " categories";
  }
}

// The answer is true as soon as one rule in either list has a mode other than always_allowed.
// Allowing rules beside it do not cancel it, as the case with always_allowed and blocked together
// shows.
TEST(DesiredStateTest, RequiresApplicationEnforcement) {
  // Builds rules with nothing but a mode set. They would not pass the codec, which wants an
  // application or a category, but the function under test takes them directly. The modes are
  // taken by value because the loop moves the strings out, and the cases they come from are const.
  auto rules = [](std::vector<std::string> modes) {
    std::vector<AppRule> out;
    for (auto& m : modes) {
      out.emplace_back();
      out.back().mode = std::move(m);
    }
    return out;
  };
  struct Case {
    std::vector<std::string> member;
    std::vector<std::string> account;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {}, false},
           {{"always_allowed"}, {"always_allowed", "always_allowed"}, false},
           {{"blocked"}, {}, true},
           {{}, {"blocked"}, true},
           {{"always_allowed", "blocked"}, {"always_allowed"}, true},
           // A mode this release does not know is enforced rather than trusted to allow.
           {{"limited"}, {}, true},
       }) {
    EXPECT_EQ(RequiresApplicationEnforcement(rules(c.member), rules(c.account)), c.want)
        << c.member.size() << " member rules, " << c.account.size() << " account rules";
  }
}

}  // namespace
}  // namespace tavmin::wire
