#pragma once
// The content filter's memory of its flows: what is known about a flow (its website name and
// whether it comes straight from the browser), the flows whose first bytes are incomplete and are
// held for at most a second, and the account that owns a flow. Plain values: the provider keeps one
// of each and guards them with its lock; nothing here locks. Both tables are bounded at 4,096
// entries, the cache by forgetting its oldest flow, the held set by refusing new holds.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extension/wire.h"

namespace tavmin::extension {

// A flow's identifier, the 16 bytes of its UUID.
using FlowID = std::array<uint8_t, 16>;

struct FlowIDHash {
  size_t operator()(const FlowID& id) const noexcept {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, id.data(), 8);
    std::memcpy(&b, id.data() + 8, 8);
    return static_cast<size_t>((a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull >> 7);
  }
};

class FlowCache {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  struct Entry {
    size_t slot = 0;                   // the slot that names this entry's flow
    std::optional<std::string> name;   // the remembered website name
    std::optional<bool> directChrome;  // the remembered direct-browser answer
  };

  // A capacity of 0 is taken as 1: the ring needs a slot.
  explicit FlowCache(size_t capacity = kDefaultCapacity);

  // The remembered name; it stays valid until the cache next changes.
  std::optional<std::string_view> operator[](const FlowID& flow) const;

  // The remembered answer, or the answer of evaluate (run once, then remembered).
  bool directChrome(const FlowID& flow, const std::function<bool()>& evaluate);
  // The first name remembered for a flow stays.
  void remember(const FlowID& flow, std::string_view name);
  // Clears the flow's slot; the ring's position does not move.
  void remove(const FlowID& flow);

  const std::vector<std::optional<FlowID>>& slots() const { return slots_; }
  size_t next() const { return next_; }
  // The flow's entry, or null; valid until the cache next changes.
  const Entry* entry(const FlowID& flow) const;
  size_t size() const { return size_; }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;

  // The dictionary from flow to entry: an open-addressed table of slot numbers at most a quarter full
  // (short runs: a new flow costs a missed look-up, a removal and an insertion),
  // each entry kept beside its slot, so that a full ring takes in a new flow without allocating.
  // Each place keeps its flow's hash too: probing and moving places compare and place by it and
  // read a slot's identifier only when the hashes agree.
  struct Place {
    uint32_t slot = kFree;
    uint32_t hash = 0;
  };
  static uint32_t hashOf(const FlowID& flow) { return static_cast<uint32_t>(FlowIDHash{}(flow)); }
  // The slot of the flow, or kFree.
  uint32_t find(const FlowID& flow) const;
  // Takes the slot's flow out of the table (the slot still names it).
  void unlink(uint32_t slot);
  // The flow's entry, made in the next slot of the ring when there is none (the oldest flow of the
  // ring forgotten); found is the caller's look-up of the flow.
  Entry& insertIfNeeded(const FlowID& flow, uint32_t found);

  std::vector<std::optional<FlowID>> slots_;
  std::vector<Entry> entries_;  // entries_[i] belongs to the flow of slots_[i], when there is one
  std::vector<Place> table_;
  size_t next_ = 0;
  size_t size_ = 0;
};

// A dispatch time: CLOCK_MONOTONIC as the caller reads it, in nanoseconds. Held deadlines are
// these instants; the caller's timer fires on the same clock.
using DispatchTime = std::chrono::nanoseconds;

// The flows held for more of their first bytes. Flow is the provider's flow object, kept alive
// while it is held.
template <class Flow>
class HeldPrefixes {
 public:
  static constexpr size_t kLimit = 4096;
  // A flow is held at most this long after its first hold, however many bytes keep arriving.
  static constexpr DispatchTime kHold = std::chrono::seconds(1);

  struct Entry {
    Flow flow;
    size_t bytes = 0;  // the byte count when last held
    DispatchTime deadline{};
  };

  bool isEmpty() const { return entries_.empty(); }

  std::optional<DispatchTime> nextDeadline() const {
    std::optional<DispatchTime> earliest;
    for (const auto& [id, entry] : entries_) {
      if (!earliest || entry.deadline < *earliest) earliest = entry.deadline;
    }
    return earliest;
  }

  // The byte count to wait for, or none when the flow must not (or no longer) be held; then the
  // flow is no longer held.
  std::optional<size_t> peekBytes(const Wire::Start& observed, const FlowID& id, Flow flow, size_t bytes,
                                  DispatchTime now) {
    const auto it = entries_.find(id);
    const bool held = it != entries_.end();
    const DispatchTime deadline = held ? it->second.deadline : now + kHold;
    const bool give_up = observed.kind != Wire::Start::Kind::more || bytes >= observed.count ||
                         observed.count > Wire::limit || now >= deadline || (!held && entries_.size() >= kLimit);
    if (give_up) {
      if (held) entries_.erase(it);
      return std::nullopt;
    }
    if (held) {
      it->second = Entry{std::move(flow), bytes, deadline};
    } else {
      entries_.emplace(id, Entry{std::move(flow), bytes, deadline});
    }
    return observed.count;
  }

  void remove(const FlowID& id) { entries_.erase(id); }

  // The entries whose deadline is at or before now, no longer held; in no particular order.
  std::vector<Entry> expire(DispatchTime now) {
    std::vector<Entry> expired;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return expired;
  }

  const std::unordered_map<FlowID, Entry, FlowIDHash>& entries() const { return entries_; }

 private:
  std::unordered_map<FlowID, Entry, FlowIDHash> entries_;
};

// The real user id of a flow's owner, read from its 32-byte audit token; none for a token that is
// absent or of another length.
std::optional<uint32_t> flowUID(std::optional<std::span<const uint8_t>> auditToken);

}  // namespace tavmin::extension
