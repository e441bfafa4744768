/*
 * Remembers flows in a ring of slots, found through a hash table of slot numbers, and reads the
 * real user id from an audit token. The methods that add to the cache look the flow up once and
 * hand the result to insertIfNeeded, which takes the next slot only for a flow not found. Slots,
 * entries and table must change together, and unlink must run while the slot still names its flow.
 */
#include "extension/flow_memory.h"

#include <algorithm>

namespace tavmin::extension {

FlowCache::FlowCache(size_t capacity) : slots_(std::max<size_t>(capacity, 1)), entries_(slots_.size()) {
  // A power of two, so that size - 1 works as a mask, and at least four times the slots, so that
  // each probe meets a free place: 4096 slots give 16384 places.
  size_t table = 2;
  while (table < 4 * slots_.size()) table *= 2;
  table_.assign(table, Place{});
}

uint32_t FlowCache::find(const FlowID& flow) const {
  const uint32_t hash = hashOf(flow);
  const size_t mask = table_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const Place& place = table_[at];
    if (place.slot == kFree || (place.hash == hash && *slots_[place.slot] == flow)) return place.slot;
  }
}

void FlowCache::unlink(uint32_t slot) {
  const size_t mask = table_.size() - 1;
  size_t hole = hashOf(*slots_[slot]) & mask;
  while (table_[hole].slot != slot) hole = (hole + 1) & mask;
  table_[hole] = Place{};
  // Later members of the run move back into the hole unless that would put them before their own
  // position, so every look-up still meets its flow before a free place.
  for (size_t at = (hole + 1) & mask; table_[at].slot != kFree; at = (at + 1) & mask) {
    const size_t home = table_[at].hash & mask;
    // Stays when home lies after the hole and not past at, counted round the end. With 16 places,
    // hole 14 and at 1, home 15 stays and home 13 moves.
    const bool stays = hole <= at ? (hole < home && home <= at) : (hole < home || home <= at);
    if (stays) continue;
    table_[hole] = table_[at];
    table_[at] = Place{};
    hole = at;
  }
}

const FlowCache::Entry* FlowCache::entry(const FlowID& flow) const {
  const uint32_t slot = find(flow);
  return slot == kFree ? nullptr : &entries_[slot];
}

std::optional<std::string_view> FlowCache::operator[](const FlowID& flow) const {
  const Entry* e = entry(flow);
  if (e == nullptr || !e->name) return std::nullopt;
  return std::string_view(*e->name);
}

bool FlowCache::directChrome(const FlowID& flow, const std::function<bool()>& evaluate) {
  const uint32_t slot = find(flow);
  if (slot != kFree && entries_[slot].directChrome) return *entries_[slot].directChrome;
  // evaluate must not change the cache, because slot was looked up before it runs and is used
  // after.
  const bool answer = evaluate();
  insertIfNeeded(flow, slot).directChrome = answer;
  return answer;
}

void FlowCache::remember(const FlowID& flow, std::string_view name) {
  const uint32_t slot = find(flow);
  if (slot != kFree && entries_[slot].name) return;
  insertIfNeeded(flow, slot).name = std::string(name);
}

void FlowCache::remove(const FlowID& flow) {
  const uint32_t slot = find(flow);
  if (slot == kFree) return;
  unlink(slot);
  slots_[slot].reset();
  entries_[slot] = Entry{};
  --size_;
}

FlowCache::Entry& FlowCache::insertIfNeeded(const FlowID& flow, uint32_t found) {
  if (found != kFree) return entries_[found];
  const uint32_t slot = static_cast<uint32_t>(next_);
  // A slot emptied by remove has nothing to unlink, so size_ then grows by one.
  if (slots_[slot]) {
    unlink(slot);
    --size_;
  }
  slots_[slot] = flow;
  Entry& e = entries_[slot];
  e.slot = slot;
  e.name.reset();
  e.directChrome.reset();
  const uint32_t hash = hashOf(flow);
  size_t at = hash & (table_.size() - 1);
  while (table_[at].slot != kFree) at = (at + 1) & (table_.size() - 1);
  table_[at] = Place{slot, hash};
  ++size_;
  next_ = next_ + 1 == slots_.size() ? 0 : next_ + 1;
  return e;
}

std::optional<uint32_t> flowUID(std::optional<std::span<const uint8_t>> auditToken) {
  if (!auditToken || auditToken->size() != 32) return std::nullopt;
  // The words are in host order; the real uid is the fourth.
  uint32_t ruid = 0;
  // Copied because the bytes need not be aligned; three words of 4 bytes come before it.
  std::memcpy(&ruid, auditToken->data() + 12, sizeof ruid);
  return ruid;
}

}  // namespace tavmin::extension
