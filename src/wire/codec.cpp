#include "wire/codec.h"

#include <cstdint>
#include <memory>
#include <mutex>

#include "schema/schema.h"
#include "strictjson/strictjson.h"
#include "strictjson/writer.h"
#include "wire/contracts_schema.h"

namespace tavmin::wire {

const base::Error ErrInvalidWireJSON = base::New("invalid wire JSON");
const base::Error ErrInvalidIntegerToken = base::New("invalid integer token");
const base::Error ErrUnknownWireContract = base::New("unknown wire contract");

namespace {

struct ContractTable {
  std::shared_ptr<const schema::Document> document;
  base::Error error;
};

base::Error BuildTable(ContractTable& table) {
  auto doc = strictjson::Decode(ContractsSchema());
  if (!doc.ok()) return base::Annotate("contract schema", doc.error());
  auto compiled = schema::Document::Compile(*doc);
  if (!compiled.ok()) return compiled.error();
  table.document = std::move(*compiled);
  return {};
}

// Built on the first Decode or Encode, not at start-up, so that a command that never touches a
// contract pays nothing for the compile.
const ContractTable& Table() {
  static std::once_flag once;
  static ContractTable table;
  std::call_once(once, [] {
    base::Error err = BuildTable(table);
    if (err) {
      table.document.reset();
      table.error = std::move(err);
    }
  });
  return table;
}

// One pass over the literal, which the strict reader has already held to the JSON number
// grammar (so no leading zeros, no "+"): any ".", "e" or "E" fails as not a digit, a minus sign
// passes only before zero, and more than 16 digits is past 2^53 - 1 without overflowing.
bool IntegerTokenOK(const std::string& text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  if (i == text.size() || text.size() - i > 16) return false;
  std::uint64_t n = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (negative) return n == 0;  // "-0" reads as 0
  return n <= static_cast<std::uint64_t>(kMaxWireInteger);
}

}  // namespace

namespace detail {

base::Error CheckIntegers(const strictjson::Value& value) {
  switch (value.kind()) {
    case strictjson::Value::Kind::kNumber:
      return IntegerTokenOK(value.text()) ? base::Error() : ErrInvalidIntegerToken;
    case strictjson::Value::Kind::kArray:
      for (const auto& item : value.array()) {
        if (auto err = CheckIntegers(item)) return err;
      }
      return {};
    case strictjson::Value::Kind::kObject:
      for (const auto& member : value.object()) {
        if (auto err = CheckIntegers(member.second)) return err;
      }
      return {};
    default:
      return {};
  }
}

base::Result<strictjson::Value> Check(std::string_view kind, std::string_view body) {
  auto value = strictjson::Decode(body);
  if (!value.ok()) return ErrInvalidWireJSON;
  if (auto err = CheckIntegers(*value)) return err;
  const ContractTable& table = Table();
  if (table.error) return table.error;
  const schema::Validator* validator = table.document->Find(kind);
  if (validator == nullptr) return ErrUnknownWireContract;
  if (!validator->Valid(*value)) {
    return base::Error(std::make_shared<ContractError>(std::string(kind)));
  }
  return std::move(*value);
}

}  // namespace detail

base::Error Decode(std::string_view kind, std::string_view body, strictjson::Value& target) {
  auto checked = detail::Check(kind, body);
  if (!checked.ok()) return checked.error();
  target = std::move(*checked);
  return {};
}

base::Result<std::string> Encode(std::string_view kind, const strictjson::Value& value) {
  std::string bytes = strictjson::WriteValue(value);
  auto checked = detail::Check(kind, bytes);
  if (!checked.ok()) return checked.error();
  return bytes;
}

}  // namespace tavmin::wire
