// The daemon's "doctor" data is another process's bytes. Whatever they hold, reading them never
// crashes; a report that counts has exactly sixteen checks, reads back from its own encoding, and
// Doctor over its checks always gives sixteen checks in the fixed order.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/doctor.h"
#include "strictjson/record.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  localcontrol::Response response;
  response.status = "completed";
  response.data.text.assign(reinterpret_cast<const char*>(data), size);
  std::optional<core::DoctorResult> report = cli::decodeDoctorAnswer(response);
  if (!report) return 0;
  Check(report->checks.size() == core::DoctorIDs.size());

  response.data.text = strictjson::Marshal(*report);
  std::optional<core::DoctorResult> again = cli::decodeDoctorAnswer(response);
  Check(again && strictjson::Marshal(*again) == response.data.text);

  core::DoctorProbes probes;
  for (const wire::DoctorCheck& check : report->checks) probes.insert_or_assign(check.id, cli::fixedProbe(check));
  const auto checks = core::Doctor(base::Context::Background(), probes);
  Check(checks.size() == core::DoctorIDs.size());
  for (size_t i = 0; i < checks.size(); ++i) Check(checks[i].id == core::DoctorIDs[i]);
  return 0;
}
