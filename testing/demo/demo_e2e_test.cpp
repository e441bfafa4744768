// The whole system end to end: tavmin-demo installs the built daemon and application into a fake
// root, pairs with the loopback controller, runs the daemon as launchd would and a session agent as
// the managed user, and stops on its own once the screen is locked. What the run left in the root
// is read back before the root goes. The pages are looked at through the application's page server
// in headless Chromium (look.mjs beside the demo); without Chromium those steps are left out.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "macagent/screen_lock.h"
#include "sim/subprocess.h"
#include "sim/root.h"
#include "strictjson/reader.h"
#include "testing/fake_root.h"
#include "testing/line_reader.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace tavmin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every wait is bounded, and generously: the run is real time under whatever load the machine has.
constexpr auto kLinePatience = 300s;
constexpr auto kRunPatience = 900s;

// Entries of the system's own folders whose names this system would use, for "nothing written
// outside the root" (other tests running at the same time may add entries of their own).
std::set<std::string> Ours() {
  std::set<std::string> out;
  for (const char* dir : {"/tmp", "/run", "/var", "/var/tmp", "/var/run", "/var/db", "/private"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name.find("tavmin") != std::string::npos || name.find("quorvane") != std::string::npos) {
        out.insert(e.path().string());
      }
    }
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string After(const std::string& line, const std::string& prefix) {
  return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

// "kid: M:SS left" as seconds, or -1.
int Remaining(const std::string& line) {
  const std::string rest = After(line, "kid: ");
  const size_t colon = rest.find(':');
  if (colon == std::string::npos || !rest.ends_with(" left") || rest.find('(') != std::string::npos) return -1;
  return std::atoi(rest.substr(0, colon).c_str()) * 60 + std::atoi(rest.substr(colon + 1, 2).c_str());
}

// The browser the page steps look through.
bool ChromiumInstalled() { return fs::exists("/usr/bin/chromium") && fs::exists(TAVMIN_NODE); }

// look.mjs with the viewer's address in its environment; its status and what it printed.
std::pair<int, std::string> Look(const std::string& view, std::vector<std::string> args) {
  sim::Command c;
  c.path = TAVMIN_NODE;
  c.args = {TAVMIN_DEMO_LOOK};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env.push_back("TAVMIN_VIEW=" + view);
  c.fds[2] = sim::Descriptor::Pipe();
  c.on_deadline = sim::DeadlineAction::kKillGroup;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 180s);
  auto ran = sim::Run(ctx, c);
  if (!ran.ok()) return {-1, ran.error().Message()};
  return {ran->status.value, ran->out + ran->err};
}

// The viewer's address of the page server whose driver-token file is file, once it is there.
std::string ViewOf(const std::string& file, std::chrono::seconds patience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::error_code ec;
    if (fs::exists(file, ec)) {
      auto endpoint = strictjson::Decode(testing::ReadFileOrDie(file));
      if (endpoint.ok() && endpoint->is_object()) {
        const strictjson::Value* origin = endpoint->Find("origin");
        const strictjson::Value* token = endpoint->Find("token");
        if (origin != nullptr && token != nullptr) return origin->text() + "/__shell/view#" + token->text();
      }
    }
    if (std::chrono::steady_clock::now() > until) return {};
    std::this_thread::sleep_for(100ms);
  }
}

