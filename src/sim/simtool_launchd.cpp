// launchctl and pkgutil as the stand-in tools play them: the launchd domains and jobs of this build,
// and the installer's package receipts.
//
// launchctl's state.json:
//   "gui_domains": [uid, ...]            the per-user login domains that exist
//   "jobs": {target: {"state": text, "path": definition, "linger": N}}
//                                        the loaded jobs; "linger" keeps a booted-out job loaded for
//                                        N more prints, as a job that is slow to go away
//   "enabled": [target, ...]             the override database's enabled jobs
// Targets are "system", "system/LABEL", "gui/UID" and "gui/UID/LABEL".
//
// pkgutil's state.json: "packages": [identifier, ...], the receipts that are installed.

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "sim/console.h"
#include "sim/files.h"
#include "sim/simtool.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"

namespace tavmin::sim::simtool {
namespace {

using strictjson::Value;

constexpr std::string_view kGuiDomains = "gui_domains";
constexpr std::string_view kJobs = "jobs";
constexpr std::string_view kEnabled = "enabled";
constexpr int kNotFound = 113;
constexpr size_t kDefinitionLimit = 1 << 16;

int Usage(Call& call, std::string_view detail) {
  call.err = "usage: " + std::string(call.tool->name) + " " + std::string(detail) + "\n";
  return kExitUsage;
}

int Broken(Call& call, std::string_view what) {
  call.err = "launchctl: state.json: " + std::string(what) + "\n";
  return kExitSoftware;
}

struct Target {
  std::string domain;  // "system" or "gui/UID"
  std::string uid;     // for a gui domain
  std::string label;   // empty for a domain target
};

// A target as launchctl spells it: a label is any text without a slash.
std::optional<Target> ParseTarget(const std::string& text) {
  Target t;
  std::string rest;
  if (text == "system" || text.rfind("system/", 0) == 0) {
    t.domain = "system";
    rest = text.substr(6);
  } else if (text.rfind("gui/", 0) == 0) {
    const size_t slash = text.find('/', 4);
    t.uid = text.substr(4, slash == std::string::npos ? std::string::npos : slash - 4);
    if (t.uid.empty() || t.uid.size() > 10 || (t.uid.size() > 1 && t.uid[0] == '0') ||
        t.uid.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    t.domain = "gui/" + t.uid;
    rest = slash == std::string::npos ? std::string() : text.substr(slash);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return t;
  t.label = rest.substr(1);
  if (t.label.empty() || t.label.find('/') != std::string::npos) return std::nullopt;
  return t;
}

// The state's member key, created as an empty value of the given kind when absent; nullptr when the
// state holds another kind there.
Value* Member(Call& call, std::string_view key, bool array) {
  for (auto& [k, v] : call.state.object()) {
    if (k == key) return (array ? v.is_array() : v.is_object()) ? &v : nullptr;
  }
  call.state.object().emplace_back(std::string(key), array ? Value::MakeArray() : Value::MakeObject());
  return &call.state.object().back().second;
}

// Whether the domain exists: "system" always, a login domain while its user has a session.
std::optional<bool> DomainExists(Call& call, const Target& t) {
  if (t.domain == "system") return true;
  Value* domains = Member(call, kGuiDomains, true);
  if (domains == nullptr) return std::nullopt;
  for (const Value& d : domains->array()) {
    if (d.is_number() && d.text() == t.uid) return true;
  }
  return false;
}

Value* FindJob(Value& jobs, const std::string& target) {
  for (auto& [k, v] : jobs.object()) {
    if (k == target) return &v;
  }
  return nullptr;
}

std::string JobText(const Value& job, std::string_view key) {
  const Value* v = job.Find(key);
  return v != nullptr && v->is_string() ? v->text() : std::string();
}

// "Label" and the booleans "Disabled" and "RunAtLoad" of a definition, read as simply as this build
// writes them: a key line followed by its value line.
struct Definition {
  std::string label;
  bool disabled = false;
  bool run_at_load = false;
};

std::optional<Definition> ReadDefinition(const std::string& path) {
  auto bytes = ReadStateFile(path, kDefinitionLimit);
  if (!bytes.ok() || !bytes->has_value()) return std::nullopt;
  Definition d;
  std::string_view text = **bytes;
  auto after = [&](std::string_view key) -> std::string_view {
    const std::string marker = "<key>" + std::string(key) + "</key>";
    const size_t at = text.find(marker);
    if (at == std::string_view::npos) return {};
    std::string_view rest = text.substr(at + marker.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n' || rest.front() == '\t')) rest.remove_prefix(1);
    return rest;
  };
  std::string_view label = after("Label");
  if (!label.starts_with("<string>")) return std::nullopt;
  label.remove_prefix(8);
  const size_t end = label.find("</string>");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  d.label = std::string(label.substr(0, end));
  d.disabled = after("Disabled").starts_with("<true/>");
  d.run_at_load = after("RunAtLoad").starts_with("<true/>");
  return d;
}

// "print TARGET": a domain while it exists, a job while it is loaded, with the job's state on a line
// of one tab as launchd prints it (nested sections are indented deeper); 113 otherwise.
int Print(Call& call) {
  if (call.args.size() != 2) return Usage(call, "print TARGET");
  const std::optional<Target> t = ParseTarget(call.args[1]);
  if (!t) return Usage(call, "print system[/LABEL] | gui/UID[/LABEL]");
  const std::optional<bool> exists = DomainExists(call, *t);
  if (!exists) return Broken(call, "gui_domains is not a list");
  if (!*exists) {
    call.err = "Bad request.\nCould not find domain for port identifier: " + t->domain + "\n";
    return kNotFound;
  }
  if (t->label.empty()) {
    call.out = call.args[1] + " = {\n\ttype = " + (t->domain == "system" ? "system" : "login") + "\n}\n";
    return 0;
  }
  Value* jobs = Member(call, kJobs, false);
  if (jobs == nullptr) return Broken(call, "jobs is not an object");
  Value* job = FindJob(*jobs, call.args[1]);
  if (job == nullptr || !job->is_object()) {
    call.err = "Could not find service \"" + t->label + "\" in domain for " + t->domain + "\n";
    return kNotFound;
  }
  // A booted-out job that lingers answers once more for each count left, then is gone.
  if (JobText(*job, "state") == "stopping") {
    const Value* linger = job->Find("linger");
    const long long left = linger != nullptr && linger->is_number() ? std::strtoll(linger->text().c_str(), nullptr, 10) : 0;
    if (left <= 0) {
      std::erase_if(jobs->object(), [&](const auto& member) { return member.first == call.args[1]; });
      call.state_changed = true;
      call.err = "Could not find service \"" + t->label + "\" in domain for " + t->domain + "\n";
      return kNotFound;
    }
    for (auto& [k, v] : job->object()) {
      if (k == "linger") v = Value::Number(std::to_string(left - 1));
    }
    call.state_changed = true;
  }
  call.out = call.args[1] + " = {\n\tactive count = 1\n\tpath = " + JobText(*job, "path") + "\n\ttype = LaunchDaemon\n" +
             "\tstate = " + JobText(*job, "state") + "\n\n\tprogram = " + t->label +
             "\n\tendpoints = {\n\t\tstate = active\n\t}\n}\n";
  return 0;
}

// "enable TARGET": launchd keeps the job enabled in its override database.
int Enable(Call& call) {
  if (call.args.size() != 2) return Usage(call, "enable TARGET");
  const std::optional<Target> t = ParseTarget(call.args[1]);
  if (!t || t->label.empty()) return Usage(call, "enable system/LABEL | gui/UID/LABEL");
  Value* enabled = Member(call, kEnabled, true);
  if (enabled == nullptr) return Broken(call, "enabled is not a list");
  for (const Value& e : enabled->array()) {
    if (e.is_string() && e.text() == call.args[1]) return 0;
  }
  enabled->array().push_back(Value::String(call.args[1]));
  call.state_changed = true;
  return 0;
}

bool Enabled(Call& call, const std::string& target) {
  const Value* enabled = call.state.Find(kEnabled);
  if (enabled == nullptr || !enabled->is_array()) return false;
  for (const Value& e : enabled->array()) {
    if (e.is_string() && e.text() == target) return true;
  }
  return false;
}

// "bootstrap DOMAIN PATH": loads the definition at PATH (a real path) into the domain; a job that
// is disabled and not enabled, or already loaded, is refused as launchd refuses it.
int Bootstrap(Call& call) {
  if (call.args.size() != 3) return Usage(call, "bootstrap DOMAIN PATH");
  const std::optional<Target> t = ParseTarget(call.args[1]);
  if (!t || !t->label.empty()) return Usage(call, "bootstrap system | gui/UID PATH");
  const std::optional<bool> exists = DomainExists(call, *t);
  if (!exists) return Broken(call, "gui_domains is not a list");
  if (!*exists) {
    call.err = "Bootstrap failed: 125: Domain does not support specified action\n";
    return 125;
  }
  const std::optional<Definition> d = ReadDefinition(call.args[2]);
  if (!d) {
    call.err = "Bootstrap failed: 5: Input/output error\n";
    return 5;
  }
  const std::string target = t->domain + "/" + d->label;
  Value* jobs = Member(call, kJobs, false);
  if (jobs == nullptr) return Broken(call, "jobs is not an object");
  if (FindJob(*jobs, target) != nullptr || (d->disabled && !Enabled(call, target))) {
    call.err = "Bootstrap failed: 5: Input/output error\n";
    return 5;
  }
  Value job = Value::MakeObject();
  job.object().emplace_back("state", Value::String(d->run_at_load ? "running" : "not running"));
  job.object().emplace_back("path", Value::String(call.args[2]));
  jobs->object().emplace_back(target, std::move(job));
  call.state_changed = true;
  return 0;
}

// Logging out takes the user's sessions off the console: the registry's session list loses them.
void EndConsoleSessions(const Call& call, const std::string& uid) {
  const std::string path =
      std::string(call.root == "/" ? "" : call.root) + std::string(console::kConsoleDir) + "/IOConsoleUsers.json";
  auto bytes = ReadStateFile(path, console::kConsoleFileLimit);
  if (!bytes.ok() || !bytes->has_value()) return;
  auto sessions = strictjson::Decode(**bytes);
  if (!sessions.ok() || !sessions->is_array()) return;
  auto& list = sessions->array();
  const size_t before = list.size();
  std::erase_if(list, [&](const Value& s) {
    const Value* id = s.Find("kCGSSessionUserIDKey");
    return id != nullptr && id->is_number() && id->text() == uid;
  });
  if (list.size() == before) return;
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << strictjson::WriteValue(*sessions);
    if (!out) return;
  }
  std::filesystem::rename(tmp, path);
}

// "bootout TARGET": a job leaves its domain (a lingering one only after its prints run out); a
// login domain ends, with its jobs and its user's console sessions. 3 when there is no such thing.
int Bootout(Call& call) {
  if (call.args.size() != 2) return Usage(call, "bootout TARGET");
  const std::optional<Target> t = ParseTarget(call.args[1]);
  if (!t || (t->label.empty() && t->domain == "system")) return Usage(call, "bootout gui/UID | system/LABEL | gui/UID/LABEL");
  Value* jobs = Member(call, kJobs, false);
  if (jobs == nullptr) return Broken(call, "jobs is not an object");
  if (!t->label.empty()) {
    Value* job = FindJob(*jobs, call.args[1]);
    if (job == nullptr || !job->is_object() || JobText(*job, "state") == "stopping") {
      call.err = "Boot-out failed: 3: No such process\n";
      return 3;
    }
    const Value* linger = job->Find("linger");
    if (linger != nullptr && linger->is_number() && linger->text() != "0") {
      for (auto& [k, v] : job->object()) {
        if (k == "state") v = Value::String("stopping");
      }
    } else {
      std::erase_if(jobs->object(), [&](const auto& member) { return member.first == call.args[1]; });
    }
    call.state_changed = true;
    return 0;
  }
  Value* domains = Member(call, kGuiDomains, true);
  if (domains == nullptr) return Broken(call, "gui_domains is not a list");
  const size_t before = domains->array().size();
  std::erase_if(domains->array(), [&](const Value& d) { return d.is_number() && d.text() == t->uid; });
  if (domains->array().size() == before) {
    call.err = "Boot-out failed: 3: No such process\n";
    return 3;
  }
  const std::string prefix = t->domain + "/";
  std::erase_if(jobs->object(), [&](const auto& member) { return member.first.rfind(prefix, 0) == 0; });
  call.state_changed = true;
  EndConsoleSessions(call, t->uid);
  return 0;
}

// "kickstart [-p] TARGET": starts a loaded job that is not running; a running one is left alone.
// -p prints the process id.
int Kickstart(Call& call) {
  const bool print_pid = call.args.size() == 3 && call.args[1] == "-p";
  if (call.args.size() != 2 && !print_pid) return Usage(call, "kickstart [-p] TARGET");
  const std::string& text = call.args.back();
  const std::optional<Target> t = ParseTarget(text);
  if (!t || t->label.empty()) return Usage(call, "kickstart [-p] system/LABEL | gui/UID/LABEL");
  Value* jobs = Member(call, kJobs, false);
  if (jobs == nullptr) return Broken(call, "jobs is not an object");
  Value* job = FindJob(*jobs, text);
  if (job == nullptr || !job->is_object() || JobText(*job, "state") == "stopping") {
    call.err = "Could not find service \"" + t->label + "\" in domain for " + t->domain + "\n";
    return kNotFound;
  }
  if (JobText(*job, "state") != "running") {
    bool found = false;
    for (auto& [k, v] : job->object()) {
      if (k == "state") v = Value::String("running"), found = true;
    }
    if (!found) job->object().emplace_back("state", Value::String("running"));
    call.state_changed = true;
  }
  if (print_pid) call.out = text + " = 1\n";
  return 0;
}

// "pkgutil --forget ID": the receipt is forgotten; 1 when there is none.
int ForgetPackage(Call& call) {
  if (call.args.size() != 2) return Usage(call, "--forget PACKAGE-ID");
  Value* packages = Member(call, "packages", true);
  if (packages == nullptr) {
    call.err = "pkgutil: state.json: packages is not a list\n";
    return kExitSoftware;
  }
  const size_t before = packages->array().size();
  std::erase_if(packages->array(), [&](const Value& p) { return p.is_string() && p.text() == call.args[1]; });
  if (packages->array().size() == before) {
    call.err = "No receipt for '" + call.args[1] + "' found at '/'.\n";
    return 1;
  }
  call.state_changed = true;
  call.out = "Forgot package '" + call.args[1] + "' on '/'.\n";
  return 0;
}

constexpr std::array kLaunchdSubcommands{
    Subcommand{"launchctl", "print", Print},         Subcommand{"launchctl", "enable", Enable},
    Subcommand{"launchctl", "bootstrap", Bootstrap}, Subcommand{"launchctl", "bootout", Bootout},
    Subcommand{"launchctl", "kickstart", Kickstart}, Subcommand{"pkgutil", "--forget", ForgetPackage},
};

}  // namespace

std::span<const Subcommand> LaunchdSubcommands() { return kLaunchdSubcommands; }

}  // namespace tavmin::sim::simtool
