/*
 * Checks the rules for what passes between the engine and the account helper: which requests can
 * be built, their exact bytes, and which replies and inspections are accepted. Most tests are
 * tables whose cases name the expected error text, with an empty text for success. The reply cases
 * start from a well-formed body, edit its decoded value and write it out again, so a failure
 * points at the edit. Everything happens in memory, and no helper is started.
 */
#include "macos/access.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "macos/helper/records.h"
#include "strictjson/strictjson.h"

namespace tavmin::macos {
namespace {

// Upper-case hexadecimal is the accepted form; the tables below refuse the same value in lower
// case.
const char kGUID[] = "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22";
// Resource ids go the other way: 32 lower-case digits, with upper case refused.
const char kRes[] = "0123456789abcdef0123456789abcdef";
const Account kKid{kGUID, 501, "kid"};

// Shows which arguments each operation takes and that a bad account is reported before a bad
// operation or argument.
TEST(AccessRequest, ArgumentsByOperation) {
  struct Case {
    const char* name;
    std::string operation;
    Account account;
    std::string resource;
    // Seconds since 1970, where 0 stands for no release time: "install" refuses it and "remove"
    // insists on it.
    int64_t release_at;
    std::string want;  // error text, empty for success
  };
  // The number 32503680000 is the first second of the year 3000 in UTC, so 32503679999 is the
  // largest release time accepted.
  const Case cases[] = {
      // The account is checked first, whatever the operation.
      {"uid 499", "install", {kGUID, 499, "kid"}, kRes, 100, "macos_identity_uncertain"},
      {"lower-case UUID", "status", {"2f1c7e4a-93d0-4b6e-8a51-0c3d9e7f1a22", 501, "kid"}, "", 0,
       "macos_identity_uncertain"},
      {"name of 65 characters", "status", {kGUID, 501, std::string(65, 'k')}, "", 0, "macos_identity_uncertain"},
      {"bad account and unknown operation", "bogus", {kGUID, 12, "kid"}, "", 0, "macos_identity_uncertain"},
      {"unknown operation", "Status", kKid, "", 0, "macos_access_protocol"},
      {"install at 0", "install", kKid, kRes, 0, "macos_access_protocol"},
      {"install past the year 2999", "install", kKid, kRes, 32503680000, "macos_access_protocol"},
      {"install at the last second of 2999", "install", kKid, kRes, 32503679999, ""},
      {"renew without a resource", "renew", kKid, "", 100, "macos_access_protocol"},
      {"remove with a release time", "remove", kKid, kRes, 100, "macos_access_protocol"},
      {"remove", "remove", kKid, kRes, 0, ""},
      {"hold without a resource", "hold", kKid, "", 0, ""},
      {"hold with a resource", "hold", kKid, kRes, 0, ""},
      {"hold with an upper-case resource", "hold", kKid, "0123456789ABCDEF0123456789ABCDEF", 0,
       "macos_access_protocol"},
      {"release with a release time", "release", kKid, "", 5, "macos_access_protocol"},
      {"status with a resource", "status", kKid, kRes, 0, "macos_access_protocol"},
      {"ssh_deny", "ssh_deny", kKid, "", 0, ""},
      {"end_session with a resource", "end_session", kKid, kRes, 0, "macos_access_protocol"},
      {"network_enable", "network_enable", kKid, "", 0, ""},
  };
  for (const Case& c : cases) {
    base::Result<AccessRequest> r = NewAccessRequest(c.operation, c.account, c.resource, c.release_at);
    // Success is turned into an empty text, so one comparison covers both outcomes and prints the
    // error when they differ.
    EXPECT_EQ(r.ok() ? std::string() : r.error().Message(), c.want) << c.name;
  }
}

// Compares whole strings, so a change in key order, spacing or left-out keys fails here even if
// the result would still parse.
TEST(AccessRequest, GoldenBytes) {
  base::Result<AccessRequest> install = NewAccessRequest("install", kKid, kRes, 1763632800);
  ASSERT_TRUE(install.ok());
  EXPECT_TRUE(install->Mutating());
  EXPECT_EQ(strictjson::Marshal(*install),
            std::string(R"({"access_version":"1.0","operation":"install","account":{"generated_uid":")") + kGUID +
                R"(","uid":501,"record_name":"kid"},"resource_id":")" + kRes + R"(","release_at":1763632800})");
  // The constructor takes no nonce; it is set on the finished request, as the client does before
  // sending.
  install->fence_nonce = "00112233445566778899aabbccddeeff";
  // The fragment runs from the comma to the closing brace, which pins the nonce as the last
  // member.
  EXPECT_NE(strictjson::Marshal(*install).find(R"(,"fence_nonce":"00112233445566778899aabbccddeeff"})"),
            std::string::npos);

