// The desktop application's uninstallation for tests of the installed daemon, run under a user's
// uid and signed as the application:
//   uninstall ROOT ERASE
// It runs ElevateUninstall against the installed daemon of ROOT and prints its verdict: "ok" or
// the error's text.
#include <cstdio>
#include <string>

#include "desktop/firstrun/elevate.h"
#include "sim/root.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  tavmin::sim::SetRoot(argv[1]);
  const tavmin::base::Error err =
      tavmin::desktop::firstrun::ElevateUninstall(tavmin::base::Context::Background(), std::string(argv[2]) == "1");
  std::printf("%s", err ? err.Message().c_str() : "ok");
  return 0;
}
