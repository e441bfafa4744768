/*
 * Looks up local accounts, groups and policies through native directory calls and turns the
 * answers into checked values. The od functions pass the native text through decoded, which
 * settles its ownership and shape, so later code can read records without testing their layout
 * again. ResolveLocalAccount builds an Identity from several such lookups and gives an error as
 * soon as one is missing or disagrees with another. ResolveLocalUID first finds the name and then
 * takes the same path. LocalLoginNames lists the accounts that are not system accounts.
 */
#include "macos/helper/directory.h"

#include <charconv>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "macos/helper/native.h"
#include "strictjson/reader.h"

namespace tavmin::macos::helper {
namespace {

// singleUUID refuses this value although it is well formed, so two records without a real
// identifier cannot pass as the same account.
constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

struct Free {
  void operator()(char* p) const { std::free(p); }
};

// A record of the native shape: a text name and an object of values.
bool recordShape(const strictjson::Value& v) {
  const strictjson::Value* name = v.Find("name");
  const strictjson::Value* values = v.Find("values");
  return v.is_object() && name != nullptr && name->is_string() && values != nullptr && values->is_object();
}

// The native answer decoded; status becomes failure when the text does not decode or shape refuses it.
DirectoryAnswer decoded(char* text, int status, int failure, bool (*shape)(const strictjson::Value&)) {
  // Takes ownership of text on each path: it is freed here when status reports an error and by
  // fromJSON otherwise. A native error code is passed on unchanged, while failure covers text that
  // arrived but cannot be used.
  DirectoryAnswer answer;
  if (status != 0) {
    std::free(text);
    answer.status = status;
    return answer;
  }
  auto v = fromJSON(text);
  if (!v.ok() || !shape(*v)) {
    answer.status = failure;
    return answer;
  }
  answer.value = std::move(*v);
  answer.status = 0;
  return answer;
}

// Follows "values" without a null test, so the record must have passed recordShape. The result is
// null when the attribute is absent.
const strictjson::Value* valuesOf(const strictjson::Value& record, std::string_view attribute) {
  return record.Find("values")->Find(attribute);
}

// Exactly one text value that is an unsigned 32-bit number written canonically.
std::optional<uint32_t> canonicalUID(const strictjson::Value* values) {
  if (values == nullptr || !values->is_array() || values->array().size() != 1) return std::nullopt;
  const strictjson::Value& v = values->array().front();
  if (!v.is_string()) return std::nullopt;
  const std::string& t = v.text();
  uint32_t uid = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), uid);
  // Writing the number back and comparing refuses other spellings: "0501" parses as 501, but 501
  // prints as "501". A sign, trailing text or a value above 32 bits fails earlier in the
  // condition.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || std::to_string(uid) != t) return std::nullopt;
  return uid;
}

}  // namespace

base::Result<strictjson::Value> fromJSON(char* text) {
  if (text == nullptr) return ErrNativeJSONUnavailable;
  // Owns the text from here on, so it is freed on both the error and the success return. Callers
  // must not use the pointer again.
  std::unique_ptr<char, Free> owned(text);
  std::string_view rest;
  auto v = strictjson::DecodeFirst(owned.get(), &rest);
  if (!v.ok()) return v.error();
  return v;
}

DirectoryAnswer odRecord(std::string_view node, std::string_view type, std::string_view name,
                         std::initializer_list<std::string_view> attributes) {
  // A string_view need not end in a zero byte, so the native call gets copies that live until it
  // returns.
  const std::string n(node), t(type), r(name);
  std::vector<std::string> copies(attributes.begin(), attributes.end());
  // The pointers refer into copies, which must be complete and unchanged from here on: growing it
  // could move the strings and leave them dangling.
  std::vector<const char*> pointers;
  for (const std::string& a : copies) pointers.push_back(a.c_str());
  // Starts as a failure, so a native call that leaves status untouched is not taken for success.
  int status = 2;
  char* text = tavmin_od_record(n.c_str(), t.c_str(), r.c_str(), pointers.data(), static_cast<int>(pointers.size()),
                                &status);
  return decoded(text, status, 2, recordShape);
}

