/*
 * Drives the updater against a local test controller, a fake clock and a scripted platform, so
 * schedules, downloads and installer exits can be checked without real waiting or a real
 * installer. Serve scripts the controller's answers, Make builds an updater pointed at it, and
 * tests then call Check directly or let Run work on a thread. Results are read in three places:
 * the status in memory, status.json on disk and the captured log lines. A new updater reads the
 * status file when it is made, so tests that depend on a stored outcome write it before calling
 * Make.
 */
#include "update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "store/store.h"
#include "testing/controller/controller.h"
#include "testing/fake_clock.h"
#include "testing/pki/test_pki.h"
#include "testing/temp_dir.h"

namespace tavmin::update {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::Action;

// Text that does not parse fails the test but lets it go on with a default version, so the message
// names the offending text.
release::Version V(std::string_view text) {
  auto v = release::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : release::Version();
}

base::Time At(std::string_view rfc3339) {
  auto t = base::Time::Parse(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return *t;
}

}  // namespace

// gtest finds PrintTo through the namespace of its argument, so it must sit beside Status and
// outside the unnamed namespaces. Failed comparisons then show the status as JSON.
void PrintTo(const Status& s, std::ostream* os);
void PrintTo(const Status& s, std::ostream* os) { *os << strictjson::Marshal(s); }

namespace {

// Notes what Check passes to it and answers with the errors a test has set. Nothing is installed:
// the test plays the installer's end by calling exited itself.
class ScriptedPlatform final : public Platform {
 public:
  std::string Asset(const release::Version& version) const override {
    return asset_empty ? std::string() : "tavmin-" + version.String() + ".pkg";
  }
  base::Error Verify(const base::Context&, const std::string& file, const release::Version& target,
                     const release::Version& current) override {
    std::lock_guard lock(mu);
    verified.push_back(file + " " + target.String() + " " + current.String());
    // Looked up during the call, because Check unlinks a refused package straight afterwards and a
    // later look would not tell whether it had been there.
    verified_existed = ::access(file.c_str(), F_OK) == 0;
    return verify_error;
  }
  base::Error Install(const base::Context&, const std::string& file, std::function<void(base::Error)> done) override {
    std::lock_guard lock(mu);
    installed.push_back(file);
    // Kept even when install_error is set, so a test can call it at a moment of its choosing, also
    // after the updater is destroyed.
    exited = std::move(done);
    return install_error;
  }

  bool asset_empty = false;
  base::Error verify_error;
  base::Error install_error;
  std::mutex mu;
  std::vector<std::string> verified;
  bool verified_existed = false;
  std::vector<std::string> installed;
  std::function<void(base::Error)> exited;
};

// Log lines as they are written.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The handler captures this object by pointer, so it must outlive each logger made from it.
  std::shared_ptr<const logfmt::Logger> logger(base::Clock& clock) {
    return std::make_shared<const logfmt::Logger>(logfmt::Handler(
                                                      [this](std::string_view line) {
                                                        std::lock_guard lock(mu);
                                                        lines.emplace_back(line);
                                                        return base::Error();
                                                      },
                                                      logfmt::Level::kDebug),
                                                  clock);
  }
  // Hands over the lines and empties the store, so the next call returns only what was logged in
  // between. Tests call it once beforehand to drop earlier lines.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// Gives each test its own directory, controller and clock, starting at 08:00 UTC on 16 December
// 2026. pki_ is declared before controller_ because the controller is constructed from it.
class UpdaterTest : public ::testing::Test {
 protected:
  // New expects the update directory to exist already, so it is made here, open to its owner only.
  void SetUp() override {
    ASSERT_FALSE(controller_.Start());
    dir_ = temp_.Join("update");
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }

