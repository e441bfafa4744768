/*
 * Checks validation, application blocking and administrator identifiers through tables of cases.
 * Small builders make a policy that passes validation, plus application, category and credit
 * entries whose number argument sets their identifiers. A validation case edits a fresh policy and
 * states the expected message; a blocking case supplies the two rule lists and the expected
 * verdict. Validation is run on a plain policy and on a paused one. SCOPED_TRACE puts the case
 * into a failure report, so the table row at fault can be found.
 */
#include "core/engine/policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavmin::core {
namespace {

// Writes n in hexadecimal into two groups: Id(1) gives 01890a5d-ac96-7001-8000-000000000001. That
// is 36 characters plus the terminator, within the 40-byte buffer. An n above 4095 needs more than
// the three digits of the first group and changes the length.
std::string Id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "01890a5d-ac96-7%03x-8000-%012x", n, n);
  return buf;
}

// The baseline for the edits. It has to pass ValidatePolicy by itself, or a case would report the
// baseline's failure instead of its own.
wire::DesiredState Policy() {
  wire::DesiredState d;
  d.state_id = Id(1);
  d.revision = 3;
  d.account = {Id(2), Id(3), Id(4), 1};
  d.timezone = "Europe/Berlin";
  return d;
}

// n keeps the identifiers of two rules apart: App(1, ...) uses Id(101) and Id(201), App(2, ...)
// uses Id(102) and Id(202). Such rules can then clash by target without sharing an identifier.
wire::AppRule App(int n, std::string platform, std::string native, std::string mode = "blocked") {
  // C++20 designated initialisers have to follow the declaration order of the fields.
  return wire::AppRule{.id = Id(100 + n), .application_id = Id(200 + n), .category = std::nullopt,
                       .mode = std::move(mode), .native_id = std::move(native), .platform = std::move(platform)};
}

wire::AppRule Cat(int n, std::string category, std::string mode = "blocked") {
  return wire::AppRule{.id = Id(100 + n), .application_id = std::nullopt, .category = std::move(category),
                       .mode = std::move(mode), .native_id = std::nullopt, .platform = std::nullopt};
}

// Two calls with the same n give equal credits, which is how the cases make a duplicate identity.
wire::Credit Credit(int n) {
  return wire::Credit{.id = Id(n), .local_date = "2026-11-20", .granted_ms = 900000,
                      .expires_at = "2026-11-21T00:00:00Z"};
}

wire::ProtectionResumeRules Resume() { return wire::ProtectionResumeRules{}; }

// Sets the end of the pause together with resume rules that start out default-built, so that a
// case can fill them in afterwards.
void Pause(wire::DesiredState& d) {
  d.protection_off_until = "2026-11-20T18:00:00Z";
  d.protection_resume_rules = Resume();
}

