#include "macos/helper/session_end.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "macos/helper/policies.h"
#include "sim/process.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/reader.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/temp_dir.h"

namespace tavmin::macos::helper {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// "tvmtest4" is the session tests' own account: a sweep kills every process of it.
constexpr uint32_t kUID = 4504;
constexpr const char* kGuid = "6B1D2C3E-4F50-4A6B-8C7D-9E0F1A2B3C4D";
const std::string kR1 = "0123456789abcdef0123456789abcdef";

std::string Code(const base::Error& err) { return err ? CodeOf(err, "?") : "ok"; }

// Changing to the account's uid takes root, and the account must exist under exactly the uid the
// sleepers run as.
bool CanSweep() { return ::geteuid() == 0 && testing::TestAccount("tvmtest4") == kUID; }

// Processes of the account that the sweep must end: "sleep 60" as tvmtest4, without a terminal.
std::vector<sim::Subprocess> Sleepers(int n) {
  std::vector<sim::Subprocess> out;
  for (int i = 0; i < n; ++i) {
    sim::Command c;
    c.path = "/bin/sleep";
    c.args = {"60"};
    c.fds = {sim::Descriptor::Null(), sim::Descriptor::Null(), sim::Descriptor::Null(), sim::Descriptor::Closed(),
             sim::Descriptor::Closed()};
    c.uid = kUID;
    c.gid = kUID;
    auto started = sim::Subprocess::Start(c);
    EXPECT_TRUE(started.ok());
    if (started.ok()) out.push_back(std::move(*started));
  }
  return out;
}

// Each sleeper ended by SIGKILL, well before its minute.
void ExpectKilled(std::vector<sim::Subprocess>& sleepers) {
  // One deadline of 20 s for all of them together, far below the 60 s after which they would exit
  // by themselves.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(20));
  for (sim::Subprocess& s : sleepers) {
    auto ended = s.Wait(ctx);
    ASSERT_TRUE(ended.ok()) << "a sleeper outlived the sweep";
    EXPECT_EQ(ended->status, (sim::ExitStatus{true, SIGKILL}));
  }
}

TEST(SessionSweep, RefusesWhatIsNoOrdinaryAccount) {
  // 499 is the last uid under the limit of 500; 4294967294 is above it, so there the failed user
  // lookup has to refuse.
  EXPECT_EQ(tavmin_end_uid_processes(0), EINVAL);
  EXPECT_EQ(tavmin_end_uid_processes(499), EINVAL);
  // No user-database entry.
  EXPECT_EQ(tavmin_end_uid_processes(4294967294u), EINVAL);
  // The EINVAL is not passed on: each failure except an unreaped child gets this one code.
  EXPECT_EQ(Code(endUIDProcesses(499)), "native_session_processes_unended");
}

TEST(SessionSweep, KillsEveryProcessOfTheAccount) {
  if (!CanSweep()) GTEST_SKIP() << "needs root and tvmtest4";
  std::vector<sim::Subprocess> sleepers = Sleepers(3);
  ASSERT_EQ(sleepers.size(), 3u);
  EXPECT_EQ(tavmin_end_uid_processes(kUID), 0);
  ExpectKilled(sleepers);
  // Nothing left: a second sweep has nothing to do.
  EXPECT_EQ(Code(endUIDProcesses(kUID)), "ok");
}

TEST(FinishSessionBootout, SweepsOnlyWhileADenialIsInForce) {
  const Account account{kGuid, "tvmtest4", kUID};
  struct Case {
    const char* name;
    base::Error validate;
    base::Result<std::vector<OwnedPolicy>> policies;
    std::string code;
    bool swept;
  };
  const int64_t now = 1'800'000'000;
  // The table varies one answer at a time. With now fixed, a release at now + 1 is in force and
  // one at now is over; one live denial beside an expired one is enough, and a failed check or
  // read returns its own code.
  const Case cases[] = {
      {"in force", {}, std::vector<OwnedPolicy>{{kR1, now + 1}}, "ok", true},
      {"one of two in force", {}, std::vector<OwnedPolicy>{{kR1, now}, {kR1, now + 60}}, "ok", true},
      {"ends now", {}, std::vector<OwnedPolicy>{{kR1, now}}, "native_reentry_not_denied", false},
      {"none", {}, std::vector<OwnedPolicy>{}, "native_reentry_not_denied", false},
      {"identity changed", ErrIdentityChanged, std::vector<OwnedPolicy>{{kR1, now + 1}}, "identity_changed", false},
      {"policies unreadable", {}, base::Result<std::vector<OwnedPolicy>>(ErrOwnershipConflict),
       "native_ownership_conflict", false},
  };
  for (const Case& c : cases) {
    bool swept = false;
    const sessionBootout native{
        [&](const Account& a) {
          EXPECT_EQ(a, account);
          return c.validate;
        },
        [&](std::string_view name) {
          EXPECT_EQ(name, "tvmtest4");
          return c.policies;
        },
        [&] { return now; },
        [&](uint32_t uid) {
          EXPECT_EQ(uid, kUID);
          swept = true;
          return base::Error();
        }};
    EXPECT_EQ(Code(finishSessionBootout(account, native)), c.code) << c.name;
    EXPECT_EQ(swept, c.swept) << c.name;
  }
}

// The account "tvmtest4" in the simulated directory, launchctl's stand-in and an empty console.
class EndSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.InstallTool("launchctl");
    testing::AddUser("tvmtest4", std::to_string(kUID), kGuid);
    console_ = root_.Path("/private/var/db/sim/console");
    ::mkdir(console_.c_str(), 0755);
    SetConsole("[]");
    // Called when the ledger begins, so started_ stays 0 if endSession returns before bootout's
    // Begin.
    ledger_.BeforeFirst = [this] {
      ++started_;
      return base::Error();
    };
  }

  void SetConsole(const std::string& json) { testing::WriteFileOrDie(console_ + "/IOConsoleUsers.json", json); }
  void SetDomain(bool present) {
    // Replaced whole, so that a launchctl running meanwhile reads the old state or the new.
    const std::string dir = root_.Path("/private/var/db/sim/launchctl");
    std::filesystem::create_directories(dir);
    // The 4504 in the JSON is kUID written out, and the two must stay equal.
    testing::WriteFileOrDie(dir + "/state.tmp", present ? R"({"gui_domains":[4504]})" : R"({"gui_domains":[]})");
    std::filesystem::rename(dir + "/state.tmp", dir + "/state.json");
  }
  void Deny(const std::string& resource, int64_t at) {
    ASSERT_EQ(Code(changePolicy("tvmtest4", true, resource, at)), "ok");
  }
  // The subcommands launchctl was called with, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    const std::string calls = root_.ToolCalls("launchctl");
    std::string_view text = calls;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      auto line = strictjson::Decode(text.substr(0, nl));
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      // The log can be read while launchctl runs, so a line that does not decode is left out
      // rather than failing the test.
      if (!line.ok()) continue;
      const strictjson::Value* argv = line->Find("argv");
      out.push_back(argv->array().at(0).text() + " " + argv->array().at(1).text());
    }
    return out;
  }
  // Uses the fixture's ledger; a test that ends a session twice passes a fresh one to endSession
  // for the second run.
  base::Error End() { return endSession(account_, ledger_, sessionDenials); }

  testing::FakeRoot root_;
  std::string console_;
  const Account account_{kGuid, "tvmtest4", kUID};
  MutationLedger ledger_;
  int started_ = 0;
};

