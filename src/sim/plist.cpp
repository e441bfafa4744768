/*
 * Builds property-list values and turns decoded JSON into them. Each factory sets the kind and the
 * one field that kind uses, and the other fields keep their defaults. PlistFromJSON descends
 * through arrays and objects, and the first member it cannot convert ends the whole conversion
 * with an error, so no partial tree comes back.
 */
#include "sim/plist.h"

#include <charconv>

namespace tavmin::sim {
namespace {

const base::Error ErrPlistShape = base::New("malformed property-list value");

bool realText(const std::string& text) { return text.find_first_of(".eE") != std::string::npos; }

}  // namespace

Plist Plist::Bool(bool b) {
  Plist p(Kind::kBool);
  p.bool_ = b;
  return p;
}
Plist Plist::Integer(int64_t i) {
  Plist p(Kind::kInteger);
  p.int_ = i;
  return p;
}
Plist Plist::Real(double d) {
  Plist p(Kind::kReal);
  p.real_ = d;
  return p;
}
Plist Plist::String(std::string bytes) {
  Plist p(Kind::kString);
  p.bytes_ = std::move(bytes);
  return p;
}
Plist Plist::Data(std::string bytes) {
  Plist p(Kind::kData);
  p.bytes_ = std::move(bytes);
  return p;
}
// Dates share real_ with reals, so only the kind tells 86400 seconds from the number 86400.0.
Plist Plist::Date(double seconds) {
  Plist p(Kind::kDate);
  p.real_ = seconds;
  return p;
}
Plist Plist::MakeArray(Array items) {
  Plist p(Kind::kArray);
  p.items_ = std::move(items);
  return p;
}
Plist Plist::MakeDict(Dict entries) {
  Plist p(Kind::kDict);
  p.entries_ = std::move(entries);
  return p;
}

base::Result<Plist> PlistFromJSON(const strictjson::Value& v) {
  using K = strictjson::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      return ErrPlistShape;  // a property list has no null
    case K::kBool:
      return Plist::Bool(v.as_bool());
    case K::kString:
      return Plist::String(v.text());
    case K::kNumber: {
      const std::string& t = v.text();
      const char* end = t.data() + t.size();
      // "12" becomes an integer and "1e3" goes straight to the real branch. "9223372036854775808"
      // overflows int64_t in from_chars, so it falls through and becomes a real.
      if (!realText(t)) {
        int64_t i = 0;
        if (auto [p, ec] = std::from_chars(t.data(), end, i); ec == std::errc() && p == end) return Plist::Integer(i);
      }
      double d = 0;
      auto [p, ec] = std::from_chars(t.data(), end, d);
      // A number outside the range of a double, such as 1e999, is refused and not rounded to
      // infinity.
      if (ec != std::errc() || p != end) return ErrPlistShape;
      return Plist::Real(d);
    }
    case K::kArray: {
      Plist::Array items;
      items.reserve(v.array().size());
      for (const strictjson::Value& item : v.array()) {
        auto p = PlistFromJSON(item);
        if (!p.ok()) return p.error();
        items.push_back(std::move(*p));
      }
      return Plist::MakeArray(std::move(items));
    }
    case K::kObject: {
      // With a second member beside it, "$date" or "$data" is an ordinary key.
      if (v.object().size() == 1) {
        const auto& [key, member] = v.object().front();
        if (key == "$date") {
          if (!member.is_number()) return ErrPlistShape;
          auto d = PlistFromJSON(member);
          if (!d.ok()) return d.error();
          // The number may have come back as either kind; 86400 and 86400.0 give the same date.
          return Plist::Date(d->kind() == Plist::Kind::kReal ? d->real() : static_cast<double>(d->integer()));
        }
        if (key == "$data") {
          if (!member.is_string()) return ErrPlistShape;
          return Plist::Data(member.text());
        }
      }
      Plist::Dict entries;
      entries.reserve(v.object().size());
      for (const auto& [key, member] : v.object()) {
        auto p = PlistFromJSON(member);
        if (!p.ok()) return p.error();
        entries.emplace_back(Plist::String(key), std::move(*p));
      }
      return Plist::MakeDict(std::move(entries));
    }
  }
  return ErrPlistShape;
}

}  // namespace tavmin::sim
