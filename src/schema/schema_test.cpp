/*
 * Checks the validator from the outside: schema text is decoded, compiled into a Document, and its
 * Root or a named definition is run on decoded values. Most keyword tests are tables of schema,
 * value and verdict handed to ExpectAll, which asks Valid and Explain the same question. The
 * remaining tests look at what a table cannot show: error texts, explanations, time bounds, a
 * substituted regex engine and use from several threads. A validator pointer taken from Find or
 * Root is usable just while its Document lives, so each test holds the shared_ptr for as long as
 * it validates.
 */
#include "schema/schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "strictjson/reader.h"

namespace tavmin::schema {
namespace {

// Text that does not decode is recorded as a failure without stopping the test, and a default
// Value stands in. The message calls error() safely because gtest evaluates the streamed part only
// when the expectation fails.
strictjson::Value J(std::string_view text) {
  auto v = strictjson::Decode(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().Message();
  return v.ok() ? *v : strictjson::Value();
}

// Returns null after recording a failure, so callers check the pointer before using it. The
// decoded schema is a temporary that is gone after the Compile statement, so the Document has to
// own whatever it needs later.
std::shared_ptr<const Document> MustCompile(std::string_view schema, const Options& options = {}) {
  auto doc = Document::Compile(J(schema), options);
  EXPECT_TRUE(doc.ok()) << schema << ": " << doc.error().Message();
  return doc.ok() ? *doc : nullptr;
}

struct Case {
  std::string_view schema;
  std::string_view value;
  bool valid;
};

// Each case compiles its own Document, so no state carries over from one row to the next.
void ExpectAll(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto doc = MustCompile(c.schema);
    // A schema that fails to compile is already recorded; skipping it lets the remaining rows run.
    if (doc == nullptr) continue;
    EXPECT_EQ(doc->Root().Valid(J(c.value)), c.valid) << c.schema << " on " << c.value;
    // The explaining walk reaches the same verdict.
    EXPECT_EQ(doc->Root().Explain(J(c.value)).empty(), c.valid) << c.schema << " on " << c.value;
  }
}

// Numbers are judged by value, not spelling: 1.0 and 1e3 are integers, and const 1 accepts 1.0.
// Kinds never mix, so the string "1" is not 1 and false is not 0, even nested as in [[0]] against
// [false]. Objects compare without regard to member order, while [1,2] and [2,1] differ.
TEST(Schema, TypesAndValues) {
  ExpectAll({
      {R"({"type":"integer"})", "1", true},
      {R"({"type":"integer"})", "1.0", true},
      {R"({"type":"integer"})", "1e3", true},
      {R"({"type":"integer"})", "1.5", false},
      {R"({"type":"integer"})", R"("1")", false},
      {R"({"type":"number"})", "1.5", true},
      {R"({"type":"number"})", "null", false},
      {R"({"type":["string","null"]})", "null", true},
      {R"({"type":["string","null"]})", R"("x")", true},
      {R"({"type":["string","null"]})", "0", false},
      {R"({"type":"boolean"})", "false", true},
      {R"({"type":"boolean"})", "0", false},
      {R"({"type":"object"})", "{}", true},
      {R"({"type":"object"})", "[]", false},
      {R"({"type":"array"})", "[]", true},
      {R"({"const":"1.0"})", R"("1.0")", true},
      {R"({"const":1})", "1.0", true},
      {R"({"const":1})", R"("1")", false},
      {R"({"const":{"a":[1,{"b":null}],"c":true}})", R"({"c":true,"a":[1.0,{"b":null}]})", true},
      {R"({"const":{"a":1}})", R"({"a":1,"b":2})", false},
      {R"({"const":[1,2]})", "[2,1]", false},
      {R"({"const":null})", "null", true},
      {R"({"const":false})", "0", false},
      {R"({"enum":["a","b",2]})", R"("b")", true},
      {R"({"enum":["a","b",2]})", "2.0", true},
      {R"({"enum":["a","b",2]})", R"("c")", false},
      {R"({"enum":[[0]]})", "[false]", false},
      {"true", R"({"anything":[1]})", true},
      {"false", "null", false},
      {"{}", "[1,2]", true},
  });
}

TEST(Schema, Strings) {
  ExpectAll({
      // Lengths count code points, not bytes or UTF-16 units.
      {R"({"minLength":2})", R"("\u00e9\u00e9")", true},
      {R"({"maxLength":2})", R"("\u00e9\u00e9")", true},
      {R"({"maxLength":1})", R"("\ud83d\ude00")", true},
      {R"({"maxLength":1})", R"("ab")", false},
      {R"({"minLength":3})", R"("\u00e9\u00e9")", false},
      {R"({"minLength":2})", R"("\ud83d\ude00")", false},
      {R"({"minLength":1,"maxLength":1})", R"("")", false},
      {R"({"maxLength":2.0})", R"("abc")", false},
      {R"({"minLength":3})", "12", true},  // applies to strings only
      // A pattern is a search unless it anchors itself.
      {R"({"pattern":"b+"})", R"("abbc")", true},
      {R"({"pattern":"^b+$"})", R"("abbc")", false},
      {R"({"pattern":"Z$"})", R"("2020-01-01T00:00:00Z")", true},
      {R"({"pattern":"Z$"})", R"("Z\n")", false},
      {R"({"pattern":"^a"})", "[1]", true},
      {R"({"format":"date-time","pattern":"Z$"})", R"("2020-01-01T00:00:00+01:00")", false},
      {R"({"format":"date-time"})", R"("2020-02-30T00:00:00Z")", false},
      {R"({"format":"date"})", R"("2020-02-29")", true},
      {R"({"format":"uuid"})", R"("01890a5d-ac96-774b-bcce-b302099a8057")", true},
      {R"({"format":"uuid"})", R"("01890a5dac96774bbcceb302099a8057")", false},
      {R"({"format":"uri"})", R"("https://example.com/a")", true},
      {R"({"format":"uri"})", R"("/a")", false},
      {R"({"format":"email"})", R"("a@example.com")", true},
      {R"({"format":"email"})", R"("a@@example.com")", false},
      {R"({"format":"iana-timezone"})", R"("Not/A_Zone!")", true},  // unknown formats are not checked
      {R"({"format":"date"})", "20200229", true},                   // formats apply to strings only
  });
}

// The look-aheads stand after the optional "*." prefix, so they judge the name without its
// wildcard. The dotted numbers are refused with and without that prefix; their last label would
// also have to begin with a letter.
TEST(Schema, HostNamesAndHostilePatterns) {
  // The contracts' host-name definition: its look-ahead is run as a length rule (see schemaregexp).
  auto doc = MustCompile(R"({"$defs":{"Domain":{"type":"string","minLength":3,"maxLength":253,
    "pattern":"^(?:\\*\\.)?(?=.{1,253}$)(?![0-9]+(?:\\.[0-9]+){3}$)(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z](?:[a-z0-9-]{0,61}[a-z0-9])?$"},
    "Hostile":{"type":"string","pattern":"^(a+)+$"}}})");
  ASSERT_NE(doc, nullptr);
  const Validator* domain = doc->Find("Domain");
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefgh.";
  // The loop stops at 29 groups of 9, or 261 characters. Cutting to 250 keeps 27 whole groups and
  // "abcdefg", so the last label becomes "abcdefgcom" and the name is exactly at the limit. One
  // more character in front must then fail.
  long_name = long_name.substr(0, 250) + "com";  // 253 bytes
  struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"example.com", true},
      {"*.example.com", true},
      {"192.168.0.1", false},
      {"*.192.168.0.1", false},
      {"Example.com", false},
      {long_name, true},
      {"*." + long_name, false},  // 255 characters
      {"a" + long_name, false},
  };
  // Values are built directly from the text, without going through the JSON reader.
  for (const auto& c : cases) {
    EXPECT_EQ(domain->Valid(strictjson::Value::String(c.text)), c.valid) << c.text;
  }
  // Ten thousand characters that would send a backtracking engine into exponential time.
  auto start = std::chrono::steady_clock::now();
  // The final "!" makes the match fail after the long run of a's. That is the costly case for
  // backtracking, which would try the many ways of splitting the run between the two nested plus
  // signs.
  EXPECT_FALSE(doc->Find("Hostile")->Valid(strictjson::Value::String(std::string(10000, 'a') + "!")));
  EXPECT_TRUE(doc->Find("Hostile")->Valid(strictjson::Value::String(std::string(10000, 'a'))));
  // One bound covers both matches. It is loose enough for a slow machine, yet far below
  // exponential time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Several rows fail if literals pass through a double: -1e-400 would become zero and satisfy
