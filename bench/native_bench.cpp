// The native helper's exchange with the daemon: a 1 KiB frame written and read over a real pipe in
// each direction (the helper's Pipe with its deadlines on one side, the daemon's frame codec on the
// other), the daemon's reading of an account-access reply with 256 policies, and the fence's check
// that its remembered quiet verdict still holds.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "macos/access.h"
#include "macos/fence.h"
#include "macos/frame.h"
#include "macos/helper/frame.h"
#include "macos/helper/records.h"
#include "strictjson/strictjson.h"
#include "testing/temp_dir.h"

namespace {

using namespace tavmin;

// The daemon's ends of the pipes, blocking, as the access client holds them.
class FdReader final : public macos::FrameReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Errno(errno, "read");
    }
  }

 private:
  int fd_;
};

class FdWriter final : public macos::FrameWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::span<const char> buf) override {
    for (;;) {
      const ssize_t n = ::write(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Errno(errno, "write");
    }
  }

 private:
  int fd_;
};

// Two pipes: the daemon writes requests into the first, the helper answers into the second.
struct PipePair {
  PipePair() {
    if (::pipe2(request, O_CLOEXEC) != 0 || ::pipe2(reply, O_CLOEXEC) != 0) std::abort();
    base::Result<macos::helper::Pipe> made = macos::helper::NewPipe(request[0], reply[1], ::geteuid());
    if (!made.ok()) std::abort();
    helper.emplace(std::move(*made));
  }
  ~PipePair() {
    for (int fd : {request[0], request[1], reply[0], reply[1]}) ::close(fd);
  }
  int request[2];
  int reply[2];
  std::optional<macos::helper::Pipe> helper;
};

const std::string kBody(1024, 'x');

void BM_FrameHelperToDaemon(benchmark::State& state) {
  PipePair pipes;
  FdReader daemon(pipes.reply[0]);
  for (auto _ : state) {
    if (pipes.helper->WriteFrame(kBody)) std::abort();
    base::Result<std::string> got = macos::readNativeFrame(daemon);
    if (!got.ok() || got->size() != kBody.size()) std::abort();
  }
}
BENCHMARK(BM_FrameHelperToDaemon);

void BM_FrameDaemonToHelper(benchmark::State& state) {
  PipePair pipes;
  FdWriter daemon(pipes.request[1]);
  for (auto _ : state) {
    if (macos::writeNativeFrame(daemon, kBody)) std::abort();
    base::Result<std::string> got = pipes.helper->ReadFrame();
    if (!got.ok() || got->size() != kBody.size()) std::abort();
  }
}
BENCHMARK(BM_FrameDaemonToHelper);

// A completed reply with the most policies a reply may carry, as the helper writes it.
std::string FullReply() {
  macos::helper::AccessResponse reply = macos::helper::CompletedResponse();
  reply.AuthenticationAllowed = false;
  reply.ConsoleSession = true;
  reply.Held = false;
  reply.SSHDenied = false;
  reply.ObservedAt = 1'763'629'200;
  for (int i = 0; i < 256; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i);
    reply.Policies.push_back({id, 1'763'632'800 + i});
  }
  return strictjson::Marshal(reply);
}

void BM_DecodeAccessResponse256(benchmark::State& state) {
  const std::string body = FullReply();
  for (auto _ : state) {
    base::Result<macos::AccessState> got = macos::DecodeAccessResponse(body);
    if (!got.ok() || got->policies.size() != 256) std::abort();
    benchmark::DoNotOptimize(got);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_DecodeAccessResponse256);

void BM_FenceUnchanged(benchmark::State& state) {
  testing::TempDir dir;
  base::Result<macos::Fence> fence = macos::openFence(dir.path(), [] { return base::Result<std::string>("boot"); });
  if (!fence.ok()) std::abort();
  base::Result<bool> quiet = fence->Quiescent();
  if (!quiet.ok() || !*quiet) std::abort();
  for (auto _ : state) {
    if (!fence->Unchanged()) std::abort();
  }
}
BENCHMARK(BM_FenceUnchanged);

// The floor under it: the three bare lstat calls of the record paths it makes.
void BM_ThreeLstat(benchmark::State& state) {
  testing::TempDir dir;
  base::Result<macos::Fence> fence = macos::openFence(dir.path(), [] { return base::Result<std::string>("boot"); });
  if (!fence.ok()) std::abort();
  const std::string paths[] = {fence->Directory() + "/pending.json", fence->Directory() + "/started.json",
                               fence->Directory() + "/proof.json"};
  for (auto _ : state) {
    for (const std::string& path : paths) {
      struct ::stat st {};
      benchmark::DoNotOptimize(::lstat(path.c_str(), &st));
    }
  }
}
BENCHMARK(BM_ThreeLstat);

}  // namespace
