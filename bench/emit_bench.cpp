// One event of the session-observer role written into a pipe: numbering, stamping, encoding and
// the frame write, with a reader draining the pipe as the daemon does, next to a bare write(2) of
// a frame of the same size.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "macos/helper/frame.h"
#include "macos/helper/native.h"
#include "macos/helper/observer.h"

namespace {

namespace helper = tavmin::macos::helper;

struct DrainedPipe {
  int fds[2];
  std::jthread drain;
  DrainedPipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    drain = std::jthread([fd = fds[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    ::close(fds[1]);
    drain.join();
    ::close(fds[0]);
  }
};

void BM_EmitIntoPipe(benchmark::State& state) {
  DrainedPipe p;
  // The role's input is another pipe: NewPipe makes both ends it is given non-blocking, and the
  // drain reads blocking.
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) std::abort();
  auto pipe = helper::NewPipe(input[0], p.fds[1], ::geteuid());
  if (!pipe.ok()) {
    state.SkipWithError("no pipe");
    return;
  }
  bool failed = false;
  helper::Emitter emitter([&](std::string_view b) { return pipe->WriteFrame(b); },
                          [] { return helper::tavmin_continuous_ms(); },
                          [](uint64_t mach) { return helper::tavmin_mach_to_continuous_delay_ms(mach); },
                          [&] { failed = true; });
  emitter.Emit("started", true, std::nullopt, false, "", "console_registry", "not_entitled");
  for (auto _ : state) emitter.Emit("heartbeat");
  if (failed) state.SkipWithError("a write failed");
  ::close(input[0]);
  ::close(input[1]);
}
BENCHMARK(BM_EmitIntoPipe);

void BM_BareFrameWrite(benchmark::State& state) {
  DrainedPipe p;
  const std::string frame = std::string("\0\0\0\x4c", 4) + std::string(76, 'x');
  for (auto _ : state) {
    if (::write(p.fds[1], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) state.SkipWithError("write");
  }
}
BENCHMARK(BM_BareFrameWrite);

}  // namespace
