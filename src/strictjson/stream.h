#pragma once
// A pull reader over stored text, for binding a record while reading it (StreamCodec in record.h)
// instead of first building the generic value of a whole file. It reads exactly as DecodeFirst
// does (the same parser steps, nesting bound and key reading), but it only says whether the text
// read as the binder expected: a binder that is refused reads the text again through DecodeFirst,
// which gives the error to report.

#include <memory>
#include <string>
#include <string_view>

#include "strictjson/value.h"

namespace tavmin::strictjson {

namespace detail {
class Parser;
}  // namespace detail

class Stream {
 public:
  // depth: the nesting depth of the first value (1 for a member of a record read on its own).
  explicit Stream(std::string_view bytes, int depth = 0);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The first byte of the next value after white space; 0 at the end or after a failure.
  char Peek();
  bool Null();
  bool String(std::string& out);
  // The next value whole.
  bool Generic(Value& out);

  // An object: Begin consumes "{" and is false for an empty one; then Key (the key and its colon),
  // the member's value, and Next, true while a comma follows. Arrays alike without Key.
  bool BeginObject() { return Begin('{', '}'); }
  bool Key(std::string& key);
  bool NextMember() { return Next('}'); }
  bool BeginArray() { return Begin('[', ']'); }
  bool NextElement() { return Next(']'); }

  // Marks the reading refused.
  bool Fail() {
    failed_ = true;
    return false;
  }
  bool ok() const { return !failed_; }
  // The text after what was read.
  std::string_view Rest() const;

 private:
  bool Begin(char open, char close);
  bool Next(char close);

  std::unique_ptr<detail::Parser> parser_;
  int depth_;
  bool failed_ = false;
};

}  // namespace tavmin::strictjson
