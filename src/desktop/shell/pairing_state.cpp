/*
 * Asks the daemon for its pairing state, decides whether first-run setup is due, and records which
 * removals have been announced. SetupNeeded goes through confirmedPairingState, which asks a
 * second time after a wait when the first ask goes unanswered. A removal instant becomes a file
 * path, and creating that file exclusively is the claim. The file is empty, so its existence is
 * the whole record, and processes share it through the file system.
 */
#include "desktop/shell/pairing_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "localcontrol/client.h"
#include "macos/trust.h"
#include "sim/root.h"

namespace tavmin::desktop::shell {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 5> kRecoveryCodes = {
    "state_unavailable", "enrollment_revoked", "agent_state_regression", "controller_recovery_required",
    "native_release_unverified"};

constexpr auto kConfirmWait = 3s;

// Every missing folder of path made with mode, as a recursive mkdir does.
bool makeFolders(const std::string& path, mode_t mode) {
  // Makes each prefix that ends before a slash or at the end: /a/b gives /a, then /a/b. EEXIST
  // passes for a plain file too, which is why the last step checks for a folder.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) == 0 || errno == EEXIST) continue;
    return false;
  }
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string configDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return std::string(home) + "/.config";
}

std::function<std::string()> pairingStateDirectory = [] {
  return sim::Path(macos::kInstalledStateDirectory);
};

PairingState pairingStateWithin(const base::Context& ctx, base::nanoseconds bound) {
  const std::string directory = pairingStateDirectory ? pairingStateDirectory() : std::string();
  if (directory.empty()) return {};
  auto [limited, cancel] = base::WithTimeout(ctx, bound);
  PairingState state = localcontrol::PairingStatus(limited, directory);
  // Other codes are cleared because SetupNeeded takes a recovery text that is not empty as a
  // reason for setup.
  if (std::find(kRecoveryCodes.begin(), kRecoveryCodes.end(), state.recovery) == kRecoveryCodes.end()) {
    state.recovery.clear();
  }
  return state;
}

PairingState pairingState(const base::Context& ctx) { return pairingStateWithin(ctx, 1s); }

PairingState confirmedPairingState(const base::Context& ctx, const PairingAsk& ask, base::Clock& clock) {
  PairingState state = ask(ctx);
  if (state.answered) return state;
  // A daemon that is starting or restarting gets one more chance before setup is offered.
  if (clock.Sleep(ctx, kConfirmWait)) return state;
  return ask(ctx);
}

bool SetupNeeded(const base::Context& ctx, base::Clock& clock) {
  const PairingState state = confirmedPairingState(ctx, pairingState, clock);
  return !state.answered || state.needs_setup || !state.recovery.empty() || !state.removed_at.IsZero();
}

std::string removalNoticePath(const base::Time& instant) {
  if (instant.IsZero()) return {};
  const std::string config = configDirectory();
  if (config.empty()) return {};
  const time_t seconds = static_cast<time_t>(instant.UnixSeconds());
  struct ::tm utc {};
  if (::gmtime_r(&seconds, &utc) == nullptr) return {};
  char name[40];
  // tm_year counts from 1900 and tm_mon from 0. UTC gives one instant one name whatever its
  // offset, and the nanoseconds keep removals within the same second apart.
  std::snprintf(name, sizeof name, "%04d%02d%02dT%02d%02d%02d.%09dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(instant.Nanosecond()));
  return config + "/Tavmin/removal-notices/" + name;
}

bool pendingRemovalNotice(const std::string& path) {
  if (path.empty()) return false;
  struct ::stat st {};
  // Only ENOENT counts as absent; a folder that may not be searched gives another error, and the
  // answer is false.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool claimRemovalNotice(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos || slash == 0) return false;
  if (!makeFolders(path.substr(0, slash), 0700)) return false;
  // O_EXCL makes the check and the creation one step, so of several processes racing for the path
  // only one succeeds.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::function<bool(const base::Time&)> removalNotices() {
  struct Answers {
    std::mutex mu;  // a leaf
    std::map<std::pair<int64_t, int32_t>, bool> claimed;
  };
  // Copies of the returned function share one Answers, so they give the same answers.
  auto answers = std::make_shared<Answers>();
  return [answers](const base::Time& instant) {
    if (instant.IsZero()) return false;
    // Held across the file creation: two threads asking about a new instant would otherwise both
    // try to claim it, and the loser could report false in the winning window.
    std::lock_guard lock(answers->mu);
    const auto key = std::make_pair(instant.UnixSeconds(), instant.Nanosecond());
    auto it = answers->claimed.find(key);
    if (it == answers->claimed.end()) {
      // A failed claim is stored as well, so it is not tried again for this instant.
      it = answers->claimed.emplace(key, claimRemovalNotice(removalNoticePath(instant))).first;
    }
    return it->second;
  };
}

}  // namespace tavmin::desktop::shell
