#pragma once
// `tavmin service logs`: the daemon's and the desktop application's lines of the unified log (the
// last hour, or a live stream with -f), then the calling user's own desktop log files. Text only;
// apart from a failure, it writes no result.

#include <string_view>

#include "base/error.h"
#include "cli/frame.h"
#include "cli/writer.h"

namespace tavmin::cli {

// The predicate that selects the two executables' lines.
inline constexpr std::string_view kLogPredicate = R"(process == "tavmind" OR process == "Tavmin")";

// Runs "/usr/bin/log" with standard output the command's own (when it is a descriptor) and standard
// error the process's, ended by SIGTERM when the command's context ends; then appLog.
int logs(cli& c, bool follow);

// The desktop log files of the user whose HOME the command sees, under a header line; nothing with
// follow, only a hint on standard error when running as root.
int appLog(cli& c, bool follow);

// Writes the desktop log files found in directory: for the roles session, setup and window, the
// rotated "tavmin-<role>.log.1" before the current "tavmin-<role>.log", each after a line
// "-- <name> --". A missing file is skipped; any other failure to open (a symbolic link included:
// final links are never followed), read or write stops the copy and is returned.
base::Error Copy(Writer& out, std::string_view directory);

}  // namespace tavmin::cli
