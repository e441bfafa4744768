#include "core/engine/capsule.h"

#include <concepts>
#include <string>
#include <utility>

#include "strictjson/strictjson.h"
#include "strictjson/writer.h"
#include "wire/scalars.h"

namespace tavmin::core {
namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A raw member that holds a value other than JSON null, ignoring surrounding white space.
bool holdsValue(std::string_view raw) {
  while (!raw.empty() && isJsonSpace(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && isJsonSpace(raw.back())) raw.remove_suffix(1);
  return !raw.empty() && raw != "null";
}

// Moves the member named key of object out as compact text, leaving null in its place.
void setAside(strictjson::Value& object, std::string_view key, strictjson::RawJSON& out) {
  if (!object.is_object()) return;
  for (auto& [name, member] : object.object()) {
    if (name != key) continue;
    if (!member.is_null()) out.text = strictjson::WriteValue(member);
    member = strictjson::Value::Null();
    return;
  }
}

// Decodes one section into target; on failure target is reset to empty. True when it failed.
template <class T>
bool decodeSection(const strictjson::RawJSON& raw, T& target) {
  if (raw.text.empty()) return false;
  if (!strictjson::DecodeStored(raw.text, target, strictjson::Mode::kStrict)) return false;
  target = T{};
  return true;
}

}  // namespace

wire::RedeemResponse UnpairedEnrollment() {
  wire::RedeemResponse enrollment;
  enrollment.protocol_version.clear();
  return enrollment;
}

bool Capsule::NativeCleanupRequired() const {
  return !enrollment.enrollment_id.empty() || !selected_login.empty() ||
         holdsValue(selected_identity.text) || native_plan.has_value();
}

bool Capsule::PairingAllowed() const {
  if (!NativeCleanupRequired()) return true;
  return !cleanup_prepared && wire::RequiresSyncRecovery(recovery_code) && !enrollment_removed &&
         !enrollment.enrollment_id.empty();
}

base::Result<std::string> EncodeCapsule(const Capsule& capsule) { return strictjson::MarshalChecked(capsule); }

std::string IndentCapsule(std::string_view body) {
  std::string out = strictjson::Indent(body);
  out.push_back('\n');
  return out;
}

namespace {

template <class M>
struct IsShared : std::false_type {};
template <class T>
struct IsShared<base::Shared<T>> : std::true_type {};

// Whether a member still holds what it held when its piece was made, so that the piece may stand.
template <class M>
bool unchanged(const M& now, const M& then) {
  if constexpr (IsShared<M>::value) {
    // A copy made writable (edit) counts as changed even when it was not: looking inside could
    // cost as much as encoding it.
    return now.SharesWith(then);
  } else if constexpr (std::equality_comparable<M>) {
    return now == then;
  } else {
    return false;
  }
}

}  // namespace

base::Result<CapsuleBody> CapsuleBody::Encode(const Capsule& record, const CapsuleBody* earlier,
                                              const Capsule* earlier_record,
                                              const std::array<size_t, kMembers>* sizes) {
  const bool reuse = earlier != nullptr && earlier_record != nullptr && earlier->valid_;
  CapsuleBody out;
  base::Error error;
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const size_t index = i++;
              if (error) return;
              const auto& member = record.*(f.member);
              using M = std::decay_t<decltype(member)>;
              if (reuse && unchanged(member, earlier_record->*(f.member))) {
                out.parts_[index] = earlier->parts_[index];
                return;
              }
              if ((f.flags & strictjson::kOmitEmpty) && strictjson::Codec<M>::IsEmpty(member)) return;
              // A changed member is most often about as long as it was; its length in a file is
              // that of its value indented ("key": before it).
              size_t room = sizes != nullptr ? (*sizes)[index] + f.key.size() + 4 : 0;
              if (earlier != nullptr && earlier->valid_ && earlier->parts_[index].text) {
                room = earlier->parts_[index].text->size() + 64;
              }
              if constexpr (std::is_same_v<M, Accountant>) {
                error = encodeAccounting(f.key, member, reuse ? &earlier->parts_[index] : nullptr,
                                         reuse ? &(earlier_record->*(f.member)) : nullptr, room, out.parts_[index]);
                return;
              }
              // Written indented as it stands in the file: one level deep.
              strictjson::Writer w = strictjson::Writer::Indented(1, room);
              w.Key(f.key);
              strictjson::Codec<M>::Write(w, member);
              if (!w.error().ok()) {
                error = w.error();
                return;
              }
              out.parts_[index].text = std::make_shared<const std::string>(std::move(w.out()));
            }(),
            ...);
      },
      Capsule::JsonFields());
  if (error) return error;
  out.valid_ = true;
  return out;
}

