/*
 * Exercises path naming, claiming, stale-socket handling and removal against real sockets and
 * folders under a fake root. The fixture prepares a private state directory and the expected
 * socket folders; each test then spoils one property at a time by mode, owner, link or leftover
 * file and looks at the error and at what remains on disk. The fixture's tests need root, since
 * they change owners and expect root's socket folder. Peer identification is not covered here.
 */
#include "localcontrol/endpoint.h"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::localcontrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t Mode(const std::string& path) {
  struct ::stat st {};
  // lstat reports a link's own mode rather than its target's. A failed call is recorded as a test
  // failure and yields 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Does not follow links, so a dangling one still counts as present.
bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

std::string Parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

TEST(AbsolutePathTest, CleansWithoutResolvingLinks) {
  // The doubled slash, the dot and the trailing slash vanish, and "c/.." cancels out. In the next
  // case ".." at the root has nowhere to go and is dropped.
  EXPECT_EQ(*absolutePath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(*absolutePath("/../x"), "/x");
  EXPECT_EQ(*absolutePath("/"), "/");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*absolutePath("rel/x"), std::string(cwd) + "/rel/x");
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the socket folders are root's";
    state_ = root_.Path("/Library/Application Support/Quorvane/Tavmin");
    fs::create_directories(state_);
    // Set explicitly because create_directories obeys the umask, and listenAt refuses a state
    // directory with any group or other bits.
    ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
    control_dir_ = root_.Path("/private/var/run/quorvane-tavmin");
    status_dir_ = control_dir_ + "-status";
  }

  testing::FakeRoot root_;
  std::string state_, control_dir_, status_dir_;
};

TEST_F(EndpointTest, NamesFollowThePathAndTheOwner) {
  auto control = endpoint(state_);
  auto status = statusEndpoint(state_);
  ASSERT_TRUE(control.ok()) << control.error().Message();
  ASSERT_TRUE(status.ok());
  const std::string name = control->substr(control->rfind('/') + 1);
  // Sixteen hash bytes as 32 hex digits, plus the five characters of ".sock".
  EXPECT_EQ(name.size(), 32u + 5u);
  EXPECT_EQ(name.substr(32), ".sock");
  EXPECT_EQ(*control, control_dir_ + "/" + name);
  EXPECT_EQ(*status, status_dir_ + "/" + name);

  // The same folder through a relative path is the same socket; another folder another one.
  const std::string cwd = fs::current_path();
  fs::current_path(root_.Path("/Library/Application Support"));
  auto relative = endpoint("./Quorvane/../Quorvane/Tavmin");
  // The working directory belongs to the whole process, so it is restored before an assertion can
  // leave the test.
  fs::current_path(cwd);
  ASSERT_TRUE(relative.ok());
  EXPECT_EQ(*relative, *control);
  fs::create_directory(state_ + "2");
  EXPECT_NE(*endpoint(state_ + "2"), *control);

  // A folder of uid 4501 has its sockets in that user's folder under /private/tmp.
  ASSERT_EQ(::chown(state_.c_str(), 4501, 4501), 0);
  // The file name is unchanged because only the path is hashed; the owner decides the folder
  // alone.
  EXPECT_EQ(*endpoint(state_), root_.Path("/private/tmp/quorvane-tavmin-4501/") + name);
  EXPECT_EQ(*statusEndpoint(state_), root_.Path("/private/tmp/quorvane-tavmin-4501-status/") + name);
}

