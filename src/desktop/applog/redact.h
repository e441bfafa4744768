#pragma once
// Redaction of the desktop log: codes, credentials and URL fragments reach neither standard error
// nor the log files. It runs inside the JSON line handler (as its logfmt::Rewrite), so every
// record is redacted before it is formatted and every bound attribute once, when it is bound.

#include <string>
#include <string_view>
#include <vector>

#include "logfmt/logfmt.h"

namespace tavmin::desktop::applog {

// Whether an attribute key names a secret: the key in snake form (an "_" before an upper-case
// letter that follows a lower-case letter or a digit, everything lower-cased, Unicode-aware) is
// split into words at every character that is neither a letter nor a digit; it is sensitive when a
// word is one of the sensitive words, or when the words joined with "_" are a sensitive code.
bool sensitive(std::string_view key);

// Credentials left in free text: a "Bearer"/"Basic" credential, a URL's fragment and the value of
// a name=value or name: value pair whose name ends in a secret's word. Each keeps what tells the
// reader what was there and replaces the secret with "[redacted]". Not idempotent in general.
std::string scrub(std::string_view text);

// The attribute as it may be written: "[redacted]" under a sensitive key whatever the value, text
// scrubbed, a group's members each redacted under their own keys, every other kind unchanged.
logfmt::Attr redact(logfmt::Attr attr);

// The rewrite the desktop's handler runs: the message scrubbed and each attribute redacted, in
// order; bound attributes redacted once, at binding.
class redactor final : public logfmt::Rewrite {
 public:
  logfmt::Record Handle(logfmt::Record r) const override;
  std::vector<logfmt::Attr> WithAttrs(std::vector<logfmt::Attr> attrs) const override;
};

}  // namespace tavmin::desktop::applog
