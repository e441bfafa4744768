#pragma once
// The client credential's cryptography: P-256 keys with their certificate requests, the pairing
// proof, unpadded URL-alphabet Base64, and the verification of an issued chain against the client
// authority stored in the record. Shared by pairing and credential rotation.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace tavmin::core {

extern const base::Error ErrClientIssuerUnavailable;   // "client issuer unavailable"
extern const base::Error ErrKeyUnavailable;            // "key unavailable"
extern const base::Error ErrInvalidCredentialKey;      // "invalid credential key"
extern const base::Error ErrInvalidCredentialChain;    // "invalid credential chain"
extern const base::Error ErrCredentialKeyMismatch;     // "credential key mismatch"
extern const base::Error ErrCredentialIssuerMismatch;  // "credential issuer mismatch"
extern const base::Error ErrInvalidCredential;         // "invalid credential"
extern const base::Error ErrInvalidPairingKey;         // "invalid pairing key"
extern const base::Error ErrInvalidPairingChallenge;   // "invalid pairing challenge"
// "credential unavailable" is the transport's ErrCredentialUnavailable.

struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;

// A new P-256 key as one unencrypted PKCS#8 PEM block and a PKCS#10 request for it with an
// empty subject.
struct KeyAndRequest {
  std::string key_pem;
  std::string csr_pem;
};
base::Result<KeyAndRequest> newKeyAndRequest();

std::string EncodeBase64URL(std::string_view bytes);
// Strict: the URL alphabet only, no padding, no whitespace, unused bits zero.
bool DecodeBase64URL(std::string_view text, std::string& out);

// The pairing proof: the DER ECDSA signature of SHA-256(challenge bytes), Base64url.
base::Result<std::string> proveChallenge(std::string_view key_pem, std::string_view challenge);

// The first PEM block parsed as a certificate: none, "credential unavailable"; not a
// certificate, "invalid credential".
base::Result<Certificate> credentialCertificate(std::string_view pem);
// A certificate's validity bounds, whole seconds.
base::Time NotBefore(X509* cert);
base::Time NotAfter(X509* cert);

// Checks that chain_pem is a chain for key_pem issued under authority for client authentication
// at now.
base::Error verifyCredential(std::string_view authority, std::string_view key_pem,
                             std::string_view chain_pem, base::Time now);

}  // namespace tavmin::core
