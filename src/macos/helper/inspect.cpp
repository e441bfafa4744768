#include "macos/helper/inspect.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string_view>

#include "macos/helper/directory.h"
#include "macos/helper/entry.h"
#include "macos/helper/frame.h"
#include "macos/helper/observer.h"
#include "macos/helper/records.h"
#include "sim/es.h"
#include "strictjson/record.h"

namespace tavmin::macos::helper {
namespace {

// The failures a resolution reports as they are; anything else reads as an unavailable account.
constexpr std::array<std::string_view, 4> kResolutionCodes{"invalid_account_name", "account_unavailable",
                                                           "identity_uncertain", "membership_uncertain"};

std::string inspectionCode(const base::Error& err) {
  const std::string code = CodeOf(err, "account_unavailable");
  for (std::string_view known : kResolutionCodes) {
    if (code == known) return code;
  }
  return "account_unavailable";
}

}  // namespace

std::string tavmin_es_probe() {
  std::unique_ptr<sim::es::Client> client;
  const int result = sim::es::Client::New([](sim::es::Client&, const sim::es::Message&) {}, &client);
  client.reset();
  return std::string(tavmin_es_result_name(result));
}

std::string esProbe() { return tavmin_es_probe(); }

int RunProbe() {
  // The refusal is the exit status alone: the daemon reports it as "helper_refused".
  if (requirePrivilegedBroker()) return 1;
  base::Result<Pipe> pipe = NewPipe(0, 1, 0);
  if (!pipe.ok()) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  base::Result<std::string> record = EncodeProbe(esProbe());
  if (!record.ok() || pipe->WriteFrame(*record)) return 1;
  return 0;
}

int RunInspect(const std::string& name) {
  InspectResponse reply;
  base::Result<Identity> identity = ResolveLocalAccount(name);
  if (identity.ok()) {
    reply.Account = std::move(*identity);
    reply.Status = "unchanged";
  } else {
    reply.Code = inspectionCode(identity.error());
    reply.Status = "failed";
  }
  base::Result<std::string> encoded = strictjson::MarshalChecked(reply);
  if (!encoded.ok()) return 1;
  std::string line = std::move(*encoded);
  line.push_back('\n');
  // One write: the daemon reads one line and must never see half of one.
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  return reply.Status == "unchanged" ? 0 : 1;
}

}  // namespace tavmin::macos::helper
