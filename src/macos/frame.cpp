#include "macos/frame.h"

#include <cstdint>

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
  unsigned char header[4];
  if (base::Error err = readFull(reader, reinterpret_cast<char*>(header), sizeof header)) return err;
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                          (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (length == 0 || length > kMaxFrameBody) return ErrBrokerProtocol;
  std::string body(length, '\0');
  if (base::Error err = readFull(reader, body.data(), body.size())) return err;
  return body;
}

base::Error writeNativeFrame(FrameWriter& writer, std::string_view body) {
  if (body.empty() || body.size() > kMaxFrameBody) return ErrBrokerProtocol;
  const auto length = static_cast<uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.append(body);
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
