#pragma once
// Bounded reads of the files that stand for platform state. A file that tests write is still read
// with a bound: a size is never taken from the file itself.

#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"

namespace tavmin::sim {

// The file's bytes, nullopt when it does not exist; an error when it cannot be read, is not a
// regular file (links are not followed) or holds more than limit bytes.
base::Result<std::optional<std::string>> ReadStateFile(const std::string& path, size_t limit);

}  // namespace tavmin::sim
