// The subcommands of the stand-in tools. Each tool's subcommands sit together; a subcommand does
// what the platform's tool does to the state that this build simulates, and nothing more.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sim/console.h"
#include "sim/dirsvc.h"
#include "sim/files.h"
#include "sim/netext.h"
#include "sim/simtool.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"

extern char** environ;

namespace tavmin::sim::simtool {
namespace {

int Usage(Call& call, std::string_view detail) {
  call.err = "usage: " + std::string(call.tool->name) + " " + std::string(detail) + "\n";
  return kExitUsage;
}

// Replaces this process with argv[0] (a real path) and the rest of argv; answers only on failure.
int Exec(Call& call, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execve(args[0], args.data(), environ);
  call.err = "cannot run " + argv[0] + ": " + std::strerror(errno) + "\n";
  return 127;
}

// "list": the system extensions, as the platform's tool prints them.
int ListExtensions(Call& call) {
  if (call.args.size() != 1) return Usage(call, "list");
  auto extensions = netext::Extensions();
  if (!extensions.ok()) {
    call.err = extensions.error().Message() + "\n";
    return 1;
  }
  call.out = std::to_string(extensions->size()) + " extension(s)\n";
  if (extensions->empty()) return 0;
  call.out += "--- com.apple.system_extension.network_extension\n";
  call.out += "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
  for (const netext::SystemExtension& e : *extensions) {
    const bool active = e.state == "activated enabled";
    call.out += std::string(active ? "*" : " ") + "\t" + (active ? "*" : " ") + "\t" + (e.team.empty() ? "-" : e.team) +
                "\t" + e.id + " (" + e.version + ")\t" + "TavminNetworkFilter\t[" + e.state + "]\n";
  }
  return 0;
}

// "ditto SOURCE DESTINATION": a copy of a tree with its modes and links.
int Ditto(Call& call) {
  if (call.args.size() != 2) return Usage(call, "SOURCE DESTINATION");
  std::error_code ec;
  std::filesystem::copy(call.args[0], call.args[1],
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  if (ec) {
    call.err = "ditto: " + ec.message() + "\n";
    return 1;
  }
  return 0;
}

// "open -W -n -a APP --args ARG...": a new instance of the application, waited for.
int OpenApplication(Call& call) {
  const auto& a = call.args;
  if (a.size() < 5 || a[0] != "-W" || a[1] != "-n" || a[2] != "-a" || a[4] != "--args") {
    return Usage(call, "-W -n -a APPLICATION --args ARG...");
  }
  std::string app = a[3];
  while (app.size() > 1 && app.back() == '/') app.pop_back();
  std::string name = app.substr(app.rfind('/') + 1);
  if (name.size() > 4 && name.ends_with(".app")) name.resize(name.size() - 4);
  std::vector<std::string> argv{app + "/Contents/MacOS/" + name};
  argv.insert(argv.end(), a.begin() + 5, a.end());
  return Exec(call, argv);
}

// "sudo -n -u #UID -- COMMAND ARG...": the command as that user, without a password.
int RunAsUser(Call& call) {
  const auto& a = call.args;
  if (a.size() < 5 || a[0] != "-n" || a[1] != "-u" || a[2].size() < 2 || a[2][0] != '#' || a[3] != "--") {
    return Usage(call, "-n -u #UID -- COMMAND ARG...");
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long uid = std::strtoul(a[2].c_str() + 1, &end, 10);
  if (errno != 0 || *end != '\0' || uid > 0xfffffffeUL) return Usage(call, "-n -u #UID -- COMMAND ARG...");
  const struct ::passwd* pw = ::getpwuid(static_cast<uid_t>(uid));
  const gid_t gid = pw != nullptr ? pw->pw_gid : static_cast<gid_t>(uid);
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) {
    call.err = std::string("sudo: ") + std::strerror(errno) + "\n";
    return 1;
  }
  return Exec(call, std::vector<std::string>(a.begin() + 4, a.end()));
}

// "launchctl asuser UID COMMAND ARG...": the command in that user's login session, which this
// build does not separate from the system's.
int AsUser(Call& call) {
  if (call.args.size() < 3) return Usage(call, "asuser UID COMMAND ARG...");
  return Exec(call, std::vector<std::string>(call.args.begin() + 2, call.args.end()));
}

// "kill -TERM PID" or "kill -KILL PID": the signal to a real process, with the caller's own rights,
// as the platform's kill sends it.
int KillProcess(Call& call) {
  const auto& a = call.args;
  if (a.size() != 2 || (a[0] != "-TERM" && a[0] != "-KILL")) return Usage(call, "-TERM|-KILL PID");
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(a[1].c_str(), &end, 10);
  if (a[1].empty() || errno != 0 || *end != '\0' || pid <= 0 || pid > INT32_MAX) return Usage(call, "-TERM|-KILL PID");
  if (::kill(static_cast<pid_t>(pid), a[0] == "-TERM" ? SIGTERM : SIGKILL) != 0) {
    call.err = "kill: " + a[1] + ": " + std::strerror(errno) + "\n";
    return 1;
  }
  return 0;
}

// "osascript -e SCRIPT [-- ARG...]": a script whose only effect here is a notification, which the
// call record already keeps.
int RunScript(Call& call) {
  const auto& a = call.args;
  if (a.size() < 2 || (a.size() > 2 && a[2] != "--")) return Usage(call, "-e SCRIPT [-- ARG...]");
  return 0;
}

// "osascript -l JavaScript -e PROGRAM": of the programs only what this system runs is simulated. A
// program that calls the login framework's SACLockScreenImmediate locks the console session of the
// user it runs as: the registry's session of that uid on the console gets its screen-locked flag.
// Without such a session the call fails as the framework's would. Any other program does nothing.
// The state keeps the environment of the last run: {"environment":["NAME=value",...]}.
int RunJavaScript(Call& call) {
  const auto& a = call.args;
  if (a.size() != 4 || a[1] != "JavaScript" || a[2] != "-e") return Usage(call, "-l JavaScript -e PROGRAM");
  strictjson::Value environment = strictjson::Value::MakeArray();
  for (char** e = environ; *e != nullptr; ++e) environment.array().push_back(strictjson::Value::String(*e));
  call.state = strictjson::Value::MakeObject();
  call.state.object().emplace_back("environment", std::move(environment));
  call.state_changed = true;
  if (a[3].find("SACLockScreenImmediate()") == std::string::npos) return 0;
  const std::string path =
      std::string(call.root == "/" ? "" : call.root) + std::string(console::kConsoleDir) + "/IOConsoleUsers.json";
  auto bytes = ReadStateFile(path, console::kConsoleFileLimit);
  std::optional<strictjson::Value> sessions;
  if (bytes.ok() && bytes->has_value()) {
    auto decoded = strictjson::Decode(**bytes);
    if (decoded.ok() && decoded->is_array()) sessions = std::move(*decoded);
  }
  const double uid = static_cast<double>(::getuid());
  bool locked = false;
  if (sessions) {
    for (strictjson::Value& s : sessions->array()) {
      const strictjson::Value* id = s.Find("kCGSSessionUserIDKey");
      const strictjson::Value* on = s.Find("kCGSSessionOnConsoleKey");
      if (!s.is_object() || id == nullptr || !id->is_number() || std::strtod(id->text().c_str(), nullptr) != uid ||
          on == nullptr || !on->is_bool() || !on->as_bool()) {
        continue;
      }
      std::erase_if(s.object(), [](const auto& member) { return member.first == "CGSSessionScreenIsLocked"; });
      s.object().emplace_back("CGSSessionScreenIsLocked", strictjson::Value::Bool(true));
      locked = true;
    }
  }
  if (!locked) {
    call.err = "execution error: Error: the screen of this session cannot be locked (-1)\n";
    return 1;
  }
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << strictjson::WriteValue(*sessions);
    if (!out) {
      call.err = "execution error: cannot write " + tmp + "\n";
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    call.err = "execution error: " + ec.message() + "\n";
    return 1;
  }
  call.out = "0\n";
  return 0;
}

// The resolver cache and its service are not simulated: flushing it, or signalling the service so
// that it drops its cache, only leaves the call behind.
int FlushCache(Call&) { return 0; }
int KillService(Call&) { return 0; }

// dscl on the local node: only the listing of user names with their uids, one "name uid" line per
// record in name order, from the same store the directory calls read.
int DirectoryList(Call& call) {
  if (call.args.size() != 4 || call.args[1] != "-list" || call.args[2] != "/Users" || call.args[3] != "UniqueID") {
    call.err = "usage: dscl . -list /Users UniqueID\n";
    return kExitUsage;
  }
  auto users = dirsvc::Query(dirsvc::kLocalNode, "users", "uid", "", SIZE_MAX);
  if (!users.ok()) {
    call.err = "dscl: " + users.error().Message() + "\n";
    return 1;
  }
  for (const dirsvc::Record& user : *users) {
    call.out.append(user.name);
    auto uids = user.attrs.find("uid");
    if (uids != user.attrs.end()) {
      for (const std::string& uid : uids->second) call.out.append(" ").append(uid);
    }
    call.out.push_back('\n');
  }
  return 0;
}

constexpr std::array kSubcommands{
    Subcommand{"dscacheutil", "-flushcache", FlushCache},
    Subcommand{"launchctl", "kill", KillService},
    Subcommand{"dscl", ".", DirectoryList},
    Subcommand{"authd", "serve", ServeAgent},
    Subcommand{"launchctl", "asuser", AsUser},
    Subcommand{"systemextensionsctl", "list", ListExtensions},
    Subcommand{"open", "-W", OpenApplication},
    Subcommand{"ditto", kAnySubcommand, Ditto},
    Subcommand{"sudo", "-n", RunAsUser},
    Subcommand{"kill", "-TERM", KillProcess, true},
    Subcommand{"kill", "-KILL", KillProcess, true},
    Subcommand{"osascript", "-e", RunScript, true},
    Subcommand{"osascript", "-l", RunJavaScript},
    Subcommand{"log", "show", ShowLog, true},
    Subcommand{"log", "stream", StreamLog, true},
};

}  // namespace

std::span<const Subcommand> Subcommands() { return kSubcommands; }

}  // namespace tavmin::sim::simtool
