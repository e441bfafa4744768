#pragma once
// Chan<T>: a bounded queue between tasks with non-blocking and context-aware send and receive.

#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/result.h"

namespace tavmin::base {

// Returned by a receive on a closed, drained channel and by a send on a closed channel.
const Error& ErrClosed();

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) { assert(capacity > 0); }

  // Queues v unless the channel is full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  Error Send(const Context& ctx, T v) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, ctx.StopToken(), [&] { return closed_ || items_.size() < capacity_; })) {
        return Ended(ctx);
      }
      if (closed_) return ErrClosed();
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
    return Error();
  }

  std::optional<T> TryReceive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

  Result<T> Receive(const Context& ctx) {
    std::optional<T> out;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, ctx.StopToken(), [&] { return closed_ || !items_.empty(); })) {
        return Ended(ctx);
      }
      if (items_.empty()) return ErrClosed();
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return std::move(*out);
  }

  // Wakes every waiter; queued items can still be received.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  static Error Ended(const Context& ctx) { return ctx.Err().ok() ? Canceled() : ctx.Err(); }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tavmin::base
