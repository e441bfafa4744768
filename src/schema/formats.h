#pragma once
// The format assertions the contracts rely on, with their draft 2020-12 meanings.

#include <string_view>

namespace tavmin::schema::detail {

// RFC 3339 date-time: full-date "T" full-time, "T" and "Z" in either case; a leap second only
// where the time is 23:59:60 in UTC.
bool IsDateTime(std::string_view s);
// RFC 3339 full-date, with the days of each month (and leap years) checked.
bool IsDate(std::string_view s);
// RFC 4122 text form: 8-4-4-4-12 hexadecimal digits, either case, any version.
bool IsUuid(std::string_view s);
// RFC 3986 URI: a scheme is required; relative references are not URIs.
bool IsUri(std::string_view s);
// RFC 5321 Mailbox: Dot-string or Quoted-string "@" domain or address literal.
bool IsEmail(std::string_view s);

}  // namespace tavmin::schema::detail
