/*
 * Turns values into canonical JSON text and lays out compact JSON with indentation. Writer appends
 * to one string and settles the separator that is due before each value or key, so its comma and
 * line-break state is right only when Begin, Key and End are called in document order. Raw text is
 * parsed and then replayed through Generic, which gives it the same escapes and number checks. The
 * indenting functions share one scan over text that is already JSON, and the sink passed in
 * decides whether the bytes are stored, handed on in chunks or merely counted.
 */
#include "strictjson/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "strictjson/detail.h"
#include "strictjson/reader.h"

namespace tavmin::strictjson {

namespace {

const base::Error& ErrNumberText() {
  static const base::Error err = base::New("invalid JSON number literal");
  return err;
}

const base::Error& ErrRawText() {
  static const base::Error err = base::New("invalid raw JSON");
  return err;
}

// 1 for bytes written as they are inside a string; 0 for bytes that need a look (quote,
// backslash, controls, < > &, and every non-ASCII byte, which is checked as UTF-8).
constexpr std::array<uint8_t, 256> MakePlainTable() {
  std::array<uint8_t, 256> t{};
  // DEL (0x7f) falls inside this range and is written unescaped.
  for (int c = 0x20; c < 0x80; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 0;
  return t;
}
constexpr std::array<uint8_t, 256> kPlain = MakePlainTable();

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned v) {
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF], kHex[v & 0xF]};
  out.append(buf, 6);
}

