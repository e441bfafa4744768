#include "extension/flow_memory.h"

#include <algorithm>

namespace tavmin::extension {

FlowCache::FlowCache(size_t capacity) : slots_(std::max<size_t>(capacity, 1)) { entries_.reserve(slots_.size()); }

std::optional<std::string_view> FlowCache::operator[](const FlowID& flow) const {
  const auto it = entries_.find(flow);
  if (it == entries_.end() || !it->second.name) return std::nullopt;
  return std::string_view(*it->second.name);
}

bool FlowCache::directChrome(const FlowID& flow, const std::function<bool()>& evaluate) {
  if (const auto it = entries_.find(flow); it != entries_.end() && it->second.directChrome) {
    return *it->second.directChrome;
  }
  const bool answer = evaluate();
  insertIfNeeded(flow).directChrome = answer;
  return answer;
}

void FlowCache::remember(const FlowID& flow, std::string_view name) {
  if (const auto it = entries_.find(flow); it != entries_.end() && it->second.name) return;
  insertIfNeeded(flow).name = std::string(name);
}

void FlowCache::remove(const FlowID& flow) {
  const auto it = entries_.find(flow);
  if (it == entries_.end()) return;
  slots_[it->second.slot].reset();
  entries_.erase(it);
}

FlowCache::Entry& FlowCache::insertIfNeeded(const FlowID& flow) {
  if (const auto it = entries_.find(flow); it != entries_.end()) return it->second;
  std::optional<FlowID>& slot = slots_[next_];
  if (slot) entries_.erase(*slot);
  slot = flow;
  Entry& entry = entries_.emplace(flow, Entry{next_, std::nullopt, std::nullopt}).first->second;
  next_ = next_ + 1 == slots_.size() ? 0 : next_ + 1;
  return entry;
}

std::optional<uint32_t> flowUID(std::optional<std::span<const uint8_t>> auditToken) {
  if (!auditToken || auditToken->size() != 32) return std::nullopt;
  // The words are in host order; the real uid is the fourth.
  uint32_t ruid = 0;
  std::memcpy(&ruid, auditToken->data() + 12, sizeof ruid);
  return ruid;
}

}  // namespace tavmin::extension
