#include "schema/decimal.h"

namespace tavmin::schema::detail {

namespace {

// Exponents beyond this are saturated: no number the reader accepts (1 MiB at most) can tell the
// difference, and the arithmetic below cannot overflow.
constexpr int64_t kMaxExponent = int64_t{1} << 52;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

__extension__ typedef unsigned __int128 Wide;

uint64_t MulMod(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>(static_cast<Wide>(a) * b % m);
}

uint64_t PowMod(uint64_t base, int64_t exp, uint64_t m) {
  uint64_t result = 1 % m;
  base %= m;
  while (exp > 0) {
    if (exp & 1) result = MulMod(result, base, m);
    base = MulMod(base, base, m);
    exp >>= 1;
  }
  return result;
}

}  // namespace

bool Decimal::Parse(std::string_view text, Decimal* out) {
  Decimal d;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative_ = true;
    ++i;
  }
  size_t int_start = i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else {
    if (i >= text.size() || text[i] < '1' || text[i] > '9') return false;
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  d.int_ = text.substr(int_start, i - int_start);
  if (i < text.size() && text[i] == '.') {
    size_t frac_start = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == frac_start) return false;
    d.frac_ = text.substr(frac_start, i - frac_start);
  }
  int64_t exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    size_t exp_start = i;
    while (i < text.size() && IsDigit(text[i])) {
      if (exp < kMaxExponent) exp = exp * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_start) return false;
    if (exp > kMaxExponent) exp = kMaxExponent;
    if (exp_negative) exp = -exp;
  }
  if (i != text.size()) return false;

  size_t total = d.int_.size() + d.frac_.size();
  auto at = [&](size_t k) { return k < d.int_.size() ? d.int_[k] : d.frac_[k - d.int_.size()]; };
  d.begin_ = 0;
  while (d.begin_ < total && at(d.begin_) == '0') ++d.begin_;
  d.end_ = total;
  while (d.end_ > d.begin_ && at(d.end_ - 1) == '0') --d.end_;
  // The last significant digit stands at position end_ of the concatenated digits, whose last
  // digit has the weight 10^-frac.size().
  d.exponent_ = d.zero() ? 0
                         : exp - static_cast<int64_t>(d.frac_.size()) + static_cast<int64_t>(total - d.end_);
  if (d.zero()) d.negative_ = false;  // -0 is 0
  *out = d;
  return true;
}

int Compare(const Decimal& a, const Decimal& b) {
  if (a.zero() || b.zero()) {
    if (a.zero() && b.zero()) return 0;
    if (a.zero()) return b.negative() ? 1 : -1;
    return a.negative() ? -1 : 1;
  }
  if (a.negative() != b.negative()) return a.negative() ? -1 : 1;
  const int sign = a.negative() ? -1 : 1;
  // Compare magnitudes: first the weight of the leading digit, then the digits.
  int64_t lead_a = a.exponent() + static_cast<int64_t>(a.digit_count());
  int64_t lead_b = b.exponent() + static_cast<int64_t>(b.digit_count());
  if (lead_a != lead_b) return lead_a < lead_b ? -sign : sign;
  size_t n = a.digit_count() < b.digit_count() ? a.digit_count() : b.digit_count();
  for (size_t i = 0; i < n; ++i) {
    int da = a.digit(i), db = b.digit(i);
    if (da != db) return da < db ? -sign : sign;
  }
  if (a.digit_count() == b.digit_count()) return 0;
  return a.digit_count() < b.digit_count() ? -sign : sign;
}

bool Divisor::From(const Decimal& d, Divisor* out) {
  if (d.zero() || d.negative() || d.digit_count() > 18) return false;
  uint64_t digits = 0;
  for (size_t i = 0; i < d.digit_count(); ++i) digits = digits * 10 + static_cast<uint64_t>(d.digit(i));
  out->digits = digits;
  out->exponent = d.exponent();
  return true;
}

bool IsMultipleOf(const Decimal& value, const Divisor& divisor) {
  if (value.zero()) return true;
  // value / divisor = (A / B) * 10^k with A, B the digit strings. A has no trailing zero, so for
  // k < 0 the quotient B * 10^-k cannot divide A; for k >= 0 the question is B | A * 10^k.
  int64_t k = value.exponent() - divisor.exponent;
  if (k < 0) return false;
  const uint64_t m = divisor.digits;
  uint64_t r = 0;
  for (size_t i = 0; i < value.digit_count(); ++i) r = (MulMod(r, 10, m) + static_cast<uint64_t>(value.digit(i))) % m;
  return MulMod(r, PowMod(10, k, m), m) == 0;
}

uint64_t Hash(const Decimal& d) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint64_t x) {
    h ^= x;
    h *= 1099511628211ull;
  };
  if (d.zero()) return h;
  mix(d.negative() ? 1 : 2);
  for (size_t i = 0; i < d.digit_count(); ++i) mix(static_cast<uint64_t>(d.digit(i)));
  mix(static_cast<uint64_t>(d.exponent()));
  return h;
}

}  // namespace tavmin::schema::detail
