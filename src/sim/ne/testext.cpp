// A stand-in extension program for the system side's tests: providers that report each call as a
// line on standard output, registered under the names the real extension uses. The filter submits
// the real filter's settings; the DNS proxy refuses to start, as the real one does. Its flow hook
// offers one flow and reports the verdict.

#include <unistd.h>

#include <mutex>
#include <string>

#include "sim/ne/system.h"
#include "sim/root.h"

namespace {

using namespace tavmin::sim::ne;

// The hook thread and the main thread both report, so a lock and a single write keep lines whole.
// Going past stdio means a line reaches the pipe at once, with no buffer to flush.
void Say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

class RecordingFilter final : public FilterDataProvider {
 public:
  using FilterDataProvider::FilterDataProvider;

  // Reports the result before passing it on, so "settings accepted" is written before the host can
  // learn that the start succeeded. The handler is captured by copy because the callback may
  // outlive this call.
  void startFilter(ErrorCompletion completionHandler) override {
    Say("filter start");
    applySettings(FilterSettings({}, FilterAction::kFilterData),
                  [completionHandler](std::optional<Error> error) {
                    Say(error ? "settings refused " + error->domain + " " + std::to_string(error->code)
                              : "settings accepted");
                    completionHandler(error);
                  });
  }
  void stopFilter(StopReason reason, std::function<void()> completionHandler) override {
    // Prints the enum's number, which the tests compare: 0 at SIGTERM, 9 when disabled, 10 when
    // removed.
    Say("filter stop " + std::to_string(static_cast<int>(reason)));
    completionHandler();
  }
  // Drop differs from the allow that the data handlers return, so "hook drop" shows the verdict
  // came from here.
  NewFlowVerdict handleNewFlow(const FlowRef&) override { return NewFlowVerdict::drop(); }
  DataVerdict handleInboundDataFromFlow(const FlowRef&, uint64_t, std::span<const uint8_t>) override {
    return DataVerdict::allow();
  }
  DataVerdict handleOutboundDataFromFlow(const FlowRef&, uint64_t, std::span<const uint8_t>) override {
    return DataVerdict::allow();
  }
  DataVerdict handleInboundDataCompleteForFlow(const FlowRef&) override { return DataVerdict::allow(); }
  DataVerdict handleOutboundDataCompleteForFlow(const FlowRef&) override { return DataVerdict::allow(); }
};

class RecordingProxy final : public DNSProxyProvider {
 public:
  using DNSProxyProvider::DNSProxyProvider;
  // Completes with an error inside the call itself, which exercises a host that must not hold its
  // lock yet.
  void startProxy(const std::optional<std::string>&, ErrorCompletion completionHandler) override {
    Say("proxy start");
    completionHandler(Error{std::string(kDNSProxyErrorDomain), 2});
    Say("proxy refused");
  }
  void stopProxy(StopReason, std::function<void()> completionHandler) override {
    Say("proxy stop");
    completionHandler();
  }
  bool handleNewFlow(const std::shared_ptr<AppProxyFlow>&) override { return false; }
};

}  // namespace

// SIGTERM is blocked before anything else, and registration precedes dispatch_main, because the
// host copies factories and hook when it is built there.
int main(int argc, char** argv) {
  startSystemExtensionMode();
  Say("root " + tavmin::sim::Root());
  RegisterFilterDataProvider("TavminNetworkFilter", [](const Environment& env) {
    Say("filter init");
    return std::make_shared<RecordingFilter>(env);
  });
  RegisterDNSProxyProvider("TavminDNSProxy",
                           [](const Environment& env) { return std::make_shared<RecordingProxy>(env); });
  if (argc > 1 && std::string(argv[1]) == "hook") {
    // Offers one flow and returns, so ignoring the stop token does not hold up the join when the
    // filter stops.
    SetFlowHook([](FilterHarness& harness, std::stop_token) {
      auto flow = std::make_shared<SocketFlow>();
      flow->identifier[0] = 1;
      Say("hook " + harness.offer(flow).text());
    });
  }
  dispatch_main();
}
