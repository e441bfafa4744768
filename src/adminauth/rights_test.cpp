/*
 * Checks the code table and the rule comparison on plain values, then the installation, the
 * daemon's checks and the window's exchange against a fake root. Fixture tests fill the rights
 * database through Store or tavmin_install_rights, give the agent a fixed answer, make a form and
 * prompt on it. What happened is read from the returned status, the agent's prompt log and the
 * grants directory. The fixture needs root and skips its tests otherwise.
 */
#include "adminauth/rights.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "sim/simtool.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::adminauth {
namespace {

namespace auth = sim::auth;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strictjson::Value;

// Spelled out apart from kRights, so renaming or reordering a right there fails the table test
// below.
const char* const kSetup = "com.quorvane.tavmin.setup";
const char* const kApprove = "com.quorvane.tavmin.approve-setup";
const char* const kUninstall = "com.quorvane.tavmin.uninstall";

TEST(RightsTest, OperationsCodesAndRights) {
  const std::vector<std::tuple<std::string, int, std::string>> table = {
      {"mac_setup", 1, kSetup}, {"mac_approve_setup", 2, kApprove}, {"mac_uninstall", 3, kUninstall},
      {"status", 0, ""},        {"", 0, ""},                        {"MAC_SETUP", 0, ""}};
  for (const auto& [op, code, right] : table) {
    EXPECT_EQ(tavmin_code(op), code) << op;
    EXPECT_EQ(std::string(tavmin_right(code).value_or("")), right) << op;
  }
  // Just past the last code and below the first: as indexes they would be 3 and -2, both outside
  // kRights.
  EXPECT_FALSE(tavmin_right(4));
  EXPECT_FALSE(tavmin_right(-1));
}

TEST(RightsTest, TheRuleAndWhatMatchesIt) {
  const auth::Definition rule = tavmin_rule();
  EXPECT_EQ(rule.size(), 8u);
  // Edits a fresh copy of the rule, so each case differs from it only by its own change.
  auto with = [&](std::function<void(auth::Definition&)> edit) {
    auth::Definition d = rule;
    edit(d);
    return d;
  };
  struct Case {
    const char* name;
    auth::Definition stored;
    bool matches;
  };
  // Type and spelling count as well as value: the text "3", the number 3.0 and a false time-out
  // are all refused. A required entry that is null fails just like one that is missing.
  const std::vector<Case> cases = {
      {"the rule", rule, true},
      {"created and modified", with([](auth::Definition& d) {
         // Bookkeeping values are not compared, only their keys, so any number will do here.
         d.emplace("created", Value::Number("781234567.5"));
         d.emplace("modified", Value::Number("781234568"));
       }),
       true},
      {"every bookkeeping key", with([](auth::Definition& d) {
         // Six extra keys make 14 entries, which equals 8 + 6.
         for (std::string_view k : kBookkeepingKeys) d.emplace(std::string(k), Value::String("x"));
       }),
       true},
      {"an extra key \"rule\"", with([](auth::Definition& d) { d.emplace("rule", Value::String("x")); }), false},
      {"tries 5", with([](auth::Definition& d) { d["tries"] = Value::Number("5"); }), false},
      {"tries as text", with([](auth::Definition& d) { d["tries"] = Value::String("3"); }), false},
      {"tries 3.0", with([](auth::Definition& d) { d["tries"] = Value::Number("3.0"); }), false},
      {"timeout false", with([](auth::Definition& d) { d["timeout"] = Value::Bool(false); }), false},
      {"group staff", with([](auth::Definition& d) { d["group"] = Value::String("staff"); }), false},
      {"allow-root true", with([](auth::Definition& d) { d["allow-root"] = Value::Bool(true); }), false},
      {"no shared", with([](auth::Definition& d) { d.erase("shared"); }), false},
      {"shared null", with([](auth::Definition& d) { d["shared"] = Value(); }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ruleMatches(c.stored, rule), c.matches) << c.name;
}

// The rights database and grants of a fake root, with the security agent's stand-in serving.
class AdminAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the rights database and grants are root's";
    root_.InstallTool("authd");
  }

  // The answer is written before the process starts. With an agent already running only the answer
  // changes, so one test can go from "deny" to "cancel" to "grant". A failed ASSERT leaves this
  // helper but not the test that called it.
  void StartAgent(const std::string& answer) {
    root_.SetToolState("authd", R"({"answer":")" + answer + R"("})");
    if (agent_) return;
    sim::Command c;
    c.path = root_.Path("/usr/libexec/authd");
    c.args = {"serve"};
    auto p = sim::Subprocess::Start(c);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    agent_.emplace(std::move(*p));
    agent_out_ = agent_->TakePipe(1);
    // Blocks until the agent reports that it is serving, so a prompt cannot come too early. If the
    // agent exits first, the read ends and the comparison below fails instead of hanging.
    std::string line;
    char ch;
    while (::read(agent_out_.get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ASSERT_EQ(line, "serving");
  }

  // Writes the rights database as the authorization database would hold it.
  void Store(const std::string& json) {
    // A test may call this before anything has been installed, when the directory need not exist
    // yet.
    fs::create_directories(root_.Path("/private/var/db/sim/auth"));
    testing::WriteFileOrDie(root_.Path(auth::kRightsPath), json);
    // Sets the mode whatever the umask; a database that others can write matches nothing, as the
    // bookkeeping test shows.
    ASSERT_EQ(::chmod(root_.Path(auth::kRightsPath).c_str(), 0644), 0);
  }
  // Tells a replaced file from an untouched one; a write in place would keep the inode and go
  // unnoticed.
  ino_t StoreInode() {
    struct ::stat st {};
    EXPECT_EQ(::stat(root_.Path(auth::kRightsPath).c_str(), &st), 0);
    return st.st_ino;
  }

  // The extra text lands just before the closing brace, so it must begin with its own comma.
  // Without it the text ends in "3}", which the first fixture test relies on to change the tries.
  static std::string RuleJson(std::string_view extra = "") {
    return R"({"class":"user","group":"admin","authenticate-user":true,"allow-root":false,)"
           R"("session-owner":false,"shared":false,"timeout":0,"tries":3)" +
           std::string(extra) + "}";
  }

  std::string Prompts() {
    const std::string path = sim::simtool::TraceDir(root_.path(), "authd") + "/prompts.jsonl";
    return fs::exists(path) ? testing::ReadFileOrDie(path) : std::string();
  }

  // Gives a form for checks only. A test that prompts needs the authorization as well and calls
  // tavmin_externalize itself.
  auth::ExternalForm Fresh() {
    auth::ExternalForm form{};
    auth::Authorization a;
    EXPECT_EQ(tavmin_externalize(form, a), 0);
    return form;
  }

  // Members are destroyed in reverse order, so the agent's pipe and process handle go before the
  // fake root they were started from.
  testing::FakeRoot root_;
  std::optional<sim::Subprocess> agent_;
  base::UniqueFd agent_out_;
};

TEST_F(AdminAuthTest, InstallRewritesOnlyWhatDiffers) {
  // The character second from the end is the 3 of "tries", which becomes 5. The other two rights
  // are absent, so the installation has one definition to correct and two to create.
  Store(R"({")" + std::string(kSetup) + R"(":)" + RuleJson().replace(RuleJson().size() - 2, 1, "5") + "}");
  ASSERT_NE(testing::ReadFileOrDie(root_.Path(auth::kRightsPath)).find("\"tries\":5"), std::string::npos);
  const auth::ExternalForm form = Fresh();
  // False although nothing is granted: with a differing rule both checks refuse.
  EXPECT_FALSE(Ungranted("mac_setup", form));
  EXPECT_EQ(VerifyAuthorization("mac_setup", form).Message(), "administrator_required");

  EXPECT_EQ(tavmin_install_rights(), 0);
  for (const char* right : {kSetup, kApprove, kUninstall}) EXPECT_TRUE(tavmin_rule_matches(right, tavmin_rule()));
  // The form predates the installation. The rule is read anew at each check, so no new form is
  // needed.
  for (const char* op : {"mac_setup", "mac_approve_setup", "mac_uninstall"}) EXPECT_TRUE(Ungranted(op, form)) << op;

  // Nothing differs now: the database is left as it is.
  const ino_t before = StoreInode();
  EXPECT_EQ(tavmin_install_rights(), 0);
  EXPECT_EQ(StoreInode(), before);
}

TEST_F(AdminAuthTest, BookkeepingKeysAreToleratedOthersAreNot) {
  const std::string kept = RuleJson(R"(,"created":781234567.5,"modified":781234568)");
  // Setup and approve-setup carry only tolerated extras; uninstall has a foreign key besides.
  Store(R"({")" + std::string(kSetup) + R"(":)" + kept + R"(,")" + kApprove + R"(":)" + kept + R"(,")" + kUninstall +
        R"(":)" + RuleJson(R"(,"rule":"is-admin")") + "}");
  EXPECT_TRUE(tavmin_rule_matches(kSetup, tavmin_rule()));
  EXPECT_FALSE(tavmin_rule_matches(kUninstall, tavmin_rule()));
  EXPECT_FALSE(Ungranted("mac_uninstall", Fresh()));
  // The foreign key has to disappear for the next match, so the write must replace the definition
  // rather than merge into it.
  EXPECT_EQ(tavmin_install_rights(), 0);
  EXPECT_TRUE(tavmin_rule_matches(kUninstall, tavmin_rule()));
  // A database that is not an object of objects, or is not root's alone, matches nothing.
  Store("[]");
  EXPECT_FALSE(tavmin_rule_matches(kSetup, tavmin_rule()));
  Store(R"({")" + std::string(kSetup) + R"(":)" + RuleJson() + "}");
  // The content is the exact rule, so only the mode can cause the mismatch.
  ASSERT_EQ(::chmod(root_.Path(auth::kRightsPath).c_str(), 0666), 0);
  EXPECT_FALSE(tavmin_rule_matches(kSetup, tavmin_rule()));
}

TEST_F(AdminAuthTest, AGrantPassesOnceForItsOwnRight) {
  ASSERT_EQ(tavmin_install_rights(), 0);
  StartAgent("grant");
  auth::ExternalForm form{};
  auth::Authorization window;
  ASSERT_EQ(tavmin_externalize(form, window), 0);
  // Taken before the prompt, so that the change seen afterwards is the prompt's doing.
  for (const char* op : {"mac_setup", "mac_approve_setup", "mac_uninstall"}) EXPECT_TRUE(Ungranted(op, form)) << op;

  EXPECT_EQ(tavmin_prompt(1, "Tavmin wants to set up this Mac.", window), 0);
  EXPECT_NE(Prompts().find(R"("right":"com.quorvane.tavmin.setup","prompt":"Tavmin wants to set up this Mac.")"),
            std::string::npos)
      << Prompts();
  EXPECT_FALSE(Ungranted("mac_setup", form));
  EXPECT_TRUE(Ungranted("mac_uninstall", form));
  // Checking for the wrong right fails and must leave the setup grant in place, since the next
  // line still needs it.
  EXPECT_EQ(VerifyAuthorization("mac_uninstall", form).Message(), "administrator_required");
  EXPECT_TRUE(VerifyAuthorization("mac_setup", form).ok());
  // The success above used up the grant. The form itself stays usable and counts as ungranted
  // again.
  EXPECT_EQ(VerifyAuthorization("mac_setup", form).Message(), "administrator_required");
  EXPECT_TRUE(Ungranted("mac_setup", form));
}

TEST_F(AdminAuthTest, DeniedCancelledOrTamperedPromptsGrantNothing) {
  ASSERT_EQ(tavmin_install_rights(), 0);
  auth::ExternalForm form{};
  auth::Authorization window;
  ASSERT_EQ(tavmin_externalize(form, window), 0);
  StartAgent("deny");
  EXPECT_EQ(tavmin_prompt(3, "uninstall", window), kStatusDenied);
  StartAgent("cancel");
  EXPECT_EQ(tavmin_prompt(3, "uninstall", window), kStatusCanceled);
  EXPECT_TRUE(Ungranted("mac_uninstall", form));
  // The agent would still answer "cancel" here, so a denial shows that code 0 was refused without
  // asking it.
  EXPECT_EQ(tavmin_prompt(0, "no right", window), kStatusDenied);

  // A tampered rule is refused before anyone is asked.
  StartAgent("grant");
  // The agent would now grant, so the denial and the unchanged log together show that the rule was
  // checked first.
  const std::string asked = Prompts();
  Store(R"({")" + std::string(kUninstall) + R"(":)" + RuleJson(R"(,"rule":"allow")") + "}");
  EXPECT_EQ(tavmin_prompt(3, "uninstall", window), kStatusDenied);
  EXPECT_EQ(Prompts(), asked);
  EXPECT_FALSE(Ungranted("mac_uninstall", form));
}

TEST_F(AdminAuthTest, FormsOfAnotherLengthNeverReachTheStore) {
  ASSERT_EQ(tavmin_install_rights(), 0);
  // Counted after the installation, which reads the database itself.
  const uint64_t reads = auth::StoreReads();
  // Nothing, one byte to either side of 32, and twice 32. The unchanged count below shows that the
  // length is tested before any read.
  for (size_t n : {0, 31, 33, 64}) {
    const std::vector<uint8_t> form(n, 7);
    EXPECT_FALSE(Ungranted("mac_setup", form)) << n;
    EXPECT_EQ(VerifyAuthorization("mac_setup", form).Message(), "administrator_required") << n;
  }
  EXPECT_EQ(auth::StoreReads(), reads);
  // An operation without a right is refused by both.
  const auth::ExternalForm form = Fresh();
  EXPECT_FALSE(Ungranted("status", form));
  EXPECT_EQ(VerifyAuthorization("status", form).Message(), "administrator_required");
}

TEST_F(AdminAuthTest, AGrantNotRootsAloneCountsAsNone) {
  ASSERT_EQ(tavmin_install_rights(), 0);
  const auth::ExternalForm form = Fresh();
  // Plants the grant directly, with no agent, so that its file can be altered below.
  ASSERT_EQ(auth::WriteGrant(form, kSetup), 0);
  EXPECT_FALSE(Ungranted("mac_setup", form));
  std::string grant;
  // The form has just one grant, so the loop ends with that file's path.
  for (const auto& e : fs::directory_iterator(root_.Path(auth::kGrantsPath))) grant = e.path();
  ASSERT_FALSE(grant.empty());
  ASSERT_EQ(::chown(grant.c_str(), 4501, 4501), 0);
  EXPECT_TRUE(Ungranted("mac_setup", form));
  EXPECT_FALSE(VerifyAuthorization("mac_setup", form).ok());
  ASSERT_EQ(::chown(grant.c_str(), 0, 0), 0);
  // The owner is root again, so the group's write bit alone makes the check fail.
  ASSERT_EQ(::chmod(grant.c_str(), 0620), 0);
  EXPECT_FALSE(VerifyAuthorization("mac_setup", form).ok());
  ASSERT_EQ(::chmod(grant.c_str(), 0600), 0);
  // With owner and mode restored the same file passes, so the failed checks had not removed it;
  // this success does.
  EXPECT_TRUE(VerifyAuthorization("mac_setup", form).ok());
  EXPECT_FALSE(fs::exists(grant));
}


// The window's whole exchange with Authorization Services: the form handed to both steps is the
// one the grant names, and no grant outlives the call.
TEST_F(AdminAuthTest, WithAuthorizationGrantsBetweenTheStepsAndDestroysTheGrantAfter) {
  ASSERT_EQ(tavmin_install_rights(), 0);
  StartAgent("grant");
  auth::ExternalForm prepared{};
  bool held_in_use = false;
  const base::Error err = WithAuthorization(
      "mac_uninstall", "An administrator must approve uninstalling Tavmin.",
      [&](std::span<const uint8_t> form) {
        EXPECT_EQ(form.size(), 32u);
        // Kept as a copy because the span is valid only during the step and the form is zeroed
        // afterwards.
        std::copy(form.begin(), form.end(), prepared.begin());
        EXPECT_TRUE(Ungranted("mac_uninstall", form));
        return base::Error();
      },
      [&](std::span<const uint8_t> form) {
        EXPECT_TRUE(std::equal(form.begin(), form.end(), prepared.begin(), prepared.end()));
        // Asked inside the step, while the grant still exists. Ungranted does not consume it, so
        // its later absence is the work of WithAuthorization.
        held_in_use = !Ungranted("mac_uninstall", form);
        return base::Error();
      });
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_TRUE(held_in_use);
  EXPECT_NE(prepared, auth::ExternalForm{});
  EXPECT_TRUE(Ungranted("mac_uninstall", prepared));
  EXPECT_NE(Prompts().find(R"("right":"com.quorvane.tavmin.uninstall","prompt":"An administrator must approve )"
                           R"(uninstalling Tavmin.")"),
            std::string::npos);
  const std::string grants = root_.Path(auth::kGrantsPath);
  EXPECT_TRUE(fs::is_empty(grants));