base::Error CapsuleBody::encodeAccounting(std::string_view key, const Accountant& accounting, const Part* earlier,
                                          const Accountant* earlier_accounting, size_t room, Part& out) {
  static_assert(std::tuple_size_v<decltype(Accountant::JsonFields())> == 1, "the one member \"days\" is written here");
  // The member indented one level deep, as the writer's indented form gives it: its object's
  // member "days" on a line two levels deep, each day on a line three levels deep.
  std::string text;
  text.reserve(room);
  strictjson::AppendString(text, key);
  text.append(": {\n    \"days\": ");
  if (!accounting.days) {
    text.append("null\n  }");
    out.text = std::make_shared<const std::string>(std::move(text));
    return {};
  }
  if (accounting.days->empty()) {
    text.append("{}\n  }");
    out.text = std::make_shared<const std::string>(std::move(text));
    out.days = std::make_shared<const std::vector<Day>>();
    return {};
  }
  // earlier's text holds the days of earlier_accounting in table order, so a day found there
  // unchanged is copied from it (equal days encode equally).
  const std::vector<Day>* cached = nullptr;
  const DayTable* cached_days = nullptr;
  if (earlier != nullptr && earlier->days && earlier_accounting != nullptr && earlier_accounting->days &&
      earlier->days->size() == earlier_accounting->days->size()) {
    cached = earlier->days.get();
    cached_days = &*earlier_accounting->days;
  }
  auto days = std::make_shared<std::vector<Day>>();
  days->reserve(accounting.days->size());
  DayTable::const_iterator old_day;
  size_t old_index = 0;
  if (cached_days != nullptr) old_day = cached_days->begin();
  text.push_back('{');
  for (const auto& [date, day] : *accounting.days) {
    if (!days->empty()) text.push_back(',');
    text.append("\n      ");
    Day entry;
    entry.begin = text.size();
    bool copied = false;
    if (cached != nullptr) {
      while (old_day != cached_days->end() && old_day->first < date) {
        ++old_day;
        ++old_index;
      }
      if (old_day != cached_days->end() && old_day->first == date && old_day->second == day) {
        const Day& old = (*cached)[old_index];
        text.append(*earlier->text, old.begin, old.end - old.begin);
        entry.value = entry.begin + (old.value - old.begin);
        copied = true;
      }
    }
    if (!copied) {
      strictjson::AppendString(text, date);
      text.append(": ");
      entry.value = text.size();
      strictjson::Writer w = strictjson::Writer::Indented(3);
      std::swap(w.out(), text);
      strictjson::Codec<DayTotal>::Write(w, day);
      std::swap(w.out(), text);
      if (!w.error().ok()) return w.error();
    }
    entry.end = text.size();
    days->push_back(entry);
  }
  text.append("\n    }\n  }");
  out.text = std::make_shared<const std::string>(std::move(text));
  out.days = std::move(days);
  return {};
}

namespace {

// Appends piece, as the indented writer made it, in the compact form: the white space outside
// strings dropped (the indented writer puts none anywhere else). Returns the length appended;
// with out null it only counts.
size_t appendCompact(std::string* out, std::string_view piece) {
  size_t n = 0;
  size_t i = 0;
  while (i < piece.size()) {
    const char c = piece[i];
    if (c == ' ' || c == '\n') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (c == '"') {
      // To the closing quote: the first one not escaped by a backslash.
      while (j < piece.size() && piece[j] != '"') j += piece[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, piece.size());
    } else {
      while (j < piece.size() && piece[j] != ' ' && piece[j] != '\n' && piece[j] != '"') ++j;
    }
    if (out != nullptr) out->append(piece, i, j - i);
    n += j - i;
    i = j;
  }
  return n;
}

}  // namespace

