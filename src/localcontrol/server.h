#pragma once
// The daemon's local control server: the control socket (root and the daemon's own user) or the
// status socket (any local user, operations filtered by who asks). It reads one request per
// connection, establishes the peer, applies the admission rules and hands admitted requests to the
// daemon's Handler; bad input of any kind ends the connection without a reply. At most 8
// connections are open at once, each served on a task of its own; a client beyond them is closed
// at once.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

  // Set before Run: the installed daemon's status socket checks the signed application with it,
  // on every connection before its request is read.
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

  // A connection task: it serves the accepted connections one after another while Run lasts,
  // so a burst of clients does not start a thread for each.
  struct Worker {
    std::jthread thread;
    int connection = -1;  // the one being served, for the monitor's shutdown
  };

  Server(Listener listener, Handler handler, bool status, Options options);
  void work(Worker& worker, const base::Context& ctx);
  // The reply line for the connection's request, or empty when it gets none.
  std::string respond(int fd, const base::Context& ctx);
  std::optional<Response> answer(int fd, const base::Context& ctx);
  void shutdownOpen();

  Listener listener_;
  Handler handler_;
  bool status_;
  PeerCheck mac_action_peer_;
  base::Clock& clock_;

  std::mutex mu_;  // guards everything below; held only to change or walk them
  std::condition_variable accept_idle_;
  std::condition_variable queued_;
  bool closed_ = false;
  bool ran_ = false;
  bool accepting_ = false;
  bool stopping_ = false;
  size_t open_ = 0;  // accepted and not yet closed: queued or being served
  size_t idle_ = 0;  // workers waiting for a connection
  std::deque<base::UniqueFd> queue_;
  std::list<Worker> workers_;
};

// The server on the state directory's control socket. A missing handler is "invalid_local_handler";
// listen failures come back unchanged.
base::Result<std::unique_ptr<Server>> NewServer(std::string_view directory, Handler handler,
                                                Server::Options options = {});
// The same on the status socket.
base::Result<std::unique_ptr<Server>> NewStatusServer(std::string_view directory, Handler handler,
                                                      Server::Options options = {});

}  // namespace tavmin::localcontrol
