// The session shell's application of one status line, as the client's reader hands it over every
// second: update on the main thread, the page feed's encoding and comparison with its broadcast to
// an open page, the menu-bar item's title and tooltip from the texts (with the status zone's clock
// time). Two realistic statuses a second apart alternate, so every call encodes, differs and
// broadcasts, and the state does not drift with the iteration count. The surfaces' own steps are
// not bound: they are measured where they live.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "desktop/shell/routes.h"
#include "desktop/shell/session_shell.h"
#include "desktop/shell/session_status.h"
#include "sim/deskshell/platform.h"

namespace {

namespace dk = tavmin::sim::deskshell;
namespace shell = tavmin::desktop::shell;
namespace wire = tavmin::wire;

// A limited day: 25 minutes left before a sign-out at 3:04 PM New York time, an answered request, a
// lease, a full day of usage hours and a few blocked sites.
wire::SessionStatusMessage realisticStatus(int64_t remaining) {
  wire::SessionStatusMessage m;
  wire::SessionStatus& s = m.payload;
  s = shell::unknownStatus();
  s.state = "limited";
  s.phase = "normal";
  s.warning_period = std::string(64, 'a');
  s.remaining_ms = remaining;
  s.lower_bound = false;
  s.deadline = wire::StatusDeadline{"sign_out", "2026-12-17T20:04:00Z"};
  s.timezone = "America/New_York";
  s.lease = wire::StatusLease{900000, 300000, "2026-12-17T20:04:00Z"};
  s.connected = true;
  s.ask = {true, std::nullopt};
  wire::StatusRequest request;
  request.request_id = "01890a5d-ac96-774b-bcce-b302099a8057";
  request.status = "approved";
  request.requested_ms = 900000;
  request.answer_ms = 900000;
  request.answered_at = "2026-12-17T19:30:00Z";
  s.request = request;
  s.usage.reported_ms = 5400000;
  for (int h = 0; h < 24; ++h) {
    wire::StatusHour hour;
    hour.hour_ordinal = h;
    char at[32];
    std::snprintf(at, sizeof at, "2026-12-17T%02d:00:00Z", h);
    hour.starts_at = at;
    std::snprintf(at, sizeof at, "2026-12-17T%02d:59:59Z", h);
    hour.ends_at = at;
    hour.label = std::to_string(h % 12 == 0 ? 12 : h % 12) + (h < 12 ? " AM" : " PM");
    hour.reported_ms = h >= 8 && h < 16 ? 600000 : 0;
    hour.covered_ms = hour.reported_ms;
    hour.quality = "complete";
    s.usage.hours.push_back(hour);
  }
  s.usage_summary.local_date = "2026-12-17";
  s.usage_summary.member_reported_ms = 5400000;
  s.usage_summary.member_charged_ms = 5100000;
  s.usage_summary.as_of = "2026-12-17T19:30:00Z";
  s.website_blocks = {"example.com", "games.example.net", "video.example.org"};
  s.health.health = "healthy";
  s.health.as_of = "2026-12-17T19:30:00Z";
  s.health.stale = false;
  return m;
}

void BM_SessionUpdate(benchmark::State& state) {
  dk::Platform platform;  // this thread is the main thread: update runs inline
  shell::SessionShell s(platform, tavmin::base::Context::Background(), tavmin::base::SystemClock(), shell::Options{});
  s.status = shell::unknownStatus();
  s.pages.set(s.status);
  s.pages.emitTo(platform, std::string(shell::kSessionEvent));
  dk::WindowOptions w;
  w.page = "/session?surface=window";
  std::shared_ptr<dk::Window> window = platform.NewWindow(w);
  std::shared_ptr<dk::Tray> tray = *platform.NewTray({});
  s.steps.tray = [tray] { return tray; };

  const wire::SessionStatusMessage a = realisticStatus(1500000);
  const wire::SessionStatusMessage b = realisticStatus(1499000);
  bool odd = false;
  for (auto _ : state) {
    s.update(odd ? a : b);
    odd = !odd;
  }
  if (tray->Title() != "25 min" || tray->Tooltip() != "Tavmin \u00b7 25 min left \u00b7 until 3:04 PM") std::abort();
  if (window->WebPage()->Sent().empty()) std::abort();
}
BENCHMARK(BM_SessionUpdate)->Unit(benchmark::kMicrosecond);

// The texts alone: title, summary and menu rows of the same status.
void BM_SessionTexts(benchmark::State& state) {
  const wire::SessionStatus s = realisticStatus(1500000).payload;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shell::panelTitle(s, {}));
    benchmark::DoNotOptimize(shell::summary(s, {}));
    benchmark::DoNotOptimize(shell::menuDisplay(s, {}));
  }
}
BENCHMARK(BM_SessionTexts)->Unit(benchmark::kMicrosecond);

}  // namespace
