#include "extension/wire.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "extension/names.h"

namespace tavmin::extension {

namespace {

// The characters besides letters and digits that HTTP allows in a token.
constexpr std::string_view punctuation = "!#$%&'*+-.^_`|~";

constexpr std::array<uint8_t, 256> tokenTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
  for (int c = '0'; c <= '9'; ++c) t[c] = 1;
  for (char c : punctuation) t[static_cast<unsigned char>(c)] = 1;
  return t;
}
constexpr std::array<uint8_t, 256> kToken = tokenTable();

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }

// Header text is scanned sixteen bytes at a time where SSE2 is at hand and eight bytes at a time in
// a register otherwise and near the end of the data: almost every block holds only printable bytes,
// and the masks mark exactly the bytes that end or spoil a line, so the first of them is found
// without a byte loop.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// The high bit of every byte of x that is zero.
uint64_t zeroBytes(uint64_t x) { return ~(((x & kLow7) + kLow7) | x) & kHighs; }
// The high bit of every byte of x below n (n at most 128).
uint64_t bytesBelow(uint64_t x, uint8_t n) { return ~(((x & kLow7) + kOnes * (128 - n)) | x) & kHighs; }
// The high bit of every control character of x (0 to 31 and 127), the tab included: with a the low
// seven bits of a byte below 128, a + 96 stays below 128 exactly for a below 32, and a + 1 reaches 128
// exactly for 127; no sum carries into the next byte.
uint64_t controlBytes(uint64_t x) {
  const uint64_t a = x & kLow7;
  return (~(a + kOnes * 96) | (a + kOnes)) & ~x & kHighs;
}
// Whether any byte of x lies outside 33 to 126.
bool anyOutsideTarget(uint64_t x) { return (bytesBelow(x, 33) | zeroBytes(x ^ (kOnes * 127)) | (x & kHighs)) != 0; }
// The index, in memory order, of the first byte marked in a non-zero mask.
size_t firstMarked(uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) return static_cast<size_t>(std::countr_zero(mask)) / 8;
  return static_cast<size_t>(std::countl_zero(mask)) / 8;
}

struct Line {
  size_t end;    // the first CR or LF at or after the start, or the count
  bool control;  // a control character (0 to 31 and 127) other than the tab before `end`
};

Line scanLine(const uint8_t* d, size_t pos, size_t count) {
  bool seen = false;
#ifdef __SSE2__
  while (pos + 16 <= count) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(31)), v);
    const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(127));
    const __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
    const unsigned marked = static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(tab, _mm_or_si128(low, del))));
    if (marked == 0) {
      pos += 16;
      continue;
    }
    pos += static_cast<size_t>(std::countr_zero(marked));
    if (d[pos] == '\r' || d[pos] == '\n') return {pos, seen};
    seen = true;
    ++pos;
  }
#endif
  while (pos + 8 <= count) {
    const uint64_t x = load64(d + pos);
    uint64_t marked = controlBytes(x);
    if (marked != 0) marked &= ~zeroBytes(x ^ (kOnes * '\t'));
    if (marked == 0) {
      pos += 8;
      continue;
    }
    pos += firstMarked(marked);
    if (d[pos] == '\r' || d[pos] == '\n') return {pos, seen};
    seen = true;
    ++pos;
  }
  for (; pos < count; ++pos) {
    const uint8_t c = d[pos];
    if (c >= 32 && c != 127) continue;
    if (c == '\r' || c == '\n') return {pos, seen};
    if (c != '\t') seen = true;
  }
  return {count, seen};
}

// The end of a run of bytes from 33 to 126 (a request target's bytes) starting at pos.
size_t targetRun(const uint8_t* d, size_t pos, size_t end) {
  while (pos + 8 <= end && !anyOutsideTarget(load64(d + pos))) pos += 8;
  while (pos < end && d[pos] >= 33 && d[pos] <= 126) ++pos;
  return pos;
}

// Four look-ups per bound check: field names are short, and their loop is most of a head's cost.
size_t tokenRun(const uint8_t* d, size_t pos, size_t end) {
  for (; pos + 4 <= end; pos += 4) {
    if (!kToken[d[pos]]) return pos;
    if (!kToken[d[pos + 1]]) return pos + 1;
    if (!kToken[d[pos + 2]]) return pos + 2;
    if (!kToken[d[pos + 3]]) return pos + 3;
  }
  while (pos < end && kToken[d[pos]]) ++pos;
  return pos;
}

