/*
 * Tests the broker role from its codec up to a running process. The first tests call the decoder,
 * the encoder, LeaseStore and CallbackGate directly, passing times in milliseconds by hand. The
 * Broker tests then serve the role on a thread: Role writes request frames into one pipe and reads
 * responses from another, while Kernel plays the system's side of the event socket and reads allow
 * or deny. Both sides meet in the lease store, whose epoch rises on each activation and
 * invalidation, so a test has to send the epoch now in force and the next request id. The last
 * test repeats a short exchange with a real process.
 */
#include "macos/helper/broker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "sim/es.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/reader.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"
#include "testing/line_reader.h"
#include "testing/local_directory.h"
#include "testing/signer.h"

namespace tavmin::macos::helper {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAlice = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";  // uid 501
constexpr const char* kBob = "7D2E1B3C-4A5F-4C6D-9E8F-112233445566";    // uid 502
constexpr const char* kAdam = "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3";   // uid 503, an administrator
// Both hashes are 40 upper-case hex digits and not all zero, the form validCodeHash accepts; a
// lease with any other form is refused by the store.
constexpr const char* kEditor = "0123456789ABCDEF0123456789ABCDEF01234567";
constexpr const char* kGame = "FEDCBA9876543210FEDCBA9876543210FEDCBA98";

// The defaults give leases of one uid the same account, binding and identity revision, which a
// batch needs to be accepted. A test that wants a conflict overrides one of them, and a valid
// lease for another uid passes that user's account too.
ExecutionLease Lease(std::string id, uint32_t uid, std::string hash, uint64_t expiry,
                     std::string account = kAlice, std::string binding = "binding-1", uint64_t identity = 1) {
  return ExecutionLease{std::move(id), std::move(binding), identity, std::move(account), uid, std::move(hash), expiry};
}

// The strings go in unescaped, so an id, binding or account used here must not hold a quote or a
// backslash.
std::string LeaseJSON(const ExecutionLease& l) {
  return R"({"id":")" + l.ID + R"(","binding_id":")" + l.BindingID +
         R"(","identity_revision":)" + std::to_string(l.IdentityRevision) + R"(,"account_uuid":")" + l.AccountUUID +
         R"(","uid":)" + std::to_string(l.UID) + R"(,"code_directory_hash":")" + l.CodeDirectoryHash +
         R"(","expires_at_continuous_ms":)" + std::to_string(l.ExpiresAtContinuousMS) + "}";
}

// Leaves out authority_epoch and batch altogether: the decoder refuses them on an operation such
// as status, even when they are well formed.
std::string Simple(std::string_view op, uint64_t id) {
  return R"({"version":1,"request_id":)" + std::to_string(id) + R"(,"operation":")" + std::string(op) + "\"}";
}

// The epoch is the one the caller believes to be in force. A test takes it from the role's last
// response or counts it along, since a batch with an older epoch is refused.
std::string BatchRequest(std::string_view op, uint64_t id, uint64_t epoch, uint64_t revision,
                         const std::vector<ExecutionLease>& leases) {
  std::string list;
  for (const ExecutionLease& l : leases) list += (list.empty() ? "" : ",") + LeaseJSON(l);
  return R"({"version":1,"request_id":)" + std::to_string(id) + R"(,"operation":")" + std::string(op) +
         R"(","authority_epoch":)" + std::to_string(epoch) + R"(,"batch":{"revision":)" + std::to_string(revision) +
         R"(,"leases":[)" + list + "]}}";
}

// An error converts to true and success to false, which is why ASSERT_FALSE around Resume or
// Replace in these tests means that the call succeeded.
std::string CodeOfError(const base::Error& err) { return err ? CodeOf(err, "?") : "ok"; }

