/*
 * Tests the removal code at two levels. The listing parser, the orphan decision and the bundle
 * copy are called in this process with prepared text, lambdas or the tools of a fake root. The
 * NetworkRemovalTest cases mostly start a test driver installed as the daemon, after writing the
 * simulated extensions, filter and faults, then compare its output and read the simulated state
 * back. The lease needs that second process, since a record lock never conflicts with the process
 * that holds it.
 */
#include "macos/network_removal.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "macos/network_filter.h"
#include "macos/trust.h"
#include "sim/netext.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin::macos {
namespace {

namespace fs = std::filesystem;
namespace netext = sim::netext;

// Written out and not taken from the code's constant, so a change of the identifier there makes
// these tests fail.
constexpr std::string_view kOurs = "com.quorvane.tavmin.macos.dnsproxy";

// One listing line. The space before the version makes the identifier a field of its own, which is
// what the parser compares.
std::string Entry(std::string_view id, std::string_view state) {
  return "*\t*\tQJ4RT7WK2M\t" + std::string(id) + " (1.0/1)\tTavminNetworkFilter\t[" + std::string(state) + "]\n";
}

TEST(ExtensionListingTest, States) {
  // Two lines the parser must skip without counting: the first starts with "--- ", the second ends
  // with "[state]".
  const std::string head = "--- com.apple.system_extension.network_extension\nenabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
  const std::string active = Entry(kOurs, "activated enabled");
  const std::string leaving = Entry(kOurs, "terminated waiting to uninstall on reboot");
  const std::string waiting = Entry(kOurs, "activated waiting for user");
  const std::string other = Entry("com.example.filter", "activated enabled");
  struct Case {
    const char* name;
    std::string listing;
    int state;  // -1: refused
  };
  // Entries that appear in both orders show that an active one wins wherever it stands. The
  // refused counts are off in both directions: three entries for an announced two, and two for an
  // announced three.
  const Case cases[] = {
      {"none", "0 extension(s)\n", 0},
      {"another extension", "1 extension(s)\n" + head + other, 0},
      {"active", "2 extension(s)\n" + head + other + active, 2},
      {"awaiting approval", "1 extension(s)\n" + head + waiting, 1},
      {"leaving on reboot only", "1 extension(s)\n" + head + leaving, 0},
      {"leaving, then active", "2 extension(s)\n" + head + leaving + active, 2},
      {"active, then leaving", "2 extension(s)\n" + head + active + leaving, 2},
      {"active, then waiting", "2 extension(s)\n" + head + active + waiting, 2},
      {"waiting, then active", "2 extension(s)\n" + head + waiting + active, 2},
      {"a longer identifier is not ours", "1 extension(s)\n" + Entry(std::string(kOurs) + ".x", "activated enabled"), 0},
      {"white space around", "\n  1 extension(s)  \r\n\n" + active + "\n\n", 2},
      {"more lines than announced", "2 extension(s)\n" + head + other + active + waiting, -1},
      {"fewer lines than announced", "3 extension(s)\n" + head + other + active, -1},
      {"three fields", "1 extension(s)\n* * [activated]\n", -1},
      {"no closing bracket", "1 extension(s)\n* * QJ4RT7WK2M com.quorvane.tavmin.macos.dnsproxy [activated enabled\n", -1},
      {"no count", "extension(s)\n", -1},
      {"a signed count", "+0 extension(s)\n", -1},
      {"a count of 2^32", "4294967296 extension(s)\n", -1},
      {"another first line", "No extensions\n", -1},
      {"empty", "", -1},
  };
  for (const Case& c : cases) {
    auto state = parseNetworkExtension(c.listing);
    if (c.state < 0) {
      ASSERT_FALSE(state.ok()) << c.name;
      // Each refusal gives the same error, whatever part of the text was wrong.
      EXPECT_EQ(state.error().Message(), "macos_native_unavailable") << c.name;
    } else {
      ASSERT_TRUE(state.ok()) << c.name << ": " << state.error().Message();
      EXPECT_EQ(*state, c.state) << c.name;
    }
  }
}

TEST(ExtensionListingTest, ReadFromTheSystemTool) {
  testing::FakeRoot root;
  root.InstallTools();
  // An Error is true when something failed, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(netext::WriteExtensions({{"com.example.filter", "AB12CD34EF", "2.0/2", "activated enabled"},
                                        {std::string(kOurs), "QJ4RT7WK2M", "1.0/1", "activated waiting for user"}}));
  // The fallback of -1 is no valid state, so an error cannot pass for a result.
  EXPECT_EQ(readNetworkExtension({}).value_or(-1), 1);
  ASSERT_FALSE(netext::WriteExtensions({{std::string(kOurs), "QJ4RT7WK2M", "1.0/1", "activated enabled"}}));
  EXPECT_EQ(NetworkExtensionActive({}).value_or(false), true);
  root.SetToolFaults("systemextensionsctl", R"({"list":{"exit":1}})");
  EXPECT_EQ(readNetworkExtension({}).error().Message(), "macos_native_unavailable");
  // Announces one extension and lists none, so the parser refuses it at the count, 0 against 1.
  root.SetToolFaults("systemextensionsctl", R"({"list":{"stdout":"1 extension(s)\n"}})");
  EXPECT_EQ(readNetworkExtension({}).error().Message(), "macos_native_unavailable");
}

