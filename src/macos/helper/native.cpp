/*
 * Answers questions about directory records, account policies, group membership, console users and
 * clocks with status numbers and JSON text. Most directory calls check their arguments, look the
 * record up through dirsvc, shape the answer as a Plist and pass it to tavmin_cf_json, which walks
 * the tree into one growing Buffer. A forced answer from dirsvc::Inject ends a call before its
 * arguments are looked at. The one state kept between calls is observer_store, which
 * setObserverStore must set to true before tavmin_console_user will answer.
 */
#include "macos/helper/native.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "macos/helper/records.h"
#include "sim/console.h"
#include "sim/dirsvc.h"
#include "sim/process.h"

namespace tavmin::macos::helper {
namespace {

namespace dirsvc = sim::dirsvc;
using sim::Plist;

constexpr size_t kFirstBuffer = 256;
constexpr size_t kMaxBuffer = size_t{128} << 20;
constexpr int kMaxLevels = 32;
constexpr size_t kPidBufferBytes = 65536;

// The JSON writer of tavmin_cf_json: a malloc'd buffer that starts small and doubles, and fails
// for good once it would pass its bound.
struct Buffer {
  char* data = nullptr;
  // Bytes written so far, without a terminator; after the first allocation it stays below
  // capacity, so there is room left for the terminator.
  size_t length = 0;
  size_t capacity = 0;
  bool failed = false;

  // A copy would free the same data twice.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer() = default;
  ~Buffer() { std::free(data); }

