/*
 * Answers the system's program-start events from a store of leases that a parent process keeps up
 * to date over a pipe. Requests flow from serveBroker through DecodeBrokerRequest into execution,
 * which checks accounts against the local directory before LeaseStore takes a batch. Events flow
 * the other way in, from the native client's handler through the published hooks to
 * execution::handle, which asks the same store for the decision. Both paths meet at the store's
 * lock, and its latch and epoch tell a request when events have overtaken it. The order of life is
 * start, serve, stop: the gate is closed before the client is deleted, and a stopped execution
 * cannot be started again.
 */
#include "macos/helper/broker.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_set>
#include <utility>

#include "macos/helper/directory.h"
#include "macos/helper/native.h"
#include "macos/helper/observer.h"
#include "macos/helper/records.h"
#include "sim/es.h"
#include "strictjson/writer.h"

namespace tavmin::macos::helper {
namespace {

using strictjson::Value;

constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

// Program-start authorization, then the ten directory events of the session observer.
constexpr int kExecEvent = 0;
const std::vector<int> kExecSubscribed{kExecEvent, 141, 143, 142, 144, 132, 133, 134, 140, 138, 139};

// A plain non-negative integer (digits only) of at most max.
bool plainUnsigned(const Value* v, uint64_t max, uint64_t* out) {
  // The digit test runs first because from_chars alone would accept a prefix: "12.5" or "1e3"
  // would stop after the leading digits.
  if (v == nullptr || !v->is_number()) return false;
  const std::string& t = v->text();
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // A number too big for 64 bits fails through ec. One that fits but exceeds max has already been
  // written to *out, so callers must discard *out on false.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
  return ec == std::errc() && p == t.data() + t.size() && *out <= max;
}

bool text(const Value* v, std::string* out) {
  if (v == nullptr || !v->is_string()) return false;
  *out = v->text();
  return true;
}

// Checks shape and integer width only; the limits on lengths, uid, hash and expiry are left to
// LeaseStore::Replace, which knows the time.
std::optional<ExecutionLease> decodeLease(const Value& v) {
  if (!exactMembers(v, {"id", "binding_id", "identity_revision", "account_uuid", "uid", "code_directory_hash",
                        "expires_at_continuous_ms"})) {
    return std::nullopt;
  }
  ExecutionLease l;
  std::string uuid;
  uint64_t uid = 0;
  if (!text(v.Find("id"), &l.ID) || !text(v.Find("binding_id"), &l.BindingID) ||
      !plainUnsigned(v.Find("identity_revision"), UINT64_MAX, &l.IdentityRevision) ||
      !text(v.Find("account_uuid"), &uuid) || !plainUnsigned(v.Find("uid"), UINT32_MAX, &uid) ||
      !text(v.Find("code_directory_hash"), &l.CodeDirectoryHash) ||
      !plainUnsigned(v.Find("expires_at_continuous_ms"), UINT64_MAX, &l.ExpiresAtContinuousMS)) {
    return std::nullopt;
  }
  // Account ids are later compared as plain strings, in Replace and in verify, so one spelling has
  // to be settled here.
  std::optional<std::string> canonical = canonicalUUID(uuid);
  if (!canonical) return std::nullopt;
  l.AccountUUID = std::move(*canonical);
  // Loses nothing, since plainUnsigned capped the value at UINT32_MAX.
  l.UID = static_cast<uint32_t>(uid);
  return l;
}

// Guards exec_client, which tavmin_es_exec_start fills and tavmin_es_exec_stop empties.
std::mutex exec_mu;
std::unique_ptr<sim::es::Client> exec_client;

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The operation is read before anything else because it decides which members the request must
// have: five for the batch operations, three for the others.
base::Result<BrokerRequest> DecodeBrokerRequest(std::string_view body) {
  base::Result<Value> v = strictObject(body);
  if (!v.ok()) return ErrInvalidInvocation;
  BrokerRequest r;
  if (!text(v->Find("operation"), &r.Operation)) return ErrInvalidInvocation;
  const bool batch_operation = r.Operation == "replace_execution" || r.Operation == "activate_execution";
  if (batch_operation) {
    if (!exactMembers(*v, {"version", "request_id", "operation", "authority_epoch", "batch"})) {
      return ErrInvalidInvocation;
    }
  } else if (r.Operation == "status" || r.Operation == "withdraw_execution" || r.Operation == "stop") {
    if (!exactMembers(*v, {"version", "request_id", "operation"})) return ErrInvalidInvocation;
  } else {
    return ErrInvalidInvocation;
  }
  uint64_t version = 0;
  if (!plainUnsigned(v->Find("version"), UINT32_MAX, &version) ||
      !plainUnsigned(v->Find("request_id"), UINT64_MAX, &r.RequestID)) {
    return ErrInvalidInvocation;
  }
  r.Version = static_cast<uint32_t>(version);
  if (batch_operation) {
    if (!plainUnsigned(v->Find("authority_epoch"), kMaxBrokerInteger, &r.AuthorityEpoch)) return ErrInvalidInvocation;
    // The dereference relies on the exactMembers check above having required "batch"; the same
    // holds for "leases" below.
    const Value& batch = *v->Find("batch");
    if (!exactMembers(batch, {"revision", "leases"}) ||
        !plainUnsigned(batch.Find("revision"), UINT64_MAX, &r.Batch.Revision)) {
      return ErrInvalidInvocation;
    }
    const Value& leases = *batch.Find("leases");
    // The count is limited before memory is reserved and before any lease is decoded.
    if (!leases.is_array() || leases.array().size() > kMaxLeases) return ErrInvalidInvocation;
    r.Batch.Leases.reserve(leases.array().size());
    for (const Value& item : leases.array()) {
      std::optional<ExecutionLease> lease = decodeLease(item);
      if (!lease) return ErrInvalidInvocation;
      r.Batch.Leases.push_back(std::move(*lease));
    }
  }
  if (r.Version != 1 || r.RequestID < 1 || r.RequestID > kMaxBrokerInteger) return ErrInvalidInvocation;
  return r;
}

std::string EncodeBrokerResponse(const BrokerResponse& r) {
  strictjson::Writer w(192);
  w.BeginObject();
  // Keys are written by hand in alphabetical order at both levels, so a new member has to be
  // inserted at its own place.
  if (r.Code) w.Key("code"), w.String(*r.Code);
  w.Key("continuous_ms"), w.Uint(r.ContinuousMS);
  w.Key("execution"), w.BeginObject();
  w.Key("active_lease_count"), w.Uint(r.Execution.ActiveLeaseCount);
  w.Key("authority_epoch"), w.Uint(r.Execution.AuthorityEpoch);
  w.Key("latched"), w.Bool(r.Execution.Latched);
  w.Key("revision"), w.Uint(r.Execution.Revision);
  w.EndObject();
  w.Key("request_id"), w.Uint(r.RequestID);
  w.Key("version"), w.Uint(r.Version);
  w.EndObject();
  return std::move(w.out());
}

// Lower case is refused because the store compares hashes character by character and the native
// handler writes them in upper case: a lease in lower case would never match a start.
bool validCodeHash(std::string_view text) {
  if (text.size() != 40) return false;
  bool nonzero = false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    nonzero = nonzero || c != '0';
  }
  return nonzero;
}

// Expired pairs stay in the map until a batch replaces it or a latch clears it, so they are
// filtered here by the same rule deniedLocked uses. The revision is reported even while latched,
// since the next activation must exceed it.
ExecutionStatus LeaseStore::Status(uint64_t now) {
  std::lock_guard lock(mu_);
  ExecutionStatus s;
  if (!latched_) {
    for (const auto& [uid, hashes] : byUID_) {
      for (const auto& [hash, expiry] : hashes) s.ActiveLeaseCount += expiry > now ? 1 : 0;
    }
  }
  s.AuthorityEpoch = epoch_;
  s.Latched = latched_;
  s.Revision = batch_.Revision;
  return s;
}

// Checks the leases, compiles them into a fresh map without the lock, then installs both under it,
// so starts are answered while a large batch is prepared. Any error leaves the store as it was;
// latching is up to the caller. An empty list is valid and, at a newer revision, releases every
// block.
base::Error LeaseStore::Replace(uint64_t revision, std::vector<ExecutionLease> leases, uint64_t now,
                                uint64_t expected_epoch) {
  if (revision < 1 || revision > kMaxBrokerInteger || leases.size() > kMaxLeases) return ErrInvalidLease;
  std::vector<std::string_view> ids;
  ids.reserve(leases.size());
  for (const ExecutionLease& l : leases) {
    // The expiry must be later than now before the two are subtracted, so the unsigned difference
    // cannot wrap. With now at 10000, expiries from 10001 to 15000 pass and 15001 is refused.
    const bool valid = !l.ID.empty() && l.ID.size() <= kMaxLeaseText && !l.BindingID.empty() &&
                       l.BindingID.size() <= kMaxLeaseText && l.UID >= kFirstManagedUID &&
                       l.IdentityRevision >= 1 && l.IdentityRevision <= kMaxBrokerInteger &&
                       l.AccountUUID != kNilUUID && validCodeHash(l.CodeDirectoryHash) &&
                       l.ExpiresAtContinuousMS > now && l.ExpiresAtContinuousMS - now <= kMaxLeaseAheadMS &&
                       l.ExpiresAtContinuousMS <= kMaxBrokerInteger;
    if (!valid) return ErrInvalidLease;
    ids.push_back(l.ID);
  }
  // Sorts views, not the leases: the list keeps its order, which matters to the equality test at
  // an unchanged revision below.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return ErrInvalidLease;
  // What every lease of one uid must agree on: otherwise the daemon is unsure whose account it is.
  struct principal {
    // Points into the leases argument, which must not be changed until the loop below is done.
    const std::string* account;
    const std::string* binding;
    uint64_t revision;
  };
  std::unordered_map<uint32_t, principal> principals;
  std::unordered_map<uint32_t, ByHash> compiled;
  for (const ExecutionLease& l : leases) {
    auto [it, first] = principals.try_emplace(l.UID, principal{&l.AccountUUID, &l.BindingID, l.IdentityRevision});
    if (!first && (*it->second.account != l.AccountUUID || *it->second.binding != l.BindingID ||
                   it->second.revision != l.IdentityRevision)) {
      return ErrIdentityUncertain;
    }
    // The copy cannot run past the text, as validCodeHash has required exactly 40 characters.
    CodeHash key;
    std::copy_n(l.CodeDirectoryHash.data(), key.size(), key.data());
    // A new pair starts at 0, so two leases for one pair expiring at 12000 and 14000 leave 14000,
    // whichever comes first.
    uint64_t& expiry = compiled[l.UID][key];
    expiry = std::max(expiry, l.ExpiresAtContinuousMS);
  }

  {
    std::lock_guard lock(mu_);
    // Tested only now, under the lock, because an event may have latched the store while the batch
    // was being compiled.
    if (latched_ || expected_epoch != epoch_) return ErrAuthorityLatched;
    // A batch is immutable once in force: extending a lease takes a newer revision.
    if (revision == batch_.Revision) return leases == batch_.Leases ? base::Error() : ErrObsoleteRevision;
    if (revision < batch_.Revision) return ErrObsoleteRevision;
    batch_.Revision = revision;
    // The old batch and map leave with the arguments, freed after the lock is let go.
    batch_.Leases.swap(leases);
    // Swapped under the same lock as the batch, so no start is judged by the map of one revision
    // while Status reports another.
    byUID_.swap(compiled);
  }
  return {};
}

// The caller holds mu_. Each way of not finding a match returns false, which allows the start. The
// expiry itself is already outside the lease: one ending at 12000 denies at 11999 and allows at
// 12000.
bool LeaseStore::deniedLocked(uint32_t uid, std::string_view hash, uint64_t now) const {
  if (latched_ || uid < kFirstManagedUID) return false;
  if (hash.size() != CodeHash().size()) return false;
  const auto user = byUID_.find(uid);
  if (user == byUID_.end()) return false;
  CodeHash key;
  std::copy_n(hash.data(), key.size(), key.data());
  const auto pair = user->second.find(key);
  return pair != user->second.end() && now < pair->second;
}

// The caller holds mu_. The epoch advances even when the store is already latched, so an
// activation prepared before the latest doubt is refused. It stops at kMaxBrokerInteger instead of
// wrapping, and from then on Resume refuses. batch_ is kept, so its revision remains the one to
// exceed.
void LeaseStore::latchLocked() {
  latched_ = true;
  byUID_.clear();
  if (epoch_ < kMaxBrokerInteger) ++epoch_;
}

void LeaseStore::Invalidate() {
  std::lock_guard lock(mu_);
  latchLocked();
}

// Unlatches with an empty map, so nothing is denied until Replace installs a batch. That Replace
// must name the new epoch: resuming with 7 makes it 8.
base::Error LeaseStore::Resume(uint64_t expected_epoch) {
  std::lock_guard lock(mu_);
  if (expected_epoch != epoch_ || epoch_ >= kMaxBrokerInteger) return ErrAuthorityLatched;
  latched_ = false;
  byUID_.clear();
  ++epoch_;
  return {};
}

void LeaseStore::ObserveSequence(uint64_t sequence, uint32_t version) {
  std::lock_guard lock(mu_);
  if (version < 4) {
    latchLocked();  // such a message carries no global number
    return;
  }
  // After 41, 42 is in order and 44 latches. The number is recorded either way, so 45 is in order
  // again and one gap latches once. The test for UINT64_MAX keeps a wrap to 0 from passing as the
  // next number.
  if (haveLastGlobal_ && (lastGlobal_ == UINT64_MAX || sequence != lastGlobal_ + 1)) latchLocked();
  lastGlobal_ = sequence;
  haveLastGlobal_ = true;
}

// The closed test and the count share one lock, so Close cannot miss a callback that was let in.
// Each true result needs exactly one End, or Close waits forever.
bool CallbackGate::Begin() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++active_;
  return true;
}

