/*
 * Plays one run of a simulated system tool, from finding out which tool it is to the exit code.
 * Main takes the tool from the executable's own file name, records the call, looks the subcommand
 * up in three tables, applies a fault if a test set one, and then runs the handler. Handlers work
 * on a Call in memory: they fill its output and may change its state, while Main does the locking,
 * loading, saving and printing around them. The helpers report trouble through a Failure, which
 * Main turns into exit 70.
 */
#include "sim/simtool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "sim/root.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"

namespace tavmin::sim::simtool {
namespace {

using base::UniqueFd;
using strictjson::Value;

// Larger trace files are a test's mistake, not something to load.
constexpr size_t kFileLimit = 1 << 20;
constexpr int64_t kMaxSleepMs = 600'000;

// An empty message means that nothing failed. ReadOptional and FaultFor return nullopt both for
// "absent" and for "failed", so callers must look at the message to tell the two apart.
struct Failure {
  std::string message;
};

// Carries on after short writes and interrupted calls. Any other error ends it quietly, and the
// caller is not told.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

int Usage(std::string_view tool, std::string_view detail) {
  std::string line = "usage: ";
  line.append(tool).append(" ").append(detail).append("\n");
  WriteAll(2, line);
  return kExitUsage;
}

int Software(const std::string& message) {
  WriteAll(2, "tavmin-simtool: " + message + "\n");
  return kExitSoftware;
}

// The file's bytes; nullopt when it does not exist; a Failure naming it when it cannot be read.
std::optional<std::string> ReadOptional(const std::string& path, Failure& failure) {
  // With O_NOFOLLOW a symbolic link as the last part of the path makes open fail with an error
  // other than ENOENT, so a link is reported as a failure and not taken for an absent file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno != ENOENT) failure.message = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Grown as the file proves longer: every run of a tool reads a few small files, and filling
  // the whole bound each time would be most of what a run costs.
  std::string bytes(4096, '\0');
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (bytes.size() > kFileLimit) break;
      // The buffer may grow one byte past the limit, which is how an oversized file shows itself.
      // It doubles from 4096 to 1048576 and then becomes 1048577: a file of exactly 1 MiB leaves
      // the last byte unused and is accepted, a longer one fills it and is refused below.
      bytes.resize(std::min(bytes.size() * 2, kFileLimit + 1));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure.message = "cannot read " + path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kFileLimit) {
    failure.message = "cannot read " + path + ": larger than 1 MiB";
    return std::nullopt;
  }
  bytes.resize(got);
  return bytes;
}

// The JSON object in path; {} when it does not exist.
std::optional<Value> ReadObject(const std::string& path, Failure& failure) {
  auto bytes = ReadOptional(path, failure);
  if (!bytes) return failure.message.empty() ? std::optional<Value>(Value::MakeObject()) : std::nullopt;
  auto value = strictjson::Decode(*bytes);
  if (!value.ok()) {
    failure.message = "cannot read " + path + ": " + value.error().Message();
    return std::nullopt;
  }
  if (!value->is_object()) {
    failure.message = "cannot read " + path + ": not a JSON object";
    return std::nullopt;
  }
  return std::move(value).value();
}

// exit is optional because 0 and absent differ: {"exit":0} replaces the subcommand's work, while a
// fault with only sleep_ms delays it.
struct Fault {
  std::optional<int64_t> exit;
  int64_t sleep_ms = 0;
  std::optional<std::string> stdout_text;
};

// Takes whole decimal numbers only. strtoll stops at the first character it cannot use, so 1.5 and
// 1e3 leave text behind and are refused, and overflow shows in errno. On failure out keeps its
// value.
bool ReadInt(const Value& v, int64_t min, int64_t max, int64_t& out) {
  if (!v.is_number()) return false;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v.text().c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < min || n > max) return false;
  out = n;
  return true;
}