TEST(ValidatePolicy, ChecksInOrderAndNamesTheFirstFailure) {
  struct Case {
    const char* name;
    std::function<void(wire::DesiredState&)> edit;
    const char* want;  // "" for success
  };
  // Rows that break two rules at once fix the order of the checks: a bad zone with a repeated
  // website block must report the zone.
  const Case cases[] = {
      {"plain policy", [](wire::DesiredState&) {}, ""},
      {"contract before everything", [](wire::DesiredState& d) { d.daily_ms.resize(6); d.timezone = "Mars/Olympus"; },
       "invalid DesiredState contract"},
      {"unknown zone", [](wire::DesiredState& d) { d.timezone = "Mars/Olympus"; }, "invalid policy timezone"},
      {"zone before duplicates",
       [](wire::DesiredState& d) {
         d.timezone = "Mars/Olympus";
         d.website_blocks = {"a.example", "a.example"};
       },
       "invalid policy timezone"},
      {"same application twice in the member scope",
       [](wire::DesiredState& d) {
         // Identifiers and modes differ, yet both keys are macos:com.example.game, so the second
         // insert fails.
         d.application_rules.member = {App(1, "macos", "com.example.game"),
                                       App(2, "macos", "com.example.game", "always_allowed")};
       },
       "duplicate application target"},
      {"same category twice in the account scope",
       [](wire::DesiredState& d) { d.application_rules.account = {Cat(1, "games"), Cat(2, "games", "always_allowed")}; },
       "duplicate application target"},
      {"same application in both scopes",
       [](wire::DesiredState& d) {
         // The same key in both lists is accepted because uniqueTargets starts a new set for each
         // scope.
         d.application_rules.member = {App(1, "macos", "com.example.game")};
         d.application_rules.account = {App(2, "macos", "com.example.game")};
       },
       ""},
      {"a category and an application of it never collide",
       [](wire::DesiredState& d) { d.application_rules.member = {Cat(1, "games"), App(2, "macos", "games")}; }, ""},
      {"same native id on another platform",
       [](wire::DesiredState& d) {
         d.application_rules.member = {App(1, "macos", "com.example.game"), App(2, "ios", "com.example.game")};
       },
       ""},
      {"applications before credits",
       [](wire::DesiredState& d) {
         d.application_rules.member = {Cat(1, "games"), Cat(2, "games")};
         d.extra = {Credit(7), Credit(7)};
       },
       "duplicate application target"},
      {"credit identity twice", [](wire::DesiredState& d) { d.extra = {Credit(7), Credit(8), Credit(7)}; },
       "duplicate credit identity"},
      {"credits before websites",
       [](wire::DesiredState& d) {
         d.extra = {Credit(7), Credit(7)};
         d.website_blocks = {"a.example", "a.example"};
       },
       "duplicate credit identity"},
      {"website block twice", [](wire::DesiredState& d) { d.website_blocks = {"a.example", "b.example", "a.example"}; },
       "duplicate website block"},
      {"a wildcard differs from its host as text",
       [](wire::DesiredState& d) { d.website_blocks = {"a.example", "*.a.example"}; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh policy per row keeps one edit from reaching the next.
    wire::DesiredState d = Policy();
    c.edit(d);
    EXPECT_EQ(ValidatePolicy(d).Message(), c.want);
  }
}

TEST(ValidatePolicy, DuringAPauseTheResumeRulesAreChecked) {
  struct Case {
    const char* name;
    std::function<void(wire::DesiredState&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"a pause with resume rules", [](wire::DesiredState&) {}, ""},
      // The contract keeps the lists in force during a pause empty, so duplicates there never
      // reach the checks.
      {"the paused lists are held to the contract",
       [](wire::DesiredState& d) { d.website_blocks = {"a.example", "a.example"}; }, "invalid DesiredState contract"},
      {"duplicates in the resume rules and the paused lists: the contract first",
       [](wire::DesiredState& d) {
         // Both sets of lists hold duplicates; the contract message shows that the encoding step
         // returns before the resume rules are compared.
         d.extra = {Credit(7), Credit(7)};
         d.protection_resume_rules->extra = {Credit(7), Credit(7)};
       },
       "invalid DesiredState contract"},
      {"duplicate website block in the resume rules",
       [](wire::DesiredState& d) { d.protection_resume_rules->website_blocks = {"a.example", "a.example"}; },
       "duplicate website block"},
      {"duplicate credit in the resume rules",
       [](wire::DesiredState& d) { d.protection_resume_rules->extra = {Credit(7), Credit(7)}; },
       "duplicate credit identity"},
      {"duplicate application in the resume rules",
       [](wire::DesiredState& d) {
         d.protection_resume_rules->application_rules.account = {App(1, "macos", "x"), App(2, "macos", "x")};
       },
       "duplicate application target"},
      {"the zone is the policy's own", [](wire::DesiredState& d) { d.timezone = "Mars/Olympus"; },
       "invalid policy timezone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::DesiredState d = Policy();
    // Must precede the edit: cases write through protection_resume_rules, which Pause fills.
    Pause(d);
    c.edit(d);
    EXPECT_EQ(ValidatePolicy(d).Message(), c.want);
  }
}

// Matches the error object through base::Is, where the tables compare message text.
TEST(ValidatePolicy, RefusalsAreTheSentinels) {
  wire::DesiredState d = Policy();
  d.timezone = "Mars/Olympus";
  EXPECT_TRUE(base::Is(ValidatePolicy(d), ErrInvalidPolicyTimezone()));
  // Without this reset the bad zone would remain and be reported before the website block.
  d = Policy();
  d.website_blocks = {"a.example", "a.example"};
  EXPECT_TRUE(base::Is(ValidatePolicy(d), ErrDuplicateWebsiteBlock()));
}

// The question is the same in each row, com.example.game on macos in category games; the rules
// vary. In the member list a category block may stand before or after the always_allowed rule, and
// both rows expect false: in the first the rule clears the block, in the second it ends the loop
// before the category is read.
TEST(AppBlocked, ScopesAndRuleOrder) {
  const std::string game = "com.example.game";
  struct Case {
    const char* name;
    std::vector<wire::AppRule> member;
    std::vector<wire::AppRule> account;
    bool blocked;
  };
  const Case cases[] = {
      {"no rules", {}, {}, false},
      {"member names it blocked", {App(1, "macos", game)}, {}, true},
      {"member blocks its category", {Cat(1, "games")}, {}, true},
      {"member category then named allowed", {Cat(1, "games"), App(2, "macos", game, "always_allowed")}, {}, false},
      {"member named allowed then category: the scope ends at the first rule",
       {App(1, "macos", game, "always_allowed"), Cat(2, "games")}, {}, false},
      {"member allowed does not escape the account's category",
       {Cat(1, "games"), App(2, "macos", game, "always_allowed")}, {Cat(3, "games")}, true},
      {"a member block is final", {App(1, "macos", game)}, {App(2, "macos", game, "always_allowed")}, true},
      {"account named allowed escapes its own category", {}, {App(1, "macos", game, "always_allowed"), Cat(2, "games")},
       false},
      {"account category then named allowed", {}, {Cat(1, "games"), App(2, "macos", game, "always_allowed")}, false},
      {"account names it blocked", {}, {App(1, "macos", game)}, true},
      {"always_allowed on a category means nothing", {Cat(1, "games", "always_allowed")}, {}, false},
      {"another category", {Cat(1, "video")}, {Cat(2, "social")}, false},
      {"named for another platform", {App(1, "windows", game)}, {App(2, "ios", game)}, false},
      {"named for another application", {App(1, "macos", "com.example.other")}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // AppBlocked runs without ValidatePolicy here, so a row tests the rule walk alone.
    wire::DesiredState d = Policy();
    d.application_rules.member = c.member;
    d.application_rules.account = c.account;
    EXPECT_EQ(AppBlocked(d, "macos", game, "games"), c.blocked);
  }
}

TEST(AdminIDValid, PrintableAsciiWithoutSpaces) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The rows sit on the limits: 128 and 129 characters, '!' and '~' themselves, and 0x7f just past
  // '~'. A hex escape takes in as many hex digits as follow it, so the one before the last n ends
  // there because n is not a hex digit.
  const Case cases[] = {
      {"S-1-5-21", true},
      {"A1B2C3D4-0000-4000-8000-000000000001", true},
      {"!~", true},
      {std::string(128, 'a'), true},
      {"", false},
      {std::string(129, 'a'), false},
      {"ad min", false},
      {"admin\t", false},
      {"admin\x7f", false},
      {"adm\xc3\xa9n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(AdminIDValid(c.id), c.valid);
  }
}

}  // namespace
}  // namespace tavmin::core
