#pragma once
// The record binding. A record is a plain struct that lists its members once, in declaration (=
// file) order; that one list drives writing, strict and lenient reading:
//
//   struct Foo {
//     std::string a;
//     std::optional<int64_t> b;
//     static constexpr auto JsonFields() {
//       return std::tuple{strictjson::Field("a", &Foo::a),
//                         strictjson::Field("b", &Foo::b, strictjson::kOmitEmpty)};
//     }
//   };
//
// Value forms: bool; integers (read only from plain integer text that fits); std::string (invalid
// UTF-8 written as \ufffd); base::Time as RFC 3339 with its own offset; std::chrono::nanoseconds as
// an integer count; RawJSON as its compact text (empty writes null); Bytes as standard Base64 with
// padding; std::optional<T> and base::Shared<T> null when absent; std::vector<T> always an array (null reads as
// empty); std::optional<std::vector<T>> null when absent and [] when empty; std::map<std::string,
// V> an object in ascending byte order of the keys; nested records; the generic Value. Other types
// plug in through Codec<T>.
//
// Reading follows the ordinary JSON rules: null into a member that cannot be null leaves it as it
// was; a wrong JSON type is an error naming the key; keys match exactly; unknown keys are refused
// (Mode::kStrict) or ignored (Mode::kLenient).

#include <bitset>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/shared.h"
#include "base/time.h"
#include "strictjson/reader.h"
#include "strictjson/stream.h"
#include "strictjson/value.h"
#include "strictjson/writer.h"

