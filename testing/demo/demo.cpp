// tavmin-demo: the whole system run for real on this machine, under a fake platform root. It
// installs the built daemon and application into the root as the product is installed, writes a
// simulated machine with a managed login at the console, starts the loopback test controller with
// a daily allowance, pairs with the installed program's terminal setup ("tavmin setup --yes"),
// starts the installed daemon as launchd starts it and runs the application as the managed
// login's session agent, then follows the session until Ctrl-C.
//
//   tavmin-demo [--budget DURATION] [--until-locked] [--quiet] [--keep] [--fill-state-volume DURATION]
//               [--screenshots DIR] [--text-agent]
//
// The application ("Tavmin session-agent", with "/Users/kid" as its home, where its desktop log
// goes) shows its menu-bar item, flyout and banners through its page server; the demo prints the
// address, with its token, where a browser on this machine sees them. Its text lines come from
// what the application shows: the remaining time as the menu-bar item's tooltip says it, read
// through that server as any viewer reads it, and its reminders and lock banners from its session
// log's records. Once enforcement is verified the demo also runs the application's
// "network-deactivate" role as root, which the daemon refuses outside an uninstallation, and
// prints how it ended.
//
// --budget: the daily allowance in whole minutes ("3m" by default; "60s", "120", "2m" ...), of
// which the last minute is the grace period before the sign-out. --until-locked: once the screen
// is locked, the operator stop is sent and the demo stops on its own. --quiet: the remaining-time
// lines are left out, and with the application the menu-bar item is no longer read once it shows
// the first status (the text agent's lines are always in "private/var/db/tavmin-demo/agent.log"
// under the root, with the controller's lines in "controller.log" and setup's in "setup.log").
// --keep: the root stays for inspection. --fill-state-volume: the state folder's parent is a
// tmpfs of 8 MiB of its own, filled to the last byte 5 s after enforcement is verified and given
// its room back after DURATION, as a managed user filling a shared volume would.
// --screenshots: a PNG of each new state of the desktop goes to DIR, with the text of its windows
// beside it, taken through the viewer in headless Chromium (testing/demo/look.mjs; needs node and
// the web interface's packages). --text-agent: a text session agent stands in for the application
// (tavmin-demo-agent, which prints the remaining time every second and confirms each warning).
// Needs root. Nothing is written outside the root but the screenshots.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "localcontrol/client.h"
#include "localcontrol/endpoint.h"
#include "macos/session_channel.h"
#include "macos/trust.h"
#include "sim/console.h"
#include "sim/dirsvc.h"
#include "sim/netext.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "sim/ulog.h"
#include "strictjson/reader.h"
#include "testing/fake_root.h"
#include "testing/line_reader.h"
#include "testing/local_directory.h"
#include "testing/signer.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmin;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kLogin[] = "kid";
constexpr uid_t kKidUID = 4501;
constexpr char kKidGUID[] = "6F1D2C3B-4A59-4E6F-8A7B-9C0D1E2F4501";
constexpr char kParentGUID[] = "6F1D2C3B-4A59-4E6F-8A7B-9C0D1E2F4503";


struct Options {
  seconds budget{180};
  bool until_locked = false;
  bool quiet = false;
  bool keep = false;
  std::optional<seconds> fill;
  bool text_agent = false;
  std::string screenshots;  // empty: none
};

std::optional<seconds> ParseDuration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t used = 0;
  long long n = 0;
  try {
    n = std::stoll(text, &used);
  } catch (...) {
    return std::nullopt;
  }
  const std::string unit = text.substr(used);
  seconds budget{0};
  if (unit.empty() || unit == "s") {
    budget = seconds(n);
  } else if (unit == "m" && n <= 24 * 60) {
    budget = seconds(n * 60);
  } else {
    return std::nullopt;
  }
  // Allowances are whole minutes, up to a day.
  if (budget <= seconds(0) || budget > std::chrono::hours(24) || budget.count() % 60 != 0) return std::nullopt;
  return budget;
}

std::string BudgetText(seconds budget) { return std::to_string(budget.count() / 60) + " min a day"; }

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The zone this machine keeps its clock in ("UTC" when its link cannot be read).
std::string MachineZone() {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/etc/localtime", ec);
  const std::string text = target.string();
  const size_t at = text.find("zoneinfo/");
  if (ec || at == std::string::npos) return "UTC";
  return text.substr(at + 9);
}

