#pragma once
// The daemon's local control server: the control socket (root and the daemon's own user) or the
// status socket (any local user, operations filtered by who asks). It reads one request per
// connection, establishes the peer, applies the admission rules and hands admitted requests to the
// daemon's Handler; bad input of any kind ends the connection without a reply.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "localcontrol/endpoint.h"
#include "localcontrol/protocol.h"

namespace tavmin::localcontrol {

inline constexpr size_t kMaxConnections = 8;

class Server {
 public:
  // A check of a connection's peer for the administrator actions and the root activation.
  using PeerCheck = std::function<bool(int connection)>;

  struct Options {
    base::Clock* clock = nullptr;  // deadlines; the system clock when null
  };

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Set before Run: the installed daemon's status socket checks the signed application with it.
  void SetMacActionPeer(PeerCheck check) { mac_action_peer_ = std::move(check); }

  // Serves until ctx ends (its error) or accepting fails (that error). Runs once, on a task of the
  // owner's choosing; returns after every connection task has ended.
  base::Error Run(const base::Context& ctx);

  // Releases the socket, once however often it is called. A Run still accepting stops accepting
  // and returns the accept error.
  void Close();

  const std::string& path() const { return listener_.path(); }

 private:
  friend base::Result<std::unique_ptr<Server>> NewServer(std::string_view, Handler, Options);
  friend base::Result<std::unique_ptr<Server>> NewStatusServer(std::string_view, Handler, Options);

  struct Connection {
    base::UniqueFd fd;
    std::jthread task;
    bool done = false;
  };

  Server(Listener listener, Handler handler, bool status, Options options);
  void serve(Connection& connection, const base::Context& ctx);
  std::optional<Response> answer(int fd, const base::Context& ctx);
  void shutdownOpen();

  Listener listener_;
  Handler handler_;
  bool status_;
  PeerCheck mac_action_peer_;
  base::Clock& clock_;

  std::mutex mu_;  // guards everything below; held only to change or walk them
  std::condition_variable accept_idle_;
  bool closed_ = false;
  bool ran_ = false;
  bool accepting_ = false;
  size_t open_ = 0;
  std::list<Connection> connections_;
};

// The server on the state directory's control socket. A missing handler is "invalid_local_handler";
// listen failures come back unchanged.
base::Result<std::unique_ptr<Server>> NewServer(std::string_view directory, Handler handler,
                                                Server::Options options = {});
// The same on the status socket.
base::Result<std::unique_ptr<Server>> NewStatusServer(std::string_view directory, Handler handler,
                                                      Server::Options options = {});

}  // namespace tavmin::localcontrol
