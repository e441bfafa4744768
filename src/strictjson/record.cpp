/*
 * Holds the parts of record binding that are not templates: integer, Base64 and time reading, and
 * the building of error messages. Each reading function parses into locals and assigns its result
 * parameter last, so a failure leaves the caller's value as it was. On the way out of nested
 * values, AtKey and AtIndex each add one step, and Prefix merges the steps into a single path.
 * ReadSigned and ReadUnsigned treat null as a wrong type, so callers must deal with it first,
 * whereas ReadTime accepts it and changes nothing.
 */
#include "strictjson/record.h"

#include <charconv>
#include <memory>

#include "base/bytes.h"

namespace tavmin::strictjson::detail {

namespace {

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "boolean";
    case Value::Kind::kNumber: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
  }
  // Reached only by a kind outside the cases above. Without a default label, compilers can warn
  // when a new kind has no case.
  return "value";
}

// Long number texts are cut in messages; the text came from outside.
std::string Shown(std::string_view text) {
  constexpr size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  // A number of 50 characters is shown as its first 40 and three dots.
  return std::string(text.substr(0, kMax)) + "...";
}

// Where in a record a failure happened. Nested records extend one path instead of stacking
// prefixes, so the message reads "outer.inner[2].key: what went wrong".
class FieldError final : public base::ErrorNode {
 public:
  FieldError(std::string path, base::Error cause) : path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Message() const override { return path_ + ": " + cause_.Message(); }
  // Exposes the cause, so a check for a particular error can still find it beneath the path.
  std::vector<base::Error> Unwrapped() const override { return {cause_}; }
  const std::string& path() const { return path_; }
  const base::Error& cause() const { return cause_; }

 private:
  std::string path_;
  base::Error cause_;
};

// Paths grow from the inside out: step "inner" before "[2].key" gives "inner[2].key", and step
// "outer" before that gives "outer.inner[2].key".
base::Error Prefix(std::string step, base::Error cause) {
  if (const auto* inner = dynamic_cast<const FieldError*>(cause.node())) {
    const std::string& rest = inner->path();
    // An index step begins with a bracket and attaches directly; only a name needs the dot.
    if (!rest.empty() && rest[0] != '[') step.push_back('.');
    step += rest;
    // Wraps the inner cause rather than the inner FieldError, or the message would show the inner
    // path twice.
    return base::Error(std::make_shared<FieldError>(std::move(step), inner->cause()));
  }
  return base::Error(std::make_shared<FieldError>(std::move(step), std::move(cause)));
}

// Splits a number literal; false when it carries a fraction or an exponent.
bool PlainInteger(std::string_view text, bool& negative, std::string_view& digits) {
  negative = !text.empty() && text[0] == '-';
  digits = negative ? text.substr(1) : text;
  // Catches a lone "-" as well as empty text.
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Error NotInteger(std::string_view text) {
  return base::New("number " + Shown(text) + " is not an integer");
}

base::Error OutOfRange(std::string_view text) { return base::New("number " + Shown(text) + " out of range"); }


}  // namespace

base::Error TypeError(std::string_view want, const Value& v) {
  std::string msg = "expected ";
  msg += want;
  msg += ", got ";
  msg += KindName(v);
  return base::New(std::move(msg));
}

base::Error UnknownKey(std::string_view key) {
  std::string msg = "unknown JSON key ";
  AppendString(msg, key);
  return base::New(std::move(msg));
}

base::Error AtKey(std::string_view key, base::Error cause) { return Prefix(std::string(key), std::move(cause)); }

base::Error AtIndex(size_t index, base::Error cause) {
  return Prefix("[" + std::to_string(index) + "]", std::move(cause));
}

base::Error ReadSigned(const Value& v, int64_t min, int64_t max, int64_t& out) {
  if (!v.is_number()) return TypeError("integer", v);
  bool negative;
  std::string_view digits;
  // The text decides, not the value: "1.0" and "1e3" are refused although both are whole numbers.
  if (!PlainInteger(v.text(), negative, digits)) return NotInteger(v.text());
  // Parse the magnitude unsigned so that the most negative value is reachable.
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return OutOfRange(v.text());
  int64_t x;
  if (negative) {
    // A negative magnitude may reach 9223372036854775808, one more than a positive one.
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return OutOfRange(v.text());
    // Unsigned subtraction wraps: a magnitude of 5 gives 2^64 - 5, which converts to -5. Negating
    // a signed value instead would overflow for the lowest number.
    x = mag == 0 ? 0 : static_cast<int64_t>(0 - mag);
  } else {
    if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return OutOfRange(v.text());
    x = static_cast<int64_t>(mag);
  }
  // The integer codec passes the limits of the member's type, so 200 for an int8_t stops here and
  // the codec's narrowing cast loses nothing.
  if (x < min || x > max) return OutOfRange(v.text());
  out = x;
  return {};
}

base::Error ReadUnsigned(const Value& v, uint64_t max, uint64_t& out) {
  if (!v.is_number()) return TypeError("integer", v);
  bool negative;
  std::string_view digits;
  if (!PlainInteger(v.text(), negative, digits)) return NotInteger(v.text());
  // The sign alone decides, so "-0" is refused here while ReadSigned reads it as 0.
  if (negative) return OutOfRange(v.text());
  uint64_t x = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || x > max) return OutOfRange(v.text());
  out = x;
  return {};
}

std::string Base64Encode(const Bytes& b) {
  return base::Base64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

base::Error Base64Decode(std::string_view raw, Bytes& out) {
  static const base::Error err = base::New("invalid Base64 data");
  // Line breaks inside the text are ignored, as standard decoders do.
  std::string kept;
  // Views either raw or kept, so kept is declared outside the block below and must outlive the
  // loop.
  std::string_view text = raw;
  if (raw.find_first_of("\r\n") != std::string_view::npos) {
    kept.reserve(raw.size());
    for (char c : raw) {
      if (c != '\r' && c != '\n') kept.push_back(c);
    }
    text = kept;
  }
  // Counted after line breaks are removed. Empty text passes, skips the loop and yields no bytes.
  if (text.size() % 4 != 0) return err;
  Bytes bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // Padding is recognised only in the final group of four.
    const bool last = i + 4 == text.size();
    const int a = base::Base64Sextet(text[i]);
    const int b = base::Base64Sextet(text[i + 1]);
    if (a < 0 || b < 0) return err;
    const bool pad2 = last && text[i + 2] == '=' && text[i + 3] == '=';
    const bool pad1 = last && !pad2 && text[i + 3] == '=';
    const int c = pad2 ? 0 : base::Base64Sextet(text[i + 2]);
    const int d = pad1 || pad2 ? 0 : base::Base64Sextet(text[i + 3]);
    if (c < 0 || d < 0) return err;
    // Four 6-bit values fill 24 bits, the first one highest. "TWFu" gives 19, 22, 5 and 46,
    // together 0x4D616E, the bytes of "Man".
    const uint32_t n = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                       (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
    bytes.push_back(static_cast<uint8_t>(n >> 16));
    // Padding stands for missing bytes: "TWE=" yields two and "TQ==" only one.
    if (!pad2) bytes.push_back(static_cast<uint8_t>(n >> 8));
    if (!pad1 && !pad2) bytes.push_back(static_cast<uint8_t>(n));
  }
  out = std::move(bytes);
  return {};
}

base::Error ReadTime(const Value& v, base::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError("RFC 3339 time string", v);
  base::Result<base::Time> t = base::Time::Parse(v.text());
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

}  // namespace tavmin::strictjson::detail
