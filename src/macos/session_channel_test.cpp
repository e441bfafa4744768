#include "macos/session_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "macos/trust.h"
#include "sim/process.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::macos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOtherUid = 4501;

// A product installed in a fake root whose application executable is the test driver, so that it
// can connect to a socket as the signed application would.
class SessionChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the session socket needs root";
    signer_.InstallAnchor(root_);
    testing::InstallProduct(root_, signer_, TAVMIN_TESTDRIVER, TAVMIN_TESTDRIVER);
    own_ = *sim::codesign::StaticCodeForPath(root_.Path(kInstalledDaemon));
    app_ = root_.Path(kInstalledHelper);
    dir_ = root_.Path(kSessionDirectory);
    socket_ = dir_ + "/agent.sock";
  }

  // A driver connected to path, reading until the other end closes.
  sim::Subprocess Connect(const std::string& program, const std::string& path) {
    sim::Command c;
    c.path = program;
    c.args = {"connect", path};
    auto p = sim::Subprocess::Start(c);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return std::move(*p);
  }
  static std::string Output(sim::Subprocess& p) {
    auto out = p.Wait({});
    return out.ok() ? out->out : "wait failed";
  }

  // A copy of the driver at a platform path, signed as identifier by team (unsigned when empty).
  std::string Copy(const std::string& system_path, const std::string& identifier, const std::string& team) {
    root_.Install(TAVMIN_TESTDRIVER, system_path, 0755);
    const std::string path = root_.Path(system_path);
    if (!identifier.empty()) signer_.Sign(path, identifier, team);
    return path;
  }

  testing::FakeRoot root_;
  testing::Signer signer_;
  sim::codesign::StaticCode own_;
  std::string app_, dir_, socket_;
};

TEST_F(SessionChannelTest, PeerVerdicts) {
  const std::string other_id = Copy("/usr/local/bin/other-id", "com.quorvane.tavmin.other", "QJ4RT7WK2M");
  const std::string other_team = Copy("/usr/local/bin/other-team", "com.quorvane.tavmin.macos", "ZZ9ZZ9ZZ9Z");
  const std::string unsigned_copy = Copy("/usr/local/bin/unsigned", "", "");
  // Signed as the application but set-user-id: its real and effective uids differ.
  const std::string setuid_copy = Copy("/usr/local/bin/setuid", "com.quorvane.tavmin.macos", "QJ4RT7WK2M");
  ASSERT_EQ(::chown(setuid_copy.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(setuid_copy.c_str(), 04755), 0);

  const std::string path = root_.Path("/private/tmp/verdict.sock");
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr), 0);
  ::chmod(path.c_str(), 0666);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

  struct Case {
    const char* name;
    std::string program;
    uid_t expected;
    int verdict;
  };
  const Case cases[] = {
      {"the application of the managed user", app_, 0, 1},
      {"the application as another user", app_, kOtherUid, 2},
      {"another identifier of the same team", other_id, 0, 0},
      {"the identifier signed by another team", other_team, 0, 0},
      {"unsigned", unsigned_copy, 0, 0},
      {"real and effective uids differ", setuid_copy, 65534, 0},
  };
  for (const Case& c : cases) {
    sim::Subprocess peer = Connect(c.program, path);
    base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(conn.get(), 0) << c.name;
    EXPECT_EQ(tavmin_session_peer_trusted(conn.get(), c.expected, &own_), c.verdict) << c.name;
    conn.reset();
    Output(peer);
  }
  // The daemon's own code must carry the team too.
  sim::Subprocess peer = Connect(app_, path);
  base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  const sim::codesign::StaticCode unsigned_own{unsigned_copy, ""};
  EXPECT_EQ(tavmin_session_peer_trusted(conn.get(), 0, &unsigned_own), 0);
  EXPECT_EQ(tavmin_session_peer_trusted(conn.get(), 0, nullptr), 0);
  conn.reset();
  Output(peer);
}

