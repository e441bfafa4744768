#pragma once
// The website name in the first bytes a program sends on a connection, read without the platform's
// help: the server name of a TLS ClientHello or the Host of an HTTP/1.x request, and the one question
// of a DNS query. The content filter holds a flow while `start` asks for more and re-parses it from
// its first byte at each re-delivery, so every parse is a pure function of its bytes, allocates at
// most the name it answers (and, for a ClientHello spread over records, one gathering buffer on the
// stack), and never fails: outside bytes that do not fit the rules are simply not a name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tavmin::extension {

class Wire {
 public:
  Wire() = delete;

  // The most bytes of a flow ever examined, and the most a parse may ask for.
  static constexpr size_t limit = 16384;

  // The answer of a first-bytes parse.
  struct Start {
    enum class Kind { more, tls, http, unknown };

    Kind kind = Kind::unknown;
    // more: the bytes needed, counted from the flow's first byte (above those present, at most limit).
    size_t count = 0;
    // tls and http: the name, normalised.
    std::string name;

    Start() = default;
    static Start more(size_t n) { return Start(Kind::more, n); }
    static Start tls(std::string&& n) { return Start(Kind::tls, std::move(n)); }
    static Start http(std::string&& n) { return Start(Kind::http, std::move(n)); }
    static Start unknown() { return Start(); }

    bool operator==(const Start&) const = default;

   private:
    Start(Kind k, size_t n) : kind(k), count(n) {}
    Start(Kind k, std::string&& n) : kind(k), name(std::move(n)) {}
  };

  // The one question of a DNS query: its normalised name ("." for the root) and its type.
  struct Question {
    std::string name;
    uint16_t type = 0;

    bool operator==(const Question&) const = default;
  };

  // A flow's first bytes (only the first `limit` are looked at): the name they carry, the bytes
  // still needed, or unknown for anything that is not a well-formed TLS or HTTP/1.x start.
  static Start start(std::span<const uint8_t> data);

  // One DNS datagram: its question when it is a standard query with exactly one question of
  // class IN whose name normalises; none for anything else.
  static std::optional<Question> question(std::span<const uint8_t> data);

 private:
  class Reader;

  // The server name of a ClientHello's server_name extension; none when it is not a host name.
  static std::optional<std::string> clientName(std::span<const uint8_t> name);
  // The host part of an HTTP Host value; none when it is not a host name.
  static std::optional<std::string> dnsName(std::string_view name);

  static Start tlsStart(std::span<const uint8_t> data);
  // A ClientHello spread over records, the first of which ends at `first_end`.
  static Start tlsGathered(std::span<const uint8_t> data, size_t first_end);
  static Start tlsHello(std::span<const uint8_t> handshake, size_t length);
  static Start httpStart(std::span<const uint8_t> data);
};

}  // namespace tavmin::extension
