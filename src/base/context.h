#pragma once
// Context: cancellation, an optional deadline and the cause of the end, passed down call chains.
// Cancelling a context cancels its children; a child never outlives its parent's cancellation.
// WithoutCancel gives the few commits that must finish while the process stops a context that
// ignores its parent's end.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"

namespace tavmin::base {

namespace detail {
struct ContextState;
}

class Context {
 public:
  // The default context is Background: it never ends.
  Context() = default;
  static Context Background();

  bool Done() const;
  // Success while running; then Canceled() or DeadlineExceeded().
  Error Err() const;
  // The error given to the cancel that ended the context, else Err().
  Error Cause() const;
  // Requests stop when the context ends; for condition_variable_any waits.
  std::stop_token StopToken() const;
  // The monotonic deadline of the context's clock, if any.
  std::optional<nanoseconds> Deadline() const;
  // Time left until the deadline (never negative), if there is one.
  std::optional<nanoseconds> Remaining() const;
  // An eventfd that becomes readable when the context ends, for poll() next to a descriptor.
  // Created on first use and owned by the context.
  int WaitFd() const;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock&, nanoseconds);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Ends its context when called or destroyed, whichever comes first.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(CancelFunc&&) noexcept = default;
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc();

  // Ends the context with Canceled(); cause, when given, is what Cause() reports.
  void operator()(Error cause = {}) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock&, nanoseconds);
  explicit CancelFunc(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends with DeadlineExceeded() once clock's monotonic time reaches deadline.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, nanoseconds deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, nanoseconds timeout,
                                           Clock& clock = SystemClock());
// A context that is never cancelled and has no deadline, for work that must finish.
Context WithoutCancel(const Context& parent);

}  // namespace tavmin::base
