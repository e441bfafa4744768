#include "sim/deskshell/main_loop.h"

#include <cassert>

namespace tavmin::sim::deskshell {

const base::Error& ErrLoopClosed() {
  static const base::Error err = base::New("main loop closed");
  return err;
}

struct MainLoop::waiter {
  bool done = false;
  bool ran = false;
  std::condition_variable cv;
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
  std::unique_lock lock(mu_);
  if (closed_) return ErrLoopClosed();
  queue_.push_back(item{std::move(fn), w});
  cv_.notify_all();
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
    lock.lock();
    if (it.wait) {
      it.wait->done = true;
      it.wait->ran = true;
      it.wait->cv.notify_all();
    }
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
    for (item& it : dropped) {
      if (!it.wait) continue;
      it.wait->done = true;
      it.wait->cv.notify_all();
    }
  }
  cv_.notify_all();
  // The dropped work's captures are released outside the lock: they may post again.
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
