// The installed-application walk over 500 bundles, next to a bare walk that reads the same files
// without parsing them; the inventory's unchanged test on 512 applications, next to one SHA-256 of
// its canonical bytes; and a pass of the application closing with nothing blocked, next to the
// frontmost-application read it makes (the real read needs root and the test account tvmtest1).

#include <benchmark/benchmark.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "applications/applications.h"
#include "base/bytes.h"
#include "macagent/app_closing.h"
#include "macagent/inventory.h"
#include "sim/root.h"
#include "sim/subprocess.h"

namespace {

namespace fs = std::filesystem;
using tavmin::applications::App;

// Each bundle gets its own identifier, the number padded to three digits, so 7 becomes
// com.example.app007 and 499 becomes com.example.app499. The other keys are the same for all
// bundles.
std::string InfoPlist(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "com.example.app%03d", i);
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
                     "\t<key>CFBundleDevelopmentRegion</key>\n\t<string>en</string>\n"
                     "\t<key>CFBundleExecutable</key>\n\t<string>App</string>\n"
                     "\t<key>CFBundleIdentifier</key>\n\t<string>") +
         id +
         "</string>\n"
         "\t<key>CFBundleInfoDictionaryVersion</key>\n\t<string>6.0</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>Application</string>\n"
         "\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>1.0</string>\n"
         "\t<key>LSMinimumSystemVersion</key>\n\t<string>13.0</string>\n"
         "\t<key>NSHighResolutionCapable</key>\n\t<true/>\n"
         "</dict>\n</plist>\n";
}

// A root whose "/Applications" holds 500 bundles, 50 of them in a sub-folder.
class Applications {
 public:
  // The tree is built first, by its full path under the temporary directory, and the scoped root
  // is set up last. BM_InstalledWalk500 then asks for plain "/Applications" and has to find these
  // bundles there.
  Applications() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tvbench.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (int i = 0; i < 500; ++i) {
      // Bundle 7 lands in /Applications/Utilities/App7.app and bundle 50 in
      // /Applications/App50.app, so a walk that stays out of sub-folders finds 450 and not 500.
      const std::string dir = root_ + (i < 50 ? "/Applications/Utilities/App" : "/Applications/App") +
                              std::to_string(i) + ".app/Contents";
      fs::create_directories(dir + "/MacOS");
      // The stream is a temporary, closed and flushed at the end of this statement, so the file is
      // complete before a walk reads it.
      std::ofstream(dir + "/Info.plist") << InfoPlist(i);
    }
    scope_ = std::make_unique<tavmin::sim::ScopedRoot>(root_);
  }
  // The scope is dropped first, so that the root is no longer in force while its directory is
  // being deleted.
  ~Applications() {
    scope_.reset();
    fs::remove_all(root_);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  // Owning the scope through a unique_ptr lets the constructor delay it and the destructor end it
  // early. It also keeps the class from being copied, so one object alone deletes the tree.
  std::unique_ptr<tavmin::sim::ScopedRoot> scope_;
};

