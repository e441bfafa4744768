/*
 * Turns a process id into the application it belongs to, and a JSON file into the list of
 * on-screen windows. RunningApplicationOf reads the process state, takes the bundle path from the
 * executable's path, loads the bundle's Info.plist through ReadBundleInfo and then reads the state
 * once more to be sure the id still means the same process. The window half is independent of
 * this: OnScreen fetches the file and OnScreenFrom parses its bytes. Nothing is cached, so each
 * call reads the files afresh.
 */
#include "sim/applications.h"

#include <optional>
#include <tuple>

#include "sim/files.h"
#include "sim/plist.h"
#include "sim/process.h"
#include "sim/root.h"
#include "strictjson/strictjson.h"

namespace tavmin::sim {
namespace {

// An absent key and a value of another kind both give an empty text, so callers cannot tell them
// apart.
std::string stringMember(const Plist& dict, std::string_view key) {
  const Plist* v = PlistMember(dict, key);
  return v != nullptr && v->kind() == Plist::Kind::kString ? v->bytes() : std::string();
}

// The platform reads these switches leniently: a boolean, a number, or a text such as "1" or "YES".
bool flagMember(const Plist& dict, std::string_view key) {
  const Plist* v = PlistMember(dict, key);
  if (v == nullptr) return false;
  switch (v->kind()) {
    case Plist::Kind::kBool:
      return v->boolean();
    case Plist::Kind::kInteger:
      return v->integer() != 0;
    case Plist::Kind::kString:
      return v->bytes() == "1" || v->bytes() == "YES" || v->bytes() == "true";
    default:
      return false;
  }
}

constexpr std::string_view kMacOSDir = "/Contents/MacOS/";

// Both members are optional so that a missing one can be told from 0, which is a valid layer.
struct WindowRecord {
  std::optional<int64_t> pid;
  std::optional<int64_t> layer;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("pid", &WindowRecord::pid), strictjson::Field("layer", &WindowRecord::layer)};
  }
};

}  // namespace

base::Result<BundleInfo> ReadBundleInfo(const std::string& bundle_path) {
  const std::string file = bundle_path + "/Contents/Info.plist";
  auto bytes = ReadStateFile(file, kInfoPlistLimit);
  if (!bytes.ok()) return bytes.error();
  // The read succeeded but found no file, which is an error here, while OnScreen takes the same
  // result as an empty list.
  if (!*bytes) return base::Errno(ENOENT, "open", file);
  auto plist = ParsePlistXML(**bytes);
  if (!plist.ok()) return plist.error();
  if (plist->kind() != Plist::Kind::kDict) return base::New("information dictionary is not a dictionary");
  BundleInfo info;
  info.identifier = stringMember(*plist, "CFBundleIdentifier");
  info.display_name = stringMember(*plist, "CFBundleDisplayName");
  info.name = stringMember(*plist, "CFBundleName");
  info.ui_element = flagMember(*plist, "LSUIElement");
  info.background_only = flagMember(*plist, "LSBackgroundOnly");
  return info;
}

const std::string& RunningApplication::LocalizedName() const {
  return info.display_name.empty() ? info.name : info.display_name;
}

base::Result<RunningApplication> RunningApplicationOf(pid_t pid) {
  if (pid <= 0) return ErrProcessGone;
  auto stat = ReadStat(pid);
  // A zombie still has a readable stat entry, so its state must be checked too.
  if (!stat.ok() || stat->state == 'Z' || stat->state == 'X') return ErrProcessGone;
  auto exe = ExecutablePath(pid);
  if (!exe.ok()) return ErrProcessGone;
  // The executable must sit directly in the bundle's executable folder.
  const size_t slash = exe->rfind('/');
  // The cut keeps the final slash: "/Applications/Foo.app/Contents/MacOS/Foo" gives
  // "/Applications/Foo.app/Contents/MacOS/", and removing the suffix leaves
  // "/Applications/Foo.app".
  if (slash == std::string::npos || slash < kMacOSDir.size() - 1) return ErrNotApplication;
  const std::string_view dir(exe->data(), slash + 1);
  if (!dir.ends_with(kMacOSDir)) return ErrNotApplication;
  std::string bundle(dir.substr(0, dir.size() - kMacOSDir.size()));
  // A bare ".app" is no bundle name, alone or after a slash as in "/Applications/.app". The size
  // test comes first because the index needs at least five characters.
  if (!bundle.ends_with(".app") || bundle.size() <= 4 || bundle[bundle.size() - 5] == '/') return ErrNotApplication;
  auto info = ReadBundleInfo(bundle);
  if (!info.ok()) return ErrNotApplication;
  // The process may have ended while its bundle was read.
  if (auto again = ReadStat(pid); !again.ok() || again->starttime != stat->starttime) return ErrProcessGone;
  return RunningApplication{pid, std::move(bundle), std::move(*exe), std::move(*info)};
}

namespace windows {

base::Result<std::vector<Window>> OnScreenFrom(std::string_view bytes) {
  std::vector<WindowRecord> records;
  if (auto v = strictjson::Unmarshal(bytes, records); !v.ok()) return v.error();
  std::vector<Window> out;
  out.reserve(records.size());
  for (const WindowRecord& r : records) {
    // One window without a layer refuses the whole list; a missing pid is passed on as absent.
    if (!r.layer) return base::New("window without a layer");
    out.push_back(Window{r.pid, *r.layer});
  }
  return out;
}

base::Result<std::vector<Window>> OnScreen() {
  auto bytes = ReadStateFile(Path(kWindowsFile), kWindowsFileLimit);
  if (!bytes.ok()) return bytes.error();
  if (!*bytes) return std::vector<Window>{};
  return OnScreenFrom(**bytes);
}

}  // namespace windows

}  // namespace tavmin::sim