namespace tavmin::strictjson {

enum FieldFlags : unsigned { kNoFlags = 0, kOmitEmpty = 1 };

template <class R, class M>
struct FieldDesc {
  std::string_view key;
  M R::*member;
  unsigned flags;
};

template <class R, class M>
constexpr FieldDesc<R, M> Field(std::string_view key, M R::*member, unsigned flags = kNoFlags) {
  return FieldDesc<R, M>{key, member, flags};
}

enum class Mode { kStrict, kLenient };

// A member that carries raw JSON: kept as its compact text and written compacted. Empty text means
// none: it writes null unless the member is left out when empty, and a JSON null reads as empty.
struct RawJSON {
  std::string text;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// Bytes are written as standard Base64 with padding.
using Bytes = std::vector<uint8_t>;

// Extension point: static void Write(Writer&, const T&); static base::Error Read(const Value&, T&,
// Mode); static bool IsEmpty(const T&).
template <class T, class = void>
struct Codec;

namespace detail {

// "expected <want>, got <kind of v>".
base::Error TypeError(std::string_view want, const Value& v);
base::Error UnknownKey(std::string_view key);
// Adds where in the record a failure happened ("a.b[2].c: ..."); matches cause.
base::Error AtKey(std::string_view key, base::Error cause);
base::Error AtIndex(size_t index, base::Error cause);
// A plain integer (no fraction or exponent) within [min, max].
base::Error ReadSigned(const Value& v, int64_t min, int64_t max, int64_t& out);
base::Error ReadUnsigned(const Value& v, uint64_t max, uint64_t& out);
std::string Base64Encode(const Bytes& b);
base::Error Base64Decode(std::string_view text, Bytes& out);
base::Error ReadTime(const Value& v, base::Time& out);

template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(T::JsonFields())>> : std::true_type {};

// Containers whose emptiness also counts when they are optional: an absent list and an empty one
// are both left out of an object that omits empty members.
template <class T>
struct IsContainer : std::false_type {};
template <class T>
struct IsContainer<std::vector<T>> : std::true_type {};
template <class V>
struct IsContainer<std::map<std::string, V>> : std::true_type {};

}  // namespace detail

template <class T>
void Write(Writer& w, const T& value) {
  Codec<T>::Write(w, value);
}

// Compact canonical bytes.
template <class T>
std::string Marshal(const T& value) {
  Writer w;
  Write(w, value);
  return std::move(w.out());
}

// Marshal that reports a writer error (raw member or number text that is not JSON) instead of
// writing null in its place.
template <class T>
base::Result<std::string> MarshalChecked(const T& value) {
  Writer w;
  Write(w, value);
  if (!w.error().ok()) return w.error();
  return std::move(w.out());
}

// Reads v into a fresh record and moves it into target only on success: a refused value leaves
// target as it was, and a member absent from v never keeps a value target held before.
template <class T>
base::Error Bind(const Value& v, T& target, Mode mode = Mode::kStrict) {
  T tmp{};
  if (base::Error err = Codec<T>::Read(v, tmp, mode)) return err;
  target = std::move(tmp);
  return {};
}

// Decode (all strict checks), then Bind.
template <class T>
base::Error UnmarshalRecord(std::string_view bytes, T& target, Mode mode = Mode::kStrict) {
  base::Result<Value> v = Decode(bytes);
  if (!v.ok()) return v.error();
  return Bind(*v, target, mode);
}

// ---- codecs ----

template <>
struct Codec<bool> {
  static void Write(Writer& w, const bool& v) { w.Bool(v); }
  static base::Error Read(const Value& v, bool& out, Mode) {
    if (v.is_null()) return {};
    if (!v.is_bool()) return detail::TypeError("boolean", v);
    out = v.as_bool();
    return {};
  }
  static bool IsEmpty(const bool& v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Write(Writer& w, const T& v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
  static base::Error Read(const Value& v, T& out, Mode) {
    if (v.is_null()) return {};
    if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      if (base::Error err = detail::ReadSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x)) {
        return err;
      }
      out = static_cast<T>(x);
    } else {
      uint64_t x = 0;
      if (base::Error err = detail::ReadUnsigned(v, std::numeric_limits<T>::max(), x)) return err;
      out = static_cast<T>(x);
    }
    return {};
  }
  static bool IsEmpty(const T& v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static base::Error Read(const Value& v, std::string& out, Mode) {
    if (v.is_null()) return {};
    if (!v.is_string()) return detail::TypeError("string", v);
    out = v.text();
    return {};
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<base::Time> {
  static void Write(Writer& w, const base::Time& v) { w.String(v.Format()); }
  static base::Error Read(const Value& v, base::Time& out, Mode) { return detail::ReadTime(v, out); }
  static bool IsEmpty(const base::Time& v) { return v.IsZero(); }
};

template <>
struct Codec<std::chrono::nanoseconds> {
  static void Write(Writer& w, const std::chrono::nanoseconds& v) { w.Int(v.count()); }
  static base::Error Read(const Value& v, std::chrono::nanoseconds& out, Mode) {
    if (v.is_null()) return {};
    int64_t x = 0;
    if (base::Error err =
            detail::ReadSigned(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), x)) {
      return err;
    }
    out = std::chrono::nanoseconds(x);
    return {};
  }
  static bool IsEmpty(const std::chrono::nanoseconds& v) { return v.count() == 0; }
};

template <>
struct Codec<RawJSON> {
  static void Write(Writer& w, const RawJSON& v) { w.Raw(v.text); }
  static base::Error Read(const Value& v, RawJSON& out, Mode) {
    if (v.is_null()) {
      out.text.clear();
    } else {
      out.text = WriteValue(v);
    }
    return {};
  }
  static bool IsEmpty(const RawJSON& v) { return v.text.empty(); }
};

template <>
struct Codec<Bytes> {
  static void Write(Writer& w, const Bytes& v) { w.String(detail::Base64Encode(v)); }
  static base::Error Read(const Value& v, Bytes& out, Mode) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_string()) return detail::TypeError("string", v);
    return detail::Base64Decode(v.text(), out);
  }
  static bool IsEmpty(const Bytes& v) { return v.empty(); }
};

template <>
struct Codec<Value> {
  static void Write(Writer& w, const Value& v) { w.Generic(v); }
  static base::Error Read(const Value& v, Value& out, Mode) {
    out = v;
    return {};
  }
  static bool IsEmpty(const Value& v) { return v.is_null(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Write(w, *v);
    } else {
      w.Null();
    }
  }
  static base::Error Read(const Value& v, std::optional<T>& out, Mode mode) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<T>::Read(v, *out, mode);
  }
  static bool IsEmpty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (detail::IsContainer<T>::value) return v->empty();
    return false;
  }
};

