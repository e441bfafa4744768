#pragma once
// Applications of the managed account as the enforcement host sees them: the running application
// in front of the managed user, its closing by signal, the applications installed on the Mac and the
// category table the policy's application rules are read with.
//
// Only ordinary applications installed under "/Applications" and running as the managed user are
// ever closed, and the system's own applications (every bundle identifier that begins with
// "com.quorvane.tavmin") never are. The native functions keep the checks the safety rule is made
// of; each call reads afresh and they share no state.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "failure/failure.h"
#include "macos/access.h"
#include "sim/applications.h"
#include "sim/subprocess.h"
#include "wire/sync_request.h"

namespace tavmin::applications {

// The daemon is not root, the managed identity is invalid or privileged, or the process is not (or
// no longer) the safe application that was seen.
inline const failure::Code ErrProtected{"application_process_protected"};
// No safe frontmost application could be read, the installed list could not be read, or a signal
// command failed.
inline const failure::Code ErrUnavailable{"application_observation_unavailable"};

// Bundle identifiers of this system's own applications.
inline constexpr std::string_view kOwnPrefix = "com.quorvane.tavmin";

// One running application as a provider sees it.
struct App {
  std::string Platform;  // "macos"
  std::string ID;        // bundle identifier
  std::string Name;      // localized name, or the bundle identifier when there is none
  int64_t PID = 0;
  // The process's start time, "<seconds>:<microseconds>": tells a relaunch on a reused pid apart.
  std::string Token;
  bool Safe = false;      // passed the safety rule; only safe applications are ever closed
  bool Eligible = false;  // not set on this platform
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Result<App> Foreground(const base::Context& ctx) = 0;
  // force false sends the terminate signal, true the kill signal.
  virtual base::Error Quit(const base::Context& ctx, const App& app, bool force) = 0;
};

// The category of an application by platform ("macos", "windows", "linux") and native id; "other"
// for an id the table does not hold.
std::string Category(std::string_view platform, std::string_view id);

// ---- Installed applications.

inline constexpr size_t kMaxInstalled = 512;
inline constexpr size_t kMaxWalkEntries = 8192;
inline constexpr size_t kMaxInstalledJSON = 1048576;

// The applications installed in "/Applications". A context that is already done returns its error.
base::Result<std::vector<wire::InventoryApplication>> Installed(const base::Context& ctx);
// The applications in a folder of the platform (walked under the platform root), ordered by
// identifier; ErrUnavailable when the listing cannot be had.
base::Result<std::vector<wire::InventoryApplication>> installedIn(std::string_view directory);
// The listing's JSON array read back: ErrUnavailable for anything but at most kMaxInstalled records.
base::Result<std::vector<wire::InventoryApplication>> decodeInstalled(std::string_view json);

// The length of a UTF-8 text in UTF-16 code units; -1 when it is not valid UTF-8.
int64_t utf16Length(std::string_view text);

// ---- The macOS provider.

// The managed account's own provider. Its identity is the managed account, whose administrator and
// system-account flags are false.
class SelectedNative final : public Provider {
 public:
  explicit SelectedNative(macos::Identity identity) : identity_(std::move(identity)) {}

  base::Result<App> Foreground(const base::Context& ctx) override;
  base::Error Quit(const base::Context& ctx, const App& app, bool force) override;

 private:
  macos::Identity identity_;
};

// What SelectedNative asks of the system beyond the native functions, replaceable by tests.
struct SelectedHooks {
  std::function<bool()> root;  // the daemon runs as root
  std::function<base::Result<macos::Inspection>(const base::Context&, std::string_view name)> inspect;
};
SelectedHooks& selectedHooks();

// The signal command of Quit: "/bin/kill" as uid with its primary group, no supplementary groups,
// exactly "PATH=/usr/bin:/bin" and "LANG=C", 1 s for its output after it exits.
sim::Command killCommand(uint32_t uid, uint32_t gid, int64_t pid, bool force);

// ---- Native functions: 1 for success, 0 for failure.

struct tavmin_foreground_record {
  int32_t pid;
  int32_t safe;  // 1 = safe
  char id[1024];
  char name[1024];
  char token[128];
};

int tavmin_selected_foreground(uint32_t uid, tavmin_foreground_record* record);
int tavmin_selected_safe(const sim::RunningApplication* app, uint32_t uid, char* token, size_t size);
int tavmin_selected_token(uint32_t uid, int64_t pid, char* buffer, size_t size);
int tavmin_selected_matches(uint32_t uid, int64_t pid, const char* bundle_id, const char* token);
// Copies text with its zero byte; fails for a missing text or one that does not fit.
int tavmin_app_copy(const char* text, char* buffer, size_t size);
// A newly allocated zero-terminated JSON array of the applications in a platform folder, or null;
// the caller releases it with std::free.
char* tavmin_installed_apps_in(const char* directory);

}  // namespace tavmin::applications