// The body of a 200 answer of the application's page server on loopback to one GET with the
// driver token; nothing on any other answer. Two seconds at most and 64 KiB at most.
std::optional<std::string> DriverGet(uint16_t port, const std::string& token, const std::string& what) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  const timeval patience{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  const std::string request = "GET /__shell/driver/" + what + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-Tavmin-Driver: " + token + "\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  std::string answer;
  char buf[4096];
  while (answer.size() < 65536) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  const size_t body = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) return std::nullopt;
  return answer.substr(body + 4);
}

// A string member of a JSON object, or empty text.
std::string TextOf(const strictjson::Value& object, std::string_view key) {
  const strictjson::Value* v = object.is_object() ? object.Find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

// Lines of a child's standard output, kept in a log file and handed to a callback as they come,
// until the child closes it.
class Follower {
 public:
  Follower(base::UniqueFd fd, std::string log, std::function<void(const std::string&)> each)
      : fd_(std::move(fd)), log_(std::move(log)), each_(std::move(each)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Follower() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::ofstream log(log_, std::ios::app);
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        log << line << "\n" << std::flush;
        each_(line);
      }
    }
  }

  base::UniqueFd fd_;
  std::string log_;
  std::function<void(const std::string&)> each_;
  std::thread thread_;
};

// Something a follower saw, awaited by the main thread.
class Latch {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    at_ = Clock::now();
    cv_.notify_all();
  }
  // Whether it was set within timeout.
  bool Wait(milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }
  Clock::time_point At() {
    std::lock_guard lock(mu_);
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  Clock::time_point at_;
};

class Demo {
 public:
  explicit Demo(Options options) : options_(options) {}

  int Run();

 private:
  void Prepare();
  bool StartController();
  bool Pair();
  bool StartDaemon();
  bool StartAgent();
  // The monitor loop: false when the daemon ended on its own.
  bool Follow();
  int Stop(bool daemon_ended);

  std::string Ask(std::string_view operation);
  bool DaemonEnded();
  bool Verified();
  bool Locked();
  std::string DeniedUntil();
  void DaemonLog(size_t lines);
  // The application's "network-deactivate" run as root while the daemon runs.
  void NetworkDeactivate();
  void AppLog();
  // The application's desktop: its viewer's address once its page server is up, then what its
  // menu-bar item says.
  void Desktop();
  void MenuBar();
  void StartScreenshots();
  // The state volume: filled, then given its room back.
  void FillStateVolume();
  void FreeStateVolume();

  std::string Demo_(std::string_view name) const { return demo_ + "/" + std::string(name); }

  Options options_;
  std::unique_ptr<tavmin::testing::FakeRoot> root_;
  std::string demo_;  // our own folder in the root
  std::string state_;
  std::string origin_;
  std::optional<sim::Subprocess> controller_, daemon_, agent_;
  std::unique_ptr<Follower> controller_lines_, agent_lines_;
  Latch agent_stopped_;
  Clock::time_point daemon_started_;
  std::atomic<bool> first_status_{false};
  Clock::time_point last_shown_;  // the agent's follower only
  base::UniqueFd stop_fd_;
  std::string volume_;  // the mounted state volume; empty: none
  // The application's session log as far as it was read, and the part of a line after it.
  std::streamoff app_log_read_ = 0;
  std::string app_log_partial_;
  // The application's per-user temporary folder, where its page server leaves its driver token.
  std::string agent_tmp_;
  uint16_t desktop_port_ = 0;
  std::string desktop_token_;
  bool desktop_missing_ = false;
  Clock::time_point agent_started_, tray_read_;
  std::string tooltip_, sign_out_;
  std::optional<sim::Subprocess> look_;
  std::unique_ptr<Follower> look_lines_;
};

