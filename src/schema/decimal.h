#pragma once
// Exact arithmetic on JSON number literals: the strict reader keeps numbers as their text, and the
// schema compares them by value (1 == 1.0 == 1e0) without a lossy trip through binary floating point.

#include <cstdint>
#include <string_view>

namespace tavmin::schema::detail {

// A view of a number literal as sign, significant digits and a power of ten. The digits are the
// integer and fraction digits of the literal without leading or trailing zeros, so equal values
// have equal digits and exponents (zero has no digits).
class Decimal {
 public:
  // Reads a JSON number literal; false when text is none.
  static bool Parse(std::string_view text, Decimal* out);

  bool negative() const { return negative_; }
  bool zero() const { return begin_ == end_; }
  size_t digit_count() const { return end_ - begin_; }
  // The i-th significant digit, 0 <= i < digit_count(), as 0..9.
  int digit(size_t i) const {
    size_t at = begin_ + i;
    return (at < int_.size() ? int_[at] : frac_[at - int_.size()]) - '0';
  }
  // value = digits * 10^exponent.
  int64_t exponent() const { return exponent_; }
  bool is_integer() const { return zero() || exponent_ >= 0; }

 private:
  std::string_view int_;
  std::string_view frac_;
  size_t begin_ = 0;
  size_t end_ = 0;
  int64_t exponent_ = 0;
  bool negative_ = false;
};

// <0, 0, >0 as a is less than, equal to or greater than b.
int Compare(const Decimal& a, const Decimal& b);

// A positive divisor of at most 18 significant digits, for multipleOf.
struct Divisor {
  uint64_t digits = 1;
  int64_t exponent = 0;
  static bool From(const Decimal& d, Divisor* out);
};

bool IsMultipleOf(const Decimal& value, const Divisor& divisor);

// A hash that agrees with Compare: equal values hash alike.
uint64_t Hash(const Decimal& d);

}  // namespace tavmin::schema::detail
