// The XML form of a property list, read with expat into a Plist. Only the shapes a bundle's
// information dictionary uses are accepted; everything else is refused rather than guessed, and no
// entity can be declared, so a file never makes the reader fetch or expand anything.

#include <expat.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "sim/plist.h"

namespace tavmin::sim {
namespace {

const base::Error ErrPlistXML = base::New("malformed XML property list");

bool xmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && xmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && xmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Reads sign and magnitude apart, so that the most negative value, whose magnitude does not fit
// int64_t, can still be read.
std::optional<int64_t> parseInteger(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A bare "0x" stays decimal and is refused below, because parsing stops at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // Requiring the parse to reach the end refuses "12a". A second sign, as in "--5", fails too,
  // since from_chars takes no sign for an unsigned type.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // A magnitude of exactly 2^63 is allowed here: 0 - 2^63 wraps to 2^63 in uint64_t, and the
    // cast makes it INT64_MIN.
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<double> parseReal(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  // from_chars does not accept a leading plus sign, so it is dropped first.
  if (text[0] == '+') text.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return d;
}

// Days from 1970-01-01 to a Gregorian date. Years are counted from March, so that a leap day is
// the last day of its year. For 2001-01-01, y becomes 2000, era 5, yoe 0 and doy 306, which gives
// 5 * 146097 + 306 - 719468 = 11323.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds since 2001-01-01T00:00:00Z, the epoch of property-list dates.
std::optional<double> parseDate(std::string_view text) {
  text = trimmed(text);
  // The length is tested first, which keeps every index here and in field within the text.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  auto field = [&](size_t at, size_t n) -> std::optional<int64_t> {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  auto y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2), mi = field(14, 2), s = field(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // February has 29 days in the table; the leap-year test below refuses the 29th in other years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > kDays[*mo - 1] || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  if (*mo == 2 && *d == 29 && !leap) return std::nullopt;
  // Dates before 2001 come out negative: 2000-12-31T23:59:59Z is -1 day plus 86399 seconds, or -1.
  const int64_t days = daysFromCivil(*y, *mo, *d) - daysFromCivil(2001, 1, 1);
  return static_cast<double>(days * 86400 + *h * 3600 + *mi * 60 + *s);
}

std::optional<std::string> parseData(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (!xmlSpace(c)) compact.push_back(c);
  }
  std::string out;
  // An element with nothing but white space is empty data, and the decoder is not asked.
  if (!compact.empty() && !base::DecodeBase64(compact, out)) return std::nullopt;
  return out;
}

// These are the names Leaf can convert. Leaf takes whatever it does not recognise for "data", so a
// name added here needs its own branch there.
bool leafElement(std::string_view name) {
  return name == "string" || name == "integer" || name == "real" || name == "date" || name == "data" ||
         name == "true" || name == "false";
}

// One open element. A container collects its children in value, a key or leaf its characters in
// text, and the root keeps its single value until it closes.
struct Frame {
  enum class Tag : uint8_t { kPlist, kDict, kArray, kKey, kLeaf };
  Frame(Tag t, std::string element = {}, Plist container = Plist::Bool(false))
      : tag(t), name(std::move(element)), value(std::move(container)) {}
  Tag tag;
  std::string name;  // the leaf's element
  std::string text;  // a key's or leaf's character data
  Plist value;
  bool has_value = false;                  // the root holds its one value
  // Empty means that the next child must be a "key" element; set means that it must be a value.
  std::optional<std::string> key;          // a dictionary's key awaiting its value
  std::unordered_set<std::string> keys;    // a dictionary's keys so far
};

// A stack machine driven by expat's callbacks: Start pushes a frame after checking that its parent
// may hold it, Text fills the top frame, and End pops it and hands the finished value to the
// parent. After the first failure the callbacks do nothing.
class Reader {
 public:
  explicit Reader(XML_Parser parser) : parser_(parser) {}

  // Moves the root out, so it can be asked only once, after parsing. done_ is set when the root
  // element closes.
  base::Result<Plist> Result() {
    if (failed_ || !done_) return ErrPlistXML;
    return std::move(root_);
  }

  void Fail() {
    // Stopping without the option to resume makes XML_Parse report an error. Expat may still
    // deliver a callback after the stop, which is why the others test failed_.
    if (!failed_) XML_StopParser(parser_, XML_FALSE);
    failed_ = true;
  }

  void Start(std::string_view name) {
    if (failed_) return;
    // The root's own frame is on the stack, so 33 frames mean the root and 32 levels. Keys and
    // leaves count as levels as well.
    if (stack_.size() > kMaxPlistDepth) return Fail();
    if (stack_.empty()) {
      if (done_ || name != "plist") return Fail();
      stack_.push_back(Frame(Frame::Tag::kPlist));
      return;
    }
    Frame& top = stack_.back();
    switch (top.tag) {
      case Frame::Tag::kPlist:
        if (top.has_value) return Fail();
        break;
      case Frame::Tag::kDict:
        // Once a key waits, a second "key" element gets past this test and is refused below, as it
        // names no value.
        if (!top.key) {
          if (name != "key") return Fail();
          stack_.push_back(Frame(Frame::Tag::kKey));
          return;
        }
        break;
      case Frame::Tag::kArray:
        break;
      case Frame::Tag::kKey:
      case Frame::Tag::kLeaf:
        return Fail();
    }
    if (name == "dict") {
      stack_.push_back(Frame(Frame::Tag::kDict, {}, Plist::MakeDict()));
    } else if (name == "array") {
      stack_.push_back(Frame(Frame::Tag::kArray, {}, Plist::MakeArray()));
    } else if (leafElement(name)) {
      stack_.push_back(Frame(Frame::Tag::kLeaf, std::string(name)));
    } else {
      Fail();
    }
  }

