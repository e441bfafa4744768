/*
 * Keeps a filter and a DNS proxy in step with configuration files for as long as the process runs.
 * The register functions and SetFlowHook fill one mutex-guarded registry; ExtensionHost copies
 * what it needs from there once, when dispatch_main builds it, so they must be called earlier.
 * dispatch_main then polls a signalfd and an inotify descriptor, and a change in the folder leads
 * to evaluate(), which rereads the files and compares what is wanted with what was already tried.
 * startSystemExtensionMode must come first, or dispatch_main exits with 1.
 */
#include "sim/ne/system.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/unique_fd.h"
#include "sim/ne/flowhook.h"
#include "sim/netext.h"
#include "sim/root.h"

namespace tavmin::sim::ne {
namespace {

// Bounds the proxy waits below, which block the thread that also polls for SIGTERM and file
// changes; the filter harness gets the same limit.
constexpr auto kCompletionLimit = std::chrono::seconds(10);

struct Registry {
  std::mutex mu;
  std::map<std::string, FilterFactory, std::less<>> filters;
  std::map<std::string, DNSProxyFactory, std::less<>> proxies;
  FlowHook hook;
  bool mode = false;
};

// A function-local static is built on first use, so registration works even from another file's
// static initialiser.
Registry& Reg() {
  static Registry r;
  return r;
}

sigset_t Terminate() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  return set;
}

// The class that Info.plist designates for a provider kind, or "".
std::string DesignatedClass(const Bundle& bundle, std::string_view kind) {
  // Any link of the chain may be absent or, at the end, not a string; each case gives the same
  // empty result.
  const Plist* ne = bundle.objectForInfoDictionaryKey("NetworkExtension");
  const Plist* classes = ne ? PlistMember(*ne, "NEProviderClasses") : nullptr;
  const Plist* name = classes ? PlistMember(*classes, kind) : nullptr;
  if (name == nullptr || name->kind() != Plist::Kind::kString) return {};
  return name->bytes();
}

class ExtensionHost {
 public:
  // Factories and hook are copied under the lock, so later registrations do not reach this host. A
  // class that was not registered leaves its factory empty, and the start methods then return
  // without a provider.
  explicit ExtensionHost(Bundle bundle) {
    environment_.bundle = std::move(bundle);
    const Plist* id = environment_.bundle.objectForInfoDictionaryKey("CFBundleIdentifier");
    if (id != nullptr && id->kind() == Plist::Kind::kString) identifier_ = id->bytes();
    std::lock_guard lock(Reg().mu);
    if (auto it = Reg().filters.find(DesignatedClass(environment_.bundle, kFilterDataProviderKey));
        it != Reg().filters.end()) {
      filter_factory_ = it->second;
    }
    if (auto it = Reg().proxies.find(DesignatedClass(environment_.bundle, kDNSProxyProviderKey));
        it != Reg().proxies.end()) {
      proxy_factory_ = it->second;
    }
    hook_ = Reg().hook;
  }

  // Brings the providers in line with the configuration as it stands.
  void evaluate() {
    auto filter = netext::ReadFilter();
    const bool want_filter = !identifier_.empty() && filter.ok() && filter->provider &&
                             filter->provider->bundle == identifier_ && filter->provider->filter_sockets &&
                             filter->enabled;
    // filter_tried_ is set even when the start is refused. Rewriting the same enabled
    // configuration therefore does not retry; disabling it and enabling it again does, because the
    // branch below clears the flag.
    if (want_filter && !filter_tried_) startFilter();
    if (!want_filter) {
      if (harness_) {
        // A readable file that still has a provider, even another bundle's, counts as disabled; a
        // missing or unreadable file counts as removed.
        stopFilter(filter.ok() && filter->provider ? StopReason::kConfigurationDisabled
                                                   : StopReason::kConfigurationRemoved);
      }
      filter_tried_ = false;
    }

    auto proxy = netext::ReadProxy();
    const bool want_proxy = !identifier_.empty() && proxy.ok() && *proxy && **proxy == identifier_;
    if (want_proxy && !proxy_tried_) startProxy();
    if (!want_proxy) {
      if (proxy_) stopProxy(StopReason::kConfigurationRemoved);
      proxy_tried_ = false;
    }
  }