void CallbackGate::End() {
  {
    std::lock_guard lock(mu_);
    --active_;
  }
  cond_.notify_all();
}

// Closing first means the count can only fall while waiting. It must not be called from inside a
// callback, which would wait for itself; a repeated call returns once the count is 0.
void CallbackGate::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cond_.wait(lock, [this] { return active_ == 0; });
}

execution::execution(BrokerSettings settings) : settings_(std::move(settings)) {
  if (!settings_.trust) settings_.trust = requirePrivilegedBroker;
  if (!settings_.now) settings_.now = [] { return tavmin_continuous_ms(); };
  if (!settings_.parent) settings_.parent = [] { return ::getppid(); };
}

// started_ is read in its own scope because stop takes lifecycle_ again and the mutex is not
// recursive. It is also set when the client could not be created, so the hooks are withdrawn in
// that case too.
execution::~execution() {
  bool published;
  {
    std::lock_guard lock(lifecycle_);
    published = started_;
  }
  if (!published) return;
  stop();
  // No message can reach the hooks any more; they must not outlive what they call.
  publishHooks(nullptr);
}

base::Error execution::start() {
  if (base::Error err = trust()) return err;
  std::lock_guard lock(lifecycle_);
  if (started_) return ErrExecutionUnavailable;
  // Never reset, which makes start a one-time step even after a failure: the gate is closed by
  // then and would refuse every message.
  started_ = true;
  auto hooks = std::make_shared<nativeHooks>();
  // Captures a bare this, which is why the destructor has to withdraw the hooks.
  hooks->esExec = [this](void* client, const void* message, uint32_t version, uint64_t global, bool start,
                         uint32_t uid, std::string_view hash) {
    handle(client, message, version, global, start, uid, hash);
  };
  // Published before the client exists, so its first message finds them.
  publishHooks(std::move(hooks));
  if (tavmin_es_exec_start() == 0) {
    running_ = true;
    return {};
  }
  callbacks.Close();
  return ErrExecutionUnavailable;
}

