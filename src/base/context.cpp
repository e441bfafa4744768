/*
 * Spreads the end of a context down a tree of shared states. A Context reads its state, a
 * CancelFunc or a deadline timer ends it, and a null state is the background that never ends.
 * Ending a state records the error under its mutex, then, with the mutex released, stops the
 * timer, fires the stop token and ends the children the same way. The first recorded error is
 * final, so cancels, timers and a parent's end may race freely.
 */
#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace tavmin::base {

namespace detail {

struct ContextState {
  std::mutex mu;
  std::stop_source stop;
  Error err;
  Error cause;
  // Weak, so a long-lived parent does not keep dropped children alive.
  std::vector<std::weak_ptr<ContextState>> children;
  Clock* clock = nullptr;
  std::optional<nanoseconds> deadline;
  std::unique_ptr<Timer> timer;
  int event_fd = -1;

  ~ContextState() {
    if (timer) timer->Stop();
    if (event_fd >= 0) ::close(event_fd);
  }

  // Ends this context and its children; the first end wins.
  void End(const Error& why, const Error& given_cause) {
    // Taken out under the lock but used after it: request_stop runs stop callbacks on this thread,
    // and one that asked this context for Err() would otherwise deadlock on mu.
    std::vector<std::weak_ptr<ContextState>> kids;
    std::unique_ptr<Timer> t;
    {
      std::lock_guard lock(mu);
      if (!err.ok()) return;
      err = why;
      // A plain cancel makes Err() and Cause() both Canceled(); a cancel with a cause leaves Err()
      // as Canceled() and changes only Cause().
      cause = given_cause.ok() ? why : given_cause;
      kids.swap(children);
      t = std::move(timer);
      if (event_fd >= 0) {
        uint64_t one = 1;
        (void)!::write(event_fd, &one, sizeof one);
      }
    }
    if (t) t->Stop();
    stop.request_stop();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->End(why, given_cause);
    }
  }
};

}  // namespace detail

using detail::ContextState;

namespace {

// The parent's error is checked and the child registered under one lock, so a concurrent End
// either finds the child in the list or has already set the error copied below.
std::shared_ptr<ContextState> NewChild(const std::shared_ptr<ContextState>& parent) {
  auto child = std::make_shared<ContextState>();
  if (!parent) return child;
  Error parent_err, parent_cause;
  {
    std::lock_guard lock(parent->mu);
    child->clock = parent->clock;
    child->deadline = parent->deadline;
    if (parent->err.ok()) {
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(child);
      return child;
    }
    parent_err = parent->err;
    parent_cause = parent->cause;
  }
  child->End(parent_err, parent_cause);
  return child;
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const { return !Err().ok(); }

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::stop_token Context::StopToken() const {
  if (!state_) return std::stop_token();
  return state_->stop.get_token();
}

std::optional<nanoseconds> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<nanoseconds> Context::Remaining() const {
  if (!state_) return std::nullopt;
  std::optional<nanoseconds> deadline;
  Clock* clock;
  {
    std::lock_guard lock(state_->mu);
    deadline = state_->deadline;
    clock = state_->clock;
  }
  if (!deadline || clock == nullptr) return std::nullopt;
  const nanoseconds left = *deadline - clock->Monotonic();
  return left.count() > 0 ? left : nanoseconds(0);
}

int Context::WaitFd() const {
  if (!state_) {
    // Background never ends: one shared descriptor that never becomes readable.
    static const int never = ::eventfd(0, EFD_CLOEXEC);
    return never;
  }
  std::lock_guard lock(state_->mu);
  if (state_->event_fd < 0) {
    // If the context ended before the descriptor existed, End had nothing to write to, so the
    // counter starts at 1 and the descriptor is readable at once.
    state_->event_fd = ::eventfd(state_->err.ok() ? 0 : 1, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->event_fd;
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelFunc::~CancelFunc() { (*this)(); }

void CancelFunc::operator()(Error cause) const {
  if (state_) state_->End(Canceled(), cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = NewChild(parent.state_);
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, nanoseconds deadline) {
  auto state = NewChild(parent.state_);
  bool expired = false;
  {
    std::lock_guard lock(state->mu);
    // On the same clock the sooner deadline stays: under a parent with 1s left, asking for 10s
    // still reports 1s. Readings of different clocks cannot be compared, so another clock's
    // deadline replaces the inherited one.
    if (!state->deadline || deadline < *state->deadline || state->clock != &clock) {
      state->deadline = deadline;
      state->clock = &clock;
    }
    expired = state->err.ok() && clock.Monotonic() >= deadline;
  }
  if (expired) {
    state->End(DeadlineExceeded(), Error());
  } else {
    // A strong reference in the pending callback would keep an abandoned state alive until the
    // deadline.
    std::weak_ptr<ContextState> weak = state;
    auto timer = clock.AfterFunc(deadline - clock.Monotonic(), [weak] {
      if (auto s = weak.lock()) s->End(DeadlineExceeded(), Error());
    });
    std::lock_guard lock(state->mu);
    // The state may have ended while the timer was being made; that End found no timer to stop, so
    // it is stopped here instead.
    if (state->err.ok()) {
      state->timer = std::move(timer);
    } else {
      timer->Stop();
    }
  }
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, nanoseconds timeout, Clock& clock) {
  return WithDeadline(parent, clock, clock.Monotonic() + timeout);
}

Context WithoutCancel(const Context&) { return Context::Background(); }

}  // namespace tavmin::base