  // The origin, client and jitter are replaced after New, which has by then loaded the stored
  // status. Jitter of d / 2 makes waits predictable: 15 minutes before a first check, and 20 + 4 =
  // 24 hours after one.
  std::unique_ptr<Updater> Make(std::string_view current = "2026.12.2") {
    auto u = New(V(current), dir_, platform_, lines_.logger(clock_), clock_);
    u->Origin = controller_.origin() + "/desktop/";
    u->Client = std::make_shared<const Client>(pki_.server_ca_pem());
    u->jitter = [](nanoseconds d) { return d / 2; };
    return u;
  }

  std::string PkgURL(std::string_view version, std::string_view name) const {
    return controller_.origin() + "/desktop/" + std::string(version) + "/" + std::string(name);
  }

  // A pointer on channel naming version with the package bytes under their usual name (none when
  // package is empty), served for one request each.
  void Serve(std::string_view channel, std::string_view version, const std::string& package,
             std::string_view served = {}, bool downloaded = true) {
    // The announced size and digest are computed from package even when served supplies other
    // bytes, which is how a test produces a mismatch. With downloaded false the file is announced
    // but no answer for it is scripted, for checks that must stop before the download.
    std::string files;
    const std::string name = "tavmin-" + std::string(version) + ".pkg";
    if (!package.empty()) {
      files = R"({"path":"p","url":")" + PkgURL(version, name) + R"(","size":)" + std::to_string(package.size()) +
              R"(,"sha256":")" + base::Sha256Hex(package) + R"("})";
      if (downloaded) {
        controller_.Script("GET", "/desktop/" + std::string(version) + "/" + name,
                         Action::Body(200, "application/octet-stream",
                                      served.empty() ? package : std::string(served)));
      }
    }
    controller_.Script("GET", "/desktop/" + std::string(channel) + "/latest.json",
                       Action::Body(200, "application/json",
                                    R"({"schema":"tavmin.downloads/1","channel":")" + std::string(channel) +
                                        R"(","version":")" + std::string(version) + R"(","files":[)" + files + "]}"));
  }

  size_t PointerRequests(std::string_view channel = "stable") const {
    return controller_.RequestsTo("/desktop/" + std::string(channel) + "/latest.json").size();
  }

  // The same form Check gives checked_at, wall time in UTC without the monotonic part, so the two
  // can be compared for equality.
  base::Time Wall() const { return clock_.Now().StripMonotonic().UTC(); }

  void WriteStatus(const Status& s) { ASSERT_FALSE(store::Write(dir_ + "/status.json", s)); }
  Status ReadStatus() const {
    Status s;
    EXPECT_FALSE(store::Read(dir_ + "/status.json", s));
    return s;
  }