TEST(DecodeBrokerRequest, AcceptsTheOperationsAndRefusesEveryBreach) {
  // The account is in lower case on purpose: the last check of this test expects it back in upper
  // case.
  const std::string lease = LeaseJSON(Lease("l1", 501, kEditor, 3000, "2f1c7e4a-93d0-4b6e-8a51-0c3d9e7f1a22"));
  // Both arguments are raw JSON text rather than values, so that a case can put null or a number
  // out of range in their place.
  auto batch = [&](const std::string& epoch, const std::string& batch_value) {
    return R"({"version":1,"request_id":1,"operation":"replace_execution","authority_epoch":)" + epoch +
           R"(,"batch":)" + batch_value + "}";
  };
  std::string many = "[";
  for (int i = 0; i < 513; ++i) many += (i ? "," : "") + lease;
  many += "]";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // Integers run up to 9007199254740991, which is 2^53 - 1, and one more is refused. The spelling
  // counts as well as the value: 1.0 and 1e0 equal 1 but are no valid request id.
  const Case cases[] = {
      {"status", Simple("status", 1), true},
      {"stop", Simple("stop", 9007199254740991), true},
      {"withdraw", Simple("withdraw_execution", 4), true},
      {"replace", batch("0", R"({"revision":1,"leases":[)" + lease + "]}"), true},
      {"empty lease list", batch("9007199254740991", R"({"revision":0,"leases":[]})"), true},
      {"unknown operation", Simple("pause", 1), false},
      {"version 2", R"({"version":2,"request_id":1,"operation":"status"})", false},
      {"request id 0", Simple("status", 0), false},
      {"request id 2^53", Simple("status", 9007199254740992), false},
      {"request id as 1.0", R"({"version":1,"request_id":1.0,"operation":"status"})", false},
      {"request id as 1e0", R"({"version":1,"request_id":1e0,"operation":"status"})", false},
      {"request id negative", R"({"version":1,"request_id":-1,"operation":"status"})", false},
      {"request id as text", R"({"version":1,"request_id":"1","operation":"status"})", false},
      {"an extra key", R"({"version":1,"request_id":1,"operation":"status","x":1})", false},
      {"a batch on status", R"({"version":1,"request_id":1,"operation":"status","authority_epoch":0,)"
                            R"("batch":{"revision":1,"leases":[]}})",
       false},
      {"no batch", R"({"version":1,"request_id":1,"operation":"replace_execution","authority_epoch":0})", false},
      {"null batch", batch("0", "null"), false},
      {"null epoch", batch("null", R"({"revision":1,"leases":[]})"), false},
      {"epoch 2^53", batch("9007199254740992", R"({"revision":1,"leases":[]})"), false},
      {"null leases", batch("0", R"({"revision":1,"leases":null})"), false},
      {"513 leases", batch("0", R"({"revision":1,"leases":)" + many + "}"), false},
      {"a batch key more", batch("0", R"({"revision":1,"leases":[],"x":0})"), false},
      {"a lease key less", batch("0", R"({"revision":1,"leases":[{"id":"l1"}]})"), false},
      {"a UUID that is not one", batch("0", R"({"revision":1,"leases":[)" +
                                                 LeaseJSON(Lease("l1", 501, kEditor, 3000, "not-a-uuid")) + "]}"),
       false},
      {"not an object", "[1]", false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    auto got = DecodeBrokerRequest(c.body);
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    // Whatever rule was broken, the code is the same, so a caller cannot tell the breaches apart
    // by it.
    if (!got.ok()) {
      EXPECT_EQ(CodeOfError(got.error()), "invalid_invocation") << c.name;
    }
  }
  // 4294967296 is 2^32, one more than a uint32_t holds. A decoder that cut it down to 32 bits
  // would read uid 0, so it has to refuse the number instead. The 9 characters replaced are
  // exactly "uid":501 with its quotes; the opening quote keeps the search from matching inside
  // account_uuid.
  std::string wide = batch("0", R"({"revision":1,"leases":[)" + lease + "]}");
  wide.replace(wide.find("\"uid\":501"), 9, "\"uid\":4294967296");
  EXPECT_FALSE(DecodeBrokerRequest(wide).ok());

  auto got = DecodeBrokerRequest(batch("7", R"({"revision":3,"leases":[)" + lease + "]}"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->AuthorityEpoch, 7u);
  EXPECT_EQ(got->Batch.Revision, 3u);
  ASSERT_EQ(got->Batch.Leases.size(), 1u);
  EXPECT_EQ(got->Batch.Leases[0], Lease("l1", 501, kEditor, 3000));  // the UUID in upper case
}

// The members come in alphabetical order, so a code, when there is one, is the first. On success
// the member is left out rather than written empty, and Summary below relies on that to tell the
// two apart.
TEST(EncodeBrokerResponse, MembersInOrderAndTheCodeOnlyOnFailure) {
  BrokerResponse r;
  r.ContinuousMS = 1234;
  // The fields are, in order, active lease count, authority epoch, latched and revision. The
  // status comparisons in the store tests use the same positions, so reordering the struct would
  // silently change what they compare.
  r.Execution = ExecutionStatus{2, 5, false, 9};
  r.RequestID = 3;
  EXPECT_EQ(EncodeBrokerResponse(r),
            R"({"continuous_ms":1234,"execution":{"active_lease_count":2,"authority_epoch":5,"latched":false,)"
            R"("revision":9},"request_id":3,"version":1})");
  r.Code = "obsolete_native_revision";
  EXPECT_EQ(EncodeBrokerResponse(r).substr(0, 35), R"({"code":"obsolete_native_revision",)");
}

// Exactly 40 upper-case hex digits, at least one of them not zero. The refused rows are all zeros,
// lower case, 39 digits, 41 digits, a G as the last digit, and nothing.
TEST(ValidCodeHash, Table) {
  EXPECT_TRUE(validCodeHash(kEditor));
  EXPECT_TRUE(validCodeHash("0000000000000000000000000000000000000001"));
  EXPECT_FALSE(validCodeHash("0000000000000000000000000000000000000000"));
  EXPECT_FALSE(validCodeHash("0123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(validCodeHash("0123456789ABCDEF0123456789ABCDEF0123456"));
  EXPECT_FALSE(validCodeHash("0123456789ABCDEF0123456789ABCDEF012345678"));
  EXPECT_FALSE(validCodeHash("0123456789ABCDEF0123456789ABCDEF0123456G"));
  EXPECT_FALSE(validCodeHash(""));
}

// A store activated at epoch 0: unlatched at epoch 1.
void Activate(LeaseStore& s) { ASSERT_FALSE(s.Resume(0)); }

// An arbitrary present for the store, in milliseconds. The store takes the time as an argument, so
// a test moves it by passing kNow plus an offset and has nothing to wait for.
constexpr uint64_t kNow = 1'000'000;

// The epoch goes 0, then 2 after two invalidations, 3 after Resume(2) and 4 after the last
// Invalidate. Resume must name the current epoch and itself moves to the next one, so a batch
// prepared before an activation cannot be applied after it with its old number.
TEST(LeaseStore, StartsLatchedAndEveryInvalidationAdvancesTheEpoch) {
  LeaseStore s;
  EXPECT_EQ(s.Status(kNow), (ExecutionStatus{0, 0, true, 0}));
  s.Invalidate();
  s.Invalidate();  // also of a store already latched
  EXPECT_EQ(s.Status(kNow), (ExecutionStatus{0, 2, true, 0}));
  EXPECT_EQ(CodeOfError(s.Resume(1)), "native_authority_latched");
  EXPECT_EQ(CodeOfError(s.Replace(1, {}, kNow, 2)), "native_authority_latched");  // latched
  ASSERT_FALSE(s.Resume(2));
  EXPECT_EQ(s.Status(kNow), (ExecutionStatus{0, 3, false, 0}));
  EXPECT_EQ(CodeOfError(s.Replace(1, {}, kNow, 2)), "native_authority_latched");  // an older epoch
  // Revision 1 is still free although two batches carrying it were refused above: a refusal does
  // not use up the revision.
  EXPECT_FALSE(s.Replace(1, {}, kNow, 3));
  EXPECT_EQ(s.Status(kNow), (ExecutionStatus{0, 3, false, 1}));
  s.Invalidate();  // the batch's revision stays
  EXPECT_EQ(s.Status(kNow), (ExecutionStatus{0, 4, true, 1}));
}

TEST(LeaseStore, ABatchThatBreaksARuleFailsWhole) {
  const ExecutionLease good = Lease("l1", 501, kEditor, kNow + 4000);
  // Puts the changed lease behind a valid one, l0, so that a refusal has to come from looking past
  // the first entry and has to drop the good lease along with the bad.
  auto with = [&](auto change) {
    ExecutionLease l = good;
    change(l);
    return std::vector<ExecutionLease>{Lease("l0", 501, kGame, kNow + 1000), l};
  };
  struct Case {
    const char* name;
    uint64_t revision;
    std::vector<ExecutionLease> leases;
    const char* code;
  };
  // Two kinds of refusal. A field out of its range, or an id used twice, gives
  // invalid_execution_lease. Leases that are each valid but disagree about who a uid is, by
  // account, binding or identity revision, give identity_uncertain. An expiry must lie after now
  // and at most 5,000 ms ahead: with now at 1,000,000, 1,000,001 to 1,005,000 is accepted, while
  // 1,000,000 and 1,005,001 are not.
  const Case cases[] = {
      {"good", 1, with([](auto&) {}), "ok"},
      {"expiry 5,000 ms ahead", 1, with([](auto& l) { l.ExpiresAtContinuousMS = kNow + 5000; }), "ok"},
      {"128-byte id", 1, with([](auto& l) { l.ID = std::string(128, 'i'); }), "ok"},
      {"expiry 5,001 ms ahead", 1, with([](auto& l) { l.ExpiresAtContinuousMS = kNow + 5001; }),
       "invalid_execution_lease"},
      {"expiry now", 1, with([](auto& l) { l.ExpiresAtContinuousMS = kNow; }), "invalid_execution_lease"},
      {"lower-case hash", 1, with([](auto& l) { l.CodeDirectoryHash = "0123456789abcdef0123456789abcdef01234567"; }),
       "invalid_execution_lease"},
      {"all-zero hash", 1, with([](auto& l) { l.CodeDirectoryHash = std::string(40, '0'); }),
       "invalid_execution_lease"},
      {"uid 499", 1, with([](auto& l) { l.UID = 499; }), "invalid_execution_lease"},
      {"duplicate id", 1, with([](auto& l) { l.ID = "l0"; }), "invalid_execution_lease"},
      {"129-byte id", 1, with([](auto& l) { l.ID = std::string(129, 'i'); }), "invalid_execution_lease"},
      {"empty id", 1, with([](auto& l) { l.ID.clear(); }), "invalid_execution_lease"},
      {"129-byte binding", 1, with([](auto& l) { l.BindingID = std::string(129, 'b'); }), "invalid_execution_lease"},
      {"identity revision 0", 1, with([](auto& l) { l.IdentityRevision = 0; }), "invalid_execution_lease"},
      {"nil account", 1, with([](auto& l) { l.AccountUUID = "00000000-0000-0000-0000-000000000000"; }),
       "invalid_execution_lease"},
      {"revision 0", 0, with([](auto&) {}), "invalid_execution_lease"},
      {"revision 2^53", uint64_t{1} << 53, with([](auto&) {}), "invalid_execution_lease"},
      {"another binding for uid 501", 1, with([](auto& l) { l.BindingID = "binding-2"; }), "identity_uncertain"},
      {"another account for uid 501", 1, with([](auto& l) { l.AccountUUID = kBob; }), "identity_uncertain"},
      {"another identity revision", 1, with([](auto& l) { l.IdentityRevision = 2; }), "identity_uncertain"},
      {"another uid, another principal", 1, with([](auto& l) { l.UID = 502, l.AccountUUID = kBob; }), "ok"},
  };
  for (const Case& c : cases) {
    LeaseStore s;
    Activate(s);
    EXPECT_EQ(CodeOfError(s.Replace(c.revision, c.leases, kNow, 1)), c.code) << c.name;
    // A refused batch leaves the revision at 0, as in a store that has not been given any batch.
    EXPECT_EQ(s.Status(kNow).Revision, std::string(c.code) == "ok" ? c.revision : 0) << c.name;
  }
  // The ids differ and each lease is valid alone, so the count of 513 is the only thing left to
  // refuse.
  std::vector<ExecutionLease> too_many;
  for (int i = 0; i < 513; ++i) too_many.push_back(Lease("l" + std::to_string(i), 501, kEditor, kNow + 1000));
  LeaseStore s;
  Activate(s);
  EXPECT_EQ(CodeOfError(s.Replace(1, too_many, kNow, 1)), "invalid_execution_lease");
}

TEST(LeaseStore, RevisionsOrderTheBatches) {
  LeaseStore s;
  Activate(s);
  const std::vector<ExecutionLease> first{Lease("a", 501, kEditor, kNow + 3000), Lease("b", 501, kGame, kNow + 2000)};
  // The first batch may start at any revision from 1 up; only its order against the later ones
  // counts.
  ASSERT_FALSE(s.Replace(5, first, kNow, 1));
  // The identical list again, its expiries still ahead: nothing changes.
  EXPECT_FALSE(s.Replace(5, first, kNow + 1000, 1));
  // Only the expiry of b moves, from kNow + 2000 to kNow + 2001. Under revision 5 even that one
  // millisecond is a different batch, so a renewal that extends a lease needs a new revision.
  std::vector<ExecutionLease> moved = first;
  moved[1].ExpiresAtContinuousMS += 1;
  EXPECT_EQ(CodeOfError(s.Replace(5, moved, kNow + 1000, 1)), "obsolete_native_revision");
  EXPECT_EQ(CodeOfError(s.Replace(4, moved, kNow + 1000, 1)), "obsolete_native_revision");
  // The same leases in another order are not the identical list either: a sender that repeats a
  // revision must keep the order.
  std::vector<ExecutionLease> reordered{first[1], first[0]};
  EXPECT_EQ(CodeOfError(s.Replace(5, reordered, kNow + 1000, 1)), "obsolete_native_revision");
  // The three refusals left both leases in force and the store unlatched at epoch 1. Latching
  // after a failed batch is done above the store: the Broker tests show the role doing it.
  EXPECT_EQ(s.Status(kNow + 1000), (ExecutionStatus{2, 1, false, 5}));
  ASSERT_FALSE(s.Replace(6, moved, kNow + 1000, 1));
  // A pair named twice counts once and holds the later expiry.
  ASSERT_FALSE(s.Replace(7, {Lease("a", 501, kEditor, kNow + 4000), Lease("c", 501, kEditor, kNow + 4500)}, kNow + 1000,
                         1));
  // Leases a and c name the same uid and hash, so they count as one pair with the later expiry,
  // kNow + 4500. It is active at 4499 and gone at 4500. Revision 7 replaced the whole list, so the
  // lease on kGame from revision 6 no longer counts.
  EXPECT_EQ(s.Status(kNow + 1000).ActiveLeaseCount, 1u);
  EXPECT_EQ(s.Status(kNow + 4499).ActiveLeaseCount, 1u);
  EXPECT_EQ(s.Status(kNow + 4500).ActiveLeaseCount, 0u);
}

TEST(LeaseStore, DeniesALeasedStartUntilItsExpiry) {
  LeaseStore s;
  Activate(s);
  ASSERT_FALSE(s.Replace(1, {Lease("a", 501, kEditor, kNow + 3000), Lease("b", 502, kGame, kNow + 3000, kBob)}, kNow, 1));
  // The callback stands for handing the answer to the system, and its result says whether the
  // system took it. denied.value() throws if the callback was not called, so each use also checks
  // that RespondExecution answers before it returns, for allowed starts too.
  auto decide = [&](uint32_t uid, std::string_view hash, uint64_t now) {
    std::optional<bool> denied;
    s.RespondExecution(uid, hash, now, [&](bool deny) {
      denied = deny;
      return true;
    });
    return denied.value();
  };
  // The expiry itself is outside the lease: with 3000 ms granted, a start at 2999 is denied and
  // one at 3000 is allowed.
  EXPECT_TRUE(decide(501, kEditor, kNow));
  EXPECT_TRUE(decide(501, kEditor, kNow + 2999));
  EXPECT_FALSE(decide(501, kEditor, kNow + 3000));
  // A lease binds one uid to one hash. Both hashes and both uids appear in the batch, but only the
  // pairs 501 with kEditor and 502 with kGame are denied.
  EXPECT_FALSE(decide(501, kGame, kNow));  // another user's lease
  EXPECT_FALSE(decide(502, kEditor, kNow));
  EXPECT_TRUE(decide(502, kGame, kNow));
  EXPECT_FALSE(decide(0, kEditor, kNow));
  EXPECT_FALSE(decide(499, kEditor, kNow));
  EXPECT_FALSE(decide(501, "", kNow));

  // The system refuses one answer: nothing more is denied until the next activation.
  s.RespondExecution(501, kEditor, kNow, [](bool) { return false; });
  // One refused answer invalidates the store: the epoch goes from 1 to 2 and both leases stop
  // counting, not just the one being answered. The revision stays, so the next batch must be newer
  // than 1.
  EXPECT_EQ(s.Status(kNow), (ExecutionStatus{0, 2, true, 1}));
  EXPECT_FALSE(decide(501, kEditor, kNow));
  EXPECT_FALSE(decide(502, kGame, kNow));
}

TEST(LeaseStore, SequenceGapsAndOldMessagesLatch) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint32_t>> messages;  // global number, version
    bool latched;
  };
  // Each number must be exactly one more than the last, and the first sets the start. The last row
  // is there for unsigned arithmetic: UINT64_MAX + 1 wraps to 0, so a plain comparison with last +
  // 1 would take 0 as consecutive, yet it must latch. Version 3 latches with its first message,
  // before there is any order to compare.
  const Case cases[] = {
      {"consecutive", {{10, 4}, {11, 6}, {12, 6}}, false},
      {"the first number is any", {{77, 4}}, false},
      {"a gap", {{10, 4}, {12, 4}}, true},
      {"a repeat", {{10, 4}, {10, 4}}, true},
      {"going back", {{10, 4}, {9, 4}}, true},
      {"version 3", {{10, 3}}, true},
      {"after the largest number", {{UINT64_MAX, 4}, {0, 4}}, true},
  };
  for (const Case& c : cases) {
    LeaseStore s;
    Activate(s);
    for (auto [global, version] : c.messages) s.ObserveSequence(global, version);
    EXPECT_EQ(s.Status(kNow).Latched, c.latched) << c.name;
    // Activate leaves the epoch at 1, so 2 means that the store was invalidated exactly once.
    EXPECT_EQ(s.Status(kNow).AuthorityEpoch, c.latched ? 2u : 1u) << c.name;
  }
}

TEST(CallbackGate, CloseWaitsForTheCallbacksInProgress) {
  CallbackGate gate;
  // Two callbacks are entered so that the first End leaves one running: a Close that waited for
  // just one End would be caught by the check in between.
  ASSERT_TRUE(gate.Begin());
  ASSERT_TRUE(gate.Begin());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.Close();
    closed = true;
  });
  gate.End();
  std::this_thread::sleep_for(50ms);  // one callback is still running: Close must not have returned
  // The sleep cannot make a correct gate fail: if the closer thread has not run yet, the flag is
  // still false. Too short a wait could only miss a Close that returns early.
  EXPECT_FALSE(closed);
  gate.End();
  closer.join();
  EXPECT_TRUE(closed);
  // After Close the gate stays shut: Begin answers false, and the callback must then not go on.
  EXPECT_FALSE(gate.Begin());
}