// Written and read exactly like std::optional<T>.
template <class T>
struct Codec<base::Shared<T>> {
  static void Write(Writer& w, const base::Shared<T>& v) {
    if (v) {
      Codec<T>::Write(w, *v);
    } else {
      w.Null();
    }
  }
  static base::Error Read(const Value& v, base::Shared<T>& out, Mode mode) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<T>::Read(v, out.edit(), mode);
  }
  static bool IsEmpty(const base::Shared<T>& v) {
    if (!v) return true;
    if constexpr (detail::IsContainer<T>::value) return v->empty();
    return false;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Write(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& item : v) Codec<T>::Write(w, item);
    w.EndArray();
  }
  static base::Error Read(const Value& v, std::vector<T>& out, Mode mode) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return detail::TypeError("array", v);
    std::vector<T> items;
    items.reserve(v.array().size());
    for (const Value& item : v.array()) {
      items.emplace_back();
      if (base::Error err = Codec<T>::Read(item, items.back(), mode)) {
        return detail::AtIndex(items.size() - 1, std::move(err));
      }
    }
    out = std::move(items);
    return {};
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  // std::map orders std::string keys byte by byte (char_traits<char> compares as unsigned char),
  // which is the order the canonical form needs.
  static void Write(Writer& w, const std::map<std::string, V>& v) {
    w.BeginObject();
    for (const auto& [key, item] : v) {
      w.Key(key);
      Codec<V>::Write(w, item);
    }
    w.EndObject();
  }
  static base::Error Read(const Value& v, std::map<std::string, V>& out, Mode mode) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_object()) return detail::TypeError("object", v);
    std::map<std::string, V> items;
    for (const auto& [key, item] : v.object()) {
      if (base::Error err = Codec<V>::Read(item, items[key], mode)) return detail::AtKey(key, std::move(err));
    }
    out = std::move(items);
    return {};
  }
  static bool IsEmpty(const std::map<std::string, V>& v) { return v.empty(); }
};

template <class T>
struct Codec<T, std::enable_if_t<detail::IsRecord<T>::value>> {
  static void Write(Writer& w, const T& v) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (WriteField(w, v, f), ...); }, T::JsonFields());
    w.EndObject();
  }

  static base::Error Read(const Value& v, T& out, Mode mode) {
    if (v.is_null()) return {};
    if (!v.is_object()) return detail::TypeError("object", v);
    const auto fields = T::JsonFields();
    for (const auto& member : v.object()) {
      // Named references rather than structured bindings: the lambda below captures them.
      const std::string& key = member.first;
      const Value& item = member.second;
      bool found = false;
      base::Error err;
      std::apply(
          [&](const auto&... f) {
            ((found || f.key != key ? void() : (found = true, err = ReadField(item, out, f, mode), void())), ...);
          },
          fields);
      if (!found) {
        if (mode == Mode::kStrict) return detail::UnknownKey(key);
        continue;
      }
      if (err) return detail::AtKey(key, std::move(err));
    }
    return {};
  }

  static bool IsEmpty(const T&) { return false; }

 private:
  template <class M>
  static void WriteField(Writer& w, const T& v, const FieldDesc<T, M>& f) {
    const M& m = v.*(f.member);
    if ((f.flags & kOmitEmpty) && Codec<M>::IsEmpty(m)) return;
    w.Key(f.key);
    Codec<M>::Write(w, m);
  }

  template <class M>
  static base::Error ReadField(const Value& item, T& out, const FieldDesc<T, M>& f, Mode mode) {
    return Codec<M>::Read(item, out.*(f.member), mode);
  }
};

// ---- binding while reading ----
//
// StreamCodec<T>::Read gives exactly what Codec<T>::Read gives for the value DecodeFirst would have
// read, without the generic value of anything larger than a scalar (or a member bound as a generic
// value). It only says whether it succeeded: on false the caller reads again with DecodeFirst and
// Codec<T>::Read, for the error. A repeated key is refused here, since the generic reading keeps
// the last value in the first one's place; such text takes that path too.

template <class T, class = void>
struct StreamCodec {
  static bool Read(Stream& s, T& out, Mode mode) {
    Value v;
    return s.Generic(v) && !Codec<T>::Read(v, out, mode);
  }
};