DirectoryAnswer odQuery(std::string_view node, std::string_view type, std::string_view attribute,
                        std::string_view value, int maximum, std::string_view returned) {
  const std::string n(node), t(type), a(attribute), v(value), r(returned);
  int status = 2;
  char* text = tavmin_od_query(n.c_str(), t.c_str(), a.c_str(), v.c_str(), r.c_str(), maximum, &status);
  // One malformed record refuses the whole list. Callers can therefore use "name" and "values" of
  // each record unchecked.
  return decoded(text, status, 2, [](const strictjson::Value& list) {
    if (!list.is_array()) return false;
    for (const strictjson::Value& record : list.array()) {
      if (!recordShape(record)) return false;
    }
    return true;
  });
}

DirectoryAnswer odPolicies(std::string_view name) {
  const std::string n(name);
  int status = 2;
  char* text = tavmin_od_account_policies(n.c_str(), &status);
  DirectoryAnswer answer =
      decoded(text, status, 3, [](const strictjson::Value& v) { return v.is_null() || v.is_array(); });
  // A null answer means no policies and becomes an empty array, so with status 0 callers find an
  // array.
  if (answer.status == 0 && answer.value.is_null()) answer.value = strictjson::Value::MakeArray();
  return answer;
}

int odChangePolicy(std::string_view name, bool add, std::string_view identifier, std::string_view content) {
  const std::string n(name), i(identifier), c(content);
  return tavmin_od_change_policy(n.c_str(), add ? 1 : 0, i.c_str(), c.c_str());
}

int odAuthenticationAllowed(std::string_view name) {
  const std::string n(name);
  return tavmin_od_authentication_allowed(n.c_str());
}

base::Result<bool> localRecordPresence(std::string_view name) {
  // Asking for two records is enough to tell one match from several. More than one is an error,
  // while none is a firm false.
  DirectoryAnswer answer = odQuery("/Local/Default", "users", "name", name, 2, "guid");
  if (answer.status != 0 || !answer.value.is_array() || answer.value.array().size() > 1) return ErrAccountUnavailable;
  return answer.value.array().size() == 1;
}

base::Result<bool> groupMembership(std::string_view member, std::string_view group) {
  const std::string m(member), g(group);
  int result = 0;
  // The result is read only after the call reports success, so a failed lookup does not pass as
  // "not a member".
  if (tavmin_group_membership(m.c_str(), g.c_str(), &result) != 0) return ErrMembershipUncertain;
  return result == 1;
}

bool uidMatchesUUID(uint32_t uid, std::string_view uuid) {
  const std::string u(uuid);
  // Zero means a match. Any other result, whatever its cause, counts as no match.
  return tavmin_uid_matches_uuid(uid, u.c_str()) == 0;
}

base::Result<std::string> singleUUID(const strictjson::Value* values) {
  if (values == nullptr || !values->is_array() || values->array().size() != 1) return ErrIdentityUncertain;
  const strictjson::Value& v = values->array().front();
  if (!v.is_string()) return ErrIdentityUncertain;
  // The canonical form lets callers compare UUIDs as plain strings, whatever spelling the
  // directory used.
  std::optional<std::string> canonical = canonicalUUID(v.text());
  if (!canonical || *canonical == kNilUUID) return ErrIdentityUncertain;
  return *canonical;
}

