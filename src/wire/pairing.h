/*
 * Declares plain records for the pairing exchanges and for certificate rotation, each with a
 * JsonFields table that ties its JSON keys to its members. The codec works from that table, and it
 * checks the rules between members under the contract's name, since the structs themselves enforce
 * nothing. Data runs forward through a pairing: PairingResponse supplies the poll secret,
 * PollRequest sends it, an approved PollResponse supplies a challenge, and RedeemRequest sends
 * both back with a proof. RedeemResponse then delivers the identifiers that the rotation records
 * carry.
 */
#pragma once
// Pairing this computer with the controller (start, poll, redeem) and renewing its client
// credential (rotation). Which values go into a request and what an answer changes is the pairing
// and rotation code's business; these records fix only the exchanged shapes.

#include <optional>
#include <string>
#include <tuple>

#include "strictjson/record.h"
#include "wire/scalars.h"
#include "wire/sync_request.h"

namespace tavmin::wire {

// Opens a pairing. A default-constructed record is not ready to send: an empty device_name, for
// one, is refused. login_display_name and replaces_enrollment_id may be null or absent.
struct PairingRequest {
  std::string protocol_version{kProtocolVersion};
  ID request_id;
  std::string device_name;
  Platform platform;
  DeviceForm form;
  std::string os_version;
  std::string agent_version;
  std::string csr_pem;
  // Holds the identity as the JSON text the platform wrote, so decoding and encoding give the same
  // bytes back. The text must still match a known shape: {"platform":"macos"} alone is refused.
  NativeIdentity selected_identity;
  // Unlike device_name this may be an empty string, but a name of 101 characters is refused.
  std::optional<std::string> login_display_name;
  Counter identity_revision = 0;
  // The controller refuses a pairing without this consent; this system always gives it.
  bool aggregate_consent = true;
  std::optional<ID> replaces_enrollment_id;

  // Encode writes the members in this order, so moving an entry changes the bytes on the wire. A
  // new member needs an entry here as well, or it is neither read nor written. An empty optional
  // goes out as null, e.g. "replaces_enrollment_id":null.
  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("protocol_version", &PairingRequest::protocol_version),
        strictjson::Field("request_id", &PairingRequest::request_id),
        strictjson::Field("device_name", &PairingRequest::device_name),
        strictjson::Field("platform", &PairingRequest::platform),
        strictjson::Field("form", &PairingRequest::form),
        strictjson::Field("os_version", &PairingRequest::os_version),
        strictjson::Field("agent_version", &PairingRequest::agent_version),
        strictjson::Field("csr_pem", &PairingRequest::csr_pem),
        strictjson::Field("selected_identity", &PairingRequest::selected_identity),
        strictjson::Field("login_display_name", &PairingRequest::login_display_name),
        strictjson::Field("identity_revision", &PairingRequest::identity_revision),
        strictjson::Field("aggregate_consent", &PairingRequest::aggregate_consent),
        strictjson::Field("replaces_enrollment_id", &PairingRequest::replaces_enrollment_id),
    };
  }
};

struct PairingResponse {
  std::string protocol_version{kProtocolVersion};
  ID request_id;
  ID pairing_id;
  // Part of a strict alphabet and form: a value with the letter O, such as ABCO-EF23, is refused.
  Locator locator;
  PollSecret poll_secret;
  Instant expires_at;
  // Milliseconds between polls. A fresh record holds 5000, and an answer asking for 4000 is
  // refused.
  std::int64_t poll_after_ms = 5000;
  std::string verification_uri;           // https://<host>/add
  // The code must be present and in upper case: ?code=abcd-ef23 is refused, and so is the bare
  // /add page.
  std::string verification_uri_complete;  // the same page with ?code=<locator>

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("protocol_version", &PairingResponse::protocol_version),
        strictjson::Field("request_id", &PairingResponse::request_id),
        strictjson::Field("pairing_id", &PairingResponse::pairing_id),
        strictjson::Field("locator", &PairingResponse::locator),
        strictjson::Field("poll_secret", &PairingResponse::poll_secret),
        strictjson::Field("expires_at", &PairingResponse::expires_at),
        strictjson::Field("poll_after_ms", &PairingResponse::poll_after_ms),
        strictjson::Field("verification_uri", &PairingResponse::verification_uri),
        strictjson::Field("verification_uri_complete", &PairingResponse::verification_uri_complete),
    };
  }
};

// Asks how a pairing stands. The secret alone says which pairing is meant, as no pairing_id or
// request_id is sent; the answer brings the pairing_id.
struct PollRequest {
  std::string protocol_version{kProtocolVersion};
  PollSecret poll_secret;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("protocol_version", &PollRequest::protocol_version),
        strictjson::Field("poll_secret", &PollRequest::poll_secret),
    };
  }
};

