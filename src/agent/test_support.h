#pragma once
// Fixtures shared by the agent module's tests: a state record, stored forms of it, and edits of
// the stored JSON that a release of another age or a damaged disk could leave behind.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "agent/repository.h"
#include "core/engine/capsule.h"
#include "strictjson/strictjson.h"
#include "strictjson/writer.h"
#include "testing/temp_dir.h"

namespace tavmin::agent::testsupport {

inline constexpr const char* kIncarnation = "01890a5d-ac96-7010-8000-000000000010";
inline constexpr const char* kEnrollment = "01890a5d-ac96-7010-8000-0000000000e1";
inline constexpr const char* kMacIdentity =
    R"({"uid":501,"record_name":"robin","platform":"macos","generated_uid":"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3"})";

// A policy that passes every reading check.
inline wire::DesiredState UsablePolicy() {
  wire::DesiredState d;
  d.state_id = "01890a5d-ac96-7010-8000-0000000000d5";
  d.revision = 4;
  d.timezone = "Europe/Berlin";
  d.daily_ms = wire::DailyBudgets(7, 3'600'000);
  d.account_limits.daily_ms = wire::DailyBudgets(7);
  return d;
}

// A paired record with members of every kind the reading rules treat apart.
inline core::Capsule Record() {
  core::Capsule c;
  c.origin = "https://controller.example.invalid";
  c.server_ca_pem = "-----BEGIN CERTIFICATE-----\nSERVER\n-----END CERTIFICATE-----\n";
  c.client_ca_pem = "-----BEGIN CERTIFICATE-----\nCLIENT\n-----END CERTIFICATE-----\n";
  c.key_pem = "-----BEGIN PRIVATE KEY-----\nKEY\n-----END PRIVATE KEY-----\n";
  c.certificate_chain_pem = "-----BEGIN CERTIFICATE-----\nCHAIN\n-----END CERTIFICATE-----\n";
  c.store_incarnation = kIncarnation;
  c.selected_login = "robin";
  c.selected_identity.text = kMacIdentity;
  c.enrollment.protocol_version = "1";
  c.enrollment.enrollment_id = kEnrollment;
  c.enrollment.certificate_chain_pem = "-----BEGIN CERTIFICATE-----\nENROLLED\n-----END CERTIFICATE-----\n";
  c.request_sequence = 12;
  c.desired_state = UsablePolicy();
  c.retry_at = base::Time::Unix(1'767'600'000);
  c.native_verified_at = base::Time::Unix(1'767'600'100);
  c.verified_plan = core::NativePlan{"01890a5d-ac96-7010-8000-0000000000a1", UsablePolicy(), ""};
  c.native_plan = core::NativePlan{"01890a5d-ac96-7010-8000-0000000000a2", UsablePolicy(), "applying"};
  c.lease_spent = core::Table<int64_t>{{"grant-1", 60'000}};
  c.holds = {core::Hold{"extra_admin", "core.audit", base::Time::Unix(1'767'000'000)}};
  c.usage_batches.emplace();
  return c;
}

inline std::string BodyOf(const core::Capsule& c) {
  base::Result<std::string> body = core::EncodeCapsule(c);
  EXPECT_TRUE(body.ok()) << body.error().Message();
  return body.ok() ? *body : std::string();
}

inline std::string DiskOf(const core::Capsule& c) { return core::IndentCapsule(BodyOf(c)); }

// The stored JSON of c with edit applied to its generic value, as a disk form.
inline std::string Edited(const core::Capsule& c, const std::function<void(strictjson::Value&)>& edit) {
  base::Result<strictjson::Value> v = strictjson::Decode(BodyOf(c));
  EXPECT_TRUE(v.ok());
  edit(*v);
  return core::IndentCapsule(strictjson::WriteValue(*v));
}

// The member key of an object value; added (as null) when missing.
inline strictjson::Value& Member(strictjson::Value& object, const std::string& key) {
  for (auto& [name, value] : object.object()) {
    if (name == key) return value;
  }
  object.object().emplace_back(key, strictjson::Value::Null());
  return object.object().back().second;
}

// Parses JSON text that a test wrote itself.
inline strictjson::Value JSON(std::string_view text) {
  base::Result<strictjson::Value> v = strictjson::Decode(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : strictjson::Value();
}

// Writes bytes as a private file (mode 0600), as the daemon would have.
inline void WritePrivate(const std::string& path, const std::string& bytes) {
  tavmin::testing::WriteFileOrDie(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << path;
}

// A state directory in a temporary folder, created by InitializeCore from a record.
class StateDir {
 public:
  explicit StateDir(const core::Capsule& initial = Record()) : path_(temp_.Join("state")) {
    base::Error err = InitializeCore(path_, initial);
    EXPECT_FALSE(err) << err.Message();
  }
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::string Capsule() const { return tavmin::testing::ReadFileOrDie(File(kCapsuleFile)); }
  const tavmin::testing::TempDir& temp() const { return temp_; }

 private:
  tavmin::testing::TempDir temp_;
  std::string path_;
};

// The file's inode and modification time, to tell whether it was written.
inline std::pair<ino_t, int64_t> Version(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

}  // namespace tavmin::agent::testsupport