  void stopAll() {
    if (harness_) stopFilter(StopReason::kNone);
    if (proxy_) stopProxy(StopReason::kNone);
  }

 private:
  // Builds the harness, starts it, and only then launches the hook thread, so no flow is offered
  // to a filter that has not started. The flow-hook setting is read again at each start, and only
  // if the program set no hook.
  void startFilter() {
    filter_tried_ = true;
    if (!filter_factory_) return;
    // The program's own hook, or real traffic when the setting asks for it.
    FlowHook hook = hook_;
    bool real = false;
    if (!hook) {
      auto setting = ReadFlowHookSetting();
      if (!setting.ok()) {
        std::fprintf(stderr, "flow hook: %s; the filter runs without flows\n", setting.error().Message().c_str());
      } else if (*setting) {
        hook = NetfilterFlowHook(**setting);
        real = true;
      }
    }
    FilterHarness::Options options;
    options.eager = real;
    options.environment = environment_;
    options.fault = [](const std::string& message) { std::fprintf(stderr, "filter: %s\n", message.c_str()); };
    options.completionLimit = kCompletionLimit;
    options.record = false;
    auto harness = std::make_unique<FilterHarness>(filter_factory_, std::move(options));
    if (harness->start()) return;  // refused: let go, until the configuration changes again
    harness_ = std::move(harness);
    if (hook) {
      // The thread holds a plain pointer to the harness, which stays valid because stopFilter
      // joins the thread before it resets harness_. The hook itself is copied into the lambda.
      FilterHarness* h = harness_.get();
      hook_thread_ = std::jthread([h, hook](std::stop_token stop) { hook(*h, stop); });
    }
  }

  // Needs a non-null harness_. The hook thread ends first because it uses the harness; the join
  // has no time limit, so a hook must return once its token is triggered.
  void stopFilter(StopReason reason) {
    if (hook_thread_.joinable()) {
      hook_thread_.request_stop();
      hook_thread_.join();
    }
    harness_->stop(reason);
    harness_.reset();
  }

  void startProxy() {
    proxy_tried_ = true;
    if (!proxy_factory_) return;
    std::shared_ptr<DNSProxyProvider> proxy = proxy_factory_(environment_);
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<Error> error;
    };
    // Shared with the callback, so a completion that arrives after the time limit still writes to
    // live memory instead of a finished stack frame.
    auto w = std::make_shared<Wait>();
    proxy->startProxy(std::nullopt, [w](std::optional<Error> e) {
      std::lock_guard lock(w->mu);
      w->done = true;
      w->error = std::move(e);
      w->cv.notify_all();
    });
    // The lock is taken only after startProxy returns: a provider may complete inside that call,
    // on this thread, and the callback locks the same mutex.
    std::unique_lock lock(w->mu);
    // Timeout and error end alike: proxy_ stays null, so stopProxy is not called later for this
    // proxy.
    if (!w->cv.wait_for(lock, kCompletionLimit, [&] { return w->done; }) || w->error) return;
    proxy_ = std::move(proxy);
  }

  // Waits for the provider's completion up to the limit, then drops the reference whether or not
  // it came. The inner scope releases the mutex before the reset.
  void stopProxy(StopReason reason) {
    auto w = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    proxy_->stopProxy(reason, [w, done] {
      std::lock_guard lock(w->first);
      *done = true;
      w->second.notify_all();
    });
    {
      std::unique_lock lock(w->first);
      w->second.wait_for(lock, kCompletionLimit, [&] { return *done; });
    }
    proxy_.reset();
  }

