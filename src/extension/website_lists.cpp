/*
 * Turns the bytes of a list file into an immutable value, then answers whether a name or one of
 * its parent domains is in a section. Control runs from open, which examines and reads the file
 * and compares its digest, to parsing, which checks the prefix, the JSON header and both sections
 * before it builds an index for each. Look-ups hash one suffix of the name after another and
 * bisect the raw file bytes in place. They do no bounds checks on the sections, so they rest on
 * the offsets, counts and ordering that parsing has proved. After construction nothing is written
 * to the value; the only state look-ups change is a hashing context kept per thread.
 */
#include "extension/website_lists.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/bytes.h"
#include "base/unique_fd.h"
#include "strictjson/reader.h"
#include "strictjson/value.h"

namespace tavmin::extension {

using strictjson::Value;

// ---- errors ----

base::Error WebsiteListsError::invalid(std::string reason) {
  return base::Error(std::make_shared<WebsiteListsError>(Case::invalid, std::move(reason)));
}

// The reason stays empty here and in mismatch, so that two errors of the same case compare equal.
base::Error WebsiteListsError::missing() {
  return base::Error(std::make_shared<WebsiteListsError>(Case::missing, std::string()));
}

base::Error WebsiteListsError::mismatch() {
  return base::Error(std::make_shared<WebsiteListsError>(Case::mismatch, std::string()));
}

std::string_view WebsiteListsError::code() const {
  switch (case_) {
    case Case::invalid:
      return "lists_invalid";
    case Case::missing:
      return "lists_missing";
    case Case::mismatch:
      return "lists_mismatch";
  }
  return {};
}

std::string WebsiteListsError::Message() const {
  std::string out(code());
  if (case_ == Case::invalid) {
    out += ": ";
    out += reason_;
  }
  return out;
}

// A target of another error type makes the cast yield null and so does not match.
bool WebsiteListsError::Matches(const base::ErrorNode& target) const {
  const auto* other = dynamic_cast<const WebsiteListsError*>(&target);
  return other != nullptr && *other == *this;
}

namespace {

constexpr size_t kPrefix = 12;  // magic and header length
constexpr size_t kMaxSources = 32;
// The figure is maxFile written out, so the two must change together.
constexpr std::string_view kNotRegular = "not a regular file within 25165824 bytes";

// The bytes are copied rather than read through a cast pointer because values may be unaligned: a
// 5-byte header puts the first section value at offset 17.
uint32_t loadBE32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

uint64_t loadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view key) {
  for (std::string_view k : set) {
    if (k == key) return true;
  }
  return false;
}

// The binding leaves a missing or null member as it was, so presence is checked on the value.
template <size_t N>
bool hasAll(const Value& object, const std::array<std::string_view, N>& keys) {
  if (!object.is_object()) return false;
  for (std::string_view k : keys) {
    const Value* m = object.Find(k);
    if (m == nullptr || m->is_null()) return false;
  }
  return true;
}

// Called after a lenient binding succeeded, so every member present has its JSON type.
bool complete(const Value& header) {
  if (!hasAll(header, WebsiteLists::headerKeys)) return false;
  for (const Value& source : header.Find("sources")->array()) {
    if (!hasAll(source, WebsiteLists::sourceKeys)) return false;
    for (const Value& licence : source.Find("licences")->array()) {
      if (licence.is_null()) return false;
    }
  }
  const Value& sections = *header.Find("sections");
  if (!hasAll(sections, WebsiteLists::sectionsKeys)) return false;
  for (std::string_view name : WebsiteLists::sectionsKeys) {
    if (!hasAll(*sections.Find(name), WebsiteLists::sectionKeys)) return false;
  }
  return true;
}

template <size_t N>
bool onlyKeys(const Value& object, const std::array<std::string_view, N>& keys) {
  for (const auto& member : object.object()) {
    if (!oneOf(keys, member.first)) return false;
  }
  return true;
}

// Called once complete() holds, so the shape is known.
bool knownKeys(const Value& header) {
  if (!onlyKeys(header, WebsiteLists::headerKeys)) return false;
  for (const Value& source : header.Find("sources")->array()) {
    if (!onlyKeys(source, WebsiteLists::sourceKeys)) return false;
  }
  const Value& sections = *header.Find("sections");
  if (!onlyKeys(sections, WebsiteLists::sectionsKeys)) return false;
  for (const auto& member : sections.object()) {
    if (!onlyKeys(member.second, WebsiteLists::sectionKeys)) return false;
  }
  return true;
}

bool hexDigits(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

bool validSource(const WebsiteLists::Source& s) {
  if (s.name.empty() || !s.url.starts_with("https://")) return false;
  if (!hexDigits(s.commit, 40) || !hexDigits(s.sha256, 64)) return false;
  if (s.licences.empty()) return false;
  for (const std::string& licence : s.licences) {
    if (!oneOf(WebsiteLists::licences, licence)) return false;
  }
  return websiteCategoryFromText(s.category).has_value();
}

// Whole seconds and a zone only; base::Time::Parse also takes a fraction.
bool parseBuiltAt(std::string_view text, base::Time& out) {
  if (text.find('.') != std::string_view::npos) return false;
  base::Result<base::Time> t = base::Time::Parse(text);
  if (!t.ok() || !t->After(base::Time::Unix(0))) return false;
  out = *t;
  return true;
}

// One SHA-256 context per thread, reused: the one-shot digest sets a context up and tears it down
// on every call, which costs several times the hashing of a short name.
class KeyHasher {
 public:
  // Creation may fail and leave null; digest then returns false and key takes its fallback.
  KeyHasher() : ctx_(EVP_MD_CTX_new()) {}
  KeyHasher(const KeyHasher&) = delete;
  KeyHasher& operator=(const KeyHasher&) = delete;
  ~KeyHasher() { EVP_MD_CTX_free(ctx_); }

  bool digest(std::string_view bytes, unsigned char (&out)[EVP_MAX_MD_SIZE]) {
    // Fetched once, on the first call in any thread, then shared by all of them and kept for the
    // life of the process.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned int n = 0;
    return ctx_ != nullptr && md != nullptr && EVP_DigestInit_ex(ctx_, md, nullptr) == 1 &&
           EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1 && EVP_DigestFinal_ex(ctx_, out, &n) == 1 &&
           n == 32;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

// ---- parsing ----

base::Result<WebsiteLists> WebsiteLists::parsing(std::vector<uint8_t> data) {
  return parsing(std::make_shared<const std::vector<uint8_t>>(std::move(data)));
}

base::Result<WebsiteLists> WebsiteLists::parsing(Bytes data) {
  // A null pointer is treated as an empty file, which the size check below refuses.
  if (data == nullptr) data = std::make_shared<const std::vector<uint8_t>>();
  const uint8_t* bytes = data->data();
  const size_t size = data->size();

  // The size test comes first, so neither the magic comparison nor the length load at byte 8 can
  // read past a short file.
  if (size < kPrefix || size > maxFile || std::memcmp(bytes, magic.data(), magic.size()) != 0) {
    return WebsiteListsError::invalid("magic or size");
  }
  const uint32_t length = loadBE32(bytes + 8);
  if (length < 1 || length > maxHeader || kPrefix + length > size) return WebsiteListsError::invalid("header bounds");

  const std::string_view text(reinterpret_cast<const char*>(bytes + kPrefix), length);
  base::Result<Value> value = strictjson::Decode(text);
  Header header;
  if (!value.ok() || strictjson::Bind(*value, header, strictjson::Mode::kLenient) || !complete(*value)) {
    return WebsiteListsError::invalid("header JSON");
  }
  if (!knownKeys(*value)) return WebsiteListsError::invalid("unknown header field");

  base::Time built_at;
  if (header.format != format || header.sequence < 1 || !parseBuiltAt(header.built_at, built_at)) {
    return WebsiteListsError::invalid("format, sequence or build time");
  }
  if (header.sources.empty() || header.sources.size() > kMaxSources) return WebsiteListsError::invalid("source count");
  for (const Source& source : header.sources) {
    if (!validSource(source)) return WebsiteListsError::invalid("source provenance");
  }

  // expected never passes size: each step is bounded by what the file holds after it.
  uint64_t expected = kPrefix + length;
  // Each section must start exactly where the one before it ended. With a 100-byte header, A = 2
  // and G = 3, adult starts at 112, gambling at 128, and the file must end at 152. The count is
  // compared with the remaining bytes divided by 8, because multiplying an unchecked count by 8
  // could overflow.
  for (const Section* s : {&header.sections.adult, &header.sections.gambling}) {
    if (s->count < 1 || s->offset != expected || s->count > (size - expected) / 8) {
      return WebsiteListsError::invalid("section bounds");
    }
    const uint8_t* values = bytes + s->offset;
    uint64_t previous = loadBE64(values);
    for (uint64_t i = 1; i < s->count; ++i) {
      const uint64_t v = loadBE64(values + 8 * i);
      // Equal neighbours are refused as well as descending ones; both the index and the bisection
      // depend on this order.
      if (v <= previous) return WebsiteListsError::invalid("unsorted section");
      previous = v;
    }
    expected += 8 * s->count;
  }
  if (expected != size) return WebsiteListsError::invalid("trailing bytes");

  // Built only now, since buildIndex trusts the bounds and the order of the values.
  auto indexes = std::make_shared<Indexes>();
  indexes->adult = buildIndex(bytes + header.sections.adult.offset, header.sections.adult.count);
  indexes->gambling = buildIndex(bytes + header.sections.gambling.offset, header.sections.gambling.count);
  return WebsiteLists(std::move(header), built_at, std::move(data), std::move(indexes));
}

WebsiteLists::Index WebsiteLists::buildIndex(const uint8_t* values, uint64_t count) {
  Index index;
  // About eight values (one cache line) per bucket.
  if (count >= 16) index.bits = static_cast<unsigned>(std::bit_width(count) - 1) - 3;
  // With 1,000 values bit_width gives 10, so bits is 6 and there are 64 buckets. Below 16 values
  // bits stays 0 and the single bucket covers the whole section.
  const uint64_t buckets = uint64_t{1} << index.bits;
  index.starts.resize(buckets + 1);
  uint64_t i = 0;
  // With no bits the shift would be 64, which is undefined for a 64-bit value; starts[0] is
  // already 0 from the resize.
  if (index.bits > 0) {
    const unsigned shift = 64 - index.bits;
    // i only moves forward, so filling the table takes one pass over the values. An empty bucket
    // gets the same start as the bucket after it. The cast to 32 bits loses nothing, as maxFile
    // leaves room for at most 3,145,728 values.
    for (uint64_t b = 0; b < buckets; ++b) {
      while (i < count && (loadBE64(values + 8 * i) >> shift) < b) ++i;
      index.starts[b] = static_cast<uint32_t>(i);
    }
  }
  // This closing entry gives the last bucket its end, so search can read starts[bucket + 1] for
  // any bucket.
  index.starts[buckets] = static_cast<uint32_t>(count);
  return index;
}

// ---- look-ups ----

uint64_t WebsiteLists::key(std::string_view candidate) {
  thread_local KeyHasher hasher;
  unsigned char sum[EVP_MAX_MD_SIZE];
  if (hasher.digest(candidate, sum)) return loadBE64(sum);
  // If the reused context fails, the name is hashed by another route, so the failure is not
  // mistaken for an unlisted name.
  const std::array<uint8_t, 32> fallback = base::Sha256(candidate);
  return loadBE64(fallback.data());
}

bool WebsiteLists::search(const Section& section, const Index* index, uint64_t key) const {
  const uint8_t* values = data_->data() + section.offset;
  uint64_t lo = 0;
  uint64_t end = section.count;
  // An index without bits leaves the range at the whole section and avoids a shift by 64.
  if (index != nullptr && index->bits > 0) {
    const uint64_t bucket = key >> (64 - index->bits);
    lo = index->starts[bucket];
    end = index->starts[bucket + 1];
  }
  // An empty bucket must return before anything is loaded: lo may equal count, and the first load
  // would then lie past the section.
  if (lo == end) return false;
  // A bisection without branches on the keys: keys are random, so each step's branch would be
  // mispredicted half the time, which costs more than the step itself. base ends on the last key
  // below the wanted one, or on the first of the range.
  const uint8_t* base = values + 8 * lo;
  uint64_t n = end - lo;
  // Taking half from n rounds the remainder up, so the range still holds the answer. For 40 among
  // 10, 20, 30, 40, 50, n goes 5, 3, 2, 1; base moves to 30 at the first step and stays there, and
  // the check after the loop finds 40 in the next slot.
  while (n > 1) {
    const uint64_t half = n / 2;
    base = loadBE64(base + 8 * half) < key ? base + 8 * half : base;
    n -= half;
  }
  const uint64_t at = loadBE64(base);
  if (at == key) return true;
  // The next value is read only if it is still inside the range; when base already holds something
  // larger than the key, the key is absent.
  return at < key && base + 8 < values + 8 * end && loadBE64(base + 8) == key;
}

// Sections are compared by offset and count, so a copy from section() works. The two cannot be
// confused, because adult holds at least one value and gambling therefore starts later.
bool WebsiteLists::containsKey(const Section& section, uint64_t key) const {
  // Only this file's own sections are searched: their bounds were checked when it was parsed.
  if (section == header_.sections.adult) return search(section, &indexes_->adult, key);
  if (section == header_.sections.gambling) return search(section, &indexes_->gambling, key);
  return false;
}

// For "a.b.example" the candidates are "a.b.example", "b.example" and "example", in that order.
// The bytes are hashed as given, so a name that is not normalised would miss its entry.
bool WebsiteLists::contains(const Section& section, std::string_view name) const {
  std::string_view candidate = name;
  for (;;) {
    if (containsKey(section, key(candidate))) return true;
    const size_t dot = candidate.find('.');
    if (dot == std::string_view::npos) return false;
    candidate.remove_prefix(dot + 1);
  }
}

WebsiteLists::Section WebsiteLists::section(WebsiteCategory category) const {
  return category == WebsiteCategory::gambling ? header_.sections.gambling : header_.sections.adult;
}

std::optional<WebsiteLists::Address> WebsiteLists::address(std::string_view text) {
  std::string_view literal = text;
  const size_t start = text.find_first_not_of('%');
  if (start != std::string_view::npos) {
    literal = text.substr(start);
    literal = literal.substr(0, literal.find('%'));
  }
  // inet_pton reads a C string: an embedded NUL would let it judge only the text before it. No
  // literal of either family is anywhere near this long.
  char buffer[64];
  if (literal.size() >= sizeof buffer || literal.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buffer, literal.data(), literal.size());
  buffer[literal.size()] = '\0';

  Address out{};
  unsigned char v4[4];
  if (::inet_pton(AF_INET, buffer, v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, sizeof v4);
    return out;
  }
  if (::inet_pton(AF_INET6, buffer, out.data()) == 1) return out;
  return std::nullopt;
}

// Exactly 60 days is not yet stale, and neither is a build time later than now, whose difference
// is negative.
bool WebsiteLists::stale(const base::Time& now) const {
  return now.Sub(built_at_) > std::chrono::seconds(staleSeconds);
}

// ---- opening ----

base::Result<WebsiteLists> WebsiteLists::open(const std::string& path, std::string_view digest) {
  struct stat seen {};
  // lstat describes a link itself, so a symbolic link fails the regular-file test below. Any lstat
  // failure counts as missing, whatever its cause.
  if (::lstat(path.c_str(), &seen) != 0) return WebsiteListsError::missing();
  const auto notRegular = [] { return WebsiteListsError::invalid(std::string(kNotRegular)); };
  if (!S_ISREG(seen.st_mode) || seen.st_size < 0 || static_cast<uint64_t>(seen.st_size) > maxFile) {
    return notRegular();
  }
  // No link is followed, nothing waits on a special file swapped in after the lstat, and the item
  // opened must be the one examined.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return notRegular();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 0 ||
      static_cast<uint64_t>(opened.st_size) > maxFile || opened.st_dev != seen.st_dev ||
      opened.st_ino != seen.st_ino) {
    return notRegular();
  }

  // One byte past the limit shows a file that grew since it was examined.
  const size_t limit = maxFile + 1;
  // The spare byte lets an unchanged file reach end of file without growing the buffer: 1,000
  // bytes go into 1,001, and the next read returns 0.
  std::vector<uint8_t> bytes(static_cast<size_t>(opened.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      // A full buffer at the limit already holds maxFile + 1 bytes, enough for the size check
      // below to refuse the file.
      if (bytes.size() >= limit) break;
      bytes.resize(std::min(limit, bytes.size() * 2));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    // A read interrupted by a signal is tried again and loses nothing, as got has not moved.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno, "read", path);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  fd.reset();
  bytes.resize(got);
  if (bytes.empty() || bytes.size() > maxFile) return WebsiteListsError::invalid("size");

  std::string want(digest);
  for (char& c : want) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The digest is taken over the same buffer that is then parsed, so a later change to the file on
  // disk has no effect. A digest of the wrong length simply does not match.
  if (base::Sha256Hex(view) != want) return WebsiteListsError::mismatch();
  return parsing(std::move(bytes));
}

}  // namespace tavmin::extension
