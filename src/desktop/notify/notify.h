#pragma once
// The session shell's notifier: notices become the system's notifications, with up to two buttons
// ("ask" for more time, "details") whose clicks come back to the shell through dispatch.
//
// Each shown notification carries a token, an entry of one process-wide registry that names its
// adapter; the native side hands the token back with the user's click. An adapter's tokens are
// released together when its context ends (one stop callback) or when the adapter goes, so a late
// click finds nothing and is ignored.
//
// Threads: Notify blocks its caller for up to 5 s while the center answers. Clicks arrive on the
// center's delegate thread; invoke reads the table under mu and calls dispatch without it, so
// dispatch must hand the work to the main thread itself and may call back into the adapter.
//
// Locks: mu and the registry's lock are leaves; neither is held while the other is taken, while
// the native side runs or while dispatch runs.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tavmin::desktop::notify {

struct NoticeAction {
  std::string id;
  std::string label;
};

// The session shell's notice.
struct Notice {
  std::string id;
  std::string title;
  std::string body;
  std::vector<NoticeAction> actions;
};

// "notification action limit": more than two actions.
const base::Error& ErrActionLimit();
// "unknown notification action": an action other than "ask" and "details".
const base::Error& ErrUnknownAction();
// "native notification unavailable": not authorised, refused by the center, or no answer in time.
const base::Error& ErrUnavailable();

inline constexpr size_t kMaxActions = 2;
// A table holding more notices than this is emptied before the next is recorded.
inline constexpr size_t kKeptNotices = 127;
inline constexpr base::nanoseconds kNotifyWait = std::chrono::seconds(5);

class Adapter : public std::enable_shared_from_this<Adapter> {
  struct private_tag {};

 public:
  using dispatchFunc = std::function<void(const std::string& action)>;

  // ctx is the session shell's: once it ends nothing is dispatched and the handles are released.
  // The wait for the center's answer is measured on clock.
  static std::shared_ptr<Adapter> New(base::Context ctx, dispatchFunc dispatch,
                                      base::Clock& clock = base::SystemClock());
  // Through New only.
  Adapter(private_tag, base::Context ctx, dispatchFunc dispatch, base::Clock& clock);
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;
  ~Adapter();

  base::Error Notify(const base::Context& ctx, const Notice& notice);
  // Takes the pending and delivered notifications with the identifier away.
  void Withdraw(std::string_view identifier);

 private:
  friend void tavmin_notification_action(uint64_t token, const char* identifier, const char* action);

  base::Error show(const base::Context& ctx, const Notice& notice);
  void invoke(std::string_view identifier, std::string_view action);
  // Releases every token of this adapter; later ones are released as soon as they are made.
  void releaseHandles();

  base::Context ctx;
  dispatchFunc dispatch;
  std::mutex mu;
  std::map<std::string, std::set<std::string>> actions;  // guarded by mu

  base::Clock& clock_;
  // Guarded by the registry's lock.
  std::vector<uint64_t> tokens_;
  bool released_ = false;
  // Last: it goes first, so a release running on another thread finishes before the rest does.
  std::optional<std::stop_callback<std::function<void()>>> on_end_;
};

// Tokens in the registry now.
size_t LiveHandles();

// Called by the native side with the user's response: resolves token to its adapter and invokes
// the action. A token that names no adapter, or any failure resolving it, is ignored.
void tavmin_notification_action(uint64_t token, const char* identifier, const char* action);

}  // namespace tavmin::desktop::notify
