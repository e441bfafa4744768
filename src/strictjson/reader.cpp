#include "strictjson/reader.h"

#include <cstring>
#include <memory>
#include <string>
#include <iterator>
#include <unordered_set>
#include <vector>
#include <utility>

#include "base/utf8.h"
#include "strictjson/detail.h"
#include "strictjson/stream.h"

namespace tavmin::strictjson {

namespace {

// Each failure is a sentinel: no allocation on the refusal path, and callers may match them.
#define TAVMIN_JSON_ERROR(name, text)          \
  const base::Error& name() {                  \
    static const base::Error err = base::New(text); \
    return err;                                \
  }

TAVMIN_JSON_ERROR(ErrEncoding, "invalid JSON encoding or size")
TAVMIN_JSON_ERROR(ErrTruncatedEscape, "truncated escape")
TAVMIN_JSON_ERROR(ErrTruncatedUnicode, "truncated Unicode")
TAVMIN_JSON_ERROR(ErrInvalidUnicode, "invalid Unicode escape")
TAVMIN_JSON_ERROR(ErrUnpairedSurrogate, "unpaired surrogate")
TAVMIN_JSON_ERROR(ErrNesting, "JSON nesting limit")
TAVMIN_JSON_ERROR(ErrKey, "invalid JSON key")
TAVMIN_JSON_ERROR(ErrDuplicateKey, "duplicate JSON key")
TAVMIN_JSON_ERROR(ErrObject, "invalid object")
TAVMIN_JSON_ERROR(ErrArray, "invalid array")
TAVMIN_JSON_ERROR(ErrDelimiter, "unexpected delimiter")
TAVMIN_JSON_ERROR(ErrTrailing, "trailing JSON")
TAVMIN_JSON_ERROR(ErrTrailingData, "trailing JSON data")
// The reader's own syntax errors.
TAVMIN_JSON_ERROR(ErrEnd, "unexpected end of JSON input")
TAVMIN_JSON_ERROR(ErrValueStart, "invalid character looking for beginning of JSON value")
TAVMIN_JSON_ERROR(ErrLiteral, "invalid JSON literal")
TAVMIN_JSON_ERROR(ErrNumber, "invalid JSON number")
TAVMIN_JSON_ERROR(ErrColon, "missing colon after JSON object key")
TAVMIN_JSON_ERROR(ErrStringControl, "invalid control character in JSON string")
TAVMIN_JSON_ERROR(ErrStringEnd, "unterminated JSON string")
TAVMIN_JSON_ERROR(ErrEscape, "invalid escape in JSON string")

#undef TAVMIN_JSON_ERROR

constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hexadecimal bytes, or -1.
int Hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (n - i >= 16 && detail::Ascii16(s.data() + i)) {
      i += 16;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = detail::Utf8Len(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Replaces each byte of s that is not part of valid UTF-8 by U+FFFD, byte by byte as the writer
// writes it, so that s writes to the same text as before and reads back as itself.
void ReplaceInvalidUtf8(std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const size_t len = p[i] < 0x80 ? 1 : detail::Utf8Len(p + i, n - i);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return;
  std::string out(s, 0, i);
  while (i < n) {
    const size_t len = p[i] < 0x80 ? 1 : detail::Utf8Len(p + i, n - i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  s = std::move(out);
}

// One escape inside a string of the escape scan; i is at the backslash and moves past the escape.
base::Error ScanEscape(const char* p, size_t n, size_t& i) {
  if (i + 1 >= n) return ErrTruncatedEscape();
  if (p[i + 1] != 'u') {
    i += 2;
    return {};
  }
  if (n - i < 6) return ErrTruncatedUnicode();
  const int v = Hex4(p + i + 2);
  if (v < 0) return ErrInvalidUnicode();
  if (v >= 0xDC00 && v <= 0xDFFF) return ErrUnpairedSurrogate();
  if (v >= 0xD800 && v <= 0xDBFF) {
    if (n - i < 12 || p[i + 6] != '\\' || p[i + 7] != 'u') return ErrUnpairedSurrogate();
    const int low = Hex4(p + i + 8);
    if (low < 0xDC00 || low > 0xDFFF) return ErrUnpairedSurrogate();
    i += 12;
    return {};
  }
  i += 6;
  return {};
}

// Step 2: the escape scan over the raw bytes, before any parsing. It follows strings by their
// unescaped quotes only, so it judges escapes in keys and values alike and reports an escape error
// even when the text is also malformed elsewhere.
base::Error ScanEscapes(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  bool in_string = false;
  size_t i = 0;
  // Sixteen bytes at a time: only the quotes and backslashes of a block are looked at.
  while (n - i >= 16) {
    const size_t block = i;
    uint32_t mask = detail::QuoteOrBackslash16(p + block);
    i = block + 16;
    while (mask != 0) {
      size_t j = block + static_cast<size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (p[j] == '"') {
        in_string = !in_string;
        continue;
      }
      if (!in_string) continue;
      if (base::Error err = ScanEscape(p, n, j)) return err;
      if (j >= block + 16) {
        i = j;
        break;
      }
      mask &= ~0u << (j - block);
    }
  }
  while (i < n) {
    if (p[i] == '"') {
      in_string = !in_string;
      ++i;
    } else if (p[i] == '\\' && in_string) {
      if (base::Error err = ScanEscape(p, n, i)) return err;
    } else {
      ++i;
    }
  }
  return {};
}

enum class DupPolicy { kRefuse, kReplace, kKeep };

}  // namespace

namespace detail {

// A recursive-descent reader over bytes. Numbers stay their text; depth is bounded before any
// container is entered, so stack use is bounded too.
class Parser {
 public:
  Parser(std::string_view s, int max_depth, DupPolicy dups)
      : p_(s.data()), end_(s.data() + s.size()), max_depth_(max_depth), dups_(dups) {}

  bool ParseValue(Value& out, int depth) {
    SkipSpace();
    if (p_ == end_) return Fail(ErrEnd());
    switch (*p_) {
      case '{':
        if (depth >= max_depth_) return Fail(ErrNesting());
        return ParseObject(out, depth);
      case '[':
        if (depth >= max_depth_) return Fail(ErrNesting());
        return ParseArray(out, depth);
      case '"': {
        std::string s;
        if (!ParseString(s)) return false;
        out = Value::String(std::move(s));
        return true;
      }
      case 't':
        return Literal("true", 4) && (out = Value::Bool(true), true);
      case 'f':
        return Literal("false", 5) && (out = Value::Bool(false), true);
      case 'n':
        return Literal("null", 4) && (out = Value(), true);
      case ']':
      case '}':
        return Fail(ErrDelimiter());
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return ParseNumber(out);
        return Fail(ErrValueStart());
    }
  }

  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }

  const char* pos() const { return p_; }
  const char* end() const { return end_; }
  int max_depth() const { return max_depth_; }
  base::Error TakeError() { return std::move(err_); }

  // The steps of the pull reader (Stream), each the same step that ParseObject and ParseArray
  // take, so that both readers accept exactly the same texts.
  bool Step(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Key(std::string& key) {
    SkipSpace();
    if (p_ == end_) return Fail(ErrObject());
    if (*p_ != '"') return Fail(ErrKey());
    key.clear();
    if (!ParseString(key)) return false;
    ReplaceInvalidUtf8(key);
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return Fail(p_ == end_ ? ErrObject() : ErrColon());
    ++p_;
    return true;
  }
  bool StringValue(std::string& out) {
    SkipSpace();
    if (p_ == end_ || *p_ != '"') return false;
    out.clear();
    return ParseString(out);
  }

 private:
  bool Fail(const base::Error& e) {
    err_ = e;
    return false;
  }

  bool Literal(const char* word, size_t len) {
    if (static_cast<size_t>(end_ - p_) < len || std::memcmp(p_, word, len) != 0) {
      return Fail(static_cast<size_t>(end_ - p_) < len && std::memcmp(p_, word, end_ - p_) == 0 ? ErrEnd()
                                                                                               : ErrLiteral());
    }
    p_ += len;
    return true;
  }

  bool ParseNumber(Value& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return Fail(ErrEnd());
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return Fail(ErrNumber());
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const char* digits = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return Fail(p_ == end_ ? ErrEnd() : ErrNumber());
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return Fail(p_ == end_ ? ErrEnd() : ErrNumber());
    }
    out = Value::Number(std::string(start, p_));
    return true;
  }

  // At an opening quote; reads through the closing quote.
  bool ParseString(std::string& out) {
    ++p_;
    for (;;) {
      // Copy the run of plain bytes in one go.
      const char* run = p_;
      for (;;) {
        if (end_ - p_ >= 16) {
          const uint32_t mask = detail::StringSpecial16(p_);
          if (mask == 0) {
            p_ += 16;
            continue;
          }
          p_ += __builtin_ctz(mask);
          break;
        }
        while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
        break;
      }
      out.append(run, p_);
      if (p_ == end_) return Fail(ErrStringEnd());
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return Fail(ErrStringControl());
      if (end_ - p_ < 2) return Fail(ErrStringEnd());
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (end_ - p_ < 4) return Fail(ErrEscape());
          const int v = Hex4(p_);
          if (v < 0) return Fail(ErrEscape());
          p_ += 4;
          uint32_t cp = static_cast<uint32_t>(v);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A lone surrogate cannot be held as UTF-8; the ordinary reading is U+FFFD. The strict
            // gate has refused it before getting here.
            int low = -1;
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') low = Hex4(p_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
              p_ += 6;
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          base::AppendUtf8(out, cp);
          break;
        }
        default:
          return Fail(ErrEscape());
      }
    }
  }

  // Elements and members are first collected in a scratch list per depth, reused across
  // containers, and then moved into a list of exactly the right size: one allocation per container
  // instead of one per doubling.
  template <class T>
  static std::vector<T>& Scratch(std::vector<std::vector<T>>& lists, int depth) {
    const auto d = static_cast<size_t>(depth);
    if (lists.size() <= d) lists.resize(d + 1);
    lists[d].clear();
    return lists[d];
  }

  template <class T>
  static std::vector<T> Take(std::vector<T>& scratch) {
    std::vector<T> out(std::make_move_iterator(scratch.begin()), std::make_move_iterator(scratch.end()));
    scratch.clear();
    return out;
  }

  bool ParseArray(Value& out, int depth) {
    ++p_;
    SkipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out = Value::MakeArray();
      return true;
    }
    Scratch(arrays_, depth);
    const auto d = static_cast<size_t>(depth);
    for (;;) {
      // Read in place: deeper levels may move the outer list, never this list's elements.
      arrays_[d].emplace_back();
      if (!ParseValue(arrays_[d].back(), depth + 1)) return false;
      SkipSpace();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        out = Value::MakeArray(Take(arrays_[d]));
        return true;
      }
      return Fail(ErrArray());
    }
  }