  // An empty resource and a zero release time are left out altogether, not written as empty
  // values.
  base::Result<AccessRequest> status = NewAccessRequest("status", kKid, "", 0);
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->Mutating());
  EXPECT_EQ(strictjson::Marshal(*status), std::string(R"({"access_version":"1.0","operation":"status","account":{)") +
                                              R"("generated_uid":")" + kGUID + R"(","uid":501,"record_name":"kid"}})");

  // Only two fields are set. The flags appear as false, while the absent-record mark and the
  // authentication error do not appear at all.
  AccessState state;
  state.policies = {{kRes, 7}};
  state.observed_at = 9;
  EXPECT_EQ(strictjson::Marshal(state),
            std::string(R"({"policies":[{"resource_id":")") + kRes +
                R"(","release_at":7}],"authentication_allowed":false,"console_session":false,"held":false,)"
                R"("ssh_denied":false,"observed_at":9})");
}

// Checks an identity by itself first, then against the one on record for a managed account.
TEST(Identity, Validate) {
  struct Case {
    const char* name;
    Identity id;
    bool ok;
  };
  // The system mark has to match what uid and name imply. 499 and "_svc" need it, 501 with "kid"
  // must not have it, and a mismatch either way is refused.
  const Case cases[] = {
      {"standard account", {kGUID, 501, "kid", false, false}, true},
      {"administrator", {kGUID, 501, "parent", true, false}, true},
      {"system uid", {kGUID, 499, "daemon", false, true}, true},
      {"underscore name", {kGUID, 600, "_svc", false, true}, true},
      {"underscore name not marked system", {kGUID, 600, "_svc", false, false}, false},
      {"plain account marked system", {kGUID, 501, "kid", false, true}, false},
      {"system uid not marked", {kGUID, 20, "daemon", false, false}, false},
      {"null UUID", {"00000000-0000-0000-0000-000000000000", 501, "kid", false, false}, false},
      {"lower-case UUID", {"2f1c7e4a-93d0-4b6e-8a51-0c3d9e7f1a22", 501, "kid", false, false}, false},
      {"empty name", {kGUID, 501, "", false, false}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.id.Validate().ok(), c.ok) << c.name;
    // The message is read only where an error is expected, since an accepted identity has none.
    if (!c.ok) {
      EXPECT_EQ(c.id.Validate().Message(), "macos_identity_uncertain") << c.name;
    }
  }

  const Identity kid{kGUID, 501, "kid", false, false};
  EXPECT_TRUE(kid.ValidateManaged(kid).ok());
  Identity renamed = kid;
  // GUID and uid still match, so a new name alone is enough to count as a change.
  renamed.record_name = "kid2";
  EXPECT_EQ(kid.ValidateManaged(renamed).Message(), "macos_identity_changed");
  // Administrator rights on either side protect the account, so the check is made in both
  // directions.
  Identity admin = kid;
  admin.is_administrator = true;
  EXPECT_EQ(kid.ValidateManaged(admin).Message(), "macos_account_protected");
  EXPECT_EQ(admin.ValidateManaged(kid).Message(), "macos_account_protected");
  Identity broken = kid;
  // A system mark on uid 501 makes the identity invalid. That is reported first, although the
  // other side is an administrator and would otherwise give the protected error.
  broken.is_system_account = true;
  EXPECT_EQ(broken.ValidateManaged(admin).Message(), "macos_identity_uncertain");
  // The account keeps GUID, uid and name; the two flags are dropped.
  EXPECT_EQ(AccountOf(kid), kKid);
}

