#pragma once
// The bundle a provider is loaded from: "<name>.systemextension/Contents/" with its "Info.plist"
// (the information dictionary, XML) and "Resources/". Values are read once, when the bundle is
// opened, as the platform caches its information dictionary.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/plist.h"

namespace tavmin::sim::ne {

class Bundle {
 public:
  // No bundle: no values, no resources.
  Bundle() = default;
  // The bundle whose "Contents" folder is contents. An Info.plist that is missing, not a regular
  // file, larger than sim::kMaxPlistXML or not a property list gives no values.
  static Bundle AtContents(std::string contents);
  // The bundle of an executable at "<bundle>/Contents/MacOS/<name>"; for an executable anywhere
  // else, its own folder stands for "Contents".
  static Bundle OfExecutable(std::string_view executable);

  const std::string& contents() const { return contents_; }
  // The information dictionary's value under key; null when there is none.
  const Plist* objectForInfoDictionaryKey(std::string_view key) const;
  // The information dictionary, when it was read.
  const Plist* infoDictionary() const { return info_.get(); }
  // The path of "Resources/<name>.<ext>" when that is a regular file, else nullopt.
  std::optional<std::string> pathForResource(std::string_view name, std::string_view ext) const;

 private:
  std::string contents_;
  std::shared_ptr<const Plist> info_;
};

// The running program's bundle (from /proc/self/exe).
Bundle MainBundle();

}  // namespace tavmin::sim::ne
