#pragma once
// The endpoint-security client of this build (notification and authorization alike). The
// platform's kernel side is a test fixture: it serves the Unix socket "private/var/run/sim-es.sock"
// under the root and writes one message per line,
//   {"msg_id":N,"event":N,"version":N,"global_seq":N,"mach_time_ns":N,"user":"..","euid":N,
//    "cdhash":"..","auth":bool,"refuse_answer":bool}
// ("user", "euid", "cdhash" and "refuse_answer" optional). An authorization message (auth true) is
// answered on the same socket with one line {"msg_id":N,"allow":bool}; "refuse_answer" is the
// kernel's refusal of that answer (as for an answer past the message's deadline): Respond fails
// and writes nothing. A client is created with the result that
// "private/var/db/sim/es/config.json" names, {"result":0..6,"subscribe_fails":bool} (absent: 0, and
// subscribing works); with result 0 and no socket the creation answers 2 (internal). The client
// accepts the socket only from a root peer.
//
// A client's handler runs on the client's own reader thread, one message at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace tavmin::sim::es {

inline constexpr std::string_view kConfigFile = "/private/var/db/sim/es/config.json";
inline constexpr std::string_view kSocket = "/private/var/run/sim-es.sock";
inline constexpr size_t kMaxMessage = 4096;

// Creation results of the platform.
inline constexpr int kSuccess = 0;
inline constexpr int kInternal = 2;

struct Message {
  uint64_t msg_id = 0;
  int event = 0;
  uint32_t version = 0;
  uint64_t global_seq = 0;
  uint64_t mach_time_ns = 0;
  std::optional<std::string> user;
  std::optional<uint32_t> euid;
  std::optional<std::string> cdhash;
  bool auth = false;
  bool refuse_answer = false;
};

// One line of the socket; an error for anything else.
base::Result<Message> ParseMessage(std::string_view line);

class Client {
 public:
  using Handler = std::function<void(Client&, const Message&)>;

  // The creation result; *out holds the client only for 0.
  static int New(Handler handler, std::unique_ptr<Client>* out);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // 0, or a failure: a client configured with "subscribe_fails" fails these.
  int UnmuteAllPaths();
  int UnmuteAllTargetPaths();
  // Only subscribed events reach the handler.
  int Subscribe(const std::vector<int>& events);
  // Answers an authorization message, never to be cached: 0 when the kernel took the answer; 1 for
  // a message that asks for none, an answer the kernel refuses, or one the socket cannot take now
  // (the answer never waits for the kernel side to read).
  int Respond(const Message& message, bool allow);

 private:
  Client() = default;
  void run();

  Handler handler_;
  base::UniqueFd socket_;
  base::UniqueFd stop_;  // an eventfd that ends the reader
  bool subscribe_fails_ = false;
  std::vector<int> subscribed_;
  std::mutex mu_;  // guards subscribed_
  std::mutex write_mu_;  // one answer line at a time
  std::jthread reader_;
};

}  // namespace tavmin::sim::es
