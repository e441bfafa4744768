// The key and the certificate chain of the state record are text the record was given. Whatever it
// holds, the probes never crash, and they answer only with their own outcomes.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "cli/doctor.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  // The key, a NUL, then the certificate chain.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  core::Capsule state;
  state.enrollment.enrollment_id = "01890a5d-ac96-7010-8000-0000000000e1";
  state.key_pem = std::string(input.substr(0, split));
  if (split != std::string_view::npos) state.certificate_chain_pem = std::string(input.substr(split + 1));

  core::DoctorProbes probes;
  cli::probeCapsule(probes, {}, base::Time::Unix(1'767'600'000), state);
  std::map<std::string, wire::DoctorCheck> report;
  for (const wire::DoctorCheck& c : core::Doctor(base::Context::Background(), probes)) report[c.id] = c;

  const wire::DoctorCheck& key = report["key_access"];
  Check(key.status == "pass" || (key.status == "fail" && key.code == "key_unavailable"));
  const wire::DoctorCheck& cert = report["certificate_validity"];
  Check(cert.status == "pass" ||
        (cert.status == "fail" && (cert.code == "certificate_unavailable" || cert.code == "certificate_not_yet_valid" ||
                                   cert.code == "certificate_expired")));
  Check(report["capsule_permissions"].status == "pass");
  Check(report["journal_pressure"].status == "pass");
  return 0;
}
