// Validation: a walk of the compiled graph over the value. The fast path (Valid) allocates nothing
// except for uniqueItems on long arrays; the explaining path builds its message as it unwinds.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "schema/formats.h"
#include "schema/schema.h"

namespace tavmin::schema {

namespace detail {

namespace {

using strictjson::Value;

// Bounds the walk, so that a schema which refers to itself without descending into the value
// (directly or through allOf/anyOf/oneOf/if) fails instead of exhausting the stack. Values nest at
// most 64 deep, which leaves ample room for the few nodes each level passes through.
constexpr int kMaxDepth = 512;

// The result depends on argument order, so arrays that differ only in item order generally hash
// apart, as Equal also tells them apart.
uint64_t Mix(uint64_t h, uint64_t x) {
  h ^= x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

uint64_t HashText(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  // Bytes are taken as unsigned char because a plain char may be signed, and a byte of 0x80 or
  // more would then sign-extend into the upper bits of h.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Agrees with Equal: numbers by value, object members in any order.
uint64_t HashValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return 0x11;
    case Value::Kind::kBool:
      return v.as_bool() ? 0x22 : 0x33;
    case Value::Kind::kNumber: {
      Decimal d;
      // A number that Decimal cannot parse is hashed by its spelling, the same fallback
      // NumbersEqual uses. The two must change together, or equal items could land in different
      // hash runs in Unique.
      return Decimal::Parse(v.text(), &d) ? Hash(d) : HashText(v.text());
    }
    case Value::Kind::kString:
      return Mix(0x44, HashText(v.text()));
    case Value::Kind::kArray: {
      uint64_t h = 0x55;
      for (const auto& item : v.array()) h = Mix(h, HashValue(item));
      return h;
    }
    case Value::Kind::kObject: {
      // Each key is mixed with its member's hash first, then the pairs are added. Addition ignores
      // order, so {"a":1,"b":2} and {"b":2,"a":1} agree, while swapping the two values changes the
      // pairs.
      uint64_t sum = 0;
      for (const auto& [key, member] : v.object()) sum += Mix(HashText(key), HashValue(member));
      return Mix(0x66, sum);
    }
  }
  return 0;
}

bool NumbersEqual(const Value& a, const Value& b) {
  Decimal da, db;
  if (!Decimal::Parse(a.text(), &da) || !Decimal::Parse(b.text(), &db)) return a.text() == b.text();
  return Compare(da, db) == 0;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For the two bytes C3 A9, C3
// counts and A9 does not, which gives 1.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Structural equality: numbers by value (1 == 1.0), objects regardless of member order.
bool Equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::kNumber:
      return NumbersEqual(a, b);
    case Value::Kind::kString:
      return a.text() == b.text();
    case Value::Kind::kArray: {
      if (a.array().size() != b.array().size()) return false;
      for (size_t i = 0; i < a.array().size(); ++i) {
        if (!Equal(a.array()[i], b.array()[i])) return false;
      }
      return true;
    }
    case Value::Kind::kObject: {
      // With the sizes equal, finding each member of a in b is enough, so b is not walked in turn.
      // This relies on the keys within one object being distinct.
      if (a.object().size() != b.object().size()) return false;
      for (const auto& [key, member] : a.object()) {
        const Value* other = b.Find(key);
        if (other == nullptr || !Equal(member, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// State of one validation, made afresh by Valid and Explain. Check guards and counts the depth,
// CheckNode applies a node's keywords, and the Check methods for arrays, objects and logic call
// Check again for subschemas. On failure, Fail writes the reason at the innermost point and
// callers put path segments in front of it while returning.
struct Eval {
  int depth = 0;
  bool aborted = false;      // the depth bound was hit: everything fails from here on
  std::string* why = nullptr;  // explaining: the first failure, as ": keyword", prefixed by the path

  bool Fail(std::string_view keyword) {
    if (why != nullptr && why->empty()) {
      *why = ": ";
      why->append(keyword);
    }
    return false;
  }

  // Escapes a key as a JSON Pointer token: "a/b" becomes "/a~1b" and "a~b" becomes "/a~0b".
  // Inserting at the front is right because the innermost segment is added first.
  void Prefix(std::string_view token) {
    if (why == nullptr) return;
    std::string segment = "/";
    for (char c : token) {
      if (c == '~') {
        segment += "~0";
      } else if (c == '/') {
        segment += "~1";
      } else {
        segment += c;
      }
    }
    why->insert(0, segment);
  }

  // Runs s without recording why it fails (a failing branch of anyOf, an "if").
  bool Quiet(const Validator& s, const Value& v) {
    std::string* saved = why;
    why = nullptr;
    bool ok = Check(s, v);
    why = saved;
    return ok;
  }

  bool Check(const Validator& s, const Value& v) {
    if (aborted) return false;
    if (s.never_) return Fail("false schema");
    // Both early exits above leave depth untouched. Here it is raised before the test, so the
    // 513th nested call fails, and it must be lowered again on either way out to stay balanced.
    if (++depth > kMaxDepth) {
      aborted = true;
      --depth;
      return Fail("schema nesting limit");
    }
    bool ok = CheckNode(s, v);
    --depth;
    return ok;
  }

  // Keywords for another kind of value are passed over: a minimum does not fail a string. The
  // logic keywords run last, whatever the kind, and only once the node's own checks have passed.
  bool CheckNode(const Validator& s, const Value& v) {
    if (s.types_ != 0 && !TypeMatches(s.types_, v)) return Fail("type");
    if (s.const_ != nullptr && !Equal(*s.const_, v)) return Fail("const");
    if (s.enum_ != nullptr && !InEnum(*s.enum_, v)) return Fail("enum");
    switch (v.kind()) {
      case Value::Kind::kNumber:
        if (s.has_number_checks_ && !CheckNumber(s, v)) return false;
        break;
      case Value::Kind::kString:
        if (s.has_string_checks_ && !CheckString(s, v)) return false;
        break;
      case Value::Kind::kArray:
        if (s.has_array_checks_ && !CheckArray(s, v)) return false;
        break;
      case Value::Kind::kObject:
        if (s.has_object_checks_ && !CheckObject(s, v)) return false;
        break;
      default:
        break;
    }
    return !s.has_logic_ || CheckLogic(s, v);
  }

  // types is a bit mask: null 1, boolean 2, object 4, array 8, number 16, string 32, integer 64. A
  // mask of 6 admits booleans and objects. Bit 64 alone makes a number prove it is integral by its
  // parsed value, while bit 16 admits it without parsing.
  static bool TypeMatches(uint8_t types, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        return types & 1;
      case Value::Kind::kBool:
        return types & 2;
      case Value::Kind::kObject:
        return types & 4;
      case Value::Kind::kArray:
        return types & 8;
      case Value::Kind::kString:
        return types & 32;
      case Value::Kind::kNumber: {
        if (types & 16) return true;
        if (!(types & 64)) return false;
        Decimal d;
        return Decimal::Parse(v.text(), &d) && d.is_integer();
      }
    }
    return false;
  }

  static bool InEnum(const Value& options, const Value& v) {
    for (const auto& option : options.array()) {
      if (Equal(option, v)) return true;
    }
    return false;
  }

  bool CheckNumber(const Validator& s, const Value& v) {
    Decimal d;
    // A number that does not parse fails here because the bounds could not be compared. Without
    // number checks on the node this method is not called, and such a number can still pass.
    if (!Decimal::Parse(v.text(), &d)) return Fail("number");
    if (s.minimum_ != nullptr && Compare(d, *s.minimum_) < 0) return Fail("minimum");
    if (s.maximum_ != nullptr && Compare(d, *s.maximum_) > 0) return Fail("maximum");
    if (s.has_multiple_of_ && !IsMultipleOf(d, s.multiple_of_)) return Fail("multipleOf");
    return true;
  }

  // Lengths are in code points. With a minimum of 3, a text of 2 bytes fails and one of 12 bytes
  // passes (12 / 4 = 3) without counting; one of 11 bytes (11 / 4 = 2) is counted. For the
  // maximum, a text with no more bytes than the limit cannot have more code points.
  bool CheckString(const Validator& s, const Value& v) {
    const std::string& text = v.text();
    // A code point takes one to four bytes, which settles most lengths without counting.
    if (s.min_length_ > 0 && (text.size() < s.min_length_ || (text.size() / 4 < s.min_length_ &&
                                                               CodePoints(text) < s.min_length_))) {
      return Fail("minLength");
    }
    if (text.size() > s.max_length_ && CodePoints(text) > s.max_length_) return Fail("maxLength");
    if (s.pattern_ != nullptr && !s.pattern_->Search(text)) return Fail("pattern");
    switch (s.format_) {
      case Validator::Format::kNone:
        break;
      case Validator::Format::kDateTime:
        if (!IsDateTime(text)) return Fail("format date-time");
        break;
      case Validator::Format::kDate:
        if (!IsDate(text)) return Fail("format date");
        break;
      case Validator::Format::kUuid:
        if (!IsUuid(text)) return Fail("format uuid");
        break;
      case Validator::Format::kUri:
        if (!IsUri(text)) return Fail("format uri");
        break;
      case Validator::Format::kEmail:
        if (!IsEmail(text)) return Fail("format email");
        break;
    }
    return true;
  }

  bool CheckArray(const Validator& s, const Value& v) {
    const auto& items = v.array();
    if (items.size() < s.min_items_) return Fail("minItems");
    if (items.size() > s.max_items_) return Fail("maxItems");
    if (s.items_ != nullptr) {
      for (size_t i = 0; i < items.size(); ++i) {
        if (!Check(*s.items_, items[i])) {
          // The test comes before the call so that the fast path does not build the index string.
          if (why != nullptr) Prefix(std::to_string(i));
          return false;
        }
      }
    }
    if (s.contains_ != nullptr) {
      size_t found = 0;
      for (const auto& item : items) {
        if (Quiet(*s.contains_, item)) ++found;
        // An aborted check looks like an item that does not match. Without this exit, a
        // minContains of 0 would let the array pass although the walk was cut short.
        if (aborted) return false;
      }
      if (found < s.min_contains_) return Fail(s.min_contains_ == 1 ? "contains" : "minContains");
      if (found > s.max_contains_) return Fail("maxContains");
    }
    if (s.unique_items_ && !Unique(items)) return Fail("uniqueItems");
    return true;
  }

  static bool Unique(const Value::Array& items) {
    // Up to 16 items take at most 16 * 15 / 2 = 120 comparisons and need no allocation.
    constexpr size_t kPairwise = 16;
    if (items.size() <= kPairwise) {
      for (size_t i = 0; i < items.size(); ++i) {
        for (size_t j = i + 1; j < items.size(); ++j) {
          if (Equal(items[i], items[j])) return false;
        }
      }
      return true;
    }
    // Long arrays: compare only the items whose hashes collide, so a large reply stays linear.
    std::vector<std::pair<uint64_t, size_t>> hashed;
    hashed.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) hashed.emplace_back(HashValue(items[i]), i);
    std::sort(hashed.begin(), hashed.end());
    // Sorting has put equal hashes side by side, so each pass handles one run [start, end). Hashes
    // 3, 7, 7, 9 give runs of 1, 2 and 1, and only the two sevens are compared. Equal decides,
    // since different items may share a hash.
    for (size_t start = 0; start < hashed.size();) {
      size_t end = start + 1;
      while (end < hashed.size() && hashed[end].first == hashed[start].first) ++end;
      for (size_t i = start; i < end; ++i) {
        for (size_t j = i + 1; j < end; ++j) {
          if (Equal(items[hashed[i].second], items[hashed[j].second])) return false;
        }
      }
      start = end;
    }
    return true;
  }

  // The key named name, trying keys[*hint] first; *hint moves past the key found.
  static const Validator::Key* FindKey(const Validator& s, std::string_view name, size_t* hint) {
    const auto& keys = s.keys_;
    // Members that arrive in schema order are found here without a search. With keys a, b, c and
    // members a, c, the hint goes 0 to 1, the search finds c and sets it to 3, and the bounds test
    // then sends later names to the search. That search needs by_name_ to hold key indices sorted
    // by name.
    if (*hint < keys.size() && keys[*hint].name == name) return &keys[(*hint)++];
    auto it = std::lower_bound(s.by_name_.begin(), s.by_name_.end(), name,
                               [&keys](uint32_t k, std::string_view n) { return keys[k].name < n; });
    if (it == s.by_name_.end() || keys[*it].name != name) return nullptr;
    *hint = *it + 1;
    return &keys[*it];
  }

  bool CheckObject(const Validator& s, const Value& v) {
    const auto& members = v.object();
    // Required keys are ticked off while walking the members; beyond 64 of them they are looked up.
    const bool tick = s.required_count_ <= 64;
    uint64_t seen = 0;
    size_t hint = 0;
    for (const auto& [key, member] : members) {
      const Validator::Key* k = FindKey(s, key, &hint);
      const Validator* schema = s.additional_;
      if (k != nullptr) {
        if (k->required_index >= 0 && tick) seen |= uint64_t{1} << k->required_index;
        // A key may be listed without a schema, for instance when it is just required; its member
        // then still falls under additional_.
        if (k->schema != nullptr) schema = k->schema;
      }
      if (schema == nullptr) continue;
      // Handled apart from Check so that the reason reads "additionalProperties" at the member's
      // path instead of "false schema".
      if (schema == s.additional_ && schema->never_) {
        Fail("additionalProperties");
        Prefix(key);
        return false;
      }
      if (!Check(*schema, member)) {
        Prefix(key);
        return false;
      }
    }
    if (s.required_count_ == 0) return true;
    if (tick) {
      // Three required keys give (1 << 3) - 1 = 7, one bit per index. A count of 64 is a separate
      // case because shifting a 64-bit value by 64 is undefined.
      const uint64_t all = s.required_count_ == 64 ? ~uint64_t{0} : (uint64_t{1} << s.required_count_) - 1;
      if (seen == all) return true;
    }
    // Reached when a ticked key is missing, to name the first one in keys_ order, or when more
    // than 64 are required and each must be looked up.
    for (const auto& k : s.keys_) {
      if (k.required_index >= 0 && v.Find(k.name) == nullptr) {
        return why == nullptr ? false : Fail("required \"" + k.name + "\"");
      }
    }
    return true;
  }

  bool CheckLogic(const Validator& s, const Value& v) {
    if (s.ref_ != nullptr && !Check(*s.ref_, v)) return false;
    for (const Validator* sub : s.all_of_) {
      if (!Check(*sub, v)) return false;
    }
    if (!s.any_of_.empty()) {
      bool any = false;
      for (const Validator* sub : s.any_of_) {
        if (Quiet(*sub, v)) {
          any = true;
          break;
        }
        if (aborted) return false;
      }
      if (!any) return Fail("anyOf");
    }
    if (!s.one_of_.empty()) {
      size_t matched = 0;
      for (const Validator* sub : s.one_of_) {
        if (Quiet(*sub, v) && ++matched > 1) break;
        // Without this exit, one earlier match followed by an aborted branch would count as
        // exactly one match and pass.
        if (aborted) return false;
      }
      if (matched != 1) return Fail(matched == 0 ? "oneOf (no branch matches)" : "oneOf (several branches match)");
    }
    if (s.if_ != nullptr && (s.then_ != nullptr || s.else_ != nullptr)) {
      bool cond = Quiet(*s.if_, v);
      // An aborted condition reads as false; with no else branch the value would then pass.
      if (aborted) return false;
      const Validator* branch = cond ? s.then_ : s.else_;
      if (branch != nullptr && !Check(*branch, v)) return false;
    }
    return true;
  }
};

}  // namespace detail

bool Validator::Valid(const strictjson::Value& value) const {
  detail::Eval eval;
  return eval.Check(*this, value);
}

// Returns an empty string exactly when the value is valid. A wrong type at items[3].id grows from
// ": type" to "/id: type", "/3/id: type" and "/items/3/id: type", and then gets the leading "#".
std::string Validator::Explain(const strictjson::Value& value) const {
  std::string why;
  detail::Eval eval;
  eval.why = &why;
  if (eval.Check(*this, value)) return {};
  // A hit of the depth bound inside a quiet branch (anyOf, if) left no reason behind.
  if (eval.aborted && why.find("schema nesting limit") == std::string::npos) why = ": schema nesting limit";
  if (why.empty()) why = ": invalid";
  return "#" + why;
}

}  // namespace tavmin::schema