// The fault for a subcommand, or nullopt; a fault that is not well formed is a Failure.
std::optional<Fault> FaultFor(const Value& faults, std::string_view subcommand, const std::string& path,
                              Failure& failure) {
  const Value* entry = faults.Find(subcommand);
  if (entry == nullptr) return std::nullopt;
  auto bad = [&](std::string_view what) {
    failure.message = "cannot read " + path + ": " + std::string(subcommand) + ": " + std::string(what);
    return std::nullopt;
  };
  if (!entry->is_object()) return bad("not an object");
  Fault fault;
  for (const auto& [key, value] : entry->object()) {
    int64_t n = 0;
    if (key == "exit") {
      if (!ReadInt(value, 0, 255, n)) return bad("exit must be 0 to 255");
      fault.exit = n;
    } else if (key == "sleep_ms") {
      if (!ReadInt(value, 0, kMaxSleepMs, n)) return bad("sleep_ms must be 0 to 600000");
      fault.sleep_ms = n;
    } else if (key == "stdout") {
      if (!value.is_string()) return bad("stdout must be a string");
      fault.stdout_text = value.text();
    } else {
      return bad("unknown key " + key);
    }
  }
  return fault;
}

// Makes each parent in turn, as mkdir creates one level only: "/a/b" gives "/a" at i = 2 and
// "/a/b" at i = 4. Starting at 1 skips the leading slash. EEXIST is accepted because earlier or
// concurrent runs may have made the same folders.
bool MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) < 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string CallLine(const std::vector<std::string>& args) {
  strictjson::Writer w;
  w.BeginObject();
  w.Key("argv");
  w.BeginArray();
  for (const auto& a : args) w.String(a);
  w.EndArray();
  w.Key("uid");
  w.Uint(::getuid());
  w.Key("time");
  w.String(base::SystemClock().Now().Format());
  w.EndObject();
  w.out().push_back('\n');
  return std::move(w.out());
}

