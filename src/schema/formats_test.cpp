/*
 * Runs each format check over a table of strings paired with the expected verdict. Every test
 * passes its check function and its table to Expect, which compares them row by row. The invalid
 * rows mostly differ from a valid form in one detail, so a failure points at the rule that broke.
 */
#include "schema/formats.h"

#include <gtest/gtest.h>

#include <string>

namespace tavmin::schema::detail {
namespace {

// The views refer to string literals, so the rows own nothing.
struct Case {
  std::string_view text;
  bool valid;
};

// A mismatch prints the text in quotes, which makes empty strings and trailing spaces visible, and
// the remaining rows still run.
void Expect(bool (*check)(std::string_view), std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.valid) << '"' << c.text << '"';
}

// The leap second rows depend on the time in UTC: 15:59:60 at -08:00 is 23:59:60 and passes, while
// 22:59:60Z does not. "+0100" fails because an offset must be six characters long. The
// Arabic-Indic digit fails because its first byte stands where a fraction or an offset should
// begin.
TEST(Formats, DateTime) {
  Expect(IsDateTime, {
      {"1963-06-19T08:30:06.283185Z", true},
      {"1963-06-19T08:30:06Z", true},
      {"1963-06-19t08:30:06z", true},
      {"1937-01-01T12:00:27.87+00:20", true},
      {"1990-12-31T15:59:50.123-08:00", true},
      {"2024-02-29T00:00:00Z", true},
      {"2023-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},
      {"2000-02-29T00:00:00Z", true},
      {"1998-12-31T23:59:60Z", true},            // a leap second
      {"1998-12-31T15:59:60.123-08:00", true},   // the same instant with an offset
      {"1998-12-31T22:59:60Z", false},
      {"1998-12-31T23:59:61Z", false},
      {"1990-12-31T15:59:60-24:00", false},
      {"2020-01-01T24:00:00Z", false},
      {"2020-01-01T00:60:00Z", false},
      {"2020-13-01T00:00:00Z", false},
      {"2020-00-01T00:00:00Z", false},
      {"2020-01-00T00:00:00Z", false},
      {"2020-1-01T00:00:00Z", false},
      {"2020-01-01 00:00:00Z", false},
      {"2020-01-01T00:00:00", false},          // no offset
      {"2020-01-01T00:00:00.Z", false},
      {"2020-01-01T00:00:00+0100", false},
      {"2020-01-01T00:00:00Z ", false},
      {"2013-350T01:01:01", false},
      {"06/19/1963 08:30:06 PST", false},
      {"2020-01-01T00:00:00\xd9\xa0Z", false},  // an Arabic-Indic digit
      {"", false},
  });
}

// Year 0000 is accepted since only the month and the day are range-checked. "2013-350" and
// "20200101" already fail on their length of 8.
TEST(Formats, Date) {
  Expect(IsDate, {
      {"1963-06-19", true},
      {"2020-02-29", true},
      {"2021-02-29", false},
      {"2021-04-31", false},
      {"2021-12-31", true},
      {"0000-01-01", true},
      {"06/19/1963", false},
      {"2013-350", false},
      {"2020-01-01T00:00:00Z", false},
      {"2020-1-1", false},
      {"20200101", false},
  });
}

// Two of the bad rows are 36 characters long and have four hyphens, but with one in the wrong
// place, so they exercise the position test and not the length test.
TEST(Formats, Uuid) {
  Expect(IsUuid, {
      {"2eb8aa08-aa98-11ea-b4aa-73b441d16380", true},
      {"2EB8AA08-AA98-11EA-B4AA-73B441D16380", true},
      {"01890a5d-ac96-774b-bcce-b302099a8057", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"2eb8aa08-aa98-11ea-b4aa-73b441d1638", false},
      {"2eb8aa08-aa98-11ea-b4aa-73b441d163800", false},
      {"2eb8aa08aa9811eab4aa73b441d16380", false},
      {"2eb8aa08-aa98-11ea-b4aa73b441d16380-", false},
      {"2eb8aa0-8aa98-11ea-b4aa-73b441d16380", false},
      {"2eb8aa08-aa98-11ea-b4ga-73b441d16380", false},
      {"{2eb8aa08-aa98-11ea-b4aa-73b441d16380}", false},
  });
}

// In the long userinfo row the encoded "%40" does not count as '@', so the split happens at the
// real one before the host. "[2001:db8:::7]" fails because the third colon leaves an empty group,
// and the nine-group address because without "::" there must be exactly eight.
TEST(Formats, Uri) {
  Expect(IsUri, {
      {"http://foo.bar/?baz=qux#quux", true},
      {"https://example.com/problems/quota", true},
      {"http://foo.com/blah_(wikipedia)_blah#cite-1", true},
      {"http://foo.bar/?q=Test%20URL-encoded%20stuff", true},
      {"http://-.~_!$&'()*+,;=:%40:80%2f::::::@example.com", true},
      {"http://223.255.255.254", true},
      {"http://example.com:8080/a", true},
      {"http://example.com:/a", true},
      {"ldap://[2001:db8::7]/c=GB?objectClass?one", true},
      {"http://[::ffff:192.0.2.1]/", true},
      {"http://[v7.fe80::a+en1]/", true},
      {"mailto:John.Doe@example.com", true},
      {"urn:oasis:names:specification:docbook:dtd:xml:4.1.2", true},
      {"tel:+1-816-555-1212", true},
      {"about:", true},
      {"//foo.bar/?baz=qux#quux", false},
      {"/abc", false},
      {"abc", false},
      {"\\\\WINDOWS\\fileshare", false},
      {"http:// shouldfail.com", false},
      {":// should fail", false},
      {"1http://example.com", false},
      {"http://example.com/a b", false},
      {"http://example.com/%zz", false},
      {"http://example.com/%4", false},
      {"http://exa[mple.com/", false},
      {"http://[2001:db8::7/", false},
      {"http://[2001:db8:::7]/", false},
      {"http://[1:2:3:4:5:6:7:8:9]/", false},
      {"http://example.com:80a/", false},
      {"http://a@b@c/", false},
      {"http://example.com/#a#b", false},
      {"http://ex\xc3\xa4mple.com/", false},  // an IRI, not a URI
  });
}

// "[IPv6:::1]" loses its "IPv6:" tag and leaves "::1". "[foo:bar]" has no such tag, so it is tried
// as an IPv4 address and fails at the first character. In the row with a letter after the closing
// quote, the '@' does not follow directly, so it is refused.
TEST(Formats, Email) {
  Expect(IsEmail, {
      {"joe.bloggs@example.com", true},
      {"te~st@example.com", true},
      {"~test@example.com", true},
      {"test~@example.com", true},
      {"te.s.t@example.com", true},
      {"user+tag@sub.example.co", true},
      {"joe@localhost", true},
      {"\"joe bloggs\"@example.com", true},
      {"\"joe..bloggs\"@example.com", true},
      {"\"joe@bloggs\"@example.com", true},
      {"\"a\\\"b\"@example.com", true},
      {"joe.bloggs@[127.0.0.1]", true},
      {"joe.bloggs@[IPv6:::1]", true},
      {"joe.bloggs@[IPv6:2001:db8::1]", true},
      {"2962", false},
      {".test@example.com", false},
      {"test.@example.com", false},
      {"te..st@example.com", false},
      {"@example.com", false},
      {"joe@", false},
      {"joe bloggs@example.com", false},
      {"joe.bloggs@invalid=domain.com", false},
      {"joe@-example.com", false},
      {"joe@example-.com", false},
      {"joe@example..com", false},
      {"joe@example.com.", false},
      {"joe.bloggs@[127.0.0.300]", false},
      {"joe.bloggs@[IPv6:1::2::3]", false},
      {"joe.bloggs@[IPv6:1:2:3:4:5:6:7::]", false},  // "::" must stand for two groups here
      {"joe.bloggs@[foo:bar]", false},
      {"\"unterminated@example.com", false},
      {"\"a\"b@example.com", false},
  });
}

}  // namespace
}  // namespace tavmin::schema::detail
