// The request line the extension sends on "network.sock", through the server's own reader: whatever
// the bytes, the policy is answered exactly when a newline ends a line of at most 64 bytes within
// the reader's buffer, and only a line equal to the current fingerprint acknowledges it.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "macos/network_filter.h"
#include "testing/fake_clock.h"

namespace {

using tavmin::macos::NetworkAccount;
using tavmin::macos::NetworkFilter;
using tavmin::macos::networkPolicy;

void Check(bool ok) {
  if (!ok) std::abort();
}

const NetworkAccount kRobin{"5B0A1E2C-3D4F-4A5B-8C6D-7E8F90A1B2C3", 501, "robin"};
const std::vector<std::string> kDomains{"example.com", "*.ads.example"};

struct Harness {
  tavmin::testing::FakeClock clock;
  std::shared_ptr<NetworkFilter> filter;
  std::string fingerprint, record;

  Harness() {
    auto f = tavmin::macos::openNetworkFilter(NetworkFilter::Options{
        .configure = [](const tavmin::base::Context&, bool) { return tavmin::base::Error(); },
        .changed = {},
        .logger = tavmin::logfmt::Logger(tavmin::logfmt::Handler([](std::string_view) { return tavmin::base::Error(); },
                                                                 tavmin::logfmt::Level::kWarn)),
        .clock = &clock,
        .flush = [](const tavmin::base::Context&) { return tavmin::base::Error(); },
        .own_code = std::nullopt,
        .listen = false});
    Check(f.ok());
    filter = std::move(*f);
    Check(!filter->Publish({}, kRobin, kDomains, {"adult"}));
    fingerprint = tavmin::macos::policyFingerprint(networkPolicy{kRobin, kDomains, {"adult"}, ""}).value_or("");
    record = tavmin::macos::encodePolicy(networkPolicy{kRobin, kDomains, {"adult"}, fingerprint}).value_or("") + "\n";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness();
  // The reader takes at most 128 bytes; more would only fill the socket buffer.
  const std::string_view in(reinterpret_cast<const char*>(data), std::min<size_t>(size, 4096));

  // Any earlier acknowledgement is stale by now.
  h->clock.Advance(std::chrono::seconds(6));
  Check(!!h->filter->Verify(true));

  int sv[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  Check(::write(sv[0], in.data(), in.size()) == static_cast<ssize_t>(in.size()));
  ::shutdown(sv[0], SHUT_WR);
  h->filter->serveRequest(sv[1]);
  ::close(sv[1]);
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = ::read(sv[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(sv[0]);

  const size_t newline = in.substr(0, 128).find('\n');
  const bool answered = newline != std::string_view::npos && newline < 65;
  Check(reply == (answered ? h->record : ""));
  Check(!h->filter->Verify(true) == (answered && in.substr(0, newline) == h->fingerprint));
  return 0;
}