std::string CapsuleBody::Text() const {
  size_t size = 2;
  for (const Part& part : parts_) size += part.text ? part.text->size() + 1 : 0;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  bool first = true;
  for (const Part& part : parts_) {
    if (!part.text) continue;
    if (!first) out.push_back(',');
    first = false;
    appendCompact(&out, *part.text);
  }
  out.push_back('}');
  return out;
}

// The indented object: "{", then each member on its own line two spaces in, separated by commas,
// then "}" on a line of its own and the final newline; "{}" and the newline when nothing is in it.
int64_t CapsuleBody::DiskSize() const {
  size_t size = 0;
  size_t present = 0;
  for (const Part& part : parts_) {
    if (!part.text) continue;
    ++present;
    size += part.text->size();
  }
  // "{" + per member "\n  " and a comma between members + "\n}" + "\n".
  return static_cast<int64_t>(size + (present == 0 ? 3 : 4 * present + 3));
}

std::string CapsuleBody::Disk() const {
  std::string out;
  out.reserve(static_cast<size_t>(DiskSize()));
  (void)WriteDisk([&](std::string_view chunk) {
    out.append(chunk);
    return base::Error();
  });
  return out;
}

base::Error CapsuleBody::WriteDisk(const std::function<base::Error(std::string_view)>& sink, size_t chunk) const {
  // The pieces are indented already: the disk form is their bytes between the object's lines.
  std::string buffer;
  buffer.reserve(chunk + 16);
  base::Error error;
  auto flush = [&] {
    error = sink(buffer);
    buffer.clear();
    return !error;
  };
  buffer.push_back('{');
  bool first = true;
  for (const Part& part : parts_) {
    if (!part.text) continue;
    buffer.append(first ? "\n  " : ",\n  ");
    first = false;
    std::string_view text = *part.text;
    while (!text.empty()) {
      const size_t n = std::min(text.size(), buffer.size() < chunk ? chunk - buffer.size() : size_t{0});
      buffer.append(text.substr(0, n));
      text.remove_prefix(n);
      if (buffer.size() >= chunk && !flush()) return error;
    }
  }
  buffer.append(first ? "}\n" : "\n}\n");
  flush();
  return error;
}

size_t CapsuleBody::CompactSize(size_t member) const {
  const Part& part = parts_[member];
  return part.text ? appendCompact(nullptr, *part.text) : 0;
}

bool CapsuleBody::SameMember(const CapsuleBody& other, size_t member) const {
  const Part& a = parts_[member];
  const Part& b = other.parts_[member];
  if (a.text == b.text) return true;
  if (!a.text || !b.text) return false;
  return *a.text == *b.text;
}

bool CapsuleBody::operator==(const CapsuleBody& other) const { return EqualExcept(other, {}); }

bool CapsuleBody::EqualExcept(const CapsuleBody& other, std::initializer_list<size_t> members) const {
  if (!valid_ || !other.valid_) return false;
  for (size_t i = 0; i < kMembers; ++i) {
    bool skipped = false;
    for (size_t m : members) skipped = skipped || m == i;
    if (!skipped && !SameMember(other, i)) return false;
  }
  return true;
}

namespace {

// A fresh record's members: what a member left out of a body reads as.
const Capsule& freshRecord() {
  static const Capsule fresh;
  return fresh;
}

// Reads the value of a piece ("key":value) into member, as a reading of the whole body gives it.
template <class M>
bool readPiece(std::string_view piece, std::string_view key, M& member) {
  // The writer writes each key as it is: "key":
  if (piece.size() < key.size() + 4 || piece[0] != '"' || piece.substr(1, key.size()) != key ||
      piece.substr(key.size() + 1, 3) != "\": ") {
    return false;
  }
  sj::Stream s(piece.substr(key.size() + 4), 1);
  return sj::StreamCodec<M>::Read(s, member, sj::Mode::kStrict) && s.Rest().empty();
}

}  // namespace

