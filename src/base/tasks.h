#pragma once
// TaskGroup: tasks on std::jthread owned by one object. The first task to fail cancels the
// group's context; Wait (or the destructor) cancels nothing else and joins them all. Go joins the
// tasks that have finished meanwhile, so a long-lived group holds only what still runs.
// TaskRegistry: tasks that may outlive the call that started them (a read whose caller stopped
// waiting, the wait for a child that is never killed), kept by a long-lived owner and joined
// when it goes, so that nothing joinable is left at process exit.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace tavmin::base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the group's context and joins every task.
  ~TaskGroup();

  // The context every task receives; it ends when the parent ends, a task fails or Cancel runs.
  const Context& context() const { return ctx_; }

  void Go(std::function<Error(const Context&)> task);
  void Cancel() { cancel_(); }
  // Joins every task and returns the first failure.
  Error Wait();
  // The tasks started and not yet joined.
  size_t Held();

 private:
  struct entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  Error first_;
  std::list<entry> threads_;
};

class TaskRegistry {
 public:
  TaskRegistry() = default;
  TaskRegistry(const TaskRegistry&) = delete;
  TaskRegistry& operator=(const TaskRegistry&) = delete;
  ~TaskRegistry() { AwaitAll(); }

  // Starts task on a thread of its own; tasks that have finished meanwhile are joined here, so the
  // registry holds only what still runs.
  void Start(std::function<void()> task);
  // Joins every task started so far.
  void AwaitAll();

 private:
  struct entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<entry> tasks_;
};

}  // namespace tavmin::base
