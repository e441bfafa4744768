// The daemon's events are the other process's to choose. Whatever it sends, in whatever order, with
// the user's answers and the session's failures in between, the view stays one the page can show:
// a known state, and "connected" where the state says the daemon is there.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/time.h"
#include "desktop/firstrun/machine.h"
#include "strictjson/record.h"

namespace {

using namespace tavmin::desktop::firstrun;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckView(const Machine& m) {
  const Snapshot s = m.Snapshot();
  const std::string_view state = s.state;
  const bool daemon = state == kAccounts || state == kStarting || state == kWaiting || state == kMatched ||
                      state == kApproving || state == kActivating;
  const bool alone = state == kIntro || state == kActive;
  Check(daemon || alone || state == kAuthorizing || state == kError);
  if (daemon) Check(s.connected);
  if (alone) Check(!s.connected);
  Check(s.code.empty() || validFailureCode(s.code));
  Check(s.user_code.empty() || validPairingCode(s.user_code));
  Check(s.accounts.size() <= 64);
  Check(tavmin::strictjson::MarshalChecked(s).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// One operation per line: "e" and an event's JSON, "s" and an account to select, "j", "d", "r",
// "f" and a failure code, "b" (a new run), "c" (the daemon connected).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Machine m;
  m.Origin = "https://tavmin.example";
  const tavmin::base::Time now = tavmin::base::Time::Unix(1'800'000'000);
  while (!input.empty()) {
    const size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.empty()) continue;
    const char op = line.front();
    line.remove_prefix(1);
    const Snapshot before = m.snapshot;
    switch (op) {
      case 'e': {
        Event event;
        if (tavmin::strictjson::UnmarshalRecord(line, event)) break;
        if (m.Event(now, event)) Check(m.snapshot == before);
        break;
      }
      case 's':
        if (!m.Select(line)) Check(m.snapshot == before);
        break;
      case 'j':
        if (!m.Join()) Check(m.snapshot == before);
        break;
      case 'd':
        if (!m.Decline()) Check(m.snapshot == before);
        break;
      case 'r':
        if (!m.Retry()) Check(m.snapshot == before);
        break;
      case 'f':
        m.Fail(line);
        break;
      case 'b':
        m.Begin();
        break;
      case 'c':
        if (m.snapshot.state == kAuthorizing) m.Connected();
        break;
      default:
        break;
    }
    CheckView(m);
  }
  return 0;
}
