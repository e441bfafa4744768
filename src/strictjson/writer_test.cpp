/*
 * Checks the writer's output byte for byte: escapes, commas, numbers, raw members and indentation.
 * Layout is first compared with text written out by hand; chunked output, the announced size and
 * the indenting writer are then compared with what AppendIndented gives. The last test sends text
 * through Decode and WriteValue repeatedly, once by way of Indent, and expects the bytes to stay
 * the same.
 */
#include "strictjson/writer.h"

#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "strictjson/strictjson.h"

namespace tavmin::strictjson {
namespace {

// A new writer has no comma due, so the result is the quoted string alone.
std::string Str(std::string_view s) {
  Writer w;
  w.String(s);
  return w.out();
}

TEST(Writer, EscapesStrings) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL is written as it is", "\x7f", "\"\x7f\""},
      {"markup characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"slash is not escaped", "a/b", R"("a/b")"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"other three-byte characters", "\xE2\x80\xA7\xE2\x82\xAC", "\"\xE2\x80\xA7\xE2\x82\xAC\""},
      {"valid multi-byte UTF-8", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence: one per byte", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"overlong form", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"U+FFFD is escaped like what it replaces", "\xEF\xBF\xBD", R"("\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(c.in), c.want) << c.name;
  }
}

TEST(Writer, PlacesCommasAndNumbers) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  // 9223372036854775808 does not fit a signed 64-bit literal, so the lowest value is reached by
  // subtraction.
  w.Int(-9223372036854775807 - 1);
  w.Uint(18446744073709551615u);
  // The literal must come out with its trailing zero, which a conversion to a double and back
  // would not keep.
  w.NumberText("1.50e-3");
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.Bool(false);
  w.EndArray();
  w.Key("b<");
  w.Bool(true);
  w.EndObject();
  EXPECT_EQ(w.out(), R"({"a":[-9223372036854775808,18446744073709551615,1.50e-3,{},[],null,false],"b\u003c":true})");
  EXPECT_TRUE(w.error().ok());
}

TEST(Writer, RawIsCompactedAndReescaped) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
    bool error;
  };
  const Case cases[] = {
      {"empty writes null", "", "null", false},
      {"white space dropped", " { \"a\" : [ 1 , 2.0 ] ,\n \"b\" : \"x y\" } ", R"({"a":[1,2.0],"b":"x y"})", false},
      {"strings re-escaped", R"(["\u0041\/<", "\u2028"])", R"(["A/\u003c","\u2028"])", false},
      {"member order and repeated keys kept", R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})", false},
      {"invalid UTF-8 in a string", "[\"\xFF\"]", R"(["\ufffd"])", false},
      {"not JSON", "{", "null", true},
      {"two values", "1 2", "null", true},
  };
  for (const Case& c : cases) {
    Writer w;
    w.Raw(c.raw);
    EXPECT_EQ(w.out(), c.want) << c.name;
    // Empty text and refused text both write null; only the error tells them apart.
    EXPECT_EQ(!w.error().ok(), c.error) << c.name;
  }
}

TEST(Writer, RefusesNumberTextThatIsNoNumber) {
  // "1." and "1e" lack the digits that must follow, "01" and "1 " leave something over after a
  // valid number, and the others have no valid first digit.
  for (std::string_view bad : {"", "1.", "01", "+1", "1e", "NaN", "1 "}) {
    Writer w;
    w.NumberText(bad);
    EXPECT_EQ(w.out(), "null") << bad;
    EXPECT_FALSE(w.error().ok()) << bad;
  }
}

TEST(Indent, TwoSpaces) {
  // The last string holds brackets, a comma, a colon and an escaped quote; a scan that lost track
  // of the string would break the line inside it.
  EXPECT_EQ(Indent(R"({"a":1,"b":[],"c":{},"d":[true,{"e":"x,:{}[]\"y"}]})"),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    true,\n"
            "    {\n"
            "      \"e\": \"x,:{}[]\\\"y\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(Indent("[]"), "[]");
  EXPECT_EQ(Indent("1"), "1");
}

