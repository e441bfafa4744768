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

// The pass in which something was last looked at. Not locked: its owner's lock guards it.
class PassMark {
 public:
  // Whether it was looked at earlier in this thread's open pass (never outside a pass).
  bool Seen() const noexcept {
    const uint64_t pass = Pass::Current();
    return pass != 0 && pass == seen_;
  }
  // Looked at now: seen for the rest of this thread's open pass.
  void Mark() noexcept { seen_ = Pass::Current(); }
  void Clear() noexcept { seen_ = 0; }

 private:
  uint64_t seen_ = 0;
};

template <class T>
class PassMemo {
 public:
  // The answer taken earlier in this thread's open pass, if any.
  std::optional<T> Get() const {
    std::lock_guard lock(mu_);
    if (!taken_.Seen()) return std::nullopt;
    return value_;
  }
  // Keeps value for the rest of this thread's open pass (nothing outside a pass).
  void Keep(T value) {
    std::lock_guard lock(mu_);
    taken_.Mark();
    value_ = std::move(value);
  }
  void Forget() {
    std::lock_guard lock(mu_);
    taken_.Clear();
  }

 private:
  mutable std::mutex mu_;
  PassMark taken_;
  T value_{};
};

// Makes EffectiveUid answer from memory from now on. Only for a process that never changes its
// effective id (no seteuid, no setuid without an exec after it).
void FixEffectiveUid();
uid_t EffectiveUid();

}  // namespace tavmin::base
