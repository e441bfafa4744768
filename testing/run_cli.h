#pragma once
// RunCli: runs the built tavmind from a fake root, as a user would run "tavmin", and captures what
// it answers. The program is copied to the root's test location ("/opt/tavmin/tavmind"), where it
// finds the root like an installed program without being the installed daemon.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_root.h"

namespace tavmin::testing {

struct CliRun {
  int status = -1;  // the exit status; 128 + the signal when one ended it
  std::string out;
  std::string err;
};

struct CliOptions {
  std::vector<std::string> env;     // exactly the child's environment
  std::string stdin_text;           // fed to standard input, which is then closed
  std::optional<uid_t> uid;         // run as this user (and its own group)
  std::optional<int> stdout_fd;     // this descriptor as standard output instead of a capture
  // The platform path of the program to run; installed there when missing.
  std::string exe = "/opt/tavmin/tavmind";
};

// argv[0] is the name the program sees; the rest are its arguments.
CliRun RunCli(const FakeRoot& root, const std::vector<std::string>& argv, const CliOptions& options = {});

// The built program.
const char* TavmindBinary();

}  // namespace tavmin::testing