void Demo::Prepare() {
  namespace t = tavmin::testing;
  root_ = std::make_unique<t::FakeRoot>();
  Say("demo: fake root " + root_->path());
  t::Signer signer;
  signer.InstallAnchor(*root_);
  t::InstallProduct(*root_, signer, TAVMIND, TAVMIN_APP);
  // A clean installation: the application is also where the user starts it, and where the
  // daemon's audit looks for it. With --text-agent the text agent stands in for that copy: the
  // session socket admits only the image installed as the application, and the helper roles keep
  // the real one.
  t::InstallApplicationsCopy(*root_, signer, options_.text_agent ? TAVMIN_DEMO_AGENT : TAVMIN_APP);
  root_->InstallTools();  // launchctl, kill, osascript, sudo and the rest

  // The directory: the managed standard login and an administrator.
  t::AddUser(kLogin, std::to_string(kKidUID), kKidGUID);
  t::AddUser("parent", "4503", kParentGUID, true);

  // The console: kid signed in, unlocked, using the machine right now.
  const std::string console = root_->Path(sim::console::kConsoleDir);
  t::WriteFileOrDie(console + "/ConsoleUser.json", R"({"name":"kid","uid":4501})");
  t::WriteFileOrDie(console + "/IOConsoleUsers.json",
                    R"([{"kCGSSessionUserIDKey":4501,"kCGSSessionUserNameKey":"kid","kCGSSessionOnConsoleKey":true,)"
                    R"("CGSSessionScreenIsLocked":false,"CGSSessionUniqueSessionUUID":"D3M0-4501","kCGSSessionAuditIDKey":100001}])");
  t::WriteFileOrDie(console + "/HIDIdleTime", "0");
  root_->SetConsoleOwner(kKidUID);
  // The screen lock runs as the user and marks its session locked, as the window server would; the
  // stand-in records that call in a folder of its own.
  root_->ShareToolTrace("osascript", kKidUID);
  if (::chown(console.c_str(), kKidUID, kKidUID) != 0) Say("demo: cannot give the console's facts to kid");

  // The ssh server reads its drop-ins, where the denial goes.
  fs::create_directories(root_->Path("/private/etc/ssh/sshd_config.d"));
  t::WriteFileOrDie(root_->Path("/private/etc/ssh/sshd_config"), "Include /etc/ssh/sshd_config.d/*\n");

  // The zone link, pointing where the platform keeps its zones.
  fs::create_symlink("/var/db/timezone/zoneinfo/" + MachineZone(), root_->Path("/private/etc/localtime"));

  demo_ = root_->Path("/private/var/db/tavmin-demo");
  fs::create_directories(demo_);
  ::chmod(demo_.c_str(), 0700);
  state_ = root_->Path(macos::kInstalledStateDirectory);
  // The installer leaves the state folder's parent; setup makes the folder itself.
  fs::create_directories(fs::path(state_).parent_path());
  if (options_.fill) {
    const std::string parent = fs::path(state_).parent_path().string();
    if (::mount("tmpfs", parent.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0) {
      Say("demo: cannot mount a small volume for the state: " + std::string(std::strerror(errno)));
    } else {
      volume_ = parent;
      Say("demo: state volume of 8 MiB at " + parent);
    }
  }
}

void Demo::FillStateVolume() {
  const std::string filler = volume_ + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Say("demo: cannot fill the state volume");
    return;
  }
  // Big writes, then small ones for the last pages.
  for (size_t size : {size_t{64 * 1024}, size_t{512}}) {
    const std::string block(size, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
  }
  const int err = errno;
  ::close(fd);
  Say(std::string("demo: state volume full (") + std::strerror(err) + ")");
}

void Demo::FreeStateVolume() {
  ::unlink((volume_ + "/filler").c_str());
  Say("demo: state volume has room again");
}

bool Demo::StartController() {
  // The policy: the allowance on every day, in the machine's zone.
  std::string policy = tavmin::testing::ReadFileOrDie(TAVMIN_DEMO_POLICY);
  const std::string ms = std::to_string(options_.budget.count() * 1000);
  std::string days = "[";
  for (int i = 0; i < 7; ++i) days += (i ? ", " : "") + ms;
  days += "]";
  const std::string from = "[180000, 180000, 180000, 180000, 180000, 180000, 180000]";
  if (size_t at = policy.find(from); at != std::string::npos) policy.replace(at, from.size(), days);
  const std::string zone = "\"timezone\": \"UTC\"";
  if (size_t at = policy.find(zone); at != std::string::npos) {
    policy.replace(at, zone.size(), "\"timezone\": \"" + MachineZone() + "\"");
  }
  tavmin::testing::WriteFileOrDie(Demo_("policy.json"), policy);

  sim::Command c;
  c.path = TAVMIN_TEST_CONTROLLER;
  c.args = {demo_, "--auto-approve", "--desired", Demo_("policy.json")};
  c.fds[2] = sim::Descriptor::Parent(STDERR_FILENO);
  c.on_deadline = sim::DeadlineAction::kTerminate;
  auto started = sim::Subprocess::Start(c);
  if (!started.ok()) {
    Say("demo: cannot start the controller: " + started.error().Message());
    return false;
  }
  controller_.emplace(std::move(*started));
  base::UniqueFd out = controller_->TakePipe(1);
  tavmin::testing::LineReader reader;
  const std::string origin = reader.Next(out.get(), milliseconds(30000));
  if (origin.rfind("https://", 0) != 0) {
    Say("demo: the controller did not start");
    return false;
  }
  controller_lines_ = std::make_unique<Follower>(std::move(out), Demo_("controller.log"), [this](const std::string& line) {
    if (line == "detection tamper_detected agent_stopped") agent_stopped_.Set();
  });
  origin_ = origin;
  Say("demo: controller " + origin + " (policy: " + BudgetText(options_.budget) + ")");
  return true;
}

bool Demo::Pair() {
  // As an administrator pairs from a terminal: the installed program reached as "tavmin", run by
  // root, accepting the join once the controller approved it. The demo starts the daemon itself,
  // as launchd would, so setup leaves the service alone.
  sim::Command c;
  c.path = root_->Path(sim::kInstalledDaemon);
  c.argv0 = "tavmin";
  c.args = {"setup", "--user", kLogin, "--yes", "--no-start"};
  c.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "TAVMIN_CONTROLLER_URL=" + origin_,
           "TAVMIN_SERVER_CA_FILE=" + Demo_("server_ca.pem"), "TAVMIN_CLIENT_CA_FILE=" + Demo_("client_ca.pem")};
  c.fds[2] = sim::Descriptor::Pipe();
  // A pairing cut short is cancelled as Ctrl-C cancels it, at the controller too.
  c.on_deadline = sim::DeadlineAction::kTerminate;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::minutes(3));
  auto paired = sim::Run(ctx, c);
  if (paired.ok()) tavmin::testing::WriteFileOrDie(Demo_("setup.log"), paired->err + paired->out);
  if (!paired.ok() || !paired->status.Success()) {
    std::string why = paired.ok() ? paired->err : paired.error().Message();
    while (!why.empty() && why.back() == '\n') why.pop_back();
    Say("demo: pairing failed" + (why.empty() ? std::string() : ": " + why));
    return false;
  }
  Say(std::string("demo: paired, managed login ") + kLogin + " (uid " + std::to_string(kKidUID) + ")");
  return true;
}

