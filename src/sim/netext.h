#pragma once
// The network-extension side of the platform in this build: the shared content-filter and
// DNS-proxy configurations and the system extensions, kept as files under the root in
// "/private/var/db/sim/netext/" and driven by tests:
//
// - "filter.json": {"provider":{"filter_sockets","filter_packets","bundle","description"}|null,
//   "enabled"}; absent: nothing saved.
// - "dnsproxy.json": {"provider_bundle"}; absent: nothing saved.
// - "sysext.json": [{"id","team","version","state"}], the extensions the system knows; absent: none.
// - "faults.json" (tests): {"load":"ok|fail|hang","save":"ok|error|pending",
//   "request":"completed|reboot|not_found|pending","time_scale":N}, each optional. A hanging load
//   and a pending save or request never complete; time_scale divides the system's long waits so
//   that tests reach their bounds.
//
// Every request answers at once with its completion, or with none when it never completes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tavmin::sim::netext {

inline constexpr std::string_view kDirectory = "/private/var/db/sim/netext";

struct FilterProvider {
  bool filter_sockets = false;
  bool filter_packets = false;
  std::string bundle;
  std::string description;
  friend bool operator==(const FilterProvider&, const FilterProvider&) = default;
};

struct FilterConfiguration {
  std::optional<FilterProvider> provider;
  bool enabled = false;
  friend bool operator==(const FilterConfiguration&, const FilterConfiguration&) = default;
};

struct SystemExtension {
  std::string id;
  std::string team;
  std::string version;
  std::string state;  // "activated enabled", "terminated waiting to uninstall on reboot", ...
};

// How a request ended: nullopt while its completion has not come (and never will).
struct Completion {
  bool error = false;
};
using Pending = std::optional<Completion>;

// Loading a manager's configuration from the system's preferences.
Pending LoadFilter(FilterConfiguration& out);
Pending LoadProxy(std::string& provider_bundle);
// Saving or removing one; the "save" fault decides both.
Pending SaveFilter(const FilterConfiguration& configuration);
Pending RemoveFilter();
Pending RemoveProxy();

enum class RequestResult { kCompleted, kWillCompleteAfterReboot, kNotFound, kFailed };
// An activation or deactivation request for identifier, submitted by the application of team;
// nullopt: it never finishes.
std::optional<RequestResult> Request(bool activate, std::string_view identifier, std::string_view team);

// What the system lists.
base::Result<std::vector<SystemExtension>> Extensions();

// A wait of the system's, as long as it lasts here.
std::chrono::nanoseconds Scaled(std::chrono::nanoseconds wait);

// For tests, the stand-in tools and the system side of the extension: the files as they stand
// (no fault applies), and whole-file writes.
base::Result<FilterConfiguration> ReadFilter();
// The DNS-proxy configuration's provider bundle; nullopt when nothing is saved.
base::Result<std::optional<std::string>> ReadProxy();
base::Error WriteFilter(const std::optional<FilterConfiguration>& configuration);  // nullopt: removed
base::Error WriteProxy(const std::optional<std::string>& provider_bundle);
base::Error WriteExtensions(const std::vector<SystemExtension>& extensions);
base::Error WriteFaults(std::string_view json);

}  // namespace tavmin::sim::netext
