/*
 * Starts the installed daemon's observe command under a fake root and checks the JSON lines it
 * prints while the simulated system changes beneath it. The fixture lays down the product, the
 * account and an unlocked console session before each test; the tests then play the system by
 * replacing registry files, appending power events or answering as the Endpoint Security socket.
 * Output is consumed strictly forwards, so events are awaited in the order they are caused. Two
 * tests finally kill the driver and reap the orphaned helper, which works only because they first
 * made this process a child subreaper.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "macos/observer.h"
#include "macos/trust.h"
#include "sim/console.h"
#include "sim/es.h"
#include "sim/process.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/reader.h"
#include "testing/fake_root.h"
#include "testing/line_reader.h"
#include "testing/local_directory.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::macos {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGUID = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";

// The rename swaps the file in one step, so a helper reading at that moment sees either the old
// registry or the whole new one, never a half-written one.
void Replace(const std::string& path, const std::string& bytes) {
  testing::WriteFileOrDie(path + ".tmp", bytes);
  ASSERT_EQ(::rename((path + ".tmp").c_str(), path.c_str()), 0);
}

// Lines of a child's output as they come.
class Lines {
 public:
  explicit Lines(base::UniqueFd fd) : fd_(std::move(fd)) {}
  // The next line, or "" once timeout passed or the output ended.
  std::string Next(std::chrono::milliseconds timeout) { return reader_.Next(fd_.get(), timeout); }
  // The first line of that kind within timeout.
  strictjson::Value Await(std::string_view kind, std::chrono::milliseconds timeout) {
    // One deadline covers the whole search: each skipped line shortens the wait for the next, so
    // steady heartbeats cannot prolong it.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      const std::string line =
          Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (line.empty()) break;
      // A line of another kind is dropped for good, so a later Await cannot find an event that
      // arrived before the one awaited here.
      auto v = strictjson::Decode(line);
      if (v.ok() && v->is_object() && v->Find("kind")->text() == kind) return *v;
    }
    // The default value is not an object, which is how callers tell a timeout or ended output from
    // a match.
    return {};
  }

 private:
  base::UniqueFd fd_;
  testing::LineReader reader_;
};

// The pids running the installed helper.
std::vector<pid_t> HelperPids() {
  std::vector<pid_t> out;
  const std::string helper = sim::Path(kInstalledHelper);
  DIR* d = ::opendir("/proc");
  while (const dirent* e = ::readdir(d)) {
    // Names that are not numbers, such as "self" or "..", convert to 0 and are skipped; pids start
    // at 1.
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // A process can exit between the directory read and this lookup, so a failed lookup just
    // passes it over.
    auto exe = sim::ExecutablePath(pid);
    if (exe.ok() && *exe == helper) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

class ObserverEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the roles run as root";
    signer_.InstallAnchor(root_);
    testing::InstallProduct(root_, signer_, TAVMIN_TESTDRIVER, TAVMIN_APP);
    testing::AddUser("alice", "501", kGUID);
    const std::string console = sim::Path(sim::console::kConsoleDir);
    // Both registry files are in place before the driver starts, because the first frame already
    // reports their state as console true and locked false.
    Replace(console + "/ConsoleUser.json", R"({"name":"alice","uid":501})");
    Replace(console + "/IOConsoleUsers.json",
            R"([{"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":false}])");
    ::mkdir(sim::Path("/private/var/db/sim/es").c_str(), 0755);
    // The program is not entitled to a notification client: the console registry stands in.
    testing::WriteFileOrDie(sim::Path("/private/var/db/sim/es/config.json"), R"({"result":3})");
  }

  base::Result<sim::Subprocess> Observe(std::string ms) {
    sim::Command c;
    c.path = root_.Path(kInstalledDaemon);
    c.args = {"observe", kGUID, "501", "alice", std::move(ms)};
    c.on_deadline = sim::DeadlineAction::kKillGroup;
    return sim::Subprocess::Start(c);
  }

  testing::FakeRoot root_;
  testing::Signer signer_;
};

TEST_F(ObserverEndToEnd, RegistrySourceReportsLockSleepAndEndsWithItsParent) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the orphaned role comes to this process
  auto driver = Observe("20000");
  ASSERT_TRUE(driver.ok()) << driver.error().Message();
  Lines lines(driver->TakePipe(1));
  const std::string first = lines.Next(10s);
  // The whole line is compared, so key order and the absence of further fields count as well as
  // the values.
  EXPECT_EQ(first,
            R"({"kind":"started","sequence":1,"console":true,"locked":false,"source":"console_registry",)"
            R"("es_code":"not_entitled"})");

  // Taken before the file is replaced, so the 2 s bound below covers the helper noticing the
  // change and the daemon printing it.
  const auto changed = std::chrono::steady_clock::now();
  Replace(sim::Path(sim::console::kConsoleDir) + "/IOConsoleUsers.json",
          R"([{"kCGSSessionUserIDKey":501,"kCGSSessionOnConsoleKey":true,"CGSSessionScreenIsLocked":true}])");
  strictjson::Value lock = lines.Await("lock_state", 3s);
  ASSERT_TRUE(lock.is_object());
  EXPECT_TRUE(lock.Find("locked")->as_bool());
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 2s);

  testing::WriteFileOrDie(sim::Path(sim::console::kConsoleDir) + "/power.jsonl", "sleep\n");
  EXPECT_TRUE(lines.Await("sleep", 3s).is_object());
  // Await has already consumed everything up to the sleep line, so this heartbeat was printed
  // after it: sleep does not stop the stream.
  EXPECT_TRUE(lines.Await("heartbeat", 3s).is_object());

  // The daemon dies: at its next heartbeat the role finds another parent and ends with 0.
  std::vector<pid_t> helpers = HelperPids();
  // Looked up while the driver still lives, and exactly one is required because the exit status
  // below is taken from the first pid.
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_FALSE(driver->Signal(SIGKILL));
  (void)driver->Wait(base::Context::Background());
  int status = 0;
  const auto killed = std::chrono::steady_clock::now();
  // Without the subreaper setting the orphan would go to another process and this call would fail
  // with ECHILD.
  ASSERT_EQ(::waitpid(helpers[0], &status, 0), helpers[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 3s);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ObserverEndToEnd, AnAccountThatDoesNotMatchEndsTheRoleWithoutAFrame) {
  sim::Command c;
  c.path = root_.Path(kInstalledDaemon);
  c.args = {"observe", "7D2E1B3C-4A5F-4C6D-9E8F-112233445566", "501", "alice", "5000"};
  // Only the GUID differs from the account added in SetUp; the uid and the name match. That is
  // enough for the output to hold no started line at all.
  auto out = sim::Run(base::Context::Background(), c);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->out, "ended\n");
}

TEST_F(ObserverEndToEnd, EndpointSecuritySourceReportsTheAccountsSessionEvents) {
  // Overrides the result 3 written by SetUp, which leads to the console registry. It has to be
  // written before the driver starts.
  testing::WriteFileOrDie(sim::Path("/private/var/db/sim/es/config.json"), R"({"result":0})");
  const std::string path = sim::Path(sim::es::kSocket);
  base::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Bound and listening before the driver starts, so the helper finds a socket to connect to.
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server.get(), 1), 0);

  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto driver = Observe("20000");
  ASSERT_TRUE(driver.ok()) << driver.error().Message();
  Lines lines(driver->TakePipe(1));
  // Accept alone would block forever if the helper never connected; the poll turns that into a
  // failure after 10 s.
  pollfd p{server.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  base::UniqueFd kernel(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(kernel.get(), 0);
  EXPECT_EQ(lines.Next(10s), R"({"kind":"started","sequence":1,"console":true,"locked":false,"source":"endpoint_security"})");

  // Another user's lock, then a gap in the global numbers before the account's own unlock.
  const std::string messages =
      R"({"msg_id":1,"event":116,"version":6,"global_seq":10,"mach_time_ns":1,"user":"bob","auth":false})" "\n"
      R"({"msg_id":2,"event":117,"version":6,"global_seq":12,"mach_time_ns":1,"user":"alice","auth":false})" "\n"
      R"({"msg_id":3,"event":141,"version":6,"global_seq":13,"mach_time_ns":1,"user":"carol","auth":false})" "\n";
  ASSERT_EQ(::write(kernel.get(), messages.data(), messages.size()), static_cast<ssize_t>(messages.size()));
  std::vector<std::string> kinds;
  while (kinds.size() < 3) {
    const std::string line = lines.Next(5s);
    if (line.empty()) break;
    auto v = strictjson::Decode(line);
    ASSERT_TRUE(v.ok());
    // Heartbeats come on their own schedule and may fall between the expected events, so they are
    // left out of the comparison.
    if (v->Find("kind")->text() != "heartbeat") kinds.push_back(v->Find("kind")->text());
  }
  // Number 10 is bob's lock and yields nothing. The next number is 12, so the missing 11 yields
  // loss before alice's unlock is reported. Number 13 names carol and still yields
  // directory_changed, so that event is not filtered by user as the lock is.
  EXPECT_EQ(kinds, (std::vector<std::string>{"loss", "unlock", "directory_changed"}));
  std::vector<pid_t> helpers = HelperPids();
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_FALSE(driver->Signal(SIGKILL));
  (void)driver->Wait(base::Context::Background());
  int status = 0;
  ASSERT_EQ(::waitpid(helpers[0], &status, 0), helpers[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace tavmin::macos