// Strings, numbers and literals are copied as runs; what ends a run decides the layout. The same
// text at any depth and cut into chunks of any size indents the same, at the length announced.
TEST(Indent, RunsEndWhereTheTextSays) {
  struct Case {
    std::string compact;
    std::string want;  // at depth 0
  };
  // In the second case the value's inner quote follows three backslashes and stays inside, while
  // its last quote follows two and closes the string. The unterminated strings are copied to their
  // end, and no closing bracket is added.
  const Case cases[] = {
      {R"(["a\\",1])", "[\n  \"a\\\\\",\n  1\n]"},
      {R"({"k\"":"\\\"x\\","n":-1.5e3})", "{\n  \"k\\\"\": \"\\\\\\\"x\\\\\",\n  \"n\": -1.5e3\n}"},
      {R"([true,null,false,0])", "[\n  true,\n  null,\n  false,\n  0\n]"},
      {"{ \"a\" : [ 1 , 2 ] , \"b\" : { } }", "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}"},
      {R"(["\u00e9{,}"])", "[\n  \"\\u00e9{,}\"\n]"},
      {R"(["open)", "[\n  \"open"},
      {"\"", "\""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Indent(c.compact), c.want) << c.compact;
    std::string deeper;
    AppendIndented(deeper, c.compact, 2);
    std::string shifted = c.want;
    // Two levels are four spaces after every line break; the first line gets none. This works
    // because no case has a line break inside a string.
    for (size_t at = shifted.find('\n'); at != std::string::npos; at = shifted.find('\n', at + 1)) {
      shifted.insert(at + 1, "    ");
    }
    EXPECT_EQ(deeper, shifted) << c.compact;
    EXPECT_EQ(IndentedSize(c.compact, 2), deeper.size()) << c.compact;
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{64}}) {
      std::string buffer, got;
      const std::function<bool()> flush = [&] {
        got += buffer;
        buffer.clear();
        return true;
      };
      AppendIndentedInChunks(buffer, c.compact, 2, chunk, flush);
      // A tail shorter than one chunk is not flushed, so what is left in buffer belongs to the
      // result.
      EXPECT_EQ(got + buffer, deeper) << c.compact << " in chunks of " << chunk;
    }
  }
}

// The indented writer makes, in one pass, what indenting the compact writer's output gives: at
// any depth, for empty and nested containers, keys and strings holding the layout's characters, and
// raw members (compacted first) and their errors.
TEST(Writer, IndentedIsTheIndentedCompactForm) {
  using Write = std::function<void(Writer&)>;
  const std::pair<const char*, Write> cases[] = {
      {"scalar", [](Writer& w) { w.Int(-7); }},
      {"string with the layout's characters", [](Writer& w) { w.String("a: {b}, [c]\n \" d"); }},
      {"empty containers", [](Writer& w) {
         w.BeginArray();
         w.BeginObject();
         w.EndObject();
         w.BeginArray();
         w.EndArray();
         w.EndArray();
       }},
      {"record", [](Writer& w) {
         w.BeginObject();
         w.Key("a: ,{");
         w.BeginArray();
         w.Uint(1);
         w.BeginObject();
         w.Key("k");
         w.Null();
         w.EndObject();
         w.NumberText("2.5e1");
         w.EndArray();
         w.Key("e");
         w.BeginObject();
         w.EndObject();
         w.Key("b");
         w.Bool(true);
         w.EndObject();
       }},
      {"member of a record", [](Writer& w) {
         // A key with no object open gets neither a comma nor a line break before it, while the
         // lines inside its object stand one deeper than the given level.
         w.Key("m");
         w.BeginObject();
         w.Key("x");
         w.String("y");
         w.EndObject();
       }},
      {"raw member", [](Writer& w) {
         w.BeginObject();
         w.Key("raw");
         w.Raw(" { \"a\" : [ 1 , { } , \"x y\" ] , \"b\" : [ ] } ");
         w.Key("after");
         w.Int(0);
         w.EndObject();
       }},
      {"raw member that is no JSON", [](Writer& w) {
         w.BeginArray();
         w.Raw("{");
         w.EndArray();
       }},
  };
  for (const auto& [name, write] : cases) {
    Writer compact;
    write(compact);
    // Level 0 already means the indented form, as the compact writer holds -1.
    for (int level : {0, 1, 3}) {
      SCOPED_TRACE(::testing::Message() << name << " at depth " << level);
      Writer indented = Writer::Indented(level);
      write(indented);
      std::string want;
      AppendIndented(want, compact.out(), level);
      EXPECT_EQ(indented.out(), want);
      // Refused raw text writes null in both forms, so comparing the text alone would not show a
      // lost error.
      EXPECT_EQ(indented.error().ok(), compact.error().ok());
    }
  }
}

TEST(RoundTrip, DecodeWriteIsByteStable) {
  // 1.0, 1e3 and the 30-digit number keep their spelling only because numbers stay text all the
  // way through.
  const std::string inputs[] = {
      R"({"z":1,"a":[1.0,-0,1e3,{"k":"\u003c\u2028\ud83d\ude00"}],"m":{},"n":null,"t":[true,false]})",
      " [ \"\\u00e9\\t\\\"\" , 123456789012345678901234567890 ] ",
      "\"\\/\\b\\f\\u001f\\u007f\"",
  };
  for (const std::string& in : inputs) {
    base::Result<Value> a = Decode(in);
    // ASSERT leaves the test here on failure, before the result is dereferenced.
    ASSERT_TRUE(a.ok()) << in;
    const std::string once = WriteValue(*a);
    base::Result<Value> b = Decode(once);
    ASSERT_TRUE(b.ok()) << once;
    // The output is compared with its own second pass and not with the input, whose white space
    // and escapes such as \/ are not kept.
    EXPECT_EQ(WriteValue(*b), once) << in;
    // The indented form reads back to the same value too.
    base::Result<Value> c = Decode(Indent(once));
    ASSERT_TRUE(c.ok()) << Indent(once);
    EXPECT_EQ(WriteValue(*c), once) << in;
  }
}

}  // namespace
}  // namespace tavmin::strictjson
