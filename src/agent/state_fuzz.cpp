// A state directory's files are read back after crashes, disk damage and other releases' writes.
// Input: the bytes of "identity.json", a NUL byte, then the bytes of "capsule.json". Whatever the
// bytes, reading answers with a record or an error, never a crash; an accepted record writes back
// to a body that reads as the same record; the recovery selection reads only what it promises.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/detail.h"
#include "core/engine/capsule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string_view identity = split == std::string_view::npos ? std::string_view() : input.substr(0, split);
  std::string_view capsule = split == std::string_view::npos ? input : input.substr(split + 1);

  using namespace tavmin;
  base::Result<core::Capsule> record = agent::detail::DecodeCoreState(capsule, identity);
  if (record.ok()) {
    base::Result<std::string> body = core::EncodeCapsule(*record);
    if (!body.ok()) std::abort();
    base::Result<core::Capsule> again = core::DecodeCapsule(core::IndentCapsule(*body));
    if (!again.ok()) std::abort();
    base::Result<std::string> body_again = core::EncodeCapsule(*again);
    if (!body_again.ok() || *body_again != *body) std::abort();
  }

  core::Capsule selection = agent::detail::RecoverySelectionOf(capsule, identity);
  if (!selection.selected_login.empty()) {
    if (selection.store_incarnation.empty() || selection.selected_identity.text.empty()) std::abort();
    const std::string& id = selection.enrollment.enrollment_id;
    if (!id.empty()) {
      auto uuid = agent::detail::ParseUUID(id);
      if (!uuid || agent::detail::FormatUUID(*uuid) != id) std::abort();
    }
  }
  agent::detail::ValidOrigin(capsule);
  return 0;
}
