#pragma once
// The local directory as the helper and the daemon read it: the native directory calls with their
// answers decoded into plain values, and the resolution of a local account into an Identity with
// every consistency check the directory allows. Nothing here keeps state; any task may call it.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "macos/helper/entry.h"
#include "macos/helper/records.h"
#include "strictjson/value.h"

namespace tavmin::macos::helper {

inline const base::Error ErrNativeJSONUnavailable = Native("native_json_unavailable");
inline const base::Error ErrInvalidAccountName = Native("invalid_account_name");
inline const base::Error ErrAccountUnavailable = Native("account_unavailable");
inline const base::Error ErrIdentityUncertain = Native("identity_uncertain");
inline const base::Error ErrMembershipUncertain = Native("membership_uncertain");

// The first JSON value of a native text, numbers kept as their decimal text. The text is freed in
// every case; no text is native_json_unavailable.
base::Result<strictjson::Value> fromJSON(char* text);

// A native directory answer: the status number and the decoded value (null unless the status is 0).
struct DirectoryAnswer {
  strictjson::Value value;
  int status = 2;
};

// {"name":..,"values":{attribute:[..]}}. A text that does not decode, or a value of another shape,
// counts as status 2.
DirectoryAnswer odRecord(std::string_view node, std::string_view type, std::string_view name,
                         std::initializer_list<std::string_view> attributes);
// A list of records, each with only the returned attribute.
DirectoryAnswer odQuery(std::string_view node, std::string_view type, std::string_view attribute,
                        std::string_view value, int maximum, std::string_view returned);
// The authentication policies as a list of {"identifier","content"} (empty for none); a value of
// another shape counts as status 3.
DirectoryAnswer odPolicies(std::string_view name);
int odChangePolicy(std::string_view name, bool add, std::string_view identifier, std::string_view content);
int odAuthenticationAllowed(std::string_view name);

// Whether exactly one "users" record of "/Local/Default" has the name; account_unavailable when
// the directory cannot say.
base::Result<bool> localRecordPresence(std::string_view name);
// Whether the member UUID is in the group UUID; membership_uncertain when the service cannot say.
base::Result<bool> groupMembership(std::string_view member, std::string_view group);
bool uidMatchesUUID(uint32_t uid, std::string_view uuid);
// The one canonical, non-nil UUID of a list of values, in upper case; identity_uncertain otherwise.
base::Result<std::string> singleUUID(const strictjson::Value* values);

// The account of a local record name, checked against the membership service and every configured
// directory. Failures: invalid_account_name, account_unavailable, identity_uncertain,
// membership_uncertain.
base::Result<Identity> ResolveLocalAccount(std::string_view name);
base::Result<Identity> ResolveLocalUID(uint32_t uid);

// The names of the local directory's login accounts, sorted by byte, for the daemon's audit: a
// record is left out only when its name breaks the local-name rule or begins with "_", or its one
// uid is a decimal number below 500. A uid that is no number, or several uids, keep the record in
// view. account_unavailable when the directory cannot answer or holds more than 4,095 users.
base::Result<std::vector<std::string>> LocalLoginNames();

}  // namespace tavmin::macos::helper
