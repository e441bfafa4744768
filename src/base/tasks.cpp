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

void TaskRegistry::Start(std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<entry> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(entry{std::thread([task = std::move(task), done] {
                             task();
                             done->store(true, std::memory_order_release);
                           }),
                           done});
  }
  for (entry& e : finished) e.thread.join();
}

void TaskRegistry::AwaitAll() {
  std::list<entry> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (entry& e : all) e.thread.join();
}

}  // namespace tavmin::base
