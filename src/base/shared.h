#pragma once
// Shared<T>: an optional value that copies share until one of them changes it (copy on write).
//
// The state record is copied for every commit and every snapshot, while most of it (lease history,
// earlier days of accounting, a journalled envelope) changes rarely. Its large members are held
// here, so that a copy costs a reference count, and a writer can recognise a member that is still
// the value it encoded before (SharesWith) instead of encoding it again.
//
// Reading never copies: operator* and operator-> give const access only. Changing goes through
// edit(), emplace() or assignment; edit() first gives this copy a value of its own when another copy
// still shares it. The shape follows std::optional so that a holder reads like one.

#include <atomic>
#include <cassert>
#include <concepts>
#include <memory>
#include <optional>
#include <utility>

namespace tavmin::base {

template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): reads like std::optional
  Shared(const T& value) : p_(std::make_shared<T>(value)) {}  // NOLINT(google-explicit-constructor)
  Shared(T&& value) : p_(std::make_shared<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  Shared(const std::optional<T>& value) {  // NOLINT(google-explicit-constructor)
    if (value) p_ = std::make_shared<T>(*value);
  }
  Shared(std::optional<T>&& value) {  // NOLINT(google-explicit-constructor)
    if (value) p_ = std::make_shared<T>(std::move(*value));
  }

  Shared& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  // Also takes a braced list of T's elements, as std::optional<T> does.
  Shared& operator=(T value) {
    p_ = std::make_shared<T>(std::move(value));
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }

  const T& operator*() const {
    assert(p_);
    return *p_;
  }
  const T* operator->() const {
    assert(p_);
    return p_.get();
  }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }

  // This copy's value, writable; copied first while another copy shares it. Must hold a value.
  T& edit() {
    assert(p_);
    if (p_.use_count() != 1) {
      p_ = std::make_shared<T>(std::as_const(*p_));
    } else {
      // The last other owner may have read the value just before it let go; its release of the
      // count must be seen before this copy writes.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *p_;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_shared<T>(std::forward<Args>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }

  // Whether both hold the very same value (or both none): true means equal without looking.
  bool SharesWith(const Shared& other) const { return p_ == other.p_; }

  std::optional<T> Optional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

  friend bool operator==(const Shared& a, const Shared& b)
    requires std::equality_comparable<T>
  {
    if (a.p_ == b.p_) return true;
    if (!a.p_ || !b.p_) return false;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Shared& a, std::nullopt_t) { return !a.p_; }

 private:
  std::shared_ptr<T> p_;
};

}  // namespace tavmin::base
