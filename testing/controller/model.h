#pragma once
// ControllerModel: the controller's own routes, served on a TestController in model mode. The
// pairing, sync and event-stream behaviours are added here as the agent gains them; until then
// the model serves nothing and every request is answered 404.

#include "testing/controller/controller.h"
#include "testing/pki/test_pki.h"

namespace tavmin::testing {

class ControllerModel {
 public:
  explicit ControllerModel(const TestPki& pki) : pki_(pki) {}
  void Install(TestController& controller);

 private:
  [[maybe_unused]] const TestPki& pki_;
};

}  // namespace tavmin::testing
