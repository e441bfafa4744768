#pragma once
// The native side of the notifier: posting to and withdrawing from the process's notification
// center, and the center's delegate, which routes the responses to the application's own
// notifications back through tavmin_notification_action and leaves every other notification of the
// process to the delegate the center had before.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "sim/deskshell/notification_center.h"

namespace tavmin::desktop::notify {

// The user information key that marks a notification as the application's own.
inline constexpr std::string_view kTokenKey = "tavmin_session_token";
// A notice's category is this followed by the notice's identifier.
inline constexpr std::string_view kCategoryPrefix = "tavmin.session.";

// Posts a notification with the request identifier, title and body and up to two actions (an empty
// action identifier means no action), marked with token. Returns 0 once the center has taken it, 1
// when notifications are not authorised, the center refused the request, or no answer came within
// kNotifyWait on clock.
int tavmin_notify(base::Clock& clock, uint64_t token, const char* identifier, const char* title, const char* body,
                  const char* first_action_identifier, const char* first_action_label,
                  const char* second_action_identifier, const char* second_action_label);

// Removes the pending and delivered notifications with the identifier; nothing for a process that
// does not run from an application bundle (it has no notifications of its own).
void tavmin_notify_withdraw(const char* identifier);

class TavminNotificationDelegate final : public sim::deskshell::NotificationDelegate {
 public:
  void DidReceiveResponse(sim::deskshell::NotificationCenter& center,
                          const sim::deskshell::NotificationResponse& response,
                          std::function<void()> completion) override;
  void WillPresent(sim::deskshell::NotificationCenter& center, const sim::deskshell::Notification& notification,
                   std::function<void(uint32_t options)> completion) override;

  // The center's delegate before this one, kept alive here: the center holds delegates weakly.
  std::shared_ptr<sim::deskshell::NotificationDelegate> previous() const;
  void setPrevious(std::shared_ptr<sim::deskshell::NotificationDelegate> previous);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<sim::deskshell::NotificationDelegate> previous_;
};

}  // namespace tavmin::desktop::notify