  // The use step's error comes back as it is, and the grant still goes.
  const base::Error failed = base::New("daemon gone");
  // The use step never verifies, so the clean-up alone has to remove the grant.
  EXPECT_TRUE(base::Is(WithAuthorization("mac_setup", "p", [](std::span<const uint8_t>) { return base::Error(); },
                                         [&](std::span<const uint8_t>) { return failed; }),
                       failed));
  EXPECT_TRUE(fs::is_empty(grants));
}

TEST_F(AdminAuthTest, WithAuthorizationStopsAtTheFirstRefusal) {
  ASSERT_EQ(tavmin_install_rights(), 0);
  int prepares = 0;
  int uses = 0;
  const AuthorizationStep prepare = [&](std::span<const uint8_t>) {
    ++prepares;
    return base::Error();
  };
  const AuthorizationStep use = [&](std::span<const uint8_t>) {
    ++uses;
    return base::Error();
  };
  auto run = [&](std::string_view operation) {
    const base::Error err = WithAuthorization(operation, "p", prepare, use);
    return err ? err.Message() : "ok";
  };
  // Nobody serves the security agent's socket: a platform failure.
  EXPECT_EQ(run("mac_setup"), "authorization_failed");
  StartAgent("cancel");
  EXPECT_EQ(run("mac_setup"), "authorization_cancelled");
  StartAgent("deny");
  EXPECT_EQ(run("mac_setup"), "administrator_required");
  StartAgent("grant");
  const std::string asked = Prompts();
  // An operation without a right still reaches the prepare step; the refusal comes at the prompt,
  // before the agent is asked.
  EXPECT_EQ(run("status"), "administrator_required");
  Store(R"({")" + std::string(kSetup) + R"(":)" + RuleJson(R"(,"rule":"allow")") + "}");
  EXPECT_EQ(run("mac_setup"), "administrator_required");
  EXPECT_EQ(Prompts(), asked);
  // No agent, cancel, deny, "status" and the altered rule: each ran prepare once and then stopped
  // at the prompt.
  EXPECT_EQ(prepares, 5);
  EXPECT_EQ(uses, 0);

  // A prepare step that fails ends it before anyone is asked.
  const base::Error refused = base::New("phase one refused");
  // Passes its own prepare step, so the counter stays at 5.
  EXPECT_TRUE(base::Is(WithAuthorization("mac_uninstall", "p", [&](std::span<const uint8_t>) { return refused; }, use),
                       refused));
  EXPECT_EQ(Prompts(), asked);
  EXPECT_EQ(uses, 0);
}

