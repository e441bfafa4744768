#pragma once
// Builders of the first bytes a program sends (TLS ClientHellos, HTTP request heads) and of DNS
// queries, for the extension's first-bytes tests and benchmarks: each field has a sound default,
// so a case changes exactly the one thing it is about.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavmin::testing::wire {

using Bytes = std::vector<uint8_t>;

inline void put8(Bytes& b, size_t v) { b.push_back(static_cast<uint8_t>(v)); }
inline void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put24(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  put16(b, v);
}
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void append(Bytes& b, std::string_view more) { b.insert(b.end(), more.begin(), more.end()); }
inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A vector with a 1- or 2-byte length.
inline Bytes vec8(const Bytes& v) {
  Bytes b;
  put8(b, v.size());
  append(b, v);
  return b;
}
inline Bytes vec16(const Bytes& v) {
  Bytes b;
  put16(b, v.size());
  append(b, v);
  return b;
}

struct Extension {
  uint16_t type = 0;
  Bytes data;
};

// A server_name extension listing these (name type, name) entries.
inline Extension serverNames(const std::vector<std::pair<uint8_t, std::string>>& entries) {
  Bytes list;
  for (const auto& [type, name] : entries) {
    put8(list, type);
    append(list, vec16(bytesOf(name)));
  }
  return {0, vec16(list)};
}
inline Extension serverName(const std::string& name) { return serverNames({{0, name}}); }

struct ClientHello {
  uint8_t type = 1;  // ClientHello
  uint8_t major = 3, minor = 3;
  size_t session_id = 32;
  size_t suites = 32;  // bytes of cipher suites
  Bytes compression{0};
  bool has_extensions = true;
  std::vector<Extension> extensions;
  size_t pad_to = 0;                // a padding extension (21) grows the handshake to this size
  std::optional<uint32_t> length;   // the handshake's length field, when it must lie
  Bytes trailing_body;              // bytes inside the body after the extensions

  // What a current browser sends: the name first, then the usual extensions, padded to 512 bytes
  // of handshake (517 bytes in one record).
  static ClientHello typical(const std::string& name) {
    ClientHello h;
    h.extensions = {
        serverName(name),
        {23, {}},
        {65281, {0}},
        {10, vec16({0x00, 0x1d, 0x00, 0x17, 0x00, 0x18, 0x00, 0x19})},
        {11, vec8({0})},
        {35, {}},
        {16, vec16({2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'})},
        {5, {1, 0, 0, 0, 0}},
        {13, vec16({4, 3, 8, 4, 4, 1, 5, 3, 8, 5, 5, 1, 8, 6, 6, 1})},
        {18, {}},
        {51, [] {
           Bytes share{0x00, 0x1d};
           append(share, vec16(Bytes(32, 0x42)));
           return vec16(share);
         }()},
        {45, vec8({1})},
        {43, vec8({3, 4, 3, 3})},
        {27, vec8({0, 2})},
    };
    h.pad_to = 512;
    return h;
  }

  Bytes extensionBytes(size_t padding) const {
    Bytes b;
    for (const Extension& e : extensions) {
      put16(b, e.type);
      append(b, vec16(e.data));
    }
    if (padding > 0) {
      put16(b, 21);
      append(b, vec16(Bytes(padding - 4, 0)));
    }
    return b;
  }

  Bytes body(size_t padding) const {
    Bytes b{major, minor};
    append(b, Bytes(32, 0x5a));
    append(b, vec8(Bytes(session_id, 0x11)));
    Bytes s;
    for (size_t i = 0; i < suites; ++i) s.push_back(static_cast<uint8_t>(i % 2 == 0 ? 0x13 : 1 + i / 2));
    append(b, vec16(s));
    append(b, vec8(compression));
    if (has_extensions) append(b, vec16(extensionBytes(padding)));
    append(b, trailing_body);
    return b;
  }

  Bytes handshake() const {
    Bytes content = body(0);
    if (has_extensions && pad_to > content.size() + 4 + 4) content = body(pad_to - content.size() - 4);
    Bytes b;
    put8(b, type);
    put24(b, length.value_or(static_cast<uint32_t>(content.size())));
    append(b, content);
    return b;
  }
};

// One record header: handshake (22), version 3.1 unless told.
inline Bytes recordHeader(size_t length, uint8_t type = 22, uint8_t major = 3, uint8_t minor = 1) {
  Bytes b{type, major, minor};
  put16(b, length);
  return b;
}

// The bytes split into handshake records of at most `chunk` bytes each.
inline Bytes records(const Bytes& payload, size_t chunk = 16384) {
  Bytes b;
  for (size_t at = 0; at < payload.size(); at += chunk) {
    const size_t n = std::min(chunk, payload.size() - at);
    append(b, recordHeader(n));
    b.insert(b.end(), payload.begin() + static_cast<ptrdiff_t>(at), payload.begin() + static_cast<ptrdiff_t>(at + n));
  }
  return b;
}

inline Bytes first(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(std::min(n, b.size()))); }

struct HttpHead {
  std::string request_line = "GET / HTTP/1.1";
  std::vector<std::string> lines;  // header lines, without their CR LF
  bool end = true;                 // the empty line that ends the block

  // What a browser sends for a page: about 300 bytes.
  static HttpHead typical(const std::string& host) {
    HttpHead h;
    h.request_line = "GET /articles/2026/first-bytes HTTP/1.1";
    h.lines = {
        "Host: " + host,
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
        "Accept-Language: en-GB,en;q=0.5",
        "Accept-Encoding: gzip, deflate",
        "Connection: keep-alive",
    };
    return h;
  }

  std::string text() const {
    std::string t = request_line + "\r\n";
    for (const std::string& l : lines) t += l + "\r\n";
    if (end) t += "\r\n";
    return t;
  }
  Bytes bytes() const { return bytesOf(text()); }
};

// A name in DNS wire form: its labels, then the zero byte.
inline Bytes dnsLabels(std::string_view dotted) {
  Bytes b;
  while (!dotted.empty()) {
    const size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    put8(b, label.size());
    append(b, label);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  put8(b, 0);
  return b;
}

struct DnsQuery {
  uint8_t flags = 0x01;  // recursion desired
  uint16_t questions = 1;
  Bytes name = dnsLabels("static.cdn.example.com");
  uint16_t type = 1;
  uint16_t klass = 1;
  Bytes trailing;  // after the question

  Bytes bytes() const {
    Bytes b{0x4a, 0x11};
    put8(b, flags);
    put8(b, 0);
    put16(b, questions);
    put16(b, 0);
    put16(b, 0);
    put16(b, 0);
    append(b, name);
    put16(b, type);
    put16(b, klass);
    append(b, trailing);
    return b;
  }
};

}  // namespace tavmin::testing::wire
