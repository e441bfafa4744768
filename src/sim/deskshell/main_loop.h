#pragma once
// MainLoop: the application's main thread as a work queue. Window, menu-bar and dialog state lives
// on that thread; other threads hand it work with Post (fire and forget) or RunOnMain (wait until
// it has run). Once the loop has closed, work is dropped and every waiter returns at once, so a
// task that reports to the main thread while the application quits never waits forever.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace tavmin::sim::deskshell {

// "main loop closed": the loop dropped the work without running it.
const base::Error& ErrLoopClosed();

class MainLoop {
 public:
  // The calling thread becomes the main thread: construct the loop on the thread that entered main.
  MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  // Closes the loop (waking every waiter).
  ~MainLoop();

  bool OnMain() const { return std::this_thread::get_id() == main_; }
  // Main-only state checks this in debug builds.
  void AssertMain() const;

  // Queues fn; false (and fn dropped) once the loop has closed.
  bool Post(std::function<void()> fn);
  // Runs fn on the main thread and returns once it has run: inline on the main thread, otherwise
  // queued and waited for. ErrLoopClosed when the loop closed before fn ran.
  base::Error RunOnMain(std::function<void()> fn);

  // Runs queued work on the main thread until Stop; then closes the loop. Only on the main thread.
  void Run();
  // Ends Run after the work item that is running now; the rest of the queue is dropped.
  void Stop();
  // Drops queued work, refuses later work and wakes every waiter. Safe from any thread.
  void Close();
  bool Closed() const;
  // Work queued and not yet started.
  size_t Pending() const;

 private:
  struct waiter;
  struct item {
    std::function<void()> fn;
    std::shared_ptr<waiter> wait;  // null for a Post
  };

  const std::thread::id main_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<item> queue_;
  bool stopping_ = false;
  bool closed_ = false;
};

}  // namespace tavmin::sim::deskshell