// Checks the JSON number grammar in one pass. The position i is shared with digits(), which moves
// it and tells whether at least one digit was there.
bool ValidNumberText(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto digits = [&] {
    const size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  // A leading zero stands alone: for "01" i stops at 1, neither a fraction nor an exponent
  // follows, and the final length check refuses the text.
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!(i < n && s[i] >= '1' && s[i] <= '9') || !digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  // Each round copies the longest plain run in one append, then deals with the single byte or
  // sequence that stopped it.
  while (i < n) {
    const size_t run = i;
    while (i < n && kPlain[p[i]]) ++i;
    out.append(s.data() + run, i - run);
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default: AppendU(out, c); break;  // other controls and < > &
      }
      ++i;
      continue;
    }
    const size_t len = detail::Utf8Len(p + i, n - i);
    if (len == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in some script parsers. U+FFFD (EF BF
    // BD) is escaped like the invalid bytes it replaces, so that a string read back from our own
    // output is written with the same bytes again.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      AppendU(out, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
    } else if (len == 3 && c == 0xEF && p[i + 1] == 0xBF && p[i + 2] == 0xBD) {
      out.append("\\ufffd");
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out.push_back('"');
}

void Writer::Null() {
  Sep();
  out_.append("null");
}

void Writer::Bool(bool b) {
  Sep();
  out_.append(b ? "true" : "false");
}

void Writer::Int(int64_t v) {
  Sep();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room for any
  // input and its error code is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::NumberText(std::string_view literal) {
  Sep();
  if (!ValidNumberText(literal)) {
    // The first error is kept. The null fills the place Sep has already opened, so the commas
    // around it still fit.
    if (error_.ok()) error_ = ErrNumberText();
    out_.append("null");
    return;
  }
  out_.append(literal);
}

void Writer::String(std::string_view utf8) {
  Sep();
  AppendString(out_, utf8);
}

// Separators are left to Null and Generic, since a Sep here as well would add a stray comma. The
// text is parsed to its end before anything is appended, so refused text leaves no partial output.
void Writer::Raw(std::string_view json) {
  if (json.empty()) {
    Null();
    return;
  }
  std::string_view rest;
  base::Result<strictjson::Value> v = detail::ParseLenient(json, {kMaxStoredDepth, true}, &rest);
  if (!v.ok() || CheckTrailingData(rest)) {
    if (error_.ok()) error_ = ErrRawText();
    Null();
    return;
  }
  Generic(*v);
}

// Recurses once for each level of nesting, so stack use grows with the depth of the value. A
// number whose text is no JSON literal sets the writer's error through NumberText.
void Writer::Generic(const strictjson::Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      Null();
      return;
    case Value::Kind::kBool:
      Bool(v.as_bool());
      return;
    case Value::Kind::kNumber:
      NumberText(v.text());
      return;
    case Value::Kind::kString:
      String(v.text());
      return;
    case Value::Kind::kArray:
      BeginArray();
      for (const auto& item : v.array()) Generic(item);
      EndArray();
      return;
    case Value::Kind::kObject:
      BeginObject();
      for (const auto& [key, member] : v.object()) {
        Key(key);
        Generic(member);
      }
      EndObject();
      return;
  }
}

void Writer::BeginObject() { Begin('{'); }

void Writer::Key(std::string_view key) {
  Sep();
  AppendString(out_, key);
  out_.push_back(':');
  if (level_ >= 0) out_.push_back(' ');
  // The value must follow its key without a comma or line break, so the flag that Sep has just set
  // is cleared again.
  need_comma_ = false;
}

void Writer::EndObject() { End('}'); }

void Writer::BeginArray() { Begin('['); }

void Writer::EndArray() { End(']'); }

// Sep runs before the level rises: the bracket takes its place at the outer depth, and the first
// element then breaks the line one step deeper.
void Writer::Begin(char open) {
  Sep();
  out_.push_back(open);
  need_comma_ = false;
  if (level_ >= 0) {
    ++level_;
    opened_ = true;
  }
}

void Writer::End(char close) {
  if (level_ >= 0) {
    --level_;
    // opened_ is still set when nothing was written since Begin, which keeps [] on one line. With
    // one element at depth 0 the bracket gets a line break and no spaces.
    if (!opened_) Newline();
    opened_ = false;
  }
  out_.push_back(close);
  need_comma_ = true;
}

std::string WriteValue(const Value& v) {
  Writer w;
  w.Generic(v);
  // out() returns a reference into the local writer; the move hands its buffer over instead of
  // copying it.
  return std::move(w.out());
}

namespace {

// Counts what Indent would append, without making it.
struct SizeSink {
  size_t n = 0;
  void push_back(char) { ++n; }
  void append(std::string_view text) { n += text.size(); }
  void append(size_t count, char) { n += count; }
};

// Appends to a buffer that is handed on whenever it holds a chunk; a long string is cut into
// chunks too, so the buffer never holds much more than one.
struct ChunkSink {
  std::string& out;
  const size_t chunk;
  const std::function<bool()>& flush;
  bool stopped = false;

  void filled() {
    if (out.size() >= chunk) stopped = !flush();
  }
  void push_back(char c) {
    if (stopped) return;
    out.push_back(c);
    filled();
  }
  void append(std::string_view text) {
    while (!stopped && !text.empty()) {
      // With chunk 5, 3 bytes held and a flush that empties the buffer, a 10-byte text goes in as
      // 2, 5 and 3. The minimum of one byte keeps the loop moving when the buffer is already full.
      const size_t n = std::min(text.size(), chunk > out.size() ? chunk - out.size() : size_t{1});
      out.append(text.substr(0, n));
      text.remove_prefix(n);
      filled();
    }
  }
  // An indent is added uncut, so the buffer can pass chunk by almost the length of one indent.
  void append(size_t count, char c) {
    if (stopped) return;
    out.append(count, c);
    filled();
  }
};

// A character that ends a run of a number or a literal outside strings.
constexpr bool structural(char c) {
  return c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == ' ' ||
         c == '\n' || c == '\r' || c == '\t';
}

template <class Out>
void indentInto(std::string_view s, int level, Out& out) {
  auto newline = [&] {
    out.push_back('\n');
    // Surplus closing brackets can take level below zero, which would become an enormous count as
    // size_t, so it is held at 0.
    out.append(static_cast<size_t>(level > 0 ? level : 0) * 2, ' ');
  };
  auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  const size_t n = s.size();
  const char* const data = s.data();
  size_t i = 0;
  while (i < n) {
    // Compiled only for a sink that has a stopped member; std::string and SizeSink do without the
    // check.
    if constexpr (requires { out.stopped; }) {
      if (out.stopped) return;
    }
    const char c = data[i];
    switch (c) {
      case '"': {
        // Strings and runs of other characters are copied whole: the closing quote is the first
        // one after an even run of backslashes (an unterminated string runs to the end).
        const size_t start = i;
        size_t j = i + 1;
        for (;;) {
          const void* q = j < n ? std::memchr(data + j, '"', n - j) : nullptr;
          if (q == nullptr) {
            // With j on the last byte, i becomes n below and the scan ends. For a lone quote j is
            // 0 and that one byte is copied.
            j = n - 1;
            break;
          }
          j = static_cast<size_t>(static_cast<const char*>(q) - data);
          // The count ends at the opening quote. In "k\"" the inner quote has one backslash before
          // it and stays in the string; in "a\\" the last quote has two and closes it.
          size_t slashes = 0;
          while (j - slashes > start + 1 && data[j - slashes - 1] == '\\') ++slashes;
          if (slashes % 2 == 0) break;
          ++j;
        }
        out.append(s.substr(start, j - start + 1));
        i = j + 1;
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        // Looks past white space so that { } also comes out as {}.
        size_t j = i + 1;
        while (j < n && is_space(data[j])) ++j;
        out.push_back(c);
        if (j < n && data[j] == close) {
          out.push_back(close);
          i = j + 1;
        } else {
          ++level;
          newline();
          ++i;
        }
        break;
      }
      case '}':
      case ']':
        // The level drops before the break, so the closing bracket lines up with the line that
        // holds its opening one.
        --level;
        newline();
        out.push_back(c);
        ++i;
        break;
      case ',':
        out.push_back(',');
        newline();
        ++i;
        break;
      case ':':
        out.append(": ");
        ++i;
        break;
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        ++i;
        break;
      default: {
        size_t j = i + 1;
        while (j < n && !structural(data[j])) ++j;
        out.append(s.substr(i, j - i));
        i = j;
      }
    }
  }
}

}  // namespace

std::string Indent(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  indentInto(s, 0, out);
  return out;
}

void AppendIndented(std::string& out, std::string_view compact, int level) { indentInto(compact, level, out); }

// There is no final flush: a tail shorter than chunk stays in out for the caller to take. Bytes
// already in out count towards the first chunk.
void AppendIndentedInChunks(std::string& out, std::string_view compact, int level, size_t chunk,
                            const std::function<bool()>& flush) {
  ChunkSink sink{out, chunk, flush};
  indentInto(compact, level, sink);
}

// Runs the same scan as AppendIndented, so the two agree for the same text and level, at the cost
// of a full pass.
size_t IndentedSize(std::string_view compact, int level) {
  SizeSink sink;
  indentInto(compact, level, sink);
  return sink.n;
}

}  // namespace tavmin::strictjson
