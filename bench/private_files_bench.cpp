// What the daemon does each second besides its step's own work, measured piece by piece on a
// state folder as deep as the installed one ("Library/Application Support/<maker>/Tavmin" under a
// root, so seven folders above the record): the private-file checks a state write makes before it
// writes (the folder, the record and every folder above them), the whole private write of a 20 KB
// record with its flushes, and the local directory's reads behind an account inspection (a record
// looked up by name, the users queried by uid and the groups by UUID, as the membership test does),
// and one read of a console file the sample reads each second, opened and read each time
// (ReadStateFile) or answered from its unchanged version (ReadStateFileVersioned).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "filesecurity/filesecurity.h"
#include "sim/dirsvc.h"
#include "sim/files.h"
#include "sim/root.h"
#include "store/store.h"
#include "testing/local_directory.h"
#include "testing/temp_dir.h"

namespace {

using namespace tavmin;

struct StateFolder {
  StateFolder() {
    std::string at = temp.path();
    for (const char* name : {"Library", "Application Support", "Maker", "Tavmin"}) {
      at += "/";
      at += name;
      ::mkdir(at.c_str(), 0755);
    }
    ::chmod(at.c_str(), 0700);
    dir = at;
    record = dir + "/capsule.json";
    (void)store::writePrivateFile(record, std::string(20 << 10, 'x'));
  }
  testing::TempDir temp;
  std::string dir;
  std::string record;
};

void BM_PrivateWriteChecks(benchmark::State& state) {
  StateFolder f;
  for (auto _ : state) {
    base::Error err = store::checkPrivateTarget(f.record);
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_PrivateWriteChecks);

void BM_PrivateWrite(benchmark::State& state) {
  StateFolder f;
  const std::string bytes(20 << 10, 'x');
  for (auto _ : state) {
    base::Error err = store::writePrivateFile(f.record, bytes);
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_PrivateWrite)->UseRealTime();

void BM_DirectoryInspectionReads(benchmark::State& state) {
  testing::TempDir temp;
  sim::ScopedRoot root(temp.path());
  testing::AddUser("parent", "501", "11111111-2222-3333-4444-555555555501", true);
  testing::AddUser("kid", "4501", "11111111-2222-3333-4444-555555554501");
  for (auto _ : state) {
    auto kid = sim::dirsvc::Lookup(sim::dirsvc::kSearchNode, "users", "kid");
    std::string uuid;
    const int found = sim::dirsvc::UidToUUID(4501, &uuid);
    int member = 0;
    const int checked = sim::dirsvc::CheckMembership(uuid, std::string(testing::kAdminGroupGUID), &member);
    if (!kid.ok() || *kid == nullptr || found != 0 || checked != 0) state.SkipWithError("directory read failed");
    benchmark::DoNotOptimize(member);
  }
}
BENCHMARK(BM_DirectoryInspectionReads);

void BM_ConsoleFileRead(benchmark::State& state) {
  testing::TempDir temp;
  const std::string path = temp.Join("IOConsoleUsers.json");
  testing::WriteFileOrDie(path, R"([{"kCGSSessionUserIDKey":4501,"kCGSSessionOnConsoleKey":true,)"
                                R"("kCGSessionLoginDoneKey":true,"kCGSSessionUserNameKey":"kid"}])");
  const bool versioned = state.range(0) == 1;
  // The versioned read answers from memory only once the file's last change has settled.
  if (versioned) ::usleep(1'100'000);
  for (auto _ : state) {
    auto bytes = versioned ? sim::ReadStateFileVersioned(path, 1 << 20) : sim::ReadStateFile(path, 1 << 20);
    if (!bytes.ok() || !bytes->has_value()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ConsoleFileRead)->ArgName("versioned")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
