#pragma once
// Signal: a one-slot wake-up. Notify never blocks; a second wake while one is queued is dropped.

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace tavmin::base {

class Signal {
 public:
  void Notify();
  // Takes a queued wake, if any.
  bool TryReceive();
  // Waits for a wake and takes it; returns ctx's error when ctx ends first.
  Error Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace tavmin::base