// minimum 0, and 1.49999999999999999999999 would round to 1.5. Likewise 0.01 has no exact binary
// form, yet 19.99 is exactly 1999 times it, while 19.999 is 1999.9 times it and is refused.
TEST(Schema, Numbers) {
  ExpectAll({
      {R"({"minimum":0})", "0", true},
      {R"({"minimum":0})", "-0", true},
      {R"({"minimum":0})", "-1e-400", false},
      {R"({"minimum":1.5})", "1.49999999999999999999999", false},
      {R"({"maximum":9007199254740991})", "9007199254740991", true},
      {R"({"maximum":9007199254740991})", "9007199254740992", false},
      {R"({"maximum":1e2})", "100.0", true},
      {R"({"minimum":1,"maximum":1})", "1.0", true},
      {R"({"multipleOf":60})", "3600", true},
      {R"({"multipleOf":60})", "3601", false},
      {R"({"multipleOf":0.01})", "19.99", true},
      {R"({"multipleOf":0.01})", "19.999", false},
      {R"({"minimum":5})", R"("1")", true},
  });
}

// Uniqueness uses the same equality as const: 1 and 1.0 are duplicates, as are two objects with
// their members swapped, but [1] and [true] are not. With contains, minContains defaults to 1,
// which is why the empty array fails until minContains is 0. The bounds count matching elements,
// so ["x","y","x"] has two for const "x" and meets minContains 2.
TEST(Schema, Arrays) {
  ExpectAll({
      {R"({"items":{"type":"integer"}})", "[1,2,3]", true},
      {R"({"items":{"type":"integer"}})", "[1,2,3.5]", false},
      {R"({"items":false})", "[]", true},
      {R"({"items":false})", "[0]", false},
      {R"({"minItems":2,"maxItems":3})", "[1]", false},
      {R"({"minItems":2,"maxItems":3})", "[1,2,3]", true},
      {R"({"minItems":2,"maxItems":3})", "[1,2,3,4]", false},
      {R"({"uniqueItems":true})", "[1,2]", true},
      {R"({"uniqueItems":true})", "[1,1.0]", false},
      {R"({"uniqueItems":true})", R"([{"a":1,"b":2},{"b":2,"a":1}])", false},
      {R"({"uniqueItems":true})", R"([[1],[true]])", true},
      {R"({"uniqueItems":true})", R"([0,false,null,"0",[],{}])", true},
      {R"({"uniqueItems":false})", "[1,1]", true},
      {R"({"contains":{"const":"x"}})", R"(["a","x"])", true},
      {R"({"contains":{"const":"x"}})", R"(["a","b"])", false},
      {R"({"contains":{"const":"x"}})", "[]", false},
      {R"({"contains":{"const":"x"},"minContains":0})", "[]", true},
      {R"({"contains":{"const":"x"},"minContains":0,"maxContains":1})", R"(["x","x"])", false},
      {R"({"contains":{"const":"x"},"minContains":2})", R"(["x","y","x"])", true},
      {R"({"contains":{"const":"x"},"minContains":2})", R"(["x","y"])", false},
      {R"({"contains":{"const":"x"},"maxContains":2})", R"(["x","x","x"])", false},
      {R"({"maxContains":0})", R"(["x"])", true},  // without contains it says nothing
      {R"({"contains":{"type":"string"}})", R"({"a":"x"})", true},
  });
}

