#pragma once
// What the host adds to the fallback's capabilities and inventory, and the digests that let a sync
// leave out an inventory the controller already holds.
//
// inventoryReports has its own lock, a leaf: the sync task uses it without the host's mu.

#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "core/engine/capsule.h"
#include "wire/sync_request.h"

namespace tavmin::macagent {

// The fallback's capabilities with what the host knows of the Mac: its versions, its measurement
// and enforcement, its tamper signals and its limitations, which depend on the website filter.
wire::Capabilities hostCapabilities(wire::Capabilities base, std::string os_version, std::string os_build,
                                    bool website_filter);

// The inventory in canonical form: its applications taken in stable order of native id, then name
// (byte order). The form never leaves the process: it only has to be deterministic and to tell
// different inventories apart.
base::Result<std::string> canonicalInventory(const wire::Inventory& inventory);

// SHA-256 over the incarnation, the enrollment id and the canonical inventory, each after its
// length as a 4-byte big-endian number; 64 lower-case hexadecimal digits.
std::string inventoryDigest(std::string_view incarnation, std::string_view enrollment_id, std::string_view canonical);

class inventoryReports {
 public:
  // Whether the controller already holds this inventory. An offer counts as held once a sync has
  // completed after it: the request sequence advanced by exactly one and the last sync changed.
  // While an envelope is pending the answer is false and nothing changes, so a request in flight
  // is resent as it was prepared.
  base::Result<bool> unchanged(const core::Capsule& state, const wire::Inventory& inventory);
  // Forgets the offer and what the controller holds: the next inventory is reported in full.
  void required();

 private:
  std::mutex mu_;
  std::string offered_;
  wire::Counter sequence_ = 0;
  base::Time lastSync_;
  std::string accepted_;
};

}  // namespace tavmin::macagent
