#pragma once
// snapshotFeed: a value that pages show, with its last JSON encoding. A change reaches every page
// as the feed's page event; a page that subscribes receives the current value. Sends happen with
// the feed's lock held, so a page never receives an older value after a newer one from one feed.
//
// Lock order: a feed's mu_, then the platform's lock, then a page's (the sends).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "sim/deskshell/platform.h"
#include "strictjson/record.h"

namespace tavmin::desktop::shell {

// "snapshot subscriber unavailable": the feed is not bound to its page event yet.
const base::Error& errSubscriberUnavailable();

// A page that cannot be reached (a request from no page).
const base::Error& errNoPage();

template <class T>
class snapshotFeed {
 public:
  snapshotFeed() = default;
  snapshotFeed(const snapshotFeed&) = delete;
  snapshotFeed& operator=(const snapshotFeed&) = delete;

  // Binds the feed to its page event on platform's pages; once, after the first set.
  void emitTo(sim::deskshell::Platform& platform, std::string event) {
    std::lock_guard lock(mu_);
    broadcast_ = [&platform, event](std::string_view json) { platform.SendToAll(event, json); };
    send_ = [event](const std::shared_ptr<sim::deskshell::Page>& page, std::string_view json) -> base::Error {
      if (!page) return errNoPage();
      return page->Send(event, json);
    };
  }

  // Stores value; true when its encoding differs from the last one, which is then broadcast. A
  // value that cannot be encoded changes nothing.
  bool set(T value) {
    base::Result<std::string> json = strictjson::MarshalChecked(value);
    if (!json.ok()) return false;
    std::lock_guard lock(mu_);
    current_ = std::move(value);
    if (!encoded_.empty() && encoded_ == *json) return false;
    encoded_ = std::move(*json);
    if (broadcast_) broadcast_(encoded_);
    return true;
  }

  // Sends the current value to page.
  base::Error subscribe(const std::shared_ptr<sim::deskshell::Page>& page) {
    std::lock_guard lock(mu_);
    if (!send_) return errSubscriberUnavailable();
    if (encoded_.empty()) {
      // Nothing was set yet: the zero value.
      base::Result<std::string> json = strictjson::MarshalChecked(current_);
      if (!json.ok()) return json.error();
      return send_(page, *json);
    }
    return send_(page, encoded_);
  }

  // The handler of the feed's subscription route.
  sim::deskshell::Response subscribeHandler(const sim::deskshell::Request& req) {
    if (req.content_length != 0 || !req.body.empty()) {
      return sim::deskshell::TextError(400, "The subscription has no body");
    }
    if (subscribe(req.page)) return sim::deskshell::TextError(503, "Snapshots unavailable");
    sim::deskshell::Response r;
    r.status = 204;
    return r;
  }

  // The current value, as last given to set.
  T get() const {
    std::lock_guard lock(mu_);
    return current_;
  }

 private:
  mutable std::mutex mu_;
  T current_{};
  std::string encoded_;
  std::function<void(std::string_view)> broadcast_;
  std::function<base::Error(const std::shared_ptr<sim::deskshell::Page>&, std::string_view)> send_;
};

}  // namespace tavmin::desktop::shell