// A completed reply every rule accepts; the cases edit its generic value.
strictjson::Value CompletedReply() {
  base::Result<strictjson::Value> v = strictjson::Decode(
      std::string(R"({"access_version":"1.0","authentication_allowed":false,"console_session":true,"held":false,)"
                  R"("observed_at":1763629200,"policies":[{"resource_id":")") +
      kRes + R"(","release_at":1763632800}],"ssh_denied":false,"status":"completed"})");
  EXPECT_TRUE(v.ok());
  return *v;
}

// The smallest well-formed failure: a code, a time and an empty policy list, with no verdicts. The
// code is free text, so a case can also pass one that the decoder does not know.
strictjson::Value FailedReply(std::string_view code) {
  base::Result<strictjson::Value> v = strictjson::Decode(
      std::string(R"({"access_version":"1.0","code":")") + std::string(code) +
      R"(","observed_at":1763629200,"policies":[],"status":"failed"})");
  EXPECT_TRUE(v.ok());
  return *v;
}

// Parses a fragment for use as a member's value. Text that does not parse is reported with its
// content, and an empty value takes its place so the other cases still run.
strictjson::Value Json(std::string_view text) {
  base::Result<strictjson::Value> v = strictjson::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : strictjson::Value();
}

// Changes a member where it stands or adds it at the end. The key never occurs twice, so a refusal
// is not caused by a duplicate.
void Set(strictjson::Value& obj, const std::string& key, strictjson::Value v) {
  for (auto& [k, member] : obj.object()) {
    if (k == key) {
      member = std::move(v);
      return;
    }
  }
  obj.object().emplace_back(key, std::move(v));
}

// Removing a key is a different case from setting it to null, and the table tries both. An absent
// key is no error here.
void Drop(strictjson::Value& obj, const std::string& key) {
  std::erase_if(obj.object(), [&](const auto& m) { return m.first == key; });
}