void BM_InstalledWalk500(benchmark::State& state) {
  Applications apps;
  for (auto _ : state) {
    auto list = tavmin::applications::installedIn("/Applications");
    // The count is checked in each round, because a walk that missed the sub-folder or a bundle
    // would look faster than it is.
    if (!list.ok() || list->size() != 500) state.SkipWithError("walk failed");
    benchmark::DoNotOptimize(list);
  }
}
// Real time is used so that waiting for the file system counts, which the CPU time of the process
// would leave out.
BENCHMARK(BM_InstalledWalk500)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same files found with the standard library's recursive iterator and read whole, unparsed.
void BM_BareWalkAndRead500(benchmark::State& state) {
  Applications apps;
  for (auto _ : state) {
    size_t bytes = 0;
    // The standard library knows nothing of the scoped root, so this walk needs the full path of
    // the temporary tree.
    auto it = fs::recursive_directory_iterator(apps.root() + "/Applications");
    for (; it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().extension() == ".app") {
        std::ifstream in(it->path() / "Contents/Info.plist");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes += text.size();
        // A bundle is not entered once its Info.plist has been read. Utilities lacks the .app
        // extension, so it is still descended into and its 50 bundles are counted.
        it.disable_recursion_pending();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BareWalkAndRead500)->Unit(benchmark::kMillisecond)->UseRealTime();

// Entries run from 511 down to 0, so the list does not come in ascending order. Both inventory
// benchmarks build from this same list, which makes their times comparable.
tavmin::wire::Inventory Inventory512() {
  tavmin::wire::Inventory inv;
  inv.revision = 1;
  for (int i = 511; i >= 0; --i) {
    const std::string id = "com.example.application" + std::to_string(i);
    inv.applications.push_back({id, "Application " + std::to_string(i), id,
                                "/Applications/Application " + std::to_string(i) + ".app", std::nullopt});
  }
  return inv;
}

tavmin::core::Capsule Enrolled() {
  tavmin::core::Capsule c;
  c.store_incarnation = "0190a000-0000-7000-8000-0000000000aa";
  c.enrollment.enrollment_id = "0190a000-0000-7000-8000-0000000000bb";
  c.request_sequence = 7;
  return c;
}

// No exchange between calls: every call makes the same offer, so the state does not drift.
void BM_InventoryUnchanged512(benchmark::State& state) {
  const auto inv = Inventory512();
  const auto capsule = Enrolled();
  tavmin::macagent::inventoryReports reports;
  for (auto _ : state) {
    auto answer = reports.unchanged(capsule, inv);
    // The right answer here is a success holding false, since no exchange was ever recorded in
    // reports. An error or a true would mean that another path was being timed.
    if (!answer.ok() || *answer) state.SkipWithError("unexpected answer");
  }
}
BENCHMARK(BM_InventoryUnchanged512)->Unit(benchmark::kMicrosecond);

void BM_Sha256OfCanonical512(benchmark::State& state) {
  // The canonical bytes are made once before the loop, so the time is that of the hash alone.
  const std::string bytes = tavmin::macagent::canonicalInventory(Inventory512()).value();
  for (auto _ : state) benchmark::DoNotOptimize(tavmin::base::Sha256Hex(bytes));
}
BENCHMARK(BM_Sha256OfCanonical512)->Unit(benchmark::kMicrosecond);

// Answers at once with a constant application, so BM_PassNothingBlocked measures the pass and not
// the system read. The default-constructed Error that Quit returns stands for success.
class FixedFront final : public tavmin::applications::Provider {
 public:
  tavmin::base::Result<App> Foreground(const tavmin::base::Context&) override {
    return App{"macos", "com.apple.TextEdit", "TextEdit", 4242, "100:1", true, false};
  }
  tavmin::base::Error Quit(const tavmin::base::Context&, const App&, bool) override { return {}; }
};

// Three account rules block by category and one member rule blocks the single identifier
// com.example.blocked, which FixedFront does not return. The pass thus has rules to weigh but
// nothing to close.
tavmin::wire::DesiredState Rules() {
  tavmin::wire::DesiredState d;
  for (const char* category : {"games", "social", "video"}) {
    d.application_rules.account.push_back({"0190a000-0000-7000-8000-000000000101", std::nullopt, category, "blocked",
                                           std::nullopt, std::nullopt});
  }
  d.application_rules.member.push_back({"0190a000-0000-7000-8000-000000000102", "0190a000-0000-7000-8000-000000000103",
                                        std::nullopt, "blocked", "com.example.blocked", "macos"});
  return d;
}

// The pass around a frontmost read that costs nothing: its own share of a tick.
void BM_PassNothingBlocked(benchmark::State& state) {
  // The pass keeps a bare pointer to this object, so it is declared before the pass and outlives
  // it.
  FixedFront front;
  const auto policy = Rules();
  tavmin::macagent::appPass pass;
  pass.apps = &front;
  pass.notice = [](const tavmin::base::Context&, std::string_view) { return tavmin::base::Error(); };
  pass.now = [] { return tavmin::base::SystemClock().Now(); };
  pass.foreground = [] { return true; };
  pass.selected = [](const tavmin::base::Context&) { return tavmin::base::Error(); };
  // The closing state and the evidence time live across rounds, so each pass starts from what the
  // one before it left, as successive ticks would.
  tavmin::macagent::appClosing closing;
  tavmin::base::Time evidence;
  const auto ctx = tavmin::base::Context::Background();
  for (auto _ : state) {
    if (tavmin::macagent::reconcileApps(ctx, &policy, pass, closing, evidence)) state.SkipWithError("pass failed");
  }
}
BENCHMARK(BM_PassNothingBlocked)->Unit(benchmark::kMicrosecond);

// The real frontmost read: the window list, the process's records and its bundle's dictionary.
void BM_ForegroundRead(benchmark::State& state) {
  const passwd* pw = ::getpwnam("tvmtest1");
  // Root is needed to start the child under another account's user and group, and the account must
  // exist to supply those numbers.
  if (::geteuid() != 0 || pw == nullptr) {
    state.SkipWithError("needs root and the account tvmtest1");
    return;
  }
  char tmpl[] = "/tvr/bench.XXXXXX";
  // mkdtemp creates only the last directory of its path, so the parent has to exist first. The new
  // directory has mode 0700, and the chmod that follows lets the test account reach the program
  // inside.
  fs::create_directories("/tvr");
  const std::string root = ::mkdtemp(tmpl);
  ::chmod(root.c_str(), 0755);
  const std::string contents = root + "/Applications/Foo.app/Contents";
  fs::create_directories(contents + "/MacOS");
  fs::create_directories(root + "/private/var/db/sim");
  std::ofstream(contents + "/Info.plist") << InfoPlist(1);
  fs::copy_file("/bin/sleep", contents + "/MacOS/Foo");
  tavmin::sim::ScopedRoot scope(root);
  tavmin::sim::Command c;
  c.path = contents + "/MacOS/Foo";
  // Sleeping for 600 seconds keeps the process alive while the loop reads it. It is killed and
  // reaped after the loop and not waited out.
  c.args = {"600"};
  c.uid = pw->pw_uid;
  c.gid = pw->pw_gid;
  auto child = tavmin::sim::Subprocess::Start(c);
  if (!child.ok()) {
    state.SkipWithError("cannot start the application");
    return;
  }
  // The window list can be written only now, because it names the child's process number: for 812
  // it reads [{"pid":812,"layer":0}]. The temporary stream closes here, before the first read.
  std::ofstream(root + "/private/var/db/sim/windows.json")
      << "[{\"pid\":" << child->pid() << ",\"layer\":0}]";
  // The selected identity carries the same user number that the child runs under.
  tavmin::applications::SelectedNative native(
      tavmin::macos::Identity{"2E9C1E6B-6C3A-4C1D-9D3E-1A2B3C4D5E6F", pw->pw_uid, "tvmtest1", false, false});
  const auto ctx = tavmin::base::Context::Background();
  for (auto _ : state) {
    auto app = native.Foreground(ctx);
    if (!app.ok()) state.SkipWithError("read failed");
  }
  (void)child->Signal(SIGKILL);
  (void)child->Wait(ctx);
  // The tree is removed only after the child that runs from it has been reaped.
  fs::remove_all(root);
}
BENCHMARK(BM_ForegroundRead)->Unit(benchmark::kMicrosecond);

}  // namespace
