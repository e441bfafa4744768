#pragma once
// A running loopback controller with its model, and records paired with it.

#include "base/error.h"
#include "core/engine/capsule.h"
#include "testing/controller/controller.h"
#include "testing/controller/model.h"
#include "testing/pki/test_pki.h"

namespace tavmin::testing {

struct ServedController {
  ServedController() : model(pki), controller(pki) {
    model.Install(controller);
    started = controller.Start();
  }

  // Points record at this controller with its roots and the credential, and enrolls the record's
  // enrollment with the model.
  void Pair(core::Capsule& record, const TestCredential& credential) {
    record.origin = controller.origin();
    record.server_ca_pem = pki.server_ca_pem();
    record.client_ca_pem = pki.client_ca_pem();
    record.key_pem = credential.key_pem;
    record.certificate_chain_pem = credential.chain_pem;
    record.enrollment.credential_expires_at = credential.not_after.UTC().Format();
    model.Enroll(credential.chain_pem,
                 {record.enrollment.group_id, record.enrollment.device_id, record.enrollment.enrollment_id,
                  record.enrollment.controller_epoch},
                 credential.not_after);
  }

  TestPki pki;
  // The model outlives the controller, whose connection threads call into it.
  ControllerModel model;
  TestController controller;
  base::Error started;
};

}  // namespace tavmin::testing