  void Text(std::string_view text) {
    if (failed_) return;
    if (!stack_.empty() && (stack_.back().tag == Frame::Tag::kKey || stack_.back().tag == Frame::Tag::kLeaf)) {
      // Expat may deliver one run of characters in several pieces, for instance around a character
      // reference, so they are joined.
      stack_.back().text.append(text);
      return;
    }
    // Outside keys and leaves only the white space used for layout is accepted.
    for (char c : text) {
      if (!xmlSpace(c)) return Fail();
    }
  }

  void End() {
    if (failed_) return;
    // Each Start that did not fail pushed one frame, and expat refuses unbalanced tags, so the
    // stack is not empty here. Popping first leaves the parent on top for Attach.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    switch (frame.tag) {
      case Frame::Tag::kPlist:
        if (!frame.has_value) return Fail();
        root_ = std::move(frame.value);
        done_ = true;
        return;
      case Frame::Tag::kKey: {
        Frame& dict = stack_.back();
        // The set takes a copy of the text; the move on the next line must come after it.
        if (!dict.keys.insert(frame.text).second) return Fail();
        dict.key = std::move(frame.text);
        return;
      }
      case Frame::Tag::kDict:
        // A key still waiting at the end of the dictionary never got its value.
        if (frame.key) return Fail();
        return Attach(std::move(frame.value));
      case Frame::Tag::kArray:
        return Attach(std::move(frame.value));
      case Frame::Tag::kLeaf: {
        std::optional<Plist> leaf = Leaf(frame.name, frame.text);
        if (!leaf) return Fail();
        return Attach(std::move(*leaf));
      }
    }
  }

 private:
  static std::optional<Plist> Leaf(std::string_view name, std::string& text) {
    // A string keeps its white space; the other types ignore it at both ends.
    if (name == "string") return Plist::String(std::move(text));
    if (name == "true" || name == "false") {
      if (!trimmed(text).empty()) return std::nullopt;
      return Plist::Bool(name == "true");
    }
    if (name == "integer") {
      auto i = parseInteger(text);
      if (!i) return std::nullopt;
      return Plist::Integer(*i);
    }
    if (name == "real") {
      auto d = parseReal(text);
      if (!d) return std::nullopt;
      return Plist::Real(*d);
    }
    if (name == "date") {
      auto d = parseDate(text);
      if (!d) return std::nullopt;
      return Plist::Date(*d);
    }
    auto bytes = parseData(text);
    if (!bytes) return std::nullopt;
    return Plist::Data(std::move(*bytes));
  }

  void Attach(Plist value) {
    Frame& parent = stack_.back();
    switch (parent.tag) {
      case Frame::Tag::kPlist:
        parent.value = std::move(value);
        parent.has_value = true;
        return;
      case Frame::Tag::kArray:
        parent.value.array().push_back(std::move(value));
        return;
      case Frame::Tag::kDict:
        // Start admits a value into a dictionary only while a key waits, so key is set here.
        // Clearing it makes the next child a key again.
        parent.value.dict().emplace_back(Plist::String(std::move(*parent.key)), std::move(value));
        parent.key.reset();
        return;
      default:
        Fail();
    }
  }

  // Borrowed: ParsePlistXML owns the parser and frees it.
  XML_Parser parser_;
  std::vector<Frame> stack_;
  Plist root_ = Plist::Bool(false);
  bool done_ = false;
  bool failed_ = false;
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) { static_cast<Reader*>(data)->Start(name); }
void XMLCALL onEnd(void* data, const XML_Char*) { static_cast<Reader*>(data)->End(); }
void XMLCALL onText(void* data, const XML_Char* s, int len) {
  static_cast<Reader*>(data)->Text(std::string_view(s, static_cast<size_t>(len)));
}
// Expat calls this for an entity declaration, internal or external. The predefined entities, such
// as &amp;, and character references need no declaration and do not come here.
void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  static_cast<Reader*>(data)->Fail();
}
// When a document names an external DTD, expat may skip an undeclared reference instead of
// failing. Without this handler the text would silently lack it.
void XMLCALL onSkipped(void* data, const XML_Char*, int) { static_cast<Reader*>(data)->Fail(); }

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

base::Result<Plist> ParsePlistXML(std::string_view xml) {
  // The bound also keeps the size within the int that XML_Parse takes.
  if (xml.size() > kMaxPlistXML) return ErrPlistXML;
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate(nullptr));
  if (!parser) return base::New("out of memory");
  Reader reader(parser.get());
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  XML_SetEntityDeclHandler(parser.get(), onEntity);
  XML_SetSkippedEntityHandler(parser.get(), onSkipped);
  // XML_TRUE marks this as the whole input, so an element left open is an error.
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) return ErrPlistXML;
  return reader.Result();
}

// The pointer refers into p and is valid only while p lives unchanged. Keys that are not strings
// are passed over.
const Plist* PlistMember(const Plist& p, std::string_view key) {
  if (p.kind() != Plist::Kind::kDict) return nullptr;
  for (const auto& [k, v] : p.dict()) {
    if (k.kind() == Plist::Kind::kString && k.bytes() == key) return &v;
  }
  return nullptr;
}

}  // namespace tavmin::sim
