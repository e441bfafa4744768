/*
 * Checks how a recovery target is chosen, saved and enforced, with a fake identity source and
 * recorded host operations over files in a temporary directory. The first tests let recoveryTarget
 * and recordRecoveryTarget work on targets written through the agent functions. The later ones run
 * reconcileCapsuleRecovery through Enforcement, whose closures log their calls and return the
 * errors a test sets. Steps inside a test build on the files and variables left by earlier ones,
 * so their order matters.
 */
#include "daemon/recovery_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <vector>

#include "agent/repository.h"
#include "agent/startover.h"
#include "testing/sync_fixtures.h"
#include "testing/temp_dir.h"

namespace tavmin::daemon {
namespace {

// The code under test compares identity texts byte for byte, so even another member order or
// spacing would make a different identity.
constexpr char kRobin[] = R"({"generated_uid":"2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22","platform":"macos","record_name":"robin","uid":4501})";
constexpr char kKim[] = R"({"generated_uid":"7A0B3C5D-1E2F-4A6B-8C9D-0E1F2A3B4C5D","platform":"macos","record_name":"kim","uid":4502})";

// Logins as the local directory would show them; every inspection is counted.
class FakeIdentity final : public core::Identity {
 public:
  std::map<std::string, base::Result<core::IdentityFact>, std::less<>> facts;
  std::vector<std::string> asked;

  // A login missing from facts gives an error, whereas one with available set to false gives a
  // fact, so tests can reach both ways of failing. The login is noted before the lookup, so failed
  // inspections count too.
  base::Result<core::IdentityFact> Inspect(const base::Context&, std::string_view login) override {
    std::lock_guard lock(mu_);
    asked.emplace_back(login);
    auto it = facts.find(login);
    if (it == facts.end()) return base::New("no such login");
    return it->second;
  }

  void Set(const std::string& login, const char* native, std::string_view protection = core::kProtectionStandard) {
    core::IdentityFact fact;
    fact.native.text = native;
    fact.protection = std::string(protection);
    fact.available = true;
    facts.insert_or_assign(login, fact);
  }

 private:
  std::mutex mu_;
};

core::Capsule Enrolled(std::string login, const char* identity, std::string enrollment = "enr-1") {
  core::Capsule s = tavmin::testing::EnrolledCapsule("Europe/Berlin");
  s.origin = "https://controller.test";
  s.selected_login = std::move(login);
  s.selected_identity.text = identity;
  s.enrollment.enrollment_id = std::move(enrollment);
  return s;
}

std::string TargetFile(const std::string& dir) {
  return agent::startover::RecoveryDirectory(dir) + "/" + std::string(agent::startover::kRecoveryTargetFile);
}

// lstat looks at the path itself and follows no link. An unchanged number is taken as the sign
// that no new file was put in the old one's place.
ino_t Inode(const std::string& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The sources are added from the weakest to the strongest, so each new one has to override those
// already there.
TEST(RecoveryTarget, TheFirstSourceThatNamesALoginWins) {
  tavmin::testing::TempDir temp;
  const std::string dir = temp.Join("T");
  auto identity = std::make_shared<FakeIdentity>();
  // The identity text names kim while the login is lee, so a result with both shows that the login
  // comes from the lookup and the text from the inspection.
  identity->Set("lee", kKim);
  identity->Set("admin", kKim, core::kProtectionProtected);
  std::string looked_up = "lee";
  base::Error lookup_error;
  recoveryHooks hooks;
  hooks.identity = identity;
  // The closure reads looked_up and lookup_error by reference, so the steps below change the
  // answer without binding the hook again.
  hooks.recoveryTargetLogin = [&](const base::Context&, std::string_view directory) {
    EXPECT_EQ(directory, dir);
    return std::pair{looked_up, lookup_error};
  };
  const base::Context ctx = base::Context::Background();

  // Nothing saved, no record: the login the local directory shows, with its inspected identity.
  base::Result<core::Capsule> got = recoveryTarget(ctx, dir, hooks);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->selected_login, "lee");
  EXPECT_EQ(got->selected_identity.text, kKim);
  EXPECT_TRUE(got->enrollment.enrollment_id.empty());

  // A looked-up login that is an administrator, is unavailable, or fails to be looked up.
  looked_up = "admin";
  EXPECT_TRUE(base::Is(recoveryTarget(ctx, dir, hooks).error(), ErrRecoveryTargetUnavailable));
  identity->facts.at("lee")->available = false;
  looked_up = "lee";
  EXPECT_TRUE(base::Is(recoveryTarget(ctx, dir, hooks).error(), ErrRecoveryTargetUnavailable));
  looked_up = "nobody";
  EXPECT_EQ(recoveryTarget(ctx, dir, hooks).error().Message(), "no such login");
  // looked_up is still "nobody", so getting this message instead of the inspection's shows that
  // the lookup error returns first.
  lookup_error = base::New("directory unreadable");
  EXPECT_EQ(recoveryTarget(ctx, dir, hooks).error().Message(), "directory unreadable");

  // No login anywhere: the empty selection, and nothing is inspected.
  lookup_error = {};
  looked_up.clear();
  identity->asked.clear();
  got = recoveryTarget(ctx, dir, hooks);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->selected_login.empty());
  EXPECT_TRUE(identity->asked.empty());
  // With no hooks bound, the missing lookup ends the search before the missing identity could
  // become an error.
  EXPECT_TRUE(recoveryTarget(ctx, dir, recoveryHooks{}).ok());

