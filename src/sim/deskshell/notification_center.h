#pragma once
// NotificationCenter: the system's notification center as this process sees it. There is one per
// process (Current). It asks the user for authorization, keeps the application's categories of
// actions, delivers requests at once (requests without a trigger are the only ones this build
// knows), removes pending and delivered notifications, and hands presentation questions and the
// user's responses to one delegate, which it holds weakly as the system does.
//
// The center is headless: the user's and the system's side (the authorization answer, an answer
// that never comes, a failing add, a click on a button or the body, a notification posted by another
// part of the process) is played through Driver. Completions and delegate calls run on the thread
// that caused them (the caller's, or the driver's, standing in for the center's own queue), never
// under the center's lock, so a completion may call the center again.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tavmin::sim::deskshell {

class Driver;
class NotificationCenter;

// Authorization options.
inline constexpr uint32_t kAuthorizeBadge = 1;
inline constexpr uint32_t kAuthorizeSound = 2;
inline constexpr uint32_t kAuthorizeAlert = 4;

// Presentation options a delegate answers with.
inline constexpr uint32_t kPresentBadge = 1;
inline constexpr uint32_t kPresentSound = 2;
inline constexpr uint32_t kPresentList = 8;
inline constexpr uint32_t kPresentBanner = 16;

// The action identifiers of a click on the notification itself and of its dismissal.
inline constexpr std::string_view kDefaultActionIdentifier = "deskshell.notification.default";
inline constexpr std::string_view kDismissActionIdentifier = "deskshell.notification.dismiss";

struct NotificationAction {
  std::string identifier;
  std::string title;
  uint32_t options = 0;
  friend bool operator==(const NotificationAction&, const NotificationAction&) = default;
};

struct NotificationCategory {
  std::string identifier;
  std::vector<NotificationAction> actions;
  std::vector<std::string> intent_identifiers;
  uint32_t options = 0;
  friend bool operator==(const NotificationCategory&, const NotificationCategory&) = default;
};

using UserInfoValue = std::variant<uint64_t, std::string>;

struct NotificationContent {
  std::string title;
  std::string body;
  std::string category_identifier;
  std::map<std::string, UserInfoValue> user_info;
};

struct NotificationRequest {
  // A newer request with the same identifier replaces the older one.
  std::string identifier;
  NotificationContent content;
};

// A delivered notification.
struct Notification {
  NotificationRequest request;
  // How the delegate asked for it to be presented (0: not presented while the application was in
  // front).
  uint32_t presented = 0;
};

struct NotificationResponse {
  Notification notification;
  std::string action_identifier;
};

// The delegate protocol. Both questions are optional: a delegate says which it answers.
class NotificationDelegate {
 public:
  virtual ~NotificationDelegate() = default;
  virtual bool AnswersResponse() const { return true; }
  virtual bool AnswersPresentation() const { return true; }
  // The user responded to a notification; completion must be called once.
  virtual void DidReceiveResponse(NotificationCenter& center, const NotificationResponse& response,
                                  std::function<void()> completion) = 0;
  // A notification arrives while the application is in front; completion must be called once.
  virtual void WillPresent(NotificationCenter& center, const Notification& notification,
                           std::function<void(uint32_t options)> completion) = 0;
};

// How the user and the system answer an authorization request.
enum class AuthorizationAnswer { kGrant, kDeny, kNever };

// One authorization request as the center saw it.
struct AuthorizationRequest {
  uint64_t seq = 0;
  uint32_t options = 0;
  // Empty until answered.
  std::string answer;  // "granted", "denied", "error"
};

class NotificationCenter {
 public:
  // At most this many of each record are kept, the oldest dropped first.
  static constexpr size_t kKeptRecords = 256;

  // The process's center.
  static NotificationCenter& Current();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  std::shared_ptr<NotificationDelegate> Delegate() const;
  // Held weakly: the setter keeps its delegate alive.
  void SetDelegate(const std::shared_ptr<NotificationDelegate>& delegate);

  // completion(granted, error) runs once the user has answered (under AuthorizationAnswer::kNever
  // it waits until the driver answers).
  void RequestAuthorization(uint32_t options, std::function<void(bool granted, base::Error err)> completion);
  void GetCategories(const std::function<void(std::vector<NotificationCategory>)>& completion) const;
  void SetCategories(std::vector<NotificationCategory> categories);
  // Delivers the request at once, then asks the delegate how to present it.
  void Add(NotificationRequest request, const std::function<void(base::Error err)>& completion);
  void RemovePending(const std::vector<std::string>& identifiers);
  void RemoveDelivered(const std::vector<std::string>& identifiers);

  // ---- records ----
  std::vector<NotificationCategory> Categories() const;
  std::vector<Notification> Delivered() const;
  std::vector<AuthorizationRequest> Authorizations() const;
  // Identifiers passed to RemovePending and RemoveDelivered, in order.
  std::vector<std::string> RemovedPending() const;
  std::vector<std::string> RemovedDelivered() const;

 private:
  friend class Driver;
  struct held_authorization {
    uint64_t seq;
    std::function<void(bool, base::Error)> completion;
  };
  enum class responded { kDone, kNoNotification, kNoAction };
  // The user's response to the delivered notification identifier; the action is one of its
  // category's, or the default or dismiss action.
  responded respond(std::string_view identifier, std::string_view action);
  // Answers the authorizations held under kNever.
  void answerHeld(bool granted);
  void present(const std::string& identifier);

  mutable std::mutex mu_;
  std::weak_ptr<NotificationDelegate> delegate_;
  AuthorizationAnswer answer_ = AuthorizationAnswer::kGrant;
  base::Error authorization_fault_;
  base::Error add_fault_;
  std::vector<held_authorization> held_;
  uint64_t next_seq_ = 1;
  std::vector<AuthorizationRequest> authorizations_;
  std::vector<NotificationCategory> categories_;
  std::vector<Notification> delivered_;
  std::vector<std::string> removed_pending_;
  std::vector<std::string> removed_delivered_;
};

}  // namespace tavmin::sim::deskshell
