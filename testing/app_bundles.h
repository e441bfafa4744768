#pragma once
// Application bundles for tests of the running and installed applications: an XML information
// dictionary and a bundle whose executable is a copy of the system's sleep, started as a real
// process (optionally as another user) that lives until its Subprocess goes.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"

namespace tavmin::testing {

// An XML property list of a dictionary with the identifier and name (each left out when empty) and
// the raw dictionary entries of extra.
std::string InfoPlist(std::string_view id, std::string_view name, std::string_view extra = "");

// Makes the bundle at the platform path bundle (for example "/Applications/Foo.app") with its
// information dictionary and, unless executable is empty, a copy of sleep at
// "Contents/MacOS/<executable>". Returns the real path of the executable.
std::string MakeBundle(const FakeRoot& root, std::string_view bundle, std::string_view id, std::string_view name,
                       std::string_view extra = "", std::string_view executable = "Foo");

// Starts the executable at the real path exe, sleeping for ten minutes, as uid (and its primary
// group) when given.
sim::Subprocess StartSleeper(const std::string& exe, std::optional<uid_t> uid = std::nullopt);

}  // namespace tavmin::testing
