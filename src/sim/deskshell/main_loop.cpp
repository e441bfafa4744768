#include "sim/deskshell/main_loop.h"

#include <cassert>

namespace tavmin::sim::deskshell {

const base::Error& ErrLoopClosed() {
  static const base::Error err = base::New("main loop closed");
  return err;
}

// A waiter's state is its own, so that a released waiter never touches the loop again (the loop
// may be gone by the time it wakes).
struct MainLoop::waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;

  void release(bool did_run) {
    {
      std::lock_guard lock(mu);
      done = true;
      ran = did_run;
    }
    cv.notify_all();
  }
};

MainLoop::MainLoop() : main_(std::this_thread::get_id()) {}

MainLoop::~MainLoop() { Close(); }

void MainLoop::AssertMain() const { assert(OnMain() && "main-thread state touched from another thread"); }

bool MainLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(item{std::move(fn), nullptr});
  }
  cv_.notify_all();
  return true;
}

base::Error MainLoop::RunOnMain(std::function<void()> fn) {
  if (OnMain()) {
    // The main thread cannot wait for itself; after close it still refuses, as every caller does.
    if (Closed()) return ErrLoopClosed();
    fn();
    return {};
  }
  auto w = std::make_shared<waiter>();
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrLoopClosed();
    queue_.push_back(item{std::move(fn), w});
  }
  cv_.notify_all();
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->done; });
  return w->ran ? base::Error() : ErrLoopClosed();
}

void MainLoop::Run() {
  AssertMain();
  std::unique_lock lock(mu_);
  while (!stopping_ && !closed_) {
    cv_.wait(lock, [&] { return stopping_ || closed_ || !queue_.empty(); });
    if (stopping_ || closed_) break;
    item it = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    it.fn();
    it.fn = nullptr;  // what the work captured goes before its waiter is released
    if (it.wait) it.wait->release(true);
    lock.lock();
  }
  lock.unlock();
  Close();
}

void MainLoop::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void MainLoop::Close() {
  std::deque<item> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (item& it : dropped) {
    it.fn = nullptr;  // released outside the lock: what it captured may post again
    if (it.wait) it.wait->release(false);
  }
}

bool MainLoop::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t MainLoop::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace tavmin::sim::deskshell
