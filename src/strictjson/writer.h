#pragma once
// The canonical JSON writer. Equal values always give equal bytes: the state repository and the
// sync journal compare bytes, so every choice here (escapes, number text, member order) is part of
// the stored format.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "strictjson/value.h"

namespace tavmin::strictjson {

// Appends compact JSON to a string. Callers pair Begin/End and give every object member a Key
// before its value; the writer places the commas.
class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { out_.reserve(reserve); }
  // A writer of the two-space indented form instead: the bytes AppendIndented(out, compact,
  // level) gives for what the compact writer would write, made as they are written.
  static Writer Indented(int level, size_t reserve = 0) {
    Writer w(reserve);
    w.level_ = level;
    return w;
  }

  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // A number kept as its literal text; text that is no JSON number is a writer error (and null is
  // written in its place).
  void NumberText(std::string_view literal);
  // Escapes \" \\ \n \r \t \b \f, other controls as \u00xx, < > & as \u003c \u003e \u0026,
  // U+2028 and U+2029 as \u2028 \u2029, and each byte that is not part of valid UTF-8 as \ufffd
  // (U+FFFD itself too, so that our own output reads back and writes again byte for byte).
  void String(std::string_view utf8);
  // A raw JSON member: written compacted (white space outside strings dropped, strings re-escaped by
  // the rules of String). Empty text writes null; text that is not one JSON value is a writer error
  // (and null is written in its place).
  void Raw(std::string_view json);
  void Generic(const Value& v);

  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  std::string& out() { return out_; }
  // The first writer error, if any; the bytes are not valid output after one.
  const base::Error& error() const { return error_; }

 private:
  void Begin(char open);
  void End(char close);
  void Sep() {
    if (need_comma_) out_.push_back(',');
    if (level_ >= 0 && (need_comma_ || opened_)) Newline();
    opened_ = false;
    need_comma_ = true;
  }
  void Newline() {
    out_.push_back('\n');
    out_.append(static_cast<size_t>(level_) * 2, ' ');
  }

  std::string out_;
  bool need_comma_ = false;
  // Indenting: how many containers deep the writer stands (-1: compact), and whether the
  // container just begun has no element yet (an empty one is written {} or []).
  int level_ = -1;
  bool opened_ = false;
  base::Error error_;
};

// Appends s as a JSON string (quotes included) by the rules of Writer::String.
void AppendString(std::string& out, std::string_view s);

// The compact canonical form of a generic value (members in the value's order).
std::string WriteValue(const Value& v);

// The two-space indented form of compact JSON: "key": value, one member or element per line,
// empty containers as {} and [], no trailing newline. Strings are copied as they are.
std::string Indent(std::string_view compact);
// Indent of a piece that stands level containers deep (its line breaks are followed by 2 × level
// spaces more), appended to out; and the length that would append.
void AppendIndented(std::string& out, std::string_view compact, int level);
size_t IndentedSize(std::string_view compact, int level);
// AppendIndented that calls flush whenever out holds chunk bytes or more, so that a large piece
// is indented a chunk at a time. flush empties out, or returns false to stop: the rest of the
// piece is then left out.
void AppendIndentedInChunks(std::string& out, std::string_view compact, int level, size_t chunk,
                            const std::function<bool()>& flush);

}  // namespace tavmin::strictjson