bool Demo::StartDaemon() {
  // As launchd starts the job: one argument, launchd's environment, umask 077.
  sim::Command c;
  c.path = root_->Path(sim::kInstalledDaemon);
  c.argv0 = "tavmind";
  c.fds[1] = sim::Descriptor::Null();
  c.on_deadline = sim::DeadlineAction::kKill;
  const mode_t previous = ::umask(077);
  auto started = sim::Subprocess::Start(c);
  ::umask(previous);
  if (!started.ok()) {
    Say("demo: cannot start the daemon: " + started.error().Message());
    return false;
  }
  daemon_started_ = Clock::now();
  daemon_.emplace(std::move(*started));
  // Running: its control socket answers.
  const auto until = Clock::now() + seconds(60);
  while (Ask("status").rfind("completed", 0) != 0) {
    if (Clock::now() > until || DaemonEnded()) {
      Say("demo: the daemon does not answer");
      return false;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  Say("demo: daemon running (pid " + std::to_string(daemon_->pid()) + ")");
  return true;
}

bool Demo::StartAgent() {
  sim::Command c;
  c.path = root_->Path(sim::kApplicationsExecutable);
  c.args = {root_->Path(macos::kSessionDirectory) + "/" + std::string(macos::kSessionSocketName), kLogin};
  if (!options_.text_agent) {
    // The application as launchd starts it in the login: its own root, its socket, its home and a
    // temporary folder of kid's own.
    const std::string home = root_->Path("/Users/kid");
    agent_tmp_ = root_->Path("/private/var/folders/kid/T");
    fs::create_directories(agent_tmp_);
    for (const std::string& dir : {home, agent_tmp_}) {
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) Say("demo: cannot make " + dir);
      if (::chown(dir.c_str(), kKidUID, kKidUID) != 0 || ::chmod(dir.c_str(), 0700) != 0) {
        Say("demo: cannot give kid " + dir);
      }
    }
    c.args = {"session-agent"};
    c.env.push_back("HOME=" + home);
    c.env.push_back("TMPDIR=" + agent_tmp_);
  }
  c.uid = kKidUID;
  c.gid = kKidUID;
  c.on_deadline = sim::DeadlineAction::kKillGroup;
  auto started = sim::Subprocess::Start(c);
  if (!started.ok()) {
    Say("demo: cannot start the session agent: " + started.error().Message());
    return false;
  }
  agent_.emplace(std::move(*started));
  agent_started_ = Clock::now();
  agent_lines_ = std::make_unique<Follower>(agent_->TakePipe(1), Demo_("agent.log"), [this](const std::string& line) {
    // The application writes its records to standard error and its log; what it prints here is
    // only kept.
    if (!options_.text_agent) return;
    const bool periodic = line.ends_with(" left") && line.find("(warning shown)") == std::string::npos;
    if (!first_status_) {
      first_status_ = true;
      const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - daemon_started_).count();
      Say("demo: first status at the agent " + std::to_string(ms) + " ms after the daemon's start");
    }
    if (!periodic) {
      Say(line);
      return;
    }
    // One remaining-time line every 10 s.
    if (options_.quiet) return;
    const auto now = Clock::now();
    if (now - last_shown_ >= seconds(10)) {
      last_shown_ = now;
      Say(line);
    }
  });
  return true;
}

