#include "macos/frame.h"

#include <cstdint>

#include "macos/helper/frame.h"

namespace tavmin::macos {

namespace {

base::Error readFull(FrameReader& reader, char* p, size_t n) {
  while (n > 0) {
    base::Result<size_t> got = reader.Read(std::span<char>(p, n));
    if (!got.ok()) return got.error();
    if (*got == 0 || *got > n) return ErrShortFrame;
    p += *got;
    n -= *got;
  }
  return {};
}

}  // namespace

base::Result<std::string> readNativeFrame(FrameReader& reader) {
  char header[4];
  if (base::Error err = readFull(reader, header, sizeof header)) return err;
  const size_t length = helper::frameBodyLength(header);
  if (length == 0) return ErrBrokerProtocol;
  std::string body(length, '\0');
  if (base::Error err = readFull(reader, body.data(), body.size())) return err;
  return body;
}

base::Error writeNativeFrame(FrameWriter& writer, std::string_view body) {
  if (body.empty() || body.size() > kMaxFrameBody) return ErrBrokerProtocol;
  const std::string frame = helper::encodeFrame(body);
  std::span<const char> rest(frame);
  while (!rest.empty()) {
    base::Result<size_t> put = writer.Write(rest);
    if (!put.ok()) return put.error();
    if (*put == 0 || *put > rest.size()) return ErrShortWrite;
    rest = rest.subspan(*put);
  }
  return {};
}

}  // namespace tavmin::macos
