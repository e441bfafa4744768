/*
 * Checks how a bundle is read from disk and how the code signature covers it. The fixture lays out
 * a small extension bundle in a temporary directory, and the tests find it through its executable
 * or its contents directory, damage one piece at a time and look again. An information list that
 * cannot be used yields no values but leaves resource lookup working. The last test signs the
 * executable and then alters sealed files, so the bundle must be whole when it signs.
 */
#include "sim/ne/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/codesign.h"
#include "testing/temp_dir.h"

namespace tavmin::sim::ne {
namespace {

using testing::WriteFileOrDie;

// Holds one text value and one integer, so a test can tell whether a value's type survives
// reading. The text ab12 is also the spot where the oversized case puts its filler.
constexpr const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.quorvane.tavmin.macos.dnsproxy</string>
  <key>TavminWebsiteListsSHA256</key><string>ab12</string>
  <key>TavminNumber</key><integer>7</integer>
</dict>
</plist>
)";

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdir makes one level at a time, so each parent comes before its children.
    for (const char* d : {"/X.systemextension", "/X.systemextension/Contents", "/X.systemextension/Contents/MacOS",
                          "/X.systemextension/Contents/Resources"}) {
      ASSERT_EQ(::mkdir((dir_.path() + d).c_str(), 0755), 0);
    }
    WriteFileOrDie(contents_ + "/Info.plist", kInfo);
    WriteFileOrDie(contents_ + "/Resources/website-lists.bin", "lists");
    WriteFileOrDie(exe_, "a program");
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
  }

  testing::TempDir dir_;
  // Built from dir_, as exe_ is built from this: members are initialized in declaration order, so
  // the three must stay in this order.
  std::string contents_ = dir_.path() + "/X.systemextension/Contents";
  std::string exe_ = contents_ + "/MacOS/TavminNetworkFilter";
};

TEST_F(BundleTest, ValuesKeepTheirTypesAndResourcesAreFiles) {
  const Bundle b = Bundle::OfExecutable(exe_);
  EXPECT_EQ(b.contents(), contents_);
  const Plist* digest = b.objectForInfoDictionaryKey("TavminWebsiteListsSHA256");
  ASSERT_NE(digest, nullptr);
  EXPECT_EQ(digest->kind(), Plist::Kind::kString);
  EXPECT_EQ(digest->bytes(), "ab12");
  const Plist* number = b.objectForInfoDictionaryKey("TavminNumber");
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->kind(), Plist::Kind::kInteger) << "a value that is not text stays what it is";
  EXPECT_EQ(b.objectForInfoDictionaryKey("TavminPolicySocket"), nullptr);

  EXPECT_EQ(b.pathForResource("website-lists", "bin"), contents_ + "/Resources/website-lists.bin");
  EXPECT_EQ(b.pathForResource("website-lists", "txt"), std::nullopt);
  // Contents/Info.plist does exist one level above Resources, so nullopt here means the name was
  // refused and not that the file was missing.
  EXPECT_EQ(b.pathForResource("../Info", "plist"), std::nullopt);
  ASSERT_EQ(::mkdir((contents_ + "/Resources/folder.bin").c_str(), 0755), 0);
  EXPECT_EQ(b.pathForResource("folder", "bin"), std::nullopt);
  // The link points at a regular file that can be read, so being a link is the only reason left to
  // refuse it.
  ASSERT_EQ(::symlink((contents_ + "/Info.plist").c_str(), (contents_ + "/Resources/link.bin").c_str()), 0);
  EXPECT_EQ(b.pathForResource("link", "bin"), std::nullopt);

  EXPECT_EQ(Bundle().objectForInfoDictionaryKey("CFBundleIdentifier"), nullptr);
  EXPECT_EQ(Bundle().pathForResource("website-lists", "bin"), std::nullopt);
}

