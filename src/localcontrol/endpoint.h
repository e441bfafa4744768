#pragma once
// Where the two local control sockets of a state directory live, how the daemon claims and later
// removes them, and who is at the other end of a connection.
//
// A state directory D is named by the first 16 bytes of the SHA-256 of its absolute path (links
// not resolved), in lower-case hex, plus ".sock". D owned by root has its control socket in
// "/private/var/run/quorvane-tavmin", D owned by uid N in "/private/tmp/quorvane-tavmin-N"; the
// status socket has the same name in that directory's "-status" sibling. Beside each socket lies a
// lock file (".lock" in place of ".sock"), held exclusively while a daemon serves.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "localcontrol/protocol.h"
#include "macos/socket_directory.h"

namespace tavmin::localcontrol {

inline constexpr std::string_view kRootSocketDirectory = "/private/var/run/quorvane-tavmin";
inline constexpr std::string_view kUserSocketDirectory = "/private/tmp/quorvane-tavmin-";
inline constexpr std::string_view kStatusSuffix = "-status";

// The application's code requirement that a peer of the administrator actions must meet.
inline constexpr std::string_view kApplicationRequirement =
    "identifier \"com.quorvane.tavmin.macos\" and anchor apple generic and certificate leaf[subject.OU] = "
    "\"QJ4RT7WK2M\"";

// path made absolute against the working directory and cleaned lexically; links are not resolved.
base::Result<std::string> absolutePath(std::string_view path);

// The control and status socket paths of a state directory.
base::Result<std::string> endpoint(std::string_view directory);
base::Result<std::string> statusEndpoint(std::string_view directory);

// For a state directory that does not exist yet: its nearest existing ancestor must be a root-owned
// directory, link-free, that neither group nor others may write (ErrUnauthorized otherwise).
base::Error setupParent(std::string_view directory);

// A claimed socket: the listener, its directory, and the lock file held while it serves.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept;
  ~Listener() { Release(); }

  int fd() const { return listener_.get(); }
  const std::string& path() const { return path_; }

  // Closes the listener, removes the socket file only while it is still the one bound here, and
  // unlocks and closes the lock file, which stays. Later calls do nothing.
  void Release();

 private:
  friend base::Result<Listener> listenAt(std::string_view, const std::string&, bool);
  std::string path_;
  base::UniqueFd listener_;
  std::optional<macos::SocketDirectory> directory_;
  base::UniqueFd lock_;
};

// Claims the socket at path for the state directory: shared (the status socket, 0666 in a 0755
// directory) or not (the control socket, 0600 in a 0700 directory). A live socket is
// "local_control_already_running"; another daemon holding the lock file gives the lock's error.
base::Result<Listener> listenAt(std::string_view directory, const std::string& path, bool shared);
base::Result<Listener> listen(std::string_view directory);
base::Result<Listener> listenStatus(std::string_view directory);

// Removes both sockets, their lock files and their directories, unless a daemon still holds a lock
// (then nothing of that socket is removed, and that is success). The errors of both are joined.
base::Error RemoveEndpoints(std::string_view directory);

// A connected, non-blocking stream to a socket path; every wait ends with ctx.
base::Result<base::UniqueFd> dialPath(const base::Context& ctx, const std::string& path);
base::Result<base::UniqueFd> dial(const base::Context& ctx, std::string_view directory);
base::Result<base::UniqueFd> dialStatus(const base::Context& ctx, std::string_view directory);

// --- Peers. Each reads the connection's descriptor, never its data.

// The effective uid the kernel recorded for the connecting process; a connection that is not a
// Unix stream is ErrUnauthorized.
base::Result<uid_t> PeerUID(int connection);
// The control socket's rule: uid 0 or the endpoint's uid; administrator for uid 0 alone.
base::Result<Actor> authorizePeer(uid_t uid, uid_t endpoint_uid);
// authorizePeer with this process's effective uid.
base::Result<Actor> peer(int connection);

struct StatusPeer {
  Actor actor;
  bool admitted = false;  // an administrator, or the daemon's own uid
};
// The status socket's rule: every uid passes; administrator for uid 0 or a member of group 80.
base::Result<StatusPeer> statusPeer(int connection);

// The peer's actor (administrator for uid 0 or a member of group 80); an unreadable credential is
// ErrUnauthorized.
base::Result<Actor> PeerActor(int connection);

// Whether the user record of uid lists group 80 among its groups, its primary group included; a
// failed lookup is false.
bool administratorUID(uid_t uid);

// This process's actor: administrator for effective uid 0.
base::Result<Actor> CurrentActor();
// Effective uid 0 or a member of group 80.
bool CurrentAdministrator();

// Whether the peer's code is the signed desktop application of our team (kApplicationRequirement),
// run from where the application is installed by every process that holds the connection
// (sim::codesign::CodeOfConnection); every failure is false.
bool signedTavminPeer(int connection);
// The same on a socket descriptor: 1 or 0.
int tavmin_signed_peer(int socket);

}  // namespace tavmin::localcontrol
