#pragma once
// The display name that pairing sends for a login: its full name from the user database, cleaned
// so that the manager is shown neither invisible characters nor the login itself again.

#include <optional>
#include <string>
#include <string_view>

namespace tavmin::cli {

// U+FFFD, the Latin-1 controls (U+0000 to U+001F, U+007F to U+009F) and every character of the
// categories Cf, Zl and Zp.
bool hiddenRune(char32_t c);

// name trimmed of white space, cut to its first 100 characters and trimmed again; none when it is
// not valid UTF-8, ends up empty, equals login under Unicode case folding, or has a hidden
// character.
std::optional<std::string> displayName(std::string_view name, std::string_view login);

// The full name of a GECOS field: the text before its first comma.
std::string_view gecosFullName(std::string_view gecos);

// displayName of login's full name in the user database; none when the lookup fails.
std::optional<std::string> loginDisplayName(std::string_view login);

}  // namespace tavmin::cli
