#pragma once
// The engine task's three local channels and how they are opened. Each daemon shape hands the
// engine its own openers: the session channel to the managed user's session agent, the local
// status channel (the private control socket) and the public channel (the desktop status socket,
// or the installed daemon's slot behind it). Recovery mode and removed-device mode open theirs
// through the same openers.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "core/engine/capsule.h"
#include "localcontrol/protocol.h"
#include "localcontrol/server.h"
#include "macos/session_channel.h"

namespace tavmin::daemon {

// A local channel server the engine task starts: Run serves until ctx ends and returns why; Close
// releases the channel (a Run still serving then returns).
class coreStatusServer {
 public:
  virtual ~coreStatusServer() = default;
  virtual base::Error Run(const base::Context& ctx) = 0;
  virtual void Close() = 0;
};

// The session channel: opened for the state record's selected user, serve runs for each admitted
// connection. What it returns is closed once the engine no longer serves the session.
using SessionOpener =
    std::function<base::Result<std::unique_ptr<macos::Closer>>(const core::Capsule& state, macos::SessionServe serve)>;
// A local channel for the state directory, answering with handler.
using StatusOpener = std::function<base::Result<std::unique_ptr<coreStatusServer>>(std::string_view directory,
                                                                                   localcontrol::Handler handler)>;

struct coreOpeners {
  SessionOpener listenSession;
  StatusOpener listenStatus;
  StatusOpener listenPublic;
};

// A local control server as a channel of the engine task.
std::unique_ptr<coreStatusServer> LocalServer(std::unique_ptr<localcontrol::Server> server);

// The private control socket of the directory (NewServer) as the local status channel.
base::Result<std::unique_ptr<coreStatusServer>> ListenControl(std::string_view directory,
                                                              localcontrol::Handler handler);

// The uid of a selected identity (raw JSON): the member "uid" in any letter case, an unsigned
// 32-bit integer; other members are ignored and a later spelling of the key wins over an earlier
// one. An identity that is empty, not an object, or without a uid is refused with its reason.
base::Result<uint32_t> sessionUID(std::string_view identity);

// Listens on the session socket for one uid; the platform's listener by default.
using SessionListener =
    std::function<base::Result<std::unique_ptr<macos::Closer>>(uid_t uid, macos::SessionServe serve)>;

// The session opener of both daemon shapes: the session socket for the uid of the record's
// selected identity, serve handling each admitted connection. A refused identity is returned
// unchanged and nothing is opened.
base::Result<std::unique_ptr<macos::Closer>> openCoreSession(const core::Capsule& state, macos::SessionServe serve,
                                                             const SessionListener& listen = macos::ListenSessionV1);

}  // namespace tavmin::daemon