// The store is latched first, so callbacks still running allow their starts, and the client is
// deleted only after they have ended. Waiting with lifecycle_ held is possible because handle
// never takes it. Repeated calls are harmless, as running_ guards the deletion.
void execution::stop() {
  std::lock_guard lock(lifecycle_);
  leases.Invalidate();
  callbacks.Close();
  if (running_) {
    tavmin_es_exec_stop();
    running_ = false;
  }
}

void execution::handle(void* client, const void* message, uint32_t version, uint64_t global, bool start,
                       uint32_t uid, std::string_view hash) {
  // Closed: the client is being deleted, and its messages go unanswered.
  if (!callbacks.Begin()) return;
  if (version < 4) {
    leases.Invalidate();  // the order of events cannot be checked
  } else {
    // Comes before the decision, so the very start that reveals a gap is already answered by a
    // latched store.
    leases.ObserveSequence(global, version);
  }
  if (start) {
    // The lambda runs under the store's lock and so must not call back into leases.
    leases.RespondExecution(uid, hash, now(),
                            [&](bool deny) { return tavmin_es_respond(client, message, deny ? 1 : 0) == 0; });
  } else {
    leases.Invalidate();  // a directory change: accounts and groups may no longer be what was leased
  }
  callbacks.End();
}

base::Error execution::verify(const std::vector<ExecutionLease>& list) {
  std::unordered_set<uint32_t> seen;
  for (const ExecutionLease& l : list) {
    // One directory lookup per uid is enough: Replace refuses a batch whose leases disagree about
    // a uid's account.
    if (!seen.insert(l.UID).second) continue;
    base::Result<Identity> identity = ResolveLocalUID(l.UID);
    if (!identity.ok()) return identity.error();
    if (identity->GeneratedUID != l.AccountUUID || identity->Protected()) return ErrProtectedAccount;
  }
  return {};
}

