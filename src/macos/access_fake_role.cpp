// A stand-in for the account-access role in the access client's tests, installed at the helper's
// path. Once it has read the request it follows "plan" beside its own executable, one instruction
// a line, in order:
//   started            writes the started record for the request through descriptor 4
//   delay MS           waits
//   reply BODY         writes BODY as the reply frame (a daemon that is gone is no failure)
//   linger             waits until "release" appears beside it
//   proof OUTCOME      writes the proof record with that outcome
// and records beside itself what it was given: "request" (the frame's body), "env" (one entry a
// line), "fds" (the target of each open descriptor below 16, "N TARGET" a line), and appends
// "start PID", "replied PID" and "end PID" to "log".

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "macos/helper/access.h"
#include "macos/helper/fence.h"
#include "macos/helper/frame.h"

extern char** environ;

namespace {

std::string dir;

void Append(const std::string& name, const std::string& line) {
  std::ofstream(dir + "/" + name, std::ios::app) << line << "\n";
}

void Sleep(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1'000'000};
  while (nanosleep(&ts, &ts) < 0) {
  }
}

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

int main(int, char** argv) {
  namespace helper = tavmin::macos::helper;
  ::signal(SIGPIPE, SIG_IGN);
  const std::string self = argv[0];
  dir = self.substr(0, self.rfind('/'));
  const std::string pid = std::to_string(::getpid());
  Append("log", "start " + pid);

  std::string fds;
  for (int fd = 0; fd < 16; ++fd) {
    char target[512];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n < 0 || ::fcntl(fd, F_GETFD) < 0) continue;
    fds += std::to_string(fd) + " " + std::string(target, static_cast<size_t>(n)) + "\n";
  }
  std::ofstream(dir + "/fds") << fds;
  std::string env;
  for (char** e = environ; *e != nullptr; ++e) env += std::string(*e) + "\n";
  std::ofstream(dir + "/env") << env;

  char header[4];
  if (!ReadFull(0, header, sizeof header)) return 2;
  const size_t length = helper::frameBodyLength(header);
  std::string body(length, '\0');
  if (length == 0 || !ReadFull(0, body.data(), length)) return 2;
  std::ofstream(dir + "/request") << body;
  auto request = helper::DecodeAccessRequest(body);
  const std::string nonce = request.ok() ? request->FenceNonce : "";
  const std::string digest = helper::Digest(body);

  std::ifstream file(dir + "/plan");
  std::stringstream plan;
  plan << file.rdbuf();  // whole, before a test rewrites it for the next child
  for (std::string line; std::getline(plan, line);) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "started") {
      auto record = helper::EncodeStarted(nonce, digest);
      if (!record.ok() || helper::fenceWrite(4, "started", *record, ::geteuid())) return 3;
    } else if (word == "delay") {
      long ms = 0;
      words >> ms;
      Sleep(ms);
    } else if (word == "reply") {
      std::string reply;
      std::getline(words >> std::ws, reply);
      const std::string frame = helper::encodeFrame(reply);
      if (::write(1, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) Append("log", "replied " + pid);
    } else if (word == "linger") {
      while (::access((dir + "/release").c_str(), F_OK) != 0) Sleep(5);
    } else if (word == "proof") {
      std::string outcome;
      words >> outcome;
      auto record = helper::EncodeProof(nonce, digest, outcome);
      if (!record.ok() || helper::fenceWrite(4, "proof", *record, ::geteuid())) return 5;
    }
  }
  Append("log", "end " + pid);
  return 0;
}
