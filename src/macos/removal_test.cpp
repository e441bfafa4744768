/*
 * Exercises the removal against a fake root directory with real files, links, sockets, owners and
 * locks. The first tests call the single helpers and check both the answer and what is left on
 * disk, since leaving foreign files alone matters as much as removing the right ones. The later
 * ones run the whole sequence, once in process with replaced steps and once by starting the
 * installed daemon with signed bundles. Tests often reuse one path for several cases, so their
 * steps depend on the state the earlier ones left.
 */
#include "macos/removal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/unique_fd.h"
#include "macos/launchd.h"
#include "macos/network_removal.h"
#include "macos/trust.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "testing/signer.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::macos {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A uid that is nobody's on this machine, for files that are not ours.
constexpr uid_t kStranger = 4599;

// Checks the flag and the absence of an error together, because a pair of false and no error means
// the path was absent, while false with an error means a refusal.
void ExpectRemoved(const std::pair<bool, base::Error>& result, bool removed) {
  EXPECT_EQ(result.first, removed);
  EXPECT_FALSE(result.second) << result.second.Message();
}

// Gives each test its own fake root. Paths made with Real lie inside it, so nothing of the
// machine's own installation is touched.
class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // removeRootPath accepts only files of uid 0, and giving files to kStranger needs root as
    // well. A skip in SetUp also keeps the test body from running with root_ still null.
    if (::geteuid() != 0) GTEST_SKIP() << "the removal judges root-owned files";
    root_ = std::make_unique<testing::FakeRoot>();
  }
  std::string Real(std::string_view path) { return root_->Path(path); }
  void File(const std::string& path, const std::string& bytes = "x") {
    fs::create_directories(fs::path(path).parent_path());
    testing::WriteFileOrDie(path, bytes);
  }
  // A socket bound at path, left on disk as a daemon that stopped leaves it.
  void Socket(const std::string& path) {
    // Closing the descriptor at the end does not remove the bound name, so the socket file stays
    // behind.
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less leaves room for the terminating zero, which the value-initialised address
    // already holds.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  }

  std::unique_ptr<testing::FakeRoot> root_;
};