// The controller's log of a clean installation used as it should be: until the operator stop, no
// detection reached the controller and no condition was active, and once enforcement was verified
// the reported health stayed "healthy" (the first sync may come before the verification and say
// "degraded"). One exception: a decision that changes during a step (the allowance running out, say)
// leaves the new decision unverified until the next step verifies it, so a status taken in that
// second says "degraded" with the enforcement's verification as its only fault. Such a status must
// stand alone between healthy ones: syncs are most of a minute apart, so two in a row would mean
// enforcement went unverified for that long. A failure shows the whole log, whose "why" lines say
// what each degraded status rested on.
void ExpectHealthyUntilTheStop(const std::string& controller) {
  struct Status {
    std::string health, why;
  };
  std::vector<Status> statuses;
  bool stopped = false;
  std::istringstream in(controller);
  for (std::string l; std::getline(in, l) && !stopped;) {
    stopped = l == "detection tamper_detected agent_stopped";
    if (stopped) break;
    EXPECT_NE(l.rfind("detection ", 0), 0u) << "before the stop: " << l << "\n" << controller;
    if (l.rfind("why ", 0) == 0 && !statuses.empty()) statuses.back().why = l;
    if (l.rfind("health ", 0) != 0) continue;
    EXPECT_TRUE(l == "health healthy" || l == "health degraded") << "a condition before the stop: " << l << "\n"
                                                                  << controller;
    statuses.push_back({l.substr(7), ""});
  }
  EXPECT_TRUE(stopped) << controller;
  const auto healthy = [&](size_t i) { return statuses[i].health == "healthy"; };
  const auto first = std::find_if(statuses.begin(), statuses.end(), [](const Status& s) { return s.health == "healthy"; });
  ASSERT_NE(first, statuses.end()) << controller;
  for (size_t i = first - statuses.begin(); i < statuses.size(); ++i) {
    if (healthy(i)) continue;
    const std::string& why = statuses[i].why;
    const size_t rest = why.find(": ");
    const bool unverified_only =
        rest != std::string::npos &&
        why.compare(rest, std::string::npos,
                    ": enforcement unverified native_denial_unverified, clock trusted, applications unavailable, "
                    "websites unavailable unsupported_capability, failure -, recovery -") == 0;
    EXPECT_TRUE(unverified_only && healthy(i - 1) && (i + 1 == statuses.size() || healthy(i + 1)))
        << "after the verification: " << why << "\n" << controller;
  }
}

class DemoEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
  }
  std::string root_;
};

