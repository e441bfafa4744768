/*
 * Serves one access request about a local account: a frame is read from a pipe, decoded strictly,
 * carried out, and answered with the state found afterwards. One table of operations drives both
 * the decoder, which takes its member rules from it, and the execution step, which takes its
 * identity checks from it. Changes made for a request go through a shared mutation ledger, whose
 * outcome decides whether a proof is written before the reply. A separate entry point places a
 * fixed recovery denial on an account directly, without a request or a ledger.
 */
#include "macos/helper/access.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "macos/helper/console.h"
#include "macos/helper/directory.h"
#include "macos/helper/frame.h"
#include "macos/helper/network.h"
#include "macos/helper/policies.h"
#include "macos/helper/session_end.h"
#include "macos/helper/ssh.h"
#include "strictjson/record.h"

namespace tavmin::macos::helper {
namespace {

inline const base::Error ErrProtectedAccount = Native("protected_account");

// How an operation treats a request member: kAbsent makes its presence an error, kRequired makes
// its absence one, and kOptional accepts both.
enum class Member { kAbsent, kRequired, kOptional };

// One row of the operation table. The three Member fields are applied while decoding, the two
// flags in Perform once the account has been resolved.
struct Operation {
  std::string_view name;
  Member resource_id;
  Member release_at;
  Member fence_nonce;
  bool identity_free;  // acts whoever the account has become meanwhile
  // Turns the operation away when the resolved account is protected, before anything is changed.
  bool refused_protected;
};

constexpr auto A = Member::kAbsent;
constexpr auto R = Member::kRequired;
constexpr auto O = Member::kOptional;

// Columns follow the fields of Operation: name, resource_id, release_at, fence_nonce,
// identity_free, refused_protected. So "install" needs all three members, insists on the same
// identity and refuses protected accounts, while "status" takes none of them and is the one row
// without a nonce. A new row also needs its own branch in operate, whose last line takes whatever
// is left.
constexpr std::array<Operation, 12> kOperations{{
    {"status", A, A, A, true, false},
    {"install", R, R, R, false, true},
    {"renew", R, R, R, false, false},
    {"remove", R, A, R, false, false},
    {"hold", O, A, R, true, false},
    {"release", O, A, R, true, false},
    {"ssh_deny", A, A, R, false, true},
    {"ssh_allow", A, A, R, true, false},
    {"end_session", A, A, R, false, true},
    {"network_enable", A, A, R, false, true},
    {"network_disable", A, A, R, false, false},
    {"network_off", A, A, R, false, false},
}};

// Returns null for an unknown name. A found pointer leads into the constant table, so it stays
// valid for the life of the program.
const Operation* findOperation(std::string_view name) {
  for (const Operation& op : kOperations) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

bool lowerHex32(const strictjson::Value& v) {
  const std::string& t = v.text();
  return v.is_string() && t.size() == 32 &&
         std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether a member meets its rule: absent where it must be, and 32 lower-case hexadecimal digits
// where it stands (every hexadecimal member of the request has that form).
bool meets(const strictjson::Value* member, Member rule, bool hex) {
  if (member == nullptr) return rule != Member::kRequired;
  if (rule == Member::kAbsent) return false;
  return !hex || lowerHex32(*member);
}

int64_t unixNow(base::Clock& clock) { return clock.Now().UnixSeconds(); }

// Puts the owned policy of an install or a renewal: within the window, by the renewal's rules,
// and not at all when it already stands exactly so.
base::Error putPolicy(std::string_view name, const AccessRequest& request, bool renew, MutationLedger& ledger,
                      int64_t now) {
  const int64_t release_at = *request.ReleaseAt;
  // The first test also keeps the difference positive. With now at 1000, a release_at of 1000 is
  // already too late.
  if (release_at <= now || release_at - now > kReleaseWindow) return ErrInvalidInvocation;
  // The content is built here only to have its range rule judged before any existing policy is
  // touched.
  if (base::Result<std::string> content = PolicyContent(release_at); !content.ok()) return content.error();
  base::Result<RecordPolicies> current = recordPolicies(name);
  if (!current.ok()) return current.error();
  const auto& policies = current->policies;
  auto existing = std::find_if(policies.begin(), policies.end(),
                               [&](const OwnedPolicy& p) { return p.ResourceID == request.ResourceID; });
  if (renew) {
    // A renewal only extends the one denial this resource placed; anything else on the account
    // means the state is not what the daemon believes.
    if (current->held || policies.size() != 1 || existing == policies.end()) return ErrReentryNotDenied;
    // A denial whose time has come can no longer be extended; at its exact release second it
    // already counts as over.
    if (now >= existing->ReleaseAt) return ErrReentryNotDenied;
    // With a standing release of 1000, a renewal to 950 is refused, one to 1000 changes nothing
    // below, and one to 1100 replaces the policy.
    if (release_at < existing->ReleaseAt) return ErrInvalidInvocation;
  }
  if (existing != policies.end()) {
    if (existing->ReleaseAt == release_at) return {};
    const OwnedPolicy old = *existing;
    // A different time means two mutations, the old policy off and then the new one on. If the
    // removal fails, the addition is not tried.
    if (base::Error err = ledger.Mutate([&] { return changePolicy(name, false, old.ResourceID, old.ReleaseAt); })) {
      return err;
    }
  }
  return ledger.Mutate([&] { return changePolicy(name, true, request.ResourceID, release_at); });
}

// Runs the one branch that matches the operation name. It relies on Perform having already looked
// the name up in the table and checked identity and protection.
base::Error operate(const AccessRequest& request, const Identity& identity, MutationLedger& ledger,
                    base::Clock& clock) {
  const std::string& name = request.Account.RecordName;
  const std::string_view op = request.Operation;
  if (op == "status") return {};
  if (op == "install") {
    // The policy comes first, so a failure here leaves the hold as it was. A policy that already
    // stands counts as success, and the hold is still cleared.
    if (base::Error err = putPolicy(name, request, false, ledger, unixNow(clock))) return err;
    return setHold(name, false, ledger);
  }
  if (op == "renew") return putPolicy(name, request, true, ledger, unixNow(clock));
  if (op == "remove") return withdraw(name, request.ResourceID, ledger);
  if (op == "hold" || op == "release") {
    // Both directions withdraw the resource's policy before the hold is set or cleared. The table
    // makes resource_id optional for them, so the id can be empty here.
    if (base::Error err = withdraw(name, request.ResourceID, ledger)) return err;
    // An administrator or system account is never held: a hold there only ever goes.
    return setHold(name, op == "hold" && !identity.Protected(), ledger);
  }
  if (op == "ssh_deny") return systemSSH().Deny(identity.RecordName, ledger);
  if (op == "ssh_allow") return systemSSH().Allow(ledger);
  if (op == "end_session") return endSession(request.Account, ledger, sessionDenials, clock);
  if (op == "network_enable") return ManageNetworkFilter(true, ledger);
  if (op == "network_disable") return ManageNetworkFilter(false, ledger);
  // Reached by "network_off", the only table name not matched above.
  return TurnOffNetworkFilter(ledger);
}

}  // namespace

// Turns a frame body into a request, or refuses it whole. The operation is found first because its
// table row decides which of the other members may or must be present.
base::Result<AccessRequest> DecodeAccessRequest(std::string_view body) {
  base::Result<strictjson::Value> v = strictObject(body);
  if (!v.ok()) return v.error();
  // An unknown member is refused rather than ignored, so a misspelt optional member cannot pass
  // unnoticed.
  for (const auto& [key, member] : v->object()) {
    if (key != "access_version" && key != "operation" && key != "account" && key != "resource_id" &&
        key != "release_at" && key != "fence_nonce") {
      return ErrInvalidInvocation;
    }
  }
  const strictjson::Value* operation = v->Find("operation");
  const Operation* op = operation != nullptr && operation->is_string() ? findOperation(operation->text()) : nullptr;
  if (op == nullptr) return ErrInvalidInvocation;
  const strictjson::Value* version = v->Find("access_version");
  if (version == nullptr || !version->is_string() || version->text() != kAccessVersion) return ErrInvalidInvocation;
  const strictjson::Value* account = v->Find("account");
  std::optional<Account> decoded = account != nullptr ? decodeAccount(*account) : std::nullopt;
  if (!decoded) return ErrInvalidInvocation;

  const strictjson::Value* resource = v->Find("resource_id");
  const strictjson::Value* release = v->Find("release_at");
  const strictjson::Value* nonce = v->Find("fence_nonce");
  // For example, a "status" carrying a fence_nonce fails here, while a "hold" without a
  // resource_id passes.
  if (!meets(resource, op->resource_id, true) || !meets(release, op->release_at, false) ||
      !meets(nonce, op->fence_nonce, true)) {
    return ErrInvalidInvocation;
  }
  AccessRequest request;
  request.Operation = std::string(op->name);
  request.Account = std::move(*decoded);
  if (resource != nullptr) request.ResourceID = resource->text();
  if (release != nullptr) {
    // Its range is the policy content's rule, judged where the policy is put.
    std::optional<int64_t> at = integral(*release);
    if (!at) return ErrInvalidInvocation;
    request.ReleaseAt = *at;
  }
  if (nonce != nullptr) request.FenceNonce = nonce->text();
  return request;
}

// Resolves the account, checks it against the request, runs the operation, then reads the state
// back for the response. An error at any step up to that first read back is returned in place of a
// response.
base::Result<AccessResponse> Perform(const AccessRequest& request, MutationLedger& ledger, base::Clock& clock) {
  const Operation* op = findOperation(request.Operation);
  if (op == nullptr) return ErrInvalidInvocation;
  const std::string& name = request.Account.RecordName;

  base::Result<Identity> identity = ResolveLocalAccount(name);
  if (!identity.ok()) {
    // These three can be answered for an account that no longer exists. A "hold" is not among
    // them, although it ignores identity changes too.
    const bool reads_absent = request.Operation == "status" || request.Operation == "release" ||
                              request.Operation == "ssh_allow";
    if (!reads_absent || !base::Is(identity.error(), ErrAccountUnavailable)) return identity.error();
    base::Result<bool> present = localRecordPresence(name);
    if (!present.ok()) return present.error();
    // Failing to resolve is not proof of absence. If the record is still there, the original error
    // stands and no absent response is given.
    if (*present) return identity.error();
    // The account is gone: nothing is changed, and only the ssh deny file can still name it.
    AccessResponse absent = RecordAbsentResponse();
    absent.AuthenticationAllowed = false;
    absent.ConsoleSession = false;
    absent.Held = false;
    absent.SSHDenied = systemSSH().Denied(name);
    absent.ObservedAt = unixNow(clock);
    return absent;
  }
  // The name alone is not enough, since a deleted account's name can be used again; both
  // identifiers must still match.
  if (!op->identity_free &&
      (request.Account.GeneratedUID != identity->GeneratedUID || request.Account.UID != identity->UID)) {
    return ErrIdentityChanged;
  }
  if (op->refused_protected && identity->Protected()) return ErrProtectedAccount;
  // The record's presence is asked for separately even after a successful resolve, and before
  // operate can change anything.
  base::Result<bool> present = localRecordPresence(name);
  if (!present.ok()) return present.error();
  if (!*present) return ErrAccountUnavailable;

  if (base::Error err = operate(request, *identity, ledger, clock)) return err;

  // Policies are read again after the operation, so the response shows what stands now and not
  // what was requested.
  base::Result<RecordPolicies> current = recordPolicies(name);
  if (!current.ok()) return current.error();
  AccessResponse response = CompletedResponse();
  response.Policies = std::move(current->policies);
  // Sorting by resource id gives the same policies the same order in every response.
  std::sort(response.Policies.begin(), response.Policies.end(),
            [](const OwnedPolicy& a, const OwnedPolicy& b) { return a.ResourceID < b.ResourceID; });
  response.Held = current->held;
  // The operation is already done by now, so a failed check is reported inside the completed
  // response and does not turn it into an error.
  base::Result<bool> allowed = authenticationAllowed(name);
  if (allowed.ok()) {
    response.AuthenticationAllowed = *allowed;
  } else {
    response.AuthenticationError =
        base::Is(allowed.error(), ErrAccountUnavailable) ? "account_unavailable" : "native_access_unavailable";
  }
  response.ConsoleSession = SessionActive(identity->UID, identity->RecordName);
  response.SSHDenied = systemSSH().Denied(identity->RecordName);
  response.ObservedAt = unixNow(clock);
  return response;
}

// Makes sure the account carries the reserved recovery denial and that authentication is really
// refused. It can be repeated: a denial already in place is left alone and only checked.
base::Error EnforcePackageRecovery(const Account& account) {
  if (::getuid() != 0 || ::geteuid() != 0) return ErrRootRequired;
  base::Result<Identity> identity = ResolveLocalAccount(account.RecordName);
  if (!identity.ok()) return identity.error();
  // Stricter than Perform: the resolved record name must equal the given one as well.
  if (identity->UID != account.UID || identity->GeneratedUID != account.GeneratedUID ||
      identity->RecordName != account.RecordName) {
    return ErrIdentityChanged;
  }
  if (identity->Protected()) return ErrProtectedAccount;

  // The denial is found by its reserved id; that id at any other time is not ours to overwrite.
  auto denied = [&]() -> base::Result<bool> {
    base::Result<RecordPolicies> current = recordPolicies(account.RecordName);
    if (!current.ok()) return current.error();
    for (const OwnedPolicy& p : current->policies) {
      if (p.ResourceID != kPackageRecoveryResource) continue;
      if (p.ReleaseAt != kMaxReleaseAt) return ErrOwnershipConflict;
      return true;
    }
    return false;
  };
  base::Result<bool> present = denied();
  if (!present.ok()) return present.error();
  if (!*present) {
    if (base::Error err = changePolicy(account.RecordName, true, kPackageRecoveryResource, kMaxReleaseAt)) return err;
    // Success of the change is not taken as proof; the policy must also be found on a second read.
    present = denied();
    if (!present.ok()) return present.error();
    if (!*present) return ErrReentryNotDenied;
  }
  // A policy on the record does not settle the matter, so the effective answer is asked for too,
  // and an account still allowed in is an error.
  base::Result<bool> allowed = authenticationAllowed(account.RecordName);
  if (!allowed.ok()) return allowed.error();
  if (*allowed) return ErrReentryNotDenied;
  return {};
}

// Runs one request from start to exit code. Failures before the pipe exists end with 1 and no
// reply; later ones are turned into a failed response and sent. The exit code is 0 only when a
// completed response was also written.
int RunAccess() {
  if (base::Error err = requirePrivilegedBroker()) return 1;
  base::Result<Pipe> pipe = NewPipe(0, 1, 0);
  if (!pipe.ok()) return 1;
  ::signal(SIGPIPE, SIG_IGN);

  base::Clock& clock = base::SystemClock();
  MutationLedger ledger;
  // Declared outside the lambda because the proof step needs it later. It stays empty when reading
  // or decoding fails, and then no proof is attempted.
  std::optional<AccessRequest> request;
  std::string digest;
  base::Result<AccessResponse> performed = [&]() -> base::Result<AccessResponse> {
    base::Result<std::string> body = pipe->ReadFrame();
    if (!body.ok()) return body.error();
    base::Result<AccessRequest> decoded = DecodeAccessRequest(*body);
    if (!decoded.ok()) return decoded.error();
    request = std::move(*decoded);
    if (request->Operation != "status") {
      // Taken over the body exactly as received, and used for both the started record and the
      // proof, so the two carry the same digest.
      digest = Digest(*body);
      // The hook holds references to request and digest, so both must be filled before Perform
      // runs and must outlive its use of the ledger.
      ledger.BeforeFirst = [&]() -> base::Error {
        base::Result<std::string> started = EncodeStarted(request->FenceNonce, digest);
        if (!started.ok()) return started.error();
        return fenceWrite(kFenceDescriptor, "started", *started, ::geteuid());
      };
    }
    return Perform(*request, ledger, clock);
  }();
  // A domain query that never answered ends with the role, not after it.
  endLingeringCommands();

  AccessResponse response = performed.ok() ? std::move(*performed)
                                           : FailedResponse(CodeOf(performed.error(), "native_access_unavailable"),
                                                            unixNow(clock));
  // A "status" has no nonce and so leaves no proof; neither does a ledger that reports no outcome.
  // The proof follows failed operations too, since the test does not look at performed.
  if (request && !request->FenceNonce.empty()) {
    if (std::optional<std::string_view> outcome = ledger.Outcome()) {
      base::Result<std::string> proof = EncodeProof(request->FenceNonce, digest, *outcome);
      // The proof is written before the reply. If it cannot be, even a completed operation is
      // answered as failed.
      if (!proof.ok() || fenceWrite(kFenceDescriptor, "proof", *proof, ::geteuid())) {
        response = FailedResponse("native_access_unavailable", unixNow(clock));
      }
    }
  }
  base::Result<std::string> encoded = strictjson::MarshalChecked(response);
  if (!encoded.ok() || pipe->WriteFrame(*encoded)) return 1;
  return response.Status == "completed" ? 0 : 1;
}

}  // namespace tavmin::macos::helper
