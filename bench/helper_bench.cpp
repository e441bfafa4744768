// The owned-policy read of an account (recordPolicies) over the largest record it accepts, 256 owned
// policies, and its steps: the stand-in directory's lookup of the record, the native call that
// writes the policies as JSON, the decoding of that text, and one policy entry's check. The session
// observer's once-a-second read of the console.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "bench/console_users.h"
#include "macos/helper/console.h"
#include "macos/helper/native.h"
#include "macos/helper/policies.h"
#include "sim/console.h"
#include "sim/dirsvc.h"
#include "sim/root.h"
#include "strictjson/reader.h"
#include "strictjson/value.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/temp_dir.h"

namespace {

namespace helper = tavmin::macos::helper;
using tavmin::sim::Plist;

void WriteOwnedPolicies(int n) {
  Plist::Array list;
  for (int i = 0; i < n; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i * 7919);
    list.push_back(Plist::MakeDict(
        {{Plist::String("identifier"), Plist::String(std::string(helper::kAccessPolicyPrefix) + id)},
         {Plist::String("content"), Plist::String("policyAttributeCurrentTime >= " + std::to_string(1'800'000'000 + i))}}));
  }
  auto r = tavmin::testing::UserRecord("alice", "501", "2F1C7E4A-93D0-4B6E-8A51-0C3D9E7F1A22");
  r.policies = Plist::MakeDict({{Plist::String("authentication"), Plist::MakeArray(std::move(list))}});
  tavmin::testing::WriteRecord(r);
}

void BM_RecordPolicies256(benchmark::State& state) {
  tavmin::testing::FakeRoot root;
  WriteOwnedPolicies(256);
  for (auto _ : state) {
    auto got = helper::recordPolicies("alice");
    if (!got.ok() || got->policies.size() != 256) state.SkipWithError("the record did not read");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_RecordPolicies256)->Unit(benchmark::kMicrosecond);

// The stand-in directory's share: the record file read and compared with the one parsed before.
void BM_DirectoryLookup256(benchmark::State& state) {
  tavmin::testing::FakeRoot root;
  WriteOwnedPolicies(256);
  for (auto _ : state) {
    auto got = tavmin::sim::dirsvc::Lookup(tavmin::sim::dirsvc::kLocalNode, "users", "alice");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_DirectoryLookup256)->Unit(benchmark::kMicrosecond);

// The native call: the lookup and the policies written as JSON.
void BM_NativePolicies256(benchmark::State& state) {
  tavmin::testing::FakeRoot root;
  WriteOwnedPolicies(256);
  for (auto _ : state) {
    int status = 0;
    std::free(helper::tavmin_od_account_policies("alice", &status));
  }
}
BENCHMARK(BM_NativePolicies256)->Unit(benchmark::kMicrosecond);

// The native text decoded, as fromJSON does.
void BM_DecodePolicies256(benchmark::State& state) {
  tavmin::testing::FakeRoot root;
  WriteOwnedPolicies(256);
  int status = 0;
  char* native = helper::tavmin_od_account_policies("alice", &status);
  const std::string text(native);
  std::free(native);
  for (auto _ : state) {
    std::string_view rest;
    auto v = tavmin::strictjson::DecodeFirst(text, &rest);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodePolicies256)->Unit(benchmark::kMicrosecond);

void BM_ParsePolicy(benchmark::State& state) {
  const auto identifier =
      tavmin::strictjson::Value::String(std::string(helper::kAccessPolicyPrefix) + "0123456789abcdef0123456789abcdef");
  const auto content = tavmin::strictjson::Value::String("policyAttributeCurrentTime >= 1800000000");
  for (auto _ : state) {
    auto got = helper::ParsePolicy(&identifier, &content);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ParsePolicy);

}  // namespace

namespace {

// The session observer's once-a-second lock poll while its account is at the console: the user at
// the console, then the console-session list and the account's lock flag in it, both files
// unchanged since their last change settled.
void BM_ConsoleUser(benchmark::State& state) {
  tavmin::testing::FakeRoot root;
  const std::string dir = tavmin::sim::Path(tavmin::sim::console::kConsoleDir);
  tavmin::testing::WriteFileOrDie(dir + "/ConsoleUser.json", R"({"name":"alice","uid":501})");
  tavmin::testing::WriteFileOrDie(dir + "/IOConsoleUsers.json", tavmin::bench::ConsoleUsersJSON(501, 502));
  helper::setObserverStore(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the files' last change settles
  for (auto _ : state) {
    const helper::ConsoleUserFact fact = helper::consoleUser();
    if (fact.state != 1 || fact.uid != 501) state.SkipWithError("console user");
    std::optional<tavmin::strictjson::Value> sessions = helper::consoleUsers();
    benchmark::DoNotOptimize(helper::LockSnapshot(sessions ? &*sessions : nullptr, 501));
  }
  helper::setObserverStore(false);
}
BENCHMARK(BM_ConsoleUser)->Unit(benchmark::kMicrosecond);

}  // namespace