TEST_F(EndpointTest, AMissingFolderNeedsATrustedParent) {
  // Two levels are missing, so the search for an existing ancestor has to climb to "Application
  // Support".
  const std::string missing = root_.Path("/Library/Application Support/New/Tavmin");
  auto path = endpoint(missing);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(Parent(*path), control_dir_);

  const std::string loose = root_.Path("/Library/Loose");
  fs::create_directory(loose);
  ASSERT_EQ(::chmod(loose.c_str(), 0775), 0);
  EXPECT_TRUE(failure::Is(endpoint(loose + "/a/b").error(), ErrUnauthorized));
  // The mode is repaired first, so that the foreign owner is the only reason left for the next
  // refusal.
  ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
  ASSERT_EQ(::chown(loose.c_str(), 4501, 0), 0);
  EXPECT_TRUE(failure::Is(setupParent(loose + "/a"), ErrUnauthorized));
  fs::create_directory_symlink(root_.Path("/Library"), root_.Path("/Linked"));
  // The nearest existing ancestor is the link itself, which lstat does not report as a directory.
  EXPECT_TRUE(failure::Is(setupParent(root_.Path("/Linked/a")), ErrUnauthorized));
}

TEST_F(EndpointTest, StatusBeforeSetupButNotControl) {
  const std::string missing = root_.Path("/Library/Application Support/New/Tavmin");
  auto status = listenStatus(missing);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(Mode(status->path()), 0666u);
  EXPECT_EQ(Mode(status_dir_), 0755u);
  // The same missing directory that the status socket accepted is refused for the control socket.
  EXPECT_TRUE(failure::Is(listen(missing).error(), ErrUnauthorized));

  auto control = listen(state_);
  ASSERT_TRUE(control.ok()) << control.error().Message();
  EXPECT_EQ(Mode(control->path()), 0600u);
  EXPECT_EQ(Mode(control_dir_), 0700u);
  const std::string lock = control->path().substr(0, control->path().size() - 5) + ".lock";
  EXPECT_EQ(Mode(lock), 0600u);
  control->Release();
  // The path can still be read after Release. The socket file is gone while the lock file stays
  // for the next daemon.
  EXPECT_FALSE(Exists(control->path()));
  EXPECT_TRUE(Exists(lock));
}

TEST_F(EndpointTest, TheStateFolderMustBeOursAndPrivate) {
  // Under the mask 077 these leave 050 and 01, so a single stray bit for others is enough to be
  // refused.
  for (mode_t mode : {0750, 0701}) {
    ASSERT_EQ(::chmod(state_.c_str(), mode), 0);
    EXPECT_TRUE(failure::Is(listen(state_).error(), ErrUnauthorized)) << mode;
  }
  ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
  const std::string link = root_.Path("/Library/StateLink");
  fs::create_directory_symlink(state_, link);
  // The directory behind the link is in order; it is the spelling through a link that both sockets
  // refuse.
  EXPECT_TRUE(failure::Is(listen(link).error(), ErrUnauthorized));
  EXPECT_TRUE(failure::Is(listenStatus(link).error(), ErrUnauthorized));
}

TEST_F(EndpointTest, SocketFoldersAreCheckedAndTheStatusOneCorrected) {
  fs::create_directory(status_dir_);
  // Too narrow is corrected for the status folder, whereas the control folder below is too wide
  // and must be refused with its mode untouched.
  ASSERT_EQ(::chmod(status_dir_.c_str(), 0700), 0);
  auto status = listenStatus(state_);
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(Mode(status_dir_), 0755u);

  fs::create_directory(control_dir_);
  ASSERT_EQ(::chmod(control_dir_.c_str(), 0750), 0);
  EXPECT_TRUE(failure::Is(listen(state_).error(), ErrUnauthorized));
  EXPECT_EQ(Mode(control_dir_), 0750u);

  // Restores the mode so that only the owner is wrong, and after that the folder is replaced by a
  // link.
  ASSERT_EQ(::chmod(control_dir_.c_str(), 0700), 0);
  ASSERT_EQ(::chown(control_dir_.c_str(), 4501, 0), 0);
  EXPECT_TRUE(failure::Is(listen(state_).error(), ErrUnauthorized));
  fs::remove(control_dir_);
  fs::create_directory_symlink(root_.Path("/private/tmp"), control_dir_);
  EXPECT_TRUE(failure::Is(listen(state_).error(), ErrUnauthorized));
}

