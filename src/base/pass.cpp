/*
 * Numbers the outermost Pass on each thread, with nested ones sharing its number until it closes,
 * and can pin the effective uid so that later reads skip the system call.
 */
#include "base/pass.h"

#include <unistd.h>

#include <atomic>

namespace tavmin::base {

namespace {

std::atomic<uint64_t> lastPass{0};
thread_local uint64_t openPass = 0;

std::atomic<bool> euidFixed{false};
std::atomic<uid_t> fixedEuid{0};

}  // namespace

Pass::Pass() noexcept {
  if (openPass != 0) return;
  outer_ = true;
  openPass = lastPass.fetch_add(1, std::memory_order_relaxed) + 1;
}

Pass::~Pass() {
  if (outer_) openPass = 0;
}

uint64_t Pass::Current() noexcept { return openPass; }

void FixEffectiveUid() {
  fixedEuid.store(::geteuid(), std::memory_order_relaxed);
  // Stored last with release order, so a reader that sees the flag also sees the uid.
  euidFixed.store(true, std::memory_order_release);
}

uid_t EffectiveUid() {
  if (euidFixed.load(std::memory_order_acquire)) return fixedEuid.load(std::memory_order_relaxed);
  return ::geteuid();
}

}  // namespace tavmin::base