TEST_F(DemoEndToEnd, PairsCountsDownLocksAndStopsCleanly) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon's sockets, gates and helper roles are root's";
  const std::set<std::string> before = Ours();

  // The last minute of an allowance is its grace period: with two minutes the countdown starts
  // below one minute, so the one-minute reminder is due, then the grace period, then the lock.
  sim::Command c;
  c.path = TAVMIN_DEMO;
  c.args = {"--budget", "2m", "--until-locked", "--quiet", "--keep", "--text-agent"};
  c.fds[2] = sim::Descriptor::Parent(STDERR_FILENO);
  // A demo that overstays is stopped as Ctrl-C stops it, so that it takes its children with it.
  c.on_deadline = sim::DeadlineAction::kTerminate;
  auto demo = sim::Subprocess::Start(c);
  ASSERT_TRUE(demo.ok()) << demo.error().Message();
  base::UniqueFd out = demo->TakePipe(1);
  testing::LineReader reader;
  std::vector<std::string> lines;
  const auto until = std::chrono::steady_clock::now() + kRunPatience;
  for (;;) {
    std::string line = reader.Next(out.get(), kLinePatience);
    if (line.empty()) break;
    if (std::string r = After(line, "demo: fake root "); !r.empty()) root_ = r;
    lines.push_back(std::move(line));
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the demo runs on";
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  auto ended = demo->Wait(ctx);
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  ASSERT_TRUE(ended.ok()) << all;
  EXPECT_TRUE(ended->status.Success()) << all;
  ASSERT_FALSE(root_.empty()) << all;

  auto line_with = [&](const std::string& prefix) {
    for (const std::string& l : lines) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return std::string();
  };
  // The first sync installed the desired state and the native plan was verified.
  const std::string verified = After(line_with("demo: enrolled, native enforcement verified "),
                                     "demo: enrolled, native enforcement verified ");
  ASSERT_FALSE(verified.empty()) << all;
  EXPECT_LE(std::atoll(verified.c_str()), 60000) << verified;

  // The agent saw a status every second, the remaining time falling to zero, and the one-minute
  // reminder once.
  const std::string agent = testing::ReadFileOrDie(root_ + "/private/var/db/tavmin-demo/agent.log");
  std::vector<int> remaining;
  size_t reminders = 0;
  {
    std::istringstream in(agent);
    for (std::string l; std::getline(in, l);) {
      if (l == "kid: 1 minute left (warning shown)") ++reminders;
      // Before the first sync the session has the offline minutes; the countdown starts with the
      // allowance.
      if (int r = Remaining(l); r >= 0 && (r <= 60 || !remaining.empty())) remaining.push_back(r);
    }
  }
  EXPECT_EQ(reminders, 1u) << agent;
  ASSERT_GE(remaining.size(), 2u) << agent;
  for (size_t i = 1; i < remaining.size(); ++i) ASSERT_LE(remaining[i], remaining[i - 1]) << agent;
  EXPECT_EQ(remaining.back(), 0) << agent;
  const size_t counting = std::count_if(remaining.begin(), remaining.end(), [](int r) { return r > 0; });
  EXPECT_GE(counting * 2 + 2, static_cast<size_t>(remaining.front())) << "a status every second:\n" << agent;
  EXPECT_NE(agent.find("kid: time is up: sign-out at "), std::string::npos) << agent;

  // The grace period's lock warning was confirmed, as the application's banner does.
  EXPECT_EQ(Count(agent, "kid: lock warning shown\n"), 1u) << agent;

  // A clean installation, used as it should be.
  const std::string controller = testing::ReadFileOrDie(root_ + "/private/var/db/tavmin-demo/controller.log");
  ExpectHealthyUntilTheStop(controller);

  // At zero: the owned denial in the directory until a future instant, the ssh drop-in, the lock
  // run as the user with its exact arguments, the console locked.
  const std::string denied = line_with("demo: sign-in of kid denied until ");
  ASSERT_TRUE(denied.ends_with("; screen locked")) << all;
  const std::string until_text = After(denied, "demo: sign-in of kid denied until ").substr(0, 20);
  auto denied_until = base::Time::Parse(until_text);
  ASSERT_TRUE(denied_until.ok()) << denied;
  EXPECT_TRUE(base::SystemClock().Now().Before(*denied_until)) << denied;
  const std::string kid = testing::ReadFileOrDie(root_ + "/private/var/db/sim/dirsvc/Local/Default/users/kid.json");
  EXPECT_NE(kid.find("\"identifier\":\"com.quorvane.tavmin.access."), std::string::npos) << kid;
  const std::string drop_in = testing::ReadFileOrDie(root_ + "/private/etc/ssh/sshd_config.d/000-tavmin.conf");
  EXPECT_NE(drop_in.find("\nDenyUsers kid\n"), std::string::npos) << drop_in;
  const std::string launchctl = testing::ReadFileOrDie(root_ + "/private/var/db/sim/launchctl/calls.jsonl");
  bool locked_as_kid = false;
  {
    std::istringstream in(launchctl);
    for (std::string l; std::getline(in, l);) {
      auto call = strictjson::Decode(l);
      ASSERT_TRUE(call.ok()) << l;
      const strictjson::Value* argv = call->Find("argv");
      ASSERT_NE(argv, nullptr);
      std::vector<std::string> args;
      for (const auto& a : argv->array()) args.push_back(a.text());
      const std::vector<std::string> lock = {"asuser", "4501", root_ + "/usr/bin/sudo", "-n", "-u", "#4501", "--",
                                             root_ + "/usr/bin/osascript", "-l", "JavaScript", "-e",
                                             macagent::kLockScreenProgram};
      if (args == lock) locked_as_kid = true;
    }
  }
  EXPECT_TRUE(locked_as_kid) << launchctl;
  EXPECT_NE(testing::ReadFileOrDie(root_ + "/private/var/db/sim/osascript/calls.jsonl").find("\"uid\":4501"),
            std::string::npos);
  EXPECT_NE(testing::ReadFileOrDie(root_ + "/private/var/db/sim/console/IOConsoleUsers.json")
                .find("\"CGSSessionScreenIsLocked\":true"),
            std::string::npos);

  // The operator stop reached the controller as agent_stopped; SIGTERM ended the daemon with 0.
  const std::string stop = line_with("demo: operator stop answered ");
  EXPECT_EQ(stop.rfind("demo: operator stop answered completed; controller received agent_stopped after ", 0), 0u)
      << all;
  EXPECT_NE(all.find("demo: daemon exited 0; controller stopped; fake root kept at " + root_), std::string::npos)
      << all;

  // Nothing new outside the root.
  const std::set<std::string> after = Ours();
  for (const std::string& path : after) EXPECT_TRUE(before.count(path)) << "left outside the root: " << path;
}