  Environment environment_;
  std::string identifier_;
  FilterFactory filter_factory_;
  DNSProxyFactory proxy_factory_;
  FlowHook hook_;
  std::unique_ptr<FilterHarness> harness_;
  bool filter_tried_ = false;  // started (or refused) for the configuration as it stands
  std::jthread hook_thread_;
  std::shared_ptr<DNSProxyProvider> proxy_;
  bool proxy_tried_ = false;
};

// Reads errno, so call it straight after the failing call, with nothing between that could change
// it.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "system extension: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// The watch on the configuration folder; the folder is the system's own and made when missing.
int Watch(int inotify, const std::string& dir) {
  // Creates each parent in turn, since mkdir makes one level: for "/a/b" the loop stops at i = 2
  // for "/a" and at i = 4 for "/a/b". Starting at 1 skips the leading slash.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    if (::mkdir(dir.substr(0, i).c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  return ::inotify_add_watch(inotify, dir.c_str(),
                             IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
}

}  // namespace

void RegisterFilterDataProvider(std::string className, FilterFactory factory) {
  std::lock_guard lock(Reg().mu);
  Reg().filters[std::move(className)] = std::move(factory);
}

void RegisterDNSProxyProvider(std::string className, DNSProxyFactory factory) {
  std::lock_guard lock(Reg().mu);
  Reg().proxies[std::move(className)] = std::move(factory);
}

void SetFlowHook(FlowHook hook) {
  std::lock_guard lock(Reg().mu);
  Reg().hook = std::move(hook);
}

void startSystemExtensionMode() {
  const sigset_t set = Terminate();
  // Threads inherit the mask of their creator, so blocking here, before any exist, keeps SIGTERM
  // pending for the signalfd instead of ending the process by default.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::lock_guard lock(Reg().mu);
  Reg().mode = true;
}

void dispatch_main() {
  {
    std::lock_guard lock(Reg().mu);
    if (!Reg().mode) {
      std::fprintf(stderr, "system extension: dispatch_main before startSystemExtensionMode\n");
      std::exit(1);
    }
  }
  const sigset_t set = Terminate();
  base::UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (signals.get() < 0) Fail("signalfd");
  base::UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (inotify.get() < 0) Fail("inotify");
  const std::string dir = Path(netext::kDirectory);
  // The watch is in place before the first evaluate(), so a file changed between the two is either
  // read there or reported as an event.
  if (Watch(inotify.get(), dir) < 0) Fail(dir.c_str());

  int code = 0;
  {
    ExtensionHost host(MainBundle());
    host.evaluate();
    for (;;) {
      pollfd fds[2] = {{signals.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Fail("poll");
      }
      // SIGTERM is looked at before file events, so a configuration change that arrives together
      // with it is not acted on.
      if ((fds[0].revents & POLLIN) != 0) {
        signalfd_siginfo info;
        if (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) break;
      }
      if ((fds[1].revents & POLLIN) == 0) continue;
      // The buffer is read as inotify_event structures, hence the alignment.
      alignas(inotify_event) char buf[4096];
      bool rewatch = false;
      // Drains the non-blocking descriptor before acting, so a burst of events costs one
      // evaluate(). Event contents do not matter beyond IN_IGNORED, because the files are read
      // afresh.
      for (;;) {
        const ssize_t n = ::read(inotify.get(), buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
          if ((e->mask & IN_IGNORED) != 0) rewatch = true;
          off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      // The folder went away with its watch: a new folder gets a new one.
      if (rewatch && Watch(inotify.get(), dir) < 0) {
        code = 1;
        std::fprintf(stderr, "system extension: %s: %s\n", dir.c_str(), std::strerror(errno));
        host.stopAll();
        break;
      }
      host.evaluate();
    }
    host.stopAll();
  }
  // std::exit does not unwind local objects, so the inner scope above destroys the host first.
  std::exit(code);
}

}  // namespace tavmin::sim::ne