// Each case departs from a good reply in one respect, or in the few that have to change together,
// and states whether the decoder may still accept it.
TEST(AccessResponse, AcceptsOnlyConsistentReplies) {
  struct Case {
    const char* name;
    // A function and not a value, so each case edits a fresh copy when its turn comes.
    std::function<strictjson::Value()> reply;
    std::string want;  // error text; empty for an accepted state
  };
  // Wraps an edit into a maker of replies. The edit is captured by copy because the maker runs
  // long after this call has returned.
  auto completed = [](auto edit) {
    return [edit] {
      strictjson::Value v = CompletedReply();
      edit(v);
      return v;
    };
  };
  // The same for failed replies, with the code chosen by the case.
  auto failed = [](std::string code, auto edit) {
    return [code, edit] {
      strictjson::Value v = FailedReply(code);
      edit(v);
      return v;
    };
  };
  // Leaves the base reply untouched, for the cases where it should pass as it is or where the code
  // alone is tested.
  auto none = [](strictjson::Value&) {};
  // Makes a list of n policies that differ only in their ids, to try the limit of 256.
  auto policies = [](int n) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) {
      char id[33];
      // Padding to 32 digits makes each number a valid id: 10 becomes thirty-one zeros and an "a".
      // The 33rd byte is for the terminator.
      std::snprintf(id, sizeof id, "%032x", i);
      list += std::string(i ? "," : "") + R"({"resource_id":")" + id + R"(","release_at":5})";
    }
    return Json(list + "]");
  };
  // Null is not treated alike everywhere. It is refused for "held" and "policies" in a completed
  // reply, but counts as absent for "code" there and for "held" in a failed one.
  const Case cases[] = {
      {"completed", completed(none), ""},
      {"empty policy list", completed([](auto& v) { Set(v, "policies", Json("[]")); }), ""},
      {"null policies", completed([](auto& v) { Set(v, "policies", Json("null")); }), "macos_access_protocol"},
      {"no policies key", completed([](auto& v) { Drop(v, "policies"); }), "macos_access_protocol"},
      {"no held key", completed([](auto& v) { Drop(v, "held"); }), "macos_access_protocol"},
      {"held null", completed([](auto& v) { Set(v, "held", Json("null")); }), "macos_access_protocol"},
      {"no authentication_allowed", completed([](auto& v) { Drop(v, "authentication_allowed"); }),
       "macos_access_protocol"},
      {"directory unavailable for authentication",
       completed([](auto& v) {
         // The verdict has to go when the error comes in: a reply carries one or the other, and
         // the next case shows that both together are refused.
         Drop(v, "authentication_allowed");
         Set(v, "authentication_error", Json(R"("native_access_unavailable")"));
       }),
       ""},
      {"authentication error with a verdict",
       completed([](auto& v) { Set(v, "authentication_error", Json(R"("account_unavailable")")); }),
       "macos_access_protocol"},
      {"unknown authentication error",
       completed([](auto& v) {
         // The verdict is dropped here too, so the unknown error text is the only reason left to
         // refuse.
         Drop(v, "authentication_allowed");
         Set(v, "authentication_error", Json(R"("membership_uncertain")"));
       }),
       "macos_access_protocol"},
      {"code in a completed reply", completed([](auto& v) { Set(v, "code", Json(R"("x")")); }),
       "macos_access_protocol"},
      {"null code in a completed reply", completed([](auto& v) { Set(v, "code", Json("null")); }), ""},
      {"duplicate resource ids",
       completed([](auto& v) {
         // The release times differ, 5 and 6, so it is the repeated id alone that counts as a
         // duplicate.
         Set(v, "policies", Json(std::string(R"([{"resource_id":")") + kRes + R"(","release_at":5},{"resource_id":")" +
                                 kRes + R"(","release_at":6}])"));
       }),
       "macos_access_protocol"},
      {"release_at 0",
       completed([](auto& v) {
         Set(v, "policies", Json(std::string(R"([{"resource_id":")") + kRes + R"(","release_at":0}])"));
       }),
       "macos_access_protocol"},
      {"upper-case resource id",
       completed([](auto& v) {
         Set(v, "policies", Json(R"([{"resource_id":"0123456789ABCDEF0123456789ABCDEF","release_at":5}])"));
       }),
       "macos_access_protocol"},
      {"256 policies", completed([&](auto& v) { Set(v, "policies", policies(256)); }), ""},
      {"257 policies", completed([&](auto& v) { Set(v, "policies", policies(257)); }), "macos_access_protocol"},
      {"record absent with nothing", completed([](auto& v) {
         // The base reply has a policy and a console session, and an account without a record can
         // have neither, so both are cleared along with setting the mark.
         Set(v, "record_absent", Json("true"));
         Set(v, "policies", Json("[]"));
         Set(v, "console_session", Json("false"));
       }),
       ""},
      {"record absent but held", completed([](auto& v) {
         // As in the case before, except that "held" is now true, which is the one contradiction
         // left.
         Set(v, "record_absent", Json("true"));
         Set(v, "policies", Json("[]"));
         Set(v, "console_session", Json("false"));
         Set(v, "held", Json("true"));
       }),
       "macos_access_protocol"},
      {"record absent with policies", completed([](auto& v) {
         // The policies of the base reply are kept on purpose; they are what contradicts the
         // absent record.
         Set(v, "record_absent", Json("true"));
         Set(v, "console_session", Json("false"));
       }),
       "macos_access_protocol"},
      {"observed_at 0", completed([](auto& v) { Set(v, "observed_at", Json("0")); }), "macos_access_protocol"},
      {"observed_at written 1e9", completed([](auto& v) { Set(v, "observed_at", Json("1e9")); }),
       "macos_access_protocol"},
      {"access version 1.1", completed([](auto& v) { Set(v, "access_version", Json(R"("1.1")")); }),
       "macos_access_protocol"},
      {"unknown key", completed([](auto& v) { Set(v, "extra", Json("1")); }), "macos_access_protocol"},
      {"unknown status", completed([](auto& v) { Set(v, "status", Json(R"("unchanged")")); }),
       "macos_access_protocol"},
      {"failed", failed("native_session_unavailable", none), "native_session_unavailable"},
      {"failed with held false", failed("native_session_unavailable", [](auto& v) { Set(v, "held", Json("false")); }),
       "macos_access_protocol"},
      {"failed with held null", failed("native_session_unavailable", [](auto& v) { Set(v, "held", Json("null")); }),
       "native_session_unavailable"},
      {"failed with a policy",
       failed("identity_changed",
              [](auto& v) {
                // The policy is valid in itself. It is refused because a failed reply must come
                // with an empty list.
                Set(v, "policies", Json(std::string(R"([{"resource_id":")") + kRes + R"(","release_at":5}])"));
              }),
       "macos_access_protocol"},
      {"failed with an unknown code", failed("macos_native_unavailable", none), "macos_access_protocol"},
      {"failed without a code", failed("x", [](auto& v) { Drop(v, "code"); }), "macos_access_protocol"},
      {"failed record absent", failed("identity_changed", [](auto& v) { Set(v, "record_absent", Json("true")); }),
       "macos_access_protocol"},
  };
  for (const Case& c : cases) {
    // Written back to text, so the decoder works on bytes as it would for a real helper.
    const std::string body = strictjson::WriteValue(c.reply());
    base::Result<AccessState> got = DecodeAccessResponse(body);
    EXPECT_EQ(got.ok() ? std::string() : got.error().Message(), c.want) << c.name << ": " << body;
    // Protocol errors are the decoder's own verdict and carry no helper code, so they are left out
    // of this check.
    if (!got.ok() && c.want != "macos_access_protocol") {
      // A helper's own failure reaches the engine as the access failure with its code.
      EXPECT_EQ(failure::NativeFailureCode(got.error()), c.want) << c.name;
      EXPECT_NE(base::As<failure::ErrAccessFailed>(got.error()), nullptr) << c.name;
    }
  }
}

