/*
 * Checks how JSON text is bound to C++ records and how records are written back as text. Each
 * record type here describes itself through a static JsonFields() tuple of keys and member
 * pointers, which the reading and writing functions take as their guide. Fixed cases pin down
 * exact output, error messages and the handling of null, empty and absent members. Later tests
 * feed random keys and randomly edited text through the readers, first to see that written text
 * reads back unchanged, then to see that two ways of reading agree. The random generators have
 * fixed seeds, so a failing round can be repeated.
 */
#include "strictjson/record.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "strictjson/strictjson.h"

namespace tavmin::strictjson {
namespace {

using namespace std::chrono_literals;

// Nested record used inside lists, tables and optionals. Only count carries kOmitEmpty, so
// Inner{"y", 0} is written as {"name":"y"}, and code that looks at written text must take a
// missing count as 0.
struct Inner {
  std::string name;
  int32_t count = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("name", &Inner::name), Field("count", &Inner::count, kOmitEmpty)};
  }
  // Sample's defaulted comparison compares Inner values through its containers and optional, so it
  // depends on this one.
  friend bool operator==(const Inner&, const Inner&) = default;
};

// One member for each form a record can hold, none with kOmitEmpty, so even default values show up
// in the output. Containers come both plain and optional because the two differ on null: the plain
// one becomes empty, the optional one becomes absent.
struct Sample {
  std::string text;
  int64_t number = 0;
  uint64_t unsigned_number = 0;
  bool flag = false;
  base::Time at;
  std::chrono::nanoseconds span{0};
  RawJSON raw;
  Bytes blob;
  std::optional<int64_t> maybe;
  std::vector<Inner> list;
  std::optional<std::vector<std::string>> nullable_list;
  std::map<std::string, int64_t> table;
  std::optional<std::map<std::string, Inner>> nullable_table;
  std::optional<Inner> inner;
  // The tuple's order is the order of the written members, so moving a line changes the expected
  // texts below. The last key is "Inner" while the member is inner: error paths and output use the
  // key, not the C++ name.
  static constexpr auto JsonFields() {
    return std::tuple{
        Field("text", &Sample::text),
        Field("number", &Sample::number),
        Field("unsigned_number", &Sample::unsigned_number),
        Field("flag", &Sample::flag),
        Field("at", &Sample::at),
        Field("span", &Sample::span),
        Field("raw", &Sample::raw),
        Field("blob", &Sample::blob),
        Field("maybe", &Sample::maybe),
        Field("list", &Sample::list),
        Field("nullable_list", &Sample::nullable_list),
        Field("table", &Sample::table),
        Field("nullable_table", &Sample::nullable_table),
        Field("Inner", &Sample::inner),
    };
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Gives kOmitEmpty to each of its members, so a default value writes as a bare {}. It is only ever
// written here, never compared, and so has no operator==.
struct Omitting {
  std::string text;
  int64_t number = 0;
  bool flag = false;
  base::Time at;
  std::chrono::nanoseconds span{0};
  RawJSON raw;
  Bytes blob;
  std::optional<int64_t> maybe;
  std::vector<int64_t> list;
  std::optional<std::vector<int64_t>> nullable_list;
  std::map<std::string, int64_t> table;
  std::optional<std::map<std::string, int64_t>> nullable_table;
  std::optional<Inner> inner;
  static constexpr auto JsonFields() {
    return std::tuple{
        Field("text", &Omitting::text, kOmitEmpty),
        Field("number", &Omitting::number, kOmitEmpty),
        Field("flag", &Omitting::flag, kOmitEmpty),
        Field("at", &Omitting::at, kOmitEmpty),
        Field("span", &Omitting::span, kOmitEmpty),
        Field("raw", &Omitting::raw, kOmitEmpty),
        Field("blob", &Omitting::blob, kOmitEmpty),
        Field("maybe", &Omitting::maybe, kOmitEmpty),
        Field("list", &Omitting::list, kOmitEmpty),
        Field("nullable_list", &Omitting::nullable_list, kOmitEmpty),
        Field("table", &Omitting::table, kOmitEmpty),
        Field("nullable_table", &Omitting::nullable_table, kOmitEmpty),
        Field("inner", &Omitting::inner, kOmitEmpty),
    };
  }
};

TEST(Record, WritesDefaultsInDeclarationOrder) {
  // Pins the default of each form: the time is year 1 in UTC, an empty raw member is null, an
  // empty blob is "", and absent optionals are null while plain containers are [] or {}.
  EXPECT_EQ(Marshal(Sample{}),
            R"({"text":"","number":0,"unsigned_number":0,"flag":false,"at":"0001-01-01T00:00:00Z","span":0,)"
            R"("raw":null,"blob":"","maybe":null,"list":[],"nullable_list":null,"table":{},)"
            R"("nullable_table":null,"Inner":null})");
}

TEST(Record, RoundTripsEveryForm) {
  Sample s;
  s.text = "a<b\xFF";
  s.number = -42;
  // 2^64 - 1, the largest uint64_t, which would not fit if the number passed through a signed
  // 64-bit integer.
  s.unsigned_number = 18446744073709551615u;
  s.flag = true;
  s.at = *base::Time::Parse("2026-03-29T02:30:00.5+02:00");
  // Spans are written as whole nanoseconds: -1500 ms becomes -1500000000.
  s.span = -1500ms;
  s.raw.text = R"({"k":[1,2.50]})";
  // Four bytes leave one over after the first group of three: 00 FF 10 gives AP8Q, and the single
  // 20 gives IA plus two padding signs.
  s.blob = {0x00, 0xFF, 0x10, 0x20};
  s.maybe = 0;
  s.list = {Inner{"x", 3}, Inner{"y", 0}};
  s.nullable_list = std::vector<std::string>{};
  // Given out of order on purpose. The map sorts by byte value, so the output runs B (0x42), a
  // (0x61), b (0x62), then the key starting with 0xC3.
  s.table = {{"b", 2}, {"a", 1}, {"\xC3\xA9", 3}, {"B", 4}};
  s.nullable_table = std::map<std::string, Inner>{{"k", Inner{"z", 1}}};
  s.inner = Inner{"i", 0};

  const std::string bytes = Marshal(s);
  // The line for table is an ordinary literal because \xC3 is not an escape inside a raw string.
  EXPECT_EQ(bytes,
            R"({"text":"a\u003cb\ufffd","number":-42,"unsigned_number":18446744073709551615,"flag":true,)"
            R"("at":"2026-03-29T02:30:00.5+02:00","span":-1500000000,"raw":{"k":[1,2.50]},"blob":"AP8QIA==",)"
            R"("maybe":0,"list":[{"name":"x","count":3},{"name":"y"}],"nullable_list":[],)"
            "\"table\":{\"B\":4,\"a\":1,\"b\":2,\"\xC3\xA9\":3},"
            R"("nullable_table":{"k":{"name":"z","count":1}},"Inner":{"name":"i"}})");

  Sample back;
  ASSERT_TRUE(UnmarshalRecord(bytes, back).ok());
  // Texts are compared instead of records because the invalid byte in text was replaced on the way
  // out; a second writing must change nothing more.
  EXPECT_EQ(Marshal(back), bytes);
  EXPECT_EQ(back.at, s.at);  // offset kept, not only the instant
  // Offsets count seconds: +02:00 is 2 * 3600.
  EXPECT_EQ(back.at.Offset(), 7200);
  EXPECT_EQ(back.span, s.span);
  EXPECT_EQ(back.blob, s.blob);
  EXPECT_EQ(back.raw.text, s.raw.text);
  ASSERT_TRUE(back.nullable_list.has_value());
  EXPECT_TRUE(back.nullable_list->empty());
  EXPECT_EQ(back.text, "a<b\xEF\xBF\xBD");
}

TEST(Record, OmitEmptyLeavesOutEachEmptyForm) {
  EXPECT_EQ(Marshal(Omitting{}), "{}");
  Omitting o;
  o.nullable_list.emplace();  // an empty list counts as empty
  o.nullable_table.emplace();
  o.inner.emplace();  // a present record does not
  o.maybe = 0;        // nor a present optional number
  // The emptied list and table vanish, while inner stays with its name, since name has no
  // kOmitEmpty; its count of 0 is dropped by Inner's own rule.
  EXPECT_EQ(Marshal(o), R"({"maybe":0,"inner":{"name":""}})");
}

TEST(Record, NullEmptyAndAbsentLists) {
  struct Case {
    std::string name;
    std::string json;
    bool has_list;
    size_t size;
  };
  const Case cases[] = {
      {"absent is absent, whatever the target held", R"({})", false, 0},
      {"null makes it absent", R"({"nullable_list":null})", false, 0},
      {"empty array", R"({"nullable_list":[]})", true, 0},
      {"values", R"({"nullable_list":["a","b"]})", true, 2},
  };
  for (const Case& c : cases) {
    Sample s;
    // Old contents are put in first, so an absent or empty result can only come from the reading,
    // not from a fresh record.
    s.nullable_list = std::vector<std::string>{"old"};
    s.list = {Inner{"old", 1}};
    ASSERT_TRUE(UnmarshalRecord(c.json, s).ok()) << c.name;
    EXPECT_EQ(s.nullable_list.has_value(), c.has_list) << c.name;
    // The size has meaning only when a list is present; for the absent cases has_value() is the
    // whole check.
    if (s.nullable_list) {
      EXPECT_EQ(s.nullable_list->size(), c.size) << c.name;
    }
  }
  // A plain list reads null as empty and is always written as an array.
  Sample s;
  s.list = {Inner{"old", 1}};
  ASSERT_TRUE(UnmarshalRecord(R"({"list":null})", s).ok());
  EXPECT_TRUE(s.list.empty());
}

// Messages start with the path to the failing value: keys joined by dots and list positions in
// brackets, counted from 0, as in list[1].name. An unknown key is not part of the path; the path
// stops at the record that lacks it, and a failure at the top has no path at all.
TEST(Record, ReadingErrorsNameTheKey) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  // Integers are judged by their spelling, so 1.0 and 1e3 are refused although their values are
  // whole. The overflow cases are one past the largest value: 2^63 for int64_t and 2^31 for
  // int32_t. An unsigned member refuses any minus sign, even -0. "AP8" fails because its padding
  // is missing, and the last case shows that a repeated key is reported before any binding.
  const Case cases[] = {
      {"unknown key", R"({"text":"a","extra":1})", R"(unknown JSON key "extra")"},
      {"unknown nested key", R"({"Inner":{"name":"a","x":1}})", R"(Inner: unknown JSON key "x")"},
      {"wrong type", R"({"text":1})", "text: expected string, got number"},
      {"wrong type in a list element", R"({"list":[{"name":"a"},{"name":true}]})",
       "list[1].name: expected string, got boolean"},
      {"wrong type in a table", R"({"nullable_table":{"k":{"count":"1"}}})",
       "nullable_table.k.count: expected integer, got string"},
      {"fraction", R"({"number":1.0})", "number: number 1.0 is not an integer"},
      {"exponent", R"({"number":1e3})", "number: number 1e3 is not an integer"},
      {"int64 overflow", R"({"number":9223372036854775808})", "number: number 9223372036854775808 out of range"},
      {"int32 overflow", R"({"Inner":{"count":2147483648}})", "Inner.count: number 2147483648 out of range"},
      {"negative unsigned", R"({"unsigned_number":-1})", "unsigned_number: number -1 out of range"},
      {"negative zero unsigned", R"({"unsigned_number":-0})", "unsigned_number: number -0 out of range"},
      {"bad time", R"({"at":"2026-02-30T00:00:00Z"})", "at: invalid RFC 3339 time"},
      {"time as number", R"({"at":0})", "at: expected RFC 3339 time string, got number"},
      {"bad Base64", R"({"blob":"AP8"})", "blob: invalid Base64 data"},
      {"record from array", R"([])", "expected object, got array"},
      {"strict gate first", R"({"text":"a","text":"b"})", "duplicate JSON key"},
  };
  for (const Case& c : cases) {
    Sample s;
    EXPECT_EQ(UnmarshalRecord(c.json, s).Message(), c.want) << c.name;
  }
}

TEST(Record, IntegerEdges) {
  struct Case {
    std::string json;
    int64_t number;
  };
  // Both ends of int64_t must pass, the lower one being a value whose magnitude, 2^63, does not
  // fit as a positive int64_t. Unlike an unsigned member, a signed one reads -0 as 0.
  const Case cases[] = {
      {R"({"number":-9223372036854775808})", INT64_MIN},
      {R"({"number":9223372036854775807})", INT64_MAX},
      {R"({"number":-0})", 0},
  };
  for (const Case& c : cases) {
    Sample s;
    ASSERT_TRUE(UnmarshalRecord(c.json, s).ok()) << c.json;
    EXPECT_EQ(s.number, c.number) << c.json;
  }
}

TEST(Record, StrictAndLenientModes) {
  // Holds an unknown key at the top and another inside the nested record, so lenient mode has to
  // carry down into nested records to succeed.
  const std::string json = R"({"text":"a","future":{"x":1},"Inner":{"name":"n","later":true}})";
  Sample strict;
  EXPECT_FALSE(UnmarshalRecord(json, strict).ok());
  Sample lenient;
  ASSERT_TRUE(UnmarshalRecord(json, lenient, Mode::kLenient).ok());
  EXPECT_EQ(lenient.text, "a");
  ASSERT_TRUE(lenient.inner.has_value());
  EXPECT_EQ(lenient.inner->name, "n");
  // Keys match exactly: a differently cased key is unknown.
  Sample cased;
  // No mode is passed, and the unknown key is still refused: strict is what callers get by
  // default.
  EXPECT_EQ(UnmarshalRecord(R"({"Text":"a"})", cased).Message(), R"(unknown JSON key "Text")");
}

TEST(Record, FailedBindLeavesTargetUntouched) {
  Sample s;
  s.text = "before";
  s.list = {Inner{"kept", 1}};
  // The null in the input would clear this, so a surviving 7 shows that no earlier member was
  // stored before the failure.
  s.maybe = 7;
  // The first members would bind; the last one fails.
  EXPECT_FALSE(UnmarshalRecord(R"({"text":"after","list":[],"maybe":null,"number":"x"})", s).ok());
  EXPECT_EQ(s.text, "before");
  ASSERT_EQ(s.list.size(), 1u);
  EXPECT_EQ(s.list[0].name, "kept");
  EXPECT_EQ(s.maybe, 7);
}

TEST(Record, NullAndAbsentMembersReadAsDefaultsNotAsOldValues) {
  // A record reused for a second reading must not keep what the first one set: a stale member
  // (say, a pause end the new body no longer carries) would silently survive.
  Sample s;
  s.text = "t";
  s.number = 5;
  s.flag = true;
  s.at = base::Time::Unix(100);
  s.raw.text = "[1]";
  s.maybe = 1;
  s.inner = Inner{"i", 1};
  // The text below has no "list" key, so this member covers the absent case while the others cover
  // null.
  s.list = {Inner{"old", 2}};
  ASSERT_TRUE(UnmarshalRecord(
                  R"({"text":null,"number":null,"flag":null,"at":null,"raw":null,"maybe":null,"Inner":null})", s)
                  .ok());
  // Comparing with a whole default record also catches members the text never names.
  EXPECT_EQ(s, Sample{});
}

TEST(Record, RawMembersKeepTheirCompactText) {
  Sample s;
  ASSERT_TRUE(UnmarshalRecord(R"({"raw": { "b" : [ 1.0, "\u0041" ] , "a" : null } })", s).ok());
  EXPECT_EQ(s.raw.text, R"({"b":[1.0,"A"],"a":null})");
  const std::string once = Marshal(s);
  Sample again;
  ASSERT_TRUE(UnmarshalRecord(once, again).ok());
  EXPECT_EQ(Marshal(again), once);
}

TEST(Record, Base64) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // Lengths 0 to 3 cover both padding forms and none. The last case reaches the two
  // non-alphanumeric signs: FB FF BF splits into the six-bit groups 62, 63, 62, 63, which is +/+/.
  const Case cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{0xFB, 0xFF, 0xBF}, "+/+/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::Base64Encode(c.bytes), c.text);
    // Starts with contents so that decoding must replace them; the empty text has to leave an
    // empty result, not these three bytes.
    Bytes back{1, 2, 3};
    ASSERT_TRUE(detail::Base64Decode(c.text, back).ok()) << c.text;
    EXPECT_EQ(back, c.bytes) << c.text;
  }
  // In order: no padding, too little padding, one character (six bits, less than a byte), a sign
  // outside the alphabet, data after padding, and the URL-safe alphabet, which is not accepted.
  for (std::string_view bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "-_8="}) {
    Bytes out;
    EXPECT_FALSE(detail::Base64Decode(bad, out).ok()) << bad;
  }
}