bool Demo::DaemonEnded() {
  pollfd p{daemon_->pidfd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::string Demo::Ask(std::string_view operation) {
  auto request = localcontrol::newRequest(operation);
  if (!request.ok()) return "bad request";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(10));
  auto response = localcontrol::exchange(ctx, *request, [&](const base::Context& c) {
    return localcontrol::dial(c, state_);
  });
  if (!response.ok()) return "error " + response.error().Message();
  return response->status + "|" + response->code + "|" + response->data.text;
}

bool Demo::Verified() {
  const std::string answer = Ask("status");
  const size_t bar = answer.find('|', answer.find('|') + 1);
  if (answer.rfind("completed|", 0) != 0 || bar == std::string::npos) return false;
  auto summary = strictjson::Decode(answer.substr(bar + 1));
  if (!summary.ok() || !summary->is_object()) return false;
  const strictjson::Value* enrolled = summary->Find("enrolled");
  const strictjson::Value* native = summary->Find("native_enforcement");
  return enrolled != nullptr && enrolled->is_bool() && enrolled->as_bool() && native != nullptr &&
         native->is_string() && native->text() == "verified";
}

bool Demo::Locked() {
  std::ifstream in(root_->Path(sim::console::kConsoleDir) + "/IOConsoleUsers.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find("\"CGSSessionScreenIsLocked\":true") != std::string::npos;
}

// The end of the owned denial on kid's record, or empty text when there is none.
std::string Demo::DeniedUntil() {
  std::ifstream in(root_->Path(sim::dirsvc::kStoreDir) + "/Local/Default/users/" + kLogin + ".json");
  std::stringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  if (text.find("com.quorvane.tavmin.access.") == std::string::npos) return {};
  size_t at = text.find("policyAttributeCurrentTime");
  if (at == std::string::npos) return {};
  // The condition reads "policyAttributeCurrentTime >= N" (its ">" escaped in the file).
  at = text.find("= ", at);
  if (at == std::string::npos) return {};
  at += 2;
  const int64_t seconds_at = std::strtoll(text.c_str() + at, nullptr, 10);
  return base::Time::Unix(seconds_at).UTC().Format();
}

// The simulated system's extension records, as one text.
std::string ExtensionRecords(const std::string& dir) {
  std::string all;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    std::stringstream text;
    text << in.rdbuf();
    all += f.filename().string() + "\n" + text.str() + "\n";
  }
  return all;
}

// An answer's status and code, as "failed uninstall_not_pending".
std::string Answered(const std::string& answer) {
  const size_t bar = answer.find('|');
  if (bar == std::string::npos) return answer;
  const size_t end = answer.find('|', bar + 1);
  std::string code = answer.substr(bar + 1, end == std::string::npos ? std::string::npos : end - bar - 1);
  return answer.substr(0, bar) + (code.empty() ? "" : " " + code);
}

void Demo::NetworkDeactivate() {
  // As the system runs the helper role: root, the installed application's executable. The daemon
  // is asked to confirm; outside an uninstallation it refuses, and nothing is asked of the system.
  const std::string records = root_->Path(sim::netext::kDirectory);
  const std::string before = ExtensionRecords(records);
  sim::Command c;
  c.path = root_->Path(sim::kApplicationsExecutable);
  c.args = {"network-deactivate"};
  c.fds[1] = sim::Descriptor::Pipe();
  c.fds[2] = sim::Descriptor::Pipe();
  c.on_deadline = sim::DeadlineAction::kKill;
  auto started = sim::Subprocess::Start(c);
  if (!started.ok()) {
    Say("demo: cannot run network-deactivate: " + started.error().Message());
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(60));
  auto outcome = started->Wait(ctx);
  if (!outcome.ok()) {
    Say("demo: network-deactivate did not end: " + outcome.error().Message());
    return;
  }
  std::string said = outcome->err + outcome->out;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  for (char& ch : said) {
    if (ch == '\n') ch = ' ';
  }
  Say("demo: network-deactivate exited " + std::to_string(outcome->status.value) + " (" + said + "); " +
      (ExtensionRecords(records) == before ? "system extensions untouched" : "system extensions changed") +
      "; the daemon answers " + Answered(Ask("network_deactivation_status")));
}