  testing::FakeClock clock_{At("2026-12-16T08:00:00Z"), seconds(5000)};
  testing::TestPki pki_;
  testing::TestController controller_{pki_};
  testing::TempDir temp_;
  std::string dir_;
  std::shared_ptr<ScriptedPlatform> platform_ = std::make_shared<ScriptedPlatform>();
  Lines lines_;
};

TEST_F(UpdaterTest, SchedulesTheFirstCheckWithinHalfAnHourAndLaterOnesAboutADayApart) {
  auto u = Make();
  // The largest value a uniform jitter may return, one nanosecond under its bound; the zero below
  // is the smallest. Together they test both ends of the range.
  u->jitter = [](nanoseconds d) { return d - nanoseconds(1); };
  EXPECT_LT(u->nextCheck(), minutes(30));
  u->jitter = [](nanoseconds) { return nanoseconds::zero(); };
  EXPECT_EQ(u->nextCheck(), nanoseconds::zero());

  // A check at 08:00: the next comes between 04:00 and 12:00 the next day.
  u->record({"current", "2026.12.2", "", Wall(), std::nullopt}, {});
  clock_.Advance(minutes(3));
  // Three minutes have passed since the check, so both ends of the 20 to 28 hour range shrink by
  // three minutes: 19 h 57 min and 27 h 57 min.
  const nanoseconds earliest = hours(20) - minutes(3), latest = hours(28) - minutes(3);
  EXPECT_EQ(u->nextCheck(), earliest);
  u->jitter = [](nanoseconds d) { return d - nanoseconds(1); };
  EXPECT_EQ(u->nextCheck(), latest - nanoseconds(1));
  // This updater keeps the real random jitter. It reads the check time from the status.json that
  // record() has just written, and it works without a logger.
  auto real = New(V("2026.12.2"), dir_, platform_, nullptr, clock_);
  for (int i = 0; i < 200; ++i) {
    const nanoseconds wait = real->nextCheck();
    EXPECT_GE(wait, earliest);
    EXPECT_LT(wait, latest);
  }

  // Long overdue: soon, spread over half an hour.
  clock_.Advance(hours(30));
  // 30 h 3 min after the check even the longest interval has passed, so the wait is drawn from the
  // 30 minute spread, and a third of that is 10 minutes.
  u->jitter = [](nanoseconds d) { return d / 3; };
  EXPECT_EQ(u->nextCheck(), minutes(10));
  // A last check in the future (the clock went back): now.
  clock_.SetWall(At("2026-12-16T07:00:00Z"));
  // The wall clock now reads 07:00 while the last check is stamped 08:00. Waiting for that stamp
  // to pass could take arbitrarily long after a large clock change, so both the schedule and a
  // required update treat the check as due.
  EXPECT_EQ(u->nextCheck(), nanoseconds::zero());
  EXPECT_TRUE(u->requiredDue());
}

TEST_F(UpdaterTest, ARequiredUpdateIsHonouredAtMostOnceAnHour) {
  // The updater already runs the version the controller offers, so each check ends as "current"
  // after a single pointer request and the requests count the checks.
  auto u = Make("2026.12.3");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<nanoseconds> waits;
  // Called on Run's thread, so waits is guarded by mu and the test thread is woken through cv.
  // Each entry marks one turn of the loop, including turns that skipped the check.
  u->waiting = [&](nanoseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    cv.notify_all();
  };
  auto await_waits = [&](size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return waits.size() >= n; }))
        << "Run did not wait again";
  };
  // One answer more than the two checks expected below.
  for (int i = 0; i < 3; ++i) Serve("stable", "2026.12.3", "");

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&, ctx = ctx] { u->Run(ctx); });
  await_waits(1);
  EXPECT_EQ(waits[0], minutes(15));
  // waiting is called before Run sets up its timer. Advancing the clock without this step could
  // move time before the timer exists, and the loop would then sleep from the later moment.
  clock_.AwaitTimers(1);
  clock_.Advance(minutes(15));
  await_waits(2);
  EXPECT_EQ(PointerRequests(), 1u);
  const base::Time checked = At("2026-12-16T08:15:00Z");
  EXPECT_EQ(u->Status(), (Status{"current", "2026.12.3", "", checked, std::nullopt}));

  // 59 minutes after the 08:15 check is still under the hour: the loop wakes, skips the check and
  // waits again, so the request count stays at one.
  clock_.Advance(minutes(59));
  u->UpdateRequired();
  await_waits(3);
  EXPECT_EQ(PointerRequests(), 1u);

  // Now 61 minutes after the check, so the request is honoured and checked_at moves to 09:16.
  clock_.Advance(minutes(2));
  u->UpdateRequired();
  await_waits(4);
  EXPECT_EQ(PointerRequests(), 2u);
  EXPECT_EQ(u->Status().checked_at, checked.Add(minutes(61)));

  clock_.Advance(minutes(5));
  // Only five minutes after the second check. Whether the two calls wake the loop once or twice,
  // neither may cause a request.
  u->UpdateRequired();
  u->UpdateRequired();
  await_waits(5);
  EXPECT_EQ(PointerRequests(), 2u);

  // Run returns only when its context ends, so the cancel must come before the join.
  cancel();
  run.join();
}

