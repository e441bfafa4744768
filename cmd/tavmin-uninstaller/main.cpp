#include <cstdio>
#include <string>

#include "uninstaller/launcher.h"

int main() {
  return tavmin::uninstaller::Launch([] {
    // This build's shell presents dialogs only to a driver that a standalone launcher has none of:
    // the alert goes to standard error.
    const std::string text = std::string(tavmin::uninstaller::kLaunchFailedMessage) + "\n" +
                             std::string(tavmin::uninstaller::kLaunchFailedDetail) + "\n";
    std::fputs(text.c_str(), stderr);
  });
}