namespace {

// A key written as it is: nothing in it that the writer escapes or replaces.
bool plainKey(std::string_view key) {
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

bool CapsuleBody::readAccountingDays(const CapsuleBody& earlier, const Shared<DayTable>& earlier_days,
                                     Accountant& out) const {
  constexpr size_t kIndex = IndexOf<&Capsule::accounting>();
  const Part& part = parts_[kIndex];
  const Part& before = earlier.parts_[kIndex];
  if (!valid_ || !earlier.valid_ || !part.text || !part.days) return false;
  const std::string_view text = *part.text;
  const bool cached = before.text && before.days && earlier_days && before.days->size() == earlier_days->size();
  DayTable days;
  // False for a repeated key, which the reading refuses.
  auto add = [&days](std::string_view key, DayTotal&& day) {
    const size_t size = days.size();
    days.emplace_hint(days.end(), std::string(key), std::move(day));
    return days.size() != size;
  };
  DayTable::const_iterator old_day;
  size_t old_index = 0;
  if (cached) old_day = earlier_days->begin();
  for (const Day& day : *part.days) {
    // "date": {...}
    if (day.value < day.begin + 4 || text[day.begin] != '"' || text.substr(day.value - 3, 3) != "\": ") return false;
    const std::string_view key = text.substr(day.begin + 1, day.value - day.begin - 4);
    if (!plainKey(key)) return false;
    const std::string_view entry = text.substr(day.begin, day.end - day.begin);
    if (cached) {
      while (old_day != earlier_days->end() && std::string_view(old_day->first) < key) {
        ++old_day;
        ++old_index;
      }
      if (old_day != earlier_days->end() && old_day->first == key) {
        const Day& old = (*before.days)[old_index];
        if (std::string_view(*before.text).substr(old.begin, old.end - old.begin) == entry) {
          if (!add(old_day->first, DayTotal(old_day->second))) return false;
          continue;
        }
      }
    }
    DayTotal read;
    sj::Stream s(text.substr(day.value, day.end - day.value), 3);
    if (!sj::StreamCodec<DayTotal>::Read(s, read, sj::Mode::kStrict) || !s.Rest().empty()) return false;
    if (!add(key, std::move(read))) return false;
  }
  out.days = std::move(days);
  return true;
}

base::Error CapsuleBody::DecodeChanged(const CapsuleBody& earlier, Capsule& target) const {
  std::array<bool, kMembers> changed{};
  for (size_t i = 0; i < kMembers; ++i) changed[i] = !earlier.valid_ || !SameMember(earlier, i);
  // The changed members are read first into a record of their own, so that target is left as it
  // was when one fails.
  Capsule read;
  bool ok = true;
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const size_t index = i++;
              if (!ok || !changed[index] || !parts_[index].text) return;
              if constexpr (std::is_same_v<std::decay_t<decltype(read.*(f.member))>, Accountant>) {
                if (readAccountingDays(earlier, target.accounting.days, read.accounting)) return;
              }
              ok = readPiece(*parts_[index].text, f.key, read.*(f.member));
            }(),
            ...);
      },
      Capsule::JsonFields());
  if (!ok) {
    // Not a body this writer made; the reading of the whole text says why.
    std::string text = "{";
    for (size_t m = 0; m < kMembers; ++m) {
      if (!changed[m] || !parts_[m].text) continue;
      if (text.size() > 1) text.push_back(',');
      text.append(*parts_[m].text);
    }
    text.push_back('}');
    read = Capsule();
    if (base::Error err = strictjson::DecodeStoredGeneric(text, read, strictjson::Mode::kStrict)) return err;
  }
  i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (changed[i++]) target.*(f.member) = std::move(read.*(f.member));
            }(),
            ...);
      },
      Capsule::JsonFields());
  return {};
}

base::Error CapsuleBody::ReadBack(Capsule& record) const {
  bool ok = valid_;
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const size_t index = i++;
              if (!ok) return;
              auto& member = record.*(f.member);
              member = freshRecord().*(f.member);
              if (parts_[index].text) ok = readPiece(*parts_[index].text, f.key, member);
            }(),
            ...);
      },
      Capsule::JsonFields());
  if (ok) return {};
  base::Result<Capsule> whole = DecodeCapsule(Text());
  if (!whole.ok()) return whole.error();
  record = std::move(whole).value();
  return {};
}