// additionalProperties looks at members that properties does not name. In {"a":"x","b":2} the
// integer rule therefore applies to b, while the string in a is left to its own empty schema.
// Names such as a/b and ~ are matched literally here; escaping belongs to pointers.
TEST(Schema, Objects) {
  ExpectAll({
      {R"({"properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false})",
       R"({"a":"x"})", true},
      {R"({"properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false})",
       R"({"a":"x","b":1})", false},
      {R"({"properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false})", "{}",
       false},
      {R"({"properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false})",
       R"({"a":1})", false},
      {R"({"properties":{"a":{"type":"string"}}})", R"({"b":1})", true},
      {R"({"properties":{"a":{}},"additionalProperties":{"type":"integer"}})", R"({"a":"x","b":2})", true},
      {R"({"properties":{"a":{}},"additionalProperties":{"type":"integer"}})", R"({"a":"x","b":"y"})",
       false},
      // A required key that properties does not name is still an additional property.
      {R"({"required":["b"],"additionalProperties":false})", R"({"b":1})", false},
      {R"({"required":["a","b"]})", R"({"b":1,"a":2})", true},
      {R"({"required":["a","b"]})", R"({"b":1,"c":2})", false},
      {R"({"properties":{"a/b":{"type":"null"},"~":{"type":"null"}}})", R"({"a/b":null,"~":null})", true},
      {R"({"required":["a"]})", "[]", true},
  });
}

