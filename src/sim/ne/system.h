#pragma once
// The system's side of the extension process. A program registers its provider classes by the
// names its Info.plist designates (so this layer links no provider), then calls
// startSystemExtensionMode and dispatch_main, which never returns.
//
// The process is run as root by whoever plays the system. It watches the shared network
// configuration (sim::netext's folder; files are replaced by rename, so the folder itself is
// watched) and:
// - a content-filter configuration naming this bundle's identifier, filtering sockets and enabled:
//   constructs the filter provider and starts it through a FilterHarness, once while it stays so
//   (a filter whose settings were refused is let go until then); disabled, naming another bundle or
//   gone: stops it and lets it go;
// - a DNS-proxy configuration naming this bundle: constructs the DNS proxy and starts it, once per
//   configuration; a proxy that refused to start is let go, a running one is stopped when the
//   configuration goes;
// - SIGTERM (read through a signalfd): stops both and exits 0.
// A file that cannot be read counts as no configuration. Flows come only from the flow hook, when
// the program set one; without it the filter sees none.
//
// Info.plist: "CFBundleIdentifier", and "NetworkExtension" → "NEProviderClasses" →
// {"com.apple.networkextension.filter-data": class, "com.apple.networkextension.dns-proxy": class}.

#include <functional>
#include <stop_token>
#include <string>

#include "sim/ne/harness.h"
#include "sim/ne/provider.h"

namespace tavmin::sim::ne {

inline constexpr std::string_view kFilterDataProviderKey = "com.apple.networkextension.filter-data";
inline constexpr std::string_view kDNSProxyProviderKey = "com.apple.networkextension.dns-proxy";

void RegisterFilterDataProvider(std::string className, FilterFactory factory);
void RegisterDNSProxyProvider(std::string className, DNSProxyFactory factory);

// Runs on a thread of its own while a filter runs, feeding flows to its harness; returns when the
// stop token asks it to.
using FlowHook = std::function<void(FilterHarness& harness, std::stop_token stop)>;
void SetFlowHook(FlowHook hook);

// Call first in main, before any thread starts: the process takes SIGTERM through a descriptor.
void startSystemExtensionMode();
[[noreturn]] void dispatch_main();

}  // namespace tavmin::sim::ne
