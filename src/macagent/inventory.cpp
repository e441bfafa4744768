/*
 * Builds the capabilities a host reports and decides whether a sync can leave the inventory out.
 * An inventory goes through canonicalInventory(), which fixes order and field boundaries, then
 * inventoryDigest(), which ties it to one incarnation and enrollment; the class then compares
 * digests instead of inventories. A digest is first offered, and becomes accepted in a later
 * unchanged() call whose capsule shows a completed sync, so the answer depends on the calls that
 * came before. mu_ guards both digests and the sequence and time of the offer.
 */
#include "macagent/inventory.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>
#include <utility>

#include "base/bytes.h"
#include "strictjson/record.h"

namespace tavmin::macagent {
namespace {

void appendField(std::string& out, std::string_view field) {
  const auto n = static_cast<uint32_t>(field.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(field);
}

// The leading byte keeps an absent value apart from an empty one: absent is a single 0 byte, empty
// is a 1 byte and four zero length bytes.
void appendOptional(std::string& out, const std::optional<std::string>& field) {
  out.push_back(field ? '\1' : '\0');
  if (field) appendField(out, *field);
}

}  // namespace

wire::Capabilities hostCapabilities(wire::Capabilities base, std::string os_version, std::string os_build,
                                    bool website_filter) {
  base.os_version = std::move(os_version);
  base.os_build = std::move(os_build);
  base.measurement = "foreground_unlocked";
  base.enforcement = "sign_out";
  base.tamper_signals = {"agent_stopped",   "agent_uninstalled", "application_removed", "clock_changed",
                         "desktop_helper_off", "extra_admin",   "protected_bypass",    "timezone_changed"};
  if (website_filter) base.tamper_signals.emplace_back("protection_off");
  base.applications.measurement = "partial";
  base.applications.enforcement = "quit_best_effort";
  base.limitations = {"preboot_unmanaged", "admin_tampering", "application_controls_v1_best_effort",
                      "application_observer_partial",
                      website_filter ? "website_filter_partial" : "website_filter_unavailable"};
  // Without the filter the value from base stays as it was passed in.
  if (website_filter) base.websites.enforcement = "system_filter";
  return base;
}

base::Result<std::string> canonicalInventory(const wire::Inventory& inventory) {
  // The revision and the accounts (one entry on this platform) as JSON; then each application, in
  // canonical order, as its length-prefixed fields, which is as deterministic and costs a fraction
  // of writing 512 records as JSON.
  wire::Inventory head;
  head.revision = inventory.revision;
  head.accounts = inventory.accounts;
  auto json = strictjson::MarshalChecked(head);
  if (!json.ok()) return json.error();
  // Pointers are sorted, so the caller's inventory keeps its order and no record is copied.
  std::vector<const wire::InventoryApplication*> order;
  order.reserve(inventory.applications.size());
  size_t bytes = json->size();
  for (const wire::InventoryApplication& a : inventory.applications) {
    order.push_back(&a);
    // 23 is five 4-byte lengths plus three presence bytes. An absent field writes no length, so
    // the sum is an upper bound for the reserve.
    bytes += 23 + a.native_id.size() + a.name.size() + a.bundle_id.value_or("").size() + a.path.value_or("").size() +
             a.publisher.value_or("").size();
  }
  std::stable_sort(order.begin(), order.end(), [](const wire::InventoryApplication* a, const wire::InventoryApplication* b) {
    if (a->native_id != b->native_id) return a->native_id < b->native_id;
    return a->name < b->name;
  });
  std::string out = std::move(*json);
  out.reserve(bytes);
  for (const wire::InventoryApplication* a : order) {
    appendField(out, a->native_id);
    appendField(out, a->name);
    appendOptional(out, a->bundle_id);
    appendOptional(out, a->path);
    appendOptional(out, a->publisher);
  }
  return out;
}

std::string inventoryDigest(std::string_view incarnation, std::string_view enrollment_id, std::string_view canonical) {
  std::string input;
  // 12 is the three 4-byte lengths.
  input.reserve(12 + incarnation.size() + enrollment_id.size() + canonical.size());
  appendField(input, incarnation);
  appendField(input, enrollment_id);
  appendField(input, canonical);
  return base::Sha256Hex(input);
}

base::Result<bool> inventoryReports::unchanged(const core::Capsule& state, const wire::Inventory& inventory) {
  auto canonical = canonicalInventory(inventory);
  if (!canonical.ok()) return canonical.error();
  const std::string digest = inventoryDigest(state.store_incarnation, state.enrollment.enrollment_id, *canonical);
  std::lock_guard lock(mu_);
  if (state.pending) return false;
  // An offer made at sequence 7 is accepted at 8 with a different sync time. At 7 or 9, or with
  // the same time, it is dropped below and has to be made again.
  if (!offered_.empty() && state.request_sequence == sequence_ + 1 && !state.last_sync.Equal(lastSync_)) {
    accepted_ = offered_;
  }
  offered_.clear();
  // A match records no new offer, so accepted_ alone answers the calls that follow.
  if (!accepted_.empty() && digest == accepted_) return true;
  offered_ = digest;
  sequence_ = state.request_sequence;
  lastSync_ = state.last_sync;
  // From here the older digest no longer counts, so going back to the earlier inventory is
  // reported in full too.
  accepted_.clear();
  return false;
}

void inventoryReports::required() {
  std::lock_guard lock(mu_);
  offered_.clear();
  accepted_.clear();
}

}  // namespace tavmin::macagent
