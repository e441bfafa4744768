#pragma once
// The extension's copy of the network policy record the daemon publishes on its policy socket: the
// managed account, the member blocks and the category blocks, and the daemon's fingerprint of it.
// The policy poll decodes each reply, keeps it only when validRules holds and applies it only
// while validAccount holds; the per-flow path judges with engine. A failed decode or a false
// check is a result, never something reported.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "extension/names.h"
#include "extension/website_lists.h"
#include "extension/website_rules.h"
#include "strictjson/record.h"
#include "strictjson/value.h"

extern "C" {
// 1 when the account is a local standard account (uid 500 or above, not an administrator) whose
// short name and directory UUID (upper-case canonical form) are those of the uid; 0 otherwise,
// and for every failing system or directory call.
int tavmin_network_account(uint32_t uid, const char* generated_uid, const char* record_name);
}

namespace tavmin::extension {

struct FilterPolicy {
  struct Account {
    uint32_t uid = 0;
    std::string generated_uid;
    std::string record_name;

    static constexpr auto JsonFields() {
      return std::tuple{strictjson::Field("uid", &Account::uid),
                        strictjson::Field("generated_uid", &Account::generated_uid),
                        strictjson::Field("record_name", &Account::record_name)};
    }
    friend bool operator==(const Account&, const Account&) = default;
  };

  // The bounds validRules holds a policy to.
  static constexpr int64_t kVersion = 2;
  static constexpr size_t kMaxDomains = 128;
  static constexpr size_t kMaxCategories = 2;
  static constexpr size_t kFingerprintSize = 64;

  int64_t version = 0;
  Account account;
  std::vector<std::string> domains;
  std::vector<WebsiteCategory> categories;
  std::string fingerprint;

  // The member blocks made searchable, built by decode when the domains are within bounds; not part
  // of the record. A policy built member by member has none and its engine takes the linear pass.
  // Held policies are immutable (shared_ptr<const FilterPolicy>), so the index stays theirs.
  std::shared_ptr<const MemberBlockIndex> blocked_index;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("version", &FilterPolicy::version),
                      strictjson::Field("account", &FilterPolicy::account),
                      strictjson::Field("domains", &FilterPolicy::domains),
                      strictjson::Field("categories", &FilterPolicy::categories),
                      strictjson::Field("fingerprint", &FilterPolicy::fingerprint)};
  }

  // Every key present and not null at both levels, no list item null, the declared JSON types,
  // "uid" within 32 bits and only the category texts "adult" and "gambling"; keys the record does
  // not declare are ignored.
  static base::Result<FilterPolicy> decode(std::string_view json);
  static base::Result<FilterPolicy> decode(const strictjson::Value& value);
  // Compact JSON, keys in field order.
  std::string encode() const;

  // The structural bounds, first failure deciding: version 2, at most 128 domains, at most two
  // categories without repeats, a fingerprint of 64 bytes, every domain of 1 to 253 bytes.
  bool validRules() const;
  // tavmin_network_account of the account. A text holding a NUL byte cannot be handed over whole
  // and is refused.
  bool validAccount() const;

  // The engine of this policy's member blocks and categories (no always-allowed entries, no search
  // or video rewrites) over the lists, when loaded. It borrows the domains, the categories and the
  // index: the policy must outlive it.
  WebsiteEngine engine(const WebsiteLists* lists) const;
};

}  // namespace tavmin::extension
