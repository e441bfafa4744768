/*
 * Keeps the root folder of the process and places platform paths under it. The program's own file
 * is resolved during static initialization; the first call of Root matches it against the table of
 * installed locations and stores the result, with the build's root as fallback. SetRoot and
 * ScopedRoot replace that same stored value, and a mutex guards it. Path asks for the root on each
 * call that needs it, so a change applies from the next path on.
 */
#include "sim/root.h"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <climits>
#include <mutex>
#include <optional>

#include "sim/tools.h"

#ifndef TAVMIN_SIM_ROOT
#define TAVMIN_SIM_ROOT "/"
#endif

namespace tavmin::sim {
namespace {

// "/a//" becomes "/a", while "/" and "//" both end as "/", since the last character is never
// removed.
std::string Normalize(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

struct RootState {
  std::mutex mu;
  // Empty until the first call of Root or SetRoot.
  std::optional<std::string> root;
};

// A static inside the function is built on first use, so code that runs before main can already
// ask for the root.
RootState& State() {
  static RootState state;
  return state;
}

}  // namespace

std::span<const std::string_view> InstalledExecutables() {
  static const auto table = [] {
    // The 7 counts the fixed entries listed here and is also the index where the tools begin. A
    // new fixed location must raise both, and Tools must give no more than kToolCount entries, as
    // the index is not checked.
    std::array<std::string_view, 7 + kToolCount> t{kInstalledDaemon,
                                                   kInstalledHelper,
                                                   kApplicationsExecutable,
                                                   kTestDaemonCopy,
                                                   kNetworkExtensionExecutable,
                                                   kApplicationsNetworkExtensionExecutable,
                                                   kUninstallerExecutable};
    size_t i = 7;
    for (const Tool& tool : Tools()) t[i++] = tool.path;
    return t;
  }();
  return table;
}

std::string RootFromExecutable(std::string_view exe, std::span<const std::string_view> installed,
                               std::string_view fallback) {
  for (std::string_view suffix : installed) {
    // The length is compared first, because the subtraction would wrap around for an exe shorter
    // than the location.
    if (exe.size() < suffix.size() || exe.substr(exe.size() - suffix.size()) != suffix) continue;
    std::string_view root = exe.substr(0, exe.size() - suffix.size());
    if (root.empty()) return "/";
    // Every installed location starts with "/", so what is left is the root itself unless it is
    // not absolute or ends in a slash (a doubled slash in a path the kernel reported).
    if (root.front() == '/' && root.back() != '/') return std::string(root);
  }
  return Normalize(std::string(fallback));
}

const std::string& ProgramPath() {
  static const std::string path = [] {
    // On failure the path is empty, matches no location, and Root ends up with the build's root.
    std::array<char, PATH_MAX> buf{};
    return ::realpath("/proc/self/exe", buf.data()) == nullptr ? std::string() : std::string(buf.data());
  }();
  return path;
}

namespace {
// Before main, while the file is surely the one that runs.
[[maybe_unused]] const std::string& kProgramAtStart = ProgramPath();
}  // namespace

std::string_view BuildRoot() { return TAVMIN_SIM_ROOT; }

std::string Root() {
  RootState& s = State();
  std::lock_guard lock(s.mu);
  // Worked out under the lock, so threads that ask first at the same time get one answer.
  if (!s.root) s.root = RootFromExecutable(ProgramPath(), InstalledExecutables(), BuildRoot());
  return *s.root;
}

void SetRoot(std::string root) {
  assert(!root.empty() && root.front() == '/');
  RootState& s = State();
  std::lock_guard lock(s.mu);
  s.root = Normalize(std::move(root));
}

std::string Path(std::string_view system_path) {
  assert(!system_path.empty() && system_path.front() == '/');
  // The match must end at a slash or at the end of the path: "/proc/1/stat" is under "/proc",
  // "/processes" is not.
  auto under = [&](std::string_view dir) {
    return system_path == dir ||
           (system_path.size() > dir.size() && system_path.substr(0, dir.size()) == dir &&
            system_path[dir.size()] == '/');
  };
  if (under("/proc") || under("/dev/fd") || system_path == "/dev/null") return std::string(system_path);
  std::string root = Root();
  // Appending to "/" would double the slash, as in "//Library".
  if (root == "/") return std::string(system_path);
  root.append(system_path);
  return root;
}

// The old root is read before the body replaces it.
ScopedRoot::ScopedRoot(std::string root) : previous_(Root()) { SetRoot(std::move(root)); }

// Scopes have to end in the reverse order of their start, as each puts back the root it found.
ScopedRoot::~ScopedRoot() { SetRoot(previous_); }

}  // namespace tavmin::sim
