/*
 * Checks how a root is cut from an executable's path and how Path then uses a root. The lookup
 * cases are plain strings, so none of the named files has to exist. The last test changes the root
 * of the test process through ScopedRoot, which restores it at the end.
 */
#include "sim/root.h"

#include <gtest/gtest.h>

#include "sim/tools.h"

namespace tavmin::sim {
namespace {

TEST(RootTest, FoundFromTheInstalledLocation) {
  struct Case {
    const char* exe;
    const char* root;
  };
  // An expected root is what remains in front of a complete installed location:
  // "/tvr/Ab12/bin/launchctl" without "/bin/launchctl" gives "/tvr/Ab12", and nothing left over
  // means "/".
  const Case cases[] = {
      {"/tvr/Ab12/Library/PrivilegedHelperTools/tavmind", "/tvr/Ab12"},
      {"/tvr/Ab12/Library/PrivilegedHelperTools/Tavmin.app/Contents/MacOS/Tavmin", "/tvr/Ab12"},
      {"/tvr/Ab12/Applications/Tavmin.app/Contents/MacOS/Tavmin", "/tvr/Ab12"},
      {"/tvr/Ab12/bin/launchctl", "/tvr/Ab12"},
      {"/tvr/Ab12/usr/sbin/pkgutil", "/tvr/Ab12"},
      {"/Library/PrivilegedHelperTools/tavmind", "/"},
      {"/usr/bin/osascript", "/"},
      {"/tvr/Ab12/opt/tavmin/tavmind", "/tvr/Ab12"},  // the test copy of the daemon
      {"/tvr/Ab12/Library/PrivilegedHelperTools/Tavmin.app/Contents/Library/SystemExtensions/"
       "com.quorvane.tavmin.macos.dnsproxy.systemextension/Contents/MacOS/TavminNetworkFilter",
       "/tvr/Ab12"},
      {"/tvr/Ab12/Applications/Tavmin.app/Contents/Library/SystemExtensions/"
       "com.quorvane.tavmin.macos.dnsproxy.systemextension/Contents/MacOS/TavminNetworkFilter",
       "/tvr/Ab12"},
      // Not installed: a copy elsewhere, a name that only ends like one, a deleted executable.
      {"/home/dev/build/tavmind", "/fallback"},
      {"/tvr/Ab12/Library/PrivilegedHelperTools/xtavmind", "/fallback"},
      {"/tvr/Ab12/Library/PrivilegedHelperTools/tavmind (deleted)", "/fallback"},
      {"/tvr/Ab12/Tavmin.app/Contents/MacOS/Tavmin", "/fallback"},
      {"//Library/PrivilegedHelperTools/tavmind", "/fallback"},
      {"", "/fallback"},
  };
  for (const Case& c : cases) {
    // The fallback is passed with a trailing slash and expected without it, so these rows also
    // check that it is trimmed.
    EXPECT_EQ(RootFromExecutable(c.exe, InstalledExecutables(), "/fallback/"), c.root) << c.exe;
  }
}

TEST(RootTest, EveryToolIsAnInstalledLocation) {
  for (const Tool& t : Tools()) {
    // The fallback "/" differs from the expected "/r", so a tool absent from the table fails here.
    EXPECT_EQ(RootFromExecutable("/r" + std::string(t.path), InstalledExecutables(), "/"), "/r") << t.name;
  }
}

TEST(RootTest, PathPlacesPlatformPathsUnderTheRoot) {
  // The trailing slash has to be dropped, or the joined paths would contain "//".
  ScopedRoot scope("/tvr/Ab12/");
  EXPECT_EQ(Root(), "/tvr/Ab12");
  EXPECT_EQ(Path("/Library/LaunchDaemons/x.plist"), "/tvr/Ab12/Library/LaunchDaemons/x.plist");
  EXPECT_EQ(Path("/private/var/run"), "/tvr/Ab12/private/var/run");
  // The kernel's own files stay where the kernel keeps them.
  EXPECT_EQ(Path("/proc/1/stat"), "/proc/1/stat");
  EXPECT_EQ(Path("/dev/null"), "/dev/null");
  EXPECT_EQ(Path("/processes"), "/tvr/Ab12/processes");
  {
    // The inner scope must restore the outer root, not the one found at start.
    ScopedRoot inner("/");
    EXPECT_EQ(Path("/Library"), "/Library");
  }
  EXPECT_EQ(Root(), "/tvr/Ab12");
}

}  // namespace
}  // namespace tavmin::sim