TEST_F(EndpointTest, StaleSocketReplacedAndHeldLockRefused) {
  const std::string path = *endpoint(state_);
  {
    auto first = listen(state_);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    // A second daemon on the same folder fails on the lock, and leaves the socket alone.
    auto second = listen(state_);
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(base::IsErrno(second.error(), EWOULDBLOCK)) << second.error().Message();
    EXPECT_TRUE(Exists(path));
  }
  // Leaving the block destroyed the first Listener, whose destructor releases the claim.
  EXPECT_FALSE(Exists(path));
  // Left behind: a socket file nobody listens on.
  {
    base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
    struct ::sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Closing a bound Unix socket does not delete its file, so the end of this block leaves a
    // stale one. It needs mode 0600, or listenAt would refuse it before probing.
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<struct ::sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  // Confirms the precondition: this is the one connect error that listenAt takes as proof of a
  // stale socket.
  ASSERT_TRUE(base::IsErrno(dialPath({}, path).error(), ECONNREFUSED));
  auto replaced = listen(state_);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Message();
  // Nobody calls accept; the kernel completes the connection as soon as the listener's queue has
  // room.
  EXPECT_TRUE(dialPath({}, path).ok());
}

TEST_F(EndpointTest, ALiveSocketIsAlreadyRunning) {
  const std::string path = *endpoint(state_);
  fs::create_directory(control_dir_);
  ASSERT_EQ(::chmod(control_dir_.c_str(), 0700), 0);
  // This listener is set up by hand and holds no lock file, so listenAt gets past the lock and
  // only its connection probe can notice it.
  base::UniqueFd live(::socket(AF_UNIX, SOCK_STREAM, 0));
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(live.get(), reinterpret_cast<struct ::sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(live.get(), 4), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto l = listen(state_);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(failure::Is(l.error(), ErrAlreadyRunning)) << l.error().Message();
  EXPECT_TRUE(Exists(path));
  // The lock was given back: once the other listener is gone, the socket is claimed.
  live.reset();
  // The temporary Listener dies with this statement and takes its socket along, so the path is
  // free for the ordinary file placed below.
  EXPECT_TRUE(listen(state_).ok());

  // Something at the socket path that is not our socket is refused, not removed.
  fs::remove(path);
  testing::WriteFileOrDie(path, "");
  EXPECT_TRUE(failure::Is(listen(state_).error(), ErrUnauthorized));
  EXPECT_TRUE(Exists(path));
}

TEST_F(EndpointTest, ReleaseRemovesOnlyTheSocketItBound) {
  auto l = listen(state_);
  ASSERT_TRUE(l.ok());
  const std::string path = l->path();
  // Swaps the bound socket for an ordinary file, so Release finds an entry at its path that it did
  // not create.
  fs::remove(path);
  testing::WriteFileOrDie(path, "someone else's");
  l->Release();
  EXPECT_TRUE(Exists(path));
}

TEST_F(EndpointTest, RemoveEndpointsOnlyWhenNoDaemonHoldsTheLock) {
  auto control = listen(state_);
  auto status = listenStatus(state_);
  ASSERT_TRUE(control.ok() && status.ok());
  const std::string control_path = control->path();
  const std::string status_path = status->path();
  // A held lock is reported as success, so the surviving files are the only sign that nothing was
  // removed.
  EXPECT_TRUE(RemoveEndpoints(state_).ok());
  EXPECT_TRUE(Exists(control_path));
  EXPECT_TRUE(Exists(status_path));

  control->Release();
  status->Release();
  // Shows that the removal below still has lock files to delete; unless they go, the folders are
  // not empty and would remain.
  ASSERT_TRUE(Exists(control_path.substr(0, control_path.size() - 5) + ".lock"));
  base::Error err = RemoveEndpoints(state_);
  EXPECT_TRUE(err.ok()) << err.Message();
  EXPECT_FALSE(Exists(control_dir_));
  EXPECT_FALSE(Exists(status_dir_));
  // Nothing left is nothing to do.
  EXPECT_TRUE(RemoveEndpoints(state_).ok());
}

}  // namespace
}  // namespace tavmin::localcontrol
