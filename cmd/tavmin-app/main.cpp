#include <sys/prctl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "macos/helper/entry.h"

int main(int argc, char** argv) {
  // No debugger or process of the same user may attach to the application or its privileged
  // roles and speak for their signed code; this also keeps their /proc records root's.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (tavmin::macos::helper::IsHelperInvocation(args)) {
    // The daemon's consent to removing the network extension is asked over its status socket,
    // which this build does not serve yet: without it the removal is refused.
    return tavmin::macos::helper::Run(args, [] { return tavmin::macos::helper::Native("native_unavailable"); });
  }
  std::fputs("Tavmin: the desktop application is not part of this build\n", stderr);
  return 1;
}