std::string_view text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// A cursor over a byte range that answers none, and stays put, for anything that does not fit.
class Wire::Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  [[gnu::always_inline]] bool empty() const { return at_ == end_; }

  [[gnu::always_inline]] std::optional<std::span<const uint8_t>> take(size_t n) {
    if (n > static_cast<size_t>(end_ - at_)) return std::nullopt;
    const std::span<const uint8_t> out(at_, n);
    at_ += n;
    return out;
  }

  // A big-endian length of `width` bytes (1 or 2), then that many bytes.
  [[gnu::always_inline]] std::optional<std::span<const uint8_t>> vector(int width) {
    const size_t left = static_cast<size_t>(end_ - at_);
    if (left < static_cast<size_t>(width)) return std::nullopt;
    const size_t n = width == 1 ? size_t{at_[0]} : size_t{be16(at_)};
    if (left - width < n) return std::nullopt;
    const std::span<const uint8_t> out(at_ + width, n);
    at_ += width + n;
    return out;
  }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
};

// Names are ASCII only: the normaliser refuses every byte above 127, so it makes that check too.
std::optional<std::string> Wire::clientName(std::span<const uint8_t> name) {
  if (name.empty() || name.size() > 254 || name.back() == '.') return std::nullopt;
  return normalizeWebsiteName(text(name));
}

std::optional<std::string> Wire::dnsName(std::string_view name) {
  if (name.empty() || name.size() > 254 || name.ends_with("..")) return std::nullopt;
  return normalizeWebsiteName(name);
}

Wire::Start Wire::start(std::span<const uint8_t> data) {
  if (data.size() > limit) data = data.first(limit);
  if (data.empty()) return Start::more(1);
  if (data[0] == 22) return tlsStart(data);
  return httpStart(data);
}

namespace {

constexpr uint8_t kHandshake = 22;
constexpr uint8_t kClientHello = 1;
constexpr size_t kRecordHeader = 5;  // type, version, 16-bit length
constexpr size_t kHandshakeHeader = 4;
// The smallest ClientHello body (version, random, three empty-length vectors and the extensions'
// length) and the largest that fits the examined bytes behind one record header and its own.
constexpr uint32_t kMinHello = 41;
constexpr uint32_t kMaxHello = Wire::limit - kRecordHeader - kHandshakeHeader;

// The length of the record at o when its header is a handshake record's; 0 otherwise.
size_t recordLength(const uint8_t* d, size_t o) {
  if (d[o] != kHandshake || d[o + 1] != 3 || d[o + 2] < 1 || d[o + 2] > 3) return 0;
  return be16(d + o + 3);
}

enum class Gathered { more, done, bad };

// After one more record: bad unless the buffer still starts a ClientHello of an acceptable length;
// done once it holds the whole handshake.
Gathered gathered(std::span<const uint8_t> buffer, uint32_t& length) {
  if (buffer[0] != kClientHello) return Gathered::bad;
  if (buffer.size() < kHandshakeHeader) return Gathered::more;
  length = be24(buffer.data() + 1);
  if (length < kMinHello || length > kMaxHello) return Gathered::bad;
  return buffer.size() >= length + kHandshakeHeader ? Gathered::done : Gathered::more;
}

}  // namespace

Wire::Start Wire::tlsStart(std::span<const uint8_t> data) {
  const size_t count = data.size();
  if (count < kRecordHeader) return Start::more(kRecordHeader);
  const size_t first = recordLength(data.data(), 0);
  if (first == 0) return Start::unknown();
  const size_t e = kRecordHeader + first;
  if (e > limit) return Start::unknown();
  if (count < e) return Start::more(e);

  // Nearly every ClientHello fits its first record and is read where it lies.
  const auto record = data.subspan(kRecordHeader, first);
  uint32_t length = 0;
  switch (gathered(record, length)) {
    case Gathered::bad:
      return Start::unknown();
    case Gathered::done:
      return tlsHello(record, length);
    case Gathered::more:
      break;
  }
  return tlsGathered(data, e);
}