  // Small objects are checked for repeated keys by a scan; past this many members, by a hash set.
  static constexpr size_t kLinearKeys = 16;

  // Members are named by their index in the scratch list of their depth, which may move while
  // deeper levels are read.
  struct KeyHash {
    const std::vector<Value::Object>* lists;
    size_t depth;
    size_t operator()(uint32_t i) const { return std::hash<std::string_view>()((*lists)[depth][i].first); }
  };
  struct KeyEq {
    const std::vector<Value::Object>* lists;
    size_t depth;
    bool operator()(uint32_t a, uint32_t b) const {
      return (*lists)[depth][a].first == (*lists)[depth][b].first;
    }
  };

  bool ParseObject(Value& out, int depth) {
    ++p_;
    SkipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out = Value::MakeObject();
      return true;
    }
    Scratch(objects_, depth);
    const auto d = static_cast<size_t>(depth);
    std::unordered_set<uint32_t, KeyHash, KeyEq> index(0, KeyHash{&objects_, d}, KeyEq{&objects_, d});
    for (;;) {
      Value::Object& members = objects_[d];
      SkipSpace();
      if (p_ == end_) return Fail(ErrObject());
      if (*p_ != '"') return Fail(ErrKey());
      std::string key;
      if (!ParseString(key)) return false;
      // The writer writes each invalid byte of a key as U+FFFD, so two keys that differ only there
      // would be written as one key twice, and a table's order would no longer be the order of
      // what it writes. Holding the key as it will be written makes such keys one key by the
      // repeated-key rule below. The strict gate has refused invalid UTF-8 before getting here.
      if (dups_ != DupPolicy::kRefuse) ReplaceInvalidUtf8(key);

      // Where the member goes: a new slot, or (replacing reader) the slot of the same key.
      size_t slot = members.size();
      members.emplace_back(std::move(key), Value());
      if (dups_ != DupPolicy::kKeep) {
        size_t found = slot;
        if (slot < kLinearKeys) {
          const std::string& k = members[slot].first;
          for (size_t i = 0; i < slot; ++i) {
            if (members[i].first == k) {
              found = i;
              break;
            }
          }
        } else {
          if (index.empty()) {
            for (uint32_t i = 0; i < slot; ++i) index.insert(i);
          }
          auto [it, inserted] = index.insert(static_cast<uint32_t>(slot));
          if (!inserted) found = *it;
        }
        if (found != slot) {
          if (dups_ == DupPolicy::kRefuse) return Fail(ErrDuplicateKey());
          members.pop_back();
          slot = found;
        }
      }

      SkipSpace();
      if (p_ == end_ || *p_ != ':') return Fail(p_ == end_ ? ErrObject() : ErrColon());
      ++p_;
      if (slot + 1 == objects_[d].size()) {
        if (!ParseValue(objects_[d][slot].second, depth + 1)) return false;
      } else {
        Value v;
        if (!ParseValue(v, depth + 1)) return false;
        objects_[d][slot].second = std::move(v);
      }
      SkipSpace();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        out = Value::MakeObject(Take(objects_[d]));
        return true;
      }
      return Fail(ErrObject());
    }
  }

  const char* p_;
  const char* end_;
  int max_depth_;
  DupPolicy dups_;
  base::Error err_;
  std::vector<Value::Array> arrays_;
  std::vector<Value::Object> objects_;
};

}  // namespace detail

