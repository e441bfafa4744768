#include "core/engine/status.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/saturating.h"
#include "wire/codec.h"

namespace tavmin::core {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr nanoseconds kGrace = seconds(60);
constexpr nanoseconds kWarningFrom = minutes(10);
constexpr nanoseconds kNoCreditGrace = seconds(300);
constexpr int64_t kNanosPerMilli = 1'000'000;

// SHA-256 (FIPS 180-4) of a short text, as 64 lower-case hexadecimal digits. Only names warning
// periods, so it is kept here rather than pulling a crypto library into the engine.
std::string sha256Hex(std::string_view text) {
  static constexpr std::array<uint32_t, 64> k = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };

  std::string msg(text);
  const uint64_t bits = static_cast<uint64_t>(text.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bits >> (i * 8)) & 0xff));

  for (size_t block = 0; block < msg.size(); block += 64) {
    std::array<uint32_t, 64> w{};
    for (size_t i = 0; i < 16; ++i) {
      for (size_t b = 0; b < 4; ++b) {
        w[i] = (w[i] << 8) | static_cast<uint8_t>(msg[block + i * 4 + b]);
      }
    }
    for (size_t i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::array<uint32_t, 8> v = h;
    for (size_t i = 0; i < 64; ++i) {
      const uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
      const uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
      const uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
      const uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      const uint32_t t2 = s0 + maj;
      v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    for (size_t i = 0; i < 8; ++i) h[i] += v[i];
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint32_t word : h) {
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(word >> shift) & 0xf]);
  }
  return out;
}

std::string shownState(std::string_view state) {
  if (state == "limited" || state == "blocked" || state == "offline" || state == "unknown" ||
      state == "downtime" || state == "no_limit") {
    return std::string(state);
  }
  if (state == "policy_unavailable") return "blocked";
  return "unknown";
}

wire::StatusAsk askFor(const SessionInput& input, const wire::SessionStatus& s) {
  const std::string ask_state = input.state == "policy_unavailable" ? input.state : s.state;
  const bool pending = input.pending || (s.request && s.request->status == "pending");
  const bool throttled = s.request && s.request->retry_after && input.now.Before(parse(*s.request->retry_after));
  if (ask_state == "unknown" || ask_state == "policy_unavailable") return {false, "unknown"};
  if (ask_state == "no_limit") return {false, "no_limit"};
  if (!input.connected || ask_state == "offline") return {false, "offline"};
  if (pending) return {false, "pending"};
  if (throttled) return {false, "throttled"};
  return {true, std::nullopt};
}

}  // namespace

const base::Error& ErrRequestUnavailable() {
  static const base::Error err = base::New("request unavailable");
  return err;
}

wire::Instant instant(const base::Time& t) { return t.StripMonotonic().UTC().Format(); }

base::Time parse(std::string_view text) {
  base::Result<base::Time> parsed = base::Time::Parse(text);
  return parsed.ok() ? *parsed : base::Time();
}

Projection projectVerdict(const SessionInput& input, const Ledger& ledger) {
  Projection best;
  bool found = false;
  auto offer = [&](const base::Time& at, std::string reason, std::string key) {
    if (found && !at.Before(best.at)) return;
    best = Projection{at, std::move(reason), std::move(key)};
    found = true;
  };
  for (const Window& window : ledger.windows) {
    if (window.start.After(ledger.now)) offer(window.start, window.reason, window.reason + "/" + window.instance);
  }
  if (ledger.limited) {
    if (ledger.credit_ms) {
      offer(ledger.now.AddMillis(*ledger.credit_ms), "allowance", "allowance/" + input.allowance_basis);
    }
    if (!input.connected) {
      // Offline, the session lasts as long as the lease time in hand plus what is left of the
      // grace for presence without lease time; a lease being renewed gives only the longer one.
      const nanoseconds held = base::SaturatingMillis(std::max<int64_t>(ledger.held_ms, 0));
      const nanoseconds grace = base::SatSub(kNoCreditGrace, ledger.no_credit);
      nanoseconds left;
      if (input.lease && input.lease->closed) {
        left = std::max(held, grace);
      } else {
        left = grace > nanoseconds(0) ? base::SaturatingAdd(held, grace) : held;
      }
      offer(ledger.now.Add(left), ledger.unavailable.empty() ? "lease" : ledger.unavailable,
            "lease/" + (input.lease ? input.lease->id : ledger.date));
    }
  }
  return found ? best : Projection{};
}