template <>
struct StreamCodec<std::string> {
  static bool Read(Stream& s, std::string& out, Mode) {
    if (s.Peek() == '"') return s.String(out);
    if (s.Peek() == 'n') return s.Null();
    return s.Fail();
  }
};

template <class T>
struct StreamCodec<std::optional<T>> {
  static bool Read(Stream& s, std::optional<T>& out, Mode mode) {
    if (s.Peek() == 'n') {
      out.reset();
      return s.Null();
    }
    if (!out) out.emplace();
    return StreamCodec<T>::Read(s, *out, mode);
  }
};

template <class T>
struct StreamCodec<base::Shared<T>> {
  static bool Read(Stream& s, base::Shared<T>& out, Mode mode) {
    if (s.Peek() == 'n') {
      out.reset();
      return s.Null();
    }
    if (!out) out.emplace();
    return StreamCodec<T>::Read(s, out.edit(), mode);
  }
};

template <class T>
struct StreamCodec<std::vector<T>> {
  static bool Read(Stream& s, std::vector<T>& out, Mode mode) {
    if (s.Peek() == 'n') {
      out.clear();
      return s.Null();
    }
    if (s.Peek() != '[') return s.Fail();
    std::vector<T> items;
    if (s.BeginArray()) {
      do {
        items.emplace_back();
        if (!StreamCodec<T>::Read(s, items.back(), mode)) return s.Fail();
      } while (s.NextElement());
    }
    if (!s.ok()) return false;
    out = std::move(items);
    return true;
  }
};

template <class V>
struct StreamCodec<std::map<std::string, V>> {
  static bool Read(Stream& s, std::map<std::string, V>& out, Mode mode) {
    if (s.Peek() == 'n') {
      out.clear();
      return s.Null();
    }
    if (s.Peek() != '{') return s.Fail();
    std::map<std::string, V> items;
    std::string key;
    if (s.BeginObject()) {
      do {
        if (!s.Key(key)) return false;
        // Keys arrive in the order the writer writes them, so the end is the place to look.
        const size_t before = items.size();
        const auto it = items.try_emplace(items.end(), key);
        if (items.size() == before) return s.Fail();
        if (!StreamCodec<V>::Read(s, it->second, mode)) return s.Fail();
      } while (s.NextMember());
    }
    if (!s.ok()) return false;
    out = std::move(items);
    return true;
  }
};

// Reads the record object at s into out. hook(key) may read a member's value itself: it returns 1
// when it did, 0 when that failed, -1 to leave the member to its codec. With spans, the length of
// each member's text (white space before it included) is stored at the member's index.
template <class T, class Hook>
bool StreamRecord(Stream& s, T& out, Mode mode, Hook&& hook, size_t* spans = nullptr) {
  if (s.Peek() == 'n') return s.Null();
  if (s.Peek() != '{') return s.Fail();
  constexpr auto fields = T::JsonFields();
  std::bitset<std::tuple_size_v<decltype(T::JsonFields())>> seen;
  std::string key;
  if (s.BeginObject()) {
    do {
      if (!s.Key(key)) return false;
      int result = -1;
      size_t i = 0;
      auto one = [&](const auto& f) {
        const size_t index = i++;
        if (result != -1 || f.key != key) return;
        if (seen[index]) {
          result = 0;
          return;
        }
        seen[index] = true;
        const size_t before = s.Rest().size();
        result = hook(std::string_view(key), s);
        if (result < 0) {
          using M = std::decay_t<decltype(out.*(f.member))>;
          result = StreamCodec<M>::Read(s, out.*(f.member), mode) ? 1 : 0;
        }
        if (spans != nullptr) spans[index] = before - s.Rest().size();
      };
      std::apply([&](const auto&... f) { (one(f), ...); }, fields);
      if (result == 0) return s.Fail();
      if (result == -1) {
        if (mode == Mode::kStrict) return s.Fail();
        Value skipped;
        if (!s.Generic(skipped)) return false;
      }
    } while (s.NextMember());
  }
  return s.ok();
}

template <class T>
struct StreamCodec<T, std::enable_if_t<detail::IsRecord<T>::value>> {
  static bool Read(Stream& s, T& out, Mode mode) {
    return StreamRecord(s, out, mode, [](std::string_view, Stream&) { return -1; });
  }
};

}  // namespace tavmin::strictjson
