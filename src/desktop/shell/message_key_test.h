#pragma once
// For the shell's tests: which entry of the native dialog table a shown dialog's options are.

#include <string>

#include "desktop/shell/native.h"

namespace tavmin::desktop::shell {

// The dialog table's key of the options a dialog was shown with; "?" for none.
inline std::string keyOf(const MessageOptions& options) {
  for (const auto& [key, entry] : nativeMessages()) {
    if (entry.title == options.title && entry.message == options.message && entry.detail == options.detail)
      return std::string(key);
  }
  return "?";
}

}  // namespace tavmin::desktop::shell