TEST_F(BundleTest, AnUnreadableInformationListGivesNoValues) {
  const std::string info = contents_ + "/Info.plist";
  // Swapping four characters for kMaxPlistXML of them keeps the XML well formed, so the size alone
  // makes this list unusable.
  const std::string big = std::string(kInfo).replace(std::string(kInfo).find("ab12"), 4, std::string(kMaxPlistXML, 'a'));
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"missing", [&] { ::unlink(info.c_str()); }},
      {"not a property list", [&] { WriteFileOrDie(info, "{\"CFBundleIdentifier\":\"x\"}"); }},
      {"not a dictionary", [&] { WriteFileOrDie(info, "<plist><string>x</string></plist>"); }},
      {"larger than a dictionary may be", [&] { WriteFileOrDie(info, big); }},
      {"a link", [&] {
         // The target is a good copy of the list, so following the link would give values and fail
         // the test.
         WriteFileOrDie(dir_.Join("elsewhere.plist"), kInfo);
         ::unlink(info.c_str());
         ASSERT_EQ(::symlink(dir_.Join("elsewhere.plist").c_str(), info.c_str()), 0);
       }},
      {"a FIFO", [&] {
         ::unlink(info.c_str());
         // Opening a FIFO for reading normally waits for a writer, and none comes here: a plain
         // blocking open would hang the test.
         ASSERT_EQ(::mkfifo(info.c_str(), 0644), 0);
       }},
  };
  // Each round removes what the last one left, be it a link or a FIFO, and writes a good list
  // before damaging it again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(info.c_str());
    WriteFileOrDie(info, kInfo);
    c.make();
    const Bundle b = Bundle::AtContents(contents_);
    EXPECT_EQ(b.infoDictionary(), nullptr);
    EXPECT_EQ(b.objectForInfoDictionaryKey("CFBundleIdentifier"), nullptr);
    EXPECT_TRUE(b.pathForResource("website-lists", "bin")) << "resources do not depend on it";
  }
}

// The extension's signature seals its bundle as an application's does: the information list and
// the resources are signed with the executable, and a change to either fails the strict check.
TEST_F(BundleTest, TheSignatureSealsTheInformationListAndResources) {
  codesign::SignOptions options;
  options.identifier = "com.quorvane.tavmin.macos.dnsproxy";
  ASSERT_FALSE(codesign::Sign(exe_, options));
  auto code = codesign::StaticCodeForPath(exe_);
  ASSERT_TRUE(code.ok()) << code.error().Message();
  EXPECT_EQ(code->bundle, dir_.path() + "/X.systemextension");
  ASSERT_FALSE(codesign::CheckValidity(*code, nullptr));
  auto info = codesign::ReadSigningInfo(*code);
  ASSERT_TRUE(info.ok());

  // One trailing space leaves the values as they were, so this shows that the seal covers the
  // file's bytes.
  WriteFileOrDie(contents_ + "/Info.plist", std::string(kInfo) + " ");
  EXPECT_TRUE(base::Is(codesign::CheckValidity(*code, nullptr), codesign::ErrInvalid));
  // Putting the same bytes back makes the bundle valid again, which also shows that the failure
  // above came from the content alone.
  WriteFileOrDie(contents_ + "/Info.plist", kInfo);
  EXPECT_FALSE(codesign::CheckValidity(*code, nullptr));

  WriteFileOrDie(contents_ + "/Resources/website-lists.bin", "other lists");
  EXPECT_TRUE(base::Is(codesign::CheckValidity(*code, nullptr), codesign::ErrInvalid));
  WriteFileOrDie(contents_ + "/Resources/website-lists.bin", "lists");
  // The lists are restored first, so the new file is the only difference. Even an empty one breaks
  // the seal.
  WriteFileOrDie(contents_ + "/Resources/added.bin", "");
  EXPECT_TRUE(base::Is(codesign::CheckValidity(*code, nullptr), codesign::ErrInvalid));
}

}  // namespace
}  // namespace tavmin::sim::ne
