// A program for the notifier's tests: posts two notices, withdraws one, and prints what the
// process's notification center holds then, so a test can run it from inside an application bundle
// and from outside one.

#include <cstdio>
#include <string>
#include <vector>

#include "desktop/notify/notify.h"
#include "sim/deskshell/notification_center.h"

namespace {

void print(const char* what, const std::vector<std::string>& ids) {
  std::printf("%s:", what);
  for (const std::string& id : ids) std::printf(" %s", id.c_str());
  std::printf("\n");
}

}  // namespace

int main() {
  using namespace tavmin;
  auto adapter = desktop::notify::Adapter::New(base::Context::Background(), [](const std::string&) {});
  for (const char* id : {"withdrawn", "other"}) {
    if (base::Error err = adapter->Notify(base::Context::Background(), {id, "Title", "Body", {}})) {
      std::printf("notify %s: %s\n", id, err.Message().c_str());
      return 1;
    }
  }
  adapter->Withdraw("withdrawn");
  auto& center = sim::deskshell::NotificationCenter::Current();
  std::vector<std::string> delivered;
  for (const auto& n : center.Delivered()) delivered.push_back(n.request.identifier);
  print("delivered", delivered);
  print("removed-pending", center.RemovedPending());
  print("removed-delivered", center.RemovedDelivered());
  return 0;
}
