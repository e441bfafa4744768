/*
 * Builds fake application bundles under a test root and runs their executables as real processes.
 * MakeBundle writes the text from InfoPlist, then installs the sleep binary; the real path it
 * returns is what StartSleeper takes. A failed launch aborts the test process.
 */
#include "testing/app_bundles.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "testing/temp_dir.h"

namespace tavmin::testing {

std::string InfoPlist(std::string_view id, std::string_view name, std::string_view extra) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  // The values go in without escaping, so id and name must already be valid XML text.
  if (!id.empty()) s.append("\t<key>CFBundleIdentifier</key>\n\t<string>").append(id).append("</string>\n");
  if (!name.empty()) s.append("\t<key>CFBundleName</key>\n\t<string>").append(name).append("</string>\n");
  s.append(extra);
  s.append("</dict>\n</plist>\n");
  return s;
}

std::string MakeBundle(const FakeRoot& root, std::string_view bundle, std::string_view id, std::string_view name,
                       std::string_view extra, std::string_view executable) {
  const std::string contents = root.Path(bundle) + "/Contents";
  std::filesystem::create_directories(contents + "/MacOS");
  WriteFileOrDie(contents + "/Info.plist", InfoPlist(id, name, extra));
  // The directories and dictionary exist by now, so an empty executable still leaves a bundle on
  // disk, with an empty path returned.
  if (executable.empty()) return {};
  const std::string system_exe = std::string(bundle) + "/Contents/MacOS/" + std::string(executable);
  root.Install("/bin/sleep", system_exe, 0755);
  return root.Path(system_exe);
}

sim::Subprocess StartSleeper(const std::string& exe, std::optional<uid_t> uid) {
  sim::Command c;
  c.path = exe;
  c.args = {"600"};
  c.fds[1] = sim::Descriptor::Null();
  if (uid) {
    c.uid = *uid;
    const passwd* pw = ::getpwuid(*uid);
    // A uid without a passwd entry uses its own number as the group.
    c.gid = pw != nullptr ? pw->pw_gid : *uid;
  }
  auto child = sim::Subprocess::Start(c);
  if (!child.ok()) {
    std::fprintf(stderr, "StartSleeper %s: %s\n", exe.c_str(), child.error().Message().c_str());
    std::abort();
  }
  return std::move(*child);
}

}  // namespace tavmin::testing
