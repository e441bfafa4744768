#pragma once
// The helper's side of the fence journal: the started and proof records it writes into the
// daemon's fence directory, through the directory descriptor it inherited, and the ledger that
// decides whether a proof is written and with which outcome.
//
// A MutationLedger belongs to one task and has no lock of its own.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tavmin::macos::helper {

// The lower-case hexadecimal SHA-256 of a request frame's body, exactly as received.
std::string Digest(std::string_view body);

// {"call_nonce":..,"fence_version":"1.1","request_digest":..}. invalid_invocation for a nonce
// that is not 32 lower-case hexadecimal digits or a digest that is not 64.
base::Result<std::string> EncodeStarted(std::string_view nonce, std::string_view digest);
// The proof, with outcome "completed" or "no_mutation".
base::Result<std::string> EncodeProof(std::string_view nonce, std::string_view digest, std::string_view outcome);

using Call = std::function<base::Error()>;

struct MutationLedger {
  bool attempted = false;      // a change was attempted
  bool indeterminate = false;  // a change failed in a way that may have left the system half-changed
  bool begun = false;          // BeforeFirst has run
  Call BeforeFirst;            // run once before the first change; may be empty

  // Runs BeforeFirst once; native_access_unavailable when it fails, and the ledger stays not
  // begun, so a later Begin runs it again.
  base::Error Begin();
  // A change that may leave the system half-changed when it fails.
  base::Error Mutate(const Call& call);
  // A change whose failure leaves the system as it was, or in a state checked afterwards.
  base::Error Settled(const Call& call);

  // The proof of the finished call: none after an indeterminate change, "completed" after an
  // attempted one, "no_mutation" otherwise.
  std::optional<std::string_view> Outcome() const;
};

// Writes body as name + ".json" into the directory dir_fd: 0 written, 1 refused (the directory
// is not owned by euid or open to group or others, or a name is too long), 2 failed. A failure
// leaves neither a temporary file nor a partial record.
extern "C" int tavmin_fence_write(int dir_fd, const char* name, const char* body, size_t length, uid_t euid);

// tavmin_fence_write for a record: invalid_invocation for an empty body or a refusal,
// native_access_unavailable for a failure.
base::Error fenceWrite(int dir_fd, std::string_view name, std::string_view body, uid_t euid);

}  // namespace tavmin::macos::helper
