#pragma once
// Removal inside the update directory, walked by descriptor: a link is removed as itself and never
// followed, so a link planted there cannot make the updater delete anything outside.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmin::update::detail {

// Removes every entry of the directory dir (itself never a link) except keep, recursively.
base::Error RemoveEntries(const std::string& dir, std::string_view keep);

// Removes the directory dir with everything in it.
base::Error RemoveTree(const std::string& dir);

}  // namespace tavmin::update::detail