TEST_F(EndSessionTest, NothingHappensWithoutADenialInForce) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const int64_t now = std::time(nullptr);
  const Case cases[] = {
      {"no policy", [] {}},
      {"only the package-recovery denial", [&] { Deny(std::string(kPackageRecoveryResource), kMaxReleaseAt); }},
      {"only the hold",
       [&] {
         MutationLedger l;
         ASSERT_EQ(Code(setHold("tvmtest4", true, l)), "ok");
       }},
      {"an expired denial", [&] { Deny(kR1, now - 1); }},
  };
  // Both a domain and a console session are present, so the missing denial is what has to stop the
  // bootout.
  SetDomain(true);
  SetConsole(R"([{"kCGSSessionUserIDKey":4504,"kCGSSessionUserNameKey":"tvmtest4"}])");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AddUser("tvmtest4", std::to_string(kUID), kGuid);
    c.setup();
    EXPECT_EQ(Code(End()), "native_reentry_not_denied");
  }
  EXPECT_EQ(started_, 0);
  EXPECT_FALSE(ledger_.attempted);
  // The denial is judged before anything else, so not even the domain query has run.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(EndSessionTest, NoSessionAndNoDomainChangesNothing) {
  Deny(kR1, std::time(nullptr) + 3600);
  SetDomain(false);
  EXPECT_EQ(Code(End()), "ok");
  EXPECT_EQ(started_, 0);
  EXPECT_EQ(ledger_.Outcome(), "no_mutation");
  // The one query found no domain and the console was empty, so endSession returned before the
  // ledger began.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"print gui/4504"}));
}