// The limit counts bytes of the body, not its content, and is met exactly at 65536.
TEST(AccessResponse, BodyBounds) {
  EXPECT_EQ(DecodeAccessResponse("").error().Message(), "macos_access_protocol");
  std::string padded = strictjson::WriteValue(CompletedReply());
  // Spaces after a JSON value do not change its meaning, so the two long bodies differ only in
  // length: 65536 bytes pass and 65537 do not.
  padded.append(65536 - padded.size(), ' ');
  EXPECT_TRUE(DecodeAccessResponse(padded).ok());
  padded.push_back(' ');
  EXPECT_EQ(DecodeAccessResponse(padded).error().Message(), "macos_access_protocol");
}

// Feeds the helper's own response types to the engine's decoder, which would catch the two sides
// drifting apart in key names or in which keys they leave out.
TEST(AccessResponse, HelperRepliesRoundTrip) {
  helper::AccessResponse completed = helper::CompletedResponse();
  completed.AuthenticationAllowed = true;
  completed.ConsoleSession = true;
  completed.Held = true;
  completed.SSHDenied = false;
  completed.ObservedAt = 1763629200;
  // The second policy has the highest id and the latest release time allowed, so the upper ends
  // are shown to survive the trip.
  completed.Policies = {{kRes, 1763632800}, {"ffffffffffffffffffffffffffffffff", 32503679999}};
  base::Result<AccessState> state = DecodeAccessResponse(strictjson::Marshal(completed));
  ASSERT_TRUE(state.ok()) << state.error().Message();
  // The values are positional: absent record, policies, authentication error, then authentication
  // allowed, console session, held, SSH denied and the time observed.
  const AccessState want{false,
                         {{kRes, 1763632800}, {"ffffffffffffffffffffffffffffffff", 32503679999}},
                         "",
                         true,
                         true,
                         true,
                         false,
                         1763629200};
  EXPECT_EQ(*state, want);

  // The verdicts are set to false, not left unset, because a completed reply without them is
  // refused. The time is 1, since 0 would be refused as well.
  helper::AccessResponse absent = helper::RecordAbsentResponse();
  absent.AuthenticationAllowed = false;
  absent.ConsoleSession = false;
  absent.Held = false;
  absent.SSHDenied = false;
  absent.ObservedAt = 1;
  state = DecodeAccessResponse(strictjson::Marshal(absent));
  ASSERT_TRUE(state.ok()) << state.error().Message();
  EXPECT_TRUE(state->record_absent);
  EXPECT_TRUE(state->policies.empty());

  // A helper's failure arrives as an error, not as a state, and keeps the code it was given.
  base::Result<AccessState> failed =
      DecodeAccessResponse(strictjson::Marshal(helper::FailedResponse("native_root_required", 1763629200)));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failure::NativeFailureCode(failed.error()), "native_root_required");
}

