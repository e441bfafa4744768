// One policy poll of the content filter (`exchange`) on the local socket, as the worker runs it:
// socket, time-outs, the address from the bundle, connect, the peer check, the held policy's
// account check, the request line, the reply read in 4 KiB reads, its decode (member-block index
// included) and validRules, the account check of the new policy and the held state replaced. The
// server is a thread of this process that answers every connection with the same record, as the
// daemon answers while its policy stands: 128 domains and both categories (about 4.3 KB), for the
// account the filter already holds, so the flow cache is kept and nothing drifts.
//
// Left out, and injected as always-true: the peer check (the strict signature check of the
// daemon's executable; bench_macos measures it). The account check is faked too in the first
// figure; the second runs the real one (user database and the root's local directory, twice a
// poll) for the test account tvmtest1. CPU time is this thread's, so the server's work is not in it; the wall time
// includes waiting for the server.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "extension/provider/provider.h"
#include "sim/ne/harness.h"
#include "sim/root.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"
#include "testing/local_directory.h"
#include "testing/temp_dir.h"

namespace {

using namespace tavmin;
using namespace tavmin::extension;

constexpr const char* kGuid = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

std::string Record(uint32_t uid) {
  FilterPolicy p;
  p.version = 2;
  p.account = {uid, kGuid, "tvmtest1"};
  for (int i = 0; i < 128; ++i) p.domains.push_back("*.blocked-" + std::to_string(i) + ".example.com");
  p.categories = {WebsiteCategory::adult, WebsiteCategory::gambling};
  p.fingerprint = std::string(64, 'a');
  return p.encode() + "\n";
}

void BM_PolicyPoll(benchmark::State& state) {
  testing::TempDir dir;
  sim::ScopedRoot root(dir.path());
  const std::string socket_path = sim::Path("/s/p.sock");
  ::mkdir(sim::Path("/s").c_str(), 0755);
  const std::string contents = dir.Join("Contents");
  ::mkdir(contents.c_str(), 0755);
  testing::WriteFileOrDie(contents + "/Info.plist",
                          "<plist><dict><key>TavminPolicySocket</key><string>/s/p.sock</string></dict></plist>\n");

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
    state.SkipWithError("listen");
    return;
  }
  const bool real_account = state.range(0) != 0;
  const auto uid = testing::TestAccount("tvmtest1");
  if (real_account) {
    if (!uid) {
      state.SkipWithError("no test account tvmtest1");
      return;
    }
    testing::AddUser("tvmtest1", std::to_string(*uid), kGuid);
  }
  const std::string record = Record(uid.value_or(501));
  std::thread server([&] {
    for (;;) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char line[128];
      size_t have = 0;
      while (have < sizeof line) {
        const ssize_t n = ::read(c, line + have, sizeof line - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        if (line[have - 1] == '\n') break;
      }
      (void)!::send(c, record.data(), record.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });

  testing::FakeClock clock;
  sim::ne::FilterHarness::Options options;
  options.environment = sim::ne::Environment{sim::ne::Clocks(clock), sim::ne::Bundle::AtContents(contents)};
  TavminNetworkFilter::Options filter_options;
  filter_options.peer = [](int, std::string_view, bool) { return 1; };
  if (!real_account) filter_options.account = [](const FilterPolicy&) { return true; };
  {
    sim::ne::FilterHarness harness(
        [&](const sim::ne::Environment& env) { return std::make_shared<TavminNetworkFilter>(env, filter_options); },
        std::move(options));
    (void)harness.start();
    auto& filter = static_cast<TavminNetworkFilter&>(harness.provider());
    filter.worker().sync([] {});  // the first tick; the clock then stands still
    filter.exchange();
    if (!filter.withLocked([](FilterState& s, FlowCache&, bool) { return s.policy != nullptr; })) {
      state.SkipWithError("no policy received");
    }
    for (auto _ : state) filter.exchange();
    harness.stop();
  }
  ::shutdown(listener, SHUT_RDWR);
  server.join();
  ::close(listener);
}
BENCHMARK(BM_PolicyPoll)->ArgName("real_account_check")->Arg(0)->Arg(1);

}  // namespace
