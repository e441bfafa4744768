/*
 * Runs real child processes from bundles built under a fake root and checks how they are
 * classified, then feeds window lists to the parser. The process tests follow one pattern: make a
 * bundle, start a sleeper from its executable, and look the child up by its pid. The window tests
 * need no process, only the JSON file or its bytes.
 */
#include "sim/applications.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "sim/process.h"
#include "testing/app_bundles.h"
#include "testing/fake_root.h"
#include "testing/temp_dir.h"

namespace tavmin::sim {
namespace {

using testing::FakeRoot;
using testing::MakeBundle;
using testing::StartSleeper;

TEST(RunningApplication, IsAProcessWhoseExecutableLiesInABundle) {
  FakeRoot root;
  const std::string exe = MakeBundle(root, "/Applications/Foo.app", "com.example.foo", "Foo");
  Subprocess child = StartSleeper(exe);
  auto app = RunningApplicationOf(child.pid());
  ASSERT_TRUE(app.ok()) << app.error().Message();
  EXPECT_EQ(app->pid, child.pid());
  EXPECT_EQ(app->bundle_path, root.Path("/Applications/Foo.app"));
  EXPECT_EQ(app->executable, exe);
  EXPECT_EQ(app->info.identifier, "com.example.foo");
  EXPECT_EQ(app->LocalizedName(), "Foo");
  EXPECT_TRUE(app->Regular());

  // The child is killed and waited for before the second lookup, so that lookup must report the
  // process as gone rather than as no application.
  ASSERT_FALSE(child.Signal(SIGKILL));
  ASSERT_TRUE(child.Wait(base::Context::Background()).ok());
  EXPECT_TRUE(base::Is(RunningApplicationOf(child.pid()).error(), ErrProcessGone));
}

// Each case adds keys to the same bundle's dictionary. The switch is given as a boolean, a text
// and an integer to reach each branch of the lenient reading, and an explicit false must leave the
// application regular. The last case shows the display name winning over the bundle name.
TEST(RunningApplication, ActivationAndNames) {
  FakeRoot root;
  const struct {
    const char* extra;
    bool regular;
    const char* name;
  } cases[] = {
      {"", true, "Foo"},
      {"<key>LSUIElement</key><true/>", false, "Foo"},
      {"<key>LSUIElement</key><string>1</string>", false, "Foo"},
      {"<key>LSBackgroundOnly</key><integer>1</integer>", false, "Foo"},
      {"<key>LSUIElement</key><false/>", true, "Foo"},
      {"<key>CFBundleDisplayName</key><string>Foo Pro</string>", true, "Foo Pro"},
  };
  for (const auto& c : cases) {
    const std::string exe = MakeBundle(root, "/Applications/Foo.app", "com.example.foo", "Foo", c.extra);
    Subprocess child = StartSleeper(exe);
    auto app = RunningApplicationOf(child.pid());
    ASSERT_TRUE(app.ok()) << c.extra;
    EXPECT_EQ(app->Regular(), c.regular) << c.extra;
    EXPECT_EQ(app->LocalizedName(), c.name) << c.extra;
  }
}

TEST(RunningApplication, OthersAreNotApplications) {
  FakeRoot root;
  // Outside a bundle's executable folder.
  root.Install("/bin/sleep", "/usr/local/bin/sleeper", 0755);
  // In a folder that is not a bundle.
  MakeBundle(root, "/Applications/Foo", "com.example.foo", "Foo");
  // Deeper than the executable folder.
  MakeBundle(root, "/Applications/Deep.app", "com.example.deep", "Deep", "", "Helpers/Deep");
  // Without its information dictionary, or with one in another form.
  const std::string bare = MakeBundle(root, "/Applications/Bare.app", "com.example.bare", "Bare");
  // With the file removed, ReadBundleInfo fails with ENOENT; the JSON bundle below fails in the
  // property list parser instead. The lookup must turn both into ErrNotApplication.
  std::filesystem::remove(root.Path("/Applications/Bare.app/Contents/Info.plist"));
  const std::string json = MakeBundle(root, "/Applications/Json.app", "com.example.json", "Json");
  testing::WriteFileOrDie(root.Path("/Applications/Json.app/Contents/Info.plist"), R"({"CFBundleIdentifier":"x"})");
  // The first and third paths fail the "/Contents/MacOS/" suffix test, since the third one's
  // folder ends in "MacOS/Helpers/". The second passes it but lacks ".app". The last two have a
  // proper path and fail only on the dictionary.
  for (const std::string& exe : {root.Path("/usr/local/bin/sleeper"), root.Path("/Applications/Foo/Contents/MacOS/Foo"),
                                 root.Path("/Applications/Deep.app/Contents/MacOS/Helpers/Deep"), bare, json}) {
    Subprocess child = StartSleeper(exe);
    EXPECT_TRUE(base::Is(RunningApplicationOf(child.pid()).error(), ErrNotApplication)) << exe;
  }
  // Pid 0 is refused before any process is read.
  EXPECT_TRUE(base::Is(RunningApplicationOf(0).error(), ErrProcessGone));
}

// The child is started through the link, yet both reported paths must name the real folder,
// because the lookup works from the executable path resolved for the process.
TEST(RunningApplication, ABundleReachedThroughALinkIsWhereItReallyLies) {
  FakeRoot root;
  const std::string exe = MakeBundle(root, "/Users/Shared/Foo.app", "com.example.foo", "Foo");
  std::filesystem::create_directory_symlink(root.Path("/Users/Shared/Foo.app"), root.Path("/Applications/Foo.app"));
  Subprocess child = StartSleeper(root.Path("/Applications/Foo.app/Contents/MacOS/Foo"));
  auto app = RunningApplicationOf(child.pid());
  ASSERT_TRUE(app.ok()) << app.error().Message();
  EXPECT_EQ(app->bundle_path, root.Path("/Users/Shared/Foo.app"));
  EXPECT_EQ(app->executable, exe);
}

TEST(WindowList, FrontToBackFromItsFile) {
  FakeRoot root;
  // No window file has been written yet, and that must read as an empty list, not as an error.
  auto none = windows::OnScreen();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  testing::WriteFileOrDie(root.Path(std::string(windows::kWindowsFile)),
                          R"([{"pid":10,"layer":25},{"pid":11,"layer":0}])");
  auto list = windows::OnScreen();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].pid, 10);
  EXPECT_EQ((*list)[0].layer, 25);
  EXPECT_EQ((*list)[1].pid, 11);
  // A window may lack its owner; the entry is kept with an empty pid.
  auto ownerless = windows::OnScreenFrom(R"([{"layer":0}])");
  ASSERT_TRUE(ownerless.ok());
  EXPECT_FALSE(ownerless->front().pid);

  // In order: an object instead of an array, a pid given as text, a missing layer, an unknown
  // member, truncated JSON and empty input. Each must fail the whole parse.
  for (const char* bad : {R"({"pid":1,"layer":0})", R"([{"pid":"1","layer":0}])", R"([{"pid":1}])",
                          R"([{"pid":1,"layer":0,"name":"x"}])", "[", ""}) {
    EXPECT_FALSE(windows::OnScreenFrom(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tavmin::sim
