/*
 * Sends each log line to the system log as one message, its type chosen by a plain substring
 * search rather than by parsing JSON.
 */
#include "daemon/unified_log.h"

#include "sim/ulog.h"

namespace tavmin::daemon {

bool errorLine(std::string_view line) { return line.find(R"("level":"error")") != std::string_view::npos; }

void tavmin_os_log(bool error, std::string_view text) { sim::ulog(error, text); }

base::Error unifiedLog(std::string_view line) {
  while (line.ends_with('\n')) line.remove_suffix(1);
  tavmin_os_log(errorLine(line), line);
  return {};
}

}  // namespace tavmin::daemon
