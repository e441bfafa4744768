// The compiler: one walk over the schema document that builds a node per schema position, then a
// pass that resolves every $ref to its node, so validation never looks anything up by name.

#include <algorithm>
#include <string>
#include <utility>

#include "schema/schema.h"

namespace tavmin::schema {

const base::Error& ErrExternalSchemaForbidden() {
  static const base::Error err = base::New("external schema forbidden");
  return err;
}

namespace detail {

namespace {

using strictjson::Value;

constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";

enum TypeBit : uint8_t {
  kNullBit = 1,
  kBoolBit = 2,
  kObjectBit = 4,
  kArrayBit = 8,
  kNumberBit = 16,
  kStringBit = 32,
  kIntegerBit = 64,
};

uint8_t TypeBitOf(std::string_view name) {
  if (name == "null") return kNullBit;
  if (name == "boolean") return kBoolBit;
  if (name == "object") return kObjectBit;
  if (name == "array") return kArrayBit;
  if (name == "number") return kNumberBit;
  if (name == "string") return kStringBit;
  if (name == "integer") return kIntegerBit;
  return 0;
}

bool IsAnnotation(std::string_view key) {
  return key == "description" || key == "default" || key == "title" || key == "examples" || key == "$comment";
}

std::string EscapePointerToken(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

class Compiler {
 public:
  Compiler(Document& doc, const Options& options)
      : doc_(doc),
        engine_(options.regex ? *options.regex : schemaregexp::DefaultEngine()),
        assert_formats_(options.assert_formats) {}

  base::Error Run(const Value& root) {
    if (root.is_object()) {
      if (const Value* schema = root.Find("$schema")) {
        if (!schema->is_string() || schema->text() != kDraft) {
          return Fail("", "$schema must be \"" + std::string(kDraft) + "\"");
        }
      }
      if (const Value* id = root.Find("$id")) {
        if (!id->is_string()) return Fail("", "$id must be a string");
        id_ = id->text();
        if (size_t hash = id_.find('#'); hash != std::string::npos) {
          if (hash + 1 != id_.size()) return Fail("", "$id must not have a fragment");
          id_.pop_back();
        }
      }
    }
    auto root_node = Node(root, "", true);
    if (!root_node.ok()) return root_node.error();
    doc_.root_ = *root_node;
    if (root.is_object()) {
      if (const Value* defs = root.Find("$defs")) {
        for (const auto& [name, _] : defs->object()) {
          doc_.defs_.emplace(name, by_pointer_.at("/$defs/" + EscapePointerToken(name)));
        }
      }
    }
    for (const auto& pending : refs_) {
      auto target = Resolve(pending.ref, pending.where);
      if (!target.ok()) return target.error();
      pending.node->ref_ = *target;
    }
    return {};
  }

 private:
  struct PendingRef {
    Validator* node;
    std::string ref;
    std::string where;
  };

  static base::Error Fail(std::string_view where, const std::string& what) {
    return base::New("schema #" + std::string(where) + ": " + what);
  }

  Validator* NewNode() {
    doc_.nodes_.push_back(std::unique_ptr<Validator>(new Validator()));
    return doc_.nodes_.back().get();
  }

  const Decimal* KeepNumber(const std::string& text) {
    doc_.texts_.push_back(text);
    Decimal d;
    if (!Decimal::Parse(doc_.texts_.back(), &d)) return nullptr;
    doc_.decimals_.push_back(d);
    return &doc_.decimals_.back();
  }

  base::Result<const Decimal*> Number(const Value& v, std::string_view where, std::string_view key) {
    const Decimal* d = v.is_number() ? KeepNumber(v.text()) : nullptr;
    if (d == nullptr) return Fail(where, std::string(key) + " must be a number");
    return d;
  }

  base::Result<size_t> Count(const Value& v, std::string_view where, std::string_view key) {
    Decimal d;
    if (!v.is_number() || !Decimal::Parse(v.text(), &d) || d.negative() || !d.is_integer()) {
      return Fail(where, std::string(key) + " must be a non-negative integer");
    }
    if (d.zero()) return size_t{0};
    if (d.exponent() + static_cast<int64_t>(d.digit_count()) > 19) return Validator::kUnbounded;
    size_t n = 0;
    for (int64_t i = 0; i < static_cast<int64_t>(d.digit_count()) + d.exponent(); ++i) {
      size_t digit = i < static_cast<int64_t>(d.digit_count()) ? static_cast<size_t>(d.digit(static_cast<size_t>(i))) : 0;
      if (__builtin_mul_overflow(n, size_t{10}, &n) || __builtin_add_overflow(n, digit, &n)) {
        return Validator::kUnbounded;
      }
    }
    return n;
  }

  base::Result<std::vector<const Validator*>> List(const Value& v, const std::string& where, std::string_view key) {
    if (!v.is_array() || v.array().empty()) return Fail(where, std::string(key) + " must be a non-empty array");
    std::vector<const Validator*> out;
    for (size_t i = 0; i < v.array().size(); ++i) {
      auto child = Node(v.array()[i], where + "/" + std::to_string(i), false);
      if (!child.ok()) return child.error();
      out.push_back(*child);
    }
    return out;
  }

  base::Result<const Validator*> Node(const Value& s, const std::string& where, bool is_root) {
    Validator* n = NewNode();
    by_pointer_.emplace(where, n);
    if (s.is_bool()) {
      n->never_ = !s.as_bool();
      return n;
    }
    if (!s.is_object()) return Fail(where, "a schema must be an object or a boolean");

    for (const auto& member : s.object()) {
      const std::string& key = member.first;
      const Value& v = member.second;
      const std::string at = where + "/" + EscapePointerToken(key);
      auto sub = [&]() { return Node(v, at, false); };
      if (IsAnnotation(key)) continue;
      if (key == "$schema" || key == "$id") {
        if (!is_root) return Fail(where, key + " is allowed at the document root only");
      } else if (key == "$defs") {
        if (!v.is_object()) return Fail(where, "$defs must be an object");
        for (const auto& [name, def] : v.object()) {
          auto child = Node(def, at + "/" + EscapePointerToken(name), false);
          if (!child.ok()) return child.error();
        }
      } else if (key == "$ref") {
        if (!v.is_string()) return Fail(where, "$ref must be a string");
        refs_.push_back({n, v.text(), where});
        n->has_logic_ = true;
      } else if (key == "type") {
        auto add = [&](const Value& t) -> base::Error {
          uint8_t bit = t.is_string() ? TypeBitOf(t.text()) : 0;
          if (bit == 0) return Fail(where, "type names an unknown type");
          if (n->types_ & bit) return Fail(where, "type repeats a type");
          n->types_ |= bit;
          return {};
        };
        if (v.is_array()) {
          if (v.array().empty()) return Fail(where, "type must not be an empty list");
          for (const auto& t : v.array()) {
            if (auto err = add(t)) return err;
          }
        } else if (auto err = add(v)) {
          return err;
        }
      } else if (key == "enum") {
        if (!v.is_array()) return Fail(where, "enum must be an array");
        doc_.values_.push_back(v);
        n->enum_ = &doc_.values_.back();
      } else if (key == "const") {
        doc_.values_.push_back(v);
        n->const_ = &doc_.values_.back();
      } else if (key == "minimum" || key == "maximum") {
        auto d = Number(v, where, key);
        if (!d.ok()) return d.error();
        (key == "minimum" ? n->minimum_ : n->maximum_) = *d;
        n->has_number_checks_ = true;
      } else if (key == "multipleOf") {
        Decimal d;
        if (!v.is_number() || !Decimal::Parse(v.text(), &d) || d.zero() || d.negative()) {
          return Fail(where, "multipleOf must be a number greater than zero");
        }
        if (!Divisor::From(d, &n->multiple_of_)) return Fail(where, "multipleOf has more than 18 significant digits");
        n->has_multiple_of_ = true;
        n->has_number_checks_ = true;
      } else if (key == "minLength" || key == "maxLength") {
        auto c = Count(v, where, key);
        if (!c.ok()) return c.error();
        (key == "minLength" ? n->min_length_ : n->max_length_) = *c;
        n->has_string_checks_ = true;
      } else if (key == "pattern") {
        if (!v.is_string()) return Fail(where, "pattern must be a string");
        auto re = Pattern(v.text());
        if (!re.ok()) return Fail(where, re.error().Message());
        n->pattern_ = *re;
        n->has_string_checks_ = true;
      } else if (key == "format") {
        if (!v.is_string()) return Fail(where, "format must be a string");
        n->format_ = FormatOf(v.text());
        if (n->format_ != Validator::Format::kNone) n->has_string_checks_ = true;
      } else if (key == "items" || key == "contains") {
        if (!v.is_object() && !v.is_bool()) return Fail(where, key + " must be a schema");
        auto child = sub();
        if (!child.ok()) return child.error();
        (key == "items" ? n->items_ : n->contains_) = *child;
        n->has_array_checks_ = true;
      } else if (key == "minItems" || key == "maxItems" || key == "minContains" || key == "maxContains") {
        auto c = Count(v, where, key);
        if (!c.ok()) return c.error();
        if (key == "minItems") n->min_items_ = *c;
        if (key == "maxItems") n->max_items_ = *c;
        if (key == "minContains") n->min_contains_ = *c;
        if (key == "maxContains") n->max_contains_ = *c;
        n->has_array_checks_ = true;
      } else if (key == "uniqueItems") {
        if (!v.is_bool()) return Fail(where, "uniqueItems must be a boolean");
        n->unique_items_ = v.as_bool();
        n->has_array_checks_ = true;
      } else if (key == "properties") {
        if (!v.is_object()) return Fail(where, "properties must be an object");
        for (const auto& [name, prop] : v.object()) {
          auto child = Node(prop, at + "/" + EscapePointerToken(name), false);
          if (!child.ok()) return child.error();
          KeyOf(n, name).schema = *child;
        }
        n->has_object_checks_ = true;
      } else if (key == "required") {
        if (!v.is_array()) return Fail(where, "required must be an array of strings");
        for (const auto& name : v.array()) {
          if (!name.is_string()) return Fail(where, "required must be an array of strings");
          Validator::Key& k = KeyOf(n, name.text());
          if (k.required_index >= 0) return Fail(where, "required repeats \"" + name.text() + "\"");
          k.required_index = static_cast<int>(n->required_count_++);
        }
        n->has_object_checks_ = true;
      } else if (key == "additionalProperties") {
        auto child = sub();
        if (!child.ok()) return child.error();
        n->additional_ = *child;
        n->has_object_checks_ = true;
      } else if (key == "allOf" || key == "anyOf" || key == "oneOf") {
        auto list = List(v, at, key);
        if (!list.ok()) return list.error();
        (key == "allOf" ? n->all_of_ : key == "anyOf" ? n->any_of_ : n->one_of_) = std::move(*list);
        n->has_logic_ = true;
      } else if (key == "if" || key == "then" || key == "else") {
        auto child = sub();
        if (!child.ok()) return child.error();
        (key == "if" ? n->if_ : key == "then" ? n->then_ : n->else_) = *child;
        n->has_logic_ = true;
      } else {
        return Fail(where, "unknown keyword \"" + key + "\"");
      }
    }
    for (uint32_t i = 0; i < n->keys_.size(); ++i) n->by_name_.push_back(i);
    std::sort(n->by_name_.begin(), n->by_name_.end(),
              [n](uint32_t a, uint32_t b) { return n->keys_[a].name < n->keys_[b].name; });
    return n;
  }

  static Validator::Key& KeyOf(Validator* n, const std::string& name) {
    for (auto& k : n->keys_) {
      if (k.name == name) return k;
    }
    n->keys_.push_back({name, nullptr, -1});
    return n->keys_.back();
  }

  Validator::Format FormatOf(std::string_view name) const {
    using F = Validator::Format;
    if (!assert_formats_) return F::kNone;
    if (name == "date-time") return F::kDateTime;
    if (name == "date") return F::kDate;
    if (name == "uuid") return F::kUuid;
    if (name == "uri") return F::kUri;
    if (name == "email") return F::kEmail;
    return F::kNone;  // unknown formats are annotations
  }

  base::Result<const schemaregexp::Regex*> Pattern(const std::string& text) {
    if (auto it = doc_.patterns_.find(text); it != doc_.patterns_.end()) return it->second.get();
    auto re = engine_.Compile(text);
    if (!re.ok()) return re.error();
    const schemaregexp::Regex* out = re->get();
    doc_.patterns_.emplace(text, std::move(*re));
    return out;
  }

  base::Result<const Validator*> Resolve(std::string_view ref, const std::string& where) {
    std::string_view r = ref;
    if (!id_.empty() && r.substr(0, id_.size()) == id_) r.remove_prefix(id_.size());
    if (!r.empty() && r[0] != '#') return ErrExternalSchemaForbidden();
    std::string pointer;
    if (!r.empty() && !PercentDecode(r.substr(1), &pointer)) {
      return Fail(where, "$ref \"" + std::string(ref) + "\" is not a valid URI fragment");
    }
    if (!pointer.empty() && pointer[0] != '/') {
      return Fail(where, "$ref \"" + std::string(ref) + "\" names an anchor; only JSON pointers are supported");
    }
    auto it = by_pointer_.find(pointer);
    if (it == by_pointer_.end()) return Fail(where, "$ref \"" + std::string(ref) + "\" names no schema of the document");
    return it->second;
  }

  Document& doc_;
  const schemaregexp::Engine& engine_;
  bool assert_formats_;
  std::string id_;
  std::map<std::string, Validator*, std::less<>> by_pointer_;
  std::vector<PendingRef> refs_;
};

}  // namespace detail

Document::~Document() = default;

base::Result<std::shared_ptr<const Document>> Document::Compile(const strictjson::Value& doc, const Options& options) {
  std::shared_ptr<Document> out(new Document());
  detail::Compiler compiler(*out, options);
  if (auto err = compiler.Run(doc)) return err;
  return std::shared_ptr<const Document>(std::move(out));
}

const Validator* Document::Find(std::string_view def_name) const {
  auto it = defs_.find(def_name);
  return it == defs_.end() ? nullptr : it->second;
}

}  // namespace tavmin::schema