// Assembles an inspection reply from raw JSON, which allows malformed ones. The account goes in as
// it is, and extra has to bring its own leading comma.
std::string InspectionJSON(std::string_view account, std::string_view extra = "") {
  std::string out = R"({"native_version":"1.0","status":"unchanged")";
  // An empty account leaves the key out entirely.
  if (!account.empty()) out += R"(,"account":)" + std::string(account);
  return out + std::string(extra) + "}";
}

// Separates two kinds of failure: a reply that cannot be relied on leaves the identity uncertain,
// while a helper that reports it could not look makes the native side unavailable.
TEST(Inspection, Decode) {
  const std::string kid = std::string(R"({"generated_uid":")") + kGUID +
                          R"(","uid":501,"record_name":"kid","is_administrator":false,"is_system_account":false})";
  struct Case {
    const char* name;
    std::string body;
    // The name that was asked for. The reply must be about this record, and the name itself has to
    // be valid.
    std::string requested;
    std::string want;  // error text; empty when accepted
  };
  // Of the failure codes tried, account_unavailable and invalid_invocation count as unable to
  // look. Another code, or a failure that still brings an account, is treated as a malformed
  // reply.
  const Case cases[] = {
      {"unchanged", InspectionJSON(kid), "kid", ""},
      {"another account than asked", InspectionJSON(kid), "kid2", "macos_identity_uncertain"},
      {"requested name not a name", InspectionJSON(kid), "k/d", "macos_identity_uncertain"},
      {"flag left out",
       InspectionJSON(std::string(R"({"generated_uid":")") + kGUID +
                      R"(","uid":501,"record_name":"kid","is_system_account":false})"),
       "kid", "macos_identity_uncertain"},
      {"flag null",
       InspectionJSON(std::string(R"({"generated_uid":")") + kGUID +
                      R"(","uid":501,"record_name":"kid","is_administrator":null,"is_system_account":false})"),
       "kid", "macos_identity_uncertain"},
      {"invalid identity",
       InspectionJSON(std::string(R"({"generated_uid":")") + kGUID +
                      R"(","uid":501,"record_name":"kid","is_administrator":false,"is_system_account":true})"),
       "kid", "macos_identity_uncertain"},
      {"unchanged with a code", InspectionJSON(kid, R"(,"code":"x")"), "kid", "macos_identity_uncertain"},
      {"unknown key", InspectionJSON(kid, R"(,"x":1)"), "kid", "macos_identity_uncertain"},
      {"version 1.1", R"({"native_version":"1.1","status":"failed","code":"account_unavailable"})", "kid",
       "macos_identity_uncertain"},
      {"helper could not look", R"({"code":"account_unavailable","native_version":"1.0","status":"failed"})", "kid",
       "macos_native_unavailable"},
      {"invalid invocation line", R"({"code":"invalid_invocation","native_version":"1.0","status":"failed"})", "kid",
       "macos_native_unavailable"},
      {"failed with another code", R"({"code":"native_root_required","native_version":"1.0","status":"failed"})",
       "kid", "macos_identity_uncertain"},
      {"failed with an account",
       R"({"code":"account_unavailable","native_version":"1.0","status":"failed","account":)" + kid + "}", "kid",
       "macos_identity_uncertain"},
      {"not an object", "[]", "kid", "macos_identity_uncertain"},
      {"over 16,384 bytes", InspectionJSON(kid) + std::string(16384, ' '), "kid", "macos_identity_uncertain"},
  };
  for (const Case& c : cases) {
    base::Result<Inspection> got = decodeInspection(c.body, c.requested);
    EXPECT_EQ(got.ok() ? std::string() : got.error().Message(), c.want) << c.name;
  }
  // The table compares only errors, so the accepted reply is decoded once more to check that its
  // fields arrive in the right places.
  base::Result<Inspection> got = decodeInspection(InspectionJSON(kid), "kid");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->account, (Identity{kGUID, 501, "kid", false, false}));
}

}  // namespace
}  // namespace tavmin::macos
