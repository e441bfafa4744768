#pragma once
// The content filter's rules for one flow, free of any platform object: what a new flow deserves
// from its transport, port, remote address and host name; whether a name seen in its first bytes
// or remembered for it is blocked; which DNS queries are refused; and whether a flow is a direct
// browser flow. The provider gathers the facts and applies the answers under its own lock; the
// website verdicts come from the engine. Nothing here fails: a missing fact leads to inspection
// (or, for DNS, to letting the flow pass), and the one fail-closed rule is the engine's, which
// blocks a name that does not normalise.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "extension/website_rules.h"
#include "extension/website_tables.h"
#include "extension/wire.h"

namespace tavmin::extension {

enum class FilterTraffic { tcp, udp };

class FilterDecision {
 public:
  FilterDecision() = delete;

  // The outcomes of a new flow, in this order: pass without looking, refuse, look at the first
  // bytes of both directions, read the outbound datagrams as DNS queries.
  enum class Start { allow, drop, inspect, dns };

  // The first matching rule decides. directChrome is asked at most once, and only for a UDP flow to
  // port 53 while rules are present.
  static Start start(const WebsiteEngine& engine, FilterTraffic traffic, std::optional<uint16_t> port,
                     std::optional<std::string_view> address, std::optional<std::string_view> hostname,
                     const std::function<bool()>& directChrome);

  // Whether the flow is blocked by the name the platform gave (hostname), the result of its first
  // bytes (observed; unknown when there is none) or the name remembered for it.
  static bool blocks(const WebsiteEngine& engine, std::optional<std::string_view> hostname, const Wire::Start& observed,
                     std::optional<std::string_view> remembered);

  // Whether a DNS datagram asks for service bindings (SVCB or HTTPS), whose answers carry the keys
  // of encrypted client hellos and alternative endpoints the filter cannot see through.
  static bool blocksDNS(std::span<const uint8_t> datagram);

  // The outer server names under which encrypted client hellos are offered: a TLS server name in
  // this set hides the real one.
  static const TextSet& echPublicNames();

 private:
  static bool rulesPresent(const WebsiteEngine& engine);
  static bool blocked(const WebsiteEngine& engine, std::string_view name);
};

// Whether a flow comes straight from the browser: both audit tokens present and equal byte for
// byte, and the check of the application's token answers true. The check is not called otherwise.
bool directChrome(std::optional<std::span<const uint8_t>> appToken, std::optional<std::span<const uint8_t>> processToken,
                  const std::function<bool(std::span<const uint8_t>)>& check);

}  // namespace tavmin::extension
