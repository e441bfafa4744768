/*
 * Keeps the process's notification state behind one mutex and plays both ends of it: the
 * application adds, removes and asks, while private entry points supply the user's answers and
 * responses. Methods change or copy the records under mu_, release it, and then run completions
 * and delegate calls, because such a call may come back into the center and mu_ is not recursive.
 * Add stores the request before its completion runs and asks the delegate last.
 */
#include "sim/deskshell/notification_center.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace tavmin::sim::deskshell {

namespace {

// At 256 records the first one is erased before the new one goes in at the back, so the vector
// stays at 256 and in arrival order.
template <typename T>
void keepBounded(std::vector<T>& records, T value) {
  if (records.size() >= NotificationCenter::kKeptRecords) records.erase(records.begin());
  records.push_back(std::move(value));
}

}  // namespace

NotificationCenter& NotificationCenter::Current() {
  // Never destroyed: delegates and late completions may reach it while the process exits.
  static NotificationCenter* const center = new NotificationCenter();
  return *center;
}

std::shared_ptr<NotificationDelegate> NotificationCenter::Delegate() const {
  std::lock_guard lock(mu_);
  return delegate_.lock();
}

void NotificationCenter::SetDelegate(const std::shared_ptr<NotificationDelegate>& delegate) {
  std::lock_guard lock(mu_);
  delegate_ = delegate;
}

void NotificationCenter::RequestAuthorization(uint32_t options,
                                              std::function<void(bool granted, base::Error err)> completion) {
  bool granted = false;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    uint64_t seq = next_seq_++;
    // The record goes in with an empty answer before the outcome is known, so a request held under
    // kNever still shows up, and back() below is this very record.
    keepBounded(authorizations_, AuthorizationRequest{seq, options, ""});
    if (answer_ == AuthorizationAnswer::kNever) {
      held_.push_back({seq, std::move(completion)});
      return;
    }
    err = authorization_fault_;
    // A set fault overrides the answer: kGrant with a fault gives granted false and the record
    // "error", not "denied".
    granted = answer_ == AuthorizationAnswer::kGrant && !err;
    authorizations_.back().answer = err ? "error" : granted ? "granted" : "denied";
  }
  completion(granted, err);
}

void NotificationCenter::answerHeld(bool granted) {
  std::vector<held_authorization> held;
  {
    std::lock_guard lock(mu_);
    // Swapping empties held_ under the lock, so each completion is handed out once and a request
    // made by one of them waits for a later answer.
    held.swap(held_);
    for (const held_authorization& h : held) {
      for (AuthorizationRequest& r : authorizations_) {
        // Matched by seq, since the record may have moved; if newer requests have pushed it out,
        // the completion still runs below.
        if (r.seq == h.seq) r.answer = granted ? "granted" : "denied";
      }
    }
  }
  for (held_authorization& h : held) h.completion(granted, {});
}

void NotificationCenter::GetCategories(const std::function<void(std::vector<NotificationCategory>)>& completion) const {
  completion(Categories());
}

void NotificationCenter::SetCategories(std::vector<NotificationCategory> categories) {
  std::lock_guard lock(mu_);
  categories_ = std::move(categories);
}

void NotificationCenter::Add(NotificationRequest request, const std::function<void(base::Error err)>& completion) {
  // Copied first, because request is moved into the list while the identifier is still needed for
  // present.
  std::string identifier = request.identifier;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    err = add_fault_;
    if (!err) {
      std::erase_if(delivered_, [&](const Notification& n) { return n.request.identifier == identifier; });
      keepBounded(delivered_, Notification{std::move(request), 0});
    }
  }
  if (completion) completion(err);
  if (!err) present(identifier);
}

void NotificationCenter::present(const std::string& identifier) {
  std::shared_ptr<NotificationDelegate> delegate;
  // A copy, since the delegate is called without the lock and the list may change meanwhile.
  std::optional<Notification> found;
  {
    std::lock_guard lock(mu_);
    delegate = delegate_.lock();
    for (const Notification& n : delivered_) {
      if (n.request.identifier == identifier) found = n;
    }
  }
  // Without a delegate that answers, a notification is not presented while the application is in
  // front.
  if (!found || !delegate || !delegate->AnswersPresentation()) return;
  // The answer may come later, so the entry is looked up again by identifier; if it has been
  // removed by then, nothing is recorded.
  delegate->WillPresent(*this, *found, [this, identifier](uint32_t options) {
    std::lock_guard lock(mu_);
    for (Notification& n : delivered_) {
      if (n.request.identifier == identifier) n.presented = options;
    }
  });
}

void NotificationCenter::RemovePending(const std::vector<std::string>& identifiers) {
  std::lock_guard lock(mu_);
  for (const std::string& id : identifiers) keepBounded(removed_pending_, id);
}

void NotificationCenter::RemoveDelivered(const std::vector<std::string>& identifiers) {
  std::lock_guard lock(mu_);
  for (const std::string& id : identifiers) {
    keepBounded(removed_delivered_, id);
    std::erase_if(delivered_, [&](const Notification& n) { return n.request.identifier == id; });
  }
}

NotificationCenter::responded NotificationCenter::respond(std::string_view identifier, std::string_view action) {
  std::optional<NotificationResponse> response;
  std::shared_ptr<NotificationDelegate> delegate;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(delivered_.begin(), delivered_.end(),
                           [&](const Notification& n) { return n.request.identifier == identifier; });
    if (it == delivered_.end()) return responded::kNoNotification;
    // The default and dismiss actions count without a category; other actions must be listed in a
    // category whose identifier matches the notification's.
    bool offered = action == kDefaultActionIdentifier || action == kDismissActionIdentifier;
    for (const NotificationCategory& c : categories_) {
      if (c.identifier != it->request.content.category_identifier) continue;
      for (const NotificationAction& a : c.actions) offered = offered || a.identifier == action;
    }
    if (!offered) return responded::kNoAction;
    // Copied out before the erase below, which invalidates the iterator.
    response = NotificationResponse{*it, std::string(action)};
    // A notification the user acted on leaves the list.
    delivered_.erase(it);
    delegate = delegate_.lock();
  }
  if (delegate && delegate->AnswersResponse()) delegate->DidReceiveResponse(*this, *response, [] {});
  return responded::kDone;
}

std::vector<NotificationCategory> NotificationCenter::Categories() const {
  std::lock_guard lock(mu_);
  return categories_;
}

std::vector<Notification> NotificationCenter::Delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

std::vector<AuthorizationRequest> NotificationCenter::Authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

std::vector<std::string> NotificationCenter::RemovedPending() const {
  std::lock_guard lock(mu_);
  return removed_pending_;
}

std::vector<std::string> NotificationCenter::RemovedDelivered() const {
  std::lock_guard lock(mu_);
  return removed_delivered_;
}

}  // namespace tavmin::sim::deskshell
