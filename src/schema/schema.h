#pragma once
// A JSON Schema validator for the draft 2020-12 keywords our contract schema uses, compiled once
// into an immutable graph and then shared read-only by every thread.
//
// The compiler knows exactly these keywords: $schema and $id (document root only), $defs, $ref
// (into the same document only), type, enum, const, properties, required, additionalProperties,
// allOf, anyOf, oneOf, if/then/else, minLength, maxLength, minimum, maximum, multipleOf, items,
// minItems, maxItems, uniqueItems, contains, minContains, maxContains, pattern, format, and the
// annotations description, default, title, examples and $comment. Any other keyword is a compile
// error: a misspelt keyword in our own schema must fail loudly instead of quietly validating less.

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "schema/decimal.h"
#include "schemaregexp/regexp.h"
#include "strictjson/value.h"

namespace tavmin::schema {

struct Options {
  const schemaregexp::Engine* regex = nullptr;  // null: schemaregexp::DefaultEngine()
  bool assert_formats = true;
};

// The compile error of a reference to any other document: "external schema forbidden".
const base::Error& ErrExternalSchemaForbidden();

namespace detail {
class Compiler;
struct Eval;
}  // namespace detail

// One compiled schema. Lives as long as the Document that made it.
class Validator {
 public:
  Validator(const Validator&) = delete;
  Validator& operator=(const Validator&) = delete;

  bool Valid(const strictjson::Value& value) const;
  // Why value fails: the JSON pointer of the offending part of value and the keyword that refused
  // it, e.g. "#/items/0/name: maxLength"; empty when value is valid. Slower than Valid.
  std::string Explain(const strictjson::Value& value) const;

 private:
  friend class detail::Compiler;
  friend struct detail::Eval;
  Validator() = default;

  enum class Format : uint8_t { kNone, kDateTime, kDate, kUuid, kUri, kEmail };
  // An object key the schema names: under properties, under required, or both.
  struct Key {
    std::string name;
    const Validator* schema = nullptr;  // set when the key is under properties
    int required_index = -1;
  };
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  bool never_ = false;  // the schema false
  uint8_t types_ = 0;   // bit set of accepted kinds; 0 when there is no type keyword
  bool has_number_checks_ = false;
  bool has_string_checks_ = false;
  bool has_array_checks_ = false;
  bool has_object_checks_ = false;
  bool has_logic_ = false;

  const strictjson::Value* const_ = nullptr;
  const strictjson::Value* enum_ = nullptr;  // an array value

  const detail::Decimal* minimum_ = nullptr;
  const detail::Decimal* maximum_ = nullptr;
  bool has_multiple_of_ = false;
  detail::Divisor multiple_of_;

  size_t min_length_ = 0;
  size_t max_length_ = kUnbounded;
  const schemaregexp::Regex* pattern_ = nullptr;
  Format format_ = Format::kNone;

  const Validator* items_ = nullptr;
  size_t min_items_ = 0;
  size_t max_items_ = kUnbounded;
  bool unique_items_ = false;
  const Validator* contains_ = nullptr;
  size_t min_contains_ = 1;
  size_t max_contains_ = kUnbounded;

  // In the order the schema lists them, which is the order peers usually write them: the walk
  // tries the next key first and falls back to a search of by_name_.
  std::vector<Key> keys_;
  std::vector<uint32_t> by_name_;  // indexes of keys_, sorted by name
  size_t required_count_ = 0;
  const Validator* additional_ = nullptr;  // null: any additional member is fine

  const Validator* ref_ = nullptr;
  std::vector<const Validator*> all_of_;
  std::vector<const Validator*> any_of_;
  std::vector<const Validator*> one_of_;
  const Validator* if_ = nullptr;
  const Validator* then_ = nullptr;
  const Validator* else_ = nullptr;
};

class Document {
 public:
  // Compiles a whole schema document. Every definition under $defs is compiled (and must compile)
  // whether or not it is used. The first failure is returned; a $ref to another document gives
  // ErrExternalSchemaForbidden().
  static base::Result<std::shared_ptr<const Document>> Compile(const strictjson::Value& doc,
                                                                const Options& options = {});

  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // The compiled definition "#/$defs/<def_name>" of the document root; null when absent.
  const Validator* Find(std::string_view def_name) const;
  const Validator& Root() const { return *root_; }

 private:
  friend class detail::Compiler;
  Document() = default;

  const Validator* root_ = nullptr;
  std::map<std::string, const Validator*, std::less<>> defs_;
  std::vector<std::unique_ptr<Validator>> nodes_;
  std::deque<strictjson::Value> values_;  // const and enum operands
  std::deque<std::string> texts_;         // the number literals that decimals_ view
  std::deque<detail::Decimal> decimals_;
  std::map<std::string, std::unique_ptr<const schemaregexp::Regex>, std::less<>> patterns_;
};

}  // namespace tavmin::schema
