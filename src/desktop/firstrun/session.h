#pragma once
// The setup session of the first-run window: one run at a time of "make the setup socket, have an
// administrator let the daemon connect to it, read the daemon's events, write the user's answers",
// with a Machine keeping the view that the window shows. A run can be started again; whatever an
// earlier run still delivers (a failure, an approval's result, a late connection) is ignored.
//
// Lock order: the session's mu_, then the window's setup feed (taken inside Changed), then the
// removal-notice claim. Changed runs with mu_ held and never calls back into the session. Launch
// and Approve run without the lock: they show system prompts and may take minutes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/tasks.h"
#include "desktop/firstrun/machine.h"
#include "desktop/firstrun/window.h"

namespace tavmin::desktop::firstrun {

// How long the daemon has to connect once the launch succeeded.
inline constexpr base::nanoseconds kConnectWait = std::chrono::seconds(30);
// Each answer is written within this long.
inline constexpr base::nanoseconds kAnswerWrite = std::chrono::seconds(5);

// The code a failure of the session reads as: "authorization_cancelled", "administrator_required",
// "approval_expired", else "setup_unavailable".
std::string failureCode(const base::Error& err);

struct SessionOptions {
  // Obtains the authorization and has the daemon connect to endpoint (Elevate).
  std::function<base::Error(const base::Context&, std::string_view endpoint)> Launch;
  // Joins group through an offer's approval folder (ElevateApproval); may be empty.
  std::function<base::Error(const base::Context&, std::string_view directory, std::string_view group)> Approve;
  // The run's setup socket (firstrun::Listen when empty).
  std::function<base::Result<SetupSocket>()> Listen;
  // The check of a connected peer (VerifySetup when empty).
  std::function<base::Error(int connection)> Verify;
  base::nanoseconds Connect = kConnectWait;
  // The system clock when null.
  base::Clock* Clock = nullptr;
  // The service's web origin, for scan links.
  std::string Origin;
  // Receives each new view, with the session's lock held; may be empty.
  std::function<void(const Snapshot&)> Changed;
  // Runs an approval task; the session's own tasks when empty. The task returns once its context
  // ends.
  std::function<void(std::function<void()>)> Go;
};

class Session {
 public:
  explicit Session(SessionOptions options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Ends every run and joins the session's tasks.
  ~Session();

  // Starts a run under ctx: "setup_state" unless the view is "intro", "active", or "error"
  // without the daemon.
  base::Error Start(const base::Context& ctx);
  // Applies and sends one answer ("select", "join", "decline", "retry"): "setup_state" when the
  // kind is unknown, the view does not allow it or no daemon is connected; a failed write drops
  // the daemon with "setup_stopped" and is returned.
  base::Error Answer(std::string_view kind, std::string_view account);
  // A copy of the view; reports nothing.
  firstrun::Snapshot Snapshot() const;

  // Ends the current run and joins every task the session started; Start is refused afterwards.
  void Close();

 private:
  struct connection;
  using guard = std::unique_lock<std::mutex>;

  void serve(uint64_t run, base::Context ctx);
  base::Result<base::UniqueFd> accept(const base::Context& ctx, int listener, const std::string& endpoint,
                                      base::TaskRegistry& launches);
  void drop(const guard& held, const std::shared_ptr<connection>& conn, std::string_view code);
  void fail(uint64_t run, std::string_view code);
  void approve(uint64_t run, base::Context ctx, std::string directory, std::string group);
  void report(const guard& held);
  base::Clock& clock() const;

  SessionOptions options_;
  mutable std::mutex mu_;
  firstrun::Snapshot last_;
  Machine m_;
  std::shared_ptr<connection> conn_;
  base::Context ctx_;
  base::CancelFunc cancel_run_;
  uint64_t run_ = 0;
  bool closed_ = false;
  // Serving and approval tasks; joined by Close.
  base::TaskRegistry tasks_;
};

}  // namespace tavmin::desktop::firstrun
