#pragma once
// The setup protocol between the daemon and the first-run window: one JSON object and a line feed
// per message, the daemon's events one way and the window's answers the other. Both ends write
// and read through the functions here, so a line one side sends is a line the other accepts.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "failure/failure.h"
#include "localcontrol/protocol.h"
#include "strictjson/record.h"

namespace tavmin::desktop::firstrun {

// A line that is too long, not one strict JSON object of the record, or a record that would not
// fit on a line.
inline const failure::Code ErrSetupProtocol{"setup_protocol"};
// The peer closed the connection.
extern const base::Error ErrEndOfStream;  // "end of stream"

// The JSON text of a message; with its line feed a line fills the reader's buffer exactly.
inline constexpr size_t kSetupTextLimit = 4095;
inline constexpr size_t kSetupBufferSize = kSetupTextLimit + 1;

// Daemon to window. Every member but "event" is left out when empty, false or zero.
struct Event {
  std::string event{};  // "accounts", "code", "offline", "matched", "activating", "done", "failed"
  std::vector<std::string> accounts{};
  std::string code{};  // the pairing code ("code") or the failure code ("failed")
  std::string expires_at{};
  std::string group{};
  std::string manager{};
  std::string account{};
  bool offline = false;
  std::string verification_uri_complete{};
  std::string renewed{};  // "expired", "declined" or "review"
  int64_t attempt = 0;
  std::string approval{};  // the root approval folder of an offer that needs an administrator

  friend bool operator==(const Event&, const Event&) = default;
  static constexpr auto JsonFields() {
    using E = Event;
    using strictjson::Field;
    using strictjson::kOmitEmpty;
    return std::tuple{Field("event", &E::event),
                      Field("accounts", &E::accounts, kOmitEmpty),
                      Field("code", &E::code, kOmitEmpty),
                      Field("expires_at", &E::expires_at, kOmitEmpty),
                      Field("group", &E::group, kOmitEmpty),
                      Field("manager", &E::manager, kOmitEmpty),
                      Field("account", &E::account, kOmitEmpty),
                      Field("offline", &E::offline, kOmitEmpty),
                      Field("verification_uri_complete", &E::verification_uri_complete, kOmitEmpty),
                      Field("renewed", &E::renewed, kOmitEmpty),
                      Field("attempt", &E::attempt, kOmitEmpty),
                      Field("approval", &E::approval, kOmitEmpty)};
  }
};

// Window to daemon.
struct Answer {
  std::string answer{};   // "select", "join", "decline" or "retry"
  std::string account{};  // "select" only
  int64_t attempt = 0;    // the offer answered ("join" and "decline"); 0 for the others

  friend bool operator==(const Answer&, const Answer&) = default;
  static constexpr auto JsonFields() {
    using A = Answer;
    using strictjson::Field;
    using strictjson::kOmitEmpty;
    return std::tuple{Field("answer", &A::answer), Field("account", &A::account, kOmitEmpty),
                      Field("attempt", &A::attempt, kOmitEmpty)};
  }
};

// Lines from a stream through a buffer of 4,096 bytes; bytes after a line wait for the next call.
class LineReader {
 public:
  explicit LineReader(localcontrol::Reader& in) : in_(in) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line feed: "setup_protocol" when none ends within the buffer,
  // ErrEndOfStream at the end, else the stream's own error.
  base::Result<std::string> ReadLine();

 private:
  localcontrol::Reader& in_;
  std::array<char, kSetupBufferSize> buf_{};
  size_t start_ = 0;
  size_t end_ = 0;
};

// The record's text and a line feed in one write; a text longer than 4,095 bytes is
// "setup_protocol" and nothing is written.
base::Error Write(localcontrol::Writer& out, const Event& event);
base::Error Write(localcontrol::Writer& out, const Answer& answer);

// One line decoded strictly: one JSON object, no undeclared key, nothing after it but white space
// ("setup_protocol" otherwise). Read failures come back as they are.
base::Error Read(LineReader& in, Event& event);
base::Error Read(LineReader& in, Answer& answer);

// The link a phone scans for code: origin without one trailing "/", then "/add?code=" and the
// code; empty text unless origin is a plain http or https origin (a host, an optional port,
// nothing else) of printable ASCII and code matches ^[0-9A-Z-]{4,16}$.
std::string ScanLink(std::string_view origin, std::string_view code);

}  // namespace tavmin::desktop::firstrun
