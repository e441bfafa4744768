/*
 * Makes a private Unix socket for a setup connection, checks who connected, and turns the JSON
 * read back into a verdict for the user. Listen hands over the socket together with its cleanup,
 * and VerifySetup judges a connected descriptor. The read loop retries decodeUninstallResult on a
 * growing buffer, and uninstallResultError maps the decoded record to success or one failure.
 */
#include "desktop/firstrun/window.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "desktop/firstrun/approval.h"
#include "desktop/firstrun/elevate.h"
#include "localcontrol/endpoint.h"
#include "strictjson/reader.h"

namespace tavmin::desktop::firstrun {

namespace {

// "/" + "tavmin-setup-XXXXXX" + "/s"
constexpr size_t kEndpointTail = 1 + kSetupFolderPrefix.size() + 6 + 2;

// An absolute path with no empty, "." or ".." element and no trailing "/".
bool cleanAbsolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  // The loop ends once at has passed the last element. For "/a//b" the second pass has at = 3 and
  // end = 3, an empty element, so the path is refused.
  for (size_t at = 1; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view element = path.substr(at, end - at);
    if (element.empty() || element == "." || element == "..") return false;
    at = end + 1;
  }
  return true;
}

// The user's folder for temporary files, where the daemon will reach a socket in it.
std::string temporaryFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = tmpdir != nullptr ? tmpdir : "";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // An unset variable and a bare "/" both fail the check. The tail is 1 + 13 + 6 + 2 = 22 bytes,
  // so the folder may be at most kWindowEndpointLimit - 22 bytes long.
  if (!cleanAbsolute(dir) || dir.size() + kEndpointTail > kWindowEndpointLimit) return "/tmp";
  return dir;
}

void removeFolder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

base::Result<SetupSocket> Listen() {
  std::string folder = temporaryFolder() + "/" + std::string(kSetupFolderPrefix) + "XXXXXX";
  // mkdtemp makes the folder 0700 whatever the umask.
  if (::mkdtemp(folder.data()) == nullptr) return base::Errno(errno, "mkdtemp", folder);
  SetupSocket socket;
  socket.endpoint = folder + "/s";
  socket.cleanup = [folder] { removeFolder(folder); };

  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, because the last zeroed byte has to stay as the path's
  // terminator.
  if (socket.endpoint.size() >= sizeof addr.sun_path) {
    removeFolder(folder);
    return base::Errno(ENAMETOOLONG, "bind", socket.endpoint);
  }
  std::memcpy(addr.sun_path, socket.endpoint.data(), socket.endpoint.size());
  socket.listener = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.listener.get() < 0) {
    // Saved first, since removing the folder may overwrite errno.
    const int err = errno;
    removeFolder(folder);
    return base::Errno(err, "socket");
  }
  if (::bind(socket.listener.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(socket.listener.get(), SOMAXCONN) != 0) {
    const int err = errno;
    socket.listener.reset();
    removeFolder(folder);
    return base::Errno(err, "listen", socket.endpoint);
  }
  return socket;
}

base::Error VerifySetup(int connection) {
  auto actor = localcontrol::PeerActor(connection);
  // A peer whose identity cannot be read is refused just like one that is not root.
  if (!actor.ok() || actor->id != "uid:0") return localcontrol::ErrUnauthorized;
  return {};
}

base::Result<uninstallResult> decodeUninstallResult(std::string_view bytes) {
  std::string_view rest;
  // The lenient reader finds where the first value ends; the strict one judges that value.
  auto first = strictjson::DecodeFirst(bytes, &rest);
  if (!first.ok()) return first.error();
  // With 4 of 26 bytes left in rest, the strict reader sees the first 22.
  auto value = strictjson::Decode(bytes.substr(0, bytes.size() - rest.size()));
  if (!value.ok()) return value.error();
  uninstallResult result;
  if (base::Error err = strictjson::Bind(*value, result, strictjson::Mode::kLenient)) return err;
  return result;
}

base::Result<uninstallResult> readUninstallResult(localcontrol::Reader& in) {
  std::string buf(kUninstallResultLimit, '\0');
  size_t have = 0;
  while (have < buf.size()) {
    auto n = in.Read(std::span<char>(buf.data() + have, buf.size() - have));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    have += *n;
    // The command may keep its output open after its result: a complete value is enough.
    auto done = decodeUninstallResult(std::string_view(buf.data(), have));
    // A failure here is not final, as the value may merely be incomplete. Malformed input
    // therefore keeps being read until the input ends or the buffer is full, and the last decode
    // reports it.
    if (done.ok()) return done;
  }
  return decodeUninstallResult(std::string_view(buf.data(), have));
}

base::Error uninstallResultError(const uninstallResult& result) {
  if (result.status == localcontrol::kCancelled) return ErrAuthorizationCancelled;
  if (result.status != localcontrol::kCompleted && result.status != localcontrol::kUnchanged) {
    return ErrUninstallFailed;
  }
  // Both flags are tested together before either alone, or the combined case would be reported as
  // the open prompt. A set flag also hides "data_kept".
  if (result.website_prompt_open && result.website_filter_kept) return ErrUninstallFilterKeptPromptOpen;
  if (result.website_prompt_open) return ErrUninstallPromptOpen;
  if (result.website_filter_kept) return ErrUninstallFilterKept;
  if (result.code == "data_kept") return ErrUninstallDataKept;
  return {};
}

}  // namespace tavmin::desktop::firstrun