TEST_F(RemovalTest, GuardedRemovalNeverFollowsALink) {
  const std::string bundle = Real("/Applications/Tavmin.app");
  const std::string outside = Real("/private/tmp/keep");
  File(outside + "/file");
  File(bundle + "/Contents/MacOS/Tavmin");
  File(bundle + "/Contents/Resources/a/b/c");
  // One link leads to a directory and one to a file. The walk must see both as links and unlink
  // them, not descend into the first.
  ASSERT_EQ(::symlink(outside.c_str(), (bundle + "/Contents/Resources/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/file").c_str(), (bundle + "/Contents/filelink").c_str()), 0);

  ExpectRemoved(removeRootPath(bundle), true);
  EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
  EXPECT_TRUE(fs::exists(outside + "/file")) << "a link inside goes, its target stays";
  // The bundle is gone but its parent exists, so the stat finds nothing. The next line misses the
  // parent as well and takes the earlier exit, with the same answer.
  ExpectRemoved(removeRootPath(bundle), false);
  ExpectRemoved(removeRootPath(Real("/nowhere/at/all")), false);

  // A link in the bundle's place is not ours, nor is another's file.
  ASSERT_EQ(::symlink(outside.c_str(), bundle.c_str()), 0);
  auto [removed, err] = removeRootPath(bundle);
  EXPECT_FALSE(removed);
  EXPECT_EQ(failure::Of(err).text(), "installation_untrusted");
  EXPECT_TRUE(fs::is_symlink(bundle));
  EXPECT_TRUE(fs::exists(outside + "/file"));
  const std::string daemon = Real(kInstalledDaemon);
  File(daemon);
  // Now a plain file of another owner, so the refusal comes from the uid and not from the link
  // check.
  ASSERT_EQ(::chown(daemon.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(failure::Of(removeRootPath(daemon).second).text(), "installation_untrusted");
  EXPECT_TRUE(fs::exists(daemon));
}

TEST_F(RemovalTest, OnlyOurLinkIsRemoved) {
  const std::string link = Real(kCLILinkPath);
  const std::string daemon = Real(kInstalledDaemon);
  // A link to some other program reads well but has the wrong target.
  ASSERT_EQ(::symlink("/opt/other/tavmind", link.c_str()), 0);
  auto [kept, err] = removeCLILink(link, daemon);
  EXPECT_THAT(kept, IsEmpty());
  EXPECT_FALSE(err);
  EXPECT_TRUE(fs::is_symlink(link));
  ASSERT_EQ(::unlink(link.c_str()), 0);
  // A regular file makes readlink fail, which must count as nothing to remove and leave the
  // script's bytes intact.
  File(link, "#!/bin/sh\n");
  EXPECT_THAT(removeCLILink(link, daemon).first, IsEmpty());
  EXPECT_EQ(testing::ReadFileOrDie(link), "#!/bin/sh\n");
  ASSERT_EQ(::unlink(link.c_str()), 0);
  // The target is the real path inside the fake root, because the comparison is on the link's
  // text.
  ASSERT_EQ(::symlink(daemon.c_str(), link.c_str()), 0);
  EXPECT_THAT(removeCLILink(link, daemon).first, ElementsAre(link));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(RemovalTest, SessionDirectoryKeepsWhatIsNotOurs) {
  const std::string dir = Real(kSessionSocketDirectory);
  fs::create_directories(dir);
  Socket(dir + "/agent.sock");
  Socket(dir + "/network.sock");
  EXPECT_FALSE(removeSessionDirectory(dir));
  // With both sockets gone the directory is empty, so it goes too.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(removeSessionDirectory(dir)) << "absent is fine";

  // A foreign file, and a socket of another's, keep the directory; the removal still succeeds.
  fs::create_directories(dir);
  Socket(dir + "/agent.sock");
  Socket(dir + "/network.sock");
  // lchown changes the owner of the name itself.
  ASSERT_EQ(::lchown((dir + "/network.sock").c_str(), kStranger, kStranger), 0);
  File(dir + "/notes.txt");
  EXPECT_FALSE(removeSessionDirectory(dir));
  // agent.sock was ours and went. The other two remain, so removing the directory fails as not
  // empty, and that is not an error.
  EXPECT_EQ(testing::Entries(dir), (std::set<std::string>{"network.sock", "notes.txt"}));

  // A directory that is not ours is not touched at all.
  ASSERT_EQ(::chown(dir.c_str(), kStranger, kStranger), 0);
  // The owner is checked before the directory is opened, so the same two entries are still there.
  EXPECT_EQ(failure::Of(removeSessionDirectory(dir)).text(), "runtime_untrusted");
  EXPECT_EQ(testing::Entries(dir).size(), 2u);
}

TEST_F(RemovalTest, SaveLockStaysWhileASaveHoldsIt) {
  const std::string lock = Real(kSaveLockPath);
  File(lock, "");
  {
    base::UniqueFd save(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    // flock locks belong to the open file, not to the process. This separate descriptor therefore
    // conflicts with the exclusive lock removeSaveLock asks for, even within one process.
    ASSERT_EQ(::flock(save.get(), LOCK_SH), 0);
    EXPECT_FALSE(removeSaveLock(lock));
    EXPECT_TRUE(fs::exists(lock));
  }
  // The scope above closed the descriptor and with it released the lock, so the same call now
  // removes the file.
  EXPECT_FALSE(removeSaveLock(lock));
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(removeSaveLock(lock)) << "absent is fine";

  // The link points at a directory outside the lock's place; the open refuses it before anything
  // could be locked.
  ASSERT_EQ(::symlink(Real("/private/tmp").c_str(), lock.c_str()), 0);
  EXPECT_EQ(failure::Of(removeSaveLock(lock)).text(), "runtime_untrusted");
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  File(lock, "");
  // The file opens, since root may open it, and is then refused by its owner.
  ASSERT_EQ(::chown(lock.c_str(), kStranger, kStranger), 0);
  EXPECT_EQ(failure::Of(removeSaveLock(lock)).text(), "runtime_untrusted");
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(RemovalTest, LeaseFileGoesOnlyByItsHolder) {
  const std::string lease = Real(kRemovalLockPath);
  File(lease, "");
  // Not holding the lease is no error, but the file must stay.
  EXPECT_FALSE(removeLease(lease, false));
  EXPECT_TRUE(fs::exists(lease));
  EXPECT_FALSE(removeLease(lease, true));
  EXPECT_FALSE(fs::exists(lease));
  // A directory is owned by root as well, so only the file type makes it untrusted.
  fs::create_directory(lease);
  EXPECT_EQ(failure::Of(removeLease(lease, true)).text(), "runtime_untrusted");
  // All three steps run; their failures are joined.
  const std::string lock = Real(kSaveLockPath);
  File(lock, "");
  // The lease path is still the directory made above, so that step fails. Its code must be found
  // in the joined error while the save lock is gone all the same.
  const base::Error err = removeRuntimeFiles(Real(kSessionSocketDirectory), lock, lease, true);
  EXPECT_TRUE(failure::Is(err, ErrRuntimeUntrusted));
  EXPECT_FALSE(fs::exists(lock));
}

// Runs the sequence four times on one fake root: with the gate closed, with it open, with nothing
// left to remove, and with a daemon of another owner.
TEST_F(RemovalTest, RemoveInstallation) {
  root_->InstallTool("pkgutil");
  root_->SetToolState("pkgutil", R"({"packages":["com.quorvane.tavmin.pkg"]})");
  File(Real(kInstalledDaemon));
  File(Real(kInstalledHelper));
  File(Real("/Applications/Tavmin.app/Contents/MacOS/Tavmin"));
  File(Real("/Applications/Uninstall Tavmin.app/Contents/MacOS/Uninstall Tavmin"));
  ASSERT_EQ(::symlink(Real(kInstalledDaemon).c_str(), Real(kCLILinkPath).c_str()), 0);
  fs::create_directories(Real(kSessionSocketDirectory));
  File(Real(kSaveLockPath), "");
  File(Real(kRemovalLockPath), "");

  removalSteps steps;
  bool gate_open = false;
  // Captured by reference, so setting gate_open later opens the same steps.
  steps.serviceGate = [&] { return gate_open ? base::Error() : base::Error(ErrPrivileged); };
  // The copy in "/Applications" fails its signature check; the uninstaller passes.
  std::vector<std::string> judged;
  steps.appTrusted = [&](const std::string& path, std::string_view identifier) -> base::Error {
    // Records the path and identifier of each question, to show later that both bundles were asked
    // about, each with its own identifier.
    judged.push_back(path + " " + std::string(identifier));
    return identifier == kUninstallerIdentifier ? base::Error() : base::Error(ErrPrivileged);
  };
  steps.leaseHeld = [] { return false; };

  auto [removed, err] = RemoveInstallation({}, steps);
  EXPECT_EQ(failure::Of(err).text(), "macos_privileged_helper_unavailable");
  // A closed gate must come before any change, so the link is still there and the list is empty.
  EXPECT_THAT(removed, IsEmpty());
  EXPECT_TRUE(fs::is_symlink(Real(kCLILinkPath)));

  gate_open = true;
  std::tie(removed, err) = RemoveInstallation({}, steps);
  ASSERT_FALSE(err) << err.Message();
  // The order is part of the contract: link, uninstaller, installed bundle, daemon. The names are
  // platform paths, not paths inside the fake root.
  EXPECT_THAT(removed, ElementsAre("/usr/local/bin/tavmin", "/Applications/Uninstall Tavmin.app",
                                   "/Library/PrivilegedHelperTools/Tavmin.app", "/Library/PrivilegedHelperTools/tavmind"));
  EXPECT_THAT(judged, ElementsAre(Real("/Applications/Tavmin.app") + " com.quorvane.tavmin.macos",
                                  Real("/Applications/Uninstall Tavmin.app") + " com.quorvane.tavmin.uninstaller"));
  EXPECT_TRUE(fs::exists(Real("/Applications/Tavmin.app/Contents/MacOS/Tavmin"))) << "an unverified copy stays";
  // The receipt is not in the list, so the tool's own state shows that it was forgotten.
  EXPECT_EQ(root_->ToolState("pkgutil"), "{\"packages\":[]}\n");
  EXPECT_FALSE(fs::exists(Real(kSessionSocketDirectory)));
  EXPECT_FALSE(fs::exists(Real(kSaveLockPath)));
  // leaseHeld answers false here, while the save lock beside it had no holder and went.
  EXPECT_TRUE(fs::exists(Real(kRemovalLockPath))) << "not this process's lease";

  // Nothing left: nothing removed, no error; a failing receipt tool changes nothing.
  root_->SetToolFaults("pkgutil", R"({"--forget":{"exit":1}})");
  // The unverified copy is still in place and is refused again, which adds nothing to the list.
  std::tie(removed, err) = RemoveInstallation({}, steps);
  EXPECT_FALSE(err);
  EXPECT_THAT(removed, IsEmpty());

  // A daemon that is not root's ends the removal with what went before.
  File(Real(kInstalledDaemon));
  // The installed bundle is taken before the daemon, so it is already gone and listed when the
  // daemon's owner ends the run.
  ASSERT_EQ(::chown(Real(kInstalledDaemon).c_str(), kStranger, kStranger), 0);
  File(Real(kInstalledHelper));
  std::tie(removed, err) = RemoveInstallation({}, steps);
  EXPECT_EQ(failure::Of(err).text(), "installation_untrusted");
  EXPECT_THAT(removed, ElementsAre("/Library/PrivilegedHelperTools/Tavmin.app"));
}

// As the installed daemon: the bundles in "/Applications" are judged by their real signatures.
TEST_F(RemovalTest, TheInstalledDaemonRemovesOnlyItsOwnSignedBundles) {
  // Uses no replaced steps: the bundles are really signed and the daemon judges them in its own
  // process.
  testing::Signer signer;
  signer.InstallAnchor(*root_);
  testing::InstallProduct(*root_, signer, TAVMIN_TESTDRIVER, TAVMIN_APP);
  root_->InstallTool("pkgutil");
  root_->SetToolState("pkgutil", R"({"packages":["com.quorvane.tavmin.pkg"]})");
  const std::string copy = "/Applications/Tavmin.app/Contents/MacOS/Tavmin";
  const std::string uninstaller = "/Applications/Uninstall Tavmin.app/Contents/MacOS/Uninstall Tavmin";
  root_->Install(TAVMIN_APP, copy, 0755);
  root_->Install(TAVMIN_APP, uninstaller, 0755);
  // The copy is signed by another team; the uninstaller is ours.
  signer.Sign(Real(copy), "com.quorvane.tavmin.macos", "ZZZZZZZZZZ");
  signer.Sign(Real(uninstaller), "com.quorvane.tavmin.uninstaller", "QJ4RT7WK2M");
  ASSERT_EQ(::symlink(Real(kInstalledDaemon).c_str(), Real(kCLILinkPath).c_str()), 0);

  sim::Command remove;
  // Starts the program from its installed place in the fake root.
  remove.path = Real(kInstalledDaemon);
  remove.args = {"remove-installation"};
  auto out = sim::Run({}, remove);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The daemon prints each removed path on its own line in removal order, then ok. The copy of the
  // other team is not among them.
  EXPECT_EQ(out->out,
            "/usr/local/bin/tavmin\n/Applications/Uninstall Tavmin.app\n/Library/PrivilegedHelperTools/Tavmin.app\n"
            "/Library/PrivilegedHelperTools/tavmind\nok\n");
  EXPECT_TRUE(fs::exists(Real(copy)));
  EXPECT_FALSE(fs::exists(Real("/Applications/Uninstall Tavmin.app")));
  // Matches only the start of the recorded call, so further fields of the record do not matter.
  EXPECT_NE(root_->ToolCalls("pkgutil").find(R"({"argv":["--forget","com.quorvane.tavmin.pkg"])"), std::string::npos);
}

}  // namespace
}  // namespace tavmin::macos
