/*
 * Runs tasks on threads of their own and joins them without holding the lock. Each task shares an
 * atomic flag with its list entry and sets it as its last act; starting another task takes flagged
 * entries off the list under mu_ and joins them once the lock is released. In a group the first
 * failure is kept and cancels the context the others receive, and Wait reports it after joining.
 */
#include "base/tasks.h"

namespace tavmin::base {

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() {
  // Cancelled before the join, so that tasks watching the context can end instead of being waited
  // for at full length.
  cancel_();
  (void)Wait();
}

namespace {

// Moves the entries whose task has finished from running to the returned list, to be joined
// outside the lock.
template <typename Entry>
std::list<Entry> finishedOf(std::list<Entry>& running) {
  std::list<Entry> finished;
  for (auto it = running.begin(); it != running.end();) {
    auto next = std::next(it);
    // The acquire load pairs with the task's release store. Splicing relinks the node without
    // moving the thread object, and next was taken before the node left the list.
    if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), running, it);
    it = next;
  }
  return finished;
}

}  // namespace

void TaskGroup::Go(std::function<Error(const Context&)> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<entry> finished;
  {
    std::lock_guard lock(mu_);
    finished = finishedOf(threads_);
    threads_.push_back(entry{std::jthread([this, task = std::move(task), done] {
                               Error err = task(ctx_);
                               if (!err.ok()) {
                                 {
                                   std::lock_guard inner(mu_);
                                   if (first_.ok()) first_ = err;
                                 }
                                 // Called after the inner lock is released, so what cancellation
                                 // sets off does not run under it.
                                 cancel_(err);
                               }
                               done->store(true, std::memory_order_release);
                             }),
                             done});
  }
  for (entry& e : finished) e.thread.join();
}

Error TaskGroup::Wait() {
  std::list<entry> threads;
  {
    std::lock_guard lock(mu_);
    // Taken out before joining: a failing task needs mu_ to record its error, so a join under the
    // lock would deadlock.
    threads.swap(threads_);
  }
  for (entry& e : threads) e.thread.join();
  std::lock_guard lock(mu_);
  return first_;
}

size_t TaskGroup::Held() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void TaskRegistry::Start(std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<entry> finished;
  {
    std::lock_guard lock(mu_);
    finished = finishedOf(tasks_);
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
    // Tasks started after this swap stay in tasks_ for a later call.
    all.swap(tasks_);
  }
  for (entry& e : all) e.thread.join();
}

}  // namespace tavmin::base