base::Error execution::replace(uint64_t revision, std::vector<ExecutionLease> list, uint64_t expected_epoch) {
  std::lock_guard lock(lifecycle_);
  if (!running_) return ErrExecutionUnavailable;
  // An early exit that spares the directory lookups. Replace tests the epoch again, since an event
  // can latch the store while verify runs.
  if (expected_epoch != leases.Status(now()).AuthorityEpoch) return ErrAuthorityLatched;
  base::Error err = verify(list);
  // The clock is read afresh, so a lease that ran out during the lookups is refused.
  if (!err) err = leases.Replace(revision, std::move(list), now(), expected_epoch);
  if (err) leases.Invalidate();
  return err;
}

// Unlatches the store and installs the first batch as one step for other lifecycle users. With the
// store latched at epoch 7 and revision 4, a request for epoch 7 and revision 5 resumes to epoch 8
// and installs under 8; an event in between makes it 9 and the batch is refused.
base::Error execution::authorizeActivation(uint64_t revision, std::vector<ExecutionLease> list,
                                           uint64_t expected_epoch) {
  if (base::Error err = trust()) return err;
  std::lock_guard lock(lifecycle_);
  if (!running_) return ErrExecutionUnavailable;
  const ExecutionStatus status = leases.Status(now());
  base::Error err;
  // An equal revision must be stopped here: Replace would report success for the same list without
  // refilling the map that latching emptied.
  if (!status.Latched || status.Revision >= revision) err = ErrObsoleteRevision;
  if (!err) err = verify(list);
  if (!err) err = leases.Resume(expected_epoch);
  // The epoch the resumption made: anything that latched the store since refuses the batch.
  if (!err) err = leases.Replace(revision, std::move(list), now(), expected_epoch + 1);
  // Replace can fail after Resume has already unlatched, so the store is latched again.
  if (err) leases.Invalidate();
  return err;
}

