#pragma once
// The first-run window's view of a setup (Snapshot) and the state machine that turns the daemon's
// events and the user's answers into it (Machine). The machine only judges and records; the setup
// session (session.h) owns the connection and decides what is written.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "desktop/firstrun/protocol.h"
#include "failure/failure.h"
#include "strictjson/record.h"

namespace tavmin::desktop::firstrun {

// An answer the view does not allow, or one without a daemon to send it to.
inline const failure::Code ErrSetupState{"setup_state"};
// The daemon's connection ended, or a line could not be written to it.
inline const failure::Code ErrSetupStopped{"setup_stopped"};
// The setup could not be started, or the daemon never connected.
inline const failure::Code ErrSetupUnavailable{"setup_unavailable"};
// What a failure reads as when its own code is not one.
inline constexpr std::string_view kSetupFailed = "setup_failed";

// States of the view.
inline constexpr std::string_view kIntro = "intro";
inline constexpr std::string_view kAuthorizing = "authorizing";
inline constexpr std::string_view kAccounts = "accounts";
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kMatched = "matched";
inline constexpr std::string_view kApproving = "approving";
inline constexpr std::string_view kActivating = "activating";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kError = "error";

// The view of a setup as the setup page receives it ("tavmin:setup"). A fresh session's state is
// empty and reads as "intro".
struct Snapshot {
  std::string state{};
  std::string recovery_code{};
  std::string removed_at{};
  std::string code{};
  std::string user_code{};
  std::string expires_at{};
  std::string verification_uri_complete{};
  std::string renewed{};
  std::vector<std::string> accounts{};
  std::string selected{};
  std::string group{};
  std::string manager{};
  bool approval_prompt = false;
  bool offline = false;
  bool connected = false;
  bool sign_out_to_finish = false;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
  static constexpr auto JsonFields() {
    using S = Snapshot;
    using strictjson::Field;
    using strictjson::kOmitEmpty;
    return std::tuple{Field("state", &S::state),
                      Field("recovery_code", &S::recovery_code, kOmitEmpty),
                      Field("removed_at", &S::removed_at, kOmitEmpty),
                      Field("code", &S::code, kOmitEmpty),
                      Field("user_code", &S::user_code, kOmitEmpty),
                      Field("expires_at", &S::expires_at, kOmitEmpty),
                      Field("verification_uri_complete", &S::verification_uri_complete, kOmitEmpty),
                      Field("renewed", &S::renewed, kOmitEmpty),
                      Field("accounts", &S::accounts, kOmitEmpty),
                      Field("selected", &S::selected, kOmitEmpty),
                      Field("group", &S::group, kOmitEmpty),
                      Field("manager", &S::manager, kOmitEmpty),
                      Field("approval_prompt", &S::approval_prompt, kOmitEmpty),
                      Field("offline", &S::offline),
                      Field("connected", &S::connected),
                      Field("sign_out_to_finish", &S::sign_out_to_finish, kOmitEmpty)};
  }
};

// Whether code is a failure code: ^[a-z_]{1,64}$.
bool validFailureCode(std::string_view code);
// Whether code is a pairing code: ^[0-9A-Z-]{4,16}$.
bool validPairingCode(std::string_view code);

struct Machine {
  // The service's web origin, against which scan links are checked.
  std::string Origin{};
  firstrun::Snapshot snapshot{};
  // The root approval folder and the attempt of the current offer.
  std::string approval{};
  int64_t attempt = 0;

  // Applies one event of the daemon received at now; "setup_protocol" and no change when the view
  // is not connected, the kind is unknown, the state does not take it, or it fails its conditions.
  base::Error Event(const base::Time& now, const firstrun::Event& event);
  // The session failed or dropped the connection with code.
  void Fail(std::string_view code);
  // The view, its state "intro" while empty.
  firstrun::Snapshot Snapshot() const;

  // A run started: a fresh "authorizing" view.
  void Begin();
  // The daemon's connection was accepted.
  void Connected();
  // The answers; each true when the view allows it, and only then applied.
  bool Select(std::string_view account);
  bool Join();
  bool Decline();
  bool Retry();
  // The approval of the current offer failed with code: back to the offer.
  void ApprovalFailed(std::string_view code);
};

}  // namespace tavmin::desktop::firstrun