  // Makes room for more bytes and one terminator. With 250 bytes held and 10 to come the need is
  // 261, so want goes from 256 to 512. After a failure the old data is still owned here and freed
  // by the destructor.
  bool reserve(size_t more) {
    if (failed) return false;
    if (more > kMaxBuffer - length) return fail();
    size_t want = capacity == 0 ? kFirstBuffer : capacity;
    while (want < length + more + 1) {
      if (want > kMaxBuffer / 2) return fail();
      want *= 2;
    }
    if (want != capacity) {
      char* grown = static_cast<char*>(std::realloc(data, want));
      if (grown == nullptr) return fail();
      data = grown;
      capacity = want;
    }
    return true;
  }
  bool fail() {
    failed = true;
    return false;
  }
  // Hands the text to the caller. reserve(0) makes sure of room for the terminator even when
  // nothing was written, and the exchange leaves null behind, so the destructor frees nothing.
  char* release() {
    if (failed || !reserve(0)) return nullptr;
    data[length] = '\0';
    return std::exchange(data, nullptr);
  }
};

bool put(Buffer& b, const char* bytes, size_t n) {
  // Room for the bytes and the terminator: no growth to consider. A failed buffer writes on
  // harmlessly; release refuses it.
  if (b.capacity - b.length > n) {
    std::memcpy(b.data + b.length, bytes, n);
    b.length += n;
    return true;
  }
  if (!b.reserve(n)) return false;
  std::memcpy(b.data + b.length, bytes, n);
  b.length += n;
  return true;
}

bool puts_(Buffer& b, std::string_view s) { return put(b, s.data(), s.size()); }

// Goes one sequence at a time: the lead byte gives n, the count of continuation bytes, and each of
// those adds six bits to cp. For C3 A9, n is 1 and cp becomes 3 << 6 | 0x29 = 0xE9.
bool validUTF8(std::string_view s) {
  // Indexed by n: the smallest code point that needs n continuation bytes. C0 AF decodes to 0x2F,
  // which is below 0x80, so this overlong form is refused.
  static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (s.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is refused before its bytes are read: with n =
    // 2, three bytes must remain.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Whether any of the eight bytes of word is below 0x20, a double quote, a backslash or not ASCII.
bool special(uint64_t word) {
  // The subtraction sets a byte's high bit when the byte was too small, and ~word drops bytes that
  // had it set already. A borrow can mark a neighbour wrongly, but only above a byte that truly
  // matched, so the answer for the whole word is right.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zero_byte = [](uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  const uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;
  return ((word & kHigh) | control | zero_byte(word ^ (kOnes * '"')) | zero_byte(word ^ (kOnes * '\\'))) != 0;
}

// Copies plain stretches whole and breaks them at a character to escape. For the three bytes a,
// quote, b it writes a, then the escape, moves run to 2 and leaves b for the last put.
bool put_string(Buffer& b, std::string_view s) {
  if (!validUTF8(s)) return b.fail();
  // Covers both quotes and an unescaped string, and makes data non-null for the direct write
  // below; put finds the extra room for escapes.
  if (!b.reserve(s.size() + 2)) return false;
  b.data[b.length++] = '"';
  static constexpr char kHex[] = "0123456789abcdef";
  size_t run = 0;  // bytes copied as they are, written in one go
  size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A word with a non-ASCII byte counts as special too and goes byte by byte, where bytes from
      // 0x80 up pass unescaped.
      if (!special(word)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c != '"' && c != '\\' && c >= 0x20) {
      ++i;
      continue;
    }
    if (!put(b, s.data() + run, i - run)) return false;
    if (c == '"' || c == '\\') {
      const char esc[2] = {'\\', static_cast<char>(c)};
      if (!put(b, esc, 2)) return false;
    } else {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      if (!put(b, esc, 6)) return false;
    }
    run = ++i;
  }
  return put(b, s.data() + run, s.size() - run) && puts_(b, "\"");
}

bool put_value(Buffer& b, const Plist* v, int level);

bool put_entry(Buffer& b, const Plist& key, const Plist& value, int level) {
  if (key.kind() != Plist::Kind::kString) return b.fail();
  return put_string(b, key.bytes()) && puts_(b, ":") && put_value(b, &value, level);
}

// Writes the tree depth first. level is the number of arrays and dictionaries open around v: the
// outermost is entered with 0, the 32nd with 31, and the 33rd fails the buffer. False means that
// no text will come out, whatever was already written.
bool put_value(Buffer& b, const Plist* v, int level) {
  if (v == nullptr) return puts_(b, "null");
  // Enough for the longest forms: 20 characters for INT64_MIN and 24 for a negative real with a
  // three-digit exponent.
  char num[40];
  switch (v->kind()) {
    case Plist::Kind::kBool: return puts_(b, v->boolean() ? "true" : "false");
    case Plist::Kind::kInteger: {
      const int n = std::snprintf(num, sizeof num, "%" PRId64, v->integer());
      return put(b, num, static_cast<size_t>(n));
    }
    case Plist::Kind::kReal: {
      const int n = std::snprintf(num, sizeof num, "%.17g", v->real());
      return put(b, num, static_cast<size_t>(n));
    }
    case Plist::Kind::kString: return put_string(b, v->bytes());
    case Plist::Kind::kData:
    case Plist::Kind::kDate: return puts_(b, "null");
    case Plist::Kind::kArray: {
      if (level + 1 > kMaxLevels) return b.fail();
      if (!puts_(b, "[")) return false;
      bool first = true;
      for (const Plist& item : v->array()) {
        if (!first && !puts_(b, ",")) return false;
        first = false;
        if (!put_value(b, &item, level + 1)) return false;
      }
      return puts_(b, "]");
    }
    case Plist::Kind::kDict: {
      if (level + 1 > kMaxLevels) return b.fail();
      if (!puts_(b, "{")) return false;
      bool first = true;
      for (const auto& [key, value] : v->dict()) {
        if (!first && !puts_(b, ",")) return false;
        first = false;
        if (!put_entry(b, key, value, level + 1)) return false;
      }
      return puts_(b, "}");
    }
  }
  return b.fail();
}

std::atomic<bool> observer_store{false};

bool record_type(const char* type) { return type != nullptr && dirsvc::ValidType(type); }
bool attribute_type(const char* attribute) { return attribute != nullptr && dirsvc::ValidAttribute(attribute); }

// A node the directory knows, by name; "/Search" stands for every node.
bool open_node(const char* node) { return node != nullptr && dirsvc::NodeExists(node); }

// The "users" record of name in "/Local/Default": 0 found, 1 none, 2 failure.
int user(const char* name, std::shared_ptr<const dirsvc::Record>* out) {
  // Null counts as a failure, not as a missing user. out is written only along with 0.
  if (name == nullptr) return 2;
  auto found = dirsvc::Lookup(dirsvc::kLocalNode, "users", name);
  if (!found.ok()) return 2;
  if (*found == nullptr) return 1;
  *out = std::move(*found);
  return 0;
}

Plist text(std::string_view s) { return Plist::String(std::string(s)); }

// The record shape: {"name": the record's name, "values": each requested attribute's values}.
Plist describe(const dirsvc::Record& record, const std::vector<std::string>& attributes) {
  Plist::Dict values;
  for (const std::string& attribute : attributes) {
    auto it = record.attrs.find(attribute);
    // An attribute that the record lacks, or has without values, gets no member at all, not an
    // empty list.
    if (it == record.attrs.end() || it->second.empty()) continue;
    Plist::Array list;
    for (const std::string& v : it->second) list.push_back(text(v));
    values.emplace_back(text(attribute), Plist::MakeArray(std::move(list)));
  }
  return Plist::MakeDict({{text("name"), text(record.name)}, {text("values"), Plist::MakeDict(std::move(values))}});
}

uint64_t to_ms(uint64_t ticks) {
  // The platform's time base converts ticks to nanoseconds; this build's ticks are nanoseconds.
  constexpr double kNumer = 1, kDenom = 1;
  return static_cast<uint64_t>(static_cast<double>(ticks) * kNumer / kDenom / 1e6);
}

// The status turns to 0 only once the text exists; a tree that cannot be written gives null and
// the caller's failure number.
char* convert(const Plist& value, int* status, int failure) {
  char* json = tavmin_cf_json(&value);
  *status = json == nullptr ? failure : 0;
  return json;
}

}  // namespace

char* tavmin_cf_json(const Plist* value) {
  Buffer b;
  if (!put_value(b, value, 0)) return nullptr;
  return b.release();
}

char* tavmin_od_record(const char* node, const char* type, const char* name, const char* const* attributes,
                       int count, int* status) {
  if (auto forced = dirsvc::Inject("tavmin_od_record")) {
    *status = *forced;
    return nullptr;
  }
  *status = 2;
  // The status is already 2, so a plain early return below reports a failure. A count of 0 may
  // come with a null array.
  if (!record_type(type) || name == nullptr || count < 0 || (count > 0 && attributes == nullptr)) return nullptr;
  std::vector<std::string> wanted;
  for (int i = 0; i < count; ++i) {
    if (!attribute_type(attributes[i])) return nullptr;
    wanted.emplace_back(attributes[i]);
  }
  if (!open_node(node)) return nullptr;
  auto found = dirsvc::Find(node, type, name);
  if (!found.ok()) return nullptr;
  if (!found->has_value()) {
    *status = 1;
    return nullptr;
  }
  return convert(describe(**found, wanted), status, 2);
}

char* tavmin_od_query(const char* node, const char* type, const char* attribute, const char* value,
                      const char* returned, int maximum, int* status) {
  if (auto forced = dirsvc::Inject("tavmin_od_query")) {
    *status = *forced;
    return nullptr;
  }
  *status = 2;
  if (!record_type(type) || !attribute_type(attribute) || !attribute_type(returned) || value == nullptr ||
      maximum < 0 || !open_node(node)) {
    return nullptr;
  }
  auto records = dirsvc::Query(node, type, attribute, value, static_cast<size_t>(maximum));
  if (!records.ok()) return nullptr;
  Plist::Array list;
  list.reserve(records->size());
  const std::vector<std::string> only{returned};
  for (const dirsvc::Record& r : *records) list.push_back(describe(r, only));
  // No match is still a success, with an empty array; there is no status 1 here as in
  // tavmin_od_record.
  return convert(Plist::MakeArray(std::move(list)), status, 2);
}

// Takes the authentication entry out of the user's policies and writes its array by hand, keeping
// two members of each policy. Having no policies, or none of that category, gives the text null; a
// wrong type on the way gives 3.
char* tavmin_od_account_policies(const char* name, int* status) {
  if (auto forced = dirsvc::Inject("tavmin_od_account_policies")) {
    *status = *forced;
    return nullptr;
  }
  std::shared_ptr<const dirsvc::Record> record;
  switch (user(name, &record)) {
    case 0: break;
    case 1: *status = 4; return nullptr;
    default: *status = 2; return nullptr;
  }
  *status = 0;
  if (!record->policies) return tavmin_cf_json(nullptr);
  if (record->policies->kind() != Plist::Kind::kDict) {
    *status = 3;
    return nullptr;
  }
  const Plist* category = nullptr;
  for (const auto& [k, v] : record->policies->dict()) {
    // Without a break, the last of several such keys counts.
    if (k.kind() == Plist::Kind::kString && k.bytes() == "authentication") category = &v;
  }
  if (category == nullptr) return tavmin_cf_json(nullptr);
  if (category->kind() != Plist::Kind::kArray) {
    *status = 3;
    return nullptr;
  }
  // Each policy as {"identifier","content"}, each member only when the policy has it.
  Buffer b;
  bool ok = puts_(b, "[");
  bool first_policy = true;
  for (const Plist& entry : category->array()) {
    if (entry.kind() != Plist::Kind::kDict) {
      *status = 3;
      return nullptr;
    }
    // ok stops the writing after the first failure, but the loop goes on, so a later entry that is
    // no dictionary still gives 3.
    ok = ok && (first_policy || puts_(b, ",")) && puts_(b, "{");
    first_policy = false;
    bool first_member = true;
    for (const auto& [k, v] : entry.dict()) {
      if (k.kind() != Plist::Kind::kString || (k.bytes() != "identifier" && k.bytes() != "content")) continue;
      // Level 2 stands for the array and the dictionary opened by hand, so a value may open 30
      // more, just as if tavmin_cf_json had written the whole.
      ok = ok && (first_member || puts_(b, ",")) && put_entry(b, k, v, 2);
      first_member = false;
    }
    ok = ok && puts_(b, "}");
  }
  char* json = ok && puts_(b, "]") ? b.release() : nullptr;
  if (json == nullptr) *status = 2;
  return json;
}

int tavmin_od_change_policy(const char* name, int add, const char* identifier, const char* content) {
  if (auto forced = dirsvc::Inject("tavmin_od_change_policy")) return *forced;
  if (identifier == nullptr || content == nullptr) return 1;
  std::shared_ptr<const dirsvc::Record> record;
  switch (user(name, &record)) {
    case 0: break;
    case 1: return 4;
    default: return 1;
  }
  base::Error err = dirsvc::ChangePolicy(name, add != 0, identifier, content);
  // The user can vanish between the lookup and the change, which also means 4.
  if (base::Is(err, dirsvc::ErrNoSuchRecord)) return 4;
  return err ? 1 : 0;
}

int tavmin_od_authentication_allowed(const char* name) {
  if (auto forced = dirsvc::Inject("tavmin_od_authentication_allowed")) return *forced;
  std::shared_ptr<const dirsvc::Record> record;
  switch (user(name, &record)) {
    case 0: break;
    case 1: return -2;
    default: return -1;
  }
  const dirsvc::AuthAnswer answer = dirsvc::AuthenticationAllowed(*record, static_cast<int64_t>(::time(nullptr)));
  if (answer.allowed) return 1;
  // Only codes 5000 to 5999 count as a refusal: 5100 gives 0, while 4999 or 6000 gives -1.
  return answer.code >= 5000 && answer.code <= 5999 ? 0 : -1;
}

int tavmin_group_membership(const char* member, const char* group, int* result) {
  if (auto forced = dirsvc::Inject("tavmin_group_membership")) return *forced;
  if (member == nullptr || group == nullptr || !canonicalUUID(member) || !canonicalUUID(group)) return 22;
  // Starts outside 0 and 1, so a service that reports success without an answer ends in 5. result
  // is written only with a return of 0.
  int answer = -1;
  if (const int err = dirsvc::CheckMembership(member, group, &answer); err != 0) return err;
  if (answer != 0 && answer != 1) return 5;
  *result = answer;
  return 0;
}

int tavmin_uid_matches_uuid(uint32_t uid, const char* uuid) {
  if (auto forced = dirsvc::Inject("tavmin_uid_matches_uuid")) return *forced;
  if (uuid == nullptr) return 22;
  // The comparison below is plain text, so the given UUID is brought into canonical form first.
  std::optional<std::string> want = canonicalUUID(uuid);
  if (!want) return 22;
  std::string have;
  if (const int err = dirsvc::UidToUUID(uid, &have); err != 0) return err;
  return have == *want ? 0 : 70;
}

int tavmin_uid_terminal_processes(uint32_t uid) {
  auto pids = sim::PidsOfUid(uid);
  // 16383 ids take 65532 bytes and pass; 16384 reach the limit and give -1 instead of a count.
  if (!pids.ok() || pids->size() * sizeof(int32_t) >= kPidBufferBytes) return -1;
  int count = 0;
  for (pid_t pid : *pids) {
    if (pid <= 0) continue;
    auto stat = sim::ReadStat(pid);
    // When the first read fails, the second is skipped and the error carried over, so one check
    // below covers both, and stat can be used whenever status is good.
    auto status = stat.ok() ? sim::ReadStatus(pid) : base::Result<sim::ProcStatus>(stat.error());
    if (!status.ok()) {
      if (base::IsErrno(status.error(), ESRCH)) continue;  // ended meanwhile
      return -1;
    }
    // A tty_nr of 0 means that the process has no controlling terminal. One match of either id is
    // enough, and a process with both counts once.
    if ((status->euid == uid || status->ruid == uid) && stat->tty_nr != 0) ++count;
  }
  return count;
}

char* tavmin_console_users() {
  const auto property = sim::console::ConsoleUsersShared();
  if (!property->ok()) return nullptr;
  // The pointer reaches into property, which this call holds until the text is made.
  return tavmin_cf_json((*property)->has_value() ? &***property : nullptr);
}

int tavmin_console_user(char* buffer, size_t capacity, uint32_t* uid) {
  // The acquire load pairs with the release store in setObserverStore, so what that thread wrote
  // before opening is visible here.
  if (!observer_store.load(std::memory_order_acquire) || buffer == nullptr || capacity == 0) return -1;
  auto user_now = sim::console::CurrentConsoleUser();
  if (!user_now.ok()) return -1;
  if (!user_now->has_value()) return 0;
  const sim::console::ConsoleUser& u = **user_now;
  // A capacity of 16 takes a name of up to 15 bytes. A name with a zero byte inside would look
  // shorter to the caller, so it is refused and not cut.
  if (u.name.empty() || u.name.size() >= capacity || u.name.find('\0') != std::string::npos) return -1;
  std::memcpy(buffer, u.name.c_str(), u.name.size() + 1);
  *uid = u.uid;
  return 1;
}

uint64_t tavmin_continuous_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return to_ms(static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(ts.tv_nsec));
}

uint64_t tavmin_mach_to_continuous_delay_ms(uint64_t mach_time) {
  const auto now = static_cast<uint64_t>(sim::AbsoluteNs());
  // The comparison keeps the unsigned subtraction from wrapping. A stamp of 5,000,000 read at
  // 12,500,000 gives 7, as to_ms drops the fraction.
  return mach_time < now ? to_ms(now - mach_time) : 0;
}

void setObserverStore(bool open) { observer_store.store(open, std::memory_order_release); }

}  // namespace tavmin::macos::helper