TEST(Schema, ManyRequiredKeys) {
  // More required keys than fit in the per-object bit set.
  std::string required, full, short_of_one;
  // Builds k0 to k69 as the required list, an object holding all of them, and one that lacks k65.
  for (int i = 0; i < 70; ++i) {
    std::string key = "\"k" + std::to_string(i) + "\"";
    required += (i ? "," : "") + key;
    full += (i ? "," : "") + key + ":" + std::to_string(i);
    // Index 65 cannot be numbered within a 64-bit word, so tracking only the first 64 keys would
    // miss the gap.
    if (i != 65) short_of_one += (short_of_one.empty() ? "" : ",") + key + ":0";
  }
  auto doc = MustCompile(R"({"required":[)" + required + "]}");
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(doc->Root().Valid(J("{" + full + "}")));
  EXPECT_FALSE(doc->Root().Valid(J("{" + short_of_one + "}")));
  // A missing key has no place of its own in the value, so the pointer names the object and the
  // keyword is followed by the key.
  EXPECT_EQ(doc->Root().Explain(J("{" + short_of_one + "}")), "#: required \"k65\"");
}

// For the oneOf rows, 1 matches the integer branch alone, 3 matches both and 1.5 matches neither,
// so just the first passes. An if that fails selects else, or nothing when else is absent. The if
// on kind also lists it under required, because properties by itself accepts an object without
// that member and would wrongly select then.
TEST(Schema, Combinators) {
  ExpectAll({
      {R"({"allOf":[{"minimum":1},{"maximum":3}]})", "2", true},
      {R"({"allOf":[{"minimum":1},{"maximum":3}]})", "4", false},
      {R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "5", true},
      {R"({"anyOf":[{"type":"string"},{"minimum":3}]})", "1", false},
      {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "1", true},
      {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "3", false},
      {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "1.5", false},
      {R"({"if":{"const":1},"then":{"type":"integer"},"else":{"type":"string"}})", R"("x")", true},
      {R"({"if":{"const":1},"then":{"type":"integer"},"else":{"type":"string"}})", "2", false},
      {R"({"if":{"const":1},"then":{"type":"integer"},"else":{"type":"string"}})", "1", true},
      {R"({"if":{"const":1},"then":{"maximum":0}})", "1", false},
      {R"({"if":{"const":1},"then":{"maximum":0}})", "2", true},
      {R"({"then":{"maximum":0}})", "2", true},  // then without if says nothing
      {R"({"if":{"required":["kind"],"properties":{"kind":{"const":"a"}}},"then":{"required":["a"]},"else":{"required":["b"]}})",
       R"({"kind":"a","b":1})", false},
      {R"({"if":{"required":["kind"],"properties":{"kind":{"const":"a"}}},"then":{"required":["a"]},"else":{"required":["b"]}})",
       R"({"kind":"c","b":1})", true},
  });
}