// The application as session agent prints nothing: its reminders and banners are told from the
// records of its session log in kid's home, as the text agent tells them.
void Demo::AppLog() {
  std::ifstream in(root_->Path("/Users/kid/Library/Logs/Tavmin/tavmin-session.log"), std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A log that was rotated or cut starts over.
  if (size < app_log_read_) {
    app_log_read_ = 0;
    app_log_partial_.clear();
  }
  if (size <= app_log_read_) return;
  // Bounded: a second's records are a few lines.
  const std::streamoff take = std::min<std::streamoff>(size - app_log_read_, 1 << 20);
  std::string chunk(static_cast<size_t>(take), '\0');
  in.seekg(app_log_read_);
  in.read(chunk.data(), take);
  chunk.resize(static_cast<size_t>(in.gcount()));
  app_log_read_ += static_cast<std::streamoff>(chunk.size());
  app_log_partial_ += chunk;
  for (size_t nl; (nl = app_log_partial_.find('\n')) != std::string::npos;) {
    const std::string line = app_log_partial_.substr(0, nl);
    app_log_partial_.erase(0, nl + 1);
    if (line.find(R"("event":"desktop.notice_shown")") == std::string::npos) continue;
    if (line.find(R"("surface":"grace")") != std::string::npos) {
      Say(std::string(kLogin) + ": lock warning shown");
    } else if (line.find(R"("surface":"reminder")") != std::string::npos) {
      Say(std::string(kLogin) + ": reminder shown");
    } else if (line.find(R"("surface":"notice")") != std::string::npos) {
      Say(std::string(kLogin) + ": notice shown");
    }
  }
  if (app_log_partial_.size() > (1 << 20)) app_log_partial_.clear();
}

void Demo::Desktop() {
  if (desktop_port_ != 0) {
    MenuBar();
    return;
  }
  // The page server's driver-token file, which only kid and root can read.
  const std::string file = agent_tmp_ + "/tavmin-" + std::to_string(kKidUID) + "/tavmin-shell/session.json";
  std::ifstream in(file, std::ios::binary);
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto endpoint = strictjson::Decode(text);
  const std::string origin = endpoint.ok() ? TextOf(*endpoint, "origin") : "";
  const std::string token = endpoint.ok() ? TextOf(*endpoint, "token") : "";
  const std::string prefix = "http://127.0.0.1:";
  const int port = origin.rfind(prefix, 0) == 0 ? std::atoi(origin.c_str() + prefix.size()) : 0;
  if (port <= 0 || port > 65535 || token.empty()) {
    if (!desktop_missing_ && Clock::now() - agent_started_ > seconds(60)) {
      desktop_missing_ = true;
      Say("demo: the application shows no desktop (no page server at " + file + ")");
    }
    return;
  }
  desktop_port_ = static_cast<uint16_t>(port);
  desktop_token_ = token;
  // The token lets whoever has it act as kid's desktop: it is shown here, to the demo's own user,
  // and never put on a command line.
  Say("demo: kid's desktop at " + origin + "/__shell/view#" + token + " (a browser on this machine shows it)");
  if (!options_.screenshots.empty()) StartScreenshots();
  MenuBar();
}

void Demo::MenuBar() {
  // A look four times a second until the first status is shown, then once a second; with --quiet
  // none after that, so that the page server stays idle.
  if (first_status_ && options_.quiet) return;
  const auto now = Clock::now();
  if (now - tray_read_ < (first_status_ ? seconds(1) : milliseconds(250))) return;
  tray_read_ = now;
  auto answer = DriverGet(desktop_port_, desktop_token_, "tray");
  if (!answer) return;
  auto tray = strictjson::Decode(*answer);
  if (!tray.ok() || !tray->is_object()) return;
  // The title is a dash until the daemon's first status.
  const std::string title = TextOf(*tray, "title");
  if (!first_status_ && !title.empty() && title != "\u2014") {
    first_status_ = true;
    const auto ms = std::chrono::duration_cast<milliseconds>(now - daemon_started_).count();
    Say("demo: first status at the agent " + std::to_string(ms) + " ms after the daemon's start");
  }
  if (!first_status_) return;
  std::string tooltip = TextOf(*tray, "tooltip");
  const std::string prefix = "Tavmin \u00b7 ";
  if (tooltip.rfind(prefix, 0) == 0) tooltip.erase(0, prefix.size());
  if (tooltip == tooltip_) return;
  tooltip_ = tooltip;
  if (!options_.quiet) Say(std::string(kLogin) + ": " + tooltip);
  // "1 min left · until 14:03" while the allowance ends in a sign-out.
  const std::string until = " \u00b7 until ";
  if (const size_t at = tooltip.find(until); at != std::string::npos && tooltip.substr(at + until.size()) != sign_out_) {
    sign_out_ = tooltip.substr(at + until.size());
    Say(std::string(kLogin) + ": sign-out at " + sign_out_);
  }
}

void Demo::StartScreenshots() {
  sim::Command c;
  c.path = TAVMIN_NODE;
  c.args = {TAVMIN_DEMO_LOOK, "watch", options_.screenshots};
  c.env.push_back("TAVMIN_VIEW=http://127.0.0.1:" + std::to_string(desktop_port_) + "/__shell/view#" + desktop_token_);
  c.fds[0] = sim::Descriptor::Pipe();
  c.fds[2] = sim::Descriptor::Parent(STDERR_FILENO);
  c.on_deadline = sim::DeadlineAction::kKillGroup;
  auto started = sim::Subprocess::Start(c);
  if (!started.ok()) {
    Say("demo: cannot take screenshots: " + started.error().Message());
    return;
  }
  look_.emplace(std::move(*started));
  look_lines_ = std::make_unique<Follower>(look_->TakePipe(1), Demo_("screenshots.log"), [](const std::string& line) {
    if (line.rfind("saved ", 0) == 0) {
      Say("demo: screenshot " + line.substr(6));
    } else if (line.rfind("SKIPPED", 0) == 0) {
      Say("demo: no screenshots: Chromium is not installed");
    }
  });
}

void Demo::DaemonLog(size_t lines) {
  std::ifstream in(root_->Path(sim::kUnifiedLog));
  std::deque<std::string> last;
  for (std::string line; std::getline(in, line);) {
    auto record = sim::ReadLogRecord(line);
    if (!record.ok() || record->process != "tavmind") continue;
    last.push_back(record->line);
    if (last.size() > lines) last.pop_front();
  }
  for (const std::string& line : last) Say("  " + line);
}

bool Demo::Follow() {
  bool verified = false, locked = false;
  Clock::time_point verified_at, filled_at;
  bool filled = false, freed = false;
  for (;;) {
    pollfd p[2] = {{stop_fd_.get(), POLLIN, 0}, {daemon_->pidfd(), POLLIN, 0}};
    if (::poll(p, 2, 250) > 0) {
      if (p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
    if (!options_.text_agent) {
      AppLog();
      Desktop();
    }
    if (!verified && Verified()) {
      verified = true;
      const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - daemon_started_).count();
      Say("demo: enrolled, native enforcement verified " + std::to_string(ms) + " ms after the daemon's start");
      verified_at = Clock::now();
      if (!options_.text_agent) NetworkDeactivate();
    }
    if (verified && !volume_.empty() && !filled && Clock::now() - verified_at >= seconds(5)) {
      FillStateVolume();
      filled = true;
      filled_at = Clock::now();
    }
    if (filled && !freed && options_.fill && Clock::now() - filled_at >= *options_.fill) {
      FreeStateVolume();
      freed = true;
    }
    if (!locked && Locked()) {
      locked = true;
      // The denial is written before the lock in the same step; a moment's grace covers a reader
      // that looked in between.
      std::string until = DeniedUntil();
      for (int i = 0; until.empty() && i < 40; ++i) {
        std::this_thread::sleep_for(milliseconds(250));
        until = DeniedUntil();
      }
      Say(std::string("demo: sign-in of ") + kLogin + (until.empty() ? " not denied" : " denied until " + until) +
          "; screen locked");
      const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - daemon_started_).count();
      Say("demo: screen locked " + std::to_string(ms) + " ms after the daemon's start");
      if (filled && !freed) {
        FreeStateVolume();
        freed = true;
      }
      if (options_.until_locked) {
        // What "tavmin service stop" does before it stops the job.
        const auto asked = Clock::now();
        const std::string answer = Ask("operator_stop");
        const bool received = agent_stopped_.Wait(milliseconds(30000));
        const auto stop_ms = std::chrono::duration_cast<milliseconds>(agent_stopped_.At() - asked).count();
        Say("demo: operator stop answered " + answer.substr(0, answer.find('|')) +
            (received ? "; controller received agent_stopped after " + std::to_string(stop_ms) + " ms"
                      : "; controller did not receive agent_stopped"));
        return true;
      }
    }
  }
}

int Demo::Stop(bool daemon_ended) {
  int status = 0;
  std::string daemon_said;
  if (daemon_ended) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(15));
    auto outcome = daemon_->Wait(ctx);
    const int code = outcome.ok() ? outcome->status.value : -1;
    Say("demo: the daemon exited on its own (exit " + std::to_string(code) + "); its last log lines:");
    DaemonLog(20);
    status = 1;
    daemon_said = "daemon exited " + std::to_string(code);
  } else if (daemon_) {
    Say("demo: stopping…");
    static_cast<void>(daemon_->Signal(SIGTERM));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(15));
    auto outcome = daemon_->Wait(ctx);
    if (!outcome.ok()) {
      daemon_said = "daemon did not exit within 15 s (killed)";
      status = 1;
    } else {
      const sim::ExitStatus& e = outcome->status;
      daemon_said = e.signaled ? "daemon ended by signal " + std::to_string(e.value)
                               : "daemon exited " + std::to_string(e.value);
      if (!e.Success()) status = 1;
    }
  }
  for (auto* child : {&look_, &agent_, &controller_}) {
    if (!*child) continue;
    static_cast<void>((*child)->Signal(SIGTERM));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), seconds(15));
    static_cast<void>((*child)->Wait(ctx));
  }
  look_lines_.reset();
  agent_lines_.reset();
  controller_lines_.reset();
  if (!volume_.empty()) {
    // What it held goes with it; the root's own removal must not meet a mount.
    if (::umount2(volume_.c_str(), MNT_DETACH) != 0) Say("demo: cannot unmount the state volume");
  }
  std::string tail = "controller stopped; ";
  if (options_.keep) {
    tail += "fake root kept at " + root_->path();
    root_->Keep();
  } else {
    tail += "fake root removed";
  }
  root_.reset();
  Say("demo: " + (daemon_said.empty() ? std::string() : daemon_said + "; ") + tail);
  return status;
}

