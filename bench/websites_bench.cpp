// The enforcement host's website side: ReconcileWebsites as the tick runs it (the plan taken from the
// effective policy and offered to the one-slot queue), also while a reconciliation holds webMu, and
// one reconciliation of unchanged, acknowledged rules beside the server's Verify alone.

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include "macagent/websites.h"
#include "testing/fake_clock.h"
#include "testing/memory_repository.h"

namespace {

using namespace tavmin;

const macos::Account kRobin{"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3", 501, "robin"};

std::vector<std::string> Domains(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("*.blocked-site-" + std::to_string(i) + ".example.com");
  return out;
}

logfmt::Logger Quiet() {
  return logfmt::Logger(logfmt::Handler([](std::string_view) { return base::Error(); }, logfmt::Level::kWarn));
}

// A website side on a clock that stands still, its server switched on and the policy acknowledged.
struct Side {
  testing::FakeClock clock;
  testing::MemoryRepository repo;
  std::shared_ptr<macos::NetworkFilter> filter;
  std::unique_ptr<macagent::Websites> websites;
  base::Context background;
  base::CancelFunc stop;  // ends the worker's context

  explicit Side(bool with_filter = true) {
    std::tie(background, stop) = base::WithCancel(base::Context::Background());
    macagent::WebsiteSystem system{
        .extensionActive = [](const base::Context&) -> base::Result<bool> { return true; },
        .filterEnabled = [](const base::Context&) -> base::Result<bool> { return true; },
        .saveFilter = [](const base::Context&) { return base::Error(); },
        .removing = [] { return false; },
        .saveRunning = [] { return false; },
        .removeOrphan = nullptr,
        .reactivateWebsites = nullptr,
    };
    macagent::WebsiteHost host{
        .setFailed = [](bool) {},
        .select = [](const base::Context&, bool) -> base::Result<macos::Account> { return kRobin; },
        .selected = [](const base::Context&) -> base::Result<macos::Account> { return kRobin; },
    };
    websites = std::make_unique<macagent::Websites>(macagent::Websites::Options{
        .host = host, .system = system, .repo = &repo, .clock = &clock, .logger = Quiet(),
        .background = background, .access = nullptr});
    if (!with_filter) return;
    macagent::Websites* w = websites.get();
    filter = *macos::openNetworkFilter(macos::NetworkFilter::Options{
        .configure = [w](const base::Context& ctx, bool on) { return w->Configure(ctx, on); },
        .changed = [] {},
        .logger = Quiet(),
        .clock = &clock,
        .flush = [](const base::Context&) { return base::Error(); },
        .own_code = std::nullopt,
        .listen = false});
    websites->Attach(filter);
  }
  ~Side() {
    websites.reset();
    if (filter) filter->Close();
  }

  // The extension's acknowledgement of plan, as the server records it for a request carrying it.
  void Acknowledge(const macagent::WebsitePlan& plan) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    std::vector<std::string> categories = plan.categories;
    std::sort(categories.begin(), categories.end());
    macos::networkPolicy p{{kRobin.generated_uid, kRobin.uid, kRobin.record_name}, plan.domains, categories, ""};
    const std::string line = macos::policyFingerprint(p).value_or("") + "\n";
    (void)!::write(sv[0], line.data(), line.size());
    ::shutdown(sv[0], SHUT_WR);
    filter->serveRequest(sv[1]);
    ::close(sv[0]);
    ::close(sv[1]);
  }
};

const macagent::WebsitePlan& Plan() {
  static const macagent::WebsitePlan plan{Domains(128), {"gambling", "adult"}};
  return plan;
}

void BM_ReconcileWebsites(benchmark::State& state) {
  Side side;
  wire::DesiredState desired;
  desired.website_blocks = Domains(static_cast<size_t>(state.range(0)));
  desired.website_categories = {"gambling", "adult"};
  // Held for the whole run, as by a reconciliation that never ends: the tick must not notice.
  std::lock_guard busy(side.websites->mu());
  for (auto _ : state) side.websites->Offer(desired);
}
BENCHMARK(BM_ReconcileWebsites)->Arg(0)->Arg(128);

// The same while the rules change on every tick: the plan is copied out of the policy.
void BM_ReconcileWebsitesChanged(benchmark::State& state) {
  Side side;
  wire::DesiredState a, b;
  a.website_blocks = Domains(static_cast<size_t>(state.range(0)));
  b.website_blocks = a.website_blocks;
  b.website_blocks.back() = "changed.example";
  std::lock_guard busy(side.websites->mu());
  bool flip = false;
  for (auto _ : state) {
    side.websites->Offer(flip ? a : b);
    flip = !flip;
  }
}
BENCHMARK(BM_ReconcileWebsitesChanged)->Arg(128);

void BM_ReconcileUnchanged(benchmark::State& state) {
  Side side;
  (void)side.websites->Reconcile({}, Plan());
  side.Acknowledge(Plan());
  if (side.websites->Reconcile({}, Plan())) state.SkipWithError("not acknowledged");
  for (auto _ : state) {
    if (side.websites->Reconcile({}, Plan())) state.SkipWithError("reconcile");
  }
}
BENCHMARK(BM_ReconcileUnchanged);

void BM_VerifyAlone(benchmark::State& state) {
  Side side;
  (void)side.websites->Reconcile({}, Plan());
  side.Acknowledge(Plan());
  for (auto _ : state) {
    if (side.filter->Verify(true)) state.SkipWithError("verify");
  }
}
BENCHMARK(BM_VerifyAlone);

// The tick's offer of unchanged rules (none) to a running website worker on a machine without a
// website filter, one a millisecond: the process's CPU time and voluntary switches per offer,
// the sleep between offers included (one switch of its own).
void BM_OfferUnchangedWithoutAFilter(benchmark::State& state) {
  Side side(/*with_filter=*/false);
  std::jthread worker([w = side.websites.get()] { w->Run(); });
  const wire::DesiredState none;
  side.websites->Offer(none);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    side.websites->Offer(none);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  state.counters["switches"] = benchmark::Counter(static_cast<double>(after.ru_nvcsw - before.ru_nvcsw),
                                                  benchmark::Counter::kAvgIterations);
  side.stop();
  worker.join();
}
BENCHMARK(BM_OfferUnchangedWithoutAFilter)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
