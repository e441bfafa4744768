// Everything the daemon reads from the helper: reply frames, access replies, inspection lines and
// the fence records the child leaves. Whatever the bytes, reading answers a value or an error,
// never a crash; an accepted reply says only what the helper can write again.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "macos/access.h"
#include "macos/fence.h"
#include "macos/frame.h"
#include "macos/helper/records.h"
#include "strictjson/strictjson.h"

namespace {

// Aborting rather than using assert keeps the check alive in builds that define NDEBUG, and the
// fuzzer records the abort as a crash with the input that caused it.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Serves the fuzz input as a stream. Ten bytes read through a buffer of four come out as 4, 4, 2
// and then 0, so an exhausted input answers an empty read and not an error.
class BytesReader : public tavmin::macos::FrameReader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  tavmin::base::Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), bytes_.size());
    std::copy_n(bytes_.data(), n, buf.data());
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

class StringWriter : public tavmin::macos::FrameWriter {
 public:
  tavmin::base::Result<size_t> Write(std::span<const char> buf) override {
    out.append(buf.data(), buf.size());
    return buf.size();
  }
  std::string out;
};

// Bytes that do not parse, or parse to a record that valid refuses, end the check early. An
// accepted record must survive being written and read again; the comparison is on the marshalled
// text, so T needs no equality operator.
template <class T, class Valid>
void FenceRecord(std::string_view in, Valid valid) {
  T record;
  if (!tavmin::strictjson::Unmarshal(in, record).ok() || !valid(record)) return;
  T again;
  Check(tavmin::strictjson::Unmarshal(tavmin::strictjson::Marshal(record), again).ok());
  Check(valid(again) && tavmin::strictjson::Marshal(again) == tavmin::strictjson::Marshal(record));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  base::Result<macos::AccessState> state = macos::DecodeAccessResponse(in);
  if (state.ok()) {
    // The same state written by the helper's own reply reads back unchanged.
    macos::helper::AccessResponse reply = macos::helper::CompletedResponse();
    reply.RecordAbsent = state->record_absent;
    reply.AuthenticationError = state->authentication_error;
    // With an authentication error the reply keeps the flag CompletedResponse gave it, and the
    // comparison below must still hold.
    if (state->authentication_error.empty()) reply.AuthenticationAllowed = state->authentication_allowed;
    reply.ConsoleSession = state->console_session;
    reply.Held = state->held;
    reply.SSHDenied = state->ssh_denied;
    reply.ObservedAt = state->observed_at;
    for (const macos::AccessPolicy& p : state->policies) reply.Policies.push_back({p.resource_id, p.release_at});
    base::Result<macos::AccessState> again = macos::DecodeAccessResponse(strictjson::Marshal(reply));
    Check(again.ok() && *again == *state);
  }

  // An inspection is asked for one account by name, so an accepted answer must carry an account
  // and it must be that one.
  base::Result<macos::Inspection> inspection = macos::decodeInspection(in, "kid");
  if (inspection.ok()) Check(inspection->account && inspection->account->record_name == "kid");

  BytesReader reader(in);
  base::Result<std::string> body = macos::readNativeFrame(reader);
  if (body.ok()) {
    StringWriter w;
    Check(macos::writeNativeFrame(w, *body).ok());
    // The input may go on after the frame, so only its beginning is compared. Had the writer
    // produced more than the input holds, substr would come out shorter and the check would fail.
    Check(in.substr(0, w.out.size()) == w.out);
  }

  FenceRecord<macos::pendingRecord>(in, macos::validPending);
  FenceRecord<macos::startedRecord>(in, macos::validStarted);
  FenceRecord<macos::proofRecord>(in, macos::validProof);
  return 0;
}
