#pragma once
// The controller's desired state of the managed account: budgets, downtime, blocks, credits of
// extra time, application and website rules, profiles of a shared device and a protection pause.
// The contract "DesiredState" holds every range and every rule between members; these structs only
// carry the values, so a policy that breaks a rule is refused by Encode/Decode, never here.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "strictjson/record.h"
#include "wire/scalars.h"
#include "wire/sync_request.h"

namespace tavmin::wire {

// Seven entries, Monday = 0 through Sunday = 6 in the policy's time zone; an empty entry sets no
// budget for that day.
using DailyBudgets = std::vector<std::optional<DailyBudget>>;

// The binding of the managed account to its member.
struct AccountBinding {
  ID account_id;
  ID member_id;
  ID assignment_id;
  Counter identity_revision = 0;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("account_id", &AccountBinding::account_id),
        strictjson::Field("member_id", &AccountBinding::member_id),
        strictjson::Field("assignment_id", &AccountBinding::assignment_id),
        strictjson::Field("identity_revision", &AccountBinding::identity_revision),
    };
  }
};

// One application or category rule. Exactly one shape is valid: an application rule names
// application_id, native_id and platform with no category; a category rule names only category.
struct AppRule {
  ID id;
  std::optional<ID> application_id;
  std::optional<Category> category;
  Mode mode;
  std::optional<std::string> native_id;
  std::optional<Platform> platform;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("id", &AppRule::id),
        strictjson::Field("application_id", &AppRule::application_id),
        strictjson::Field("category", &AppRule::category),
        strictjson::Field("mode", &AppRule::mode),
        strictjson::Field("native_id", &AppRule::native_id),
        strictjson::Field("platform", &AppRule::platform),
    };
  }
};

struct ApplicationRules {
  std::vector<AppRule> member;   // rules of the account's member
  std::vector<AppRule> account;  // rules of the account itself

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("member", &ApplicationRules::member),
        strictjson::Field("account", &ApplicationRules::account),
    };
  }
};

// The account's own caps.
struct AccountLimits {
  DailyBudgets daily_ms = DailyBudgets(7);
  std::optional<Counter> weekly_ms;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("daily_ms", &AccountLimits::daily_ms),
        strictjson::Field("weekly_ms", &AccountLimits::weekly_ms),
    };
  }
};

// A downtime window of one weekday, in minutes after local midnight.
struct Downtime {
  std::int64_t weekday = 0;
  std::int64_t start_minute = 0;
  std::int64_t end_minute = 0;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("weekday", &Downtime::weekday),
        strictjson::Field("start_minute", &Downtime::start_minute),
        strictjson::Field("end_minute", &Downtime::end_minute),
    };
  }
};

// A period without access; an empty ends_at leaves it open.
struct Block {
  ID id;
  Instant starts_at;
  std::optional<Instant> ends_at;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("id", &Block::id),
        strictjson::Field("starts_at", &Block::starts_at),
        strictjson::Field("ends_at", &Block::ends_at),
    };
  }
};

// A credit of extra time for one local day; a lease is a credit too.
struct Credit {
  ID id;
  Date local_date;
  Counter granted_ms = 0;
  Instant expires_at;

  friend bool operator==(const Credit&, const Credit&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("id", &Credit::id),
        strictjson::Field("local_date", &Credit::local_date),
        strictjson::Field("granted_ms", &Credit::granted_ms),
        strictjson::Field("expires_at", &Credit::expires_at),
    };
  }
};

// A profile PIN as PBKDF2-HMAC-SHA-256: a 16-byte salt and a 32-byte result, both URL-safe Base64
// without padding.
struct PINVerifier {
  std::string algorithm = "pbkdf2_sha256";
  std::int64_t iterations = 600000;
  std::string salt;
  std::string hash;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("algorithm", &PINVerifier::algorithm),
        strictjson::Field("iterations", &PINVerifier::iterations),
        strictjson::Field("salt", &PINVerifier::salt),
        strictjson::Field("hash", &PINVerifier::hash),
    };
  }
};

// The complete rules of one profile of a shared device.
struct ProfilePolicy {
  AccountBinding account;
  ProfileIdentity native_identity;
  std::string label;
  Timezone timezone;
  DailyBudgets daily_ms = DailyBudgets(7);
  std::optional<Counter> weekly_ms;
  std::vector<Downtime> downtime;
  std::vector<Block> blocks;
  std::vector<Credit> extra;
  AccountLimits account_limits;
  ApplicationRules application_rules;
  std::vector<Domain> website_blocks;
  std::optional<PINVerifier> pin_verifier;
  std::vector<WebsiteCategory> website_categories;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("account", &ProfilePolicy::account),
        strictjson::Field("native_identity", &ProfilePolicy::native_identity),
        strictjson::Field("label", &ProfilePolicy::label),
        strictjson::Field("timezone", &ProfilePolicy::timezone),
        strictjson::Field("daily_ms", &ProfilePolicy::daily_ms),
        strictjson::Field("weekly_ms", &ProfilePolicy::weekly_ms),
        strictjson::Field("downtime", &ProfilePolicy::downtime),
        strictjson::Field("blocks", &ProfilePolicy::blocks),
        strictjson::Field("extra", &ProfilePolicy::extra),
        strictjson::Field("account_limits", &ProfilePolicy::account_limits),
        strictjson::Field("application_rules", &ProfilePolicy::application_rules),
        strictjson::Field("website_blocks", &ProfilePolicy::website_blocks),
        strictjson::Field("pin_verifier", &ProfilePolicy::pin_verifier),
        strictjson::Field("website_categories", &ProfilePolicy::website_categories,
                          strictjson::kOmitEmpty),
    };
  }
};

