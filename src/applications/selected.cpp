// The macOS provider: the frontmost application of the managed user's console session and its
// closing by signal, run as the managed user. Every step re-reads the kernel's records; a pid that
// was reused between the check and the signal is narrowed by the fresh token check and the signal
// runs with the user's own rights, so it can never reach another user's process.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "applications/applications.h"
#include "base/clock.h"
#include "base/pass.h"
#include "macos/accounts.h"
#include "sim/applications.h"
#include "sim/process.h"
#include "sim/root.h"

namespace tavmin::applications {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kFirstUserUID = 500;
constexpr size_t kTokenSize = 128;
constexpr size_t kExecutableSize = 4096;

// The path with every link resolved; empty when it cannot be.
std::string resolved(const std::string& path) {
  // realpath needs the whole path to exist, so a removed bundle or executable also comes back
  // empty.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// Strictly inside: a slash must follow the folder, so "/Applications" itself and
// "/ApplicationsOld/X.app" both fail. An empty folder is refused, which turns a folder that could
// not be resolved into a refusal.
bool under(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

bool rootRunning() { return base::EffectiveUid() == 0; }

}  // namespace

// One set for the whole process, returned by reference; a test that replaces a hook changes it for
// later calls until it is put back.
SelectedHooks& selectedHooks() {
  static SelectedHooks hooks{rootRunning, [](const base::Context& ctx, std::string_view name) {
                               return macos::InspectAccountPrivileged(ctx, name);
                             }};
  return hooks;
}

int tavmin_app_copy(const char* text, char* buffer, size_t size) {
  if (text == nullptr || buffer == nullptr) return 0;
  const size_t n = std::strlen(text);
  if (n + 1 > size) return 0;
  std::memcpy(buffer, text, n + 1);
  return 1;
}

int tavmin_selected_token(uint32_t uid, int64_t pid, char* buffer, size_t size) {
  // Process 1 and the daemon itself never get a token, and so never pass as safe.
  if (!selectedHooks().root() || uid < kFirstUserUID || pid <= 1 || pid > INT_MAX || pid == ::getpid()) return 0;
  auto stat = sim::ReadStat(static_cast<pid_t>(pid));
  auto status = sim::ReadStatus(static_cast<pid_t>(pid));
  if (!stat.ok() || !status.ok()) return 0;
  // All three ids have to match, so a program that runs with a changed effective or saved uid is
  // refused.
  if (status->euid != uid || status->ruid != uid || status->suid != uid) return 0;
  // The start time in the kernel's clock ticks after boot, as seconds and microseconds.
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return 0;
  const auto ticks = static_cast<unsigned long long>(stat->starttime);
  const unsigned long long seconds = ticks / static_cast<unsigned long long>(hz);
  // At 100 ticks a second, 12345 ticks give 123 seconds and 45 * 1000000 / 100 = 450000
  // microseconds, written "123:450000". The remainder is taken before multiplying, which keeps the
  // product small.
  const unsigned long long micros = ticks % static_cast<unsigned long long>(hz) * 1000000ULL /
                                    static_cast<unsigned long long>(hz);
  char token[kTokenSize];
  const int n = std::snprintf(token, sizeof token, "%llu:%llu", seconds, micros);
  if (n <= 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) >= sizeof token) return 0;
  std::memcpy(buffer, token, static_cast<size_t>(n) + 1);
  return 1;
}

int tavmin_selected_safe(const sim::RunningApplication* app, uint32_t uid, char* token, size_t size) {
  if (app == nullptr || !app->Regular()) return 0;
  // Signal 0 only probes. Another error, such as a missing permission, does not mean that the
  // process is gone.
  if (::kill(app->pid, 0) != 0 && errno == ESRCH) return 0;  // terminated since it was read
  const std::string& id = app->info.identifier;
  if (id.empty() || id.starts_with(kOwnPrefix)) return 0;
  const std::string bundle = resolved(app->bundle_path);
  // Both sides are resolved, so a link in the folder to a bundle elsewhere does not pass.
  if (!under(bundle, resolved(sim::Path("/Applications")))) return 0;
  char exe[kExecutableSize];
  const std::string link = "/proc/" + std::to_string(app->pid) + "/exe";
  // readlink writes no zero byte, hence the one spare place and the terminator below.
  const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
  if (n <= 0) return 0;
  exe[n] = '\0';
  // The bundle's location is not enough: the executable the process really runs must lie inside
  // that same bundle.
  if (!under(resolved(exe), bundle)) return 0;
  return tavmin_selected_token(uid, app->pid, token, size);
}

int tavmin_selected_matches(uint32_t uid, int64_t pid, const char* bundle_id, const char* token) {
  if (bundle_id == nullptr || token == nullptr || pid <= 0 || pid > INT_MAX) return 0;
  auto app = sim::RunningApplicationOf(static_cast<pid_t>(pid));
  if (!app.ok()) return 0;
  char fresh[kTokenSize];
  if (tavmin_selected_safe(&*app, uid, fresh, sizeof fresh) != 1) return 0;
  // A relaunch on the same pid starts at another time and fails the token comparison, even when
  // the identifier is the same.
  return app->info.identifier == bundle_id && std::strcmp(fresh, token) == 0 ? 1 : 0;
}

int tavmin_selected_foreground(uint32_t uid, tavmin_foreground_record* record) {
  if (record == nullptr || !selectedHooks().root() || uid < kFirstUserUID) return 0;
  auto windows = sim::windows::OnScreen();
  if (!windows.ok()) return 0;
  const sim::windows::Window* front = nullptr;
  // Only the first window at layer 0 counts. If its process is missing or not safe, the call fails
  // instead of trying the next window.
  for (const sim::windows::Window& w : *windows) {
    if (w.layer == 0) {
      front = &w;
      break;
    }
  }
  if (front == nullptr || !front->pid || *front->pid <= 0 || *front->pid > INT32_MAX) return 0;
  auto app = sim::RunningApplicationOf(static_cast<pid_t>(*front->pid));
  if (!app.ok()) return 0;
  if (tavmin_selected_safe(&*app, uid, record->token, sizeof record->token) != 1) return 0;
  const std::string& name = app->LocalizedName().empty() ? app->info.identifier : app->LocalizedName();
  if (tavmin_app_copy(app->info.identifier.c_str(), record->id, sizeof record->id) != 1 ||
      tavmin_app_copy(name.c_str(), record->name, sizeof record->name) != 1) {
    return 0;
  }
  record->pid = static_cast<int32_t>(*front->pid);
  record->safe = 1;
  return 1;
}

base::Result<App> SelectedNative::Foreground(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  if (!selectedHooks().root() || identity_.Validate() || identity_.Protected()) return ErrProtected.error();
  tavmin_foreground_record record{};
  if (tavmin_selected_foreground(identity_.uid, &record) != 1) return ErrUnavailable.error();
  return App{"macos", record.id, record.name, record.pid, record.token, record.safe == 1, false};
}

sim::Command killCommand(uint32_t uid, uint32_t gid, int64_t pid, bool force) {
  sim::Command c;
  c.path = sim::Path("/bin/kill");
  c.args = {force ? "-KILL" : "-TERM", std::to_string(pid)};
  c.env = {"PATH=/usr/bin:/bin", "LANG=C"};
  c.uid = uid;
  c.gid = gid;
  c.fds[1] = sim::Descriptor::Null();
  c.pipe_grace = 1s;
  return c;
}

base::Error SelectedNative::Quit(const base::Context& ctx, const App& app, bool force) {
  // The kill command reads 0 and negative numbers as process groups, so the pid is bounded before
  // it becomes an argument.
  if (!selectedHooks().root() || app.Platform != "macos" || !app.Safe || app.PID <= 1 || app.ID.empty() ||
      app.Token.empty()) {
    return ErrProtected;
  }
  // The account is inspected again for each request and validated against the stored identity,
  // which is not relied on by itself.
  auto inspection = selectedHooks().inspect(ctx, identity_.record_name);
  if (!inspection.ok() || !inspection->account || inspection->account->ValidateManaged(identity_)) return ErrProtected;
  // The caller's App may be old by now, so identifier, location, owner and start time are all read
  // again.
  if (tavmin_selected_matches(identity_.uid, app.PID, app.ID.c_str(), app.Token.c_str()) != 1) return ErrProtected;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A uid without an entry returns 0 and leaves found null, so both are tested.
  if (::getpwuid_r(identity_.uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return ErrProtected;
  // The platform's user record gives the primary group as decimal text.
  const std::string gid_text = std::to_string(found->pw_gid);
  char* end = nullptr;
  errno = 0;
  const unsigned long long gid = std::strtoull(gid_text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || gid > UINT32_MAX) return ErrProtected;

  auto [deadline, cancel] = base::WithTimeout(ctx, 3s);
  auto outcome = sim::Run(deadline, killCommand(identity_.uid, static_cast<uint32_t>(gid), app.PID, force));
  cancel();
  // Success means that the kill command exited cleanly, not that the application has closed; a
  // terminate signal can be handled or ignored by its receiver.
  if (!outcome.ok() || !outcome->status.Success()) return ErrUnavailable;
  return {};
}

}  // namespace tavmin::applications
