#include "testing/pki/test_pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace tavmin::testing {
namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test pki: %s failed\n", what);
  std::abort();
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Die("certificate extension");
  X509_EXTENSION_free(ext);
}

enum class Kind { kCa, kServer, kClient, kClientServerOnly };

// Issues a certificate for pub signed by issuer_key (self-signed when issuer is null).
X509Ptr Issue(EVP_PKEY* pub, std::string_view cn, X509* issuer, EVP_PKEY* issuer_key, Kind kind,
              int64_t not_before, int64_t not_after) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) Die("X509_new");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Die("RAND_bytes");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);
  }
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(not_before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(not_after)) == nullptr) {
    Die("ASN1_TIME_set");
  }
  if (X509_set_pubkey(cert.get(), pub) != 1) Die("X509_set_pubkey");
  X509* iss = issuer ? issuer : cert.get();
  AddExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  switch (kind) {
    case Kind::kCa:
      AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
      AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Kind::kServer:
      AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
      AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
      AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
      AddExt(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      break;
    case Kind::kClient:
      AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
      AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
      AddExt(cert.get(), iss, NID_ext_key_usage, "clientAuth");
      break;
    case Kind::kClientServerOnly:
      AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
      AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
      AddExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
      break;
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) Die("X509_sign");
  return cert;
}

constexpr int64_t kDay = 86400;

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == "prime256v1";
}

}  // namespace

PkeyPtr NewP256Key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Die("EVP_EC_gen");
  return key;
}

PkeyPtr NewRsaKey() {
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) Die("EVP_RSA_gen");
  return key;
}

std::string MakeCsrPem(EVP_PKEY* key, std::string_view subject_cn) {
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) Die("X509_REQ_new");
  if (!subject_cn.empty()) {
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(subject_cn.data()),
                               static_cast<int>(subject_cn.size()), -1, 0);
  }
  if (X509_REQ_set_pubkey(req.get(), key) != 1) Die("X509_REQ_set_pubkey");
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) Die("X509_REQ_sign");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) Die("PEM_write_bio_X509_REQ");
  return BioText(bio.get());
}

std::string KeyPkcs8Pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Die("PEM_write_bio_PrivateKey");
  }
  return BioText(bio.get());
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) Die("PEM_write_bio_X509");
  return BioText(bio.get());
}

std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) Die("X509_digest");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

X509Ptr ParseCertPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

TestPki::TestPki(bool client_intermediate) {
  const int64_t now = NowSeconds();
  const int64_t from = now - 365 * kDay;
  const int64_t to = now + 20 * 365 * kDay;
  server_root_key_ = NewP256Key();
  server_root_ = Issue(server_root_key_.get(), "Test Server Root", nullptr, server_root_key_.get(),
                       Kind::kCa, from, to);
  server_key_ = NewP256Key();
  server_cert_ = Issue(server_key_.get(), "localhost", server_root_.get(), server_root_key_.get(),
                       Kind::kServer, from, to);
  client_root_key_ = NewP256Key();
  client_root_ = Issue(client_root_key_.get(), "Test Client Root", nullptr, client_root_key_.get(),
                       Kind::kCa, from, to);
  if (client_intermediate) {
    client_inter_key_ = NewP256Key();
    client_inter_ = Issue(client_inter_key_.get(), "Test Client Issuer", client_root_.get(),
                          client_root_key_.get(), Kind::kCa, from, to);
  }
  foreign_key_ = NewP256Key();
  foreign_root_ = Issue(foreign_key_.get(), "Foreign Client Root", nullptr, foreign_key_.get(),
                        Kind::kCa, from, to);
  server_ca_pem_ = CertPem(server_root_.get());
  client_ca_pem_ = CertPem(client_root_.get());
}

TestPki::~TestPki() = default;

base::Result<std::string> TestPki::IssueClient(std::string_view csr_pem, base::Time not_before,
                                               base::Time not_after, IssueOptions options) const {
  BioPtr bio(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  ReqPtr req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return base::New("unreadable certificate request");
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (pub == nullptr || X509_REQ_verify(req.get(), pub) != 1) {
    return base::New("certificate request signature invalid");
  }
  if (!IsP256(pub)) return base::New("certificate request key is not P-256");
  if (X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())) != 0) {
    return base::New("certificate request subject not empty");
  }
  PkeyPtr other;
  if (options.other_key) {
    other = NewP256Key();
    pub = other.get();
  }
  int64_t from = not_before.UnixSeconds();
  int64_t to = not_after.UnixSeconds();
  if (options.expired) {
    to = from - kDay;
    from -= 2 * kDay;
  }
  X509* issuer = client_inter_ ? client_inter_.get() : client_root_.get();
  EVP_PKEY* issuer_key = client_inter_ ? client_inter_key_.get() : client_root_key_.get();
  if (options.foreign_issuer) {
    issuer = foreign_root_.get();
    issuer_key = foreign_key_.get();
  }
  X509Ptr leaf = Issue(pub, "", issuer, issuer_key,
                       options.no_client_auth ? Kind::kClientServerOnly : Kind::kClient, from, to);
  std::string chain = CertPem(leaf.get());
  if (client_inter_ && !options.foreign_issuer) chain += CertPem(client_inter_.get());
  if (options.junk_after) chain += "junk after the chain\n";
  return chain;
}

TestCredential TestPki::ReadyCredential(base::Time not_before, base::Time not_after) const {
  PkeyPtr key = NewP256Key();
  TestCredential c;
  c.key_pem = KeyPkcs8Pem(key.get());
  c.csr_pem = MakeCsrPem(key.get());
  auto chain = IssueClient(c.csr_pem, not_before, not_after);
  if (!chain.ok()) Die("IssueClient");
  c.chain_pem = *chain;
  c.not_before = base::Time::Unix(not_before.UnixSeconds());
  c.not_after = base::Time::Unix(not_after.UnixSeconds());
  return c;
}

TestCredential TestPki::DueCredential(base::Time now) const {
  const auto day = std::chrono::hours(24);
  return ReadyCredential(now.Add(-60 * day), now.Add(30 * day));
}

}  // namespace tavmin::testing
