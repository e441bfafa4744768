// Reads arbitrary bytes as a stored state record. Whatever reads must write back, and what is
// written must read again to the same bytes: the daemon must never write a record it then
// refuses to read. Reading while binding must answer exactly as reading through the generic value,
// and a body read back member by member as the whole body reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/engine/capsule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  base::Result<core::StoredCapsule> streamed = core::DecodeStoredCapsule(bytes);
  base::Result<core::StoredCapsule> generic = core::reference::DecodeStoredCapsule(bytes);
  if (streamed.ok() != generic.ok()) std::abort();
  if (!streamed.ok()) {
    if (streamed.error().Message() != generic.error().Message()) std::abort();
  } else {
    const core::CachedSections& a = streamed->cached;
    const core::CachedSections& b = generic->cached;
    if (a.assignment_transition != b.assignment_transition || a.desired_state != b.desired_state ||
        a.usage_summary != b.usage_summary || a.time_request_results != b.time_request_results ||
        a.lease_results != b.lease_results || a.native_plan_desired != b.native_plan_desired ||
        a.verified_plan_desired != b.verified_plan_desired) {
      std::abort();
    }
    base::Result<std::string> x = core::EncodeCapsule(streamed->record);
    base::Result<std::string> y = core::EncodeCapsule(generic->record);
    if (x.ok() != y.ok() || (x.ok() && *x != *y)) std::abort();
  }

  base::Result<core::Capsule> first = core::DecodeCapsule(bytes);
  if (!first.ok()) return 0;
  base::Result<std::string> body = core::EncodeCapsule(*first);
  if (!body.ok()) std::abort();
  base::Result<core::Capsule> second = core::DecodeCapsule(core::IndentCapsule(*body));
  if (!second.ok()) std::abort();
  base::Result<std::string> again = core::EncodeCapsule(*second);
  if (!again.ok() || *again != *body) std::abort();

  base::Result<core::CapsuleBody> pieces = core::CapsuleBody::Encode(*first);
  if (!pieces.ok()) std::abort();
  core::Capsule read_back = std::move(first).value();
  if (pieces->ReadBack(read_back)) std::abort();
  base::Result<std::string> third = core::EncodeCapsule(read_back);
  if (!third.ok() || *third != *body) std::abort();
  return 0;
}
