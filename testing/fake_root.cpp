#include "testing/fake_root.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "sim/simtool.h"
#include "sim/tools.h"
#include "testing/temp_dir.h"

namespace tavmin::testing {
namespace {

// abort runs no destructors, so a root that was already made stays on disk after a failure.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "FakeRoot: %s\n", message.c_str());
  std::abort();
}

void Check(int rc, const std::string& what) {
  if (rc < 0) Die(what + ": " + std::strerror(errno));
}

// An existing folder is accepted and brought to the wanted mode and owner, so a later call can
// adjust an earlier one. "Applications" relies on this: the constructor's loop makes it 0755 with
// group 0, then the second call gets EEXIST, sees 0755 differ from 0775 and runs chmod, and as
// root also chown to group 80.
void MakeDir(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  if (::mkdir(path.c_str(), mode) < 0 && errno != EEXIST) Die("mkdir " + path + ": " + std::strerror(errno));
  // Only what differs is set: the shared base of every root must not see an attribute change each
  // time a test makes its root, as tests watching their root's ancestors would see it.
  struct ::stat st {};
  Check(::stat(path.c_str(), &st), "stat " + path);
  if ((st.st_mode & 07777) != mode) Check(::chmod(path.c_str(), mode), "chmod " + path);  // the umask must not decide
  if (::geteuid() == 0 && (st.st_uid != uid || st.st_gid != gid)) Check(::chown(path.c_str(), uid, gid), "chown " + path);
}

// Recurses up to the nearest existing ancestor, which keeps its mode and owner, then creates
// folders on the way back down. For "usr/libexec/x/tool" with only "usr" present, it makes
// "usr/libexec" first and "usr/libexec/x" second.
void MakeParents(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path();
  if (parent.empty() || std::filesystem::exists(parent)) return;
  MakeParents(parent);
  MakeDir(parent, 0755, 0, 0);
}

}  // namespace

const char* SimToolBinary() { return TAVMIN_SIMTOOL; }

std::optional<uid_t> TestAccount(const char* name) {
  const passwd* pw = ::getpwnam(name);
  if (pw == nullptr) return std::nullopt;
  return pw->pw_uid;
}

FakeRoot::FakeRoot() {
  std::string base;
  if (::geteuid() == 0) {
    base = "/tvr";
    MakeDir(base, 0755, 0, 0);
  } else {
    // Without root the trust checks cannot pass anyway; tests that need them skip.
    const char* tmp = std::getenv("TMPDIR");
    base = std::string((tmp != nullptr && *tmp != '\0') ? tmp : "/tmp") + "/tvr";
    ::mkdir(base.c_str(), 0700);
  }
  struct statvfs fs {};
  // The mkdir result above is ignored because the folder usually exists already; if it is still
  // absent, this call fails and stops the test.
  Check(::statvfs(base.c_str(), &fs), "statvfs " + base);
  if ((fs.f_flag & ST_NOEXEC) != 0) Die(base + " is on a noexec file system; programs copied into a root could not run");
  std::string tmpl = base + "/XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp " + tmpl + ": " + std::strerror(errno));
  path_ = tmpl;

  // mkdtemp creates the folder 0700, which would keep tools running as another user from reaching
  // anything below it.
  MakeDir(path_, 0755, 0, 0);
  // Parents must come before their children in this list, as MakeDir creates a single level.
  for (const char* dir :
       {"Applications", "Library", "Library/Application Support", "Library/LaunchAgents", "Library/LaunchDaemons",
        "Library/Preferences", "Library/PrivilegedHelperTools", "System", "System/Library", "System/Library/Security",
        "Users", "bin", "dev", "private", "private/etc", "private/tmp", "private/var", "private/var/db",
        "private/var/db/sim", "private/var/db/sim/console", "private/var/db/sim/dirsvc", "private/var/run", "sbin",
        "usr", "usr/bin", "usr/local", "usr/local/bin", "usr/sbin"}) {
    MakeDir(path_ + "/" + dir, 0755, 0, 0);
  }
  MakeDir(path_ + "/Applications", 0775, 0, 80);
  MakeDir(path_ + "/private/tmp", 01777, 0, 0);
  // The targets are relative, so "var" resolves to "private/var" inside this root and not to the
  // machine's own folder.
  for (const char* link : {"var", "etc", "tmp"}) {
    Check(::symlink((std::string("private/") + link).c_str(), (path_ + "/" + link).c_str()), "symlink");
  }
  WriteFileOrDie(path_ + "/dev/console", "");
  WriteFileOrDie(path_ + "/private/var/db/sim/system.json",
                 R"({"os_version":"26.0","os_build":"25A354","arch":"arm64"})" "\n");
  Check(::chmod((path_ + "/dev/console").c_str(), 0600), "chmod console");
  scope_ = std::make_unique<sim::ScopedRoot>(path_);
}

