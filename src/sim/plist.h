#pragma once
// A property-list value as the platform's registry and configuration store hand it out: booleans,
// integers, reals, strings, data, dates, arrays and dictionaries. The layer reads them from JSON
// files that tests write; JSON cannot say every property-list type, so a few shapes are read as the
// types JSON lacks:
// - a number with a fraction or an exponent is a real, any other number an integer (a real when it
//   does not fit 64 bits);
// - an object of exactly one member "$date" (a number of seconds since 2001-01-01) is a date;
// - an object of exactly one member "$data" (a string) is data.
// JSON null has no property-list form and is refused. A dictionary keeps its entries in the order
// they were read. Its keys are property-list values: the platform allows any type there, and its
// readers must cope.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "strictjson/value.h"

namespace tavmin::sim {

class Plist {
 public:
  enum class Kind : uint8_t { kBool, kInteger, kReal, kString, kData, kDate, kArray, kDict };
  using Array = std::vector<Plist>;
  using Dict = std::vector<std::pair<Plist, Plist>>;

  static Plist Bool(bool b);
  static Plist Integer(int64_t i);
  static Plist Real(double d);
  static Plist String(std::string bytes);  // bytes need not be valid UTF-8
  static Plist Data(std::string bytes);
  static Plist Date(double seconds);
  static Plist MakeArray(Array items = {});
  static Plist MakeDict(Dict entries = {});

  Kind kind() const { return kind_; }
  bool boolean() const { return bool_; }
  int64_t integer() const { return int_; }
  double real() const { return real_; }
  const std::string& bytes() const { return bytes_; }  // string or data
  const Array& array() const { return items_; }
  const Dict& dict() const { return entries_; }
  Array& array() { return items_; }
  Dict& dict() { return entries_; }

 private:
  explicit Plist(Kind kind) : kind_(kind) {}

  Kind kind_ = Kind::kBool;
  bool bool_ = false;
  int64_t int_ = 0;
  double real_ = 0;
  std::string bytes_;
  Array items_;
  Dict entries_;
};

// The property list a JSON value stands for (rules above). Fails on null and on a "$date" or
// "$data" object whose member has the wrong type.
base::Result<Plist> PlistFromJSON(const strictjson::Value& v);

// ---- The XML form of a property list, as bundles carry their Info.plist.

// The most bytes and nesting levels ParsePlistXML accepts; a bundle's information dictionary is a
// few kilobytes.
inline constexpr size_t kMaxPlistXML = 262144;
inline constexpr size_t kMaxPlistDepth = 32;

// The value of an XML property list: one "plist" root element holding one value of the elements
// "dict" (alternating "key" and value), "array", "string", "integer" (decimal, or hexadecimal
// after "0x"), "real", "true", "false", "date" (UTC, "YYYY-MM-DDTHH:MM:SSZ") and "data" (Base64,
// white space ignored). Any other form, an entity declaration, text between elements, a repeated
// dictionary key, or input beyond the bounds above is refused.
base::Result<Plist> ParsePlistXML(std::string_view xml);

// The member of a dictionary under a string key; null when p is not a dictionary or has none.
const Plist* PlistMember(const Plist& p, std::string_view key);

}  // namespace tavmin::sim
