#pragma once
// The firefox-preferences role: reads or writes two of Firefox's preferences of one user, in that
// user's own preference domain and as that user. Started as root it becomes the user for good
// before it touches anything of the user's; started as the user it checks that it is. One request
// on standard input, one reply line on standard output; every failure is exit status 1 with
// nothing written. No caller-trust check: it can do nothing its user could not.
//
// Key 0 is "EnterprisePoliciesEnabled", key 1 "DisableEncryptedClientHello". The daemon forces
// both on (the boolean true) and later puts back what was there; a put-back ("restore") writes only
// while the preference still holds that true, so a value the user chose since is left alone.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "macos/helper/entry.h"
#include "macos/helper/records.h"
#include "sim/plist.h"
#include "strictjson/record.h"

namespace tavmin::macos::helper {

inline constexpr std::string_view kFirefoxDomain = "org.mozilla.firefox";
inline constexpr std::array<std::string_view, 2> kFirefoxKeys{"EnterprisePoliciesEnabled",
                                                              "DisableEncryptedClientHello"};
// The longest serialised property list a value carries.
inline constexpr size_t kFirefoxPlistLimit = 32768;
// The most of standard input the role reads.
inline constexpr size_t kFirefoxRequestLimit = 262144;
// The longest reply: two values of the longest serialised property list, in Base64.
inline constexpr size_t kFirefoxReplyLimit = 2 * (sizeof(R"({"plist":""})") - 1 + (kFirefoxPlistLimit + 2) / 3 * 4) +
                                             sizeof("[,]\n") - 1;

inline const base::Error ErrFirefoxIdentityChanged = Native("identity_changed");
inline const base::Error ErrFirefoxProtectedAccount = Native("protected_account");

// One preference value: the boolean true, any other value as its serialised property list, or
// neither for an absent preference.
struct FirefoxValue {
  bool True = false;
  strictjson::Bytes Plist;

  bool Absent() const { return !True && Plist.empty(); }
  friend bool operator==(const FirefoxValue&, const FirefoxValue&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("true", &FirefoxValue::True, strictjson::kOmitEmpty),
                      strictjson::Field("plist", &FirefoxValue::Plist, strictjson::kOmitEmpty)};
  }
};

struct FirefoxRequest {
  helper::Account Account;
  int64_t Key = 0;
  bool Write = false;
  bool Restore = false;
  FirefoxValue Value;

  friend bool operator==(const FirefoxRequest&, const FirefoxRequest&) = default;
  static constexpr auto JsonFields() {
    using R = FirefoxRequest;
    namespace sj = strictjson;
    return std::tuple{sj::Field("account", &R::Account), sj::Field("key", &R::Key, sj::kOmitEmpty),
                      sj::Field("write", &R::Write, sj::kOmitEmpty), sj::Field("restore", &R::Restore, sj::kOmitEmpty),
                      sj::Field("value", &R::Value)};
  }
};

// The request as the role takes it: one strict record (unknown keys and trailing data refused),
// key 0 or 1, uid 500 or more.
base::Result<FirefoxRequest> DecodeFirefoxRequest(std::string_view bytes);

// The reply: the two values as a JSON array and a newline.
base::Result<std::string> EncodeFirefoxReply(const std::array<FirefoxValue, 2>& values);

// The account check of the role, also made by the daemon before it starts the role: the record
// name must still resolve to exactly this account (identity_changed, also for a restore whose record
// is gone), which must be no system account, and no administrator unless restoring
// (protected_account). Other resolution failures as they are.
base::Error ValidateFirefoxAccount(const helper::Account& account, bool restore);

// Who a uid is in the user database.
struct firefoxUser {
  std::string name;
  std::string home;
  gid_t gid = 0;  // the primary group
};
using firefoxLookup = std::function<std::optional<firefoxUser>(uid_t uid)>;
using firefoxDrop = std::function<bool(const std::string& name, uid_t uid, gid_t gid)>;

// The user database's entry of uid.
std::optional<firefoxUser> lookupFirefoxUser(uid_t uid);
// Initialises the supplementary groups of name with gid, sets the group id, then the user id, and
// checks that the real and effective ids are now exactly these: 0 on success.
int firefoxDropPrivileges(const char* name, uid_t uid, gid_t gid);
bool dropFirefoxPrivileges(const std::string& name, uid_t uid, gid_t gid);

// A role started as root becomes the account's user: the database must name it by the request's
// record name, with an absolute home other than "/", and the drop must succeed.
// The home to use, or an error; drop is never called when a check fails.
base::Result<std::string> becomeFirefoxUser(const helper::Account& account, const firefoxLookup& lookup,
                                            const firefoxDrop& drop);

// The native preference calls act on the domain of the user whose home this is.
void openFirefoxDomain(std::string home);
// The preference name of a key number.
std::string_view firefoxKey(int key);
// A copy of the key's current value, nullopt when absent.
base::Result<std::optional<sim::Plist>> firefoxCopy(int key);
// Sets (nullopt removes) the key and synchronises; with restore only while it holds the boolean
// true. True when the value now is what was asked, or a restore was rightly skipped.
bool firefoxWrite(int key, bool restore, const std::optional<sim::Plist>& value);
// Synchronises the domain with the user's stored preferences.
bool firefoxSync();

// The value of a key as the reply carries it; nullopt when it cannot be read or serialised.
std::optional<FirefoxValue> readFirefoxPreference(int key);
// The request's write; false when the value is refused or the write does not hold.
bool writeFirefoxPreference(const FirefoxRequest& request);

// firefox-preferences: the request from standard input, the reply to standard output, the exit status.
int runFirefoxPreferences();

}  // namespace tavmin::macos::helper
