// The security agent's stand-in, the tool "authd": it answers prompts for rights on its socket
// until it is stopped. The state's "answer" ("grant", "deny" or "cancel"; anything else, or none,
// denies) decides each answer and is read afresh for every prompt; each prompt is kept as a line of
// "prompts.jsonl" beside the calls, with the asking process's uid, the right and the prompt text.
// It also removes the grant of a form for a process that frees it with its rights destroyed and
// may not touch the grants itself ({"destroy":"<form in hex>"}).
// It says "serving" on a line of its standard output once its socket listens.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "sim/auth.h"
#include "sim/simtool.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"

namespace tavmin::sim::simtool {

namespace {

using base::UniqueFd;

// A prompt line is a form, a right and a prompt text; anything longer is not one.
constexpr size_t kPromptLimit = 16 << 10;
constexpr size_t kStateLimit = 64 << 10;

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool FromHex(std::string_view text, auth::ExternalForm& out) {
  if (text.size() != out.size() * 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// The "answer" of the state file; "deny" when there is none to read.
std::string Answer(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return "deny";
  std::string bytes(kStateLimit + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kStateLimit) return "deny";
  bytes.resize(got);
  auto state = strictjson::Decode(bytes);
  const strictjson::Value* answer = state.ok() && state->is_object() ? state->Find("answer") : nullptr;
  return answer != nullptr && answer->is_string() ? answer->text() : "deny";
}

void AppendLine(const std::string& path, const std::string& line) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() >= 0) WriteAll(fd.get(), line);
}

// One prompt: the status to answer, or nullopt for a line that is not a prompt.
std::optional<int32_t> Prompt(std::string_view line, uid_t asker, const std::string& trace) {
  auto request = strictjson::Decode(line);
  if (!request.ok() || !request->is_object()) return std::nullopt;
  // Freeing with destroyed rights, asked by a process that may not touch the grants itself: the
  // form names the authorization, and whoever holds it may end it.
  if (const strictjson::Value* destroy = request->Find("destroy"); destroy != nullptr) {
    auth::Authorization authorization;
    if (request->object().size() != 1 || !destroy->is_string() || !FromHex(destroy->text(), authorization.form)) {
      return std::nullopt;
    }
    return auth::AuthorizationFree(authorization, auth::kAuthorizationFlagDestroyRights);
  }
  const strictjson::Value* form = request->Find("form");
  const strictjson::Value* right = request->Find("right");
  const strictjson::Value* prompt = request->Find("prompt");
  auth::ExternalForm bytes{};
  if (form == nullptr || right == nullptr || prompt == nullptr || !form->is_string() || !right->is_string() ||
      !prompt->is_string() || !FromHex(form->text(), bytes)) {
    return std::nullopt;
  }
  strictjson::Writer w;
  w.BeginObject();
  w.Key("uid");
  w.Uint(asker);
  w.Key("right");
  w.String(right->text());
  w.Key("prompt");
  w.String(prompt->text());
  w.EndObject();
  AppendLine(trace + "/prompts.jsonl", w.out() + "\n");

  const std::string answer = Answer(trace + "/state.json");
  if (answer == "grant") return auth::WriteGrant(bytes, right->text());
  if (answer == "cancel") return auth::errAuthorizationCanceled;
  return auth::errAuthorizationDenied;
}

}  // namespace

int ServeAgent(Call& call) {
  const std::string path = (call.root == "/" ? std::string() : call.root) + std::string(auth::kAuthdSocket);
  const std::string trace = TraceDir(call.root, call.tool->name);
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    call.err = "authd: socket path too long\n";
    return kExitSoftware;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listener.get(), SOMAXCONN) != 0) {
    call.err = "authd: cannot listen on " + path + ": " + std::strerror(errno) + "\n";
    return kExitSoftware;
  }
  WriteAll(1, "serving\n");  // whoever started it may ask from now on
  for (;;) {
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      call.err = std::string("authd: accept: ") + std::strerror(errno) + "\n";
      return kExitSoftware;
    }
    std::string line;
    char buf[1024];
    while (line.size() <= kPromptLimit && line.find('\n') == std::string::npos) {
      const ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    const size_t newline = line.find('\n');
    if (newline == std::string::npos) continue;
    struct ::ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
    if (auto status = Prompt(std::string_view(line).substr(0, newline), cred.uid, trace)) {
      WriteAll(conn.get(), "{\"status\":" + std::to_string(*status) + "}\n");
    }
  }
}

}  // namespace tavmin::sim::simtool