Wire::Start Wire::tlsGathered(std::span<const uint8_t> data, size_t e) {
  const size_t count = data.size();
  // Every record's payload lies inside the examined bytes, so the handshake fits this buffer.
  std::array<uint8_t, limit> buffer;
  size_t size = e - kRecordHeader;
  std::memcpy(buffer.data(), data.data() + kRecordHeader, size);
  for (;;) {
    const size_t o = e;
    if (count < o + kRecordHeader) {
      return o + kRecordHeader <= limit ? Start::more(o + kRecordHeader) : Start::unknown();
    }
    const size_t length = recordLength(data.data(), o);
    if (length == 0) return Start::unknown();
    e = o + kRecordHeader + length;
    if (e > limit) return Start::unknown();
    if (count < e) return Start::more(e);
    std::memcpy(buffer.data() + size, data.data() + o + kRecordHeader, length);
    size += length;
    uint32_t hello = 0;
    switch (gathered(std::span<const uint8_t>(buffer.data(), size), hello)) {
      case Gathered::bad:
        return Start::unknown();
      case Gathered::done:
        return tlsHello(std::span<const uint8_t>(buffer.data(), size), hello);
      case Gathered::more:
        break;
    }
  }
}

Wire::Start Wire::tlsHello(std::span<const uint8_t> handshake, size_t length) {
  Reader body(handshake.subspan(kHandshakeHeader, length));
  const auto version = body.take(2);
  if (!version || (*version)[0] != 3 || (*version)[1] < 1 || (*version)[1] > 3) return Start::unknown();
  if (!body.take(32)) return Start::unknown();
  const auto session = body.vector(1);
  if (!session || session->size() > 32) return Start::unknown();
  const auto suites = body.vector(2);
  if (!suites || suites->empty() || suites->size() % 2 != 0) return Start::unknown();
  const auto compression = body.vector(1);
  if (!compression || std::find(compression->begin(), compression->end(), 0) == compression->end()) {
    return Start::unknown();
  }
  const auto extensions = body.vector(2);
  if (!extensions || !body.empty()) return Start::unknown();

  // The name is normalised only once every extension proved well formed. The walk steps over a
  // dozen or more extensions of every browser's hello, so it works on plain pointers.
  std::optional<std::span<const uint8_t>> name;
  const uint8_t* at = extensions->data();
  const uint8_t* const end = at + extensions->size();
  while (at != end) {
    if (end - at < 4) return Start::unknown();
    const uint16_t type = be16(at);
    const size_t size = be16(at + 2);
    at += 4;
    if (static_cast<size_t>(end - at) < size) return Start::unknown();
    const std::span<const uint8_t> extension(at, size);
    at += size;
    if (type != 0) continue;
    if (name) return Start::unknown();
    Reader server_name(extension);
    const auto list = server_name.vector(2);
    if (!list || !server_name.empty() || list->empty()) return Start::unknown();
    Reader entries(*list);
    if ((*entries.take(1))[0] != 0) return Start::unknown();
    name = entries.vector(2);
    if (!name || !entries.empty()) return Start::unknown();
  }
  if (!name) return Start::unknown();
  auto normal = clientName(*name);
  if (!normal) return Start::unknown();
  return Start::tls(std::move(*normal));
}

