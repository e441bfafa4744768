/*
 * Pins down what Decode and DecodeFirst do with small inputs: the error text of a refusal, the
 * inputs that sit just inside a limit, and what a parsed value keeps of its source. The refusal,
 * edge and size tests go through Outcome, which folds success and failure into one string.
 * DecodeFirst stops after one value, so its test passes the remainder to CheckTrailingData and
 * compares the error of whichever step failed. The tables use EXPECT with the case name as label,
 * so one bad row does not hide the rows after it.
 */
#include "strictjson/strictjson.h"

#include <string>

#include <gtest/gtest.h>

namespace tavmin::strictjson {
namespace {

// Nothing stands between the two runs, so the innermost container is empty: Nested(3, '[', ']') is
// "[[[]]]". With braces only depth 1 would be valid JSON, since an object inside an object needs a
// key.
std::string Nested(int depth, char open, char close) {
  return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

// What Decode says about one input: "" for success, otherwise the error text.
std::string Outcome(std::string_view in) {
  base::Result<Value> v = Decode(in);
  return v.ok() ? std::string() : v.error().Message();
}

// Some rows carry two faults and so fix which check speaks first. The escape scan covers the whole
// text before the structural walk begins, hence "truncated Unicode" for a text whose array is
// already broken at its second comma.
TEST(Decode, RefusesEachFailureWithItsText) {
  struct Case {
    std::string name;
    // Built from a literal, so the text ends at its first zero byte; an input that contains one
    // would need an explicit length.
    std::string input;
    // Compared as a whole, so rewording an error in the reader breaks its rows here.
    std::string want;
  };
  // The depth rows count arrays and objects together: one object around Nested(64) makes 65
  // levels, one above kMaxDepth. "01" is trailing data because 0 is a complete number and the 1 is
  // left over. "nul" runs out of input while "trve" meets a wrong letter, so they get different
  // texts.
  const Case cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}", "invalid JSON encoding or size"},
      {"invalid UTF-8 in a string", "\"\xC3\x28\"", "invalid JSON encoding or size"},
      {"overlong UTF-8", "\"\xC0\xAF\"", "invalid JSON encoding or size"},
      {"UTF-8 encoded surrogate", "\"\xED\xA0\x80\"", "invalid JSON encoding or size"},
      {"invalid UTF-8 outside strings", "[1,\xFF]", "invalid JSON encoding or size"},
      {"backslash as the last byte", "\"abc\\", "truncated escape"},
      {"\\u with three digits at the end", "\"\\u12", "truncated Unicode"},
      {"\\u with non-hex digits", "\"\\u12G4\"", "invalid Unicode escape"},
      {"lone low surrogate", "\"\\uDC00\"", "unpaired surrogate"},
      {"high surrogate alone", "\"\\uD800\"", "unpaired surrogate"},
      {"high surrogate then a plain escape", "\"\\uD800\\n\"", "unpaired surrogate"},
      {"high surrogate then a high one", "\"\\uD800\\uD800\"", "unpaired surrogate"},
      {"high surrogate then a truncated low", "\"\\uD800\\uDC", "unpaired surrogate"},
      {"pair in reverse order", "\"\\uDC00\\uD800\"", "unpaired surrogate"},
      {"escape error in a key", "{\"\\uZZZZ\":1}", "invalid Unicode escape"},
      {"escape error wins over a syntax error before it", "[1,,2] \"\\u12", "truncated Unicode"},
      {"65 nested arrays", Nested(65, '[', ']'), "JSON nesting limit"},
      {"65 nested objects", "{\"a\":" + Nested(64, '[', ']') + "}", "JSON nesting limit"},
      {"number as key", "{1:2}", "invalid JSON key"},
      {"trailing comma in object", "{\"a\":1,}", "invalid JSON key"},
      {"duplicate key", "{\"a\":1,\"a\":2}", "duplicate JSON key"},
      {"duplicate key through an escape", "{\"ab\":1,\"\\u0061b\":2}", "duplicate JSON key"},
      {"duplicate key among many", [] {
         // Writes members k0 to k39, each followed by a comma, so the closing piece can append k17
         // again as the 41st member. The first k17 lies far back, so a check against the previous
         // key alone would miss it.
         std::string s = "{";
         for (int i = 0; i < 40; ++i) s += "\"k" + std::to_string(i) + "\":0,";
         return s + "\"k17\":1}";
       }(),
       "duplicate JSON key"},
      {"object closed by a bracket", "{\"a\":1]", "invalid object"},
      {"object missing a comma", "{\"a\":1 \"b\":2}", "invalid object"},
      {"object cut short", "{\"a\":1", "invalid object"},
      {"array closed by a brace", "[1}", "invalid array"},
      {"array missing a comma", "[1 2]", "invalid array"},
      {"array cut short", "[1", "invalid array"},
      {"closing bracket as value", "]", "unexpected delimiter"},
      {"trailing comma in array", "[1,]", "unexpected delimiter"},
      {"closing brace as member value", "{\"a\":}", "unexpected delimiter"},
      {"two objects", "{}{}", "trailing JSON"},
      {"two numbers", "1 2", "trailing JSON"},
      {"garbage after value", "{} x", "trailing JSON"},
      {"letter after number", "12x", "trailing JSON"},
      {"empty input", "", "unexpected end of JSON input"},
      {"only white space", " \n\t", "unexpected end of JSON input"},
      {"bad literal", "nul", "unexpected end of JSON input"},
      {"misspelt literal", "trve", "invalid JSON literal"},
      {"leading zero", "01", "trailing JSON"},
      {"bare minus", "-", "unexpected end of JSON input"},
      {"fraction without digits", "1.x", "invalid JSON number"},
      {"plus sign", "+1", "invalid character looking for beginning of JSON value"},
      {"control character in string", "\"a\tb\"", "invalid control character in JSON string"},
      {"unknown escape", "\"\\x\"", "invalid escape in JSON string"},
      {"unterminated string", "\"abc", "unterminated JSON string"},
      {"missing colon", "{\"a\" 1}", "missing colon after JSON object key"},
      {"single quotes", "'a'", "invalid character looking for beginning of JSON value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.input), c.want) << c.name;
  }
}

TEST(Decode, AcceptsTheEdges) {
  struct Case {
    std::string name;
    std::string input;
  };
  // Counterparts of the refusals above: 64 levels equal kMaxDepth and pass where 65 fail. The last
  // row is the exception; its two bytes begin a three-byte UTF-8 sequence that never finishes.
  const Case cases[] = {
      {"64 nested arrays", Nested(64, '[', ']')},
      {"surrogate pair", "\"\\uD83D\\uDE00\""},
      {"lower-case hex", "\"\\u00e9\\ud83d\\ude00\""},
      {"upper-case hex", "\"\\u00E9\\uD83D\\uDE00\""},
      {"empty object then a space", "{} "},
      {"white space around", " \r\n\t[ 1 , { \"a\" : null } ]\n"},
      {"same key in two objects", "[{\"a\":1},{\"a\":2}]"},
      {"escaped quote does not end the string", "\"a\\\"b\\\\\""},
      {"backslash outside strings is not an escape error", "[\"a\"]"},
      {"two-byte BOM-like prefix is checked as UTF-8 only", "\xEF\xBB"},
  };
  for (const Case& c : cases) {
    // rfind with position 0 can match only at the start of the name. The row is picked by that
    // name, so renaming it would send it to the success check below.
    if (c.name.rfind("two-byte", 0) == 0) {
      // Shorter than three bytes: not tested for a byte-order mark, but still invalid UTF-8.
      EXPECT_EQ(Outcome(c.input), "invalid JSON encoding or size") << c.name;
      continue;
    }
    EXPECT_EQ(Outcome(c.input), "") << c.name;
  }
}

TEST(Decode, SizeBoundIsExact) {
  // A string value padded to exactly the limit is examined; one byte more is refused unread.
  std::string at_limit = "\"" + std::string(kMaxBytes - 2, 'a') + "\"";
  // Two quotes and 1,048,574 letters make 1,048,576 bytes. The test stops here if that is off,
  // since the next check means something only at the exact limit.
  ASSERT_EQ(at_limit.size(), kMaxBytes);
  EXPECT_EQ(Outcome(at_limit), "");
  // One letter more brings the text to 1,048,577 bytes, and it is otherwise valid, so only the
  // size can cause the refusal.
  std::string over = "\"" + std::string(kMaxBytes - 1, 'a') + "\"";
  EXPECT_EQ(Outcome(over), "invalid JSON encoding or size");
  // Refused before parsing: even a malformed escape does not get its own error.
  std::string over_bad = "\"\\u" + std::string(kMaxBytes, 'a');
  EXPECT_EQ(Outcome(over_bad), "invalid JSON encoding or size");
}

TEST(Decode, KeepsNumbersAndStringsAsWritten) {
  // The raw literal keeps the backslashes, so the reader and not the compiler decodes the escapes.
  base::Result<Value> v = Decode(R"({"n":[1.50,-0,1E+3,12345678901234567890123],"s":"\u00e9\ud83d\ude00\/\n","t":true,"z":null})");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  const Value* n = v->Find("n");
  ASSERT_NE(n, nullptr);
  // Asserted before the elements are indexed, because a shorter array would be read out of bounds.
  ASSERT_EQ(n->array().size(), 4u);
  EXPECT_EQ(n->array()[0].text(), "1.50");
  EXPECT_EQ(n->array()[1].text(), "-0");
  EXPECT_EQ(n->array()[2].text(), "1E+3");
  // These 23 digits exceed what a 64-bit integer can hold, so the check passes only while numbers
  // are kept as text.
  EXPECT_EQ(n->array()[3].text(), "12345678901234567890123");
  EXPECT_EQ(v->Find("s")->text(), "\xC3\xA9\xF0\x9F\x98\x80/\n");
  EXPECT_TRUE(v->Find("t")->as_bool());
  EXPECT_TRUE(v->Find("z")->is_null());
  // Members keep the order written.
  ASSERT_EQ(v->object().size(), 4u);
  EXPECT_EQ(v->object()[0].first, "n");
  EXPECT_EQ(v->object()[3].first, "z");
}

// A repeated key takes the new value but keeps its first place, so a, b, a is written with a in
// front. E2 82 and E2 83 are both cut short and turn into two U+FFFD each, so they merge, while
// the complete E2 82 AC stays a key of its own. Depth 200 lies between kMaxDepth and
// kMaxStoredDepth.
TEST(DecodeFirst, ReadsTheFirstValueOrdinarily) {
  struct Case {
    std::string name;
    std::string input;
    std::string want_error;  // of DecodeFirst then CheckTrailingData
    std::string want_value;  // WriteValue of the result
  };
  const Case cases[] = {
      {"trailing white space", "{\"a\":1}\n \t", "", R"({"a":1})"},
      {"second object", "{\"a\":1}{\"b\":2}", "trailing JSON data", ""},
      {"second number", "1 2", "trailing JSON data", ""},
      {"garbage", "{} x", "trailing JSON data", ""},
      {"repeated key keeps the last", R"({"a":1,"b":2,"a":3})", "", R"({"a":3,"b":2})"},
      {"lone surrogate read as U+FFFD", R"("\ud800x")", "", R"("\ufffdx")"},
      // Keys are held as the writer writes them: each invalid byte as U+FFFD, so keys written
      // alike are one key and the last one wins.
      {"keys differing only in invalid bytes", "{\"a\xFF\":1,\"b\":2,\"a\xFE\":3}", "",
       R"({"a\ufffd":3,"b":2})"},
      {"invalid byte and escaped U+FFFD", "{\"a\\ufffd\":1,\"a\xC0\":2}", "", R"({"a\ufffd":2})"},
      {"one U+FFFD per invalid byte", "{\"\xE2\x82\":1,\"\xE2\x82\xAC\":2,\"\xE2\x83\":3}", "",
       "{\"\\ufffd\\ufffd\":3,\"\xE2\x82\xAC\":2}"},
      {"syntax error of the first value", "{\"a\":}", "unexpected delimiter", ""},
      {"deeper than the strict bound", Nested(200, '[', ']'), "", Nested(200, '[', ']')},
      {"deeper than the stored bound", Nested(kMaxStoredDepth + 1, '[', ']'), "JSON nesting limit", ""},
  };
  for (const Case& c : cases) {
    std::string_view rest;
    base::Result<Value> v = DecodeFirst(c.input, &rest);
    // rest is examined only after a successful read; otherwise the reader's own error is the one
    // compared.
    base::Error err = v.ok() ? CheckTrailingData(rest) : v.error();
    EXPECT_EQ(err.Message(), c.want_error) << c.name;
    // Rows that expect an error leave want_value empty, as there is no accepted value to write.
    if (err.ok()) {
      EXPECT_EQ(WriteValue(*v), c.want_value) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavmin::strictjson