TEST_F(UpdaterTest, LoadsTheLastOutcome) {
  const base::Time checked = At("2026-12-16T07:10:00Z");
  // An absent stored status means that no file exists when the updater is made. The clock stays at
  // 08:00, so a start at 07:15 is 45 minutes old and outside the window, while 07:50 is inside it.
  struct Case {
    std::string name;
    std::optional<Status> stored;
    Status want;
    bool installing;
  };
  const std::vector<Case> cases{
      {"missing", std::nullopt, {"current", "2026.12.2", "", std::nullopt, std::nullopt}, false},
      {"newer, 45 minutes old",
       Status{"installing", "2026.12.3", "", checked, At("2026-12-16T07:15:00Z")},
       {"failed", "2026.12.3", "install_incomplete", checked, std::nullopt},
       false},
      {"newer, without a start", Status{"installing", "2026.12.3", "", checked, std::nullopt},
       {"failed", "2026.12.3", "install_incomplete", checked, std::nullopt},
       false},
      {"the running version", Status{"installing", "2026.12.2", "", checked, At("2026-12-16T07:59:00Z")},
       {"current", "2026.12.2", "", checked, std::nullopt},
       false},
      {"an older version", Status{"installing", "2026.12.1", "", checked, At("2026-12-16T07:59:00Z")},
       {"current", "2026.12.2", "", checked, std::nullopt},
       false},
      {"newer, 10 minutes old", Status{"installing", "2026.12.3", "", checked, At("2026-12-16T07:50:00Z")},
       {"installing", "2026.12.3", "", checked, At("2026-12-16T07:50:00Z")},
       true},
      {"failed", Status{"failed", "2026.12.3", "package_mismatch", checked, std::nullopt},
       {"failed", "2026.12.3", "package_mismatch", checked, std::nullopt},
       false},
      {"unavailable", Status{"unavailable", "2026.12.3", "package_unpublished", checked, std::nullopt},
       {"unavailable", "2026.12.3", "package_unpublished", checked, std::nullopt},
       false},
  };
  for (const Case& c : cases) {
    ::unlink((dir_ + "/status.json").c_str());
    if (c.stored) WriteStatus(*c.stored);
    // A leftover package that shows whether loading cleaned the directory.
    testing::WriteFileOrDie(dir_ + "/tavmin-2026.12.3.pkg", "left");
    auto u = Make();
    EXPECT_EQ(u->Status(), c.want) << c.name;
    EXPECT_EQ(u->Installing(), c.installing) << c.name;
    // Only a completed installation empties the directory; nothing is written back.
    const bool completed = c.want.state == "current" && c.stored.has_value();
    EXPECT_EQ(testing::Entries(dir_).count("tavmin-2026.12.3.pkg"), completed ? 0u : 1u) << c.name;
    if (c.stored) {
      EXPECT_EQ(ReadStatus(), *c.stored) << c.name;
    }
  }

  // The unknown member makes the whole file unreadable. Had it been accepted, the version would be
  // empty; instead the status falls back to "current" with the running version.
  testing::WriteFileOrDie(dir_ + "/status.json", R"({"state":"current","extra":1})");
  EXPECT_EQ(Make()->Status(), (Status{"current", "2026.12.2", "", std::nullopt, std::nullopt}));
}

TEST_F(UpdaterTest, AnInstallationCountsAsRunningForHalfAnHour) {
  // The start is ten minutes old. Nineteen more minutes make 29, still running; one more makes
  // exactly 30, which is outside the window.
  WriteStatus({"installing", "2026.12.3", "", Wall(), Wall().Add(-minutes(10))});
  auto u = Make();
  EXPECT_TRUE(u->Installing());
  Serve("stable", "2026.12.4", "");
  u->Check(base::Context::Background());
  // A newer release is on offer, yet no pointer is requested, because Check returns at once while
  // an installation counts as running.
  EXPECT_EQ(PointerRequests(), 0u);
  clock_.Advance(minutes(19));
  EXPECT_TRUE(u->Installing());
  clock_.Advance(minutes(1));
  EXPECT_FALSE(u->Installing());

  // A start stamped an hour ahead holds checks off for one window, not for the hour.
  WriteStatus({"installing", "2026.12.3", "", std::nullopt, Wall().Add(hours(1))});
  auto ahead = Make();
  EXPECT_TRUE(ahead->Installing());
  clock_.Advance(minutes(30));
  EXPECT_FALSE(ahead->Installing());
}