Wire::Start Wire::httpStart(std::span<const uint8_t> data) {
  const uint8_t* d = data.data();
  const size_t count = data.size();
  std::optional<std::string> host;
  size_t pos = 0;
  bool request_line = true;

  for (;;) {
    const size_t line = pos;
    // The field name runs up to the first byte that is not a token character; what follows is
    // scanned for the line's end and its control characters.
    const size_t name_end = tokenRun(d, line, count);
    const Line scanned = scanLine(d, name_end, count);
    const size_t end = scanned.end;

    if (end == count) {
      // The data ends inside this line: it must still be able to become a valid one.
      if (line < count) {
        if (scanned.control) return Start::unknown();
        if (request_line && (name_end == line || (name_end < count && d[name_end] != ' '))) {
          return Start::unknown();
        }
      }
      if (count == limit) return Start::unknown();
      return Start::more(std::clamp<size_t>(2 * count, 256, limit));
    }
    if (d[end] == '\n') return Start::unknown();
    if (end + 1 == count) return end + 2 > limit ? Start::unknown() : Start::more(end + 2);
    if (d[end + 1] != '\n') return Start::unknown();
    pos = end + 2;

    if (request_line) {
      // Method, target and version, split at single spaces.
      request_line = false;
      if (name_end == line || d[name_end] != ' ') return Start::unknown();
      const size_t target = name_end + 1;
      const size_t target_end = targetRun(d, target, end);
      if (target_end == target || target_end == end || d[target_end] != ' ') return Start::unknown();
      const std::string_view version(reinterpret_cast<const char*>(d) + target_end + 1, end - target_end - 1);
      if (version != "HTTP/1.1" && version != "HTTP/1.0") return Start::unknown();
      continue;
    }

    if (end == line) {
      if (!host) return Start::unknown();
      return Start::http(std::move(*host));
    }
    if (name_end == line || name_end == end || d[name_end] != ':' || scanned.control) return Start::unknown();
    const std::string_view field(reinterpret_cast<const char*>(d) + line, name_end - line);
    if (field.size() != 4 || (field[0] | 0x20) != 'h' || (field[1] | 0x20) != 'o' || (field[2] | 0x20) != 's' ||
        (field[3] | 0x20) != 't') {
      continue;
    }
    if (host) return Start::unknown();

    // The value without its surrounding spaces and tabs, split at its colons.
    size_t from = name_end + 1, to = end;
    while (from < to && (d[from] == ' ' || d[from] == '\t')) ++from;
    while (to > from && (d[to - 1] == ' ' || d[to - 1] == '\t')) --to;
    size_t colon = from;
    while (colon < to && d[colon] != ':') ++colon;
    if (colon < to) {
      // The port: 1 to 5 digits, at most 65,535; a second colon fails here too.
      const size_t digits = to - colon - 1;
      if (digits == 0 || digits > 5) return Start::unknown();
      uint32_t number = 0;
      for (size_t i = colon + 1; i < to; ++i) {
        if (d[i] < '0' || d[i] > '9') return Start::unknown();
        number = number * 10 + static_cast<uint32_t>(d[i] - '0');
      }
      if (number > 65535) return Start::unknown();
    }
    host = dnsName(std::string_view(reinterpret_cast<const char*>(d) + from, colon - from));
    if (!host) return Start::unknown();
  }
}

std::optional<Wire::Question> Wire::question(std::span<const uint8_t> data) {
  constexpr size_t kHeader = 12;
  constexpr size_t kMaxTargets = 128;
  const uint8_t* d = data.data();
  const size_t count = data.size();
  if (count < kHeader || count > limit) return std::nullopt;
  if (d[2] > 7 || d[4] != 0 || d[5] != 1) return std::nullopt;

  std::array<char, kMaxWebsiteName> name;
  size_t size = 0;
  std::array<uint16_t, kMaxTargets> targets;
  size_t followed = 0;
  size_t fixed = 0;  // where the type and class lie, once known
  size_t pos = kHeader;
  for (;;) {
    if (pos >= count) return std::nullopt;
    const uint8_t b = d[pos];
    if (b == 0) {
      if (followed == 0) fixed = pos + 1;
      break;
    }
    if (b >= 192) {
      if (pos + 1 >= count) return std::nullopt;
      const uint16_t target = static_cast<uint16_t>((b & 0x3f) << 8 | d[pos + 1]);
      if (target < kHeader || target >= count) return std::nullopt;
      if (followed == 0) fixed = pos + 2;
      if (target >= fixed && target < fixed + 4) return std::nullopt;
      if (std::find(targets.begin(), targets.begin() + followed, target) != targets.begin() + followed) {
        return std::nullopt;
      }
      if (followed == kMaxTargets) return std::nullopt;
      targets[followed++] = target;
      pos = target;
      continue;
    }
    if (b >= 64) return std::nullopt;
    if (count - pos - 1 < b) return std::nullopt;
    const uint8_t* label = d + pos + 1;
    if (std::memchr(label, '.', b) != nullptr) return std::nullopt;
    const size_t joined = size + (size ? 1 : 0) + b;
    if (joined > kMaxWebsiteName) return std::nullopt;
    if (size) name[size++] = '.';
    std::memcpy(name.data() + size, label, b);
    size += b;
    pos += 1 + b;
  }

  if (count - fixed < 4) return std::nullopt;
  if (be16(d + fixed + 2) != 1) return std::nullopt;
  const uint16_t type = be16(d + fixed);
  if (size == 0) return Question{".", type};
  auto normal = normalizeWebsiteName(std::string_view(name.data(), size));
  if (!normal) return std::nullopt;
  return Question{std::move(*normal), type};
}

}  // namespace tavmin::extension
