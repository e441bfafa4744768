#pragma once
// Local control: the daemon's request and response channel for programs on the same computer (the
// command-line tool and the desktop application). A connection carries one request line and at
// most one response line, each a single JSON object followed by a newline.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "failure/failure.h"
#include "strictjson/strictjson.h"

namespace tavmin::localcontrol {

inline constexpr std::string_view kVersion = "1.0";

// Operations.
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kDoctor = "doctor";
inline constexpr std::string_view kPairingStatus = "pairing_status";
inline constexpr std::string_view kPlannedStop = "planned_stop";
inline constexpr std::string_view kOperatorStop = "operator_stop";
inline constexpr std::string_view kMacActivateRuntime = "mac_activate_runtime";
inline constexpr std::string_view kNetworkDeactivationStatus = "network_deactivation_status";
inline constexpr std::string_view kMacSetup = "mac_setup";
inline constexpr std::string_view kMacApproveSetup = "mac_approve_setup";
inline constexpr std::string_view kMacUninstall = "mac_uninstall";

// Response statuses.
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kUnchanged = "unchanged";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kFailed = "failed";

inline constexpr auto requestTimeout = std::chrono::seconds(5);
inline constexpr auto administratorTimeout = std::chrono::seconds(360);

// A request line, its newline included.
inline constexpr size_t kRequestLimit = 4096;
// An encoded response object; the client's reply line, its newline included.
inline constexpr size_t kResponseLimit = 262144;

inline const failure::Code ErrInvalidHandler{"invalid_local_handler"};
inline const failure::Code ErrInvalidFrame{"invalid_local_frame"};
inline const failure::Code ErrUnauthorized{"local_control_unauthorized"};
inline const failure::Code ErrUnavailable{"local_control_unavailable"};
inline const failure::Code ErrAlreadyRunning{"local_control_already_running"};
inline const failure::Code ErrInvalidRequest{"invalid_local_request"};
inline const failure::Code ErrResponseMismatch{"local_response_mismatch"};
inline const failure::Code ErrInvalidResponse{"invalid_local_response"};
// A write that took nothing and reported nothing.
inline const base::Error ErrShortWrite = base::New("short write");

// Refusals the server answers itself.
inline constexpr std::string_view kUnsupportedCapability = "unsupported_capability";
inline constexpr std::string_view kAdministratorRequired = "administrator_required";
inline constexpr std::string_view kStatusOnly = "status_only";

struct Request {
  std::string version;
  std::string request_id;
  std::string operation;
  std::string endpoint;
  strictjson::Bytes authorization;
  bool prepare_authorization = false;
  bool erase_data = false;

  // The version, id and field combination the operation requires.
  bool Valid() const;

  static constexpr auto JsonFields() {
    using strictjson::Field;
    using strictjson::kOmitEmpty;
    return std::tuple{Field("version", &Request::version),
                      Field("request_id", &Request::request_id),
                      Field("operation", &Request::operation),
                      Field("endpoint", &Request::endpoint, kOmitEmpty),
                      Field("authorization", &Request::authorization, kOmitEmpty),
                      Field("prepare_authorization", &Request::prepare_authorization, kOmitEmpty),
                      Field("erase_data", &Request::erase_data, kOmitEmpty)};
  }
};

struct Response {
  std::string version;
  std::string request_id;
  std::string status;
  std::string code;
  strictjson::RawJSON data;  // any JSON value, embedded as the handler gave it

  static constexpr auto JsonFields() {
    using strictjson::Field;
    using strictjson::kOmitEmpty;
    return std::tuple{Field("version", &Response::version), Field("request_id", &Response::request_id),
                      Field("status", &Response::status), Field("code", &Response::code, kOmitEmpty),
                      Field("data", &Response::data, kOmitEmpty)};
  }
};

// A failed response with a code and no data.
Response Failed(std::string_view code);

// Who is at the other end of a connection.
struct Actor {
  std::string id;  // "uid:" and the effective uid in decimal
  bool administrator = false;

  friend bool operator==(const Actor&, const Actor&) = default;
};

// The "data" of a completed "pairing_status" answer.
struct PairingState {
  base::Time removed_at;
  bool needs_setup = false;
  bool sign_out_to_finish = false;
  bool recovery_locks = false;
  bool update_required = false;
  // Never encoded: set by the client when a completed answer was decoded, and the answer's code.
  bool answered = false;
  std::string recovery;

  static constexpr auto JsonFields() {
    using strictjson::Field;
    using strictjson::kOmitEmpty;
    return std::tuple{Field("removed_at", &PairingState::removed_at, kOmitEmpty),
                      Field("needs_setup", &PairingState::needs_setup, kOmitEmpty),
                      Field("sign_out_to_finish", &PairingState::sign_out_to_finish, kOmitEmpty),
                      Field("recovery_locks", &PairingState::recovery_locks, kOmitEmpty),
                      Field("update_required", &PairingState::update_required, kOmitEmpty)};
  }
};

using Handler = std::function<Response(const base::Context&, const Actor&, const Request&)>;

bool AdministratorAction(std::string_view operation);

// A child of ctx limited to the operation's time: 360 s for the three administrator actions, 5 s
// for every other.
std::pair<base::Context, base::CancelFunc> requestContext(const base::Context& ctx, std::string_view operation,
                                                          base::Clock& clock = base::SystemClock());

// The strict JSON gate, then the record with no undeclared key.
template <class T>
base::Error decode(std::string_view data, T& target) {
  return strictjson::UnmarshalRecord(data, target, strictjson::Mode::kStrict);
}

// Where frames come from and go to. Read returns how many bytes it placed (at least one), 0 at
// the end of the stream, or the stream's error; Write how many it took, or its error. Deadlines
// are the stream's business.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(std::span<const char> buf) = 0;
};

// One line without its newline, reading at most limit + 1 bytes: "invalid_local_frame" when the
// stream ends or fails before a newline or the line with its newline is longer than limit.
base::Result<std::string> frame(Reader& reader, size_t limit);

// data and a newline, written whole.
base::Error writeFrame(Writer& writer, std::string_view data);

// A connected non-blocking stream socket read and written under ctx: every wait ends when ctx ends
// (its error), or, with a timeout, when that much time has passed on clock since the stream was
// made. The timeout's timer is set only when a read or write has to wait.
class SocketStream final : public Reader, public Writer {
 public:
  SocketStream(int fd, const base::Context& ctx) : fd_(fd), ctx_(ctx) {}
  SocketStream(int fd, const base::Context& ctx, base::Clock& clock, base::nanoseconds timeout)
      : fd_(fd), ctx_(ctx), clock_(&clock), deadline_(clock.Monotonic() + timeout) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Result<size_t> Write(std::span<const char> buf) override;

 private:
  base::Error Await(short events);

  int fd_;
  const base::Context& ctx_;
  base::Clock* clock_ = nullptr;
  base::nanoseconds deadline_{};
  std::optional<std::pair<base::Context, base::CancelFunc>> limited_;
};

}  // namespace tavmin::localcontrol
