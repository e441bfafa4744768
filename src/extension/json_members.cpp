/*
 * Checks a parsed JSON object for required keys and returns an error for the first one that fails,
 * in the order of keys.
 */
#include "extension/json_members.h"

#include <string>

#include "strictjson/record.h"

namespace tavmin::extension {

base::Error requireMembers(const strictjson::Value& object, std::span<const std::string_view> keys) {
  if (!object.is_object()) return strictjson::detail::TypeError("object", object);
  for (std::string_view key : keys) {
    const strictjson::Value* member = object.Find(key);
    if (member == nullptr || member->is_null()) {
      return base::New("JSON key \"" + std::string(key) + "\" is missing or null");
    }
    // Only the list's own items are looked at: [null] fails, while [[null]] passes because its one
    // item is a list.
    if (!member->is_array()) continue;
    for (size_t i = 0; i < member->array().size(); ++i) {
      if (member->array()[i].is_null()) {
        return strictjson::detail::AtKey(key, strictjson::detail::AtIndex(i, base::New("null item")));
      }
    }
  }
  return {};
}

}  // namespace tavmin::extension
