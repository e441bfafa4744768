#pragma once
// The writer that sends the daemon's JSON log lines to the system's unified log. Every daemon
// logger writes through it, and `service run` makes it the writer of the result's exit line.

#include <string_view>

#include "base/error.h"

namespace tavmin::daemon {

// Whether a line goes out with the error type: it holds the key "level", a colon and the value
// "error", with nothing between them. The structured loggers write level names in lower case;
// anything else (the result's exit line writes "ERROR") goes out with the default type.
bool errorLine(std::string_view line);

// The native call: one message of the error or the default type on the system's default log
// object, public as a whole.
void tavmin_os_log(bool error, std::string_view text);

// One line, its trailing line feeds stripped, sent with the type errorLine gives it. Never fails:
// a log that cannot take the line drops it.
base::Error unifiedLog(std::string_view line);

}  // namespace tavmin::daemon