namespace {

// Sets the text of a cached section aside instead of binding it.
int setAsideWhileReading(sj::Stream& s, strictjson::RawJSON& out) {
  sj::Value v;
  if (!s.Generic(v)) return 0;
  if (!v.is_null()) out.text = strictjson::WriteValue(v);
  return 1;
}

// A plan member whose desired state is set aside.
int readPlanWhileReading(sj::Stream& s, Shared<NativePlan>& plan, strictjson::RawJSON& desired) {
  if (s.Peek() == 'n') {
    plan.reset();
    return s.Null() ? 1 : 0;
  }
  if (s.Peek() != '{') return 0;
  if (!plan) plan.emplace();
  const bool ok = sj::StreamRecord(s, plan.edit(), sj::Mode::kStrict, [&](std::string_view key, sj::Stream& in) {
    return key == "desired" ? setAsideWhileReading(in, desired) : -1;
  });
  return ok ? 1 : 0;
}

}  // namespace

base::Result<StoredCapsule> DecodeStoredCapsule(std::string_view bytes) {
  {
    StoredCapsule stored;
    CachedSections& cached = stored.cached;
    sj::Stream s(bytes);
    // The record is fresh and a repeated key is refused, so a section set aside leaves its member
    // empty, as binding null into it would.
    const bool ok = sj::StreamRecord(s, stored.record, sj::Mode::kStrict, [&](std::string_view key, sj::Stream& in) {
      if (key == "assignment_transition") return setAsideWhileReading(in, cached.assignment_transition);
      if (key == "desired_state") return setAsideWhileReading(in, cached.desired_state);
      if (key == "usage_summary") return setAsideWhileReading(in, cached.usage_summary);
      if (key == "time_request_results") return setAsideWhileReading(in, cached.time_request_results);
      if (key == "lease_results") return setAsideWhileReading(in, cached.lease_results);
      if (key == "native_plan") return readPlanWhileReading(in, stored.record.native_plan, cached.native_plan_desired);
      if (key == "verified_plan") {
        return readPlanWhileReading(in, stored.record.verified_plan, cached.verified_plan_desired);
      }
      return -1;
    }, stored.sizes.data());
    if (ok && !strictjson::CheckTrailingData(s.Rest())) return stored;
  }
  return reference::DecodeStoredCapsule(bytes);
}

namespace reference {

base::Result<StoredCapsule> DecodeStoredCapsule(std::string_view bytes) {
  std::string_view rest;
  base::Result<strictjson::Value> read = strictjson::DecodeFirst(bytes, &rest);
  if (!read.ok()) return read.error();
  if (base::Error err = strictjson::CheckTrailingData(rest)) return err;
  strictjson::Value value = std::move(read).value();
  StoredCapsule stored;
  CachedSections& cached = stored.cached;
  setAside(value, "assignment_transition", cached.assignment_transition);
  setAside(value, "desired_state", cached.desired_state);
  setAside(value, "usage_summary", cached.usage_summary);
  setAside(value, "time_request_results", cached.time_request_results);
  setAside(value, "lease_results", cached.lease_results);
  if (value.is_object()) {
    for (auto& [name, member] : value.object()) {
      if (name == "native_plan") setAside(member, "desired", cached.native_plan_desired);
      if (name == "verified_plan") setAside(member, "desired", cached.verified_plan_desired);
    }
  }
  if (base::Error err = strictjson::Bind(value, stored.record, strictjson::Mode::kStrict)) return err;
  return stored;
}

}  // namespace reference

bool DecodeCachedSections(const CachedSections& cached, Capsule& record) {
  bool dropped = false;
  dropped |= decodeSection(cached.assignment_transition, record.assignment_transition);
  dropped |= decodeSection(cached.desired_state, record.desired_state);
  dropped |= decodeSection(cached.usage_summary, record.usage_summary);
  dropped |= decodeSection(cached.time_request_results, record.time_request_results);
  dropped |= decodeSection(cached.lease_results, record.lease_results);
  if (record.native_plan) dropped |= decodeSection(cached.native_plan_desired, record.native_plan.edit().desired);
  if (record.verified_plan) dropped |= decodeSection(cached.verified_plan_desired, record.verified_plan.edit().desired);
  return dropped;
}

base::Result<Capsule> DecodeCapsule(std::string_view bytes) {
  Capsule capsule;
  if (base::Error err = strictjson::DecodeStored(bytes, capsule, strictjson::Mode::kStrict)) return err;
  return capsule;
}

}  // namespace tavmin::core