  // A saved target comes before the lookup, which is then not asked.
  looked_up = "admin";
  // The lookup now names an administrator, which would be refused, so success below means that it
  // was not consulted.
  ASSERT_FALSE(agent::SaveRecoveryTarget(dir, Enrolled("kim", kKim, "enr-saved"), false));
  got = recoveryTarget(ctx, dir, hooks);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->selected_login, "kim");
  EXPECT_EQ(got->enrollment.enrollment_id, "enr-saved");

  // What can still be read from the state record comes first of all.
  ASSERT_FALSE(agent::InitializeCore(dir, Enrolled("robin", kRobin, "01890a5d-ac96-774b-bcce-b302099a8057")));
  // Kim's saved target has not been removed, so robin has to come from the state record.
  got = recoveryTarget(ctx, dir, hooks);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->selected_login, "robin");
  EXPECT_EQ(got->selected_identity.text, kRobin);
  EXPECT_EQ(got->enrollment.enrollment_id, "01890a5d-ac96-774b-bcce-b302099a8057");
}

TEST(RecordRecoveryTarget, RewritesOnlyWhatChangedAndKeepsTheFilterForOneEnrollment) {
  tavmin::testing::TempDir temp;
  const std::string dir = temp.Join("T");
  const std::string file = TargetFile(dir);

  core::Capsule state = Enrolled("robin", kRobin);
  state.store_incarnation = "inc-1";
  ASSERT_FALSE(recordRecoveryTarget(dir, state));
  core::Capsule saved = agent::RecoveryTarget(dir);
  EXPECT_EQ(saved.selected_login, "robin");
  EXPECT_EQ(saved.selected_identity.text, kRobin);
  EXPECT_EQ(saved.enrollment.enrollment_id, "enr-1");
  EXPECT_EQ(saved.store_incarnation, "inc-1");

  // The same setup again, even with another incarnation: the file is not written.
  ASSERT_FALSE(agent::SaveRecoveryTarget(dir, state, true));
  // The filter was set through the agent function because recordRecoveryTarget carries a flag over
  // but does not turn one on. The inode is taken after that save, which may itself replace the
  // file.
  const ino_t before = Inode(file);
  state.store_incarnation = "inc-2";
  ASSERT_FALSE(recordRecoveryTarget(dir, state));
  EXPECT_EQ(Inode(file), before);
  EXPECT_TRUE(agent::RecoveryWebsiteFilter(dir));

  // Another identity under the same enrollment: rewritten, the filter kept.
  ASSERT_FALSE(recordRecoveryTarget(dir, Enrolled("robin", kKim)));
  // Only the identity differs from the saved target, which is enough to fail the comparison while
  // same_enrollment stays true.
  EXPECT_EQ(agent::RecoveryTarget(dir).selected_identity.text, kKim);
  EXPECT_TRUE(agent::RecoveryWebsiteFilter(dir));

  // A new enrollment: rewritten without the old one's filter.
  ASSERT_FALSE(recordRecoveryTarget(dir, Enrolled("robin", kKim, "enr-2")));
  // Login and identity equal the saved ones here, so the enrollment id alone forces the rewrite
  // and drops the flag.
  EXPECT_EQ(agent::RecoveryTarget(dir).enrollment.enrollment_id, "enr-2");
  EXPECT_FALSE(agent::RecoveryWebsiteFilter(dir));

  // A record that limits nobody removes the target.
  struct Case {
    const char* name;
    std::function<void(core::Capsule&)> edit;
  };
  // Each case breaks one of the five conditions in recordRecoveryTarget and leaves the other four
  // in order.
  const Case cases[] = {
      {"not enrolled", [](core::Capsule& s) { s.enrollment.enrollment_id.clear(); }},
      {"removed", [](core::Capsule& s) { s.enrollment_removed = true; }},
      {"removed at", [](core::Capsule& s) { s.removed_at = base::Time::Unix(1'790'000'000, 0); }},
      {"no login", [](core::Capsule& s) { s.selected_login.clear(); }},
      {"no identity", [](core::Capsule& s) { s.selected_identity.text.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(recordRecoveryTarget(dir, Enrolled("robin", kRobin)));
    ASSERT_FALSE(agent::RecoveryTarget(dir).selected_login.empty());
    core::Capsule limits_nobody = Enrolled("robin", kRobin);
    c.edit(limits_nobody);
    EXPECT_FALSE(recordRecoveryTarget(dir, limits_nobody));
    EXPECT_TRUE(agent::RecoveryTarget(dir).selected_login.empty());
    EXPECT_FALSE(recordRecoveryTarget(dir, limits_nobody));  // nothing to remove is no failure
  }
}

// The recovery enforcement with the host's operations recorded.
struct Enforcement {
  // Members are initialised in this order: dir needs temp, and the constructor needs dir and
  // identity. The closures hold this, so an Enforcement must stay where it was built.
  tavmin::testing::TempDir temp;
  std::string dir = temp.Join("Installed");
  std::shared_ptr<FakeIdentity> identity = std::make_shared<FakeIdentity>();
  std::vector<std::string> calls;
  std::optional<macos::Account> account;
  base::Error reconcile_error, websites_error;
  macRecovery parts;

  Enforcement() {
    parts.installed = dir;
    parts.identity = identity;
    parts.reconcile = [this](const base::Context&, const std::string& directory,
                             const std::optional<macos::Account>& acted_on, const core::Capsule& selection, bool lock) {
      EXPECT_EQ(directory, dir);
      calls.push_back(std::string("reconcile ") + selection.selected_login + (lock ? " lock" : ""));
      account = acted_on;
      return reconcile_error;
    };
    parts.websites = [this](const base::Context&, const std::string& directory,
                            const std::optional<macos::Account>& acted_on) {
      EXPECT_EQ(directory, dir);
      // This can be checked because reconcile runs first and stores the account it was given. Both
      // operations must get the same one.
      EXPECT_EQ(acted_on, account);
      calls.push_back("websites");
      return websites_error;
    };
  }
  base::Error Run(const core::Capsule& selection, bool lock = false, std::string_view directory = {}) {
    return reconcileCapsuleRecovery(base::Context::Background(), directory.empty() ? dir : directory, lock, selection,
                                    parts);
  }
};

// No target is saved in this test, so the single reconcile entry also shows that websites is left
// alone.
TEST(ReconcileCapsuleRecovery, ActsOnTheLoginOnlyWhileItIsTheSameStandardAccount) {
  Enforcement e;
  const core::Capsule robin = Enrolled("robin", kRobin);
  struct Case {
    const char* name;
    std::function<void(FakeIdentity&)> arrange;
    bool acted_on;
  };
  const Case cases[] = {
      {"the same standard account", [](FakeIdentity& id) { id.Set("robin", kRobin); }, true},
      {"now an administrator", [](FakeIdentity& id) { id.Set("robin", kRobin, core::kProtectionProtected); }, false},
      {"another account under the login", [](FakeIdentity& id) { id.Set("robin", kKim); }, false},
      {"not available", [](FakeIdentity& id) {
         id.Set("robin", kRobin);
         id.facts.at("robin")->available = false;
       }, false},
      {"inspection failed", [](FakeIdentity& id) { id.facts.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e.identity->facts.clear();
    c.arrange(*e.identity);
    e.calls.clear();
    // A login that no longer matches is no failure: the call succeeds in every case, and what
    // differs is the account handed over.
    EXPECT_FALSE(e.Run(robin, true));
    EXPECT_EQ(e.calls, std::vector<std::string>{"reconcile robin lock"});
    if (c.acted_on) {
      ASSERT_TRUE(e.account.has_value());
      EXPECT_EQ(*e.account, (macos::Account{"2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22", 4501, "robin"}));
    } else {
      EXPECT_FALSE(e.account.has_value());
    }
  }

  // Without a login nobody is inspected, and the standing denials are still kept.
  e.identity->asked.clear();
  e.calls.clear();
  EXPECT_FALSE(e.Run(core::Capsule{}));
  EXPECT_TRUE(e.identity->asked.empty());
  EXPECT_EQ(e.calls, std::vector<std::string>{"reconcile "});
}

TEST(ReconcileCapsuleRecovery, OnlyTheInstalledDirectoryAndTheFilterWhenTheTargetHadIt) {
  Enforcement e;
  e.identity->Set("robin", kRobin);
  const core::Capsule robin = Enrolled("robin", kRobin);

  // Another directory is never enforced.
  const base::Error other = e.Run(robin, false, e.temp.Join("Other"));
  EXPECT_EQ(failure::Of(other).text(), "macos_privileged_helper_unavailable");
  EXPECT_TRUE(e.calls.empty());
  // The same directory spelled differently is the installed one.
  EXPECT_FALSE(e.Run(robin, false, e.dir + "/./"));
  // No target has been saved yet, so the filter flag is off and websites does not run. The
  // closure's own check confirms that the directory arrived in its cleaned form.
  EXPECT_EQ(e.calls, std::vector<std::string>{"reconcile robin"});

  // The saved target says the old setup filtered websites: the filter is kept on too, and both
  // failures come back.
  ASSERT_FALSE(agent::SaveRecoveryTarget(e.dir, robin, true));
  e.calls.clear();
  // Two different codes let the joined error be searched for each. The websites entry shows that
  // the second operation runs after the first has failed.
  e.reconcile_error = failure::Code{"macos_access_failed"}.error();
  e.websites_error = failure::Code{"macos_filter_unavailable"}.error();
  const base::Error both = e.Run(robin);
  EXPECT_EQ(e.calls, (std::vector<std::string>{"reconcile robin", "websites"}));
  EXPECT_TRUE(failure::Is(both, failure::Code{"macos_access_failed"}));
  EXPECT_TRUE(failure::Is(both, failure::Code{"macos_filter_unavailable"}));
}

// reconcile and websites keep the system's own functions here, so the reconcile hook is called
// with a directory that is not the installed one and stops before reaching them.
TEST(MacRecoveryHooks, BindTheHostsLookups) {
  macRecovery parts;
  parts.installed = "/nonexistent/installed";
  parts.account = [](const base::Context&, const std::string& directory) {
    return std::pair{directory == "/d" ? std::string("robin") : std::string(), base::Error()};
  };
  int filter_asked = 0;
  parts.filterOn = [&](const base::Context&) { return ++filter_asked > 0; };
  const recoveryHooks hooks = macRecoveryHooks(parts);
  const base::Context ctx = base::Context::Background();
  EXPECT_EQ(hooks.recoveryTargetLogin(ctx, "/d").first, "robin");
  EXPECT_TRUE(hooks.recoveryWebsiteFilter(ctx, "/d"));
  EXPECT_EQ(filter_asked, 1);
  // parts.identity was left empty, so this is the one macRecoveryDefaults made.
  ASSERT_NE(hooks.identity, nullptr);
  EXPECT_EQ(failure::Of(hooks.reconcileCapsuleRecovery(ctx, "/d", false, core::Capsule{})).text(),
            "macos_privileged_helper_unavailable");
}

}  // namespace
}  // namespace tavmin::daemon
