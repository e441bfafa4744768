#include "testing/controller/model.h"

namespace tavmin::testing {

void ControllerModel::Install(TestController&) {}

}  // namespace tavmin::testing
