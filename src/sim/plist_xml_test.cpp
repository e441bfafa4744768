/*
 * Checks ParsePlistXML on documents built in memory. One dictionary holds every accepted type and
 * is read back through PlistMember, a table lists forms that must be refused, and the last test
 * pins the deepest nesting still accepted. Doc supplies the usual header and root, so most cases
 * state only what goes inside.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim/plist.h"

namespace tavmin::sim {
namespace {

// The DOCTYPE names an external DTD but declares no entity, so the accepted cases also show that
// this common header does not trip the entity handlers.
std::string Doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

TEST(PlistXML, ReadsEveryTypeOfABundleDictionary) {
  auto p = ParsePlistXML(Doc(R"(<dict>
    <key>CFBundleIdentifier</key><string>com.example.Foo</string>
    <key>CFBundleName</key><string>Fo&amp;o &#x263A;</string>
    <key>Empty</key><string/>
    <key>LSUIElement</key><true/>
    <key>Off</key><false/>
    <key>Small</key><integer> -9223372036854775808 </integer>
    <key>Hex</key><integer>0x1F</integer>
    <key>Real</key><real>-2.5e3</real>
    <key>When</key><date>2001-01-02T00:00:01Z</date>
    <key>Leap</key><date>2024-02-29T00:00:00Z</date>
    <key>Blob</key><data>
      aGVs
      bG8=
    </data>
    <key>List</key><array><integer>1</integer><array/><dict/></array>
  </dict>)"));
  // Fatal, because the lines below dereference the result.
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_EQ(p->kind(), Plist::Kind::kDict);
  ASSERT_EQ(p->dict().size(), 12u);
  EXPECT_EQ(PlistMember(*p, "CFBundleIdentifier")->bytes(), "com.example.Foo");
  // The predefined entity and the character reference are resolved and joined with the text around
  // them; U+263A is E2 98 BA in UTF-8.
  EXPECT_EQ(PlistMember(*p, "CFBundleName")->bytes(), "Fo&o \xE2\x98\xBA");
  EXPECT_EQ(PlistMember(*p, "Empty")->bytes(), "");
  EXPECT_TRUE(PlistMember(*p, "LSUIElement")->boolean());
  EXPECT_FALSE(PlistMember(*p, "Off")->boolean());
  // The element has spaces around the number, and its magnitude is 2^63, one more than a positive
  // integer may have.
  EXPECT_EQ(PlistMember(*p, "Small")->integer(), INT64_MIN);
  EXPECT_EQ(PlistMember(*p, "Hex")->integer(), 31);
  EXPECT_EQ(PlistMember(*p, "Real")->real(), -2500.0);
  EXPECT_EQ(PlistMember(*p, "When")->kind(), Plist::Kind::kDate);
  // One day and one second after the epoch: 86400 + 1.
  EXPECT_EQ(PlistMember(*p, "When")->real(), 86401.0);
  // 23 years with 5 leap days make 8400 days, and January and 28 days of February add 59: 8459 *
  // 86400 = 730857600.
  EXPECT_EQ(PlistMember(*p, "Leap")->real(), 730857600.0);
  EXPECT_EQ(PlistMember(*p, "Blob")->kind(), Plist::Kind::kData);
  // The line breaks and indentation inside the element are dropped before decoding.
  EXPECT_EQ(PlistMember(*p, "Blob")->bytes(), "hello");
  ASSERT_EQ(PlistMember(*p, "List")->array().size(), 3u);
  EXPECT_EQ(PlistMember(*p, "Missing"), nullptr);
  // Entries keep their order.
  EXPECT_EQ(p->dict().front().first.bytes(), "CFBundleIdentifier");
  EXPECT_EQ(p->dict().back().first.bytes(), "List");
}

TEST(PlistXML, RefusesEveryOtherForm) {
  // The loops run once more than the bound, giving 33 nested arrays.
  const std::string deep = [] {
    std::string s;
    for (size_t i = 0; i <= kMaxPlistDepth; ++i) s += "<array>";
    for (size_t i = 0; i <= kMaxPlistDepth; ++i) s += "</array>";
    return s;
  }();
  // Each row differs from an accepted document in the point its name gives. The overflowing
  // integer, for example, is INT64_MAX plus one.
  const struct {
    const char* name;
    std::string xml;
  } cases[] = {
      {"binary form", std::string("bplist00\xD1\x01\x02", 11)},
      {"JSON", R"({"CFBundleIdentifier":"x"})"},
      {"empty", ""},
      {"no plist root", "<dict><key>a</key><string>b</string></dict>"},
      {"empty plist", Doc("")},
      {"two values", Doc("<string>a</string><string>b</string>")},
      {"unknown element", Doc("<set/>")},
      {"text between elements", Doc("<dict>x<key>a</key><string>b</string></dict>")},
      {"key without value", Doc("<dict><key>a</key></dict>")},
      {"value without key", Doc("<dict><string>b</string></dict>")},
      {"repeated key", Doc("<dict><key>a</key><true/><key>a</key><false/></dict>")},
      {"element in a string", Doc("<string>a<b/></string>")},
      {"text in true", Doc("<true>yes</true>")},
      {"integer overflow", Doc("<integer>9223372036854775808</integer>")},
      {"integer text", Doc("<integer>12a</integer>")},
      {"real text", Doc("<real>one</real>")},
      {"date form", Doc("<date>2024-02-30T00:00:00Z</date>")},
      {"date zone", Doc("<date>2024-01-01T00:00:00+01:00</date>")},
      {"data alphabet", Doc("<data>a*==</data>")},
      {"entity declared", "<!DOCTYPE plist [<!ENTITY a \"x\">]><plist><string>&a;</string></plist>"},
      {"external entity", "<!DOCTYPE plist SYSTEM \"file:///etc/passwd\"><plist><string>&x;</string></plist>"},
      {"malformed XML", "<plist><string>a</plist>"},
      {"too deep", Doc(deep)},
      {"beyond the size bound", Doc("<string>" + std::string(kMaxPlistXML, 'a') + "</string>")},
  };
  for (const auto& c : cases) {
    // The name tells which row was accepted by mistake.
    EXPECT_FALSE(ParsePlistXML(c.xml).ok()) << c.name;
  }
}

// When the 32nd array starts, the stack holds the root and 31 arrays. That is 32 frames, which the
// reader's test still lets through.
TEST(PlistXML, NestsUpToItsBound) {
  std::string s;
  for (size_t i = 0; i < kMaxPlistDepth; ++i) s += "<array>";
  for (size_t i = 0; i < kMaxPlistDepth; ++i) s += "</array>";
  EXPECT_TRUE(ParsePlistXML(Doc(s)).ok());
}

}  // namespace
}  // namespace tavmin::sim
