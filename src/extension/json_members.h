#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "strictjson/value.h"

namespace tavmin::extension {

// The records the extension reads have no optional member, yet the binding leaves a member that is
// absent or null as it was and reads a null list item as a default value: each of keys must be
// present and not null, and no list among them may hold a null item.
base::Error requireMembers(const strictjson::Value& object, std::span<const std::string_view> keys);

}  // namespace tavmin::extension