// Records the connections it serves: greets each, then reads until its connection fails.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, ended = 0;

  SessionServe Serve() {
    return [this](int fd) {
      int n;
      {
        std::lock_guard lock(mu);
        n = ++started;
      }
      cv.notify_all();
      const std::string hello = "hello " + std::to_string(n) + "\n";
      (void)!::write(fd, hello.data(), hello.size());
      char buf[64];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      {
        std::lock_guard lock(mu);
        ++ended;
      }
      cv.notify_all();
    };
  }
  bool WaitFor(int want_started, int want_ended) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started >= want_started && ended >= want_ended; });
  }
};

TEST_F(SessionChannelTest, AdmitsOnePeerAtATime) {
  // A directory left too strict and a stale socket file from a crashed daemon.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  testing::WriteFileOrDie(socket_, "stale");

  Recorder rec;
  auto channel = listenSession(0, rec.Serve(), own_);
  ASSERT_TRUE(channel.ok()) << channel.error().Message();
  struct ::stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  // An untrusted peer hears nothing and is disconnected.
  const std::string unsigned_copy = Copy("/usr/local/bin/unsigned", "", "");
  sim::Subprocess stranger = Connect(unsigned_copy, socket_);
  EXPECT_EQ(Output(stranger), "");

  sim::Subprocess first = Connect(app_, socket_);
  ASSERT_TRUE(rec.WaitFor(1, 0));
  sim::Subprocess second = Connect(app_, socket_);
  ASSERT_TRUE(rec.WaitFor(2, 1)) << "the second admission ends the first connection";
  EXPECT_EQ(Output(first), "hello 1\n");

  EXPECT_TRUE((*channel)->Close().ok());
  EXPECT_EQ(Output(second), "hello 2\n");
  EXPECT_TRUE(rec.WaitFor(2, 2));
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
  EXPECT_TRUE((*channel)->Close().ok());
}

TEST_F(SessionChannelTest, RefusesAnUnsafeDirectory) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::string elsewhere = root_.Path("/private/var/db/elsewhere");
  const Case cases[] = {
      {"a link to a directory",
       [&] {
         fs::create_directory(elsewhere);
         fs::create_directory_symlink(elsewhere, dir_);
       }},
      {"a file", [&] { testing::WriteFileOrDie(dir_, ""); }},
      {"owned by another user",
       [&] {
         fs::create_directory(dir_);
         ASSERT_EQ(::chown(dir_.c_str(), kOtherUid, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    c.make();
    auto channel = ListenSessionV1(0, [](int) {});
    ASSERT_FALSE(channel.ok()) << c.name;
    EXPECT_EQ(channel.error().Message(), "macos_session_channel_unavailable") << c.name;
    fs::remove_all(dir_);
    fs::remove_all(elsewhere);
  }
}

TEST_F(SessionChannelTest, NonRootCreatesNothing) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    auto channel = ListenSessionV1(kOtherUid, [](int) {});
    ::_exit(!channel.ok() && channel.error().Message() == "macos_privileged_helper_unavailable" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_)));
}