TEST(OrphanConfigurationTest, RemovedOnlyWithoutExtensionOrSave) {
  struct Case {
    const char* name;
    base::Result<int> extension;
    base::Result<bool> saved;
    bool save_running;
    bool removed;
    std::string answer;
  };
  const base::Error broken = base::New("broken");
  // Only "an orphan" meets the conditions together: absent, saved and no save running. An empty
  // answer elsewhere means success with nothing done, not a removal that worked.
  const Case cases[] = {
      {"extension active", 2, true, false, false, ""},
      {"extension present", 1, true, false, false, ""},
      {"nothing saved", 0, false, false, false, ""},
      {"a save runs", 0, true, true, false, ""},
      {"an orphan", 0, true, false, true, "still there"},
      {"listing unreadable", broken, true, false, false, "broken"},
      {"configuration unreadable", 0, broken, false, false, "broken"},
  };
  for (const Case& c : cases) {
    // Starts at zero for each case, so one count tells whether the remove step ran and that it ran
    // once.
    int removals = 0;
    const base::Error err = removeOrphanConfiguration(
        {}, orphanSteps{
                .extension = [&](const base::Context&) { return c.extension; },
                .saved = [&](const base::Context&) { return c.saved; },
                .saveRunning = [&] { return c.save_running; },
                .remove = [&](const base::Context& ctx) {
                  ++removals;
                  EXPECT_TRUE(ctx.Deadline().has_value()) << "under the 8 s bound";
                  // Always fails, yet the orphan case expects "still there": the answer has to
                  // come from verifyRemoved.
                  return base::New("its status is ignored");
                },
                .verifyRemoved = [&](const base::Context&) { return base::New("still there"); },
            });
    EXPECT_EQ(removals, c.removed ? 1 : 0) << c.name;
    // verifyRemoved always returns an error here, so an empty answer also proves it was not
    // reached.
    EXPECT_EQ(err ? err.Message() : "", c.answer) << c.name;
  }
}

TEST(RemovalBundleTest, CopiedThroughAStagingDirectory) {
  testing::FakeRoot root;
  root.InstallTools();
  const std::string installed = root.Path("/Library/PrivilegedHelperTools/Tavmin.app");
  const std::string bundle = root.Path("/Applications/Tavmin.app");
  fs::create_directories(installed + "/Contents");
  testing::WriteFileOrDie(installed + "/Contents/Info.plist", "plist\n");
  // The prefix matches whatever mkdtemp put after it, so a leftover is found without knowing its
  // name.
  auto staging_left = [&] {
    for (const auto& e : fs::directory_iterator(root.Path("/Applications"))) {
      if (e.path().filename().string().starts_with(".tavmin-uninstall-")) return true;
    }
    return false;
  };
  // Records the paths in call order, which shows both what was checked and when.
  std::vector<std::string> verified;
  auto verify = [&](const std::string& path) {
    verified.push_back(path);
    return base::Error();
  };

  // Something appears at the bundle path while the copy is made: the rename must not replace it.
  auto racing = [&](const std::string& path) {
    // The installed bundle is verified first and the staged copy second, so this second call is
    // the last moment before the rename.
    if (path != installed) fs::create_directory(bundle);
    return base::Error();
  };
  EXPECT_TRUE(ensureNetworkRemovalBundle({}, bundle, installed, racing));
  // A plain rename would replace an empty directory, and Contents would then be inside. Still
  // empty means the rename was refused.
  EXPECT_TRUE(fs::is_empty(bundle)) << "the other bundle stays";
  EXPECT_FALSE(staging_left());
  // Clears the way: with a bundle in place the next call would only verify it and never reach
  // ditto.
  fs::remove(bundle);

  root.SetToolFaults("ditto", R"({"*":{"exit":1}})");
  EXPECT_TRUE(ensureNetworkRemovalBundle({}, bundle, installed, verify));
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_FALSE(staging_left());

  // Lifts the fault. The failed run has already recorded the installed path, so the list is
  // cleared before the calls are counted.
  root.SetToolFaults("ditto", "{}");
  verified.clear();
  EXPECT_FALSE(ensureNetworkRemovalBundle({}, bundle, installed, verify));
  EXPECT_EQ(testing::ReadFileOrDie(bundle + "/Contents/Info.plist"), "plist\n");
  EXPECT_FALSE(staging_left());
  ASSERT_EQ(verified.size(), 2u);
  EXPECT_EQ(verified[0], installed);
  EXPECT_TRUE(verified[1].find("/.tavmin-uninstall-") != std::string::npos) << "the copy is checked before it moves";

  verified.clear();
  EXPECT_FALSE(ensureNetworkRemovalBundle({}, bundle, installed, verify));
  EXPECT_EQ(verified, std::vector<std::string>{bundle}) << "an existing copy is only verified";
}

