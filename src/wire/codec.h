#pragma once
// The contract codec: the only way a contract record enters or leaves a process. Decoding is
// strict in three layers (the strict JSON check, the integer rule, the named schema definition);
// only a body that passes all three is read into the target. Encoding runs the same checks over
// the bytes it has just written, so nothing leaves that a peer's Decode would refuse.
//
// The contract table is compiled from the embedded schema on the first call of the process, once,
// under a once-only guard; a failed build is kept and returned by every later call. Any thread may
// call Decode and Encode at any time.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "strictjson/record.h"
#include "strictjson/value.h"

namespace tavmin::wire {

// The body fails the strict JSON check (whatever that check's own text).
extern const base::Error ErrInvalidWireJSON;     // "invalid wire JSON"
// A number that is not a plain decimal integer from 0 to 2^53 - 1.
extern const base::Error ErrInvalidIntegerToken;  // "invalid integer token"
// The contract name is not in the document.
extern const base::Error ErrUnknownWireContract;  // "unknown wire contract"

// The body violates the named contract: "invalid <kind> contract". The validator's detail is not
// reported, so a peer learns nothing beyond which contract it broke.
class ContractError final : public base::ErrorNode {
 public:
  explicit ContractError(std::string kind) : kind_(std::move(kind)) {}
  std::string Message() const override { return "invalid " + kind_ + " contract"; }
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The largest number the integer rule admits (2^53 - 1, exact in every JSON implementation).
inline constexpr std::int64_t kMaxWireInteger = 9'007'199'254'740'991;

namespace detail {
// Steps 1 to 5 of Decode: the checked generic value of body, or the first failure.
base::Result<strictjson::Value> Check(std::string_view kind, std::string_view body);
base::Error CheckIntegers(const strictjson::Value& value);
}  // namespace detail

// Decodes body as the contract kind into a generic value; target is replaced only on success.
base::Error Decode(std::string_view kind, std::string_view body, strictjson::Value& target);

// Decodes body as the contract kind into a record. Members that the contract allows but the
// record does not hold are ignored. A refused body leaves target unchanged.
template <class T>
base::Error Decode(std::string_view kind, std::string_view body, T& target) {
  auto checked = detail::Check(kind, body);
  if (!checked.ok()) return checked.error();
  // Bind reads the value already checked instead of parsing the bytes a second time: the same
  // result, and it fills a temporary that replaces target only when binding succeeds.
  return strictjson::Bind(*checked, target, strictjson::Mode::kLenient);
}

// The compact canonical bytes of a generic value, once they pass Decode as kind.
base::Result<std::string> Encode(std::string_view kind, const strictjson::Value& value);

// The compact canonical bytes of a record, once they pass Decode as kind.
template <class T>
base::Result<std::string> Encode(std::string_view kind, const T& value) {
  auto bytes = strictjson::MarshalChecked(value);
  if (!bytes.ok()) return bytes.error();
  auto checked = detail::Check(kind, *bytes);
  if (!checked.ok()) return checked.error();
  return std::move(*bytes);
}

}  // namespace tavmin::wire