// Peers of the managed user (tvmtest1) that are not the code they pass for, each refused without a
// word and promptly, while the genuine application of that user, admitted first, keeps its
// connection.
class SessionImpostorTest : public SessionChannelTest {
 protected:
  void SetUp() override {
    SessionChannelTest::SetUp();
    if (IsSkipped()) return;
    auto uid = testing::TestAccount("tvmtest1");
    if (!uid) GTEST_SKIP() << "tvmtest1 is missing";
    uid_ = *uid;
    home_ = root_.Path("/Users/tvmtest1");
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), uid_, uid_), 0);
    auto channel = listenSession(uid_, rec_.Serve(), own_);
    ASSERT_TRUE(channel.ok()) << channel.error().Message();
    channel_ = std::move(*channel);
    genuine_.emplace(Start(app_, {"connect", socket_}));
    ASSERT_TRUE(rec_.WaitFor(1, 0)) << "the genuine application is admitted";
  }
  void TearDown() override {
    if (!channel_) return;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(channel_->Close().ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "no admission holds the channel open";
    if (genuine_) {
      EXPECT_EQ(Output(*genuine_), "hello 1\n");
    }
  }

  // program run as tvmtest1 with its standard input on a pipe of the test's.
  sim::Subprocess Start(const std::string& program, std::vector<std::string> args,
                        const std::vector<std::string>& env = {}) {
    sim::Command c;
    c.path = program;
    c.args = std::move(args);
    c.uid = uid_;
    c.gid = uid_;
    c.fds[0] = sim::Descriptor::Pipe();
    c.env.insert(c.env.end(), env.begin(), env.end());
    auto p = sim::Subprocess::Start(c);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return std::move(*p);
  }

  // A file of the user's own.
  std::string Own(const std::string& source, const std::string& name) {
    const std::string path = home_ + "/" + name;
    fs::copy_file(source, path, fs::copy_options::overwrite_existing);
    EXPECT_EQ(::chown(path.c_str(), uid_, uid_), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  // The peer is let go without a word well within the admission's time, and nothing is replaced.
  void ExpectRefused(sim::Subprocess& peer, const char* what) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto out = peer.Wait(ctx);
    ASSERT_TRUE(out.ok()) << what << ": " << out.error().Message();
    EXPECT_EQ(out->out, "") << what;
    std::lock_guard lock(rec_.mu);
    EXPECT_EQ(rec_.started, 1) << what << " was admitted";
    EXPECT_EQ(rec_.ended, 0) << what << " ended the genuine connection";
  }

  // The user's own program, running, then unlinked so that the kernel names its image
  // "<path> (deleted)"; the name is then taken by make. The program connects once told.
  sim::Subprocess UnlinkedImpostor(const std::function<void(const std::string&)>& make) {
    const std::string program = Own(TAVMIN_TESTDRIVER, "agent");
    sim::Subprocess impostor = Start(program, {"later", "connect", socket_});
    EXPECT_EQ(::unlink(program.c_str()), 0);
    const std::string deleted = program + " (deleted)";
    EXPECT_EQ(sim::ExecutablePath(impostor.pid()).value_or(""), deleted);
    make(deleted);
    return impostor;
  }
  static void Go(sim::Subprocess& p) {
    base::UniqueFd input = p.TakePipe(0);
    EXPECT_EQ(::write(input.get(), "x", 1), 1);
  }

  uid_t uid_ = 0;
  std::string home_;
  Recorder rec_;
  std::unique_ptr<SessionChannel> channel_;
  std::optional<sim::Subprocess> genuine_;
};

TEST_F(SessionImpostorTest, ASignedCopyAtTheNameOfAnUnlinkedImageIsNotItsCode) {
  sim::Subprocess impostor = UnlinkedImpostor([&](const std::string& deleted) {
    fs::copy_file(TAVMIN_TESTDRIVER, deleted);
    signer_.Sign(deleted, std::string(kApplicationIdentifier), "QJ4RT7WK2M");
    ASSERT_EQ(::chown(deleted.c_str(), uid_, uid_), 0);
  });
  Go(impostor);
  ExpectRefused(impostor, "a signed copy at the image's name");
}

TEST_F(SessionImpostorTest, AFifoAtTheNameOfAnUnlinkedImageBlocksNothing) {
  sim::Subprocess impostor = UnlinkedImpostor([&](const std::string& deleted) {
    ASSERT_EQ(::mkfifo(deleted.c_str(), 0666), 0);
    ASSERT_EQ(::chown(deleted.c_str(), uid_, uid_), 0);
  });
  Go(impostor);
  ExpectRefused(impostor, "a FIFO at the image's name");
  // TearDown: Close returns at once.
}

TEST_F(SessionImpostorTest, TheSignedApplicationWithTheUsersLibraryIsNotItsCode) {
  const std::string library = Own(TAVMIN_TESTPRELOAD, "libhelper.so");
  // The sanitizer runtime of an instrumented build insists on coming first; it is told not to.
  sim::Subprocess injected = Start(app_, {"connect", socket_},
                                   {"LD_PRELOAD=" + library, "ASAN_OPTIONS=verify_asan_link_order=0"});
  ExpectRefused(injected, "the application with a preloaded library");
}

}  // namespace
}  // namespace tavmin::macos