TEST(Record, DecodeStoredReadsTheFirstValue) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  // An empty want means success. Unlike UnmarshalRecord, this reader accepts a repeated key and
  // takes its last value. The third case fixes which error wins: a binding failure in the first
  // value is reported ahead of the trailing data.
  const Case cases[] = {
      {"one object and white space", "{\"text\":\"a\"}\n", ""},
      {"second object", R"({"text":"a"}{"text":"b"})", "trailing JSON data"},
      {"unknown key before trailing data", R"({"x":1} {})", R"(unknown JSON key "x")"},
      {"syntax error", R"({"text":)", "unexpected end of JSON input"},
      {"repeated key: last wins", R"({"text":"a","text":"b"})", ""},
  };
  for (const Case& c : cases) {
    Sample s;
    s.text = "old";
    base::Error err = DecodeStored(c.json, s);
    EXPECT_EQ(err.Message(), c.want) << c.name;
    if (!err.ok()) {
      EXPECT_EQ(s.text, "old") << c.name;
    }
  }
  Sample s;
  ASSERT_TRUE(DecodeStored(R"({"text":"a","text":"b"})", s).ok());
  EXPECT_EQ(s.text, "b");
}

TEST(Record, UnmarshalReturnsTheGenericValue) {
  Inner in;
  base::Result<Value> v = Unmarshal(R"({"name":"n","count":2})", in);
  ASSERT_TRUE(v.ok());
  // The generic value keeps a number as its source text, hence the comparison with a string.
  EXPECT_EQ(v->Find("count")->text(), "2");
  // The extra parentheses are needed: without them the macro would split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(in, (Inner{"n", 2}));
  EXPECT_EQ(Unmarshal(R"({"name":"n","nope":2})", in).error().Message(), R"(unknown JSON key "nope")");
}