// Two kinds of failure are kept apart: a broken stream, sequence or trust check ends the role,
// while a failed operation is reported by its code and the loop goes on.
int serveBroker(Pipe& pipe, execution& x, pid_t parent) {
  auto finish = [&x](int status) {
    x.stop();
    return status;
  };
  // The first request must carry 1 and each later one the next number, so a repeated or skipped id
  // ends the role.
  uint64_t previous = 0;
  for (;;) {
    base::Result<std::string> body = pipe.ReadFrame();
    if (!body.ok()) return finish(1);
    base::Result<BrokerRequest> request = DecodeBrokerRequest(*body);
    // Nothing of a request that breaks the rules is acted upon, and it gets no response.
    if (!request.ok() || x.parent() != parent || previous > kMaxBrokerInteger - 1 ||
        request->RequestID != previous + 1) {
      return finish(1);
    }
    previous = request->RequestID;
    // Asked again for each request, before anything is changed.
    if (x.trust()) return finish(1);

    const std::string& op = request->Operation;
    base::Error err;
    // "status" has no branch: it changes nothing and goes straight to the response.
    if (op == "stop") {
      x.stop();
    } else if (op == "replace_execution") {
      err = x.replace(request->Batch.Revision, std::move(request->Batch.Leases), request->AuthorityEpoch);
    } else if (op == "activate_execution") {
      err = x.authorizeActivation(request->Batch.Revision, std::move(request->Batch.Leases), request->AuthorityEpoch);
    } else if (op == "withdraw_execution") {
      x.leases.Invalidate();
    }
    BrokerResponse response;
    response.RequestID = request->RequestID;
    if (err) {
      // Covers the early returns of replace and authorizeActivation that do not latch. Where they
      // did, the epoch advances twice, say from 7 to 9; the status is read afterwards, so the
      // response carries the epoch the next activation must name.
      x.leases.Invalidate();
      response.Code = CodeOf(err, "native_execution_unavailable");
    }
    response.Execution = x.leases.Status(x.now());
    response.ContinuousMS = x.now();
    if (pipe.WriteFrame(EncodeBrokerResponse(response))) return finish(1);
    // Leaves only after the answer is written; finish then stops x a second time, which is
    // harmless.
    if (op == "stop") return finish(0);
  }
}