// The window runs as its user, who may not touch the grants: the agent destroys the grant of a
// form freed with its rights destroyed, and leaves it when the rights are kept.
TEST_F(AdminAuthTest, AUserFreeingWithRightsDestroyedHasTheAgentRemoveTheGrant) {
  std::optional<uid_t> user = testing::TestAccount("tvmtest1");
  if (!user) GTEST_SKIP() << "needs the test account tvmtest1";
  ASSERT_EQ(tavmin_install_rights(), 0);
  StartAgent("grant");
  auth::ExternalForm form{};
  auth::Authorization window;
  ASSERT_EQ(tavmin_externalize(form, window), 0);
  ASSERT_EQ(tavmin_prompt(3, "uninstall", window), 0);
  // Forks so that only the child gives up root and the test can go on inspecting the grants. The
  // result is the raw wait status, 0 only for a clean exit with code 0; starting at -1 keeps a
  // failed wait from looking like success.
  auto free_as_user = [&](uint32_t flags) {
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first, because after setuid the process may no longer change it. Leaving
      // through _exit skips the exit handlers inherited from the test process.
      if (::setgid(*user) != 0 || ::setuid(*user) != 0) ::_exit(100);
      ::_exit(auth::AuthorizationFree(window, flags) == 0 ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return status;
  };
  EXPECT_EQ(free_as_user(auth::kAuthorizationFlagDefaults), 0);
  // Not ungranted, so the grant survived a free with default flags.
  EXPECT_FALSE(Ungranted("mac_uninstall", form));
  EXPECT_EQ(free_as_user(auth::kAuthorizationFlagDestroyRights), 0);
  EXPECT_TRUE(Ungranted("mac_uninstall", form));
  // Destroying what is not there is no failure.
  EXPECT_EQ(free_as_user(auth::kAuthorizationFlagDestroyRights), 0);
}

}  // namespace
}  // namespace tavmin::adminauth
