// What a privileged role reads: request frames on its standard input and the strict request
// records in them. Whatever the bytes, the role gets a value or invalid_invocation (or, for a
// frame cut short, native_execution_unavailable), never a crash, and an accepted record holds
// only what its rules allow.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "macos/helper/access.h"
#include "macos/helper/frame.h"
#include "macos/helper/records.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A pipe's buffer holds at least this much without a reader.
constexpr size_t kPipeBytes = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmin::macos::helper;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  tavmin::base::Result<tavmin::strictjson::Value> object = strictObject(in);
  if (object.ok()) {
    int counter = 0;
    Check(object->is_object() && bounded(*object, 0, &counter));
  }
  tavmin::base::Result<Account> account = DecodeObservationRequest(in);
  if (account.ok()) {
    Check(validLocalName(account->RecordName));
    std::optional<std::string> guid = canonicalUUID(account->GeneratedUID);
    Check(guid && *guid == account->GeneratedUID);
  }

  tavmin::base::Result<AccessRequest> request = DecodeAccessRequest(in);
  if (request.ok()) {
    Check(validLocalName(request->Account.RecordName));
    // Only "status" goes without a fence nonce, and only a placement carries a release time.
    Check((request->Operation == "status") == request->FenceNonce.empty());
    Check(request->FenceNonce.empty() || request->FenceNonce.size() == 32);
    Check(request->ReleaseAt.has_value() == (request->Operation == "install" || request->Operation == "renew"));
    Check(request->ResourceID.empty() || request->ResourceID.size() == 32);
  }

  // The bytes as the role's standard input, the writer gone: a frame reads whole or not at all.
  const std::string_view sent = in.substr(0, std::min(in.size(), kPipeBytes));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  size_t put = 0;
  while (put < sent.size()) {
    const ssize_t n = ::write(fds[1], sent.data() + put, sent.size() - put);
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  ::close(fds[1]);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) == 0) {
    FrameTiming quick{std::chrono::milliseconds(50), std::chrono::milliseconds(50), std::chrono::milliseconds(50)};
    tavmin::base::Result<Pipe> pipe = NewPipe(fds[0], out[1], ::geteuid(), quick);
    Check(pipe.ok());
    tavmin::base::Result<std::string> body = pipe->ReadFrame();
    if (body.ok()) {
      Check(!body->empty() && body->size() <= kMaxFrameBody && sent.substr(4, body->size()) == *body);
    } else {
      const std::string code = body.error().Message();
      Check(code == "invalid_invocation" || code == "native_execution_unavailable");
    }
    ::close(out[0]);
    ::close(out[1]);
  }
  ::close(fds[0]);
  return 0;
}
