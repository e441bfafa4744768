/*
 * Posts notifications marked with a token and blocks until the center accepts or refuses them or
 * the wait runs out. Posting first installs a process-wide delegate, which recognises the token in
 * later callbacks and passes unmarked notifications to the delegate it displaced. The center's
 * callbacks and the timer report to one shared outcome, on which the posting thread waits.
 * Withdrawal works by request identifier and needs no token.
 */
#include "desktop/notify/native.h"

#include <unistd.h>

#include <condition_variable>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/notify/notify.h"
#include "sim/applications.h"

namespace tavmin::desktop::notify {

using sim::deskshell::NotificationCenter;

namespace {

// The one delegate of the process, installed with the first notification. Its lock serialises the
// installation.
std::mutex delegate_mu;
// The pointer is allocated once and never freed, so the delegate survives static destruction at
// exit. It is the strong reference that keeps the weakly held delegate alive. Use the returned
// reference with delegate_mu held.
std::shared_ptr<TavminNotificationDelegate>& installedDelegate() {
  static auto* const delegate = new std::shared_ptr<TavminNotificationDelegate>();
  return *delegate;
}

void installDelegate(NotificationCenter& center) {
  std::lock_guard lock(delegate_mu);
  auto& installed = installedDelegate();
  // Without this return, a second notification would make the delegate its own predecessor, and
  // forwarding would recurse.
  if (installed) return;
  installed = std::make_shared<TavminNotificationDelegate>();
  // Set before the delegate goes live, so that its first callback can already forward.
  installed->setPrevious(center.Delegate());
  center.SetDelegate(installed);
}

// The token of an application's own notification; std::nullopt for another's. A token that is not
// a number is ours but names nothing.
std::optional<std::optional<uint64_t>> tokenOf(const sim::deskshell::Notification& n) {
  auto it = n.request.content.user_info.find(std::string(kTokenKey));
  if (it == n.request.content.user_info.end()) return std::nullopt;
  if (const uint64_t* token = std::get_if<uint64_t>(&it->second)) return std::optional<uint64_t>(*token);
  // The typed empty value fills the outer optional; a plain std::nullopt here would say the
  // notification is another's. A token of 7 gives an outer value holding 7, a text token an outer
  // value holding nothing, and a missing key no outer value.
  return std::optional<uint64_t>();
}

// The center answers on its own threads and may answer after the wait has given up; the first
// outcome wins.
struct outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;

  // done and ok change under one lock, so a waiter that sees done also sees the matching ok. If
  // the timer finishes with false and the center later reports success, the result stays false.
  void finish(bool success) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      ok = success;
    }
    cv.notify_all();
  }
  bool finished() {
    std::lock_guard lock(mu);
    return done;
  }
};

}  // namespace

int tavmin_notify(base::Clock& clock, uint64_t token, const char* identifier, const char* title, const char* body,
                  const char* first_action_identifier, const char* first_action_label,
                  const char* second_action_identifier, const char* second_action_label) {
  NotificationCenter& center = NotificationCenter::Current();
  installDelegate(center);

  sim::deskshell::NotificationCategory category;
  category.identifier = std::string(kCategoryPrefix) + identifier;
  for (auto [id, label] : {std::pair{first_action_identifier, first_action_label},
                           std::pair{second_action_identifier, second_action_label}}) {
    // An empty identifier drops the action, but the pointer is dereferenced and so must not be
    // null.
    if (*id) category.actions.push_back({id, label, 0});
  }
  sim::deskshell::NotificationRequest request;
  request.identifier = identifier;
  request.content.title = title;
  request.content.body = body;
  request.content.category_identifier = category.identifier;
  request.content.user_info[std::string(kTokenKey)] = token;

  // Shared ownership lets a callback that runs after this function has returned still find the
  // outcome alive.
  auto result = std::make_shared<outcome>();
  // The timer starts before the request, so the wait for the user's permission counts against the
  // limit as well.
  auto timer = clock.AfterFunc(kNotifyWait, [result] { result->finish(false); });
  center.RequestAuthorization(
      sim::deskshell::kAuthorizeAlert | sim::deskshell::kAuthorizeSound,
      [&center, result, category = std::move(category), request = std::move(request)](bool granted,
                                                                                      base::Error err) mutable {
        if (!granted || err) {
          result->finish(false);
          return;
        }
        // An answer after the wait gave up posts nothing: the caller has already been told there is
        // no notification, and its token is gone.
        if (result->finished()) return;
        center.GetCategories([&center, category](std::vector<sim::deskshell::NotificationCategory> categories) {
          // The existing list is read, changed and written back whole, which keeps the other
          // categories. Dropping the entry with the same identifier leaves one category when a
          // notice is posted twice.
          std::erase_if(categories, [&](const auto& c) { return c.identifier == category.identifier; });
          categories.push_back(category);
          center.SetCategories(std::move(categories));
        });
        center.Add(std::move(request), [result](base::Error add_err) { result->finish(!add_err); });
      });

  bool ok;
  {
    std::unique_lock lock(result->mu);
    // The predicate covers an answer that arrives before the wait begins, as well as spurious
    // wakeups.
    result->cv.wait(lock, [&] { return result->done; });
    ok = result->ok;
  }
  timer->Stop();
  return ok ? 0 : 1;
}

void tavmin_notify_withdraw(const char* identifier) {
  auto app = sim::RunningApplicationOf(getpid());
  if (!app.ok() || app->info.identifier.empty()) return;
  NotificationCenter& center = NotificationCenter::Current();
  center.RemovePending({identifier});
  center.RemoveDelivered({identifier});
}

// completion is either called here or handed to the previous delegate, so each path deals with it
// once. The action callback runs before completion.
void TavminNotificationDelegate::DidReceiveResponse(NotificationCenter& center,
                                                    const sim::deskshell::NotificationResponse& response,
                                                    std::function<void()> completion) {
  if (auto token = tokenOf(response.notification)) {
    // A malformed token triggers no action, yet the response still counts as ours and is not
    // forwarded.
    if (*token) {
      tavmin_notification_action(**token, response.notification.request.identifier.c_str(),
                                 response.action_identifier.c_str());
    }
    completion();
    return;
  }
  // previous() returns its own reference, so the older delegate stays alive during the call, and
  // it is called without mu_ held.
  auto before = previous();
  if (before && before->AnswersResponse()) {
    before->DidReceiveResponse(center, response, std::move(completion));
    return;
  }
  completion();
}

void TavminNotificationDelegate::WillPresent(NotificationCenter& center,
                                             const sim::deskshell::Notification& notification,
                                             std::function<void(uint32_t options)> completion) {
  // Just the presence of the key matters here, so a malformed token is still presented as ours.
  if (tokenOf(notification)) {
    completion(sim::deskshell::kPresentList | sim::deskshell::kPresentBanner);
    return;
  }
  auto before = previous();
  if (before && before->AnswersPresentation()) {
    before->WillPresent(center, notification, std::move(completion));
    return;
  }
  // With no earlier delegate that answers, another's notification still gets a banner, but is not
  // put in the list.
  completion(sim::deskshell::kPresentBanner);
}

std::shared_ptr<sim::deskshell::NotificationDelegate> TavminNotificationDelegate::previous() const {
  std::lock_guard lock(mu_);
  return previous_;
}

void TavminNotificationDelegate::setPrevious(std::shared_ptr<sim::deskshell::NotificationDelegate> previous) {
  std::lock_guard lock(mu_);
  previous_ = std::move(previous);
}

}  // namespace tavmin::desktop::notify