TEST_F(EndSessionTest, BootsOutSweepsAndWaits) {
  if (!CanSweep()) GTEST_SKIP() << "needs root and tvmtest4";
  Deny(kR1, std::time(nullptr) + 3600);
  SetDomain(true);
  SetConsole(R"([{"kCGSSessionUserIDKey":4504,"kCGSSessionUserNameKey":"tvmtest4","kCGSSessionOnConsoleKey":true}])");
  std::vector<sim::Subprocess> sleepers = Sleepers(2);
  EXPECT_EQ(Code(End()), "ok");
  EXPECT_EQ(started_, 1);
  EXPECT_EQ(ledger_.Outcome(), "completed");
  // No second query: a bootout that exits 0 is followed by a look at the console alone.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"print gui/4504", "bootout gui/4504"}));
  ExpectKilled(sleepers);
  EXPECT_EQ(testing::ReadFileOrDie(console_ + "/IOConsoleUsers.json"), "[]");
}

TEST_F(EndSessionTest, AFailedBootoutWaitsForTheDomainToStayGone) {
  if (!CanSweep()) GTEST_SKIP() << "needs root and tvmtest4";
  Deny(kR1, std::time(nullptr) + 3600);
  SetDomain(true);
  root_.SetToolFaults("launchctl", R"({"bootout":{"exit":5}})");
  // The domain goes away on its own a little after the failed bootout.
  std::jthread logout([this](std::stop_token stop) {
    while (!stop.stop_requested() && Calls().size() < 2) std::this_thread::sleep_for(milliseconds(10));
    SetDomain(false);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Code(End()), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kBootoutSettle);
  logout.join();
  const std::vector<std::string> calls = Calls();
  // At least four: the first query, the bootout, a query that finds the domain gone and the one
  // after the settle period.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[1], "bootout gui/4504");
  // The domain was asked after the sweep until it was gone, and once more after the settle period.
  EXPECT_EQ(calls.back(), "print gui/4504");
  EXPECT_EQ(ledger_.Outcome(), "completed");
}

TEST_F(EndSessionTest, TheDenialEndingBeforeTheSweepStopsIt) {
  int reads = 0;
  const int64_t at = std::time(nullptr) + 3600;
  // In force when the session is judged, released by the time of the sweep.
  const PolicyReader policies = [&](std::string_view) -> base::Result<std::vector<OwnedPolicy>> {
    if (reads++ == 0) return std::vector<OwnedPolicy>{{kR1, at}};
    return std::vector<OwnedPolicy>{};
  };
  SetDomain(true);
  // The empty second answer returns before endProcesses, so this test needs no root.
  EXPECT_EQ(Code(endSession(account_, ledger_, policies)), "native_reentry_not_denied");
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(started_, 1);
  // The bootout itself finished with a known result, so stopping the sweep does not make the
  // outcome indeterminate.
  EXPECT_EQ(ledger_.Outcome(), "completed");
}

TEST_F(EndSessionTest, BootoutFailures) {
  Deny(kR1, std::time(nullptr) + 3600);
  SetDomain(true);
  // A launchctl that cannot start: the ledger is begun, nothing attempted.
  ASSERT_EQ(::unlink(root_.Path("/bin/launchctl").c_str()), 0);
  // Without the tool the domain query cannot start either; that counts as unknown, so endSession
  // still goes on to bootout, which begins the ledger and then fails to start its command.
  EXPECT_EQ(Code(End()), "native_session_unavailable");
  EXPECT_EQ(started_, 1);
  EXPECT_EQ(ledger_.Outcome(), "no_mutation");

  // A bootout killed by a signal may have done anything.
  root_.InstallTool("launchctl");
  testing::WriteFileOrDie(root_.Path("/private/var/db/sim/launchctl/faults.json"), R"({"bootout":{"sleep_ms":60000}})");
  std::jthread killer([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto pids = sim::PidsOfUid(0);
      for (pid_t pid : pids.ok() ? *pids : std::vector<pid_t>{}) {
        auto exe = sim::ExecutablePath(pid);
        auto stat = sim::ReadStat(pid);
        // The parent check leaves alone any launchctl that this test process did not start. Should
        // the loop catch the domain query first, the domain is unknown, the bootout still runs and
        // its 30 s limit gives the same error.
        if (exe.ok() && *exe == root_.Path("/bin/launchctl") && stat.ok() && stat->ppid == ::getpid()) {
          ::kill(pid, SIGKILL);
          return;
        }
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  MutationLedger ledger;
  EXPECT_EQ(Code(endSession(account_, ledger, sessionDenials)), "native_session_bootout_timeout");
  EXPECT_EQ(ledger.Outcome(), std::nullopt);
}

TEST_F(EndSessionTest, AHungDomainQueryCountsAsUnknownAndEndsWithTheRole) {
  if (!CanSweep()) GTEST_SKIP() << "needs root and tvmtest4";
  Deny(kR1, std::time(nullptr) + 3600);
  // No session on the console, and a domain that the query cannot tell of.
  SetDomain(true);
  root_.SetToolFaults("launchctl", R"({"print":{"sleep_ms":60000}})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Code(End()), "ok");
  const auto took = std::chrono::steady_clock::now() - start;
  // At least the 5 s limit of the query, yet under the 60 s it would have slept, so endSession did
  // not wait for it to finish.
  EXPECT_GE(took, kDomainQueryLimit);
  EXPECT_LT(took, seconds(50));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"print gui/4504", "bootout gui/4504"}));

  auto queries = [this] {
    int n = 0;
    auto pids = sim::PidsOfUid(0);
    for (pid_t pid : pids.ok() ? *pids : std::vector<pid_t>{}) {
      auto exe = sim::ExecutablePath(pid);
      auto stat = sim::ReadStat(pid);
      // A zombie still has a process entry, so state Z is left out and the count means queries
      // that are running.
      if (exe.ok() && *exe == root_.Path("/bin/launchctl") && stat.ok() && stat->ppid == ::getpid() &&
          stat->state != 'Z') {
        ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(queries(), 1);  // not killed at 5 s
  endLingeringCommands();
  EXPECT_EQ(queries(), 0);
}

TEST_F(EndSessionTest, ASessionThatStays) {
  if (!CanSweep()) GTEST_SKIP() << "needs root and tvmtest4";
  Deny(kR1, std::time(nullptr) + 3600);
  SetDomain(true);
  // A session under the account's name but another uid: the bootout does not take it away.
  SetConsole(R"([{"kCGSSessionUserIDKey":9999,"kCGSSessionUserNameKey":"tvmtest4"}])");
  const auto start = std::chrono::steady_clock::now();
  // SessionActive also goes by the name, so the wait runs its full 15 s.
  EXPECT_EQ(Code(End()), "native_session_still_present");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSessionEndLimit);
  // The final wait comes after the ledger has settled, so its failure leaves completed standing.
  EXPECT_EQ(ledger_.Outcome(), "completed");

  // Without a console watch, one look decides.
  std::filesystem::remove_all(console_);
  SetDomain(true);
  MutationLedger ledger;
  // A console that cannot be read still counts as an active session, so the single look fails and
  // the code is the one for a missing watch.
  EXPECT_EQ(Code(endSession(account_, ledger, sessionDenials)), "native_session_unavailable");
  EXPECT_EQ(ledger.Outcome(), "completed");
}

TEST_F(EndSessionTest, AnIdentityThatChangedStopsTheBootout) {
  Deny(kR1, std::time(nullptr) + 3600);
  SetDomain(true);
  MutationLedger ledger;
  // The directory holds kGuid for this uid, so the other GeneratedUID fails the identity check.
  // bootout is called directly because endSession's earlier steps would query launchctl.
  EXPECT_EQ(Code(bootout(Account{"00000000-0000-4000-8000-000000000001", "tvmtest4", kUID}, ledger, sessionDenials)),
            "identity_changed");
  EXPECT_FALSE(ledger.begun);
  // The identifiers match again here, and the administrator role alone makes the account
  // protected. The ledger can be reused because it was never begun.
  testing::AddUser("tvmtest4", std::to_string(kUID), kGuid, /*admin=*/true);
  EXPECT_EQ(Code(bootout(account_, ledger, sessionDenials)), "identity_changed");
  EXPECT_FALSE(ledger.begun);
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace tavmin::macos::helper
