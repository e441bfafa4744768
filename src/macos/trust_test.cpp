/*
 * Exercises the trust checks against files laid out under a fake platform root. File checks and
 * the cache are called directly, while the gates run in a child process, because they depend on
 * the path of the running executable. The fixtures build on RootedTest, which skips without root,
 * as the cases need root ownership and chown; only the platform version test runs for any user. In
 * the cache tests a counter of verification runs shows whether a verdict was reused.
 */
#include "macos/trust.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::macos {
namespace {

namespace fs = std::filesystem;
using testing::WriteFileOrDie;

// Looks at the failure code only, so a test passes whichever underlying cause was wrapped in it.
bool IsUnavailable(const base::Error& err) { return failure::Is(err, ErrUnavailable); }

// Starts the program at the given path, since a process cannot change which executable it is
// running. Each call is a new process and therefore begins with empty signature caches. A failed
// run reports itself and returns an empty string, which then fails the caller's comparison too.
std::string RunDriver(const std::string& path, std::vector<std::string> args) {
  sim::Command c;
  c.path = path;
  c.args = std::move(args);
  auto out = sim::Run({}, c);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? out->out : std::string();
}

TEST(TrustTest, SupportedPlatform) {
  struct Case {
    const char* version;
    const char* arch;
    bool supported;
  };
  // The 21-digit version exceeds 64 bits and must still count as large. "+26" is listed because a
  // plain number parser would accept the sign, and "ARM64" because the architecture is compared
  // exactly.
  const Case cases[] = {
      {"26", "arm64", true},      {"26.0.1", "arm64", true},  {"27.1", "arm64", true},
      {"100000000000000000000", "arm64", true},
      {"25.9", "arm64", false},   {"26.0.1.2", "arm64", false}, {"26..1", "arm64", false},
      {"26.a", "arm64", false},   {"", "arm64", false},         {"26.", "arm64", false},
      {"+26", "arm64", false},    {"26", "x86_64", false},      {"26", "ARM64", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SupportedPlatform(c.version, c.arch), c.supported) << c.version << c.arch;
}

class RootedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here only leaves SetUp, so a derived fixture has to test IsSkipped before it goes on.
    if (::geteuid() != 0) GTEST_SKIP() << "trust checks need root-owned files";
  }
  testing::FakeRoot root_;
};

// Starts from a tool that passes, then breaks one property at a time, on the file or on a
// directory above it.
TEST_F(RootedTest, TrustedHelperWalksEveryAncestor) {
  const std::string dir = root_.Path("/usr/local/bin");
  const std::string exe = dir + "/tool";
  root_.Install(TAVMIN_APP, "/usr/local/bin/tool", 0755);
  EXPECT_TRUE(trustedHelper(exe).ok()) << trustedHelper(exe).Message();

  struct Case {
    const char* name;
    std::function<void()> change, undo;
  };
  const std::string link_dir = root_.Path("/usr/local/lnk");
  // The modes hit different rules: 0775 adds the group write bit, 04755 the set-uid bit, and 0644
  // has no execute bit left. Owner 4501 is neither root nor the effective user, which is root
  // here.
  const Case cases[] = {
      {"group-writable ancestor", [&] { ::chmod(dir.c_str(), 0775); }, [&] { ::chmod(dir.c_str(), 0755); }},
      {"setuid leaf", [&] { ::chmod(exe.c_str(), 04755); }, [&] { ::chmod(exe.c_str(), 0755); }},
      {"not executable", [&] { ::chmod(exe.c_str(), 0644); }, [&] { ::chmod(exe.c_str(), 0755); }},
      {"foreign owner", [&] { ::chown(exe.c_str(), 4501, 0); }, [&] { ::chown(exe.c_str(), 0, 0); }},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_TRUE(IsUnavailable(trustedHelper(exe))) << c.name;
    c.undo();
    // Passing again after the undo shows that the refusal came from this case and that nothing
    // leaks into the next one.
    EXPECT_TRUE(trustedHelper(exe).ok()) << c.name;
  }
  // The link leads to the same accepted tool. The leaf itself is a regular file, so the refusal
  // has to come from the walk reaching the linked directory.
  fs::create_directory_symlink("bin", link_dir);
  EXPECT_TRUE(IsUnavailable(trustedHelper(link_dir + "/tool")));
  EXPECT_TRUE(IsUnavailable(trustedHelper(dir + "/missing")));
  // A directory with mode 0755 has execute bits, so it is the regular-file test that must refuse
  // it as a leaf.
  EXPECT_TRUE(IsUnavailable(trustedHelper(dir)));
}