Stream::Stream(std::string_view bytes, int depth)
    : parser_(std::make_unique<detail::Parser>(bytes, kMaxStoredDepth, DupPolicy::kReplace)), depth_(depth) {}

Stream::~Stream() = default;

char Stream::Peek() {
  if (failed_) return 0;
  parser_->SkipSpace();
  return parser_->pos() == parser_->end() ? '\0' : *parser_->pos();
}

bool Stream::Null() {
  if (Peek() != 'n') return Fail();
  Value v;
  return Generic(v);
}

bool Stream::Generic(Value& out) {
  if (failed_) return false;
  return parser_->ParseValue(out, depth_) || Fail();
}

bool Stream::String(std::string& out) {
  if (failed_) return false;
  return parser_->StringValue(out) || Fail();
}

bool Stream::Begin(char open, char close) {
  if (failed_) return false;
  if (depth_ >= parser_->max_depth() || !parser_->Step(open)) return Fail();
  if (parser_->Step(close)) return false;
  ++depth_;
  return true;
}

bool Stream::Next(char close) {
  if (failed_) return false;
  if (parser_->Step(',')) return true;
  if (!parser_->Step(close)) return Fail();
  --depth_;
  return false;
}

bool Stream::Key(std::string& key) {
  if (failed_) return false;
  return parser_->Key(key) || Fail();
}

