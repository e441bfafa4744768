// Values and format texts come from peers: validation must never crash, hang or disagree with its
// own explanation. An input of the form {"schema": ..., "data": ...} also exercises the compiler.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "schema/formats.h"
#include "schema/schema.h"
#include "strictjson/reader.h"

// libFuzzer looks this function up by its plain C name, so it needs C linkage and must stay
// outside the anonymous namespace below.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using tavmin::schema::Document;
using tavmin::schema::Validator;

// The root refers back to itself in two ways. The array branch descends into the value, but the
// allOf branch re-enters the root on the same value, so an input such as 1, which is neither a
// Node nor an array, exercises the nesting limit.
constexpr std::string_view kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://contracts.example.invalid/contracts/fuzz.schema.json",
  "$defs": {
    "Domain": {"type": "string", "minLength": 3, "maxLength": 253,
      "pattern": "^(?:\\*\\.)?(?=.{1,253}$)(?![0-9]+(?:\\.[0-9]+){3}$)(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z](?:[a-z0-9-]{0,61}[a-z0-9])?$"},
    "Instant": {"type": "string", "format": "date-time", "pattern": "Z$"},
    "Node": {
      "type": "object",
      "properties": {
        "id": {"type": "string", "format": "uuid"},
        "day": {"type": "string", "format": "date"},
        "at": {"$ref": "#/$defs/Instant"},
        "uri": {"type": "string", "format": "uri"},
        "mail": {"type": ["string", "null"], "format": "email"},
        "domains": {"type": "array", "items": {"$ref": "#/$defs/Domain"}, "uniqueItems": true, "maxItems": 64},
        "n": {"type": "integer", "minimum": 0, "maximum": 9007199254740991, "multipleOf": 3},
        "x": {"type": "number", "multipleOf": 0.25},
        "kind": {"enum": ["a", "b", 1, {"k": [null]}]},
        "tags": {"type": "array", "contains": {"const": "t"}, "minContains": 0, "maxContains": 2},
        "children": {"type": "array", "items": {"$ref": "#/$defs/Node"}},
        "any": {"anyOf": [{"type": "boolean"}, {"$ref": "#"}]}
      },
      "required": ["id"],
      "additionalProperties": false,
      "if": {"properties": {"kind": {"const": "a"}}, "required": ["kind"]},
      "then": {"required": ["at"]},
      "else": {"oneOf": [{"required": ["n"]}, {"required": ["x"]}, {"required": ["mail"]}]}
    }
  },
  "anyOf": [{"$ref": "#/$defs/Node"}, {"type": "array", "items": {"$ref": "#"}}, {"allOf": [{"$ref": "#"}]}]
})";

// Compiled on the first call and reused for later inputs. The static shared_ptr keeps the Document
// alive, which the returned pointer depends on. Failing to decode or compile this constant aborts,
// since no input caused it.
const Validator* FixedSchema() {
  static const std::shared_ptr<const Document> doc = [] {
    auto value = tavmin::strictjson::Decode(kSchema);
    if (!value.ok()) std::abort();
    auto compiled = Document::Compile(*value);
    if (!compiled.ok()) std::abort();
    return *compiled;
  }();
  return &doc->Root();
}

// Aborts when the two walks disagree: a valid value with an explanation, or a refused one without.
void Validate(const Validator& v, const tavmin::strictjson::Value& value) {
  if (v.Valid(value) != v.Explain(value).empty()) std::abort();
}

}  // namespace

// The format checks get the raw bytes before any decoding, so they also meet text that is not
// JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace d = tavmin::schema::detail;
  (void)d::IsDateTime(text);
  (void)d::IsDate(text);
  (void)d::IsUuid(text);
  (void)d::IsUri(text);
  (void)d::IsEmail(text);

  auto value = tavmin::strictjson::Decode(text);
  if (!value.ok()) return 0;
  // The whole input is data here, even when it has the schema and data members used next.
  Validate(*FixedSchema(), *value);
  const auto* schema = value->Find("schema");
  const auto* instance = value->Find("data");
  if (schema != nullptr && instance != nullptr) {
    auto doc = Document::Compile(*schema);
    // A schema that does not compile is an ordinary outcome. The doc variable must outlive this
    // call because Root returns a reference into it.
    if (doc.ok()) Validate((*doc)->Root(), *instance);
  }
  return 0;
}
