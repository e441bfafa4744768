// A broker request frame's body, from whoever started the role. Whatever the bytes, the decoder
// answers a request that keeps every rule or invalid_invocation, and a decoded batch is judged by
// the lease store without a crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "macos/helper/broker.h"
#include "macos/helper/records.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin::macos::helper;
  auto request = DecodeBrokerRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request.ok()) {
    Check(CodeOf(request.error(), "") == "invalid_invocation");
    return 0;
  }
  Check(request->Version == 1 && request->RequestID >= 1 && request->RequestID <= kMaxBrokerInteger);
  Check(request->AuthorityEpoch <= kMaxBrokerInteger && request->Batch.Leases.size() <= kMaxLeases);
  const std::string& op = request->Operation;
  const bool batch = op == "replace_execution" || op == "activate_execution";
  Check(batch || op == "status" || op == "withdraw_execution" || op == "stop");
  for (const ExecutionLease& l : request->Batch.Leases) {
    auto canonical = canonicalUUID(l.AccountUUID);
    Check(canonical && *canonical == l.AccountUUID);
  }
  if (batch) {
    LeaseStore store;
    Check(!store.Resume(0));
    (void)store.Replace(request->Batch.Revision, request->Batch.Leases, 1000, 1);
    (void)store.Status(1000);
  }
  return 0;
}
