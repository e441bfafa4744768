#pragma once
// Pass: one round of the engine's work on the thread that runs it (the step each second, with the
// storage upkeep before it and the status push after it). While a pass is open, a status call that
// only tells whether something changed (a marker file, a configuration's version, the written
// record's) may be made once and its answer shared by the pass's later readers on that thread;
// the next pass, a second later, looks again. Outside any pass every reader looks for itself.
//
// PassMemo keeps one such answer for the pass in which it was taken. Whoever changes what the
// answer describes in this process forgets or replaces it, so the pass never reads its own
// change as stale.
//
// EffectiveUid: the effective user id, without a system call once a process whose effective id
// never changes (the daemon's service) has fixed it.

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace tavmin::base {

class Pass {
 public:
  // Opens a pass on this thread; a pass opened inside another is part of the outer one.
  Pass() noexcept;
  ~Pass();
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // This thread's open pass, or 0 outside any; no two passes of the process share a number.
  static uint64_t Current() noexcept;

 private:
  bool outer_ = false;
};

template <class T>
class PassMemo {
 public:
  // The answer taken earlier in this thread's open pass, if any.
  std::optional<T> Get() const {
    const uint64_t pass = Pass::Current();
    if (pass == 0) return std::nullopt;
    std::lock_guard lock(mu_);
    if (pass_ != pass) return std::nullopt;
    return value_;
  }
  // Keeps value for the rest of this thread's open pass (nothing outside a pass).
  void Keep(T value) {
    const uint64_t pass = Pass::Current();
    std::lock_guard lock(mu_);
    pass_ = pass;
    value_ = std::move(value);
  }
  void Forget() {
    std::lock_guard lock(mu_);
    pass_ = 0;
  }

 private:
  mutable std::mutex mu_;
  uint64_t pass_ = 0;
  T value_{};
};

// Makes EffectiveUid answer from memory from now on. Only for a process that never changes its
// effective id (no seteuid, no setuid without an exec after it).
void FixEffectiveUid();
uid_t EffectiveUid();

}  // namespace tavmin::base
