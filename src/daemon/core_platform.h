#pragma once
// The daemon's fallback platform and what the local control answers say about the state record.
//
// corePlatform is a Platform with no native enforcement: identity, inventory and capabilities
// come from the account inspection and the state record, and every native operation is refused,
// so the engine records native enforcement as unsupported. The enforcement host builds on it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "core/engine/capsule.h"
#include "core/engine/interfaces.h"
#include "failure/failure.h"
#include "localcontrol/protocol.h"
#include "macos/access.h"
#include "strictjson/value.h"

namespace tavmin::daemon {

inline const failure::Code ErrObservationUnavailable{"observation_unavailable"};

// "identity unavailable": the login could not be inspected, or names no account.
const base::Error& ErrIdentityUnavailable();

// The engine's account identity: a local login inspected through the helper's inspection role
// when this process runs unprivileged (real and effective uid both non-zero), else in process.
class coreIdentity final : public core::Identity {
 public:
  base::Result<core::IdentityFact> Inspect(const base::Context& ctx, std::string_view login) override;
};

// The identity fact of an inspection: its NativeIdentity checked by the contract, "protected" for
// an administrator or a system account. No partial fact: any failure is the whole answer.
base::Result<core::IdentityFact> identityFact(const base::Result<macos::Inspection>& inspected);

class corePlatform : public core::Platform {
 public:
  // identity inspects logins (a coreIdentity in the daemon); both must outlive the platform.
  corePlatform(core::Repository& repository, core::Identity& identity)
      : repository_(repository), identity_(identity) {}

  base::Result<core::Observation> Sample(const base::Context& ctx) override;
  base::Error Apply(const base::Context& ctx, const core::NativePlan& plan) override;
  base::Error Verify(const base::Context& ctx, const core::NativePlan& plan) override;
  base::Result<bool> Settle(const base::Context& ctx, const core::NativePlan& plan) override;
  base::Result<core::LockSubmit> PrepareLock(const base::Context& ctx) override;
  base::Result<core::IdentityFact> Inspect(const base::Context& ctx, std::string_view login) override;
  // One account, the record's selected login, and no applications.
  base::Result<wire::Inventory> Inventory(const base::Context& ctx, const core::Capsule& capsule) override;
  base::Result<wire::Capabilities> Capabilities(const base::Context& ctx) override;

  core::Repository& repository() { return repository_; }

 private:
  core::Repository& repository_;
  core::Identity& identity_;
};

// A corePlatform over repository with a coreIdentity of its own, both kept alive by the pointer;
// repository must outlive it.
std::shared_ptr<core::Platform> sharedCorePlatform(core::Repository& repository);

// The recovery codes under which a record no longer counts as enrolled, and which "pairing_status"
// reports as its code.
bool LocalRecoveryCode(std::string_view recovery);

// The status summary: member name to value, written as one JSON object in name order.
using statusSummary = std::map<std::string, strictjson::Value, std::less<>>;

// What "status" says of the state record; native_code is the local enforcement code (empty when
// native enforcement holds).
statusSummary coreSummary(const core::Capsule& capsule, std::string_view native_code);
std::string EncodeSummary(const statusSummary& summary);

// The data of a "pairing_status" answer: only that a newer client is required, and only while no
// recovery code stands.
std::optional<std::string> pairingStatusData(const core::Platform& platform, const localcontrol::Actor& actor,
                                             const core::Capsule& capsule);

}  // namespace tavmin::daemon
