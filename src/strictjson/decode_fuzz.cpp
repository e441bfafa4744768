// Fuzz entry for the strict reader: nothing crashes, and whatever Decode accepts writes back to
// bytes that decode and write again identically (also through the indented form). The lenient
// reader, raw compaction and the time text form get the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/time.h"
#include "strictjson/strictjson.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  base::Result<strictjson::Value> v = strictjson::Decode(in);
  if (v.ok()) {
    const std::string once = strictjson::WriteValue(*v);
    if (once.size() <= strictjson::kMaxBytes) {
      base::Result<strictjson::Value> again = strictjson::Decode(once);
      Check(again.ok());
      Check(strictjson::WriteValue(*again) == once);
      const std::string indented = strictjson::Indent(once);
      // The indented writer makes the same bytes in one pass.
      strictjson::Writer direct = strictjson::Writer::Indented(0);
      direct.Generic(*v);
      Check(direct.out() == indented);
      if (indented.size() <= strictjson::kMaxBytes) {
        base::Result<strictjson::Value> back = strictjson::Decode(indented);
        Check(back.ok());
        Check(strictjson::WriteValue(*back) == once);
      }
    }
  }

  std::string_view rest;
  base::Result<strictjson::Value> first = strictjson::DecodeFirst(in, &rest);
  if (first.ok()) {
    // Raw compaction of the first value is stable under a second compaction.
    strictjson::Writer w;
    w.Raw(in.substr(0, in.size() - rest.size()));
    Check(w.error().ok());
    strictjson::Writer w2;
    w2.Raw(w.out());
    Check(w2.error().ok());
    Check(w2.out() == w.out());
  }

  base::Result<base::Time> t = base::Time::Parse(in);
  if (t.ok()) {
    base::Result<base::Time> t2 = base::Time::Parse(t->Format());
    Check(t2.ok());
    Check(t2->Equal(*t));
    Check(t2->Format() == t->Format());
  }
  return 0;
}