TEST(Record, WriterErrorsSurfaceThroughMarshalChecked) {
  Sample s;
  s.raw.text = "{\"a\":";  // not one JSON value
  EXPECT_EQ(MarshalChecked(s).error().Message(), "invalid raw JSON");
  // Marshal cannot report it; it writes null in the member's place rather than broken JSON.
  EXPECT_TRUE(Decode(Marshal(s)).ok());
  // White space around and inside raw text is allowed and is removed on writing, as the search for
  // "raw":[1,2] shows.
  s.raw.text = " [1, 2] ";
  base::Result<std::string> good = MarshalChecked(s);
  ASSERT_TRUE(good.ok());
  EXPECT_NE(good->find(R"("raw":[1,2])"), std::string::npos);
}


// Tables and raw members of stored text whose keys hold invalid UTF-8. The writer writes each
// invalid byte as U+FFFD, so whatever reads such text must hold the keys as they will be written:
// otherwise keys differing only in invalid bytes are written twice under one name, and a table's
// order is not the order of what it writes.
struct Keyed {
  std::map<std::string, int64_t> table;
  std::optional<std::map<std::string, Inner>> records;
  RawJSON raw;
  static constexpr auto JsonFields() {
    return std::tuple{Field("table", &Keyed::table), Field("records", &Keyed::records), Field("raw", &Keyed::raw)};
  }
  friend bool operator==(const Keyed&, const Keyed&) = default;
};