// The state of a pairing. Only an approval carries the challenge to sign and who approved.
struct PollResponse {
  std::string protocol_version{kProtocolVersion};
  ID pairing_id;
  // Decides which of the five optionals below may be set, so read it before them. "approved" needs
  // all five. "pending" is valid with all five null and refused with a challenge. "redeemed" may
  // keep approval_expires_at and challenge while the group and manager are null.
  std::string status;  // "pending", "approved", "expired", "redeemed", "cancelled", "declined"
  Instant expires_at;
  std::optional<Instant> approval_expires_at;
  std::optional<Proof> challenge;
  std::optional<ID> group_id;
  std::optional<std::string> group_name;
  std::optional<std::string> manager_email;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("protocol_version", &PollResponse::protocol_version),
        strictjson::Field("pairing_id", &PollResponse::pairing_id),
        strictjson::Field("status", &PollResponse::status),
        strictjson::Field("expires_at", &PollResponse::expires_at),
        strictjson::Field("approval_expires_at", &PollResponse::approval_expires_at),
        strictjson::Field("challenge", &PollResponse::challenge),
        strictjson::Field("group_id", &PollResponse::group_id),
        strictjson::Field("group_name", &PollResponse::group_name),
        strictjson::Field("manager_email", &PollResponse::manager_email),
    };
  }
};

// Turns an approved pairing into an enrollment. challenge and proof have the same type, so the
// compiler does not notice if they are swapped. A proof with padding, such as "MEUCIQD=", is
// refused, and so is one of 1025 characters.
struct RedeemRequest {
  std::string protocol_version{kProtocolVersion};
  ID request_id;
  PollSecret poll_secret;
  Proof challenge;
  Proof proof;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("protocol_version", &RedeemRequest::protocol_version),
        strictjson::Field("request_id", &RedeemRequest::request_id),
        strictjson::Field("poll_secret", &RedeemRequest::poll_secret),
        strictjson::Field("challenge", &RedeemRequest::challenge),
        strictjson::Field("proof", &RedeemRequest::proof),
    };
  }
};

// The enrollment that a redeemed pairing creates.
struct RedeemResponse {
  std::string protocol_version{kProtocolVersion};
  ID group_id;
  ID device_id;
  ID enrollment_id;
  ID controller_epoch;
  ID request_id;
  ID account_id;
  ID member_id;
  ID assignment_id;
  Counter identity_revision = 0;
  std::string certificate_chain_pem;
  Instant credential_expires_at;
  // Required: an answer without this key is refused.
  Instant retry_until;
  Timezone timezone;

  // Compares every member, certificate text and instants included, so two answers are equal only
  // if nothing differs. A new member joins the comparison by itself, but its JsonFields entry must
  // be added by hand.
  friend bool operator==(const RedeemResponse&, const RedeemResponse&) = default;
  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("protocol_version", &RedeemResponse::protocol_version),
        strictjson::Field("group_id", &RedeemResponse::group_id),
        strictjson::Field("device_id", &RedeemResponse::device_id),
        strictjson::Field("enrollment_id", &RedeemResponse::enrollment_id),
        strictjson::Field("controller_epoch", &RedeemResponse::controller_epoch),
        strictjson::Field("request_id", &RedeemResponse::request_id),
        strictjson::Field("account_id", &RedeemResponse::account_id),
        strictjson::Field("member_id", &RedeemResponse::member_id),
        strictjson::Field("assignment_id", &RedeemResponse::assignment_id),
        strictjson::Field("identity_revision", &RedeemResponse::identity_revision),
        strictjson::Field("certificate_chain_pem", &RedeemResponse::certificate_chain_pem),
        strictjson::Field("credential_expires_at", &RedeemResponse::credential_expires_at),
        strictjson::Field("retry_until", &RedeemResponse::retry_until),
        strictjson::Field("timezone", &RedeemResponse::timezone),
    };
  }
};

// Asks for a new certificate for an existing enrollment. The group, device, enrollment and epoch
// are identifiers that RedeemResponse delivers; request_id and csr_pem belong to this request.
struct RotateRequest {
  std::string protocol_version{kProtocolVersion};
  ID group_id;
  ID device_id;
  ID enrollment_id;
  ID controller_epoch;
  ID request_id;
  // A CSR of 16385 characters is refused.
  std::string csr_pem;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("protocol_version", &RotateRequest::protocol_version),
        strictjson::Field("group_id", &RotateRequest::group_id),
        strictjson::Field("device_id", &RotateRequest::device_id),
        strictjson::Field("enrollment_id", &RotateRequest::enrollment_id),
        strictjson::Field("controller_epoch", &RotateRequest::controller_epoch),
        strictjson::Field("request_id", &RotateRequest::request_id),
        strictjson::Field("csr_pem", &RotateRequest::csr_pem),
    };
  }
};

struct RotateResponse {
  std::string protocol_version{kProtocolVersion};
  ID group_id;
  ID device_id;
  ID enrollment_id;
  ID controller_epoch;
  ID request_id;
  std::string certificate_chain_pem;
  Instant credential_expires_at;
  // Not optional, although it concerns the old certificate: null is refused, so each valid answer
  // says how long the previous one still holds.
  Instant previous_certificate_valid_until;

  static constexpr auto JsonFields() {
    return std::tuple{
        strictjson::Field("protocol_version", &RotateResponse::protocol_version),
        strictjson::Field("group_id", &RotateResponse::group_id),
        strictjson::Field("device_id", &RotateResponse::device_id),
        strictjson::Field("enrollment_id", &RotateResponse::enrollment_id),
        strictjson::Field("controller_epoch", &RotateResponse::controller_epoch),
        strictjson::Field("request_id", &RotateResponse::request_id),
        strictjson::Field("certificate_chain_pem", &RotateResponse::certificate_chain_pem),
        strictjson::Field("credential_expires_at", &RotateResponse::credential_expires_at),
        strictjson::Field("previous_certificate_valid_until",
                          &RotateResponse::previous_certificate_valid_until),
    };
  }
};

}  // namespace tavmin::wire