// The installed product in a fake root, the daemon's side run by the test driver installed as the
// daemon and the helper roles by the built application.
class NetworkRemovalTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the cases can rely on the product being
  // installed and on being root.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the removal lease and the helper roles need root";
    signer_.InstallAnchor(root_);
    testing::InstallProduct(root_, signer_, TAVMIN_TESTDRIVER, TAVMIN_APP);
    root_.InstallTools();
    daemon_ = root_.Path(kInstalledDaemon);
  }

  // Runs the driver to its end and returns its standard output without the trailing newlines; the
  // exit status goes to status_. A driver that cannot start fails the test and gives an empty
  // text.
  std::string Daemon(std::vector<std::string> args) {
    sim::Command c;
    c.path = daemon_;
    c.args = std::move(args);
    // Standard error gets its own pipe, so diagnostics do not mix with the text that is compared.
    c.fds[2] = sim::Descriptor::Pipe();
    auto out = sim::Run({}, c);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    if (!out.ok()) return "";
    status_ = out->status;
    std::string text = out->out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // A lease holder (the test driver as the daemon), started and holding by the time this returns.
  struct Holder {
    sim::Subprocess process;
    base::UniqueFd in, out;
    std::string said;
  };
  // Returns once the driver has printed its first full line, which it does when it has the lease
  // or was refused. Callers must check said, as a timeout or an early end returns as well.
  std::optional<Holder> Hold() {
    sim::Command c;
    c.path = daemon_;
    c.args = {"lease"};
    // The driver keeps the lease until this pipe closes, so resetting in is the orderly way to end
    // it.
    c.fds[0] = sim::Descriptor::Pipe();
    auto p = sim::Subprocess::Start(c);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return std::nullopt;
    Holder h{std::move(*p), base::UniqueFd(), base::UniqueFd(), {}};
    h.in = h.process.TakePipe(0);
    h.out = h.process.TakePipe(1);
    char buf[128];
    struct ::pollfd pfd = {h.out.get(), POLLIN, 0};
    // Each wait is limited to 20 seconds. A line may arrive in pieces, so reading goes on until
    // the newline.
    while (h.said.find('\n') == std::string::npos && ::poll(&pfd, 1, 20000) == 1) {
      const ssize_t n = ::read(h.out.get(), buf, sizeof buf);
      if (n <= 0) break;
      h.said.append(buf, static_cast<size_t>(n));
    }
    return h;
  }

  // The lease, held by this process directly.
  base::UniqueFd HoldHere() {
    // Goes around BeginNetworkRemoval, so the in-process flag stays clear. While the descriptor is
    // held this process must not ask NetworkRemovalInProgress: that would open and close the file
    // and drop the lock. The questions go through Daemon instead.
    auto fd = openNetworkRemovalLock(true);
    EXPECT_TRUE(fd.ok());
    EXPECT_FALSE(AcquireLease(fd->get()));
    return std::move(*fd);
  }

  testing::FakeRoot root_;
  testing::Signer signer_;
  std::string daemon_;
  sim::ExitStatus status_;  // of the last Daemon run
};