base::Result<Identity> ResolveLocalAccount(std::string_view name) {
  if (!validLocalName(name)) return ErrInvalidAccountName;
  DirectoryAnswer record = odRecord("/Local/Default", "users", name, {"guid", "uid", "name"});
  if (record.status != 0) return ErrAccountUnavailable;
  auto uuid = singleUUID(valuesOf(record.value, "guid"));
  if (!uuid.ok()) return uuid.error();
  std::optional<uint32_t> uid = canonicalUID(valuesOf(record.value, "uid"));
  // The identity takes the record's own name, not the argument, so that name is validated as well.
  // The reference points into record, which must outlive it.
  const std::string& record_name = record.value.Find("name")->text();
  if (!uid || !validLocalName(record_name)) return ErrIdentityUncertain;
  // The uid and UUID come from one record. This asks separately whether they belong together
  // before either is relied on.
  if (!uidMatchesUUID(*uid, *uuid)) return ErrIdentityUncertain;

  // A second directory that knows the same uid would make the uid ambiguous for the system.
  DirectoryAnswer same_uid = odQuery("/Search", "users", "uid", std::to_string(*uid), 2, "guid");
  if (same_uid.status != 0) return ErrAccountUnavailable;
  // No match is refused as well as two: the account must also be found once through the search
  // node.
  if (same_uid.value.array().size() != 1) return ErrIdentityUncertain;
  auto search_uuid = singleUUID(valuesOf(same_uid.value.array().front(), "guid"));
  // The single match must be the same account, so its UUID is compared with the one from the local
  // record.
  if (!search_uuid.ok() || *search_uuid != *uuid) return ErrIdentityUncertain;

  // Membership is tested with UUIDs on both sides, so the group's own UUID has to be read first.
  DirectoryAnswer admin = odRecord("/Local/Default", "groups", "admin", {"guid"});
  if (admin.status != 0) return ErrAccountUnavailable;
  auto admin_uuid = singleUUID(valuesOf(admin.value, "guid"));
  if (!admin_uuid.ok()) return admin_uuid.error();
  auto member = groupMembership(*uuid, *admin_uuid);
  if (!member.ok()) return ErrMembershipUncertain;

  Identity identity;
  identity.GeneratedUID = *uuid;
  identity.IsAdministrator = *member;
  // Either sign is enough: uid 499 counts as a system account under any name, and so does uid 501
  // with a leading underscore.
  identity.IsSystemAccount = *uid < 500 || record_name.front() == '_';
  identity.RecordName = record_name;
  identity.UID = *uid;
  return identity;
}

base::Result<Identity> ResolveLocalUID(uint32_t uid) {
  DirectoryAnswer records = odQuery("/Local/Default", "users", "uid", std::to_string(uid), 2, "name");
  if (records.status != 0) return ErrAccountUnavailable;
  if (records.value.array().size() != 1) return ErrIdentityUncertain;
  // The uid serves only to find a name. The full set of checks then runs on that name.
  return ResolveLocalAccount(records.value.array().front().Find("name")->text());
}

namespace {

// Whether a uid value keeps its record out of the audit: a decimal number below 500.
bool systemUID(const strictjson::Value& v) {
  if (!v.is_string()) return false;
  const std::string& t = v.text();
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Leading zeros are skipped: "00499" gives first = 2 and leaves "499". For "000" the search
  // finds nothing, and min turns its npos into the length.
  const size_t first = std::min(t.find_first_not_of('0'), t.size());
  // At most three digits remain, which keeps stoi from overflowing on long input. The added "0"
  // gives it something to parse when all the digits were zeros, so "000" reads as 0.
  return t.size() - first <= 3 && std::stoi("0" + t.substr(first)) < 500;
}

}  // namespace

base::Result<std::vector<std::string>> LocalLoginNames() {
  constexpr int kMaximum = 4096;
  DirectoryAnswer records = odQuery("/Local/Default", "users", "name", "", kMaximum, "uid");
  // A list that reaches the maximum may have been cut off, so it is refused instead of returned as
  // complete.
  if (records.status != 0 || records.value.array().size() >= static_cast<size_t>(kMaximum)) {
    return ErrAccountUnavailable;
  }
  std::vector<std::string> names;
  for (const strictjson::Value& record : records.value.array()) {
    const std::string& name = record.Find("name")->text();
    if (!validLocalName(name) || name.front() == '_') continue;
    const strictjson::Value* uids = valuesOf(record, "uid");
    // Only a single, readable uid below 500 drops the record. A missing, repeated or non-numeric
    // uid keeps the name in the list.
    if (uids != nullptr && uids->is_array() && uids->array().size() == 1 && systemUID(uids->array().front())) continue;
    names.push_back(name);
  }
  // Sorting makes the result independent of the order in which the directory returns its records.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tavmin::macos::helper
