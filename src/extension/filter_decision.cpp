/*
 * Turns the facts of one flow into a verdict and keeps no state between calls. start judges a new
 * flow; for one it leaves to inspection, blocks can judge the names found later, and blocksDNS
 * judges single queries. With neither blocked domains nor categories, start and blocks refuse
 * nothing.
 */
#include "extension/filter_decision.h"

#include <algorithm>

#include "extension/names.h"

namespace tavmin::extension {

bool FilterDecision::rulesPresent(const WebsiteEngine& engine) {
  return !engine.rules().blocked.empty() || !engine.rules().categories.empty();
}

bool FilterDecision::blocked(const WebsiteEngine& engine, std::string_view name) {
  return engine.decide(name).action == WebsiteAction::block;
}

// The order matters. Port 53 is settled before the check for rules, so DNS passes without rules
// while other flows are still inspected. The port and address rules come before the host name, so
// UDP to 443 is dropped even for an allowed host.
FilterDecision::Start FilterDecision::start(const WebsiteEngine& engine, FilterTraffic traffic,
                                            std::optional<uint16_t> port, std::optional<std::string_view> address,
                                            std::optional<std::string_view> hostname,
                                            const std::function<bool()>& directChrome) {
  if (!port) return Start::inspect;
  const bool rules = rulesPresent(engine);
  // Only the browser's own queries are read: other programs' DNS, and DNS over TCP, pass.
  if (*port == 53) return traffic == FilterTraffic::udp && rules && directChrome() ? Start::dns : Start::allow;
  if (!rules) return Start::inspect;
  if (*port == 0) return Start::inspect;
  // DNS over TLS and QUIC carry names the filter cannot read.
  if (*port == 853) return Start::drop;
  if (traffic == FilterTraffic::udp && *port == 443) return Start::drop;
  if (address && WebsiteEngine::bypassAddress(*address)) return Start::drop;
  if (!hostname) return Start::inspect;
  WebsiteNameBuffer buffer;
  const std::optional<std::string_view> name = normalizeWebsiteName(*hostname, buffer);
  // Inspection is chosen here because handing the raw name to the engine would block it.
  if (!name) return Start::inspect;
  return blocked(engine, *name) ? Start::drop : Start::inspect;
}

// The remembered name counts only when the first bytes gave no name: an allowed TLS name wins over
// a blocked remembered one.
bool FilterDecision::blocks(const WebsiteEngine& engine, std::optional<std::string_view> hostname,
                            const Wire::Start& observed, std::optional<std::string_view> remembered) {
  if (!rulesPresent(engine)) return false;
  // A name already judged allowed as the platform's host name is not judged again: the engine's
  // answer for it cannot change within one call, and each judgement hashes every label of it.
  WebsiteNameBuffer buffer;
  std::optional<std::string_view> allowed;
  if (hostname) {
    if (const std::optional<std::string_view> name = normalizeWebsiteName(*hostname, buffer)) {
      if (blocked(engine, *name)) return true;
      allowed = name;
    }
  }
  // While allowed is empty the comparison is true for any name, so the engine is asked.
  const auto judge = [&](std::string_view name) { return name != allowed && blocked(engine, name); };
  switch (observed.kind) {
    case Wire::Start::Kind::tls:
      // These checks stay outside judge so that a platform host name already found allowed cannot
      // skip them.
      if (echPublicNames().contains(observed.name) || Bypass::name(observed.name)) return true;
      return judge(observed.name);
    case Wire::Start::Kind::http:
      return judge(observed.name);
    case Wire::Start::Kind::more:
    case Wire::Start::Kind::unknown:
      return remembered && judge(*remembered);
  }
  return false;
}

bool FilterDecision::blocksDNS(std::span<const uint8_t> datagram) {
  const std::optional<Wire::Question> question = Wire::question(datagram);
  return question && (question->type == 64 || question->type == 65);
}

const TextSet& FilterDecision::echPublicNames() {
  static const TextSet names{"cloudflare-ech.com"};
  return names;
}

bool directChrome(std::optional<std::span<const uint8_t>> appToken, std::optional<std::span<const uint8_t>> processToken,
                  const std::function<bool(std::span<const uint8_t>)>& check) {
  if (!appToken || !processToken) return false;
  // Tokens of different lengths are unequal, so 31 matching bytes against 32 fail.
  if (!std::ranges::equal(*appToken, *processToken)) return false;
  return check(*appToken);
}

}  // namespace tavmin::extension