TEST_F(RootedTest, ReadTrustedRootFileLimitsAndCleanPaths) {
  const std::string file = root_.Path("/Library/LaunchDaemons/job.plist");
  WriteFileOrDie(file, "0123456789");
  ::chmod(file.c_str(), 0644);
  // The file holds ten bytes: a limit of 10 is inclusive and passes, while 9 gives an error rather
  // than the first nine bytes.
  EXPECT_EQ(ReadTrustedRootFile(file, 10).value_or("?"), "0123456789");
  EXPECT_TRUE(IsUnavailable(ReadTrustedRootFile(file, 9).error()));

  const std::string dir = root_.Path("/Library/LaunchDaemons");
  // A doubled slash, a dot or a dot-dot would still lead to the same file, yet each is refused:
  // the reader wants the plain absolute spelling.
  for (const std::string& unclean : {std::string("Library/LaunchDaemons/job.plist"), dir + "//job.plist",
                                     dir + "/./job.plist", dir + "/../LaunchDaemons/job.plist", dir + "/job.plist/"}) {
    EXPECT_TRUE(IsUnavailable(ReadTrustedRootFile(unclean, 100).error())) << unclean;
  }
  const std::string hard = dir + "/hard.plist";
  // A second hard link gives the file another name outside the checked path, so a link count of
  // two is refused. The link is removed again so that the next refusal can only come from the
  // directory mode.
  ASSERT_EQ(::link(file.c_str(), hard.c_str()), 0);
  EXPECT_TRUE(IsUnavailable(ReadTrustedRootFile(file, 100).error()));
  ::unlink(hard.c_str());
  ::chmod(dir.c_str(), 0775);
  EXPECT_TRUE(IsUnavailable(ReadTrustedRootFile(file, 100).error()));
  ::chmod(dir.c_str(), 0755);
  ::chown(file.c_str(), 4501, 0);
  EXPECT_TRUE(IsUnavailable(ReadTrustedRootFile(file, 100).error()));
}

// A cache over a core file and a small bundle, with a verification that counts its runs.
class CacheTest : public RootedTest {
 protected:
  void SetUp() override {
    RootedTest::SetUp();
    if (IsSkipped()) return;
    core_ = root_.Path("/Library/PrivilegedHelperTools/tavmind");
    bundle_ = root_.Path("/Library/PrivilegedHelperTools/Tavmin.app");
    WriteFileOrDie(core_, "core");
    fs::create_directories(bundle_ + "/Contents/MacOS");
    WriteFileOrDie(bundle_ + "/Contents/MacOS/Tavmin", "app");
  }
  // A reused verdict leaves runs_ as it was. The during_ hook acts while verification is under
  // way, which is how a test places a change between building the watch and accepting the verdict.
  base::Error Check() {
    return cache_.check(core_, bundle_, [this] {
      ++runs_;
      if (during_) during_();
      return verdict_;
    });
  }
  std::string core_, bundle_;
  signatureCache cache_;
  int runs_ = 0;
  base::Error verdict_;
  std::function<void()> during_;
};

// Each change is followed by one Check, and runs_ grows by exactly one when the cached verdict was
// dropped.
TEST_F(CacheTest, KeepsAPositiveVerdictUntilSomethingChanges) {
  ASSERT_TRUE(Check().ok());
  ASSERT_TRUE(Check().ok());
  EXPECT_EQ(runs_, 1);

  // Another entry of an ancestor changing is no change; the ancestor itself changing is one.
  const std::string sibling = root_.Path("/Library/Other");
  fs::create_directories(sibling);
  // The chmod reaches the watch on /Library as an attribute event carrying the name "Other", which
  // is what marks it as a sibling's.
  ASSERT_EQ(::chmod(sibling.c_str(), 0700), 0);
  ASSERT_TRUE(Check().ok());
  EXPECT_EQ(runs_, 1);
  // This event concerns /Library itself and carries no name, so it invalidates the verdict.
  ASSERT_EQ(::chmod(root_.Path("/Library").c_str(), 0755), 0);
  ASSERT_TRUE(Check().ok());
  EXPECT_EQ(runs_, 2);

  // An attribute change of a file deep in the bundle is enough.
  ASSERT_EQ(::utimes((bundle_ + "/Contents/MacOS/Tavmin").c_str(), nullptr), 0);
  ASSERT_TRUE(Check().ok());
  EXPECT_EQ(runs_, 3);
  ASSERT_TRUE(Check().ok());
  EXPECT_EQ(runs_, 3);

  // A bundle directory replaced by another of the same name.
  const std::string other = bundle_ + ".new";
  fs::create_directories(other + "/Contents/MacOS");
  // The new directory has another inode, and the old one also reports its own move. The
  // replacement has no application file, which does not matter here because the fixture's
  // verification never looks at the contents.
  fs::rename(bundle_, bundle_ + ".old");
  fs::rename(other, bundle_);
  ASSERT_TRUE(Check().ok());
  EXPECT_EQ(runs_, 4);

  // The core replaced.
  WriteFileOrDie(core_ + ".new", "core 2");
  // Renaming over the core keeps the path but changes the inode behind it.
  fs::rename(core_ + ".new", core_);
  ASSERT_TRUE(Check().ok());
  EXPECT_EQ(runs_, 5);
}

