#pragma once
// Where a command's output goes: the process's standard streams, or a string, nothing, or a
// stream that always fails (tests, and the daemon's own runs of a command whose output nobody
// reads).

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmin::cli {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of bytes, or fails; a part may have been written when it fails.
  virtual base::Error Write(std::string_view bytes) = 0;
  // The descriptor behind the writer, which a child process may write to directly; -1 for none.
  virtual int Fd() const { return -1; }
};

// A descriptor the writer does not own. Partial writes continue, EINTR retries, a non-blocking
// descriptor is waited for; any other failure (EPIPE from a closed reader included) is an error.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Error Write(std::string_view bytes) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

class StringWriter final : public Writer {
 public:
  base::Error Write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class DiscardWriter final : public Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

class FailingWriter final : public Writer {
 public:
  base::Error Write(std::string_view) override;
};

}  // namespace tavmin::cli
