#pragma once
// FakeRoot: a platform root for one test, set as the process's root while it lives and removed with
// everything in it afterwards. As root it lies under the root-owned "/tvr", short enough that every
// socket path below it fits in 107 bytes and outside any world-writable folder, which the trust
// checks refuse. A file system mounted noexec is refused: binaries are copied in and run.
//
// The skeleton is the platform's: folders 0755 root; "Applications" 0775 root:80; "var", "etc" and
// "tmp" linking into "private"; "dev/console" a plain file whose owner a test sets; the stand-in
// tools' trace folder "private/var/db/sim/" with the system values of version "26.0" on "arm64",
// and its empty "console" and "dirsvc" folders.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/root.h"

namespace tavmin::testing {

class FakeRoot {
 public:
  FakeRoot();
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;
  ~FakeRoot();

  const std::string& path() const { return path_; }
  // The folder stays in place when this goes (for a look afterwards).
  void Keep() { keep_ = true; }
  // The real path of a platform path under this root.
  std::string Path(std::string_view system_path) const;

  // Copies the stand-in tool program to every tool path, or to one tool's path.
  void InstallTools() const;
  void InstallTool(std::string_view name) const;
  // Copies a built file to a platform path (parents created 0755), owned by root, with mode.
  void Install(const std::string& source, std::string_view system_path, mode_t mode) const;

  // The owner of "dev/console", which stands for the user at the console.
  void SetConsoleOwner(uid_t uid) const;

  // The lines of a stand-in tool's call record, and its faults and state files.
  std::string ToolCalls(std::string_view tool) const;
  void SetToolFaults(std::string_view tool, const std::string& json) const;
  void SetToolState(std::string_view tool, const std::string& json) const;
  std::string ToolState(std::string_view tool) const;
  // Gives a stand-in tool's trace folder to uid, for a tool that runs as that user (it records its
  // own calls).
  void ShareToolTrace(std::string_view tool, uid_t uid) const;

 private:
  std::string path_;
  bool keep_ = false;
  std::unique_ptr<sim::ScopedRoot> scope_;
};

// The built stand-in tool program.
const char* SimToolBinary();

// The uid of a test account ("tvmtest1" is 4501, "tvmtest2" 4502, "tvmtest4" 4504 for the session
// tests alone, made by `scripts/test ci` as root), or nullopt when this machine does not have it;
// a test that needs one skips then.
std::optional<uid_t> TestAccount(const char* name);

}  // namespace tavmin::testing
