#pragma once
// TestPki: an in-memory certificate world for tests of the controller connection. A server root
// and a P-256 server leaf for 127.0.0.1 and localhost; a client issuer root with an optional
// intermediate that signs client credentials from certificate requests, with options that make
// each kind of bad credential a verifier must refuse.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace tavmin::testing {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// What IssueClient gets wrong on purpose.
struct IssueOptions {
  bool no_client_auth = false;  // the leaf says serverAuth only
  bool foreign_issuer = false;  // signed by a CA that client_ca_pem does not hold
  bool other_key = false;       // the leaf certifies a fresh key, not the request's
  bool expired = false;         // validity ends a day before not_before
  bool junk_after = false;      // text that is not a PEM block follows the chain
};

// A client key with its certificate request and (once issued) its chain.
struct TestCredential {
  std::string key_pem;  // unencrypted PKCS#8
  std::string csr_pem;
  std::string chain_pem;
  base::Time not_before;
  base::Time not_after;
};

class TestPki {
 public:
  // client_intermediate: whether client leaves are issued by an intermediate under the root.
  explicit TestPki(bool client_intermediate = true);
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;
  ~TestPki();

  const std::string& server_ca_pem() const { return server_ca_pem_; }
  const std::string& client_ca_pem() const { return client_ca_pem_; }
  // The server's leaf (SAN IP:127.0.0.1, DNS:localhost, serverAuth) and its key.
  X509* server_cert() const { return server_cert_.get(); }
  EVP_PKEY* server_key() const { return server_key_.get(); }
  X509* client_root() const { return client_root_.get(); }
  bool client_intermediate() const { return client_inter_ != nullptr; }

  // Checks the request's signature, its P-256 key and empty subject, then issues a clientAuth
  // leaf valid from not_before to not_after, followed by the intermediate when there is one.
  base::Result<std::string> IssueClient(std::string_view csr_pem, base::Time not_before,
                                        base::Time not_after, IssueOptions options = {}) const;

  // A new key, request and issued chain, as pairing would leave them.
  TestCredential ReadyCredential(base::Time not_before, base::Time not_after) const;
  // A 90-day credential that is 60 days old at now: rotation falls due exactly then.
  TestCredential DueCredential(base::Time now) const;

 private:
  PkeyPtr server_root_key_;
  X509Ptr server_root_;
  PkeyPtr server_key_;
  X509Ptr server_cert_;
  PkeyPtr client_root_key_;
  X509Ptr client_root_;
  PkeyPtr client_inter_key_;
  X509Ptr client_inter_;
  PkeyPtr foreign_key_;
  X509Ptr foreign_root_;
  std::string server_ca_pem_;
  std::string client_ca_pem_;
};

// Free-standing helpers for tests that build their own requests and keys.
PkeyPtr NewP256Key();
PkeyPtr NewRsaKey();
// A PKCS#10 request signed by key; subject_cn non-empty adds a common name.
std::string MakeCsrPem(EVP_PKEY* key, std::string_view subject_cn = {});
std::string KeyPkcs8Pem(EVP_PKEY* key);
std::string CertPem(X509* cert);
// Lower-case hex SHA-256 of the certificate's DER form.
std::string Fingerprint(X509* cert);
// The first certificate of a PEM text, or null.
X509Ptr ParseCertPem(std::string_view pem);

}  // namespace tavmin::testing