TEST_F(CacheTest, FailuresAndChangesDuringVerificationAreNotCached) {
  // A negative verdict is asked for afresh each time, so two calls make two runs.
  verdict_ = ErrPrivileged;
  EXPECT_TRUE(failure::Is(Check(), ErrPrivileged));
  EXPECT_TRUE(failure::Is(Check(), ErrPrivileged));
  EXPECT_EQ(runs_, 2);

  verdict_ = {};
  // Touching the core during run 3 leaves an event, so check verifies again as run 4 and keeps
  // nothing. With the hook gone, the next call is run 5, and its verdict is the first to be kept.
  during_ = [this] { ::utimes(core_.c_str(), nullptr); };
  EXPECT_TRUE(Check().ok());
  EXPECT_EQ(runs_, 4);  // verified once more, uncached
  during_ = nullptr;
  EXPECT_TRUE(Check().ok());
  EXPECT_EQ(runs_, 5);
  EXPECT_TRUE(Check().ok());
  EXPECT_EQ(runs_, 5);
}

// Passing the limit costs speed, not correctness: without a watch, check still verifies, but on
// each call.
TEST_F(CacheTest, TooManyFilesAreNeverCached) {
  // The core, its ancestors, the bundle's ancestors and the bundle's entries together pass 256.
  for (int i = 0; i < 260; ++i) WriteFileOrDie(bundle_ + "/Contents/f" + std::to_string(i), "");
  EXPECT_FALSE(signatureWatch::watchSignature(core_, bundle_).ok());
  EXPECT_TRUE(Check().ok());
  EXPECT_TRUE(Check().ok());
  EXPECT_EQ(runs_, 2);
}

TEST_F(RootedTest, TeamReaders) {
  testing::Signer signer;
  const std::string exe = root_.Path("/usr/local/bin/signed");
  struct Case {
    const char* name;
    std::string team;
    uint32_t flags;
    std::optional<std::string> entitlements;
    const char* signing;  // tavmin_signing_team, team, tavmin_session_team; "-" for none
    const char* any;
    const char* session;
  };
  const std::string t = "QJ4RT7WK2M";
  // The rows separate the three readers. A missing hardened runtime or an unsafe entitlement
  // leaves only the session reader with a team, and entitlements that are a list are refused by
  // the strict signing reader alone. The text "yes" counts as unsafe because only the boolean
  // false is accepted.
  const Case cases[] = {
      {"hardened", t, sim::codesign::kFlagRuntime, std::nullopt, "QJ4RT7WK2M", "QJ4RT7WK2M", "QJ4RT7WK2M"},
      {"not hardened", t, 0, std::nullopt, "-", "-", "QJ4RT7WK2M"},
      {"get-task-allow true", t, sim::codesign::kFlagRuntime, R"({"com.apple.security.get-task-allow":true})", "-",
       "-", "QJ4RT7WK2M"},
      {"get-task-allow false", t, sim::codesign::kFlagRuntime, R"({"com.apple.security.get-task-allow":false})",
       "QJ4RT7WK2M", "QJ4RT7WK2M", "QJ4RT7WK2M"},
      {"library validation off as text", t, sim::codesign::kFlagRuntime,
       R"({"com.apple.security.cs.disable-library-validation":"yes"})", "-", "-", "QJ4RT7WK2M"},
      {"entitlements not an object", t, sim::codesign::kFlagRuntime, R"(["x"])", "-", "QJ4RT7WK2M", "QJ4RT7WK2M"},
      {"ad hoc", "", sim::codesign::kFlagRuntime, std::nullopt, "-", "-", "-"},
  };
  auto shown = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  for (const Case& c : cases) {
    root_.Install(TAVMIN_APP, "/usr/local/bin/signed", 0755);
    signer.Sign(exe, "com.example.signed", c.team, c.flags, c.entitlements);
    const sim::codesign::StaticCode code{exe, ""};
    EXPECT_EQ(shown(tavmin_signing_team(code)), c.signing) << c.name;
    EXPECT_EQ(shown(team(code)), c.any) << c.name;
    EXPECT_EQ(shown(tavmin_session_team(code)), c.session) << c.name;
  }
}

