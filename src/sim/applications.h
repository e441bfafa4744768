#pragma once
// Running and installed applications, and the window server's on-screen list, as this build's
// platform has them. Applications are real processes: one is an application when the executable
// the kernel resolved for it lies directly in "<bundle>.app/Contents/MacOS/" and the bundle holds a
// readable "Contents/Info.plist" (the XML form). Its activation is regular unless the dictionary
// sets "LSUIElement" or "LSBackgroundOnly"; a process that has ended (or is a zombie) has
// terminated. Only the window stacking is simulated: tests write it to
// "private/var/db/sim/windows.json" under the root, front to back, as [{"pid":N,"layer":N}, ...].

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tavmin::sim {

// The process is not an application (no bundle, no readable information dictionary).
inline const base::Error ErrNotApplication = base::New("process is not an application");

// What a bundle's information dictionary says; texts are empty when a key is absent or not a
// string.
struct BundleInfo {
  std::string identifier;    // "CFBundleIdentifier"
  std::string display_name;  // "CFBundleDisplayName"
  std::string name;          // "CFBundleName"
  bool ui_element = false;       // "LSUIElement"
  bool background_only = false;  // "LSBackgroundOnly"
};

// The bytes of a bundle's "Contents/Info.plist" are read to this bound.
inline constexpr size_t kInfoPlistLimit = 262144;

// The information dictionary of the bundle at path. An error when the file is missing, is a link,
// is beyond the bound or is not an XML property list holding a dictionary.
base::Result<BundleInfo> ReadBundleInfo(const std::string& bundle_path);

struct RunningApplication {
  pid_t pid = 0;
  std::string bundle_path;  // link-free, as the kernel resolved the executable
  std::string executable;   // link-free
  BundleInfo info;

  // An ordinary application with a Dock icon and a menu bar.
  bool Regular() const { return !info.ui_element && !info.background_only; }
  // The display name, else the bundle name; empty when the bundle has neither.
  const std::string& LocalizedName() const;
};

// The running application of pid: ErrProcessGone when the process has terminated,
// ErrNotApplication when it is not an application.
base::Result<RunningApplication> RunningApplicationOf(pid_t pid);

namespace windows {

inline constexpr std::string_view kWindowsFile = "/private/var/db/sim/windows.json";
inline constexpr size_t kWindowsFileLimit = 65536;

struct Window {
  std::optional<int64_t> pid;  // the owner's pid; absent when the server does not say
  int64_t layer = 0;
};

// The on-screen windows without desktop elements, front to back. No file: no windows.
base::Result<std::vector<Window>> OnScreen();
// The same from the file's bytes.
base::Result<std::vector<Window>> OnScreenFrom(std::string_view bytes);

}  // namespace windows

}  // namespace tavmin::sim
