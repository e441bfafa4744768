#pragma once
// The regular-expression engine behind the schema validator's "pattern" keyword. Patterns come from
// our own contract schema, texts from peers, so the engine must run in time linear in the text:
// the default is RE2 (no back-references, no look-around, `$` only at the very end of the text).

#include <memory>
#include <string_view>

#include "base/result.h"

namespace tavmin::schemaregexp {

// A compiled pattern. Matching is thread-safe: one compiled document serves every caller.
class Regex {
 public:
  virtual ~Regex();
  // Whether the pattern matches somewhere in text (a search; anchors in the pattern anchor it).
  virtual bool Search(std::string_view text) const = 0;
};

class Engine {
 public:
  virtual ~Engine();
  virtual base::Result<std::unique_ptr<const Regex>> Compile(std::string_view pattern) const = 0;
};

// RE2, plus the one look-ahead our contracts use: a pattern holding the host-name look-ahead
// prefix becomes a byte-length rule plus a whole-text match of the rest of the pattern.
const Engine& DefaultEngine();

}  // namespace tavmin::schemaregexp
