/*
 * Pins how a result turns into an exit code, JSON or text, and which of the two streams receives
 * it. Small builders make failed results, doctor checks, inspections and access states, while
 * Streams holds in-memory writers, a fixed clock and the collected exit lines, and hands out an
 * output wired to them. The Emit cases compare whole strings, so member order, escapes and the
 * closing line feed are part of the contract. The Render cases call render directly, without
 * writers, to fix the wording and order of the text.
 */
#include "cli/result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "strictjson/strictjson.h"
#include "testing/fake_clock.h"

namespace tavmin::cli {
namespace {

// Both strings may be empty: Failed("") has nothing beyond its status, which is how the cases
// reach the bare "Error: " line.
result Failed(std::string code, std::string message = {}) {
  return {.status = "failed", .code = std::move(code), .message = std::move(message)};
}

// The last two arguments are optionals so that a case can tell absent from empty. An absent
// command is printed as "recovery_command":null in JSON, and in text neither an absent nor an
// empty one gets a "Run:" line.
wire::DoctorCheck DCheck(std::string id, std::string status, std::optional<std::string> code = std::nullopt,
                         std::optional<std::string> command = std::nullopt) {
  wire::DoctorCheck c;
  c.id = std::move(id);
  c.status = std::move(status);
  c.code = std::move(code);
  c.recovery_command = std::move(command);
  return c;
}

core::DoctorResult Doctor(std::vector<wire::DoctorCheck> checks) {
  core::DoctorResult d;
  d.checks = std::move(checks);
  return d;
}

macos::Inspection Inspect(std::string status, std::string code = {}) {
  macos::Inspection i;
  i.native_version = "1.0";
  i.status = std::move(status);
  i.code = std::move(code);
  return i;
}

// The text shows only how many policies there are, so resize with default-made entries is enough:
// Access(2, ...) renders as "Tavmin rules: 2", and 0 gives an empty JSON array.
macos::AccessState Access(size_t policies, bool allowed, bool session, std::string error = {}) {
  macos::AccessState a;
  a.policies.resize(policies);
  a.authentication_allowed = allowed;
  a.console_session = session;
  a.authentication_error = std::move(error);
  return a;
}

// Codes that mean 2 or 4 on a failed result are paired here with completed, unchanged and
// cancelled to prove that the status wins: cancelled with "administrator_required" is 3, not 4.
// The word "cancelled" has no such weight as a code, so Failed("cancelled") gives the general 1.
// Statuses are compared exactly, hence 1 for "Completed".
TEST(ExitCode, FollowsTheStatusFirstAndTheCodeOnlyForOtherStatuses) {
  struct Case {
    result r;
    int want;
  } cases[] = {
      {{.status = "completed", .code = "stop_not_recorded"}, 0},
      {{.status = "unchanged", .code = "invalid_arguments"}, 0},
      {{.status = "cancelled", .code = "administrator_required"}, 3},
      {{.status = "cancelled", .code = "invalid_arguments"}, 3},
      {Failed("cancelled"), 1},
      {Failed("root_required"), 4},
      {Failed("local_system_required"), 4},
      {Failed("privileged_install_required"), 4},
      {Failed("administrator_required"), 4},
      {Failed("unsupported_output"), 2},
      {Failed("invalid_command"), 2},
      {Failed("invalid_config"), 2},
      {Failed("invalid_arguments"), 2},
      {Failed(""), 1},
      {Failed("state_unavailable"), 1},
      // A status nobody defined is no success.
      {{.status = "", .code = "root_required"}, 4},
      {{.status = "Completed"}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exitCode(c.r), c.want) << c.r.status << " " << c.r.code;
  }
}

// The writers are shared with the output, because emit is mostly called on a temporary and the
// text must still be readable after that temporary is gone.
struct Streams {
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  std::vector<std::string> exits;
  // The nanoseconds go beyond the millisecond on purpose: an exit line showing .123 proves that
  // the remaining digits are dropped.
  testing::FakeClock clock{base::Time::Unix(1767225600, 123456789), std::chrono::seconds(1000)};  // 2026-01-01T00:00:00.123456789Z