int RunBroker() {
  if (requirePrivilegedBroker()) return 1;
  // Taken before the client is set up, so a parent that dies meanwhile is noticed at the first
  // request, when x.parent() differs.
  const pid_t parent = ::getppid();
  base::Result<Pipe> pipe = NewPipe(0, 1, 0);
  if (!pipe.ok()) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  // Comes after SIGPIPE is ignored: a write to a closed pipe then returns an error, and
  // serveBroker can stop x in an orderly way.
  execution x;
  if (x.start()) {
    x.stop();
    return 1;
  }
  return serveBroker(*pipe, x, parent);
}

// The client stays in a local pointer until it is fully set up, so every failure deletes it.
// Messages that arrive before it is stored are still handled, because the handler uses the client
// passed to it.
int tavmin_es_exec_start() {
  std::unique_ptr<sim::es::Client> client;
  const int result = sim::es::Client::New(
      [](sim::es::Client& c, const sim::es::Message& m) {
        // Any other message counts as a directory change, which makes handle latch the store.
        const bool start = m.event == kExecEvent && m.auth;
        uint32_t euid = 0;
        // Room for 40 digits and the terminator. It stays empty when the hash is missing or
        // malformed, and a missing uid becomes 0, below kFirstManagedUID; either way the start is
        // allowed.
        char hash[41] = {};
        if (start) {
          euid = m.euid.value_or(0);
          // The platform hands over the hash's 20 bytes; written out here in upper case.
          if (m.cdhash && m.cdhash->size() == 40 && std::all_of(m.cdhash->begin(), m.cdhash->end(), hexDigit)) {
            for (size_t i = 0; i < 40; ++i) {
              const char ch = (*m.cdhash)[i];
              hash[i] = ch >= 'a' && ch <= 'f' ? static_cast<char>(ch - 'a' + 'A') : ch;
            }
          }
        }
        tavminESExec(&c, &m, m.version, m.global_seq, start ? 1 : 0, euid, hash);
      },
      &client);
  if (result != sim::es::kSuccess || !client) return 1;
  // Subscribing comes last, so events begin only once the mutes are lifted.
  if (client->UnmuteAllPaths() != 0 || client->UnmuteAllTargetPaths() != 0 || client->Subscribe(kExecSubscribed) != 0) {
    return 1;  // the client is deleted here
  }
  std::lock_guard lock(exec_mu);
  exec_client = std::move(client);
  return 0;
}

void tavmin_es_exec_stop() {
  // Declared outside the locked scope, so the deletion and its wait happen with exec_mu released.
  // A second call finds an empty pointer and does nothing.
  std::unique_ptr<sim::es::Client> client;
  {
    std::lock_guard lock(exec_mu);
    client = std::move(exec_client);
  }
  // Deleting the client waits for its queue to finish the message in hand.
}

// The client's Respond takes allow, the opposite of deny, hence the comparison with 0. A null
// argument counts as an answer not taken, which makes RespondExecution latch the store.
int tavmin_es_respond(void* client, const void* message, int deny) {
  if (client == nullptr || message == nullptr) return 1;
  return static_cast<sim::es::Client*>(client)->Respond(*static_cast<const sim::es::Message*>(message), deny == 0);
}

}  // namespace tavmin::macos::helper
