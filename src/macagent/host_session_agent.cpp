// The host's supervision of the session agent: connections counted in and out, the sample's
// request, the derived conditions, and the worker with the host's mu, clock and launchd load.

#include <chrono>
#include <mutex>

#include "core/engine/detections.h"
#include "macagent/host.h"
#include "macagent/session_agent.h"

namespace tavmin::macagent {

using namespace std::chrono_literals;

// The supervision's view of the host; the worker takes mu through it.
class hostAgentPorts final : public SessionAgentPorts {
 public:
  explicit hostAgentPorts(Host& host) : h_(host) {}

  std::unique_lock<std::mutex> lock() override { return std::unique_lock<std::mutex>(h_.mu_); }
  base::Time now() override { return h_.now_(); }
  SessionAgentSupervision& state() override { return h_.sessionAgent_; }
  ConsoleView console() override { return h_.consoleView(); }
  std::optional<std::string> guiSession() override { return h_.currentGUISession(); }
  base::Error recordStopped(const base::Context& ctx, const base::Time& now) override {
    wire::Detection detection;
    detection.kind = "tamper_detected";
    detection.code = "agent_stopped";
    detection.observed_at = now.StripMonotonic().UTC().Format();
    return core::Detect(ctx, h_.repo_, detection);
  }
  void wakeRuntime() override {
    if (h_.wake_) h_.wake_();
  }
  void observeHelper(const base::Context& ctx) override { (void)h_.observeHelper(ctx); }
  std::optional<uint32_t> checkAccount(const base::Context& ctx) override {
    if (h_.selectAccount(ctx, h_.directoryAge(5s))) return std::nullopt;
    return h_.account_.uid;
  }

 private:
  Host& h_;
};

ConsoleView Host::consoleView() const {
  const Meter& meter = observing_.meter;
  return ConsoleView{meter.tracker.ConsoleSession(), meter.fresh(continuous_()), meter.tracker.Locked()};
}

std::optional<std::string> Host::currentGUISession() const {
  if (!guiSession_ || account_.record_name.empty()) return std::nullopt;
  return guiSession_(account_.uid);
}

bool Host::sessionAgentAbsent() const { return sessionAgent_.absent(consoleView()); }

bool Host::sessionAgentMissing() const { return sessionAgent_.missing(consoleView()); }

bool Host::sessionAgentUnstable() const { return sessionAgent_.unstable(now_()); }

bool Host::helperOff() { return sessionAgent_.helperOff(now_()); }

void Host::requestSessionAgent() {
  if (sessionAgentWake_ != nullptr && sessionAgent_.wanted(now_(), consoleView())) notify(*sessionAgentWake_);
}

std::function<void()> Host::SessionAgentConnected() {
  {
    guard held(mu_);
    sessionAgent_.connected(now_(), [this] { return currentGUISession(); });
    if (sessionAgentWake_ != nullptr) notify(*sessionAgentWake_);
  }
  auto once = std::make_shared<std::once_flag>();
  return [link = sessionAgentLink_, once] {
    std::call_once(*once, [&link] {
      std::lock_guard<std::mutex> linked(link->mu);
      Host* h = link->host;
      if (h == nullptr) return;
      guard held(h->mu_);
      h->sessionAgent_.disconnected(h->now_(), [h] { return h->currentGUISession(); });
      if (h->sessionAgentWake_ != nullptr) notify(*h->sessionAgentWake_);
    });
  };
}

void Host::detachSessionAgents() {
  std::lock_guard<std::mutex> linked(sessionAgentLink_->mu);
  sessionAgentLink_->host = nullptr;
}

void Host::sessionAgentWorker(const base::Context& ctx) {
  hostAgentPorts ports(*this);
  const LoadAgent load = loadSessionAgent_ ? LoadAgent(loadSessionAgent_)
                                           : LoadAgent([](const base::Context&, uint32_t) { return base::Error(); });
  superviseSessionAgent(
      ctx, ports, [this](const base::Context& c) { (void)sessionAgentWake_->Receive(c); }, *clock_, load);
  sessionAgentDone_->Close();
}

}  // namespace tavmin::macagent