TEST_F(UpdaterTest, RecordsTheStatusFile) {
  auto u = Make();
  // The empty code is left out of the file, and both times keep the precision they were given, as
  // the half second in started_at shows.
  u->record({"installing", "2026.12.3", "", At("2026-12-16T08:00:00Z"), At("2026-12-16T08:01:02.5Z")}, clock_.Now());
  EXPECT_EQ(testing::ReadFileOrDie(dir_ + "/status.json"),
            "{\n  \"state\": \"installing\",\n  \"version\": \"2026.12.3\",\n"
            "  \"checked_at\": \"2026-12-16T08:00:00Z\",\n  \"started_at\": \"2026-12-16T08:01:02.5Z\"\n}\n");
  struct ::stat st{};
  ASSERT_EQ(::stat((dir_ + "/status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A status that cannot be written stays authoritative in memory, and the failure is logged.
  ::unlink((dir_ + "/status.json").c_str());
  // Removing the directory makes the next write fail. The status file has to go first, since rmdir
  // takes only an empty directory.
  ASSERT_EQ(::rmdir(dir_.c_str()), 0);
  lines_.take();
  u->record({"failed", "", "pointer_unavailable", At("2026-12-16T08:00:00Z"), std::nullopt}, {});
  EXPECT_EQ(u->Status().code, "pointer_unavailable");
  auto logged = lines_.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(R"("message":"Cannot record the update outcome","event":"update.record_failed","error":)"),
            std::string::npos)
      << logged[0];
}

// Both links point to a directory outside, one at the top level and one inside a subdirectory.
// Cleaning must remove the links themselves and leave the file behind them alone.
TEST_F(UpdaterTest, CleanRemovesEverythingButTheStatusAndNeverFollowsALink) {
  auto u = Make();
  const std::string outside = temp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  testing::WriteFileOrDie(outside + "/keep", "mine");
  testing::WriteFileOrDie(dir_ + "/status.json", "{}");
  testing::WriteFileOrDie(dir_ + "/tavmin-2026.12.3.pkg", "pkg");
  testing::WriteFileOrDie(dir_ + "/.download-abc", "part");
  ASSERT_EQ(::mkdir((dir_ + "/.info-abc").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ + "/.info-abc/deeper").c_str(), 0700), 0);
  testing::WriteFileOrDie(dir_ + "/.info-abc/deeper/PackageInfo", "<pkg-info/>");
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/.info-abc/link").c_str()), 0);

  EXPECT_FALSE(u->clean());
  EXPECT_EQ(testing::Entries(dir_), std::set<std::string>{"status.json"});
  EXPECT_EQ(testing::Entries(outside), std::set<std::string>{"keep"});

  // The update directory itself must not be a link.
  const std::string elsewhere = temp_.Join("link-dir");
  ASSERT_EQ(::symlink(outside.c_str(), elsewhere.c_str()), 0);
  // Only clean() sees this change, as the status block keeps the directory it was given by New.
  u->Directory = elsewhere;
  EXPECT_TRUE(u->clean());
  EXPECT_EQ(testing::Entries(outside), std::set<std::string>{"keep"});
}

TEST_F(UpdaterTest, ChecksRecordEachOutcome) {
  const std::string package(4096, 'k');
  const base::Time now = Wall();
  const std::string pkg = "/desktop/2026.12.3/tavmin-2026.12.3.pkg";
  auto u = Make();

  // The stable channel naming a beta.
  Serve("stable", "2026.12.3-beta.1", "");
  // The pointer is refused because its beta version does not match the channel asked for. No
  // target is known at that point, so the recorded version is empty.
  u->Check(base::Context::Background());
  EXPECT_EQ(u->Status(), (Status{"failed", "", "pointer_unavailable", now, std::nullopt}));
  EXPECT_EQ(ReadStatus(), u->Status());

  // The running version: current, nothing downloaded.
  Serve("stable", "2026.12.2", package, {}, false);
  u->Check(base::Context::Background());
  EXPECT_EQ(u->Status(), (Status{"current", "2026.12.2", "", now, std::nullopt}));
  EXPECT_TRUE(controller_.RequestsTo("/desktop/2026.12.2/tavmin-2026.12.2.pkg").empty());

  // A newer release without files.
  Serve("stable", "2026.12.3", "");
  u->Check(base::Context::Background());
  EXPECT_EQ(u->Status(), (Status{"unavailable", "2026.12.3", "package_unpublished", now, std::nullopt}));

  // A platform without a package.
  platform_->asset_empty = true;
  Serve("stable", "2026.12.3", package, {}, false);
  u->Check(base::Context::Background());
  EXPECT_EQ(u->Status(), (Status{"unavailable", "2026.12.3", "package_unpublished", now, std::nullopt}));
  platform_->asset_empty = false;

  // A download one byte longer than announced.
  Serve("stable", "2026.12.3", package, package + "k");
  // The controller sends 4097 bytes where 4096 were announced. The code package_mismatch comes
  // from the download error itself and replaces the step's download_failed, and the partial file
  // is gone afterwards.
  u->Check(base::Context::Background());
  EXPECT_EQ(u->Status(), (Status{"failed", "2026.12.3", "package_mismatch", now, std::nullopt}));
  EXPECT_EQ(testing::Entries(dir_), std::set<std::string>{"status.json"});
  EXPECT_TRUE(platform_->verified.empty());

  // A package the platform refuses is removed; a carried code wins over the step's.
  for (const auto& [err, code] : std::vector<std::pair<base::Error, std::string>>{
           {base::New("package is not signed by the Tavmin publisher"), "package_unverified"},
           {base::Error(kPackageVersionMismatch), "package_version_mismatch"}}) {
    // The first error carries no code, so the step's package_unverified is recorded; the second
    // brings its own.
    platform_->verify_error = err;
    Serve("stable", "2026.12.3", package);
    u->Check(base::Context::Background());
    EXPECT_EQ(u->Status(), (Status{"failed", "2026.12.3", code, now, std::nullopt}));
    EXPECT_TRUE(platform_->verified_existed);
    EXPECT_EQ(testing::Entries(dir_), std::set<std::string>{"status.json"});
  }
  EXPECT_EQ(platform_->verified.back(), dir_ + "/tavmin-2026.12.3.pkg 2026.12.3 2026.12.2");
  platform_->verify_error = {};

  // An installer that cannot start.
  platform_->install_error = base::New("cannot start");
  Serve("stable", "2026.12.3", package);
  u->Check(base::Context::Background());
  EXPECT_EQ(u->Status(), (Status{"failed", "2026.12.3", "install_failed", now, std::nullopt}));
  // The "installing" status was recorded before the platform was asked to start. The failure
  // replaces it and clears the start, so the next check is not held off.
  EXPECT_FALSE(u->Installing());
  platform_->install_error = {};

  lines_.take();
  Serve("stable", "2026.12.3", package);
  // Moves the clock so that the times recorded by this check differ from those of the earlier
  // ones.
  clock_.Advance(seconds(7));
  u->Check(base::Context::Background());
  const base::Time later = now.Add(seconds(7));
  EXPECT_EQ(u->Status(), (Status{"installing", "2026.12.3", "", later, later}));
  EXPECT_EQ(ReadStatus(), u->Status());
  EXPECT_TRUE(u->Installing());
  EXPECT_EQ(platform_->installed.back(), dir_ + "/tavmin-2026.12.3.pkg");
  auto logged = lines_.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(R"("level":"info","message":"Installing a newer release","event":"update.installing","version":"2026.12.3")"),
            std::string::npos)
      << logged[0];
  // While it runs, no check.
  u->Check(base::Context::Background());
  EXPECT_EQ(u->Status().state, "installing");
}

