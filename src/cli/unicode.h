#pragma once
// The command line's reading of text typed or stored by people: strict UTF-8, the Unicode
// White_Space property at the ends of an answer or a name, and Unicode case folding.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavmin::cli {

// The well-formed UTF-8 character at the start of s and its length; length 0 when s does not start
// with one (empty, a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut
// short).
std::pair<char32_t, size_t> DecodeUtf8Char(std::string_view s);

// The characters of s; none when s is not well-formed UTF-8.
std::optional<std::u32string> DecodeUtf8(std::string_view s);

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t c);

// s without the White_Space characters at both ends. A byte that does not start a well-formed
// character is not white space.
std::string_view TrimWhiteSpace(std::string_view s);
std::u32string_view TrimWhiteSpace(std::u32string_view s);

// Equal under full Unicode case folding ("Stra\u00dfe" and "STRASSE" are).
bool EqualCaseFolded(std::u32string_view a, std::u32string_view b);

// The answer to a [y/N] question, trimmed of white space, is "y" or "yes" in any case.
bool AnswersYes(std::string_view answer);

}  // namespace tavmin::cli