// Covers the ways a reference may name a place in its own document: a plain pointer, the $id
// followed by a fragment, a pointer through properties, and "#" for the root. In
// "#/$defs/odd~1name" the ~1 stands for a slash, so it reaches the definition "odd/name". That
// definition has minLength beside its $ref, and both apply; a UUID text is exactly 36 characters
// long.
TEST(Schema, ReferencesInsideTheDocument) {
  constexpr std::string_view kDoc = R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "$id": "https://contracts.example.invalid/contracts/c.schema.json",
    "$defs": {
      "ID": {"type": "string", "format": "uuid"},
      "Pair": {
        "type": "object",
        "properties": {
          "id": {"$ref": "#/$defs/ID"},
          "other": {"$ref": "https://contracts.example.invalid/contracts/c.schema.json#/$defs/ID"},
          "next": {"anyOf": [{"type": "null"}, {"$ref": "#/$defs/Pair"}]},
          "odd~name": {"$ref": "#/$defs/odd~1name"}
        },
        "required": ["id"],
        "additionalProperties": false
      },
      "odd/name": {"$ref": "#/$defs/Pair/properties/id", "minLength": 36},
      "Root": {"$ref": "#"}
    },
    "type": ["object", "null"]
  })";
  auto doc = MustCompile(kDoc);
  ASSERT_NE(doc, nullptr);
  const Validator* pair = doc->Find("Pair");
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(doc->Find("Missing"), nullptr);
  // Find takes one definition name, not a path, so a slash is part of the name it searches for.
  EXPECT_EQ(doc->Find("Pair/properties"), nullptr);
  ASSERT_NE(doc->Find("Root"), nullptr);
  // This definition is just a reference to the root, so its verdicts come from the root's type
  // list: null passes and 1 does not.
  EXPECT_TRUE(doc->Find("Root")->Valid(J("null")));
  EXPECT_FALSE(doc->Find("Root")->Valid(J("1")));

  // The JSON quotes are part of the string so that it can be spliced into the object texts as a
  // value.
  const std::string id = "\"01890a5d-ac96-774b-bcce-b302099a8057\"";
  struct {
    std::string value;
    bool valid;
  } cases[] = {
      {"{\"id\":" + id + "}", true},
      {"{\"id\":" + id + ",\"other\":" + id + "}", true},
      {"{\"id\":" + id + ",\"other\":\"x\"}", false},
      {"{\"id\":" + id + ",\"next\":{\"id\":" + id + ",\"next\":null}}", true},
      {"{\"id\":" + id + ",\"next\":{\"id\":\"nope\"}}", false},
      {"{\"id\":" + id + ",\"odd~name\":" + id + "}", true},
      {"{\"id\":1}", false},
      {"{}", false},
  };
  // In the failing next case the nested object is neither null nor a valid Pair, because its id is
  // "nope", so both anyOf branches refuse it.
  for (const auto& c : cases) EXPECT_EQ(pair->Valid(J(c.value)), c.valid) << c.value;
}

