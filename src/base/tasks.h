#pragma once
// TaskGroup: tasks on std::jthread owned by one object. The first task to fail cancels the
// group's context; Wait (or the destructor) cancels nothing else and joins them all.

#include <functional>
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

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  Error first_;
  std::vector<std::jthread> threads_;
};

}  // namespace tavmin::base