// Shown in failure messages: the input with its non-ASCII bytes as \xNN.
std::string Visible(std::string_view s) {
  std::string out;
  // The loop variable must be unsigned: where char is signed, bytes from 0x80 up would be
  // negative, and the shift below would index before the start of kHex.
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      // High half first: 0xC3 gives 12 and 3, printed as C3.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The text the writer gives a key: what a key read from anything must write as.
std::string Written(std::string_view key) {
  std::string out;
  AppendString(out, key);
  return out;
}

TEST(Record, KeysWithInvalidUtf8ReadAsTheyAreWritten) {
  // Pieces of keys as JSON text and as the bytes they stand for. Invalid bytes, sequences cut short
  // or completed by the next piece, U+FFFD itself both raw and escaped: many keys collide once
  // written.
  const std::pair<std::string, std::string> pieces[] = {
      {"a", "a"},
      {"b", "b"},
      {"\xFF", "\xFF"},
      {"\xFE", "\xFE"},
      {"\x80", "\x80"},
      {"\xC3", "\xC3"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82", "\xE2\x82"},
      {"\xF5", "\xF5"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\\ufffd", "\xEF\xBF\xBD"},
      {"\\u00e9", "\xC3\xA9"},
  };
  std::mt19937 rng(74);
  // Returns 0 to n - 1; n must not be 0, since it is the divisor.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 3000; ++round) {
    // Members as (JSON text of the key, bytes of the key, value).
    struct Member {
      std::string text, bytes;
      int64_t value;
    };
    std::vector<Member> members(pick(10));
    for (Member& m : members) {
      // Zero to three pieces, so empty keys occur too. Joining can change the meaning of the
      // bytes: \xC3 alone is invalid, but followed by \x80 it forms one valid character.
      for (size_t n = pick(4); n > 0; --n) {
        const auto& [text, bytes] = pieces[pick(std::size(pieces))];
        m.text += text;
        m.bytes += bytes;
      }
      m.value = static_cast<int64_t>(pick(100));
    }
    // Builds one JSON object from all members in their order, with value_of supplying each value's
    // text. A size above 1 means that something already follows the opening brace, so a comma is
    // due.
    auto object = [&](auto&& value_of) {
      std::string out = "{";
      for (const Member& m : members) {
        if (out.size() > 1) out += ",";
        out += "\"" + m.text + "\":" + value_of(m);
      }
      return out + "}";
    };
    // The same members fill a plain table, a table of records and a raw member, so one expected
    // map serves for all three ways of reading keys.
    const std::string input =
        "{\"table\":" + object([](const Member& m) { return std::to_string(m.value); }) +
        ",\"records\":" + object([](const Member& m) { return "{\"count\":" + std::to_string(m.value) + "}"; }) +
        ",\"raw\":" + object([](const Member& m) { return std::to_string(m.value); }) + "}";
    SCOPED_TRACE(Visible(input));

    // Written key -> the last value given under any key written alike.
    std::map<std::string, int64_t> want;
    // Going through the members in input order makes later ones overwrite earlier ones: keys \xFF
    // with 1 and then \xFE with 2 are written alike, leaving a single entry with 2.
    for (const Member& m : members) want[Written(m.bytes)] = m.value;

    Keyed first;
    // This reader is needed because the input may repeat keys, which the strict one refuses.
    ASSERT_TRUE(DecodeStored(input, first).ok());
    base::Result<std::string> body = MarshalChecked(first);
    ASSERT_TRUE(body.ok());
    // The strict reader refuses a repeated key.
    base::Result<Value> strict = Decode(*body);
    ASSERT_TRUE(strict.ok()) << strict.error().Message();
    for (const char* name : {"table", "records", "raw"}) {
      const Value::Object& written = strict->Find(name)->object();
      std::map<std::string, int64_t> got;
      for (size_t i = 0; i < written.size(); ++i) {
        const auto& [key, item] = written[i];
        // Raw members keep the order of their own text, so only the two tables must come out
        // sorted. A strict less-than also rules out equal neighbours.
        if (std::string_view(name) != "raw" && i > 0) {
          EXPECT_LT(written[i - 1].first, key) << name << ": table keys out of order";
        }
        // A record's count of 0 is left out.
        const Value* number = item.is_object() ? item.Find("count") : &item;
        // A map would hide a key written twice, but the strict Decode above has already ruled that
        // out.
        got[Written(key)] = number != nullptr ? std::stoll(number->text()) : 0;
      }
      EXPECT_EQ(got, want) << name;
    }

    Keyed second;
    ASSERT_TRUE(DecodeStored(*body, second).ok());
    // The first reading already holds keys in their written form, so a second pass must give an
    // equal record and, below, the same text.
    EXPECT_EQ(second, first);
    EXPECT_EQ(Marshal(second), *body);
  }
}


// Binding while reading must answer exactly as binding the generic value does: the same record,
// the same error, the target untouched on failure. Checked on edge cases and on many random edits
// of a full record's text.
void ExpectSameAsGeneric(const std::string& text, Mode mode) {
  Sample streamed, generic;
  // A shared old value exposes partial binding: if one reader stored a new text before failing and
  // the other did not, the written records would differ.
  streamed.text = generic.text = "before";
  const base::Error a = DecodeStored(text, streamed, mode);
  const base::Error b = DecodeStoredGeneric(text, generic, mode);
  ASSERT_EQ(a.Message(), b.Message()) << Visible(text);
  ASSERT_EQ(Marshal(streamed), Marshal(generic)) << Visible(text);
}

TEST(Record, BindingWhileReadingAnswersAsTheGenericValue) {
  // No expected results are listed; a case passes when both readers agree, whether they accept or
  // refuse it. The last two nest 511 and 512 arrays inside an object, which makes 512 and 513
  // levels in all.
  const std::string cases[] = {
      "",
      "null",
      "{}",
      " {} \n",
      "[]",
      "\"text\"",
      R"({"text":"a","text":"b"})",                               // repeated key: the last one
      R"({"Inner":{"name":"a"},"Inner":{"count":2}})",            // ... with nothing of the first
      R"({"table":{"a":1,"a":2}})",                               // repeated table key
      R"({"table":{"a":"x","a":2}})",                             // the refused value is replaced
      R"({"nullable_table":{"k":{"name":"a"},"k":{"count":3}}})",
      R"({"number":"1"} x)",                                      // bind error before a syntax error
      R"({"number":"1","list":[})",
      R"({"nope":1})",                                            // unknown key
      R"({"list":[{"name":"a"},{"name":1}]})",
      R"({"list":[{"name":"a"},]})",
      R"({"list":null,"nullable_list":null,"maybe":null,"Inner":null,"table":null})",
      R"({"text":null,"number":null,"flag":null,"at":null,"raw":null,"blob":null})",
      R"({"raw":{"b":[1,2,{"c":null}],"a":"\u00e9"},"text":"\ud800x"})",
      R"({"number":1.5})",
      R"({"number":-0,"unsigned_number":18446744073709551615,"span":-9223372036854775808})",
      R"({"at":"2026-11-19T15:42:17.25+01:00","blob":"Zm9v"})",
      R"({"table":{"\u00e9":1,"é":2}})",                         // two spellings of one key
      "{\"table\":{\"\xFF\":1,\"\xFE\":2}}",                    // invalid bytes written alike
      R"({"text":"a"}{"text":"b"})",
      R"({"text" "a"})",
      R"({"text":tru})",
      R"({"text":"a",})",
      std::string(600, '[') + std::string(600, ']'),
      "{\"raw\":" + std::string(511, '[') + std::string(511, ']') + "}",
      "{\"raw\":" + std::string(512, '[') + std::string(512, ']') + "}",
  };
  // Both modes are run because an unknown key ends the reading in one and is passed over in the
  // other.
  for (const std::string& text : cases) {
    ExpectSameAsGeneric(text, Mode::kStrict);
    ExpectSameAsGeneric(text, Mode::kLenient);
  }

  // Each member gets a value other than its default, so that random edits can land in every form
  // of member.
  Sample full;
  full.text = "t\xC3\xA9xt";
  full.number = -42;
  full.unsigned_number = 7;
  full.flag = true;
  full.at = base::Time::Parse("2026-11-19T15:42:17.25Z").value();
  full.span = std::chrono::nanoseconds(1500);
  full.raw.text = R"({"a":[1,2.5,"x"],"b":null})";
  full.blob = {1, 2, 3};
  full.maybe = 5;
  full.list = {{"a", 1}, {"b", 0}};
  full.nullable_list = std::vector<std::string>{"x", "y"};
  full.table = {{"k1", 1}, {"k2", 2}};
  full.nullable_table = std::map<std::string, Inner>{{"r", {"n", 3}}};
  full.inner = Inner{"i", 4};
  const std::string text = Marshal(full);
  ExpectSameAsGeneric(text, Mode::kStrict);
  // Mostly characters with a meaning in JSON, plus two bytes that break UTF-8. A hex escape takes
  // in all hex digits after it, so the character after \xFF must not be one; the t ends it.
  const std::string alphabet = "{}[],:\"\\ nul0-1.5eE\xC3\xFFtabx";
  std::mt19937 rng(20);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int round = 0; round < 10000; ++round) {
    std::string edited = text;
    for (int edits = 1 + static_cast<int>(pick(3)); edits > 0; --edits) {
      // One more than the size, so an insertion can also fall at the very end; erasing and
      // replacing must therefore check the position first.
      const size_t at = pick(edited.size() + 1);
      switch (pick(4)) {
        case 0:
          if (at < edited.size()) edited.erase(at, 1);
          break;
        case 1:
          edited.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
        case 2:
          if (at < edited.size()) edited[at] = alphabet[pick(alphabet.size())];
          break;
        default: {
          // A copied stretch: repeated members, keys and values.
          const size_t from = pick(edited.size());
          // Up to 39 characters; substr cuts the piece short at the end of the text.
          const std::string piece = edited.substr(from, pick(40));
          edited.insert(at, piece);
        }
      }
    }
    ExpectSameAsGeneric(edited, round % 2 ? Mode::kLenient : Mode::kStrict);
    // A fatal assertion leaves only the helper it stands in, so without this check the loop would
    // go on and report thousands of further rounds.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tavmin::strictjson