// Expected texts are fragments of the message. Those that begin with "schema #" also pin the
// pointer to the faulty subschema, as in #/$defs/A/properties/b. The pattern rows use the js
// delimiter because (?=a) is followed by a quote, and that pair of characters would close a plain
// raw string.
TEST(Schema, CompileErrors) {
  struct {
    std::string_view schema;
    std::string_view error;
  } cases[] = {
      {R"({"tpye":"string"})", R"(schema #: unknown keyword "tpye")"},
      {R"({"$defs":{"A":{"properties":{"b":{"maxLenght":3}}}}})",
       R"(schema #/$defs/A/properties/b: unknown keyword "maxLenght")"},
      {R"({"not":{}})", R"(unknown keyword "not")"},
      {R"({"exclusiveMinimum":0})", R"(unknown keyword "exclusiveMinimum")"},
      {R"({"patternProperties":{}})", R"(unknown keyword "patternProperties")"},
      {R"({"prefixItems":[]})", R"(unknown keyword "prefixItems")"},
      {R"({"$defs":{"A":{"$id":"x"}}})", "$id is allowed at the document root only"},
      {R"({"items":{"$schema":"x"}})", "$schema is allowed at the document root only"},
      {R"({"$schema":"http://json-schema.org/draft-07/schema#"})", "$schema must be"},
      {R"({"type":"text"})", "type names an unknown type"},
      {R"({"type":[]})", "type must not be an empty list"},
      {R"({"type":["string","string"]})", "type repeats a type"},
      {R"({"minLength":-1})", "minLength must be a non-negative integer"},
      {R"({"maxItems":1.5})", "maxItems must be a non-negative integer"},
      {R"({"minimum":"1"})", "minimum must be a number"},
      {R"({"multipleOf":0})", "multipleOf must be a number greater than zero"},
      {R"({"items":[{}]})", "items must be a schema"},
      {R"({"anyOf":[]})", "anyOf must be a non-empty array"},
      {R"({"required":["a","a"]})", "required repeats \"a\""},
      {R"({"required":[1]})", "required must be an array of strings"},
      {R"js({"pattern":"(?=a)"})js", "invalid pattern"},
      {R"js({"pattern":"(a)\\1"})js", "invalid pattern"},
      {R"({"properties":{"a":1}})", "schema #/properties/a: a schema must be an object or a boolean"},
      {R"({"$ref":"#/$defs/Missing"})", "names no schema of the document"},
      {R"({"$ref":"#/$defs"})", "names no schema of the document"},
      {R"({"$ref":"#anchor"})", "only JSON pointers are supported"},
      {R"({"$ref":"#/%zz"})", "is not a valid URI fragment"},
      {R"({"uniqueItems":"yes"})", "uniqueItems must be a boolean"},
      {"1", "a schema must be an object or a boolean"},
  };
  for (const auto& c : cases) {
    auto doc = Document::Compile(J(c.schema));
    // Stops the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(doc.ok()) << c.schema;
    EXPECT_NE(doc.error().Message().find(c.error), std::string::npos) << c.schema << ": " << doc.error().Message();
  }
}

// A reference is local only when its document part equals the root $id. The s.jsonx row shows that
// sharing a prefix with s.json is not enough, and the b.invalid row that the same path on another
// host is not either. The draft's own address gets no exception.
TEST(Schema, OtherDocumentsAreForbidden) {
  for (std::string_view schema : {
           R"({"$ref":"other.json#/$defs/A"})",
           R"({"$ref":"https://json-schema.org/draft/2020-12/schema"})",
           R"({"$id":"https://a.invalid/s.json","$ref":"https://b.invalid/s.json#/$defs/A","$defs":{"A":{}}})",
           R"({"$id":"https://a.invalid/s.json","$ref":"https://a.invalid/s.jsonx#/$defs/A","$defs":{"A":{}}})",
           R"({"$defs":{"A":{"$ref":"https://a.invalid/s.json#/$defs/A"}}})",  // no $id to match
       }) {
    auto doc = Document::Compile(J(schema));
    ASSERT_FALSE(doc.ok()) << schema;
    // Callers can recognise this failure by identity rather than by text.
    EXPECT_TRUE(base::Is(doc.error(), ErrExternalSchemaForbidden())) << schema << ": " << doc.error().Message();
    // The whole message is compared, so it carries no schema location, unlike the other compile
    // errors.
    EXPECT_EQ(doc.error().Message(), "external schema forbidden");
  }
}

TEST(Schema, SelfReferenceFailsCleanly) {
  // References that never descend into the value: each must end with a refusal, quickly, instead
  // of recursing until the stack runs out. The branching ones would take exponential time if a hit
  // of the depth bound merely failed one branch.
  for (std::string_view schema : {
           R"({"$ref":"#"})",
           R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})",
           R"({"anyOf":[{"$ref":"#"},{"$ref":"#"}]})",
           R"({"oneOf":[{"$ref":"#"},{"$ref":"#"},{"type":"null"}]})",
           R"({"if":{"$ref":"#"},"then":true,"else":{"$ref":"#"}})",
           R"({"allOf":[{"$ref":"#"}],"anyOf":[{"$ref":"#"}]})",
       }) {
    // Circular references compile without error; the refusal comes when a value is validated.
    auto doc = MustCompile(schema);
    ASSERT_NE(doc, nullptr);
    auto start = std::chrono::steady_clock::now();
    // With two self references per level, treating the limit as a plain branch failure would
    // double the work at each level on the way back up.
    EXPECT_FALSE(doc->Root().Valid(J("[null]"))) << schema;
    // Explain must blame the limit itself and not the keyword whose branch happened to reach it.
    EXPECT_NE(doc->Root().Explain(J("[null]")).find("schema nesting limit"), std::string::npos) << schema;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << schema;
  }
  // Recursion that consumes the value is fine at the deepest nesting the reader admits.
  auto tree = MustCompile(R"({"type":"array","items":{"$ref":"#"}})");
  ASSERT_NE(tree, nullptr);
  // The root takes the outermost array and the reference is followed for the 63 arrays inside it.
  // The innermost one is empty, which ends the recursion.
  std::string deep = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(tree->Root().Valid(J(deep)));
}

// The pointer follows the value, not the schema: the name inside the second item is #/items/1/name
// even though its rule sits under $defs. Keys are escaped as in any JSON pointer, so a/b is shown
// as a~1b. A failed format also names which format it was.
TEST(Schema, ExplainNamesThePlaceAndKeyword) {
  auto doc = MustCompile(R"({
    "type": "object",
    "properties": {
      "items": {"type": "array", "items": {"$ref": "#/$defs/Item"}},
      "a/b": {"type": "string"},
      "at": {"type": "string", "format": "date-time"}
    },
    "additionalProperties": false,
    "$defs": {"Item": {"type": "object", "properties": {"name": {"maxLength": 2}}, "required": ["name"]}}
  })");
  ASSERT_NE(doc, nullptr);
  struct {
    std::string_view value, why;
  } cases[] = {
      {R"({"items":[{"name":"ok"}]})", ""},
      {R"({"items":[{"name":"ok"},{"name":"long"}]})", "#/items/1/name: maxLength"},
      {R"({"items":[{}]})", R"(#/items/0: required "name")"},
      {R"({"a/b":1})", "#/a~1b: type"},
      {R"({"c":1})", "#/c: additionalProperties"},
      {R"({"at":"2020-01-01"})", "#/at: format date-time"},
      {"[]", "#: type"},
  };
  for (const auto& c : cases) EXPECT_EQ(doc->Root().Explain(J(c.value)), c.why) << c.value;
}

// Records each pattern it is asked for and passes the work to the default engine, so matching
// behaves as usual while the calls can be counted.
class RecordingEngine final : public schemaregexp::Engine {
 public:
  base::Result<std::unique_ptr<const schemaregexp::Regex>> Compile(std::string_view pattern) const override {
    // Copies the pattern into a string, because the view may not outlive the call.
    compiled.emplace_back(pattern);
    return schemaregexp::DefaultEngine().Compile(pattern);
  }
  // Mutable because Compile is const in the interface.
  mutable std::vector<std::string> compiled;
};

TEST(Schema, OptionsChooseEngineAndFormats) {
  // Declared ahead of the options and the document, so it outlives both; Options holds a bare
  // pointer to it.
  RecordingEngine engine;
  Options options;
  options.regex = &engine;
  options.assert_formats = false;
  auto doc = MustCompile(R"({"$defs":{
      "A":{"pattern":"^[a-z]+$"},
      "B":{"pattern":"^[a-z]+$","format":"date"},
      "C":{"pattern":"^x"}}})",
                         options);
  ASSERT_NE(doc, nullptr);
  // Each distinct pattern is compiled once, by the engine given.
  EXPECT_EQ(engine.compiled, (std::vector<std::string>{"^[a-z]+$", "^x"}));
  // "notadate" satisfies the pattern and is no date, so it passes only because formats are not
  // asserted.
  EXPECT_TRUE(doc->Find("B")->Valid(J(R"("notadate")")));
  // The capitals break the pattern, which shows that turning formats off leaves the other string
  // checks in force.
  EXPECT_FALSE(doc->Find("B")->Valid(J(R"("NotADate")")));
}

