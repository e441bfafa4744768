#pragma once
// The session socket "agent.sock": the desktop application in the managed user's login reaches the
// daemon through it. Each connecting peer is proven by its kernel credentials and the code signature
// of the executable it runs before a byte is read, and at most one admitted connection is kept: a
// new one replaces the old.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "failure/failure.h"
#include "macos/socket_directory.h"
#include "sim/codesign.h"

namespace tavmin::macos {

inline constexpr std::string_view kSessionDirectory = "/var/run/com.quorvane.tavmin.session";
inline constexpr std::string_view kSessionSocketName = "agent.sock";

inline const failure::Code ErrSessionChannel{"macos_session_channel_unavailable"};

// Something the daemon holds open until its run ends.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual base::Error Close() = 0;
};

// Runs for each admitted connection, on a task of its own; the descriptor is closed after it returns.
// A replaced or closed connection is shut down, so the handler's reads and writes fail and it ends.
using SessionServe = std::function<void(int connection)>;

class SessionChannel final : public Closer {
 public:
  ~SessionChannel() override;
  base::Error Close() override;

 private:
  friend base::Result<std::unique_ptr<SessionChannel>> listenSession(uid_t, SessionServe,
                                                                    std::optional<sim::codesign::StaticCode>);
  struct Task {
    std::jthread thread;
    base::UniqueFd connection;
    std::atomic<bool> done{false};
  };

  SessionChannel() = default;
  void accept();
  void admit(Task& task);

  SessionServe serve_;
  uid_t uid_ = 0;
  std::optional<sim::codesign::StaticCode> own_code_;
  std::optional<SocketDirectory> directory_;
  base::UniqueFd listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread acceptor_;

  std::mutex mu_;  // guards peer_, closed_ and tasks_
  Task* peer_ = nullptr;
  bool closed_ = false;
  std::list<Task> tasks_;
};

// Listens on "agent.sock" for processes of uid. own_code is the daemon's code, whose signing team a
// peer must share; absent, this process's own code is read.
base::Result<std::unique_ptr<SessionChannel>> listenSession(
    uid_t uid, SessionServe serve, std::optional<sim::codesign::StaticCode> own_code = std::nullopt);
base::Result<std::unique_ptr<Closer>> ListenSessionV1(uid_t uid, SessionServe serve);

// 0: the peer cannot be proven to be the signed application; 1: it is, with effective uid uid;
// 2: it is, but runs as another user.
int tavmin_session_peer_trusted(int descriptor, uid_t uid);
int tavmin_session_peer_trusted(int descriptor, uid_t uid, const sim::codesign::StaticCode* own_code);

}  // namespace tavmin::macos