// The new state goes to a temporary file that is then renamed over the old one, so a reader
// without the lock, such as authd's Answer, finds either the old file or the new one. The
// temporary name is fixed, so the caller must hold state.lock.
bool SaveState(const std::string& dir, const Value& state, Failure& failure) {
  const std::string path = dir + "/state.json";
  const std::string tmp = path + ".tmp";
  std::string bytes = strictjson::WriteValue(state);
  bytes.push_back('\n');
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) {
    failure.message = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  WriteAll(fd.get(), bytes);
  if (::fsync(fd.get()) < 0 || ::rename(tmp.c_str(), path.c_str()) < 0) {
    failure.message = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string ToolNames() {
  std::string names;
  for (const Tool& t : Tools()) {
    if (!names.empty()) names.append(", ");
    names.append(t.name);
  }
  return names;
}

}  // namespace

// A root of "/" becomes empty so that the result does not start with two slashes: "/" and "log"
// give "/private/var/db/sim/log".
std::string TraceDir(std::string_view root, std::string_view tool) {
  std::string dir(root == "/" ? "" : root);
  dir.append("/private/var/db/sim/").append(tool);
  return dir;
}

int Main(int argc, char** argv) {
  std::array<char, PATH_MAX> buf{};
  // The kernel's link names the file really being run, whatever argv[0] says. readlink adds no
  // terminator, so the string is built from the returned length.
  const ssize_t len = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  const std::string exe = len > 0 ? std::string(buf.data(), static_cast<size_t>(len)) : std::string();
  const std::string name = exe.substr(exe.rfind('/') + 1);
  const Tool* tool = FindTool(name);
  if (tool == nullptr) return Usage("tavmin-simtool", "is run as a copy named one of: " + ToolNames());

  Call call;
  call.tool = tool;
  const std::string_view own[] = {tool->path};
  call.root = RootFromExecutable(exe, own, BuildRoot());
  for (int i = 1; i < argc; ++i) call.args.emplace_back(argv[i]);

  const std::string dir = TraceDir(call.root, tool->name);
  if (!MakeDirs(dir)) return Software("cannot create " + dir + ": " + std::strerror(errno));
  {
    // The call is recorded before the subcommand is looked up, so a run that ends in a usage error
    // or on a bad faults file still leaves its line.
    const std::string calls = dir + "/calls.jsonl";
    UniqueFd fd(::open(calls.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) return Software("cannot write " + calls + ": " + std::strerror(errno));
    // One write per line: appends of concurrent runs never interleave within a line.
    const std::string line = CallLine(call.args);
    if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return Software("cannot write " + calls + ": " + std::strerror(errno));
    }
  }

  std::string subcommand = call.args.empty() ? std::string() : call.args[0];
  const Subcommand* found = nullptr;
  std::string known;
  for (std::span<const Subcommand> list : {Subcommands(), PackageSubcommands(), LaunchdSubcommands()}) {
    for (const Subcommand& s : list) {
      if (s.tool != tool->name) continue;
      // There is no break, because the loop also gathers the tool's names for the usage line. With
      // no arguments the subcommand is empty.
      if (s.name == subcommand || s.name == kAnySubcommand) found = &s;
      known.append(known.empty() ? "" : "|").append(s.name);
    }
  }
  // From here on the table's name counts, not the argument: "ditto /a /b" becomes "*", the key its
  // fault is looked up by.
  if (found != nullptr) subcommand = std::string(found->name);
  if (found == nullptr) return Usage(tool->name, known.empty() ? "(no subcommands)" : known + " ...");

  Failure failure;
  const std::string faults_path = dir + "/faults.json";
  auto faults = ReadObject(faults_path, failure);
  if (!faults) return Software(failure.message);
  auto fault = FaultFor(*faults, subcommand, faults_path, failure);
  // A nullopt fault with an empty message only means that none is set for this subcommand.
  if (!failure.message.empty()) return Software(failure.message);
  if (fault && fault->sleep_ms > 0) {
    // nanosleep needs the nanoseconds below one second, so 1500 ms becomes 1 s and 500000000 ns.
    // When a signal interrupts it, the time left is written back to ts and the loop sleeps only
    // that.
    timespec ts{static_cast<time_t>(fault->sleep_ms / 1000), static_cast<long>(fault->sleep_ms % 1000) * 1'000'000};
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
  }
  if (fault && (fault->exit || fault->stdout_text)) {
    if (fault->stdout_text) WriteAll(1, *fault->stdout_text);
    return static_cast<int>(fault->exit.value_or(0));
  }

  if (found->stateless) {
    const int code = found->run(call);
    WriteAll(1, call.out);
    WriteAll(2, call.err);
    return code;
  }

  // Runs of one tool change its state one at a time.
  const std::string lock_path = dir + "/state.lock";
  // The lock has its own file because saving replaces state.json by rename, and a lock on the
  // replaced file would not stop a run that opens the new one. It is held until Main returns, so a
  // second "authd serve" waits here while the first runs. O_CLOEXEC drops it when a handler such
  // as sudo's executes another program, which would otherwise keep it.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) < 0) {
    return Software("cannot lock " + lock_path + ": " + std::strerror(errno));
  }
  // Read only once the lock is held; otherwise two runs could start from the same state and the
  // later save would undo the earlier one.
  auto state = ReadObject(dir + "/state.json", failure);
  if (!state) return Software(failure.message);
  call.state = std::move(*state);
  const int code = found->run(call);
  // Saving does not depend on the exit code: launchctl's print returns 113 when it removes a job
  // whose linger count has run out, and that removal must be kept. If saving fails, the handler's
  // output is dropped and the run exits 70.
  if (call.state_changed && !SaveState(dir, call.state, failure)) return Software(failure.message);
  WriteAll(1, call.out);
  WriteAll(2, call.err);
  return code;
}

}  // namespace tavmin::sim::simtool
