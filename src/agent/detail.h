#pragma once
// The agent module's pure steps, apart from the files, for its tests, fuzz target and benchmark.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/engine/capsule.h"

namespace tavmin::agent::detail {

// The origin rule: an https URL (scheme compared without regard to case) with a non-empty host
// name and an optional numeric port, and nothing else but an optional "/" path.
bool ValidOrigin(std::string_view origin);

// A UUID in any of the usual text forms (36 characters with hyphens, in braces, with the
// "urn:uuid:" prefix, or 32 hexadecimal digits), as 16 bytes.
std::optional<std::array<uint8_t, 16>> ParseUUID(std::string_view text);
// The canonical form: lower case, hyphenated, 36 characters.
std::string FormatUUID(const std::array<uint8_t, 16>& uuid);

// Steps of readCoreCapsule after the files were read: the strict reading of the record, the
// identity check, the origin rule, and the lenient reading of the cached sections. Any failure is
// ErrRecovery.
base::Result<core::Capsule> DecodeCoreState(std::string_view capsule_bytes, std::string_view identity_bytes);

// readCoreCapsule, also giving each member's length in the file.
base::Result<core::Capsule> ReadCoreCapsule(const std::string& dir,
                                            std::array<size_t, core::CapsuleBody::kMembers>* sizes);

// The incarnation named by the bytes of "identity.json", or ErrRecovery.
base::Result<std::string> DecodeIdentity(std::string_view identity_bytes);

// The recovery selection from the bytes of both files; the empty record when anything fails.
core::Capsule RecoverySelectionOf(std::string_view capsule_bytes, std::string_view identity_bytes);

// The size up to which a commit from previous (with its body and disk size) to next (with its
// body) may grow the disk form. What a change touched is read off the bodies member by member: next
// with some of previous's members put back encodes to previous's body exactly when every other
// member's piece is the same.
int64_t JournalLimit(const core::Capsule& next, const core::CapsuleBody& previous_body,
                     const core::CapsuleBody& next_body, int64_t disk_size);

}  // namespace tavmin::agent::detail