// Validation is const, so the threads share the Document without a lock. A scratch buffer kept
// inside a Validator would break that.
TEST(Schema, SharedAcrossThreads) {
  // One compiled document serves several threads at once, long uniqueItems arrays included.
  auto doc = MustCompile(R"({"$defs":{"N":{"type":"array","items":{"type":"integer","minimum":0},"uniqueItems":true}}})");
  ASSERT_NE(doc, nullptr);
  std::string big = "[";
  for (int i = 0; i < 2000; ++i) big += (i ? "," : "") + std::to_string(i);
  const strictjson::Value unique = J(big + "]");
  // Adds 1999.0 to the numbers 0 to 1999. It is an integer and not negative, so uniqueItems alone
  // can refuse it, and the clash lies between the last two elements.
  const strictjson::Value dup = J(big + ",1999.0]");
  std::vector<std::thread> threads;
  // Threads count mismatches here and the main thread asserts once. The counter is atomic because
  // several may add to it at the same time.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // Each round expects the first array to pass and the second to fail; either mistake adds
        // one.
        if (!doc->Find("N")->Valid(unique) || doc->Find("N")->Valid(dup)) ++wrong;
      }
    });
  }
  // The threads hold references to locals, so they must finish before the count is read and before
  // those locals are destroyed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tavmin::schema