int Demo::Run() {
  // Before any thread: only the signal descriptor sees Ctrl-C.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // A reader of our output that went away must not end the demo before it stopped its children.
  ::signal(SIGPIPE, SIG_IGN);
  stop_fd_ = base::UniqueFd(::signalfd(-1, &stops, SFD_CLOEXEC));

  Prepare();
  if (!StartController() || !Pair() || !StartDaemon() || !StartAgent()) {
    Stop(daemon_ && DaemonEnded());
    return 1;
  }
  const bool stopped = Follow();
  return Stop(!stopped);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--budget" && i + 1 < argc) {
      auto budget = ParseDuration(argv[++i]);
      if (!budget) {
        std::fprintf(stderr, "tavmin-demo: --budget wants whole minutes up to a day, such as 60s or 3m\n");
        return 2;
      }
      options.budget = *budget;
    } else if (arg == "--until-locked") {
      options.until_locked = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--fill-state-volume" && i + 1 < argc) {
      const std::string text = argv[++i];
      char* end = nullptr;
      const long long n = std::strtoll(text.c_str(), &end, 10);
      if (n > 0 && n <= 3600 && (std::string_view(end) == "" || std::string_view(end) == "s")) options.fill = seconds(n);
      if (!options.fill) {
        std::fprintf(stderr, "tavmin-demo: --fill-state-volume wants a duration, such as 40s\n");
        return 2;
      }
    } else if (arg == "--text-agent") {
      options.text_agent = true;
    } else if (arg == "--screenshots" && i + 1 < argc) {
      options.screenshots = fs::absolute(argv[++i]).lexically_normal().string();
    } else {
      std::fprintf(stderr,
                   "usage: tavmin-demo [--budget DURATION] [--until-locked] [--quiet] [--keep] "
                   "[--fill-state-volume DURATION] [--screenshots DIR] [--text-agent]\n");
      return 2;
    }
  }
  if (options.text_agent && !options.screenshots.empty()) {
    std::fprintf(stderr, "tavmin-demo: --screenshots shows the application's desktop, which --text-agent leaves out\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "tavmin-demo: root is needed (the daemon's sockets, gates and helper roles are root's)\n");
    return 1;
  }
  return Demo(options).Run();
}