  // The returned output points back into this object, through the clock's address and the
  // callback's captured this, so Streams has to outlive it. Unless with_exits is set, the exits
  // hook stays empty.
  output Output(bool json, bool with_exits = false) {
    output o{.json = json, .out = out, .err = err};
    o.clock = &clock;
    if (with_exits) {
      o.exits = [this](std::string_view line) {
        exits.emplace_back(line);
        return base::Error();
      };
    }
    return o;
  }
};

// Both streams are compared in each case, so text that lands on the wrong one fails the test too.
// The code stands in parentheses only behind a message: "msg" with "state_unavailable" gives
// "Error: msg (state_unavailable)", a code alone gives "Error: c", and neither leaves "Error: "
// with its trailing blank. A cancelled result is worded without its code.
TEST(Emit, TextGoesToStandardOutputOnlyForExitZero) {
  struct Case {
    result r;
    int code;
    std::string out, err;
  } cases[] = {
      {{.status = "completed", .code = "stop_not_recorded", .message = "Stopped; the stop was not recorded."},
       0,
       "Stopped; the stop was not recorded.\n",
       ""},
      {Failed("state_unavailable", "msg"), 1, "", "Error: msg (state_unavailable)\n"},
      {Failed(""), 1, "", "Error: \n"},
      {{.status = "failed", .diagnostic_code = "d1", .code = "c"}, 1, "", "Error: c\nDiagnostic: d1\n"},
      {{.status = "cancelled", .code = "confirmation_required"}, 3, "", "Cancelled.\n"},
      {Failed("invalid_arguments", "tavmin version [--json]"), 2, "", "Error: tavmin version [--json] (invalid_arguments)\n"},
      {resultCompleted(), 0, "Done.\n", ""},
      {resultUnchanged(), 0, "Nothing to change.\n", ""},
  };
  for (const Case& c : cases) {
    // Fresh writers for each case, since a StringWriter keeps adding to its text.
    Streams s;
    EXPECT_EQ(s.Output(false).emit(c.r), c.code) << c.r.code;
    EXPECT_EQ(s.out->text(), c.out) << c.r.code;
    EXPECT_EQ(s.err->text(), c.err) << c.r.code;
  }
}

// Members are written in the record's order, not in the order of assignment: diagnostic_code is
// set later than code but comes before it. For cleanup_complete presence decides and not truth, so
// false is printed here, while a result that never set it has no such member. Exit 4 does not move
// JSON to standard error.
TEST(Emit, JsonWithoutValueFollowsTheRecordOrderAndLeavesEmptyMembersOut) {
  Streams s;
  result r = Failed("root_required", "Run this as root.");
  r.diagnostic_code = "d";
  r.cleanup_complete = false;
  r.hints = {"h"};
  EXPECT_EQ(s.Output(true).emit(r), 4);
  EXPECT_EQ(s.out->text(),
            R"({"schema":"tavmin.cli/1","status":"failed","diagnostic_code":"d","code":"root_required",)"
            R"("message":"Run this as root.","cleanup_complete":false,"hints":["h"]})"
            "\n");
  EXPECT_EQ(s.err->text(), "");

  // The bare minimum: schema and status always, "result" never without a doctor report.
  Streams bare;
  EXPECT_EQ(bare.Output(true).emit(result{.status = "unchanged"}), 0);
  EXPECT_EQ(bare.out->text(), "{\"schema\":\"tavmin.cli/1\",\"status\":\"unchanged\"}\n");
}

// Nested records have their own rule for what is left out. False flags such as definition_current,
// held and ssh_denied are printed, whereas the report's empty rewritten list, its zero
// session_agents_restarted and the inspection's empty code are not. An empty policies list still
// appears, as [].
TEST(Emit, JsonOfEveryMemberInOrder) {
  result r;
  r.status_version = "1";
  // The doctor report fills the "result" member, the same key that a raw value takes in
  // ValueMatrix.
  r.doctor = Doctor({DCheck("clock", "fail", "clock_uncertain")});
  r.status = "completed";
  r.version = "1.2.3";
  r.service = macos::ServiceReport{.label = "com.quorvane.tavmind",
                                   .loaded = true,
                                   .removed = {"/a.plist"},
                                   .cli_link = {.status = "skipped", .code = "cli_link_skipped"}};
  r.website_filter_kept = true;
  r.website_prompt_open = true;
  r.recovery_latched = true;
  r.inspection = Inspect("completed");
  r.access = Access(0, true, false);
  r.access->observed_at = 5;
  r.checks = {{.id = "core", .status = "pass"}};
  r.steps = {{.step = "s", .result = "done", .command = "c"}};
  r.plan = {"p"};
  r.removed = {"x"};
  Streams s;
  EXPECT_EQ(s.Output(true).emit(r), 0);
  EXPECT_EQ(s.out->text(),
            R"({"status_version":"1","schema":"tavmin.cli/1",)"
            R"("result":{"checks":[{"id":"clock","status":"fail","code":"clock_uncertain","recovery_command":null}]},)"
            R"("status":"completed","version":"1.2.3",)"
            R"("service":{"label":"com.quorvane.tavmind","loaded":true,"definition_current":false,)"
            R"("removed":["/a.plist"],"cli_link":{"status":"skipped","code":"cli_link_skipped"}},)"
            R"("website_filter_kept":true,"website_prompt_open":true,"recovery_latched":true,)"
            R"("inspection":{"native_version":"1.0","status":"completed"},)"
            R"("access":{"policies":[],"authentication_allowed":true,"console_session":false,"held":false,)"
            R"("ssh_denied":false,"observed_at":5},)"
            R"("checks":[{"id":"core","status":"pass"}],"steps":[{"step":"s","result":"done","command":"c"}],)"
            R"("plan":["p"],"removed":["x"]})"
            "\n");
}

TEST(Emit, EscapesAreTheCanonicalWritersAndPinnedHere) {
  Streams s;
  std::string message = "a<b>&c\u2028\u2029\b\f\x01\x1f\x7f\"\\\n\r\t \xff \u2014";
  EXPECT_EQ(s.Output(true).emit(Failed("x", message)), 1);
  EXPECT_EQ(s.out->text(),
            R"({"schema":"tavmin.cli/1","status":"failed","code":"x","message":)"
            R"("a\u003cb\u003e\u0026c\u2028\u2029\b\f\u0001\u001f)"
            "\x7f"
            R"(\"\\\n\r\t \ufffd )"
            "\u2014\"}\n");
}

TEST(Emit, HelpInJsonEscapesLineFeedsAndKeepsTheDash) {
  Streams s;
  EXPECT_EQ(s.Output(true).emit(resultHelp("Tavmin \u2014 limits.\n\nUsage:\n  tavmin\n")), 0);
  // These are ordinary literals, so \\n is the two characters of a JSON escape, and only the last
  // \n is a real line feed, the one that ends the record.
  EXPECT_EQ(s.out->text(),
            "{\"schema\":\"tavmin.cli/1\",\"status\":\"unchanged\",\"message\":\"Tavmin \u2014 limits."
            "\\n\\nUsage:\\n  tavmin\\n\"}\n");
}

// A result with a value takes another shape than the plain record. In JSON its envelope is sorted
// by name (code, message, result, schema, status), and the value is written anew, with blanks gone
// and < escaped. In text the value is one line on standard output, and the message goes to
// standard error bare, without "Error:" or its code. The last case therefore leaves standard error
// empty although it has a code.
TEST(Emit, ValueMatrix) {
  const std::string value = R"({ "accounts" : [ "a", "<b>" ] })";
  struct Case {
    bool json;
    result r;
    int code;
    std::string out, err;
  } cases[] = {
      {true,
       {.value = value, .status = "completed"},
       0,
       R"({"result":{"accounts":["a","\u003cb\u003e"]},"schema":"tavmin.cli/1","status":"completed"})"
       "\n",
       ""},
      {true,
       {.value = value, .status = "failed", .code = "c", .message = "m"},
       1,
       R"({"code":"c","message":"m","result":{"accounts":["a","\u003cb\u003e"]},"schema":"tavmin.cli/1","status":"failed"})"
       "\n",
       ""},
      {false, {.value = value, .status = "completed"}, 0, R"({"accounts":["a","\u003cb\u003e"]})" "\n", ""},
      {false, {.value = value, .status = "completed", .message = "note"}, 0,
       R"({"accounts":["a","\u003cb\u003e"]})" "\n", "note\n"},
      // The value goes to standard output whatever the status; only the message goes to stderr.
      {false, {.value = "[]", .status = "failed", .code = "invalid_arguments", .message = "m"}, 2, "[]\n", "m\n"},
      {false, {.value = "1", .status = "failed", .code = "c"}, 1, "1\n", ""},
  };
  for (const Case& c : cases) {
    Streams s;
    EXPECT_EQ(s.Output(c.json).emit(c.r), c.code) << c.json << c.r.message;
    EXPECT_EQ(s.out->text(), c.out) << c.json << c.r.message;
    EXPECT_EQ(s.err->text(), c.err) << c.json << c.r.message;
  }
}

// The value is checked before the first byte goes out, so neither an opened envelope nor the
// message "m" is left behind, and the exit is 1 despite the completed status. The inputs are an
// unclosed object, a trailing comma, a leading zero, two documents in one string and a cut-off
// literal.
TEST(Emit, AValueTheWriterRefusesWritesNothingAndFails) {
  for (bool json : {false, true}) {
    for (const char* bad : {"{", "[1,]", "01", "{} {}", "nul"}) {
      Streams s;
      EXPECT_EQ(s.Output(json).emit({.value = bad, .status = "completed", .message = "m"}), 1) << bad;
      EXPECT_EQ(s.out->text(), "") << bad;
      EXPECT_EQ(s.err->text(), "") << bad;
    }
  }
}

// Each case breaks just the stream it is expected to write to and leaves the other working. A
// result sent to the wrong stream would thus return its own code, such as 0 or 2, and fail the
// comparison with 1.
TEST(Emit, AFailedWriteOnEitherStreamExitsOne) {
  std::shared_ptr<Writer> failing = std::make_shared<FailingWriter>();
  std::shared_ptr<Writer> ok = std::make_shared<StringWriter>();
  struct Case {
    bool json;
    bool out_fails;
    result r;
  } cases[] = {
      {false, true, resultCompleted()},                              // text, exit 0 → stdout
      {false, false, Failed("invalid_arguments", "u")},              // text, exit 2 → stderr
      {true, true, Failed("root_required")},                         // JSON → stdout
      {true, true, {.value = "{}", .status = "completed"}},          // envelope
      {false, true, {.value = "{}", .status = "completed"}},         // value line
      {false, false, {.value = "{}", .status = "completed", .message = "m"}},  // its message
  };
  for (const Case& c : cases) {
    output o{.json = c.json, .out = c.out_fails ? failing : ok, .err = c.out_fails ? ok : failing};
    EXPECT_EQ(o.emit(c.r), 1) << c.json << " " << c.r.status << " " << c.r.code;
  }
  // A missing writer is a failed write too.
  EXPECT_EQ((output{}).emit(resultCompleted()), 1);
}

// The four results share one output, so a single collected line shows that three of them added
// none: the failure without a code, the cancelled result, and the completed one, even though the
// last two have codes.
TEST(Emit, TheExitsLineOnlyForFailedResultsWithACode) {
  Streams s;
  output o = s.Output(false, true);
  EXPECT_EQ(o.emit(Failed("state_unavailable", "m")), 1);
  EXPECT_EQ(o.emit(Failed("")), 1);
  EXPECT_EQ(o.emit({.status = "cancelled", .code = "cancelled"}), 3);
  EXPECT_EQ(o.emit({.status = "completed", .code = "restart_requested"}), 0);
  ASSERT_EQ(s.exits.size(), 1u);
  EXPECT_EQ(s.exits[0],
            R"({"time":"2026-01-01T00:00:00.123Z","level":"ERROR","msg":"The service exited",)"
            R"("service":"tavmind","event":"service.exited","error_code":"state_unavailable"})"
            "\n");
  // The result is still written in full.
  EXPECT_EQ(s.err->text(), "Error: m (state_unavailable)\nError: \nCancelled.\n");
}

TEST(Emit, AFailingExitsLineChangesNothing) {
  Streams s;
  output o = s.Output(true);
  // Set by hand because the hook from Streams reports success. A lost exit line leaves the exit at
  // 2, the code for "invalid_config", unlike a failed writer, which turns the exit into 1.
  o.exits = [](std::string_view) { return base::New("log down"); };
  EXPECT_EQ(o.emit(Failed("invalid_config", "m")), 2);
  EXPECT_EQ(s.out->text(), R"({"schema":"tavmin.cli/1","status":"failed","code":"invalid_config","message":"m"})" "\n");
}

TEST(ExitLine, AlwaysThreeFractionDigitsInUtc) {
  // The offset of 3600 must not show: the line still reads 00:00:00 with a Z. A whole second keeps
  // its three zeros.
  const base::Time whole = base::Time::Unix(1767225600).In(3600);
  // 35 characters reach just past the timestamp: 9 for {"time":", 24 for the time, 2 for the
  // closing quote and comma.
  EXPECT_EQ(exitLine(whole, "c").substr(0, 35), R"({"time":"2026-01-01T00:00:00.000Z",)");
  // Digits are cut, not rounded. Rounding .999999999 would carry into the next minute instead of
  // giving 59.999.
  const base::Time late = base::Time::Unix(1767225659, 999999999);
  EXPECT_EQ(exitLine(late, "c").substr(0, 35), R"({"time":"2026-01-01T00:00:59.999Z",)");
}

TEST(Fail, EmitsAFailedResult) {
  Streams s;
  // JSON shows the two members that usage fills in, the code and the message, apart from each
  // other.
  EXPECT_EQ(s.Output(true).usage("tavmin version [--json]"), 2);
  EXPECT_EQ(s.out->text(),
            R"({"schema":"tavmin.cli/1","status":"failed","code":"invalid_arguments","message":"tavmin version [--json]"})"
            "\n");
}

// The rewritten path, the count of restarted agents and the link's code and action are set but
// absent from the expected text, which leaves them to JSON. The report also takes the place of the
// "Done." line.
TEST(Render, ServiceReport) {
  result r{.status = "completed"};
  r.service = macos::ServiceReport{.label = "com.quorvane.tavmind",
                                   .loaded = true,
                                   .rewritten = {"/Library/LaunchDaemons/com.quorvane.tavmind.plist"},
                                   .removed = {"/a.plist", "/b.plist"},
                                   .session_agents_restarted = 2,
                                   .cli_link = {.status = "done", .code = "x", .action = "y"}};
  EXPECT_EQ(render(r),
            "Service com.quorvane.tavmind: loaded yes, definition current no\n"
            "CLI link: done\n"
            "Removed /a.plist\n"
            "Removed /b.plist\n");
  // A link without a status prints no line, and a message follows the report.
  r.service->cli_link = {};
  r.service->removed.clear();
  r.message = "Started.";
  EXPECT_EQ(render(r), "Service com.quorvane.tavmind: loaded yes, definition current no\nStarted.\n");
}

// Three states: absent falls back to "Done.", while false and true each print a line that replaces
// it.
TEST(Render, CleanupCompleteOnlyWhenPresent) {
  result r{.status = "completed"};
  EXPECT_EQ(render(r), "Done.\n");
  r.cleanup_complete = false;
  EXPECT_EQ(render(r), "Restrictions removed and verified: no\n");
  r.cleanup_complete = true;
  EXPECT_EQ(render(r), "Restrictions removed and verified: yes\n");
}

TEST(Render, InspectionAndAccess) {
  result r{.status = "unchanged"};
  r.inspection = Inspect("failed", "x");
  EXPECT_EQ(render(r), "Nothing to change.\n");  // no account, no line
  macos::Identity kid;
  kid.uid = 501;
  kid.record_name = "kid";
  kid.is_system_account = true;
  r.inspection->account = kid;
  // From here on the access line is checked by changing one field at a time on the same result.
  r.access = Access(2, true, false);
  EXPECT_EQ(render(r),
            "Account kid: uid 501, administrator no, system account yes\n"
            "Sign-in allowed: yes; Tavmin rules: 2; account session: no\n");
  r.inspection.reset();
  // An error outranks the flag: authentication_allowed is still true, yet the line says unknown
  // and names the error.
  r.access->authentication_error = "eDSAuthFailed";
  r.access->console_session = true;
  EXPECT_EQ(render(r), "Sign-in allowed: unknown (eDSAuthFailed); Tavmin rules: 2; account session: yes\n");
  r.access->authentication_error.clear();
  r.access->authentication_allowed = false;
  r.access->policies.clear();
  EXPECT_EQ(render(r), "Sign-in allowed: no; Tavmin rules: 0; account session: yes\n");
}

// Each block pads its first column to its own width, 6 for checks, 8 for the doctor and 9 for
// steps, and indents follow-up lines by the same amount. "fail" gets two blanks in the first block
// and four in the second. A word that fills the width or exceeds it is kept whole with one blank
// after it, as "unknown" in the first block and "attention" in the last.
TEST(Render, ChecksDoctorAndSteps) {
  result r{.status = "completed"};
  r.checks = {{.id = "core", .status = "pass", .action = "never shown"},
              {.id = "team", .status = "fail", .code = "team_mismatch", .action = "Reinstall."},
              {.id = "probe", .status = "unknown"},  // six characters: not cut, one blank after
              {.id = "cli_link", .status = "warn"}};
  // The empty code and command of sync_age must print as little as the absent ones of identity: no
  // follow-up line.
  r.doctor = Doctor({DCheck("clock", "fail", "clock_uncertain", "tavmin doctor"), DCheck("sync_age", "pass", "", ""),
                     DCheck("identity", "unknown")});
  // The status decides what follows a step: done shows the command and hides the action, already
  // hides the action, and failed shows it.
  r.steps = {{.step = "link", .result = "done", .action = "hidden", .command = "shown"},
             {.step = "team", .result = "already", .action = "hidden"},
             {.step = "profile", .result = "failed", .code = "expired", .action = "Renew it."},
             {.step = "a-very-long-step", .result = "attention"}};
  EXPECT_EQ(render(r),
            "pass  core\n"
            "fail  team (team_mismatch)\n"
            "      Reinstall.\n"
            "unknown probe\n"
            "warn  cli_link\n"
            "fail    clock\n"
            "        clock_uncertain\n"
            "        Run: tavmin doctor\n"
            "pass    sync_age\n"
            "unknown identity\n"
            "done     link\n"
            "         Run: shown\n"
            "already  team\n"
            "failed   profile (expired)\n"
            "         Renew it.\n"
            "attention a-very-long-step\n");
}

// The same result is rendered twice. While completed, its message closes the text and its code is
// not shown; once failed, both move into the first line and the message is not repeated at the
// end.
TEST(Render, ListsAndTheMessageComeLast) {
  result r{.status = "completed", .code = "c", .message = "Uninstalled.", .version = "1.0.0"};
  r.plan = {"stop the service", "remove the app"};
  r.removed = {"/x"};
  r.hints = {"Restart Firefox."};
  EXPECT_EQ(render(r),
            "Tavmin 1.0.0\n"
            "Would stop the service\n"
            "Would remove the app\n"
            "Removed /x\n"
            "Hint: Restart Firefox.\n"
            "Uninstalled.\n");
  // A failure carries its message on the first line only.
  r.status = "failed";
  EXPECT_EQ(render(r),
            "Error: Uninstalled. (c)\n"
            "Tavmin 1.0.0\n"
            "Would stop the service\n"
            "Would remove the app\n"
            "Removed /x\n"
            "Hint: Restart Firefox.\n");
  // Cancelled says so, and never "Done.".
  EXPECT_EQ(render({.status = "cancelled", .message = "Nothing was removed."}), "Cancelled.\nNothing was removed.\n");
  EXPECT_EQ(render({.status = "something"}), "");
}

TEST(FixedResults, ExitAsTheirStatusSays) {
  EXPECT_EQ(exitCode(resultCancelled()), 3);
  EXPECT_EQ(exitCode(resultConfirmationRequired()), 3);
  EXPECT_EQ(exitCode(resultRestartRequested()), 0);
  // Exit 0, although Failed("state_unavailable") gives 1 in the table above: the status of the
  // fixed result decides.
  EXPECT_EQ(exitCode(resultStateUnavailable()), 0);
  EXPECT_EQ(render(resultAlreadySetUp()), "This computer is already set up.\n");
  EXPECT_EQ(render(resultSetUp()), "Nothing to change.\n");
}

}  // namespace
}  // namespace tavmin::cli