// The rules that take effect again when a protection pause ends.
struct ProtectionResumeRules {
  DailyBudgets daily_ms = DailyBudgets(7);
  std::optional<Counter> weekly_ms;
  std::vector<Downtime> downtime;
  std::vector<Block> blocks;
  std::vector<Credit> extra;
  AccountLimits account_limits;
  ApplicationRules application_rules;
  std::vector<WebsiteCategory> website_categories;
  std::vector<Domain> website_blocks;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("daily_ms", &ProtectionResumeRules::daily_ms),
        strictjson::Field("weekly_ms", &ProtectionResumeRules::weekly_ms),
        strictjson::Field("downtime", &ProtectionResumeRules::downtime),
        strictjson::Field("blocks", &ProtectionResumeRules::blocks),
        strictjson::Field("extra", &ProtectionResumeRules::extra),
        strictjson::Field("account_limits", &ProtectionResumeRules::account_limits),
        strictjson::Field("application_rules", &ProtectionResumeRules::application_rules),
        strictjson::Field("website_categories", &ProtectionResumeRules::website_categories,
                          strictjson::kOmitEmpty),
        strictjson::Field("website_blocks", &ProtectionResumeRules::website_blocks),
    };
  }
};

// A manager's latest hand-off of a shared device to one of its accounts.
struct ActiveAccount {
  ID account_id;
  Counter revision = 0;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("account_id", &ActiveAccount::account_id),
        strictjson::Field("revision", &ActiveAccount::revision),
    };
  }
};

struct DesiredState {
  std::string policy_schema = "1.0";
  ID state_id;
  Counter revision = 0;
  AccountBinding account;
  Timezone timezone;
  DailyBudgets daily_ms = DailyBudgets(7);
  std::optional<Counter> weekly_ms;
  std::vector<Downtime> downtime;
  std::vector<Block> blocks;
  std::vector<Credit> extra;
  AccountLimits account_limits;
  ApplicationRules application_rules;
  MappingVersion application_mapping_version{kMappingVersion};
  std::vector<WebsiteCategory> website_categories;
  std::vector<Domain> website_blocks;
  std::vector<AdminID> allowed_admins;
  std::optional<ActiveAccount> active;
  std::vector<ProfilePolicy> profiles;
  // While a pause is authorised the active rules above are empty and protection_resume_rules
  // holds what to enforce once it ends.
  std::optional<Instant> protection_off_until;
  std::optional<ProtectionResumeRules> protection_resume_rules;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("policy_schema", &DesiredState::policy_schema),
        strictjson::Field("state_id", &DesiredState::state_id),
        strictjson::Field("revision", &DesiredState::revision),
        strictjson::Field("account", &DesiredState::account),
        strictjson::Field("timezone", &DesiredState::timezone),
        strictjson::Field("daily_ms", &DesiredState::daily_ms),
        strictjson::Field("weekly_ms", &DesiredState::weekly_ms),
        strictjson::Field("downtime", &DesiredState::downtime),
        strictjson::Field("blocks", &DesiredState::blocks),
        strictjson::Field("extra", &DesiredState::extra),
        strictjson::Field("account_limits", &DesiredState::account_limits),
        strictjson::Field("application_rules", &DesiredState::application_rules),
        strictjson::Field("application_mapping_version", &DesiredState::application_mapping_version),
        strictjson::Field("website_categories", &DesiredState::website_categories,
                          strictjson::kOmitEmpty),
        strictjson::Field("website_blocks", &DesiredState::website_blocks),
        strictjson::Field("allowed_admins", &DesiredState::allowed_admins),
        strictjson::Field("active", &DesiredState::active),
        strictjson::Field("profiles", &DesiredState::profiles),
        strictjson::Field("protection_off_until", &DesiredState::protection_off_until,
                          strictjson::kOmitEmpty),
        strictjson::Field("protection_resume_rules", &DesiredState::protection_resume_rules,
                          strictjson::kOmitEmpty),
    };
  }

  // Whether the policy asks the website filter for anything: a blocked host or category.
  bool HasWebsiteRules() const;
};

// Whether either rule list needs application enforcement at all: only "always_allowed" rules need
// nothing quit.
bool RequiresApplicationEnforcement(const std::vector<AppRule>& member_rules,
                                    const std::vector<AppRule>& account_rules);

}  // namespace tavmin::wire