TEST_F(RootedTest, GatesOfTheInstalledDaemon) {
  testing::Signer signer;
  signer.InstallAnchor(root_);
  testing::InstallProduct(root_, signer, TAVMIN_TESTDRIVER, TAVMIN_APP);
  const std::string daemon = root_.Path("/Library/PrivilegedHelperTools/tavmind");
  EXPECT_EQ(RunDriver(daemon, {"gate", "privileged"}), "ok\n");
  EXPECT_EQ(RunDriver(daemon, {"gate", "service"}), "ok\n");
  EXPECT_EQ(RunDriver(daemon, {"installed"}), "11\n");
  EXPECT_EQ(RunDriver(daemon, {"helper-path"}), root_.Path(kInstalledHelper) + "\n");

  // Started through a link the daemon is still the installed one; a copy elsewhere is not.
  const std::string link = root_.Path("/usr/local/bin/tavmind");
  fs::create_symlink(daemon, link);
  EXPECT_EQ(RunDriver(link, {"gate", "privileged"}), "ok\n");
  root_.Install(daemon, "/usr/local/bin/copy/tavmind", 0755);
  const std::string copy = root_.Path("/usr/local/bin/copy/tavmind");
  EXPECT_EQ(RunDriver(copy, {"gate", "privileged"}), "macos_privileged_helper_unavailable\n");
  // The service gate refuses as well, since even its beta route requires the installed executable.
  EXPECT_EQ(RunDriver(copy, {"gate", "service"}), "macos_privileged_helper_unavailable\n");
  EXPECT_EQ(RunDriver(copy, {"installed"}), "00\n");
  EXPECT_EQ(RunDriver(copy, {"helper-path"}), root_.Path("/usr/local/bin/copy/tavmin-app") + "\n");

  const std::string tools = root_.Path("/Library/PrivilegedHelperTools");
  ::chmod(tools.c_str(), 0775);
  // The daemon file is untouched; its group-writable parent directory is enough. The gate reports
  // its own code here, not the ErrUnavailable that trustedHelper gives.
  EXPECT_EQ(RunDriver(daemon, {"gate", "privileged"}), "macos_privileged_helper_unavailable\n");
  ::chmod(tools.c_str(), 0755);

  // A bundle signed by another team, or not anchored, is not the application.
  testing::ProductSigning other;
  // Only the application's team is set differently, so the daemon no longer shares a team with the
  // bundle it is asked to accept.
  other.app_team = "ZZ9ZZ9ZZ9Z";
  testing::InstallProduct(root_, signer, TAVMIN_TESTDRIVER, TAVMIN_APP, other);
  EXPECT_EQ(RunDriver(daemon, {"gate", "privileged"}), "macos_privileged_helper_unavailable\n");
}

TEST_F(RootedTest, SystemFacts) {
  EXPECT_EQ(OSVersion().value_or(""), "26.0");
  EXPECT_EQ(OSBuild().value_or(""), "25A354");
  // The version is now empty and the build has 33 characters, one above its limit of 32.
  WriteFileOrDie(root_.Path("/private/var/db/sim/system.json"), R"({"os_version":"","os_build":"123456789012345678901234567890123"})");
  EXPECT_TRUE(IsUnavailable(OSVersion().error()));
  EXPECT_TRUE(IsUnavailable(OSBuild().error()));
  auto [exists, err] = ApplicationsBundleExists();
  EXPECT_FALSE(exists);
  EXPECT_TRUE(err.ok());
  // An empty directory is enough to exist but has no valid signature, so the two questions get
  // different answers.
  fs::create_directories(root_.Path("/Applications/Tavmin.app"));
  EXPECT_TRUE(ApplicationsBundleExists().first);
  EXPECT_FALSE(TrustedApplicationsBundle());
}

}  // namespace
}  // namespace tavmin::macos
