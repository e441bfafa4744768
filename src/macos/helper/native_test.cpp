/*
 * Checks the JSON text of tavmin_cf_json against exact expected strings, value by value, and once
 * more with an output far larger than the first buffer. Both tests go through Convert, which turns
 * the missing text of a failed conversion into a marker that can be compared.
 */
#include "macos/helper/native.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tavmin::macos::helper {
namespace {

using sim::Plist;

// The text of tavmin_cf_json, or "<none>".
std::string Convert(const Plist* value) {
  char* text = tavmin_cf_json(value);
  if (text == nullptr) return "<none>";
  std::string out(text);
  std::free(text);
  return out;
}
std::string Convert(const Plist& value) { return Convert(&value); }

// Nested(0) is the bare integer; each turn wraps it in one more array.
Plist Nested(int levels) {
  Plist p = Plist::Integer(0);
  for (int i = 0; i < levels; ++i) p = Plist::MakeArray({std::move(p)});
  return p;
}

// The rows for 32 and 33 levels fix the limit from both sides, and the last row shows that
// dictionaries and arrays count together.
TEST(PropertyListJSON, Table) {
  struct Case {
    const char* name;
    Plist value;
    std::string want;
  };
  const Case cases[] = {
      {"true", Plist::Bool(true), "true"},
      {"integer", Plist::Integer(INT64_MIN), "-9223372036854775808"},
      {"real with 17 digits", Plist::Real(0.1), "0.10000000000000001"},
      {"whole real", Plist::Real(501.0), "501"},
      {"string escapes", Plist::String(std::string("a\"b\\c\x01\n\x1f<>&/\x7f", 13)),
       "\"a\\\"b\\\\c\\u0001\\u000a\\u001f<>&/\x7f\""},
      {"UTF-8 kept as it is", Plist::String("\xC3\xA9\xE2\x80\xA8"), "\"\xC3\xA9\xE2\x80\xA8\""},
      {"string that is not UTF-8", Plist::String("\xFF"), "<none>"},
      {"overlong UTF-8", Plist::String("\xC0\xAF"), "<none>"},
      {"date in a list", Plist::MakeArray({Plist::Date(7.5e8), Plist::Integer(1)}), "[null,1]"},
      {"data", Plist::Data("xyz"), "null"},
      {"dictionary", Plist::MakeDict({{Plist::String("a"), Plist::MakeArray()}, {Plist::String("b"), Plist::MakeDict()}}),
       "{\"a\":[],\"b\":{}}"},
      {"dictionary with an integer key", Plist::MakeDict({{Plist::Integer(1), Plist::Bool(false)}}), "<none>"},
      {"32 levels", Nested(32), std::string(32, '[') + "0" + std::string(32, ']')},
      {"33 levels", Nested(33), "<none>"},
      {"33 levels of dictionaries and lists",
       Plist::MakeDict({{Plist::String("k"), Nested(32)}}), "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Convert(c.value), c.want) << c.name;
  // nullptr picks the pointer overload of Convert.
  EXPECT_EQ(Convert(nullptr), "null");
}

// The buffer starts small and doubles: a long output is whole, not cut at a boundary.
TEST(PropertyListJSON, GrowsPastTheFirstBuffer) {
  // The strings come to 5998 bytes of JSON with quotes, commas and brackets, so the buffer doubles
  // five times, from 256 to 8192.
  Plist::Array items;
  for (int i = 0; i < 1000; ++i) items.push_back(Plist::String(std::string(i % 7, 'x')));
  const std::string out = Convert(Plist::MakeArray(std::move(items)));
  ASSERT_GT(out.size(), 256u);
  EXPECT_EQ(out.front(), '[');
  EXPECT_EQ(out.back(), ']');
  // No string holds a comma, so 999 of them separate 1000 items.
  EXPECT_EQ(std::count(out.begin(), out.end(), ','), 999);
}

}  // namespace
}  // namespace tavmin::macos::helper
