#pragma once
// The root side of first-run setup. The approval rendezvous: the setup that the daemon drives for
// the desktop window waits on a socket only root can reach, in a fresh folder under
// "/private/var/run", until the daemon itself, having checked an administrator's authorization,
// connects and exchanges two fixed lines. The window dial: the daemon connects back to the
// window's setup socket only when its folder belongs to the user who asked and the process
// answering runs as that user.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "failure/failure.h"

namespace tavmin::desktop::firstrun {

inline constexpr std::string_view kApprovalParent = "/private/var/run";
inline constexpr std::string_view kApprovalPrefix = "tavmin-approve-";
inline constexpr std::string_view kApprovalSocket = "s";
inline constexpr std::string_view kApproveLine = "approve\n";
inline constexpr std::string_view kApprovedLine = "approved\n";
inline constexpr auto kApprovalTimeout = std::chrono::seconds(10);
inline constexpr size_t kWindowEndpointLimit = 100;

inline const failure::Code errInvalidApproval{"invalid_approval"};
inline const failure::Code ErrInvalidSetupEndpoint{"invalid_setup_endpoint"};

// The uid of a connection's peer as the kernel recorded it.
using PeerUIDFunc = std::function<base::Result<uid_t>(int connection)>;

class Approval {
 public:
  Approval(const Approval&) = delete;
  Approval& operator=(const Approval&) = delete;
  ~Approval();

  // The approval folder, which the setup hands to the window.
  const std::string& Dir() const { return dir_; }

  // Returns once a root peer has approved; else the context's error when it ends, or the accept
  // error (after Close, say). Connections are judged one at a time.
  base::Error Wait(const base::Context& ctx);

  // Whether conn approved: a root peer that sent "approve\n" within 10 s and took "approved\n".
  // conn is closed on return.
  bool accept(const base::Context& ctx, base::UniqueFd conn);

  // Stops a Wait, closes the listener and removes the folder with its socket; once.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Approval>> listenApproval(const std::string&, PeerUIDFunc, base::Clock&);
  Approval(std::string dir, base::UniqueFd listener, PeerUIDFunc peer_uid, base::Clock& clock);

  std::string dir_;
  base::UniqueFd listener_;
  PeerUIDFunc peer_uid_;
  base::Clock& clock_;

  std::mutex mu_;  // guards the two flags below
  std::condition_variable idle_;
  bool closed_ = false;
  bool waiting_ = false;
};

// A new folder "tavmin-approve-" and a random suffix in "/private/var/run" (0700), listening on "s".
base::Result<std::unique_ptr<Approval>> NewApproval(base::Clock& clock = base::SystemClock());
base::Result<std::unique_ptr<Approval>> listenApproval(const std::string& dir, PeerUIDFunc peer_uid,
                                                       base::Clock& clock = base::SystemClock());

// A clean path directly inside "/private/var/run" named "tavmin-approve-...", a folder of root's
// with mode exactly 0700; else "invalid_approval" (a status that cannot be read: that error).
base::Error validApproval(std::string_view dir);

// The daemon's side: approves the setup waiting in dir within 10 s. A listener that is not root's,
// or an answer other than "approved\n", is "invalid_approval"; connection and write errors come
// back as they are.
base::Error Approve(const base::Context& ctx, std::string_view dir, base::Clock& clock = base::SystemClock());
base::Error approve(const base::Context& ctx, std::string_view dir, const PeerUIDFunc& peer_uid, base::Clock& clock);

// Connects to the window's setup socket for the actor ("uid:N") that asked: a clean absolute path
// of at most 100 bytes ending in "s" ("invalid_setup_endpoint" otherwise), in a folder of that
// user's that nobody else may enter, answered by a process of that user
// ("local_control_unauthorized" otherwise, the connection closed).
base::Result<base::UniqueFd> dialWindow(const base::Context& ctx, std::string_view endpoint,
                                        std::string_view actor_id);

}  // namespace tavmin::desktop::firstrun