TEST_F(NetworkRemovalTest, OneLeaseForTheWholeSystem) {
  EXPECT_FALSE(NetworkRemovalInProgress());
  auto holder = Hold();
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->said, "held 1\n");
  EXPECT_TRUE(NetworkRemovalInProgress()) << "seen from another process";
  // The second driver opens and closes the same file. That drops only locks of its own process, so
  // the first holder must keep its lease.
  EXPECT_EQ(Daemon({"lease"}), "removal_in_progress");
  EXPECT_TRUE(NetworkRemovalInProgress()) << "the holder's own question did not drop the lease";

  struct ::stat st {};
  ASSERT_EQ(::lstat(root_.Path(kRemovalLockPath).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  // Root is always authorised, the console user only while it is not root.
  EXPECT_TRUE(NetworkRemovalAuthorized("uid:0"));
  EXPECT_FALSE(NetworkRemovalAuthorized("uid:4501"));
  root_.SetConsoleOwner(4501);
  EXPECT_EQ(consoleUser().value_or(""), "4501");
  EXPECT_TRUE(NetworkRemovalAuthorized("uid:4501"));
  EXPECT_FALSE(NetworkRemovalAuthorized("uid:4502"));
  // The "uid:" prefix belongs to the comparison; the bare number is refused although 4501 owns the
  // console.
  EXPECT_FALSE(NetworkRemovalAuthorized("4501"));

  // A killed holder leaves no lease behind.
  ASSERT_FALSE(holder->process.Signal(SIGKILL));
  // The kernel drops the lock when the process ends, so the test waits for that before asking
  // again.
  static_cast<void>(holder->process.Wait({}));
  EXPECT_FALSE(NetworkRemovalInProgress());
  // Even root is refused once no removal is in progress.
  EXPECT_FALSE(NetworkRemovalAuthorized("uid:0"));

  holder = Hold();
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->said, "held 1\n") << "the existing file is taken again";
  holder->in.reset();
  char buf[64];
  std::string rest;
  // Reads to the end of the output, so the question below comes after the driver has let the lease
  // go.
  for (ssize_t n; (n = ::read(holder->out.get(), buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(rest, "released 0\n");
  EXPECT_FALSE(NetworkRemovalInProgress());
}

TEST_F(NetworkRemovalTest, AnUntrustedLockFile) {
  const std::string path = root_.Path(kRemovalLockPath);
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  // The mode is set with chmod because the one given at creation would depend on the umask.
  auto file = [&](mode_t mode, uid_t owner) {
    testing::WriteFileOrDie(path, "");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
  };
  // Each case breaks one condition and keeps the others: the file of another owner still has mode
  // 0600 and a single link.
  const Case cases[] = {
      {"group-readable", [&] { file(0640, 0); }},
      {"another owner", [&] { file(0600, 4501); }},
      {"two links",
       [&] {
         file(0600, 0);
         ASSERT_EQ(::link(path.c_str(), (path + ".2").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(Daemon({"lease"}), "macos_privileged_helper_unavailable") << c.name;
    // The file that stops a driver from taking the lease also counts as no removal, not as one in
    // progress.
    EXPECT_FALSE(NetworkRemovalInProgress()) << c.name;
    fs::remove(path);
    // Only the last case makes a second link; removing a path that does not exist is no error
    // here.
    fs::remove(path + ".2");
  }
}

TEST_F(NetworkRemovalTest, SavesAndTheWaitForThem) {
  EXPECT_FALSE(NetworkSaveRunning());
  base::UniqueFd save(::open(root_.Path(kSaveLockPath).c_str(), O_RDWR));
  ASSERT_GE(save.get(), 0) << "the probe created the save lock";
  // A shared lock is enough to count as a running save. Unlike the record lock of the lease, flock
  // belongs to the open file, so a probe in this same process sees it.
  ASSERT_EQ(::flock(save.get(), LOCK_SH), 0);
  EXPECT_TRUE(NetworkSaveRunning());

  // Returns at once although the save lock is held, since the check for a removal comes before the
  // wait.
  auto [waited, err] = WaitForNetworkSaves({});
  EXPECT_FALSE(waited);
  EXPECT_EQ(err.Message(), "macos_privileged_helper_unavailable") << "only during a removal";
}

TEST_F(NetworkRemovalTest, ConfigurationStatusFromTheHelper) {
  netext::FilterConfiguration enabled{netext::FilterProvider{true, false, std::string(kOurs), "Tavmin website blocks"}, true};
  netext::FilterConfiguration off = enabled;
  off.enabled = false;
  struct Case {
    const char* name;
    std::optional<netext::FilterConfiguration> filter;
    std::optional<std::string> proxy;
    const char* faults;
    std::string state;
  };
  // The proxy is set both beside an enabled filter, which still gives 2, and beside one that is
  // off, which gives 3. A configuration that cannot be loaded is an error and not "0".
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, "{}", "0"},
      {"off", off, std::nullopt, "{}", "1"},
      {"enabled", enabled, "com.example.proxy", "{}", "2"},
      {"a proxy", off, "com.example.proxy", "{}", "3"},
      {"unloadable", enabled, std::nullopt, R"({"load":"fail"})", "macos_native_unavailable"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(netext::WriteFilter(c.filter));
    ASSERT_FALSE(netext::WriteProxy(c.proxy));
    ASSERT_FALSE(netext::WriteFaults(c.faults));
    EXPECT_EQ(Daemon({"network-status"}), c.state) << c.name;
  }
}

TEST_F(NetworkRemovalTest, SavingTheConfiguration) {
  // No removal lock file at all: the save goes ahead.
  EXPECT_EQ(Daemon({"network-save"}), "ok");
  // An unreadable filter falls back to an empty one, which is not enabled, so a read error fails
  // the test.
  EXPECT_TRUE(netext::ReadFilter().value_or({}).enabled);
  EXPECT_FALSE(NetworkSaveRunning()) << "the save lock was let go";

  // Beside a lease holder nothing is saved.
  ASSERT_FALSE(netext::WriteFilter(std::nullopt));
  {
    // Held to the end of this block only; the save after it must find no lease, or it would be
    // refused before it is submitted.
    base::UniqueFd lease = HoldHere();
    EXPECT_EQ(Daemon({"network-save"}), "macos_native_unavailable");
    // Shows that the refusal came before anything was written, not after.
    EXPECT_FALSE(netext::ReadFilter().value_or({}).provider);
  }

  // The system never answers (600 s, shortened): submitted but unanswered.
  ASSERT_FALSE(netext::WriteFaults(R"({"save":"pending","time_scale":1000})"));
  // Another message than the refusal above: the request did reach the system, so its outcome is
  // open.
  EXPECT_EQ(Daemon({"network-save"}), "website_save_unanswered");
}

TEST_F(NetworkRemovalTest, ACancelledSaveIsToldToStop) {
  // 30 s after the termination request (shortened) the role ends: 3 once submitted, else 2. The
  // request comes once the role holds the save lock, so it finds the save waiting for the system.
  ASSERT_FALSE(netext::WriteFaults(R"({"save":"pending","time_scale":100})"));
  EXPECT_EQ(Daemon({"network-save", "running"}), "website_save_unanswered");
  ASSERT_FALSE(netext::WriteFaults(R"({"load":"hang","time_scale":100})"));
  // The role hangs while loading, before anything is submitted, so the answer is the plain failure
  // and not the unanswered one.
  EXPECT_EQ(Daemon({"network-save", "running"}), "macos_native_unavailable");
}

TEST_F(NetworkRemovalTest, ExtensionRequests) {
  const netext::SystemExtension active{std::string(kOurs), "QJ4RT7WK2M", "1.0/1", "activated enabled"};
  const netext::SystemExtension waiting{std::string(kOurs), "QJ4RT7WK2M", "1.0/1", "activated waiting for user"};

  // The installed application may not ask.
  ASSERT_FALSE(netext::WriteExtensions({waiting}));
  EXPECT_EQ(Daemon({"helper", "network-activate"}), "");
  // An ordinary exit with status 1, not an end by signal.
  EXPECT_EQ(status_, (sim::ExitStatus{false, 1}));
  EXPECT_EQ(netext::Extensions()->at(0).state, waiting.state);

  // Deactivation only during a removal, and only when there is something to deactivate.
  EXPECT_EQ(Daemon({"deactivate"}), "macos_privileged_helper_unavailable");
  // Held to the end of the test, because each deactivation below is refused without it.
  base::UniqueFd lease = HoldHere();
  // With root at the console a deactivation that finds the extension would stop before making the
  // copy, for want of a user to run the request as.
  root_.SetConsoleOwner(4501);
  ASSERT_FALSE(netext::WriteExtensions({}));
  EXPECT_EQ(Daemon({"deactivate"}), "ok");
  // An absent extension ends the deactivation right after the listing, before the copy and the
  // launch.
  EXPECT_EQ(root_.ToolCalls("launchctl"), "") << "nothing was started";
  EXPECT_FALSE(fs::exists(root_.Path(kApplicationsBundle)));

  // Present: the "/Applications" copy is made and the role started in the console user's session;
  // the application refuses without the daemon's consent, which this build cannot give yet. Only
  // an active extension comes back with a restore.
  for (const auto& [extension, restore] : {std::pair{waiting, false}, std::pair{active, true}}) {
    ASSERT_FALSE(netext::WriteExtensions({extension}));
    const std::string answer = Daemon({"deactivate"});
    // The driver's answer starts with "restore " when it was handed a restore, which must be so
    // for the active extension and not for the waiting one.
    EXPECT_EQ(answer.starts_with("restore "), restore) << answer;
    // The wording comes from ExitError, which names the operation and not launchctl, the program
    // actually run.
    EXPECT_NE(answer.find("network-deactivate exited with status"), std::string::npos) << answer;
  }
  // The copy outlasts the failed requests; the second round found it in place and only verified
  // it.
  EXPECT_TRUE(fs::exists(root_.Path(kApplicationsExecutable)));
  const std::string calls = root_.ToolCalls("launchctl");
  // Compares the whole argument list, so the session and the user sudo switches to must both be
  // 4501.
  EXPECT_NE(calls.find(R"("argv":["asuser","4501",")" + root_.Path("/usr/bin/sudo") + R"(","-n","-u","#4501","--",")" +
                       root_.Path("/usr/bin/open") + R"(","-W","-n","-a",")" + root_.Path(kApplicationsBundle) +
                       R"(","--args","network-deactivate"])"),
            std::string::npos)
      << calls;
  // Shows that the chain got past launchctl to the next program.
  EXPECT_NE(root_.ToolCalls("sudo"), "");

  // Reactivation runs the "/Applications" copy as root, which the system lets ask: the running
  // extension is replaced by the copy's.
  ASSERT_FALSE(netext::WriteExtensions({{std::string(kOurs), "QJ4RT7WK2M", "0.9/1", "activated enabled"}}));
  EXPECT_EQ(Daemon({"reactivate"}), "ok");
  EXPECT_EQ(netext::Extensions()->at(0).version, "1.0/1");
  ASSERT_FALSE(netext::WriteExtensions({waiting}));
  EXPECT_EQ(Daemon({"reactivate"}), "ok") << "not active: nothing to do";
  EXPECT_EQ(netext::Extensions()->at(0).state, waiting.state);
}

TEST_F(NetworkRemovalTest, TheFilterIsAvailableWithATrustedExtension) {
  EXPECT_FALSE(NetworkFilterAvailable()) << "no extension";
  root_.Install(TAVMIN_APP, sim::kNetworkExtensionExecutable, 0755);
  EXPECT_TRUE(NetworkFilterAvailable());
  // Mode 0775 adds just the group's write bit to the 0755 accepted above.
  ASSERT_EQ(::chmod(root_.Path(sim::kNetworkExtensionExecutable).c_str(), 0775), 0);
  EXPECT_FALSE(NetworkFilterAvailable()) << "writable by its group";
}

TEST_F(NetworkRemovalTest, AnOrphanConfigurationIsRemoved) {
  const netext::FilterConfiguration saved{netext::FilterProvider{true, false, std::string(kOurs), "Tavmin website blocks"}, true};
  ASSERT_FALSE(netext::WriteFilter(saved));
  ASSERT_FALSE(netext::WriteExtensions({{std::string(kOurs), "QJ4RT7WK2M", "1.0/1", "activated enabled"}}));
  // Leaving the configuration alone is a success too, so "ok" proves nothing by itself and the
  // filter is read back.
  EXPECT_EQ(Daemon({"orphan"}), "ok");
  EXPECT_TRUE(netext::ReadFilter().value_or({}).provider) << "beside its extension it stays";
  ASSERT_FALSE(netext::WriteExtensions({}));
  EXPECT_EQ(Daemon({"orphan"}), "ok");
  // The fallback is a filter with a provider, so a read error fails here. Above, where the
  // provider must still be there, the empty fallback does the same.
  EXPECT_FALSE(netext::ReadFilter().value_or(saved).provider);
}

}  // namespace
}  // namespace tavmin::macos