FakeRoot::~FakeRoot() {
  scope_.reset();
  if (keep_) return;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A test may have left a folder without write or search permission, which would stop a
    // non-root removal. The chmod comes before the increment that descends into the folder. Links
    // are skipped because chmod follows them and could change something outside the root.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

// Plain concatenation, so system_path must begin with "/".
std::string FakeRoot::Path(std::string_view system_path) const { return path_ + std::string(system_path); }

void FakeRoot::InstallTools() const {
  for (const sim::Tool& t : sim::Tools()) Install(SimToolBinary(), t.path, 0755);
}

void FakeRoot::InstallTool(std::string_view name) const {
  const sim::Tool* t = sim::FindTool(name);
  if (t == nullptr) Die("no stand-in tool " + std::string(name));
  Install(SimToolBinary(), t->path, 0755);
}

void FakeRoot::Install(const std::string& source, std::string_view system_path, mode_t mode) const {
  const std::string dest = Path(system_path);
  MakeParents(dest);
  std::error_code ec;
  std::filesystem::copy_file(source, dest, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) Die("copy " + source + " to " + dest + ": " + ec.message());
  Check(::chmod(dest.c_str(), mode), "chmod " + dest);
  if (::geteuid() == 0) Check(::chown(dest.c_str(), 0, 0), "chown " + dest);
}

void FakeRoot::SetConsoleOwner(uid_t uid) const {
  // A group of -1 leaves the group unchanged. Giving the file to another uid needs root, and
  // without it the call aborts the test.
  Check(::chown((path_ + "/dev/console").c_str(), uid, static_cast<gid_t>(-1)), "chown console");
}

std::string FakeRoot::ToolCalls(std::string_view tool) const {
  const std::string file = sim::simtool::TraceDir(path_, tool) + "/calls.jsonl";
  if (!std::filesystem::exists(file)) return {};
  return ReadFileOrDie(file);
}

void FakeRoot::SetToolFaults(std::string_view tool, const std::string& json) const {
  const std::string dir = sim::simtool::TraceDir(path_, tool);
  if (!std::filesystem::exists(dir)) MakeDir(dir, 0755, 0, 0);  // a shared folder keeps its owner
  WriteFileOrDie(dir + "/faults.json", json);
}

void FakeRoot::SetToolState(std::string_view tool, const std::string& json) const {
  const std::string dir = sim::simtool::TraceDir(path_, tool);
  if (!std::filesystem::exists(dir)) MakeDir(dir, 0755, 0, 0);  // a shared folder keeps its owner
  WriteFileOrDie(dir + "/state.json", json);
}

void FakeRoot::ShareToolTrace(std::string_view tool, uid_t uid) const {
  // Works before or after the faults and state are set: MakeDir hands over an existing folder, and
  // those setters leave the owner of an existing folder alone.
  MakeDir(sim::simtool::TraceDir(path_, tool), 0755, uid, 0);
}

std::string FakeRoot::ToolState(std::string_view tool) const {
  const std::string file = sim::simtool::TraceDir(path_, tool) + "/state.json";
  if (!std::filesystem::exists(file)) return {};
  return ReadFileOrDie(file);
}

}  // namespace tavmin::testing
