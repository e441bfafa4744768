#include "extension/filter_policy.h"

#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "extension/json_members.h"
#include "sim/dirsvc.h"
#include "strictjson/reader.h"

namespace tavmin::extension {
namespace {

constexpr std::array<std::string_view, 5> kPolicyKeys{"version", "account", "domains", "categories", "fingerprint"};
constexpr std::array<std::string_view, 3> kAccountKeys{"uid", "generated_uid", "record_name"};

}  // namespace

base::Result<FilterPolicy> FilterPolicy::decode(const strictjson::Value& value) {
  if (base::Error err = requireMembers(value, kPolicyKeys)) return err;
  if (base::Error err = requireMembers(*value.Find("account"), kAccountKeys)) {
    return strictjson::detail::AtKey("account", std::move(err));
  }
  FilterPolicy policy;
  if (base::Error err = strictjson::Bind(value, policy, strictjson::Mode::kLenient)) return err;
  if (policy.domains.size() <= kMaxDomains) {
    policy.blocked_index = std::make_shared<const MemberBlockIndex>(policy.domains);
  }
  return policy;
}

base::Result<FilterPolicy> FilterPolicy::decode(std::string_view json) {
  base::Result<strictjson::Value> value = strictjson::Decode(json);
  if (!value.ok()) return value.error();
  return decode(*value);
}

std::string FilterPolicy::encode() const { return strictjson::Marshal(*this); }

bool FilterPolicy::validRules() const {
  if (version != kVersion) return false;
  if (domains.size() > kMaxDomains) return false;
  if (categories.size() > kMaxCategories) return false;
  for (size_t i = 0; i < categories.size(); ++i) {
    if (std::find(categories.begin() + static_cast<ptrdiff_t>(i) + 1, categories.end(), categories[i]) !=
        categories.end()) {
      return false;
    }
  }
  if (fingerprint.size() != kFingerprintSize) return false;
  return std::all_of(domains.begin(), domains.end(),
                     [](const std::string& d) { return !d.empty() && d.size() <= kMaxWebsiteName; });
}

bool FilterPolicy::validAccount() const {
  if (account.generated_uid.find('\0') != std::string::npos || account.record_name.find('\0') != std::string::npos) {
    return false;
  }
  return tavmin_network_account(account.uid, account.generated_uid.c_str(), account.record_name.c_str()) == 1;
}

WebsiteEngine FilterPolicy::engine(const WebsiteLists* lists) const {
  return WebsiteEngine(lists, WebsiteRulesView{domains, {}, categories, false, YouTubeMode::off}, blocked_index.get());
}

}  // namespace tavmin::extension

namespace {

using namespace tavmin::sim;

// The platform's administrators' group id.
constexpr uint32_t kAdminGID = 80;

// A fault a test forces answers in place of the call; a forced success brings no answer with it,
// so it counts as a failure too.

// mbr_uid_to_uuid: the membership UUID of a uid, upper case.
int mbrUIDToUUID(uint32_t uid, std::string* uuid) {
  if (auto forced = dirsvc::Inject("mbr_uid_to_uuid")) return *forced != 0 ? *forced : EIO;
  return dirsvc::UidToUUID(uid, uuid);
}

// mbr_gid_to_uuid: only the administrators' group is asked for. This directory keeps no group ids;
// the group's UUID is the one "guid" of the "admin" record of the local node, the record the
// helper's account resolution reads as the administrators' group too.
int mbrGIDToUUID(uint32_t gid, std::string* uuid) {
  if (auto forced = dirsvc::Inject("mbr_gid_to_uuid")) return *forced != 0 ? *forced : EIO;
  if (gid != kAdminGID) return ENOENT;
  auto group = dirsvc::Lookup(dirsvc::kLocalNode, "groups", "admin");
  if (!group.ok()) return EIO;
  if (*group == nullptr) return ENOENT;
  const auto it = (*group)->attrs.find("guid");
  if (it == (*group)->attrs.end() || it->second.size() != 1) return EINVAL;
  *uuid = it->second.front();
  return 0;
}

// mbr_check_membership: the UUIDs are compared in either case.
int mbrCheckMembership(const std::string& member, const std::string& group, int* is_member) {
  if (auto forced = dirsvc::Inject("mbr_check_membership")) return *forced != 0 ? *forced : EIO;
  return dirsvc::CheckMembership(member, group, is_member);
}

}  // namespace

extern "C" int tavmin_network_account(uint32_t uid, const char* generated_uid, const char* record_name) {
  if (generated_uid == nullptr || record_name == nullptr) return 0;
  if (uid < 500) return 0;

  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 16384> buffer;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return 0;
  if (std::strcmp(found->pw_name, record_name) != 0) return 0;

  std::string user_uuid, admin_uuid;
  if (mbrUIDToUUID(uid, &user_uuid) != 0) return 0;
  if (mbrGIDToUUID(kAdminGID, &admin_uuid) != 0) return 0;
  int is_member = 1;
  if (mbrCheckMembership(user_uuid, admin_uuid, &is_member) != 0 || is_member != 0) return 0;

  // uuid_unparse_upper: the directory's UUID text is already the canonical upper-case form.
  if (user_uuid != generated_uid) return 0;
  return 1;
}