RenderedStatus renderStatus(const SessionInput& input, const Ledger& ledger, const Verdict& soon,
                            const Notice& notice) {
  RenderedStatus out;
  wire::SessionStatus& s = out.status;
  s = input.status;
  if (s.websites.health.empty()) {
    s.websites.health = "unknown";
    s.websites.enforcement = "unavailable";
  }
  if (s.health.health.empty()) {
    s.health.health = "unknown";
    s.health.stale = true;
  }
  s.state = shownState(input.state);
  s.connected = input.connected;
  s.phase = "normal";
  s.warning_period.reset();
  s.remaining_ms.reset();
  s.deadline.reset();
  s.state_ends_at.reset();
  s.lease.reset();
  s.lower_bound = true;

  const bool websites_required = !s.website_blocks.empty() || input.website_categories;
  if (!websites_required || (s.websites.enforcement == "active" && !s.websites.code)) {
    s.websites.health = "healthy";
  } else if (s.websites.health == "healthy") {
    s.websites.health = "degraded";
  }

  if ((s.state == "blocked" || s.state == "downtime") && input.state_end) s.state_ends_at = instant(*input.state_end);
  s.ask = askFor(input, s);
  if (input.lease) {
    s.lease = wire::StatusLease{input.lease->granted_ms, input.lease->spent_ms, instant(input.lease->expires_at)};
  }
  if (s.state == "unknown") return out;

  base::Time at;
  std::string reason;
  std::string key;
  const bool grace = !soon.kind.empty();
  if (!grace) {
    Projection projection = projectVerdict(input, ledger);
    at = projection.at;
    reason = std::move(projection.reason);
    key = std::move(projection.key);
  } else {
    const nanoseconds shown = notice.key == soon.key ? notice.present : nanoseconds(0);
    at = input.now.Add(std::max(kGrace - std::min(shown, kGrace), nanoseconds(0)));
    reason = soon.reason;
    key = soon.key;
  }

  if (!at.IsZero()) {
    const nanoseconds remaining =
        grace ? nanoseconds(0) : std::max(base::SatSub(at.Sub(input.now), kGrace), nanoseconds(0));
    s.remaining_ms = remaining.count() / kNanosPerMilli;
    const bool lease_expiry = !input.connected && remaining > kWarningFrom && reason == "lease";
    s.deadline = wire::StatusDeadline{lease_expiry ? "lease_expiry" : "sign_out", instant(at)};
    s.warning_period = sha256Hex(key);
    if (grace) {
      s.phase = "grace";
      wire::SessionEndingMessage ending;
      ending.payload = wire::SessionEndingPayload{reason, instant(at), "lock"};
      out.ending = std::move(ending);
      out.threshold = -1;
    } else {
      if (remaining <= kWarningFrom) s.phase = "warning";
      for (int threshold : {1, 5, 10}) {
        if (remaining <= minutes(threshold)) {
          out.threshold = threshold;
          break;
        }
      }
    }
    return out;
  }

  if (input.state_end) {
    s.deadline = wire::StatusDeadline{s.state == "downtime" ? "downtime_end" : "block_end", instant(*input.state_end)};
  } else if (input.reset_at) {
    s.deadline = wire::StatusDeadline{"resets", instant(*input.reset_at)};
  }
  return out;
}

wire::SessionStatus StatusOf(const SessionInput& input) {
  const Ledger ledger = input.ledger(SessionClock{}, false);
  return renderStatus(input, ledger, Soon(ledger), Notice{}).status;
}

base::Error CheckRequest(const wire::SessionStatus& status, const wire::SessionRequestTimeMessage& request) {
  if (!status.ask.allowed) return ErrRequestUnavailable();
  base::Result<std::string> encoded = wire::Encode("SessionRequestTimeMessage", request);
  return encoded.ok() ? base::Error() : encoded.error();
}

}  // namespace tavmin::core