TEST_F(UpdaterTest, AFailedInstallerIsRecordedUnlessTheStatusMovedOn) {
  const std::string package(10, 'k');
  auto u = Make();
  Serve("stable", "2026.12.3", package);
  u->Check(base::Context::Background());
  ASSERT_EQ(u->Status().state, "installing");
  // A copy of the callback, so the test can report several exits and still do so once the updater
  // is destroyed.
  auto exited = platform_->exited;
  lines_.take();

  // Success records nothing: the next daemon finds the installation complete.
  exited({});
  EXPECT_EQ(u->Status().state, "installing");
  // The status still says "installing" for 2026.12.3, so this exit turns it into a failure, keeps
  // the check time and clears the start.
  exited(base::New("installer: exit status 1"));
  const Status failed = u->Status();
  EXPECT_EQ(failed, (Status{"failed", "2026.12.3", "install_failed", Wall(), std::nullopt}));
  EXPECT_EQ(ReadStatus(), failed);
  EXPECT_FALSE(u->Installing());
  auto logged = lines_.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(R"("level":"warn","message":"The installer failed","event":"update.failed","error_code":"install_failed","version":"2026.12.3")"),
            std::string::npos)
      << logged[0];

  // The exit of an installer whose status was replaced changes nothing, even after the updater
  // that started it is gone.
  u->record({"installing", "2026.12.4", "", std::nullopt, Wall()}, clock_.Now());
  // The callback shares ownership of the status block, so calling it after this is valid. It was
  // made for 2026.12.3 and the status names 2026.12.4, so the file must stay unchanged.
  u.reset();
  exited(base::New("late"));
  Status stored = ReadStatus();
  EXPECT_EQ(stored.state, "installing");
  EXPECT_EQ(stored.version, "2026.12.4");
}

