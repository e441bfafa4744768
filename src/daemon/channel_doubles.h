#pragma once
// Test doubles of the engine task's channels: local channel servers and a session socket that
// record what was done to them, for the tests of the engine task, the service around it, the
// removed-device modes and recovery mode.

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/unique_fd.h"
#include "daemon/channels.h"
#include "macos/session_channel.h"

namespace tavmin::daemon::doubles {

inline constexpr auto kPatience = std::chrono::seconds(60);  // for what must happen on another thread, however loaded

// Waits until done() holds, however loaded the machine; false when it never does.
inline bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What the doubles saw, in order.
class Recorder {
 public:
  void Add(std::string event) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
    }
    added_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool Has(std::string_view event) const { return Index(event) >= 0; }
  int Count(std::string_view event) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }
  // The position of an event's first or last record, or -1.
  long Index(std::string_view event) const {
    std::lock_guard lock(mu_);
    auto it = std::find(events_.begin(), events_.end(), event);
    return it == events_.end() ? -1 : it - events_.begin();
  }
  long LastIndex(std::string_view event) const {
    std::lock_guard lock(mu_);
    auto it = std::find(events_.rbegin(), events_.rend(), event);
    return it == events_.rend() ? -1 : static_cast<long>(events_.size()) - 1 - (it - events_.rbegin());
  }
  // Waits until the event is recorded, however loaded the machine; false when it never is.
  bool Saw(std::string_view event) const {
    std::unique_lock lock(mu_);
    return added_.wait_for(lock, kPatience,
                           [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  // The recorded events that are one of these, in order.
  std::vector<std::string> Only(std::initializer_list<std::string_view> wanted) const {
    std::vector<std::string> out;
    for (const std::string& e : Events()) {
      if (std::find(wanted.begin(), wanted.end(), e) != wanted.end()) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<std::string> events_;
};

// Blocks until ctx ends.
inline void AwaitEnd(const base::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, ctx.StopToken(), [] { return false; });
}

// A local channel that serves until its context ends or the test shuts it (its listener ended
// underneath), or, given a failure, returns it at once as a server that broke while the daemon
// lives.
class FakeServer final : public coreStatusServer {
 public:
  FakeServer(Recorder& rec, std::string name, base::Error fails = {})
      : rec_(rec), name_(std::move(name)), fails_(std::move(fails)) {}
  base::Error Run(const base::Context& ctx) override {
    rec_.Add("run " + name_);
    if (fails_) return fails_;
    {
      std::unique_lock lock(mu_);
      shut_cv_.wait(lock, ctx.StopToken(), [this] { return shut_; });
    }
    rec_.Add("ran " + name_);
    return ctx.Err();
  }
  void Close() override { rec_.Add("close " + name_); }
  void Shut() {
    {
      std::lock_guard lock(mu_);
      shut_ = true;
    }
    shut_cv_.notify_all();
  }

 private:
  Recorder& rec_;
  std::string name_;
  base::Error fails_;
  std::mutex mu_;
  std::condition_variable_any shut_cv_;
  bool shut_ = false;
};

// The session socket as the engine sees it: each connection the test makes is served on a task
// of the channel's own, and closing the channel shuts the connections down and joins them.
class FakeSession final : public macos::Closer {
 public:
  FakeSession(Recorder& rec, macos::SessionServe serve) : rec_(rec), serve_(std::move(serve)) {}
  ~FakeSession() override { shut(); }

  // Connects an agent; the test's end of the connection.
  base::UniqueFd Connect() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::UniqueFd();
    std::lock_guard lock(mu_);
    Conn& conn = conns_.emplace_back();
    conn.fd = base::UniqueFd(fds[0]);
    conn.task = std::jthread([this, fd = fds[0]] { serve_(fd); });
    return base::UniqueFd(fds[1]);
  }
  base::Error Close() override {
    rec_.Add("close session");
    shut();
    return {};
  }

 private:
  struct Conn {
    base::UniqueFd fd;
    std::jthread task;
  };
  void shut() {
    std::list<Conn> conns;
    {
      std::lock_guard lock(mu_);
      for (Conn& c : conns_) ::shutdown(c.fd.get(), SHUT_RDWR);
      conns.splice(conns.end(), conns_);
    }
    for (Conn& c : conns) c.task.join();
  }

  Recorder& rec_;
  macos::SessionServe serve_;
  std::mutex mu_;
  std::list<Conn> conns_;
};

}  // namespace tavmin::daemon::doubles
