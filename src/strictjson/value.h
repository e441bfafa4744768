#pragma once
// The generic JSON value that the strict reader returns. Numbers stay the decimal text they were
// written as; objects keep their members in the order written (keys are unique: the reader refuses
// duplicates).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavmin::strictjson {

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b) {
    Value v(Kind::kBool);
    v.bool_ = b;
    return v;
  }
  // text must be a JSON number literal.
  static Value Number(std::string text) {
    Value v(Kind::kNumber);
    v.text_ = std::move(text);
    return v;
  }
  static Value String(std::string text) {
    Value v(Kind::kString);
    v.text_ = std::move(text);
    return v;
  }
  static Value MakeArray(Array items = {}) {
    Value v(Kind::kArray);
    v.items_ = std::move(items);
    return v;
  }
  static Value MakeObject(Object members = {}) {
    Value v(Kind::kObject);
    v.members_ = std::move(members);
    return v;
  }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool as_bool() const { return bool_; }
  // The number's literal text, or the decoded string.
  const std::string& text() const { return text_; }
  const Array& array() const { return items_; }
  Array& array() { return items_; }
  const Object& object() const { return members_; }
  Object& object() { return members_; }

  // The member named key of an object, or null when absent (or when this is no object).
  const Value* Find(std::string_view key) const {
    for (const auto& m : members_) {
      if (m.first == key) return &m.second;
    }
    return nullptr;
  }

 private:
  explicit Value(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  Array items_;
  Object members_;
};

}  // namespace tavmin::strictjson
