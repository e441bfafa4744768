/*
 * Carries either a value or an Error out of a call, with the error's own ok() telling which.
 * Callers test ok() before value(), * or ->, which only assert it.
 */
#pragma once
// Result<T>: a value or the error that prevented it.

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace tavmin::base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // A success Error would make ok() true while value_ is empty.
  Result(Error error) : error_(std::move(error)) { assert(!error_.ok()); }  // NOLINT

  bool ok() const noexcept { return error_.ok(); }
  const Error& error() const noexcept { return error_; }

  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  // Refers into this Result, so the value must be moved out before a temporary Result ends.
  T&& value() && { assert(ok()); return std::move(*value_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace tavmin::base