TEST_F(DemoEndToEnd, AFullStateVolumeKeepsTheCountdownAndTheSignOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon's sockets, gates and helper roles are root's";
  // The state folder's volume is filled 5 s after enforcement is verified and stays full for 40 s,
  // while kid uses the machine: every commit of that time finds no room.
  sim::Command c;
  c.path = TAVMIN_DEMO;
  c.args = {"--budget", "2m", "--until-locked", "--quiet", "--keep", "--fill-state-volume", "40s", "--text-agent"};
  c.fds[2] = sim::Descriptor::Parent(STDERR_FILENO);
  c.on_deadline = sim::DeadlineAction::kTerminate;
  auto demo = sim::Subprocess::Start(c);
  ASSERT_TRUE(demo.ok()) << demo.error().Message();
  base::UniqueFd out = demo->TakePipe(1);
  testing::LineReader reader;
  std::vector<std::string> lines;
  const auto until = std::chrono::steady_clock::now() + kRunPatience;
  for (;;) {
    std::string line = reader.Next(out.get(), kLinePatience);
    if (line.empty()) break;
    if (std::string r = After(line, "demo: fake root "); !r.empty()) root_ = r;
    lines.push_back(std::move(line));
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the demo runs on";
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  auto ended = demo->Wait(ctx);
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  ASSERT_TRUE(ended.ok()) << all;
  if (all.find("demo: cannot mount a small volume for the state") != std::string::npos) {
    GTEST_SKIP() << "mounting a tmpfs was refused here:\n" << all;
  }
  // The daemon never ended on its own: it ran through the full volume.
  EXPECT_TRUE(ended->status.Success()) << all;
  ASSERT_FALSE(root_.empty()) << all;
  EXPECT_NE(all.find("demo: state volume full (No space left on device)"), std::string::npos) << all;
  EXPECT_NE(all.find("demo: state volume has room again"), std::string::npos) << all;
  EXPECT_EQ(all.find("the daemon exited on its own"), std::string::npos) << all;

  // No engine step failed: a commit that found no room landed through the state folder's reserve
  // or stayed in memory until it could.
  const std::string log = testing::ReadFileOrDie(root_ + "/private/var/db/sim/log/unified.jsonl");
  EXPECT_EQ(log.find("engine.step_failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("service.failed"), std::string::npos) << log;

  // The countdown went on every second to zero, the reminder came once, and the sign-out came on
  // time: two minutes of allowance from the start, with room for start-up and pairing's first sync.
  const std::string agent = testing::ReadFileOrDie(root_ + "/private/var/db/tavmin-demo/agent.log");
  std::vector<int> remaining;
  size_t reminders = 0;
  {
    std::istringstream in(agent);
    for (std::string l; std::getline(in, l);) {
      if (l == "kid: 1 minute left (warning shown)") ++reminders;
      if (int r = Remaining(l); r >= 0 && (r <= 60 || !remaining.empty())) remaining.push_back(r);
    }
  }
  EXPECT_EQ(reminders, 1u) << agent;
  ASSERT_GE(remaining.size(), 2u) << agent;
  for (size_t i = 1; i < remaining.size(); ++i) ASSERT_LE(remaining[i], remaining[i - 1]) << agent;
  EXPECT_EQ(remaining.back(), 0) << agent;
  const size_t counting = std::count_if(remaining.begin(), remaining.end(), [](int r) { return r > 0; });
  EXPECT_GE(counting * 2 + 2, static_cast<size_t>(remaining.front())) << "a status every second:\n" << agent;
  std::string locked_after;
  for (const std::string& l : lines) {
    if (std::string r = After(l, "demo: screen locked "); !r.empty()) locked_after = r;
  }
  ASSERT_FALSE(locked_after.empty()) << all;
  EXPECT_LE(std::atoll(locked_after.c_str()), 150000) << all;

  // What was used while the volume was full reached the controller once it had room: its reports
  // reach past the first minute, which the 40 s without room fell into.
  const std::string controller = testing::ReadFileOrDie(root_ + "/private/var/db/tavmin-demo/controller.log");
  long long reported = 0;
  {
    std::istringstream in(controller);
    for (std::string l; std::getline(in, l);) {
      const std::string rest = After(l, "usage ");
      if (rest.empty()) continue;
      reported = std::max(reported, std::atoll(rest.substr(rest.find(' ') + 1).c_str()));
    }
  }
  EXPECT_GE(reported, 60000) << controller;
}


TEST_F(DemoEndToEnd, TheApplicationAsSessionAgentWarnsLocksAndRefusesTheNetworkRemoval) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon's sockets, gates and helper roles are root's";
  // The signed application runs as kid's session agent ("Tavmin session-agent") in place of the
  // text agent; once enforcement is verified the demo runs its "network-deactivate" role as root.
  // With Chromium, the demo takes a screenshot of each new state of kid's desktop, and once the
  // first status is shown the test clicks the menu-bar item as kid would.
  const bool pages = ChromiumInstalled();
  if (!pages) std::cout << "[  NOTICE  ] Chromium is not installed: the page steps are left out\n";
  testing::TempDir shots;
  sim::Command c;
  c.path = TAVMIN_DEMO;
  c.args = {"--budget", "2m", "--until-locked", "--keep"};
  if (pages) c.args.insert(c.args.end(), {"--screenshots", shots.path()});
  c.fds[2] = sim::Descriptor::Parent(STDERR_FILENO);
  c.on_deadline = sim::DeadlineAction::kTerminate;
  auto demo = sim::Subprocess::Start(c);
  ASSERT_TRUE(demo.ok()) << demo.error().Message();
  base::UniqueFd out = demo->TakePipe(1);
  testing::LineReader reader;
  std::vector<std::string> lines;
  std::string view;
  bool clicked = false;
  std::pair<int, std::string> click{-1, "no click"};
  const auto until = std::chrono::steady_clock::now() + kRunPatience;
  for (;;) {
    std::string line = reader.Next(out.get(), kLinePatience);
    if (line.empty()) break;
    if (std::string r = After(line, "demo: fake root "); !r.empty()) root_ = r;
    if (std::string r = After(line, "demo: kid's desktop at "); !r.empty()) view = r.substr(0, r.find(' '));
    if (pages && !view.empty() && !clicked && line.rfind("demo: first status at the agent ", 0) == 0) {
      clicked = true;
      click = Look(view, {"click"});
    }
    lines.push_back(std::move(line));
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the demo runs on";
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  auto ended = demo->Wait(ctx);
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  ASSERT_TRUE(ended.ok()) << all;
  EXPECT_TRUE(ended->status.Success()) << all;
  ASSERT_FALSE(root_.empty()) << all;

  // The demo showed where kid's desktop is served, and followed the menu-bar item from the first
  // status to the sign-out.
  EXPECT_EQ(view.rfind("http://127.0.0.1:", 0), 0u) << all;
  EXPECT_NE(all.find("\ndemo: first status at the agent "), std::string::npos) << all;
  EXPECT_NE(all.find("\nkid: sign-out at "), std::string::npos) << all;

  if (pages) {
    // The flyout page, opened by the click, showed the remaining time in minutes; the banners and
    // the flyout were saved as they came.
    EXPECT_EQ(click.first, 0) << click.second;
    std::string flyout, grace;
    size_t saved = 0;
    for (const auto& e : fs::directory_iterator(shots.path())) {
      if (e.path().extension() == ".png") {
        ++saved;
        EXPECT_EQ(testing::ReadFileOrDie(e.path().string()).substr(0, 8), "\x89PNG\r\n\x1a\n") << e.path();
      }
      if (e.path().extension() != ".txt") continue;
      std::istringstream in(testing::ReadFileOrDie(e.path().string()));
      for (std::string l; std::getline(in, l);) {
        if (l.rfind("/session?surface=flyout: ", 0) == 0) flyout = l;
        if (l.rfind("/session?surface=grace: ", 0) == 0) grace = l;
      }
    }
    EXPECT_EQ(Count(all, "\ndemo: screenshot "), saved) << all;
    bool minutes = false;  // "N min"
    for (size_t at = flyout.find(" min"); at != std::string::npos && !minutes; at = flyout.find(" min", at + 1)) {
      minutes = at > 0 && std::isdigit(static_cast<unsigned char>(flyout[at - 1]));
    }
    EXPECT_TRUE(minutes) << "flyout: " << flyout;
    EXPECT_NE(grace.find("Your screen will lock"), std::string::npos) << "grace banner: " << grace;
  }

  // The removal was put to the daemon, which refused it outside an uninstallation: the role failed
  // with 1 and asked nothing of the system.
  const std::string removal = After(
      [&] {
        for (const std::string& l : lines) {
          if (l.rfind("demo: network-deactivate ", 0) == 0) return l;
        }
        return std::string();
      }(),
      "demo: network-deactivate exited 1 (tavmin helper network-deactivate: native_access_unavailable); "
      "system extensions untouched; the daemon answers ");
  EXPECT_FALSE(removal.empty()) << all;
  EXPECT_EQ(removal.rfind("completed", 0), std::string::npos) << all;

  // The application connected: it wrote its start to its session log in kid's home, showed the
  // grace banner once, and the daemon locked the screen.
  const std::string log = testing::ReadFileOrDie(root_ + "/Users/kid/Library/Logs/Tavmin/tavmin-session.log");
  EXPECT_EQ(Count(log, "desktop.app.started"), 1u) << log;
  size_t grace_banners = 0;
  {
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
      if (l.find("desktop.notice_shown") != std::string::npos && l.find("\"surface\":\"grace\"") != std::string::npos) {
        ++grace_banners;
      }
    }
  }
  EXPECT_EQ(grace_banners, 1u) << log;
  // The demo told the banner from that log, once, as the text agent tells it.
  EXPECT_EQ(Count(all, "\nkid: lock warning shown\n"), 1u) << all;
  EXPECT_NE(all.find("; screen locked\n"), std::string::npos) << all;
  EXPECT_NE(all.find("demo: sign-in of kid denied until "), std::string::npos) << all;

  // The daemon had the grace warning confirmed: a warning left unconfirmed would have reached the
  // controller as a condition before the operator stop.
  const std::string controller = testing::ReadFileOrDie(root_ + "/private/var/db/tavmin-demo/controller.log");
  ExpectHealthyUntilTheStop(controller);
}

TEST_F(DemoEndToEnd, TheApplicationOpenedOnAComputerNeverSetUpShowsTheFirstRunPage) {
  if (::geteuid() != 0) GTEST_SKIP() << "the application runs as kid, which root starts it as";
  if (!ChromiumInstalled()) GTEST_SKIP() << "Chromium is not installed: the first-run page cannot be looked at";
  // The product installed and never set up: no daemon runs, so nobody answers the pairing question.
  testing::FakeRoot root;
  testing::Signer signer;
  signer.InstallAnchor(root);
  testing::InstallProduct(root, signer, TAVMIND, TAVMIN_APP);
  testing::InstallApplicationsCopy(root, signer, TAVMIN_APP);
  const std::string home = root.Path("/Users/kid");
  const std::string tmp = root.Path("/private/var/folders/kid/T");
  fs::create_directories(tmp);
  fs::create_directories(home);
  for (const std::string& dir : {home, tmp}) {
    ASSERT_EQ(::chown(dir.c_str(), 4501, 4501), 0) << dir;
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0) << dir;
  }

  // kid opens the application from the Applications folder.
  sim::Command c;
  c.path = root.Path(sim::kApplicationsExecutable);
  c.args = {"open"};
  c.env.push_back("HOME=" + home);
  c.env.push_back("TMPDIR=" + tmp);
  c.uid = 4501;
  c.gid = 4501;
  c.fds[2] = sim::Descriptor::Pipe();
  c.on_deadline = sim::DeadlineAction::kKillGroup;
  auto app = sim::Subprocess::Start(c);
  ASSERT_TRUE(app.ok()) << app.error().Message();
  const std::string view = ViewOf(tmp + "/tavmin-4501/tavmin-shell/setup.json", 60s);
  std::pair<int, std::string> page{-1, "no page server"};
  if (!view.empty()) page = Look(view, {"text", "Set up this computer"});
  static_cast<void>(app->Signal(SIGTERM));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto ended = app->Wait(ctx);
  ASSERT_TRUE(ended.ok()) << ended.error().Message();
  ASSERT_FALSE(view.empty()) << "the application served no pages:\n" << ended->err;
  EXPECT_EQ(page.first, 0) << page.second << "\n" << ended->err;
  EXPECT_EQ(page.second.rfind("/first-run: ", 0), 0u) << page.second;
}

}  // namespace
}  // namespace tavmin
