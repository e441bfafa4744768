#pragma once
// Another application's preferences for the current user, as the platform's preference service
// keeps them: one domain per application, a dictionary of named property-list values. This build
// keeps a domain in "<home>/Library/Preferences/<domain>.json", a JSON object whose members are the
// preferences in the typed JSON of sim::Plist ({"$date":N}, {"$data":"..."}); tests read and write
// that file directly.
//
// A Domain works as the service's client does: values are read from the file on first use and then
// served from memory; Set changes memory only; Synchronize writes what was set into the file (read
// afresh under a lock on the folder, so that another process's preferences survive) and reads the
// whole domain again. A file that cannot be read or is no such object fails the call and is never
// overwritten: the user's other preferences are not ours to lose.
//
// The serialised form of one value (Serialize) is the same typed JSON, compact. Only what reads
// back as the same value serialises: a dictionary key that is not a string, text that is not
// UTF-8, a real that is not finite, or a one-member dictionary named "$date" or "$data" fails.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "sim/plist.h"

namespace tavmin::sim::prefs {

// The largest domain file that is read.
inline constexpr size_t kDomainFileLimit = 1 << 20;

// "<home>/Library/Preferences/<domain>.json".
std::string DomainFile(std::string_view home, std::string_view domain);

// The typed JSON of value (above).
base::Result<std::string> Serialize(const Plist& value);
// A value from its typed JSON: one strict JSON value of at most strictjson's size bound.
base::Result<Plist> Deserialize(std::string_view bytes);

// A domain file's preferences: a JSON object (strict reading, at most kDomainFileLimit bytes) of
// typed values. Empty bytes are an empty domain.
base::Result<std::map<std::string, Plist>> ParseDomain(std::string_view bytes);

// The service's equality: same type and value, dictionaries whatever the order of their entries.
bool Equal(const Plist& a, const Plist& b);

class Domain {
 public:
  Domain(std::string home, std::string domain);

  const std::string& file() const { return file_; }

  // The value of key, nullopt when the domain has none. Reads the file on first use.
  base::Result<std::optional<Plist>> Copy(std::string_view key);
  // Sets key (nullopt removes it) in memory; Synchronize stores it.
  void Set(std::string_view key, std::optional<Plist> value);
  // Stores what was set since the last synchronisation (the file and its folder flushed), then
  // reads the domain again. On failure what was set stays pending.
  base::Error Synchronize();

 private:
  base::Error load();
  base::Error store();

  std::string home_;
  std::string file_;
  bool loaded_ = false;
  std::map<std::string, Plist> values_;
  std::map<std::string, std::optional<Plist>> pending_;
};

}  // namespace tavmin::sim::prefs