// The kernel side of the endpoint-security socket: writes messages, numbering their global
// sequence, and reads the answers.
class Kernel {
 public:
  // The socket is bound and listening once the constructor returns, so a Kernel must exist before
  // the client under test starts. The client can then connect before Accept is called, as the
  // connection waits in the backlog.
  Kernel() {
    const std::string path = sim::Path(sim::es::kSocket);
    ::unlink(path.c_str());  // an earlier kernel's
    server_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path; the zeroed struct supplies the terminator after it.
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(server_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(server_.get(), 1), 0);
  }

  // The wait has a limit of 60 s, so a client that does not connect fails the test instead of
  // hanging it.
  void Accept() {
    pollfd p{server_.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    conn_ = base::UniqueFd(::accept4(server_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(conn_.get(), 0);
  }

  // Takes the message's own members as raw JSON without braces. The first message has msg_id 1 and
  // global_seq 101, and both go up by one with each call. MSG_NOSIGNAL turns a client that has
  // gone into a failed check rather than a signal that ends the test program.
  void Send(const std::string& fields) {
    const std::string line = R"({"msg_id":)" + std::to_string(++id_) + R"(,"global_seq":)" + std::to_string(++seq_) +
                             R"(,"mach_time_ns":1,)" + fields + "}\n";
    ASSERT_EQ(::send(conn_.get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  // Sends a start that wants an answer. The extra text is appended right after the hash, so it has
  // to begin with a comma.
  void Start(uint32_t euid, std::string_view hash, std::string_view extra = "") {
    Send(R"("event":0,"version":6,"auth":true,"euid":)" + std::to_string(euid) + R"(,"cdhash":")" +
         std::string(hash) + "\"" + std::string(extra));
  }
  // Uses up a number without sending anything. The client can notice the gap only when the next
  // message arrives.
  void SkipSequence() { ++seq_; }
  uint64_t LastID() const { return id_; }

  // The next answer line, or "" when the client closed the socket first (or 60 s passed).
  std::string Answer() { return reader_.Next(conn_.get(), 60s); }
  // The answer to the last message: "allow", "deny", or "" for none.
  std::string Verdict() {
    const std::string line = Answer();
    if (line.empty()) return "";
    // The answer must carry the id of the last message sent. Read the verdict of a start before
    // sending anything else, or its line is compared with the wrong id.
    const std::string prefix = R"({"msg_id":)" + std::to_string(id_) + R"(,"allow":)";
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    return line.substr(prefix.size()) == "true}" ? "allow" : "deny";
  }

 private:
  base::UniqueFd server_;
  base::UniqueFd conn_;
  uint64_t id_ = 0;
  uint64_t seq_ = 100;
  testing::LineReader reader_;
};

// Reads one frame's body from fd, or nullopt at its end or after 60 s.
std::optional<std::string> ReadFrameFrom(int fd) {
  std::string bytes;
  // Asks for no more bytes than are still missing. The buffer is local, so any bytes of the next
  // frame read here would be lost to the next call. The 60 s limit applies to each wait, not to
  // the whole frame.
  auto fill = [&](size_t want) {
    while (bytes.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return false;
      char b[4096];
      const ssize_t n = ::read(fd, b, std::min(sizeof b, want - bytes.size()));
      if (n <= 0) return false;
      bytes.append(b, static_cast<size_t>(n));
    }
    return true;
  };
  if (!fill(4)) return std::nullopt;
  // The first four bytes hold the length. A result of 0 is treated as no frame, just like an early
  // end of the pipe; the body is returned without the header.
  const size_t length = frameBodyLength(bytes.data());
  if (length == 0 || !fill(4 + length)) return std::nullopt;
  return bytes.substr(4);
}

// The role served in this process over a pipe pair, on a fake clock, with the kernel side above.
class Role {
 public:
  // The settings read the clock, the trust flag and the parent at each call, so a test can change
  // them while the role runs. The last two are atomic because the role's thread reads them.
  explicit Role(FrameTiming timing = {})
      : x_(BrokerSettings{[this] { return trusted_ ? base::Error() : ErrSignatureUntrusted; },
                          [this] { return static_cast<uint64_t>(clock.Monotonic().count() / 1'000'000); },
                          [this] { return parent_.load(); }}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_role_ = base::UniqueFd(in[1]);
    role_in_ = base::UniqueFd(in[0]);
    role_out_ = base::UniqueFd(out[1]);
    from_role_ = base::UniqueFd(out[0]);
    auto pipe = NewPipe(role_in_.get(), role_out_.get(), ::geteuid(), timing);
    EXPECT_TRUE(pipe.ok());
    if (pipe.ok()) pipe_.emplace(std::move(*pipe));
  }
  ~Role() {
    // Closing the write end lets a role that is still reading see the end of its input, so the
    // join can finish even when a test stopped halfway. After Exit the thread is already joined
    // and is left alone.
    to_role_.reset();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    // The order matters: the client is started first, Accept then takes its waiting connection,
    // and only then does the thread begin to serve, so Kernel can send as soon as Start returns.
    // The 1 given to serveBroker is the parent the role expects and matches the first value of
    // parent_.
    ASSERT_FALSE(x_.start());
    kernel.Accept();
    thread_ = std::thread([this] { status_ = serveBroker(*pipe_, x_, 1); });
  }
  // Also works before Start, since the pipe holds the frame. Such a frame must fit in the pipe's
  // buffer: with no reader yet, a larger one would block the write for good.
  void Send(const std::string& body) {
    const std::string frame = encodeFrame(body);
    ASSERT_EQ(::write(to_role_.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  // The next response.
  strictjson::Value Receive() {
    std::optional<std::string> got = ReadFrameFrom(from_role_.get());
    EXPECT_TRUE(got.has_value());
    if (!got) return {};
    auto v = strictjson::Decode(*got);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : strictjson::Value();
  }
  // The response to body.
  strictjson::Value Ask(const std::string& body) {
    Send(body);
    return Receive();
  }
  // The role's exit status, once it has ended; no response may be left unread.
  int Exit() {
    thread_.join();
    // This process still holds the role's write end, so a drained pipe does not report its end; a
    // blocking read would hang. Without blocking, an empty pipe gives -1 and a leftover byte gives
    // 1.
    const int flags = ::fcntl(from_role_.get(), F_GETFL);
    ::fcntl(from_role_.get(), F_SETFL, flags | O_NONBLOCK);
    char b;
    EXPECT_EQ(::read(from_role_.get(), &b, 1), -1) << "a response after the last one read";
    return status_;
  }

  testing::FakeClock clock;
  Kernel kernel;
  std::atomic<bool> trusted_{true};
  std::atomic<pid_t> parent_{1};

 private:
  // Declared after the clock, the kernel and the two atomics, and so built after them and
  // destroyed before them. Its settings point at these members, and the kernel's socket must be
  // listening before it starts.
  execution x_;
  base::UniqueFd to_role_, role_in_, role_out_, from_role_;
  std::optional<Pipe> pipe_;
  std::thread thread_;
  // Written by the role's thread and read only after the join, so it needs no lock. The start
  // value differs from both results the tests expect, 0 and 1.
  int status_ = -1;
};

// "code" or "ok", latched, epoch, revision, active leases.
std::string Summary(const strictjson::Value& r) {
  // Receive gives a value that is no object after a failure, and this keeps the comparison
  // readable in that case. Any object must have an execution member with all four fields, as they
  // are used without a check.
  if (!r.is_object()) return "no response";
  const strictjson::Value* code = r.Find("code");
  const strictjson::Value& e = *r.Find("execution");
  return (code ? code->text() : "ok") + " latched=" + (e.Find("latched")->as_bool() ? "1" : "0") +
         " epoch=" + e.Find("authority_epoch")->text() + " revision=" + e.Find("revision")->text() +
         " active=" + e.Find("active_lease_count")->text();
}

// Holds a fake root with two ordinary users and one administrator, which the role's check of
// accounts needs. The root is a member, so it is in place before SetUp adds the users.
class Broker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the kernel side of the client must be root";
    testing::AddUser("alice", "501", kAlice);
    testing::AddUser("bob", "502", kBob);
    testing::AddUser("adam", "503", kAdam, true);
  }
  // The same conversion as in Role's settings, so an expiry built from it is measured on the clock
  // the role reads.
  uint64_t Now(Role& r) { return static_cast<uint64_t>(r.clock.Monotonic().count() / 1'000'000); }

  testing::FakeRoot root_;
};

TEST_F(Broker, ActivationReplacementAndTheirFailures) {
  Role r;
  r.Start();
  const uint64_t now = Now(r);
  EXPECT_EQ(Summary(r.Ask(Simple("status", 1))), "ok latched=1 epoch=0 revision=0 active=0");
  const std::vector<ExecutionLease> batch{Lease("a", 501, kEditor, now + 4000)};
  const strictjson::Value first = r.Ask(BatchRequest("activate_execution", 2, 0, 1, batch));
  EXPECT_EQ(Summary(first), "ok latched=0 epoch=1 revision=1 active=1");
  EXPECT_EQ(first.Find("continuous_ms")->text(), std::to_string(now));
  // Again: the store is not latched, the operation invalidates and so does the role.
  EXPECT_EQ(Summary(r.Ask(BatchRequest("activate_execution", 3, 1, 2, batch))),
            "obsolete_native_revision latched=1 epoch=3 revision=1 active=0");
  // A revision not newer than the one in force is obsolete too.
  EXPECT_EQ(Summary(r.Ask(BatchRequest("activate_execution", 4, 3, 1, batch))),
            "obsolete_native_revision latched=1 epoch=5 revision=1 active=0");
  // A successful activation moves the epoch by one, here 5 to 6, where the two refusals above
  // moved it by two. Revision 2 is accepted although request 3 carried it too, because that batch
  // was refused and the revision stayed at 1.
  EXPECT_EQ(Summary(r.Ask(BatchRequest("activate_execution", 5, 5, 2, batch))), "ok latched=0 epoch=6 revision=2 active=1");
  // An epoch one behind is refused before anything is checked: the role invalidates once.
  EXPECT_EQ(Summary(r.Ask(BatchRequest("replace_execution", 6, 5, 3, batch))),
            "native_authority_latched latched=1 epoch=7 revision=2 active=0");
  EXPECT_EQ(Summary(r.Ask(BatchRequest("activate_execution", 7, 7, 3, batch))), "ok latched=0 epoch=8 revision=3 active=1");
  // Renewal: the same revision again is fine, a moved expiry needs a newer one.
  EXPECT_EQ(Summary(r.Ask(BatchRequest("replace_execution", 8, 8, 3, batch))), "ok latched=0 epoch=8 revision=3 active=1");
  const std::vector<ExecutionLease> two{Lease("a", 501, kEditor, now + 5000), Lease("b", 502, kGame, now + 5000, kBob)};
  EXPECT_EQ(Summary(r.Ask(BatchRequest("replace_execution", 9, 8, 4, two))), "ok latched=0 epoch=8 revision=4 active=2");
  // Revision 4 is in force with two leases, so the same number with a different list is obsolete.
  // The operation and the role each invalidate, which takes the epoch from 8 to 10.
  EXPECT_EQ(Summary(r.Ask(BatchRequest("replace_execution", 10, 8, 4, batch))),
            "obsolete_native_revision latched=1 epoch=10 revision=4 active=0");

  struct Case {
    const char* name;
    std::vector<ExecutionLease> leases;
    const char* code;
    uint64_t advance;  // the operation and the role invalidate; after the accounts' check, it resumed first
  };
  // An account problem is found before the store resumes, so the epoch moves by 2. A problem the
  // store itself finds comes after Resume has moved the epoch once, which makes 3.
  const Case cases[] = {
      {"an administrator", {Lease("a", 503, kEditor, now + 3000, kAdam)}, "protected_account", 2},
      {"another account's UUID", {Lease("a", 501, kEditor, now + 3000, kBob)}, "protected_account", 2},
      {"a uid without an account", {Lease("a", 777, kEditor, now + 3000)}, "identity_uncertain", 2},
      {"two principals for uid 501",
       {Lease("a", 501, kEditor, now + 3000), Lease("b", 501, kGame, now + 3000, kAlice, "binding-2")},
       "identity_uncertain", 3},
      {"expiry 5,001 ms ahead", {Lease("a", 501, kEditor, now + 5001)}, "invalid_execution_lease", 3},
  };
  // Carries on from the requests above: id 10 was the last one used, 10 is the epoch it left, and
  // 4 is the last revision accepted.
  uint64_t id = 10, epoch = 10, revision = 4;
  for (const Case& c : cases) {
    EXPECT_EQ(Summary(r.Ask(BatchRequest("activate_execution", ++id, epoch, ++revision, c.leases))),
              std::string(c.code) + " latched=1 epoch=" + std::to_string(epoch + c.advance) + " revision=4 active=0")
        << c.name;
    // The epoch runs 10, 12, 14, 16, 19, 22 over the five cases. The revisions sent are 5 to 9,
    // but the answers keep saying 4, as none of them took effect.
    epoch += c.advance;
  }
  EXPECT_EQ(Summary(r.Ask(Simple("withdraw_execution", ++id))),
            "ok latched=1 epoch=" + std::to_string(epoch + 1) + " revision=4 active=0");
  // Stop invalidates once more after the withdrawal, so even an already latched store moves on,
  // and the role still answers before it ends with 0.
  EXPECT_EQ(Summary(r.Ask(Simple("stop", ++id))), "ok latched=1 epoch=" + std::to_string(epoch + 2) + " revision=4 active=0");
  EXPECT_EQ(r.Exit(), 0);
  EXPECT_EQ(r.kernel.Answer(), "");  // the client is gone
}

TEST_F(Broker, StartsAreDeniedOnlyWhileALeaseHoldsAndTheStoreIsActive) {
  Role r;
  r.Start();
  uint64_t id = 0, epoch = 0, revision = 0;
  // Withdrawn first, as an activation needs a latched store; the epoch is the response's.
  auto activate = [&](uint64_t ahead) {
    const strictjson::Value withdrawn = r.Ask(Simple("withdraw_execution", ++id));
    ASSERT_TRUE(withdrawn.is_object());
    epoch = std::stoull(withdrawn.Find("execution")->Find("authority_epoch")->text());
    const std::vector<ExecutionLease> batch{Lease("a", 501, kEditor, Now(r) + ahead)};
    const strictjson::Value v = r.Ask(BatchRequest("activate_execution", ++id, epoch, ++revision, batch));
    // The 13 characters are the text up to and including the space after latched=0. The numbers
    // behind it differ from call to call and are read from the response instead.
    ASSERT_EQ(Summary(v).substr(0, 13), "ok latched=0 ") << Summary(v);
    epoch = std::stoull(v.Find("execution")->Find("authority_epoch")->text());
  };
  auto latched = [&] { return r.Ask(Simple("status", ++id)).Find("execution")->Find("latched")->as_bool(); };

  r.kernel.Start(501, kEditor);
  EXPECT_EQ(r.kernel.Verdict(), "allow");  // latched at start
  activate(3000);
  r.kernel.Start(501, kEditor);
  EXPECT_EQ(r.kernel.Verdict(), "deny");
  // The lease holds the hash in upper case, yet the start is denied: the case of the letters in
  // the system's message must not decide the match.
  r.kernel.Start(501, "0123456789abcdef0123456789abcdef01234567");  // the same 20 bytes
  EXPECT_EQ(r.kernel.Verdict(), "deny");
  r.kernel.Start(501, kGame);
  EXPECT_EQ(r.kernel.Verdict(), "allow");
  r.kernel.Start(0, kEditor);
  EXPECT_EQ(r.kernel.Verdict(), "allow");
  r.kernel.Start(499, kEditor);
  EXPECT_EQ(r.kernel.Verdict(), "allow");
  // 2999 ms and then 1 ms bring the clock to exactly the 3000 ms granted, the first moment at
  // which the start is allowed again.
  r.clock.Advance(2999ms);
  r.kernel.Start(501, kEditor);
  EXPECT_EQ(r.kernel.Verdict(), "deny");
  r.clock.Advance(1ms);
  r.kernel.Start(501, kEditor);
  EXPECT_EQ(r.kernel.Verdict(), "allow");  // expired
  // Running out is not a doubt: the store stays unlatched, only without an active lease.
  EXPECT_FALSE(latched());

  // Each doubt latches the store; the next leased start is allowed.
  struct Doubt {
    const char* name;
    std::function<void()> raise;
  };
  const Doubt doubts[] = {
      {"a group change", [&] { r.kernel.Send(R"("event":134,"version":6,"auth":false)"); }},
      {"a user created", [&] { r.kernel.Send(R"("event":141,"version":6,"auth":false,"user":"carol")"); }},
      {"a start of message version 3",
       [&] {
         // Its own order cannot be checked: the store latches before it is decided.
         r.kernel.Send(std::string(R"("event":0,"version":3,"auth":true,"euid":501,"cdhash":")") + kEditor + "\"");
         // This start gets an answer of its own, which has to be read here; left in the socket, it
         // would be taken for the answer to the next start.
         EXPECT_EQ(r.kernel.Verdict(), "allow");
       }},
      {"a gap in the sequence", [&] { r.kernel.SkipSequence(); }},
      {"a refused answer", [&] { r.kernel.Start(0, kEditor, R"(,"refuse_answer":true)"); }},
  };
  for (const Doubt& d : doubts) {
    // The doubt before has left the store latched, so each round begins with a new activation. The
    // denied start that follows proves that the lease works, so the later allow can only come from
    // the doubt.
    activate(3000);
    r.kernel.Start(501, kEditor);
    ASSERT_EQ(r.kernel.Verdict(), "deny") << d.name;
    d.raise();
    // The messages are handled in order, so this answer comes after the doubt was taken in.
    r.kernel.Start(501, kEditor);
    EXPECT_EQ(r.kernel.Verdict(), "allow") << d.name;
    EXPECT_TRUE(latched()) << d.name;
  }
  EXPECT_EQ(r.Ask(Simple("stop", ++id)).Find("code"), nullptr);
  EXPECT_EQ(r.Exit(), 0);
  // Nothing is answered after the stop: the client is gone.
  EXPECT_EQ(r.kernel.Answer(), "");
}

TEST_F(Broker, ARequestThatBreaksTheRulesEndsTheRoleWithoutAResponse) {
  std::vector<ExecutionLease> many;
  // The count is refused while decoding, so the role ends at once. A batch that decodes but breaks
  // a rule of the store would be answered with a code instead.
  for (int i = 0; i < 513; ++i) many.push_back(Lease("l" + std::to_string(i), 501, kEditor, 1));
  struct Case {
    const char* name;
    std::vector<std::string> requests;  // all but the last are answered
    std::function<void(Role&)> before_last;
  };
  // Ids start at 1 and go up by exactly one. The last two rows send a correct request, so the
  // changed parent or the failed trust check alone ends the role.
  const Case cases[] = {
      {"request id 2 first", {Simple("status", 2)}, nullptr},
      {"a repeated id", {Simple("status", 1), Simple("status", 1)}, nullptr},
      {"an id skipped", {Simple("status", 1), Simple("status", 3)}, nullptr},
      {"513 leases", {BatchRequest("activate_execution", 1, 0, 1, many)}, nullptr},
      {"not a request", {Simple("status", 1), R"({"version":1})"}, nullptr},
      {"another parent", {Simple("status", 1), Simple("status", 2)}, [](Role& r) { r.parent_ = 2; }},
      {"the trust check fails", {Simple("status", 1), Simple("status", 2)}, [](Role& r) { r.trusted_ = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Role r;
    r.Start();
    for (size_t i = 0; i + 1 < c.requests.size(); ++i) EXPECT_TRUE(r.Ask(c.requests[i]).is_object());
    // Done after the earlier responses have been read, so those requests were still served under
    // the old conditions.
    if (c.before_last) c.before_last(r);
    r.Send(c.requests.back());
    // Ending for a breach gives 1, where a stop gives 0. Exit also checks that no response was
    // written for the last request.
    EXPECT_EQ(r.Exit(), 1);
    EXPECT_EQ(r.kernel.Answer(), "");
  }
}

TEST_F(Broker, SilenceEndsTheRoleAndItsLeasesWithIt) {
  FrameTiming timing;
  // Shortens the wait for a next frame so the test ends quickly. The fake clock is not advanced
  // here, so this limit runs on real time and not on the clock that measures the leases.
  timing.header = 300ms;
  Role r(timing);
  // Waiting in the pipe before the role reads: only the silence after it is timed.
  r.Send(BatchRequest("activate_execution", 1, 0, 1, {Lease("a", 501, kEditor, Now(r) + 5000)}));
  r.Start();
  EXPECT_EQ(Summary(r.Receive()), "ok latched=0 epoch=1 revision=1 active=1");
  // The lease had 5000 ms left on a clock that stands still, so it did not run out: the silence
  // ended the role.
  EXPECT_EQ(r.Exit(), 1);
  EXPECT_EQ(r.kernel.Answer(), "");  // the client was removed
}

// The role as the system runs it: the signed application started by the signed daemon, its
// standard input and output anonymous pipes of root.
TEST(BrokerEndToEnd, RunsFromTheSignedDaemonAndEndsWithStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "the role runs as root";
  testing::FakeRoot root;
  testing::Signer signer;
  signer.InstallAnchor(root);
  testing::InstallProduct(root, signer, TAVMIN_TESTDRIVER, TAVMIN_APP);
  testing::AddUser("alice", "501", kAlice);

  for (const bool in_order : {true, false}) {
    SCOPED_TRACE(in_order ? "in order" : "first id 2");
    // A new one for each round: its constructor removes the socket file of the round before and
    // listens again before the process starts.
    Kernel kernel;
    sim::Command c;
    c.path = root.Path(sim::kInstalledDaemon);
    c.args = {"broker"};
    c.fds[0] = sim::Descriptor::Pipe();
    c.on_deadline = sim::DeadlineAction::kKillGroup;
    auto driver = sim::Subprocess::Start(c);
    ASSERT_TRUE(driver.ok()) << driver.error().Message();
    base::UniqueFd to = driver->TakePipe(0), from = driver->TakePipe(1);
    kernel.Accept();
    auto send = [&](const std::string& body) {
      const std::string frame = encodeFrame(body);
      ASSERT_EQ(::write(to.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    };
    if (in_order) {
      send(Simple("status", 1));
      std::optional<std::string> status = ReadFrameFrom(from.get());
      ASSERT_TRUE(status.has_value());
      // Compared from this member on because continuous_ms stands before it and holds the real
      // clock here, which no test can predict.
      EXPECT_EQ(status->substr(status->find("\"execution\"")),
                R"("execution":{"active_lease_count":0,"authority_epoch":0,"latched":true,"revision":0},)"
                R"("request_id":1,"version":1})");
      // The store has had no activation and is still latched, so the start is allowed. It shows
      // that the events reach the real process and are answered.
      kernel.Start(501, kEditor);
      EXPECT_EQ(kernel.Verdict(), "allow");
      send(Simple("stop", 2));
      EXPECT_TRUE(ReadFrameFrom(from.get()).has_value());
    } else {
      // With 2 as the first id the process has to end with 1 and without a response, so the read
      // below finds the end of the pipe straight away.
      send(Simple("status", 2));
    }
    EXPECT_FALSE(ReadFrameFrom(from.get()).has_value());  // the pipe closes, with nothing more
    auto out = driver->Wait(base::Context::Background());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->status.value, in_order ? 0 : 1);
    EXPECT_EQ(kernel.Answer(), "");
  }
}

}  // namespace
}  // namespace tavmin::macos::helper