TEST_F(UpdaterTest, FailuresWithACauseAreLoggedAndAnUnenrolledDeviceIsNotChecked) {
  auto u = Make();
  // The client does not follow redirects, so this answer makes the fetch fail with a cause, which
  // is what gets logged.
  controller_.Script("GET", "/desktop/stable/latest.json", Action::Redirect(302, "https://127.0.0.1/x"));
  u->Check(base::Context::Background());
  EXPECT_EQ(u->Status().code, "pointer_unavailable");
  auto logged = lines_.take();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(R"("level":"warn","message":"Automatic update did not complete","event":"update.failed","error_code":"pointer_unavailable")"),
            std::string::npos)
      << logged[0];

  bool enrolled = false;
  // Asked anew at each check, so changing the variable takes effect without a new updater. While
  // it is false no request goes out and the count stays at one.
  u->Enrolled = [&] { return enrolled; };
  Serve("stable", "2026.12.3", "");
  clock_.Advance(hours(1));
  u->Check(base::Context::Background());
  EXPECT_EQ(PointerRequests(), 1u);
  enrolled = true;
  u->Check(base::Context::Background());
  EXPECT_EQ(PointerRequests(), 2u);
  EXPECT_EQ(u->Status().state, "unavailable");
  // An outcome without a cause is not logged.
  EXPECT_TRUE(lines_.take().empty());
}

TEST_F(UpdaterTest, ABetaBuildAsksTheBetaChannel) {
  // The channel follows from the running version: a beta build asks for beta/latest.json. The same
  // version is offered, so the check ends there as "current".
  auto u = Make("2026.12.2-beta.1");
  Serve("beta", "2026.12.2-beta.1", "");
  u->Check(base::Context::Background());
  EXPECT_EQ(PointerRequests("beta"), 1u);
  EXPECT_EQ(u->Status().state, "current");
  EXPECT_EQ(u->Status().version, "2026.12.2-beta.1");
}

// File URLs are the origin followed directly by version, slash and name, so the origin has to end
// in a slash itself.
TEST(BuiltinOrigin, IsHTTPSEndingInDesktop) {
  EXPECT_TRUE(BuiltinOrigin().starts_with("https://"));
  EXPECT_TRUE(BuiltinOrigin().ends_with("/desktop/"));
}

}  // namespace
}  // namespace tavmin::update