std::string_view Stream::Rest() const {
  return std::string_view(parser_->pos(), static_cast<size_t>(parser_->end() - parser_->pos()));
}

base::Result<Value> Decode(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) return ErrEncoding();
  if (bytes.size() >= 3 && std::memcmp(bytes.data(), kBom, 3) == 0) return ErrEncoding();
  if (!ValidUtf8(bytes)) return ErrEncoding();
  if (base::Error err = ScanEscapes(bytes)) return err;

  detail::Parser parser(bytes, kMaxDepth, DupPolicy::kRefuse);
  Value v;
  if (!parser.ParseValue(v, 0)) return parser.TakeError();
  parser.SkipSpace();
  if (parser.pos() != parser.end()) return ErrTrailing();
  return v;
}

base::Result<Value> DecodeFirst(std::string_view bytes, std::string_view* rest) {
  return detail::ParseLenient(bytes, {kMaxStoredDepth, false}, rest);
}

base::Error CheckTrailingData(std::string_view rest) {
  for (char c : rest) {
    if (!IsSpace(c)) return ErrTrailingData();
  }
  return {};
}

namespace detail {

base::Result<Value> ParseLenient(std::string_view bytes, const LenientOptions& opts, std::string_view* rest) {
  detail::Parser parser(bytes, opts.max_depth, opts.keep_duplicates ? DupPolicy::kKeep : DupPolicy::kReplace);
  Value v;
  if (!parser.ParseValue(v, 0)) return parser.TakeError();
  if (rest) *rest = std::string_view(parser.pos(), static_cast<size_t>(parser.end() - parser.pos()));
  return v;
}

}  // namespace detail

}  // namespace tavmin::strictjson
