// The daemon's "status" data is another process's bytes. Whatever they hold, the answer path never
// crashes; what it shows is a strict JSON object with its keys in order and version "1.0", and
// showing that again changes nothing (the pause instant is already in UTC; only the sentence's
// clock time moves to UTC).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/status.h"
#include "strictjson/strictjson.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Sorted(const tavmin::strictjson::Value& v) {
  if (v.is_array()) {
    for (const auto& item : v.array()) {
      if (!Sorted(item)) return false;
    }
  } else if (v.is_object()) {
    const auto& members = v.object();
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0 && !(members[i - 1].first < members[i].first)) return false;
      if (!Sorted(members[i].second)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  localcontrol::Response response;
  response.status = "completed";
  response.data.text.assign(reinterpret_cast<const char*>(data), size);
  const cli::result shown = cli::statusAnswer(response);
  if (shown.status == "failed") {
    Check(shown.code == "invalid_local_response" && shown.value.empty());
    return 0;
  }
  auto value = strictjson::Decode(shown.value);
  Check(value.ok() && value->is_object() && Sorted(*value));
  const auto* version = value->Find("protocol_version");
  Check(version != nullptr && version->is_string() && version->text() == "1.0");

  response.data.text = shown.value;
  const cli::result again = cli::statusAnswer(response);
  Check(again.value == shown.value && again.message.empty() == shown.message.empty());
  return 0;
}
