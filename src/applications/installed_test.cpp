/*
 * Builds bundles under a fake platform root and checks which ones the listing returns, under what
 * names and in what order. Most cases go through Installed, so the walk, the JSON text and the
 * strict reading back are exercised together; the last one feeds the reader hand-written text.
 * Each fake root is created before the listing is asked for, because the walk resolves its folder
 * through the platform root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "applications/applications.h"
#include "testing/app_bundles.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::applications {
namespace {

using testing::FakeRoot;

// A bundle with only its information dictionary.
void Bundle(const FakeRoot& root, const std::string& path, const std::string& id, const std::string& name,
            const std::string& extra = "") {
  testing::MakeBundle(root, path, id, name, extra, "");
}

// One line per record, with "-" for a missing path, so a single comparison covers both content and
// order.
std::string Listed(const std::vector<wire::InventoryApplication>& apps) {
  std::string s;
  for (const auto& a : apps) s += a.native_id + "|" + a.name + "|" + a.path.value_or("-") + "\n";
  return s;
}

// The bundles take different branches of the name choice: display name for Zed, plain name for
// Alpha, file name without its extension for Beta. NoID has no identifier and is dropped.
TEST(InstalledApps, ListsBundlesByIdentifierWithTheirNames) {
  FakeRoot root;
  Bundle(root, "/Applications/Zed.app", "com.example.zed", "", "<key>CFBundleDisplayName</key><string>Zed Pro</string>");
  Bundle(root, "/Applications/Alpha.app", "com.example.alpha", "Alpha Name");
  Bundle(root, "/Applications/Utilities/Beta.app", "com.example.Beta", "");
  Bundle(root, "/Applications/NoID.app", "", "No Identifier");
  auto apps = Installed(base::Context::Background());
  ASSERT_TRUE(apps.ok()) << apps.error().Message();
  // Byte order puts upper case first, so "com.example.Beta" precedes "com.example.alpha".
  EXPECT_EQ(Listed(*apps),
            "com.example.Beta|Beta|/Applications/Utilities/Beta.app\n"
            "com.example.alpha|Alpha Name|/Applications/Alpha.app\n"
            "com.example.zed|Zed Pro|/Applications/Zed.app\n");
  const auto& a = (*apps)[1];
  EXPECT_EQ(a.bundle_id, "com.example.alpha");
  EXPECT_FALSE(a.publisher);

  // A cancelled context fails before the folder is read, even though the bundles are still there.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(Installed(ctx).ok());
}

// Five bundles are out of reach: one hidden, one in a hidden folder, one inside another bundle,
// and two behind links, where the link leads either to the bundle or to its folder.
TEST(InstalledApps, SkipsHiddenNestedAndLinkedBundles) {
  FakeRoot root;
  testing::TempDir elsewhere;
  Bundle(root, "/Applications/.Hidden.app", "com.example.hidden", "Hidden");
  Bundle(root, "/Applications/.folder/In.app", "com.example.inhidden", "In");
  Bundle(root, "/Applications/Outer.app", "com.example.outer", "Outer");
  Bundle(root, "/Applications/Outer.app/Contents/Inner.app", "com.example.inner", "Inner");
  Bundle(root, "/Users/Shared/Real.app", "com.example.linked", "Linked");
  std::filesystem::create_directory_symlink(root.Path("/Users/Shared/Real.app"), root.Path("/Applications/Link.app"));
  Bundle(root, "/Users/Shared/Folder/Deep.app", "com.example.deep", "Deep");
  std::filesystem::create_directory_symlink(root.Path("/Users/Shared/Folder"), root.Path("/Applications/Folder"));
  auto apps = Installed(base::Context::Background());
  ASSERT_TRUE(apps.ok());
  EXPECT_EQ(Listed(*apps), "com.example.outer|Outer|/Applications/Outer.app\n");
}

// "A.app" sorts before "Utilities", so the second bundle is met later and replaces the first.
TEST(InstalledApps, ALaterBundleWithTheSameIdentifierWins) {
  FakeRoot root;
  Bundle(root, "/Applications/A.app", "com.example.same", "First");
  Bundle(root, "/Applications/Utilities/B.app", "com.example.same", "Second");
  auto apps = Installed(base::Context::Background());
  ASSERT_TRUE(apps.ok());
  EXPECT_EQ(Listed(*apps), "com.example.same|Second|/Applications/Utilities/B.app\n");
}

TEST(InstalledApps, LengthsAreCountedInUTF16Units) {
  FakeRoot root;
  const std::string e_acute = "\xC3\xA9", face = "\xF0\x9F\x98\x80";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  Bundle(root, "/Applications/N128.app", "n.128", times(e_acute, 128));   // 256 bytes, 128 units
  Bundle(root, "/Applications/N129.app", "n.129", times("a", 129));
  Bundle(root, "/Applications/F64.app", "f.64", times(face, 64));         // 128 units
  Bundle(root, "/Applications/F65.app", "f.65", times(face, 64) + "a");   // 129 units
  Bundle(root, "/Applications/I256.app", times("i", 256), "I");
  Bundle(root, "/Applications/I257.app", times("j", 257), "J");
  // Paths of exactly 1,024 and 1,025 units.
  const std::string base = "/Applications/" + times("d", 200) + "/" + times("d", 200) + "/" + times("d", 200) + "/" +
                           times("d", 200) + "/";  // 818 units
  // The prefix is 14 + 4 * 201 = 818 units; 202 letters and ".app" bring this path to 1024, and
  // one more letter takes the other past the limit.
  const std::string p1024 = base + times("p", 1024 - 818 - 4) + ".app";
  const std::string p1025 = base + times("q", 1025 - 818 - 4) + ".app";
  ASSERT_EQ(p1024.size(), 1024u);
  Bundle(root, p1024, "p.1024", "P");
  Bundle(root, p1025, "p.1025", "Q");
  auto apps = Installed(base::Context::Background());
  ASSERT_TRUE(apps.ok());
  std::string ids;
  // Long identifiers are shortened to their first letter, so "i..." stands for the 256-letter one.
  for (const auto& a : *apps) ids += (a.native_id.size() > 10 ? a.native_id.substr(0, 1) + "..." : a.native_id) + " ";
  // N129, F65, I257 and the 1025-unit path are each one unit over.
  EXPECT_EQ(ids, "f.64 i... n.128 p.1024 ");
}

TEST(InstalledApps, TheFiveHundredThirteenthIdentifierStopsTheWalk) {
  FakeRoot root;
  for (int i = 0; i < 513; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%03d", i);
    Bundle(root, std::string("/Applications/A") + name + ".app", std::string("id.") + name, name);
  }
  auto apps = Installed(base::Context::Background());
  ASSERT_TRUE(apps.ok());
  // Names are visited in byte order, so "A511.app" supplies the 512th identifier and "A512.app" is
  // never opened.
  ASSERT_EQ(apps->size(), 512u);
  EXPECT_EQ(apps->back().native_id, "id.511");
}

// A folder that cannot be opened stops the walk with nothing kept, which is an empty listing and
// not an error.
TEST(InstalledApps, NoFolderListsNothing) {
  FakeRoot root;
  auto apps = installedIn("/Missing");
  ASSERT_TRUE(apps.ok());
  EXPECT_TRUE(apps->empty());
}

TEST(InstalledApps, TheListingIsReadBackStrictly) {
  std::string many = "[";
  // The loop bound is inclusive, so this builds 513 records, one more than the reader accepts.
  for (size_t i = 0; i <= kMaxInstalled; ++i) {
    many += std::string(i ? "," : "") + R"({"native_id":"a","name":"b","bundle_id":null,"path":null,"publisher":null})";
  }
  many += "]";
  for (const std::string& bad : {std::string("{}"), std::string("["), std::string(R"([{"native_id":"a","x":1}])"),
                                 std::string(R"([{"native_id":1}])"), many}) {
    EXPECT_EQ(decodeInstalled(bad).error().Message(), "application_observation_unavailable") << bad.substr(0, 40);
  }
  auto ok = decodeInstalled(R"([{"native_id":"a","name":"b","bundle_id":"a","path":"/Applications/B.app","publisher":null}])");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->front().path, "/Applications/B.app");
}

}  // namespace
}  // namespace tavmin::applications
