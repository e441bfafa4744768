#pragma once
// The window's end of the setup socket: the private folder and socket it listens on, the check
// that the daemon (root) is what connected, and the uninstall command's result read back from it.

#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "failure/failure.h"
#include "localcontrol/protocol.h"
#include "strictjson/record.h"

namespace tavmin::desktop::firstrun {

inline constexpr std::string_view kSetupFolderPrefix = "tavmin-setup-";
// The uninstall result is read through this many bytes at most.
inline constexpr size_t kUninstallResultLimit = 4096;

// What an uninstall result says went wrong.
inline const failure::Code ErrUninstallFailed{"uninstall_failed"};
inline const failure::Code ErrUninstallFilterKeptPromptOpen{"uninstall_filter_kept_prompt_open"};
inline const failure::Code ErrUninstallPromptOpen{"uninstall_prompt_open"};
inline const failure::Code ErrUninstallFilterKept{"uninstall_filter_kept"};
inline const failure::Code ErrUninstallDataKept{"uninstall_data_kept"};

// A listening setup socket: non-blocking, "s" in a fresh folder of mode 0700. cleanup removes the
// folder and everything in it; the caller runs it once when done (after closing the listener).
struct SetupSocket {
  base::UniqueFd listener;
  std::string endpoint;
  std::function<void()> cleanup;
};

// The folder goes into $TMPDIR when that is a clean absolute path short enough for the daemon's
// limit on the endpoint, else into "/tmp". A socket that cannot be made removes the folder.
base::Result<SetupSocket> Listen();

// Success only when the connection's peer runs as root; else "local_control_unauthorized".
base::Error VerifySetup(int connection);

// The keys of the uninstall command's result that the window reads; every other key is ignored
// and a missing one reads as empty or false.
struct uninstallResult {
  std::string status;  // "completed", "unchanged", "cancelled"; anything else failed
  std::string code;
  bool website_filter_kept = false;
  bool website_prompt_open = false;

  static constexpr auto JsonFields() {
    using strictjson::Field;
    using strictjson::kOmitEmpty;
    return std::tuple{Field("status", &uninstallResult::status, kOmitEmpty),
                      Field("code", &uninstallResult::code, kOmitEmpty),
                      Field("website_filter_kept", &uninstallResult::website_filter_kept, kOmitEmpty),
                      Field("website_prompt_open", &uninstallResult::website_prompt_open, kOmitEmpty)};
  }
};

// The first JSON value of bytes, checked strictly and bound to the result. Bytes after the value
// are not examined; a value that is not complete in bytes is an error.
base::Result<uninstallResult> decodeUninstallResult(std::string_view bytes);
// Reads until the first JSON value is complete, at most 4,096 bytes, and decodes it.
base::Result<uninstallResult> readUninstallResult(localcontrol::Reader& in);

// What the result means for the user: success, or "authorization_cancelled", "uninstall_failed",
// "uninstall_filter_kept_prompt_open", "uninstall_prompt_open", "uninstall_filter_kept",
// "uninstall_data_kept".
base::Error uninstallResultError(const uninstallResult& result);

}  // namespace tavmin::desktop::firstrun
