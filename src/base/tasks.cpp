#include "base/tasks.h"

namespace tavmin::base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  cancel_();
  (void)Wait();
}

void TaskGroup::Go(std::function<Error(const Context&)> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Error err = task(ctx_);
    if (!err.ok()) {
      {
        std::lock_guard inner(mu_);
        if (first_.ok()) first_ = err;
      }
      cancel_(err);
    }
  });
}

Error TaskGroup::Wait() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  return first_;
}

}  // namespace tavmin::base
