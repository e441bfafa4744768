#pragma once
// The platform root. Every fixed system path of the target platform (installed daemon and
// application, launchd folders, run-time socket folders, system tools) is read through Path, which
// places it under one folder. A running program finds that folder from its own installed location:
// an executable at "<root>/Library/PrivilegedHelperTools/tavmind" runs with "<root>" as its root. A
// program that is not installed (a test, a build-tree binary) falls back to the root chosen at build
// time. Tests set the root of their own process explicitly. The root never comes from the
// environment: a caller could otherwise point a privileged process at files it controls.

#include <span>
#include <string>
#include <string_view>

namespace tavmin::sim {

// Installed executables, as paths of the target platform.
inline constexpr std::string_view kInstalledDaemon = "/Library/PrivilegedHelperTools/tavmind";
inline constexpr std::string_view kInstalledBundle = "/Library/PrivilegedHelperTools/Tavmin.app";
inline constexpr std::string_view kInstalledHelper =
    "/Library/PrivilegedHelperTools/Tavmin.app/Contents/MacOS/Tavmin";
inline constexpr std::string_view kApplicationsBundle = "/Applications/Tavmin.app";
inline constexpr std::string_view kApplicationsExecutable = "/Applications/Tavmin.app/Contents/MacOS/Tavmin";
// The network extension's executable inside the installed application, and inside its copy in
// "/Applications" (the system runs the extension from whichever bundle activated it).
inline constexpr std::string_view kNetworkExtensionExecutable =
    "/Library/PrivilegedHelperTools/Tavmin.app/Contents/Library/SystemExtensions/"
    "com.quorvane.tavmin.macos.dnsproxy.systemextension/Contents/MacOS/TavminNetworkFilter";
inline constexpr std::string_view kApplicationsNetworkExtensionExecutable =
    "/Applications/Tavmin.app/Contents/Library/SystemExtensions/"
    "com.quorvane.tavmin.macos.dnsproxy.systemextension/Contents/MacOS/TavminNetworkFilter";
// The uninstaller launcher, which replaces itself with the installed application.
inline constexpr std::string_view kUninstallerExecutable =
    "/Applications/Uninstall Tavmin.app/Contents/MacOS/Uninstall Tavmin";
// A copy of the daemon that tests run from a root without installing it: it finds its root like an
// installed program and is still not the installed daemon.
inline constexpr std::string_view kTestDaemonCopy = "/opt/tavmin/tavmind";

// Every installed location a program of this build may run from: the executables above and each
// stand-in system tool.
std::span<const std::string_view> InstalledExecutables();

// The root for an executable at exe (an absolute, link-free path): exe with the first matching
// installed location cut off its end, "/" when exe is that location itself, else fallback.
std::string RootFromExecutable(std::string_view exe, std::span<const std::string_view> installed,
                               std::string_view fallback);

// This program's file, absolute and link-free, as it was when the program started; empty when it
// could not be resolved. Resolved once, while the program loads: once the file has been replaced
// (an update) or removed, /proc/self/exe names a deleted file and resolves to nothing.
const std::string& ProgramPath();

// The root chosen at build time for programs that are not installed.
std::string_view BuildRoot();

// The root of this process: set by SetRoot, else found from ProgramPath on first use. Never
// ends in "/" except for the machine's own root "/".
std::string Root();

// Replaces the root of this process (tests; programs that are told their root by their parent).
// root must be absolute.
void SetRoot(std::string root);

// The path under the root of a path of the target platform, which must be absolute. /proc,
// /dev/null and /dev/fd name the running kernel's own files and are never moved.
std::string Path(std::string_view system_path);

// Sets the root for a scope and puts the previous one back at its end.
class ScopedRoot {
 public:
  explicit ScopedRoot(std::string root);
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;
  ~ScopedRoot();

 private:
  std::string previous_;
};

}  // namespace tavmin::sim
